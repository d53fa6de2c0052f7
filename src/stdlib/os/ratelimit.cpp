// The `ratelimit` package: in-process token buckets behind limiter handles.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/os/ctxwait.h"
#include "stdlib/os/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

constexpr const char* kKind = "ratelimit";

class TokenBucket {
 public:
  TokenBucket(int64_t rate, int64_t interval)
      : rate_(rate), interval_(interval), tokens_(rate), last_(std::chrono::steady_clock::now()) {}

  bool TryAcquire() {
    std::lock_guard lock(mu_);
    Refill();
    if (tokens_ <= 0) return false;
    --tokens_;
    return true;
  }

  // Takes a token, polling a little faster than tokens are earned; gives up (false)
  // when the run's context ends.
  bool Wait() {
    auto ctx = runtime::CurrentContext();
    const std::chrono::nanoseconds pause(interval_ / (rate_ + 1));
    while (!TryAcquire()) {
      if (!sleepFor(pause, ctx)) return false;
    }
    return true;
  }

 private:
  void Refill() {
    auto now = std::chrono::steady_clock::now();
    int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count();
    // One interval already refills the whole bucket; counting no more keeps the product
    // within 64 bits for any rate.
    if (elapsed > interval_) elapsed = interval_;
    __int128 add = static_cast<__int128>(elapsed) * rate_ / interval_;
    if (add <= 0) return;
    tokens_ = tokens_ + add >= rate_ ? rate_ : tokens_ + static_cast<int64_t>(add);
    last_ = now;
  }

  std::mutex mu_;
  const int64_t rate_;
  const int64_t interval_;
  int64_t tokens_;
  std::chrono::steady_clock::time_point last_;
};

bool unitInterval(const std::string& unit, int64_t* ns) {
  if (unit == "s" || unit == "sec" || unit == "second") {
    *ns = 1000000000LL;
  } else if (unit == "m" || unit == "min" || unit == "minute") {
    *ns = 60000000000LL;
  } else if (unit == "h" || unit == "hr" || unit == "hour") {
    *ns = 3600000000000LL;
  } else {
    return false;
  }
  return true;
}

// The handle's member builtin `name`, or an Err saying what `rl` is instead: a limiter
// that does not limit would be worse than a failure (a job throttled by an Err from a
// wrong `new` call would run unthrottled).
Outcome callMember(Args args, std::string_view name) {
  const std::string usage = "ratelimit." + std::string(name) + "(rl)";
  if (args.empty()) return errRes(usage, kKind);
  const Value& rl = args[0];
  Value marker;
  Value fn;
  if (rl.IsMap() && rl.AsMap()->Get("_rl", &marker) && marker.IsStr() &&
      marker.String() == "ratelimit" && rl.AsMap()->Get(name, &fn) && fn.IsBuiltin()) {
    return fn.AsBuiltin()->fn(Args());
  }
  std::string got = rl.KindName();
  if (rl.IsResult() && !rl.AsResult()->ok) {
    Value msg;
    const Value& e = rl.AsResult()->err;
    got = "an Err: " + (e.IsStruct() && e.AsStruct()->Get("message", &msg) ? msg.String()
                                                                           : e.String());
  }
  return errRes(usage + ": rl is not a limiter from ratelimit.new (got " + got + ")", kKind);
}

}  // namespace

Value packageRatelimit() {
  Value m = pkg();
  set(
      m, "new",
      [](Args args) -> Outcome {
        if (args.size() < 2) return errRes("ratelimit.new(rate, unit)", kKind);
        int64_t rate = 0;
        std::string err;
        if (!runtime::AsInt(args[0], &rate, &err) || rate <= 0) {
          return errRes("rate must be positive int", kKind);
        }
        std::string unit = args[1].String();
        int64_t interval = 0;
        if (!unitInterval(unit, &interval)) return errRes("unit must be second/minute/hour", kKind);
        auto bucket = std::make_shared<TokenBucket>(rate, interval);
        Value h = runtime::NewMap();
        h.AsMap()->Set("_rl", runtime::Str("ratelimit"));
        h.AsMap()->Set("wait", runtime::MakeBuiltin("ratelimit.wait", 0, [bucket](Args) -> Outcome {
          if (!bucket->Wait()) return runtime::MakeError(runtime::CurrentContext()->Err());
          return runtime::Unit();
        }));
        h.AsMap()->Set("acquire", runtime::MakeBuiltin("ratelimit.acquire", 0, [bucket](Args) -> Outcome {
          return runtime::Bool(bucket->TryAcquire());
        }));
        h.AsMap()->Set("rate", runtime::Int(rate));
        h.AsMap()->Set("unit", runtime::Str(unit));
        return h;
      },
      2);
  set(
      m, "wait", [](Args args) { return callMember(args, "wait"); }, 1);
  set(
      m, "acquire", [](Args args) { return callMember(args, "acquire"); }, 1);
  return m;
}

}  // namespace vorn::stdlib
