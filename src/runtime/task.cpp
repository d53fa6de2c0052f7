#include "runtime/task.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/env.h"
#include "runtime/errors.h"

namespace vorn::runtime {

namespace {

void* threadMain(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

bool StartThread(std::function<void()> body, std::string* err) {
  auto heap = std::make_unique<std::function<void()>>(std::move(body));
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setstacksize(&attr, kTaskStackBytes);
    if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    if (rc == 0) rc = pthread_create(&tid, &attr, threadMain, heap.get());
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    *err = std::generic_category().message(rc);
    return false;
  }
  heap.release();  // the thread owns it now
  return true;
}

std::chrono::steady_clock::time_point DeadlineAfter(int64_t ns) {
  // About a century: far beyond any real wait, and small enough that adding it to the
  // clock's current reading cannot overflow.
  constexpr int64_t kMaxWaitNs = int64_t{100} * 365 * 24 * 3600 * 1'000'000'000;
  return std::chrono::steady_clock::now() + std::chrono::nanoseconds(std::min(ns, kMaxWaitNs));
}

int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
}

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

Value taskErr(const std::string& message) { return Err(NewError(message, "task")); }

// How a finished task's outcome reads as a Result: a host error becomes Err (kind
// "task"), a Result stays itself, any other value is wrapped in Ok.
Value asResult(const Outcome& r) {
  if (!r.ok()) return taskErr(r.err->Message());
  if (r.value.IsResult()) return r.value;
  return Ok(r.value);
}

// One function call run on a task thread. The Envs are held so that a task outliving
// the call that started it still has its globals; they are declared first so they are
// released last.
struct TaskJob {
  std::shared_ptr<Env> keep_env;
  std::shared_ptr<Env> keep_fn_env;
  CallFunc hook;
  Value fn;
  std::vector<Value> args;
  std::function<void(Outcome)> deliver;
  // The run's context: its end also ends the task's blocking waits.
  std::shared_ptr<Context> ctx;

  void operator()() {
    ThreadContext scope(ctx);
    Outcome r;
    // An exception from the hook (memory exhaustion) must not cross the thread's edge;
    // it becomes the task's error instead.
    try {
      r = hook(fn, args);
    } catch (const std::exception& e) {
      r = Outcome(MakeError(e.what()));
    }
    deliver(std::move(r));
  }
};

std::shared_ptr<Env> keepAlive(Env* env) {
  return env ? env->weak_from_this().lock() : nullptr;
}

bool startTask(Env* env, const CallFunc& hook, const Value& fn, std::vector<Value> args,
               std::function<void(Outcome)> deliver, std::string* err) {
  Env* fnEnv = fn.IsFn() ? fn.AsFunc()->env : nullptr;
  TaskJob job{keepAlive(env),
              fnEnv == env ? nullptr : keepAlive(fnEnv),
              hook,
              fn,
              std::move(args),
              std::move(deliver),
              env != nullptr ? env->GetContext() : CurrentContext()};
  if (StartThread(std::move(job), err)) return true;
  *err = "cannot start task: " + *err;
  return false;
}

// The result of one spawned or timed task: filled once by the task thread, then read
// by any number of callers.
class TaskSlot {
 public:
  void Put(Outcome r) {
    std::lock_guard<std::mutex> lock(mu_);
    result_ = std::move(r);
    done_ = true;
    cv_.notify_all();
  }
  Outcome Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return done_; });
    return result_;
  }
  bool WaitUntil(std::chrono::steady_clock::time_point deadline, Outcome* out) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_until(lock, deadline, [this] { return done_; })) return false;
    *out = result_;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Outcome result_;
};

// Outcomes of a batch of tasks in the order they finish. Unbounded, so a task never
// waits to report even when nobody reads it any more.
class ResultQueue {
 public:
  void Put(size_t i, Outcome r) {
    std::lock_guard<std::mutex> lock(mu_);
    items_.emplace_back(i, std::move(r));
    cv_.notify_one();
  }
  std::pair<size_t, Outcome> Take() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return !items_.empty(); });
    std::pair<size_t, Outcome> item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<size_t, Outcome>> items_;
};

Outcome spawnTask(Env* env, const Value& fn, Args args) {
  if (!fn.IsCallable()) return MakeError("spawn: expected function");
  CallFunc hook = env->Call;
  if (!hook && fn.IsFn() && fn.AsFunc()->env) hook = fn.AsFunc()->env->Call;
  if (!hook) return MakeError("spawn: Call not configured");
  std::vector<Value> copies;
  copies.reserve(args.size());
  for (const Value& a : args) {
    Value c;
    std::string err;
    if (!DeepCopyChecked(a, &c, &err)) return MakeError("spawn: " + err);
    copies.push_back(std::move(c));
  }
  auto slot = std::make_shared<TaskSlot>();
  std::string err;
  if (!startTask(env, hook, fn, std::move(copies), [slot](Outcome r) { slot->Put(std::move(r)); },
                 &err)) {
    return MakeError("spawn: " + err);
  }
  Value handle = NewMap();
  handle.AsMap()->Set("join", MakeBuiltin("task.join", 0, [slot](Args) -> Outcome {
                        Outcome r = slot->Wait();
                        if (!r.ok()) return taskErr(r.err->Message());
                        return r.value;
                      }));
  handle.AsMap()->Set("await", MakeBuiltin("task.await", 0, [slot](Args) -> Outcome {
                        return asResult(slot->Wait());
                      }));
  return handle;
}

