// Runs on the large script stack: its room, what a run sees of the calling thread, runs
// nested in runs, runs on several threads at once, and exceptions carried back.
#include "vorn/large_stack.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/env.h"
#include "test_util.h"

namespace vorn {
namespace {

using runtime::Outcome;
using runtime::Value;
using testing::Captured;

// Recursion with 64 KiB frames: `levels` of it need that many times 64 KiB of stack.
[[gnu::noinline]] int64_t Deep(int levels) {
  volatile char frame[64 << 10];
  frame[0] = static_cast<char>(levels);
  frame[sizeof frame - 1] = 1;
  if (levels == 0) return frame[sizeof frame - 1];
  return Deep(levels - 1) + frame[sizeof frame - 1];
}

TEST(LargeStack, GivesTheRunFarMoreRoomThanAThreadsDefault) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers grow every frame";
#endif
  // 128 MiB: sixteen times the usual 8 MiB main stack.
  for (int round = 0; round < 2; ++round) {
    Outcome out = RunOnLargeStack([] { return Outcome(runtime::Int(Deep(2048))); });
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.value.I(), 2049) << "round " << round;
  }
}

TEST(LargeStack, RunSeesNoContextOfTheCaller) {
  std::shared_ptr<runtime::Context> mine = runtime::Context::WithCancel();
  runtime::ThreadContext scope(mine);
  bool sawMine = true;
  RunOnLargeStack([&] {
    sawMine = runtime::CurrentContext() == mine;
    return Outcome(Value());
  });
  EXPECT_FALSE(sawMine);
  EXPECT_EQ(runtime::CurrentContext(), mine);
}

TEST(LargeStack, NestedRunGetsAStackOfItsOwn) {
  Outcome out = RunOnLargeStack([] {
    Outcome inner = RunOnLargeStack([] { return Outcome(runtime::Int(Deep(1024))); });
    if (!inner.ok()) return inner;
    return Outcome(runtime::Int(inner.value.I() + Deep(1024)));
  });
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value.I(), 2050);
}

TEST(LargeStack, ScriptRunsNestedInARunKeepTheirFrameLimit) {
  // A script run from inside a run starts counting frames afresh, and the outer run's
  // count is what it was afterwards.
  const char* deep =
      "fn down(n) { if n == 0 { return 0 } return down(n - 1) + 1 }\n"
      "fn main() { println(down(9000)) }\n";
  Captured c;
  Outcome out = RunOnLargeStack([&] {
    if (runtime::HostErr err = c.ctx.RunSource(nullptr, "inner.vorn", deep)) {
      return Outcome(err);
    }
    if (runtime::HostErr err = c.ctx.RunSource(nullptr, "again.vorn", deep)) {
      return Outcome(err);
    }
    return Outcome(Value());
  });
  ASSERT_TRUE(out.ok()) << out.err->Message();
  EXPECT_EQ(c.out->Contents(), "9000\n9000\n");
}

TEST(LargeStack, RunsOnSeveralThreadsAtOnce) {
  constexpr int kThreads = 4;
  std::vector<int64_t> got(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&got, t] {
      for (int round = 0; round < 3; ++round) {
        Outcome out = RunOnLargeStack([t] { return Outcome(runtime::Int(Deep(256) + t)); });
        got[t] += out.ok() ? out.value.I() : -1000000;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], 3 * (257 + t)) << "thread " << t;
}

TEST(LargeStack, ExceptionComesBackToTheCaller) {
  EXPECT_THROW(RunOnLargeStack([]() -> Outcome { throw std::runtime_error("thrown"); }),
               std::runtime_error);
  // The stack is free again for the next run.
  Outcome out = RunOnLargeStack([] { return Outcome(runtime::Int(Deep(16))); });
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value.I(), 17);
}

}  // namespace
}  // namespace vorn
