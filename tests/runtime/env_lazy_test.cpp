// Globals built on first use: nothing is built before a lookup, a store or a delete
// drops the pending build, racing first lookups build once, and module environments
// share the parent's pending build.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "runtime/env.h"

namespace vorn::runtime {
namespace {

// A build that counts its runs and makes a fresh map each time.
struct CountingBuild {
  std::atomic<int> runs{0};
  Env::LazyBuild Make(std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    return [this, delay] {
      runs.fetch_add(1);
      std::this_thread::sleep_for(delay);
      return NewMap();
    };
  }
};

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(EnvLazyTest, NothingIsBuiltBeforeTheFirstLookup) {
  auto env = NewEnv();
  CountingBuild b;
  env->SetSharedLazy("pkg", b.Make());
  EXPECT_TRUE(env->IsLazyPending("pkg"));
  EXPECT_TRUE(env->Has("pkg"));
  EXPECT_TRUE(env->IsHostShared("pkg"));
  EXPECT_TRUE(Contains(env->GlobalNames(), "pkg"));
  EXPECT_EQ(b.runs.load(), 0);

  Value first = env->Get("pkg");
  ASSERT_TRUE(first.IsMap());
  EXPECT_FALSE(env->IsLazyPending("pkg"));
  EXPECT_EQ(env->Get("pkg").Obj(), first.Obj());
  EXPECT_EQ(env->FindCell("pkg")->Load().Obj(), first.Obj());
  EXPECT_EQ(b.runs.load(), 1);
}

TEST(EnvLazyTest, StoresAndDeletesDropThePendingBuild) {
  auto env = NewEnv();
  CountingBuild b;
  env->SetSharedLazy("stored", b.Make());
  env->SetSharedLazy("deleted", b.Make());
  env->SetSharedLazy("revoked", b.Make());
  env->Set("stored", Int(5));
  env->Delete("deleted");
  env->RevokeHost("revoked");
  EXPECT_EQ(env->Get("stored").I(), 5);
  EXPECT_FALSE(env->Has("deleted"));
  EXPECT_EQ(env->FindCell("deleted"), nullptr);
  EXPECT_FALSE(env->Has("revoked"));
  EXPECT_FALSE(env->IsHostShared("revoked"));
  EXPECT_EQ(b.runs.load(), 0);
}

TEST(EnvLazyTest, AskingForTheCellBuildsAndBinds) {
  auto env = NewEnv();
  CountingBuild b;
  env->SetSharedLazy("pkg", b.Make());
  Env::GlobalCell* c = env->Cell("pkg");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->Load().IsMap());
  EXPECT_EQ(env->Cell("pkg"), c);
  EXPECT_EQ(b.runs.load(), 1);
}

TEST(EnvLazyTest, AnExistingGlobalIsReplacedAtOnce) {
  auto env = NewEnv();
  env->Set("pkg", Int(1));
  Env::GlobalCell* c = env->FindCell("pkg");
  CountingBuild b;
  env->SetSharedLazy("pkg", b.Make());
  EXPECT_EQ(b.runs.load(), 1);
  EXPECT_FALSE(env->IsLazyPending("pkg"));
  EXPECT_EQ(env->FindCell("pkg"), c);
  EXPECT_TRUE(env->Get("pkg").IsMap());
}

TEST(EnvLazyTest, RacingFirstLookupsBuildOnce) {
  for (int round = 0; round < 20; round++) {
    auto env = NewEnv();
    CountingBuild b;
    env->SetSharedLazy("pkg", b.Make(std::chrono::milliseconds(2)));
    constexpr int kThreads = 8;
    std::vector<const Object*> seen(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        // Half look the value up, half ask for the cell as a machine's store would.
        Value v = t % 2 == 0 ? env->Get("pkg") : env->Cell("pkg")->Load();
        seen[t] = v.Obj();
      });
    }
    for (std::thread& th : threads) th.join();
    ASSERT_EQ(b.runs.load(), 1) << "round " << round;
    for (const Object* o : seen) {
      ASSERT_NE(o, nullptr);
      EXPECT_EQ(o, seen[0]);
    }
  }
}

TEST(EnvLazyTest, ModulesShareThePendingBuild) {
  auto parent = NewEnv();
  CountingBuild b;
  parent->SetSharedLazy("pkg", b.Make());
  auto module = std::make_shared<Env>();
  parent->CopyHostSharedInto(module.get());
  EXPECT_TRUE(module->IsLazyPending("pkg"));
  EXPECT_TRUE(module->IsHostShared("pkg"));
  EXPECT_EQ(b.runs.load(), 0);

  Value fromModule = module->Get("pkg");
  EXPECT_TRUE(parent->IsLazyPending("pkg"));
  EXPECT_EQ(parent->Get("pkg").Obj(), fromModule.Obj());
  EXPECT_EQ(b.runs.load(), 1);

  // Once built, the value itself is what a later module receives.
  auto late = std::make_shared<Env>();
  parent->CopyHostSharedInto(late.get());
  EXPECT_FALSE(late->IsLazyPending("pkg"));
  EXPECT_EQ(late->Get("pkg").Obj(), fromModule.Obj());
  EXPECT_EQ(b.runs.load(), 1);
}

}  // namespace
}  // namespace vorn::runtime
