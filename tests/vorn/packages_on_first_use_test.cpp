// Packages are built when a script first uses them: a run pays only for what it
// imports, and racing first uses bind one package value.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/env.h"
#include "stdlib/pkg.h"
#include "test_util.h"

namespace vorn {
namespace {

using runtime::HostErr;

// Run compiles and runs the source in the fixture's own context and gives null on success, so each
// Script starts with its own set of packages.
struct Script : testing::Captured {
  HostErr Run(const std::string& source) { return ctx.RunSource(nullptr, "lazy.vorn", source); }
};

TEST(LazyPackages, NothingIsBuiltForAnEmptyScript) {
  Script s;
  ASSERT_EQ(s.Run("fn main() {\n}\n"), nullptr);
  for (const auto& row : stdlib::PackageTable()) {
    // Rows not available in this build are passed over; the two checks below speak only for the
    // available ones.
    if (!row.Available()) continue;
    EXPECT_TRUE(s.ctx.Env()->IsLazyPending(row.name)) << row.name;
    EXPECT_TRUE(s.ctx.Env()->IsHostShared(row.name)) << row.name;
  }
}

TEST(LazyPackages, OnlyWhatTheScriptUsesIsBuilt) {
  Script s;
  // One package comes in through an import with an alias, the other is named with no import at
  // all: both count as a first use. sqrt(16.0) gives 4 and cmp(1, 2) gives -1.
  ASSERT_EQ(s.Run("import math as m\nfn main() {\n  say(m.sqrt(16.0), decimal.cmp(1, 2))\n}\n"),
            nullptr);
  EXPECT_EQ(s.out->Contents(), "4 -1\n");
  runtime::Env* env = s.ctx.Env();
  EXPECT_FALSE(env->IsLazyPending("math"));
  EXPECT_FALSE(env->IsLazyPending("decimal"));
  EXPECT_TRUE(env->IsLazyPending("cli"));
}

TEST(LazyPackages, AnImportedButUnavailablePackageStillFailsToCompile) {
  Script s;
  // Stays in scope across Run, so the package is lacking while the import is compiled.
  testing::WithoutPackage lacking("mlinfer");
  HostErr err = s.Run("import mlinfer\nfn main() {\n}\n");
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Message().find("package \"mlinfer\" is not available in this build"),
            std::string::npos)
      << err->Message();
}

TEST(LazyPackages, RacingFirstUsesBindOnePackage) {
  for (int round = 0; round < 20; round++) {
    // A new environment each round, because a package has only one first use in each.
    auto env = runtime::NewEnv();
    stdlib::Register(env.get(), stdlib::Options{});
    constexpr int kThreads = 8;
    std::vector<const runtime::Object*> seen(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        // The vector has its full size beforehand and each thread writes only its own slot, so no
        // lock is needed; t is captured by value because the loop goes on changing it.
        seen[t] = env->Get("math").Obj();
      });
    }
    for (std::thread& th : threads) th.join();
    // Without this check eight null pointers would pass as equal.
    ASSERT_NE(seen[0], nullptr);
    for (const runtime::Object* o : seen) EXPECT_EQ(o, seen[0]) << "round " << round;
    EXPECT_EQ(env->Get("math").Obj(), seen[0]);
  }
}

TEST(LazyPackages, MembersAreListedWithoutABoundPackage) {
  EXPECT_TRUE(stdlib::IsPackageAvailable("math"));
  EXPECT_TRUE(stdlib::IsPackageAvailable("decimal"));
  EXPECT_EQ(stdlib::PackageMembers("decimal"),
            (std::vector<std::string>{"abs", "add", "cmp", "div", "eq", "float", "mul", "neg",
                                      "new", "string", "sub"}));
  std::vector<std::string> math = stdlib::PackageMembers("math");
  EXPECT_EQ(math.size(), 35u);
  EXPECT_TRUE(std::is_sorted(math.begin(), math.end()));
}

}  // namespace
}  // namespace vorn
