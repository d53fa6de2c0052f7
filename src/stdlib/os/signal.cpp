// The `signal` package: once an instance starts watching, SIGINT and SIGTERM no longer
// end the process; each arrival sets flags that scripts poll with `received`.
//
// The handler only writes the signal number to a pipe. One router thread for the
// process reads it and offers each signal to every watching instance's queue of four
// (a full queue drops it); each instance's watcher takes from its queue and sets flags.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "runtime/task.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/os/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Env;
using runtime::Outcome;
using runtime::Value;

namespace {

constexpr size_t kQueueSize = 4;

struct Instance {
  std::mutex mu;  // guards got
  std::set<std::string> got;
  std::once_flag once;
  std::mutex qmu;  // guards queue
  std::condition_variable qcv;
  std::deque<int> queue;
};

struct Router {
  std::mutex mu;
  std::vector<std::shared_ptr<Instance>> watching;  // guarded by mu
  int pipe[2] = {-1, -1};
};

Router& router() {
  static auto* r = new Router();
  return *r;
}

void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t ignored = ::write(router().pipe[1], &b, 1);
  (void)ignored;
  errno = saved;
}

void routeSignals() {
  Router& r = router();
  while (true) {
    unsigned char b = 0;
    ssize_t n = ::read(r.pipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::lock_guard lock(r.mu);
    for (const auto& inst : r.watching) {
      std::lock_guard qlock(inst->qmu);
      if (inst->queue.size() >= kQueueSize) continue;
      inst->queue.push_back(b);
      inst->qcv.notify_one();
    }
  }
}

// The process-wide part, once: the pipe, the router and the handlers. The handlers
// replace the default action of both signals for the rest of the process.
void startRouter() {
  static std::once_flag once;
  std::call_once(once, [] {
    Router& r = router();
    std::string err;
    if (::pipe2(r.pipe, O_CLOEXEC) != 0) return;
    ::fcntl(r.pipe[1], F_SETFL, O_NONBLOCK);
    // Without a router the signals keep their default action.
    if (!runtime::StartThread(routeSignals, &err)) return;
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  });
}

void watch(const std::shared_ptr<Instance>& inst) {
  while (true) {
    int sig = 0;
    {
      std::unique_lock qlock(inst->qmu);
      inst->qcv.wait(qlock, [&] { return !inst->queue.empty(); });
      sig = inst->queue.front();
      inst->queue.pop_front();
    }
    std::lock_guard lock(inst->mu);
    if (sig == SIGINT) {
      inst->got.insert("SIGINT");
      inst->got.insert("INT");
    } else {
      inst->got.insert("SIGTERM");
      inst->got.insert("TERM");
    }
    inst->got.insert("any");
  }
}

void ensure(const std::shared_ptr<Instance>& inst) {
  std::call_once(inst->once, [&] {
    std::string err;
    if (!runtime::StartThread([inst] { watch(inst); }, &err)) return;
    {
      std::lock_guard lock(router().mu);
      router().watching.push_back(inst);
    }
    startRouter();
  });
}

}  // namespace

Value packageSignal(Env* /*env*/) {
  auto inst = std::make_shared<Instance>();
  Value m = pkg();
  set(
      m, "listen",
      [inst](Args) -> Outcome {
        ensure(inst);
        return runtime::Unit();
      },
      0);
  set(
      m, "received",
      [inst](Args args) -> Outcome {
        ensure(inst);
        std::string name = args.empty() ? "any" : args[0].String();
        std::lock_guard lock(inst->mu);
        return runtime::Bool(inst->got.count(name) > 0);
      },
      1);
  set(
      m, "reset",
      [inst](Args) -> Outcome {
        std::lock_guard lock(inst->mu);
        inst->got.clear();
        return runtime::Unit();
      },
      0);
  return m;
}

}  // namespace vorn::stdlib
