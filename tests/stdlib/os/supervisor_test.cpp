// Supervised runs that were stopped, shut down or replaced by a group restart end, and
// are never restarted for their own end. What scripts cannot see is when every run has
// ended: each run's thread holds the environment, so the runs are over once the
// environment's count of owners is back where it was.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/env.h"
#include "runtime/value.h"
#include "stdlib/os/packages.h"
#include "vorn/vorn.h"

namespace vorn::stdlib {
namespace {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

constexpr int kRounds = 50;

Value member(const Value& m, std::string_view name) {
  Value v;
  EXPECT_TRUE(m.AsMap()->Get(name, &v)) << name;
  return v;
}

Outcome call(const Value& m, std::string_view name, std::vector<Value> args = {}) {
  return member(m, name).AsBuiltin()->fn(Args(args));
}

// Waits until no run holds `env` beyond the `owners` counted before they started; false
// when some run is still going after ten seconds.
bool runsEnded(const std::shared_ptr<runtime::Env>& env, long owners) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (env.use_count() > owners) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A gate that test code opens and child builtins wait at, counting their calls.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int calls = 0;
  void Enter() {
    std::lock_guard lock(mu);
    calls++;
    cv.notify_all();
  }
  void WaitCalls(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return calls >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void WaitOpen() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  int Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

// Blocks until the calling run's context ends, or `limit` passes.
void waitForCancel(std::chrono::milliseconds limit) {
  auto ctx = runtime::CurrentContext();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ctx->Done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(Supervisor, StopAndShutdownEndScriptChildren) {
  auto out = std::make_shared<runtime::StringStream>();
  Options opts;
  opts.Stdout = out;
  opts.Stderr = out;
  Context c = New(std::move(opts));
  auto eval = [&](std::string_view src) {
    Outcome o = c.Eval(src);
    EXPECT_EQ(o.err, nullptr) << src << ": " << (o.err ? o.err->Message() : "");
    return o.value;
  };
  eval("let runs = channel(1000)");
  std::shared_ptr<runtime::Env> env = c.SharedEnv();
  const long owners = env.use_count();
  for (int i = 0; i < kRounds; i++) {
    // A child spinning without a wait, and one that would fail once its sleep is over.
    eval(R"(s := supervisor.new()
started := channel(2)
s["start_child"]("spin", fn() {
  send(runs, "spin")
  send(started, 1)
  mut n := 0
  while true { n = n + 1 }
})
s["start_child"]("sleep", fn() {
  send(runs, "sleep")
  send(started, 1)
  time.sleep(600)
  let e = []
  return e[1]
})
recv(started)
recv(started)
s["stop_child"]("spin")
s["shutdown"]())");
    ASSERT_TRUE(runsEnded(env, owners)) << "round " << i << ": a stopped run is still going";
    EXPECT_EQ(eval(R"(s["stats"]())").String(),
              R"({"total": 2, "running": 0, "restarts": 0, "strategy": one_for_one})");
    EXPECT_EQ(eval(R"(s["children"]())").String(),
              R"([{"name": spin, "running": false}, {"name": sleep, "running": false}])");
  }
  // Each round ran each child once.
  EXPECT_EQ(eval(R"(mut k := 0
while try_recv(runs).unwrap()["ok"] { k = k + 1 }
return k)")
                .I(),
            2 * kRounds);
  EXPECT_EQ(out->Contents(), "");
}

// A builtin cannot be interrupted: its run goes on after stop_child or shutdown, and the
// failure it ends with is recorded but restarts nothing.
TEST(Supervisor, StoppedBuiltinChildIsNotRestartedByItsLaterFailure) {
  auto env = runtime::NewEnv();
  Value pkg = packageSupervisor(env.get());
  const long owners = env.use_count();
  for (int i = 0; i < kRounds; i++) {
    auto gate = std::make_shared<Gate>();
    Value failing = runtime::MakeBuiltin("failing", 0, [gate](Args) -> Outcome {
      gate->Enter();
      gate->WaitOpen();
      return Outcome(runtime::MakeError("boom"));
    });
    Value s = call(pkg, "new").value;
    ASSERT_TRUE(call(s, "start_child", {runtime::Str("x"), failing}).ok());
    gate->WaitCalls(1);
    if (i % 2 == 0) {
      ASSERT_TRUE(call(s, "stop_child", {runtime::Str("x")}).ok());
    } else {
      call(s, "shutdown");
    }
    gate->Open();
    ASSERT_TRUE(runsEnded(env, owners)) << "round " << i;
    EXPECT_EQ(gate->Calls(), 1) << "round " << i;
    EXPECT_EQ(call(s, "stats").value.String(),
              R"({"total": 1, "running": 0, "restarts": 0, "strategy": one_for_one})");
    EXPECT_EQ(call(s, "children").value.String(), R"([{"name": x, "running": false, "error": boom}])");
  }
}

// A group restart waits for the runs it cancelled, even a builtin that takes its time to
// notice, before it starts the new ones.
TEST(Supervisor, GroupRestartStartsNoRunBesideAnOldOne) {
  auto env = runtime::NewEnv();
  Value pkg = packageSupervisor(env.get());
  const long owners = env.use_count();
  for (const char* strategy : {"one_for_all", "rest_for_one"}) {
    for (int i = 0; i < kRounds; i++) {
      auto active = std::make_shared<std::atomic<int>>(0);
      auto overlapped = std::make_shared<std::atomic<bool>>(false);
      auto slowRuns = std::make_shared<Gate>();
      Value slow = runtime::MakeBuiltin("slow", 0, [=](Args) -> Outcome {
        if (active->fetch_add(1) != 0) overlapped->store(true);
        slowRuns->Enter();
        waitForCancel(std::chrono::seconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        active->fetch_sub(1);
        return Outcome(runtime::MakeError("slow run ended"));
      });
      // Fails on its first run once the gate opens; later runs last until cancelled.
      auto triggerGate = std::make_shared<Gate>();
      Value trigger = runtime::MakeBuiltin("trigger", 0, [=](Args) -> Outcome {
        triggerGate->Enter();
        if (triggerGate->Calls() == 1) {
          triggerGate->WaitOpen();
          return Outcome(runtime::MakeError("first run fails"));
        }
        waitForCancel(std::chrono::seconds(10));
        return runtime::Unit();
      });
      Value opts = runtime::NewMap();
      opts.AsMap()->Set("strategy", runtime::Str(strategy));
      Value s = call(pkg, "new", {opts}).value;
      // Both strategies restart slow, which comes after trigger.
      ASSERT_TRUE(call(s, "start_child", {runtime::Str("trigger"), trigger}).ok());
      ASSERT_TRUE(call(s, "start_child", {runtime::Str("slow"), slow}).ok());
      slowRuns->WaitCalls(1);
      triggerGate->Open();
      slowRuns->WaitCalls(2);
      EXPECT_FALSE(overlapped->load()) << strategy << " round " << i;
      call(s, "shutdown");
      ASSERT_TRUE(runsEnded(env, owners)) << strategy << " round " << i;
      EXPECT_EQ(member(call(s, "stats").value, "restarts").I(), 1);
      EXPECT_EQ(triggerGate->Calls(), 2);
      EXPECT_EQ(slowRuns->Calls(), 2);
    }
  }
}

}  // namespace
}  // namespace vorn::stdlib
