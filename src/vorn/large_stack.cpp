#include "vorn/large_stack.h"

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <exception>

#include "vm/vm.h"

namespace vorn {

namespace {

struct Job {
  const std::function<runtime::Outcome()>* fn;
  runtime::Outcome out;
  std::exception_ptr thrown;  // carried back to the caller rather than ending the process
};

void* runJob(void* arg) {
  Job* job = static_cast<Job*>(arg);
  try {
    job->out = (*job->fn)();
  } catch (...) {
    job->thrown = std::current_exception();
  }
  return nullptr;
}

// A script's run on a thread of its own, the way taken where the calling thread cannot
// lend its own: a nested run, or a build under a sanitizer, which follows threads but
// not stacks switched under it.
runtime::Outcome RunOnNewThread(const std::function<runtime::Outcome()>& fn) {
  Job job{&fn, {}, nullptr};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return fn();
  pthread_t thread;
  bool started = pthread_attr_setstacksize(&attr, kScriptStackBytes) == 0 &&
                 pthread_create(&thread, &attr, runJob, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return fn();
  pthread_join(thread, nullptr);
  if (job.thrown) std::rethrow_exception(job.thrown);
  return std::move(job.out);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSwitchStacks = false;
#else
constexpr bool kSwitchStacks = true;
#endif

// Below the stack: a touch past its end faults instead of reaching other memory.
constexpr size_t kGuardBytes = size_t{64} << 10;

// The top of the stack, kept resident from one run to the next.
constexpr size_t kKeptBytes = size_t{256} << 10;

// The stack a thread runs its scripts on, mapped at its first run and kept for the next
// ones. Starting a thread for each run cost more than the rest of an empty script's run.
struct ScriptStack {
  char* low = nullptr;  // the guard's start
  bool busy = false;
  ~ScriptStack() {
    // A thread that ends (or a process that exits) while on it keeps it mapped.
    if (low != nullptr && !busy) munmap(low, kGuardBytes + kScriptStackBytes);
  }
};
thread_local ScriptStack t_stack;

struct Switch {
  const std::function<runtime::Outcome()>* fn;
  runtime::Outcome out;
  std::exception_ptr thrown;
  ucontext_t caller;
};
thread_local Switch* t_switch = nullptr;

// Runs on the script stack; returning resumes the caller's context.
void runSwitched() {
  Switch* s = t_switch;
  try {
    // The run sees this thread as a fresh one would: no context of its own, no machine
    // state left from the runs around it.
    runtime::ThreadContext noContext(nullptr);
    vm::FreshThreadScope fresh(t_stack.low + kGuardBytes, kScriptStackBytes);
    s->out = (*s->fn)();
  } catch (...) {
    s->thrown = std::current_exception();
  }
}

// Maps the script stack when the thread has none; false when it cannot be had.
bool haveStack() {
  if (t_stack.low != nullptr) return true;
  void* p = mmap(nullptr, kGuardBytes + kScriptStackBytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (p == MAP_FAILED) return false;
  if (mprotect(p, kGuardBytes, PROT_NONE) != 0) {
    munmap(p, kGuardBytes + kScriptStackBytes);
    return false;
  }
  t_stack.low = static_cast<char*>(p);
  return true;
}

}  // namespace

runtime::Outcome RunOnLargeStack(const std::function<runtime::Outcome()>& fn) {
  if (!kSwitchStacks || t_stack.busy || !haveStack()) return RunOnNewThread(fn);
  Switch s{&fn, {}, nullptr, {}};
  ucontext_t callee;
  if (getcontext(&callee) != 0) return RunOnNewThread(fn);
  callee.uc_stack.ss_sp = t_stack.low + kGuardBytes;
  callee.uc_stack.ss_size = kScriptStackBytes;
  callee.uc_link = &s.caller;
  makecontext(&callee, runSwitched, 0);
  t_switch = &s;
  t_stack.busy = true;
  int rc = swapcontext(&s.caller, &callee);
  t_stack.busy = false;
  if (rc != 0) return RunOnNewThread(fn);
  // What a deep run touched goes back to the system, as a thread's stack would when it
  // ended; the top, which every run uses, stays.
  madvise(t_stack.low + kGuardBytes, kScriptStackBytes - kKeptBytes, MADV_DONTNEED);
  if (s.thrown) std::rethrow_exception(s.thrown);
  return std::move(s.out);
}

}  // namespace vorn
