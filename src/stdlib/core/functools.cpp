// The `functools` package: `partial` fixes leading arguments of a function, `once` runs
// one a single time and remembers its outcome. Both call script code through the call
// hook of the environment that built the package.
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/core/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Env;
using runtime::Outcome;
using runtime::Value;

namespace {

Value functoolsErr(std::string_view message) { return errRes(message, "functools"); }

Outcome callPartial(Env* env, const Value& fn, const std::vector<Value>& fixed, Args more) {
  if (!env->Call) return functoolsErr("functools.partial: Call not configured");
  std::vector<Value> all = fixed;
  all.insert(all.end(), more.begin(), more.end());
  return env->Call(fn, all);
}

Outcome partial(Env* env, Args a) {
  if (a.empty()) return functoolsErr("functools.partial(fn, ...)");
  if (!a[0].IsCallable()) return functoolsErr("functools.partial: need function");
  Value fn = a[0];
  std::vector<Value> fixed(a.begin() + 1, a.end());
  return runtime::MakeBuiltin("partial", -1, [env, fn, fixed = std::move(fixed)](Args more) {
    return callPartial(env, fn, fixed, more);
  });
}

// The state of one once wrapper. The lock is held while the function runs, so
// concurrent first calls run it once; `owner` names the thread holding it, so that the
// function calling its own wrapper fails instead of waiting on itself.
struct Once {
  Value fn;
  std::mutex mu;
  std::atomic<std::thread::id> owner{};
  bool done = false;  // guarded by mu
  Outcome outcome;    // guarded by mu
};

Outcome callOnce(Env* env, Once* once, Args a) {
  if (once->owner.load() == std::this_thread::get_id()) {
    return functoolsErr("functools.once: recursive call");
  }
  std::lock_guard<std::mutex> g(once->mu);
  if (once->done) return once->outcome;
  if (!env->Call) return functoolsErr("functools.once: Call not configured");
  once->owner.store(std::this_thread::get_id());
  Outcome r = env->Call(once->fn, a);
  once->owner.store(std::thread::id());
  once->outcome = r;
  once->done = true;
  return r;
}

Outcome once(Env* env, Args a) {
  if (a.empty()) return functoolsErr("functools.once(fn)");
  auto state = std::make_shared<Once>();
  state->fn = a[0];
  return runtime::MakeBuiltin("once", -1,
                              [env, state](Args args) { return callOnce(env, state.get(), args); });
}

}  // namespace

Value packageFunctools(Env* env) {
  Value m = pkg();
  set(
      m, "partial", [env](Args a) { return partial(env, a); }, -1);
  set(
      m, "once", [env](Args a) { return once(env, a); }, 1);
  return m;
}

}  // namespace vorn::stdlib
