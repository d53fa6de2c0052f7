// The `governor` package: a budget of model tokens, cost, steps and wall-clock time
// that a script reports its model calls to and asks whether it may go on.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/os/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Context;
using runtime::Env;
using runtime::Outcome;
using runtime::Value;

namespace {

constexpr const char* kKind = "governor";

// One budget, shared through a shared_ptr by the builtins that handle() creates. The limits are
// written only while governor.new sets it up; afterwards the counters and the flag change, and
// they are atomic. A limit of zero or less means no limit.
struct Governor {
  int64_t maxTokens = 0;
  int64_t maxDurationSec = 0;
  int64_t maxCostMicro = 0;
  int64_t maxSteps = 0;
  // "raise" makes track return an Err once a limit is passed; any other text makes it return an Ok
  // map with the reason.
  std::string onExceeded = "raise";
  std::atomic<int64_t> usedTokens{0};
  std::atomic<int64_t> promptTokens{0};
  std::atomic<int64_t> compTokens{0};
  // Millionths of a dollar, so costs add up as integers: 0.0025 dollars is 2500.
  std::atomic<int64_t> costMicro{0};
  std::atomic<int64_t> steps{0};
  std::chrono::steady_clock::time_point startTime = std::chrono::steady_clock::now();
  // Latches: track, check and cancel set it, and nothing here clears it.
  std::atomic<bool> exceeded{false};
  std::shared_ptr<Context> parent;
  std::shared_ptr<Context> ctx;
  uint64_t parentWake = 0;

  ~Governor() {
    // Unregistering keeps the run's context from collecting wakes of governors that are gone. Zero
    // means no wake is registered, which also covers a Governor whose `parent` was not set yet.
    if (parentWake != 0) parent->RemoveWake(parentWake);
  }

  // A child of the run's context: it ends with the run, on `cancel`, or at the deadline.
  void MakeContext(std::shared_ptr<Context> p) {
    parent = std::move(p);
    // Past about 31 years a deadline means nothing, and the clock arithmetic would overflow.
    constexpr int64_t kLongest = 1000000000;
    ctx = maxDurationSec > 0 ? Context::WithTimeout(std::chrono::seconds(std::min(maxDurationSec, kLongest)))
                             : Context::WithCancel();
    // The wake holds only a weak pointer, so its registration with the parent does not keep this
    // context alive.
    std::weak_ptr<Context> weak = ctx;
    parentWake = parent->AddWake([weak] {
      if (auto c = weak.lock()) c->Cancel();
    });
    // Checked after registering, so a parent that ended before or during AddWake still ends the
    // child.
    if (parent->Done()) ctx->Cancel();
  }

  // Measured on the steady clock from construction, so changes to the system time do not affect
  // it. It keeps running after a cancel.
  double Elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
  }

  // The first limit passed, in the order tokens, cost, steps, time; empty when none.
  std::string PassedLimit() const {
    char buf[160];
    // Each counter is read once, so the message shows the very number that was compared. The
    // comparison is strict: with a limit of 1000, 1000 passes and 1001 does not.
    int64_t used = usedTokens.load();
    if (maxTokens > 0 && used > maxTokens) {
      std::snprintf(buf, sizeof(buf), "token budget exceeded: %lld/%lld", static_cast<long long>(used),
                    static_cast<long long>(maxTokens));
      return buf;
    }
    int64_t cost = costMicro.load();
    if (maxCostMicro > 0 && cost > maxCostMicro) {
      std::snprintf(buf, sizeof(buf), "cost budget exceeded: $%.4f/$%.4f", static_cast<double>(cost) / 1e6,
                    static_cast<double>(maxCostMicro) / 1e6);
      return buf;
    }
    int64_t n = steps.load();
    if (maxSteps > 0 && n > maxSteps) {
      std::snprintf(buf, sizeof(buf), "step limit exceeded: %lld/%lld", static_cast<long long>(n),
                    static_cast<long long>(maxSteps));
      return buf;
    }
    // The context also ends on cancel or with the run, and those cases give this same text.
    if (ctx->Done()) return "execution timeout";
    return "";
  }
};

// A missing or unconvertible argument counts as 0, so a bare track() still records a step.
int64_t argInt(Args args, size_t i) {
  if (i >= args.size()) return 0;
  int64_t n = 0;
  std::string err;
  return runtime::AsInt(args[i], &n, &err) ? n : 0;
}

