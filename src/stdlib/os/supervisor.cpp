// The `supervisor` package: named children run on threads of their own and restarted
// by strategy within a restart budget, and mailbox processes (a function run once
// beside a bounded queue of messages).
//
// Builtins are called directly on the run's thread; script functions run through the
// environment's call hook there. Each child's run has a context of its own, which
// stop_child, shutdown and group restarts cancel; a run that ended that way is never
// restarted for it.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/task.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/os/ctxwait.h"
#include "stdlib/os/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Env;
using runtime::HostErr;
using runtime::Outcome;
using runtime::Value;

namespace {

constexpr const char* kKind = "supervisor";
constexpr size_t kMailboxSize = 100;

// Runs fn with args on the calling thread: a builtin directly, anything else through
// the environment's call hook.
Outcome callFn(Env* env, const Value& fn, std::vector<Value> args) {
  try {
    if (fn.IsBuiltin()) return fn.AsBuiltin()->fn(Args(args));
    if (!env->Call) return Outcome(runtime::MakeError("runtime Call not configured"));
    return env->Call(fn, Args(args));
  } catch (const std::exception& e) {
    return Outcome(runtime::MakeError(e.what()));
  }
}

// What a mailbox run's thread holds: the Env when it is shared-owned (so its globals
// outlive the call that started the run) and the run's context.
struct RunScope {
  std::shared_ptr<Env> keep;
  Env* env;
  std::shared_ptr<runtime::Context> ctx;
};

RunScope scopeOf(Env* env) { return {env->weak_from_this().lock(), env, env->GetContext()}; }

// One-shot completion signal.
struct Done {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  void Close() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
  void WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu);
    cv.wait_until(lock, deadline, [this] { return closed; });
  }
};

// How long a group restart waits for the runs it cancelled; one stuck where it does not
// watch its context (inside a builtin) is left behind after it.
constexpr auto kEndWait = std::chrono::seconds(2);

// One run of a child. Its context ends when the run is stopped, shut down or replaced by
// a group restart, and with the context the environment ran under when it started.
struct Run {
  std::shared_ptr<runtime::Context> ctx = runtime::Context::WithCancel();
  std::shared_ptr<runtime::Context> parent;
  uint64_t parentWake = 0;
  Done done;

  explicit Run(std::shared_ptr<runtime::Context> p) : parent(std::move(p)) {
    std::weak_ptr<runtime::Context> weak = ctx;
    parentWake = parent->AddWake([weak] {
      if (auto c = weak.lock()) c->Cancel();
    });
    if (parent->Done()) ctx->Cancel();
  }
  ~Run() { parent->RemoveWake(parentWake); }
};

struct Child {
  std::string name;
  Value fn;
  std::vector<Value> args;
  bool running = false;
  std::shared_ptr<Run> run;  // the latest run, ended or not
  // The group restart that is to start the next run; 0 when none is waiting.
  uint64_t pendingRestart = 0;
  HostErr err;
};

struct Supervisor : std::enable_shared_from_this<Supervisor> {
  std::mutex mu;
  std::string strategy = "one_for_one";
  int64_t maxRestarts = 3;
  int64_t withinSeconds = 10;
  std::map<std::string, std::shared_ptr<Child>> children;
  std::vector<std::string> childOrder;
  std::vector<std::chrono::steady_clock::time_point> restartLog;
  uint64_t lastGroupRestart = 0;
  Env* env = nullptr;

  // Starts one run of c on a new thread; under mu.
  void StartRunLocked(const std::shared_ptr<Child>& c) {
    auto run = std::make_shared<Run>(env->GetContext());
    c->run = run;
    c->running = true;
    auto self = shared_from_this();
    std::shared_ptr<Env> keep = env->weak_from_this().lock();
    Env* e = env;
    std::string err;
    bool started = runtime::StartThread(
        [self, c, run, keep, e] {
          Outcome r;
          {
            runtime::ThreadContext tc(run->ctx);
            r = callFn(e, c->fn, c->args);
          }
          {
            std::lock_guard lock(self->mu);
            if (c->run == run) c->running = false;
          }
          run->done.Close();
          if (!r.ok()) self->Failed(c, run, r.err);
        },
        &err);
    if (!started) {
      c->running = false;
      c->err = runtime::MakeError(err);
      run->done.Close();
    }
  }

  // Cancels c's run, if any, and clears its marks; under mu.
  static void StopLocked(Child* c) {
    c->running = false;
    c->pendingRestart = 0;
    if (c->run) c->run->ctx->Cancel();
  }

