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

// Builds registered together (one allocation) still run one by one, each on its name's
// first lookup, and a pending name is host-shared before and after it leaves the table
// of pending builds, however it leaves.
TEST(EnvLazyTest, BuildsRegisteredTogetherStayHostSharedThroughEveryWayOut) {
  auto env = NewEnv();
  CountingBuild looked, stored, deleted, revoked, untouched;
  std::vector<std::pair<std::string_view, Env::LazyBuild>> builds;
  builds.emplace_back("looked", looked.Make());
  builds.emplace_back("stored", stored.Make());
  builds.emplace_back("deleted", deleted.Make());
  builds.emplace_back("revoked", revoked.Make());
  builds.emplace_back("untouched", untouched.Make());
  env->SetSharedLazy(builds);
  const std::vector<std::string> names = {"deleted", "looked", "revoked", "stored", "untouched"};
  for (const std::string& n : names) {
    EXPECT_TRUE(env->IsLazyPending(n)) << n;
    EXPECT_TRUE(env->IsHostShared(n)) << n;
  }

  EXPECT_TRUE(env->Get("looked").IsMap());
  env->Set("stored", Int(7));
  env->Delete("deleted");
  env->RevokeHost("revoked");
  EXPECT_EQ(looked.runs.load(), 1);
  EXPECT_EQ(stored.runs.load() + deleted.runs.load() + revoked.runs.load() + untouched.runs.load(),
            0);
  for (std::string_view n : {"looked", "stored", "deleted", "untouched"}) {
    EXPECT_TRUE(env->IsHostShared(n)) << n;
  }
  EXPECT_FALSE(env->IsHostShared("revoked"));
  EXPECT_TRUE(env->IsLazyPending("untouched"));

  // Each name once, also after every global was marked shared again.
  env->MarkAllGlobalsShared();
  std::vector<std::string> shared = env->HostSharedNames();
  EXPECT_TRUE(std::is_sorted(shared.begin(), shared.end()));
  EXPECT_EQ(std::adjacent_find(shared.begin(), shared.end()), shared.end());
  for (std::string_view n : {"looked", "stored", "deleted", "untouched"}) {
    EXPECT_EQ(std::count(shared.begin(), shared.end(), n), 1) << n;
  }
  EXPECT_EQ(std::count(shared.begin(), shared.end(), "revoked"), 0);

  // A module receives the stored value and the still pending build.
  auto module = NewEnv();
  env->CopyHostSharedInto(module.get());
  EXPECT_EQ(module->Get("stored").I(), 7);
  EXPECT_TRUE(module->IsLazyPending("untouched"));
  EXPECT_TRUE(module->IsHostShared("untouched"));
  EXPECT_FALSE(module->Has("revoked"));
  EXPECT_EQ(module->Get("untouched").Obj(), env->Get("untouched").Obj());
  EXPECT_EQ(untouched.runs.load(), 1);
}

}  // namespace
}  // namespace vorn::runtime