// Each builtin holds its own shared_ptr, so the governor lives as long as any of them does, even
// one taken out of the map.
Value handle(const std::shared_ptr<Governor>& g) {
  Value h = runtime::NewMap();
  auto add = [&](const char* name, int arity, runtime::Builtin fn) {
    h.AsMap()->Set(name, runtime::MakeBuiltin(std::string("governor.") + name, arity, std::move(fn)));
  };
  add("track", 3, [g](Args args) -> Outcome {
    int64_t prompt = argInt(args, 0);
    int64_t completion = argInt(args, 1);
    double cost = 0;
    if (args.size() > 2 && !asFloat64(args[2], &cost)) cost = 0;
    g->promptTokens += prompt;
    g->compTokens += completion;
    g->usedTokens += prompt + completion;
    // The fraction is cut off on each call, so a cost below one millionth of a dollar adds
    // nothing.
    g->costMicro += static_cast<int64_t>(cost * 1e6);
    g->steps += 1;
    // Usage is recorded before the limits are tested, so the call that goes over is counted too.
    // With max_steps 3, the fourth track is the first to report.
    std::string reason = g->PassedLimit();
    if (reason.empty()) return runtime::Ok(runtime::Bool(false));
    g->exceeded = true;
    if (g->onExceeded == "raise") return errRes(reason, kKind);
    Value r = runtime::NewMap();
    r.AsMap()->Set("exceeded", runtime::Bool(true));
    r.AsMap()->Set("reason", runtime::Str(reason));
    return runtime::Ok(r);
  });
  add("check", 0, [g](Args) -> Outcome {
    // Counters are not compared here: track has already set the flag for those. The context test
    // catches a deadline that passed between two track calls.
    if (g->exceeded) return runtime::Ok(runtime::Bool(false));
    if (g->ctx->Done()) {
      g->exceeded = true;
      return runtime::Ok(runtime::Bool(false));
    }
    return runtime::Ok(runtime::Bool(true));
  });
  add("stats", 0, [g](Args) -> Outcome {
    Value s = runtime::NewMap();
    auto* m = s.AsMap();
    m->Set("total_tokens", runtime::Int(g->usedTokens.load()));
    m->Set("prompt_tokens", runtime::Int(g->promptTokens.load()));
    m->Set("completion_tokens", runtime::Int(g->compTokens.load()));
    m->Set("cost_usd", runtime::Float(static_cast<double>(g->costMicro.load()) / 1e6));
    m->Set("steps", runtime::Int(g->steps.load()));
    m->Set("elapsed_sec", runtime::Float(g->Elapsed()));
    m->Set("exceeded", runtime::Bool(g->exceeded.load()));
    // Present only with a token limit, and negative after overspending: 130 used of 100 gives -30.
    if (g->maxTokens > 0) m->Set("remaining_tokens", runtime::Int(g->maxTokens - g->usedTokens.load()));
    return s;
  });
  add("cancel", 0, [g](Args) -> Outcome {
    g->ctx->Cancel();
    g->exceeded = true;
    return runtime::Unit();
  });
  add("remaining_tokens", 0, [g](Args) -> Outcome {
    // With no token limit the answer is -1, where stats leaves the key out.
    return runtime::Int(g->maxTokens > 0 ? g->maxTokens - g->usedTokens.load() : -1);
  });
  add("elapsed", 0, [g](Args) -> Outcome { return runtime::Float(g->Elapsed()); });
  return h;
}

}  // namespace

Value packageGovernor(Env* env) {
  Value m = pkg();
  set(
      m, "new",
      [env](Args args) -> Outcome {
        auto g = std::make_shared<Governor>();
        // Without an options map there are no limits. Inside one, a value that does not convert
        // leaves its default in place.
        if (!args.empty() && args[0].IsMap()) {
          const Value& o = args[0];
          Value v;
          int64_t n = 0;
          std::string err;
          if (mapGet(o, "max_tokens", &v) && runtime::AsInt(v, &n, &err)) g->maxTokens = n;
          if (mapGet(o, "max_duration_sec", &v) && runtime::AsInt(v, &n, &err)) g->maxDurationSec = n;
          double usd = 0;
          if (mapGet(o, "max_cost_usd", &v) && asFloat64(v, &usd)) g->maxCostMicro = static_cast<int64_t>(usd * 1e6);
          if (mapGet(o, "max_steps", &v) && runtime::AsInt(v, &n, &err)) g->maxSteps = n;
          if (mapGet(o, "on_exceeded", &v) && !v.IsNull()) g->onExceeded = v.String();
        }
        // Must follow the option parsing, because MakeContext reads maxDurationSec to choose
        // between a deadline and a plain cancellable context.
        g->MakeContext(env != nullptr ? env->GetContext() : Context::Background());
        return handle(g);
      },
      1);
  return m;
}

}  // namespace vorn::stdlib