  void Failed(const std::shared_ptr<Child>& c, const std::shared_ptr<Run>& run, const HostErr& err) {
    auto now = std::chrono::steady_clock::now();
    std::unique_lock lock(mu);
    // A run replaced by a group restart leaves the record to the new one.
    if (c->run != run) return;
    // A run that was stopped, shut down or cancelled with its environment's run is never
    // restarted; only an error of its own, not its cancellation, is recorded.
    if (run->ctx->Done()) {
      const std::string& m = err->Message();
      if (m != run->ctx->Err() && m != run->parent->Err()) c->err = err;
      return;
    }
    c->err = err;
    // Beyond a few decades the window changes nothing, and the clock arithmetic would
    // overflow.
    constexpr int64_t kLongest = 1000000000;
    auto cutoff = now - std::chrono::seconds(std::clamp(withinSeconds, -kLongest, kLongest));
    std::erase_if(restartLog, [&](auto t) { return !(t > cutoff); });
    // Checked and recorded in one hold, so failures at the same moment cannot both
    // take the last restart.
    if (static_cast<int64_t>(restartLog.size()) >= maxRestarts) {
      lock.unlock();
      runtime::FdStream(1)->Write("supervisor: max restarts exceeded, not restarting " + c->name + "\n");
      return;
    }
    restartLog.push_back(now);
    if (strategy == "one_for_one") {
      StartRunLocked(c);
      return;
    }
    std::vector<std::shared_ptr<Child>> group;
    bool from = strategy == "one_for_all";
    if (!from && strategy != "rest_for_one") return;
    for (const std::string& n : childOrder) {
      from = from || n == c->name;
      if (from) group.push_back(children[n]);
    }
    // The old runs end before the new ones start, so two runs of one child never
    // overlap; the failures they end with are theirs, not new ones.
    uint64_t ticket = ++lastGroupRestart;
    std::vector<std::shared_ptr<Run>> old;
    for (const auto& g : group) {
      StopLocked(g.get());
      g->pendingRestart = ticket;
      if (g->run) old.push_back(g->run);
    }
    lock.unlock();
    auto deadline = std::chrono::steady_clock::now() + kEndWait;
    for (const auto& r : old) r->done.WaitUntil(deadline);
    lock.lock();
    for (const auto& g : group) {
      // A child stopped meanwhile, or taken over by a later group restart, is left.
      if (g->pendingRestart != ticket) continue;
      g->pendingRestart = 0;
      // Nor does anything start once the environment's run has ended.
      if (!run->parent->Done()) StartRunLocked(g);
    }
  }
};

Value supervisorHandle(const std::shared_ptr<Supervisor>& s) {
  Value h = runtime::NewMap();
  auto add = [&](const char* name, int arity, runtime::Builtin fn) {
    h.AsMap()->Set(name, runtime::MakeBuiltin(std::string("supervisor.") + name, arity, std::move(fn)));
  };
  add("start_child", 3, [s](Args args) -> Outcome {
    if (args.size() < 2) return errRes("sup.start_child(name, fn, args?)", kKind);
    auto c = std::make_shared<Child>();
    c->name = args[0].String();
    c->fn = args[1];
    if (args.size() >= 3 && args[2].IsList()) c->args = args[2].AsList()->Snapshot();
    std::lock_guard lock(s->mu);
    if (s->children.count(c->name) > 0) return errRes("child already exists: " + c->name, kKind);
    s->children[c->name] = c;
    s->childOrder.push_back(c->name);
    s->StartRunLocked(c);
    return runtime::Ok(runtime::Str(c->name));
  });
  add("stop_child", 1, [s](Args args) -> Outcome {
    if (args.empty()) return errRes("sup.stop_child(name)", kKind);
    std::string name = args[0].String();
    std::lock_guard lock(s->mu);
    auto it = s->children.find(name);
    if (it == s->children.end()) return errRes("child not found: " + name, kKind);
    Supervisor::StopLocked(it->second.get());
    return runtime::Ok(runtime::Unit());
  });
  add("children", 0, [s](Args) -> Outcome {
    std::lock_guard lock(s->mu);
    std::vector<Value> out;
    for (const std::string& n : s->childOrder) {
      const auto& c = s->children[n];
      Value m = runtime::NewMap();
      m.AsMap()->Set("name", runtime::Str(n));
      m.AsMap()->Set("running", runtime::Bool(c->running));
      if (c->err) m.AsMap()->Set("error", runtime::Str(c->err->Message()));
      out.push_back(m);
    }
    return runtime::List(std::move(out));
  });
  add("stats", 0, [s](Args) -> Outcome {
    std::lock_guard lock(s->mu);
    int64_t running = 0;
    for (const auto& [n, c] : s->children) running += c->running ? 1 : 0;
    Value m = runtime::NewMap();
    m.AsMap()->Set("total", runtime::Int(static_cast<int64_t>(s->children.size())));
    m.AsMap()->Set("running", runtime::Int(running));
    m.AsMap()->Set("restarts", runtime::Int(static_cast<int64_t>(s->restartLog.size())));
    m.AsMap()->Set("strategy", runtime::Str(s->strategy));
    return m;
  });
  add("shutdown", 0, [s](Args) -> Outcome {
    std::lock_guard lock(s->mu);
    for (auto& [n, c] : s->children) Supervisor::StopLocked(c.get());
    return runtime::Unit();
  });
  return h;
}