Value parallelTasks(Env* env, std::span<const Value> fns) {
  CallFunc hook = env->Call;
  if (!hook) return taskErr("Call not configured");
  auto queue = std::make_shared<ResultQueue>();
  size_t started = 0;
  for (size_t i = 0; i < fns.size(); i++) {
    if (!fns[i].IsCallable()) return taskErr("parallel[" + std::to_string(i) + "]: not a function");
    std::string err;
    if (!startTask(env, hook, fns[i], {}, [queue, i](Outcome r) { queue->Put(i, std::move(r)); },
                   &err)) {
      return taskErr(err);
    }
    started++;
  }
  std::vector<Value> values(fns.size());
  for (size_t k = 0; k < started; k++) {
    auto [i, r] = queue->Take();
    if (!r.ok()) return taskErr(r.err->Message());
    values[i] = std::move(r.value);
  }
  return Ok(List(std::move(values)));
}

Value raceTasks(Env* env, std::span<const Value> fns) {
  CallFunc hook = env->Call;
  if (!hook) return taskErr("Call not configured");
  if (fns.empty()) return taskErr("race([]) needs at least one fn");
  auto queue = std::make_shared<ResultQueue>();
  for (size_t i = 0; i < fns.size(); i++) {
    if (!fns[i].IsCallable()) return taskErr("race[" + std::to_string(i) + "]: not a function");
    std::string err;
    if (!startTask(env, hook, fns[i], {}, [queue, i](Outcome r) { queue->Put(i, std::move(r)); },
                   &err)) {
      return taskErr(err);
    }
  }
  return asResult(queue->Take().second);
}

Value timeoutTask(Env* env, int64_t ns, const Value& fn) {
  CallFunc hook = env->Call;
  if (!hook) return taskErr("Call not configured");
  if (!fn.IsCallable()) return taskErr("timeout: expected function");
  if (ns <= 0) return taskErr("timeout: duration must be positive");
  auto slot = std::make_shared<TaskSlot>();
  std::string err;
  if (!startTask(env, hook, fn, {}, [slot](Outcome r) { slot->Put(std::move(r)); }, &err)) {
    return taskErr(err);
  }
  Outcome r;
  if (!slot->WaitUntil(DeadlineAfter(ns), &r)) return Err(NewError("timeout", "timeout"));
  return asResult(r);
}

// Seconds as `timeout` takes them; anything that is not a number of seconds counts as 0.
int64_t secondsToNanos(const Value& v) {
  if (v.IsFloat()) {
    double ns = v.F() * 1e9;
    if (std::isnan(ns)) return 0;
    if (ns >= 9223372036854775808.0) return INT64_MAX;
    if (ns <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(ns);
  }
  int64_t s = 0;
  std::string err;
  if (!AsInt(v, &s, &err)) return 0;
  return SaturatingMul(s, kNanosPerSecond);
}

struct GroupState {
  std::mutex mu;
  std::vector<Value> fns;  // guarded by mu; added and not yet run
  Env* env;
};

Value newTaskGroup(Env* env) {
  auto state = std::make_shared<GroupState>();
  state->env = env;
  Value go = MakeBuiltin("group.go", 1, [state](Args a) -> Outcome {
    if (a.empty()) return MakeError("group.go(fn)");
    std::lock_guard<std::mutex> lock(state->mu);
    state->fns.push_back(a[0]);
    return Unit();
  });
  Value wait = MakeBuiltin("group.wait", 0, [state](Args) -> Outcome {
    std::vector<Value> fns;
    {
      std::lock_guard<std::mutex> lock(state->mu);
      fns.swap(state->fns);
    }
    return parallelTasks(state->env, fns);
  });
  Value handle = NewMap();
  handle.AsMap()->Set("go", go);
  handle.AsMap()->Set("wait", std::move(wait));
  handle.AsMap()->Set("spawn", std::move(go));
  return handle;
}

}  // namespace

Value SpawnBuiltin(Env* env) {
  return MakeBuiltin("spawn", -1, [env](Args a) -> Outcome {
    if (a.empty()) return MakeError("spawn(fn, args...)");
    return spawnTask(env, a[0], a.subspan(1));
  });
}

Value ParallelBuiltin(Env* env) {
  return MakeBuiltin("parallel", 1, [env](Args a) -> Outcome {
    if (a.empty() || !a[0].IsList()) return taskErr("parallel([fn, ...])");
    return parallelTasks(env, a[0].AsList()->Snapshot());
  });
}

Value RaceBuiltin(Env* env) {
  return MakeBuiltin("race", 1, [env](Args a) -> Outcome {
    if (a.empty() || !a[0].IsList()) return taskErr("race([fn, ...])");
    return raceTasks(env, a[0].AsList()->Snapshot());
  });
}

Value TimeoutBuiltin(Env* env) {
  return MakeBuiltin("timeout", 2, [env](Args a) -> Outcome {
    if (a.size() < 2) return taskErr("timeout(seconds, fn)");
    return timeoutTask(env, secondsToNanos(a[0]), a[1]);
  });
}

Value GroupBuiltin(Env* env) {
  return MakeBuiltin("group", 0, [env](Args) -> Outcome { return newTaskGroup(env); });
}

}  // namespace vorn::runtime