// ---- Mailbox processes -----------------------------------------------------------------

struct Process {
  std::mutex mu;  // guards running, started, err, mailbox and done
  std::condition_variable cv;
  std::deque<Value> mailbox;
  bool done = false;
  bool started = false;
  bool running = false;
  HostErr err;
  Env* env = nullptr;
};

Value processHandle(const std::shared_ptr<Process>& p, const Value& fn) {
  Value h = runtime::NewMap();
  auto add = [&](const char* name, int arity, runtime::Builtin b) {
    h.AsMap()->Set(name, runtime::MakeBuiltin(std::string("process.") + name, arity, std::move(b)));
  };
  add("start", 0, [p, fn](Args) -> Outcome {
    {
      std::lock_guard lock(p->mu);
      // One run per process: the completion signal is closed once.
      if (p->started) return runtime::Ok(runtime::Unit());
      p->started = true;
      p->running = true;
    }
    RunScope scope = scopeOf(p->env);
    std::string err;
    bool ok = runtime::StartThread(
        [p, fn, scope] {
          runtime::ThreadContext tc(scope.ctx);
          Outcome r = callFn(scope.env, fn, {});
          std::lock_guard lock(p->mu);
          if (!r.ok()) p->err = r.err;
          p->running = false;
          p->done = true;
          p->cv.notify_all();
        },
        &err);
    if (!ok) {
      std::lock_guard lock(p->mu);
      p->err = runtime::MakeError(err);
      p->running = false;
      p->done = true;
      p->cv.notify_all();
    }
    return runtime::Ok(runtime::Unit());
  });
  add("send", 1, [p](Args args) -> Outcome {
    if (args.empty()) return errRes("proc.send(msg)", kKind);
    std::lock_guard lock(p->mu);
    if (p->mailbox.size() >= kMailboxSize) return errRes("mailbox full", kKind);
    p->mailbox.push_back(args[0]);
    p->cv.notify_all();
    return runtime::Ok(runtime::Unit());
  });
  add("recv", 1, [p](Args args) -> Outcome {
    int64_t secs = 0;
    std::string err;
    if (args.empty() || !runtime::AsInt(args[0], &secs, &err) || secs <= 0) secs = 30;
    auto ctx = runtime::CurrentContext();
    auto deadline = runtime::DeadlineAfter(runtime::SaturatingMul(secs, 1000000000));
    waitUntil(p->mu, p->cv, deadline, ctx, [&] { return !p->mailbox.empty() || p->done; });
    std::lock_guard lock(p->mu);
    // Waiting messages come before the end, so none sent is lost.
    if (!p->mailbox.empty()) {
      Value v = p->mailbox.front();
      p->mailbox.pop_front();
      return runtime::Ok(v);
    }
    if (p->done) return errRes("process exited", kKind);
    if (ctx->Done()) return errRes(ctx->Err(), kKind);
    return errRes("recv timeout", kKind);
  });
  add("alive", 0, [p](Args) -> Outcome {
    std::lock_guard lock(p->mu);
    return runtime::Bool(p->running);
  });
  add("stop", 0, [p](Args) -> Outcome {
    std::lock_guard lock(p->mu);
    p->running = false;
    return runtime::Unit();
  });
  return h;
}

}  // namespace

Value packageSupervisor(Env* env) {
  Value m = pkg();
  set(
      m, "new",
      [env](Args args) -> Outcome {
        auto s = std::make_shared<Supervisor>();
        s->env = env;
        if (!args.empty() && args[0].IsMap()) {
          Value v;
          int64_t n = 0;
          std::string err;
          if (mapGet(args[0], "strategy", &v) && !v.IsNull()) s->strategy = v.String();
          if (mapGet(args[0], "max_restarts", &v) && runtime::AsInt(v, &n, &err)) s->maxRestarts = n;
          if (mapGet(args[0], "within_seconds", &v) && runtime::AsInt(v, &n, &err)) s->withinSeconds = n;
        }
        return supervisorHandle(s);
      },
      1);
  set(
      m, "process",
      [env](Args args) -> Outcome {
        if (args.empty()) return errRes("supervisor.process(fn, opts?)", kKind);
        auto p = std::make_shared<Process>();
        p->env = env;
        return processHandle(p, args[0]);
      },
      2);
  return m;
}

}  // namespace vorn::stdlib
