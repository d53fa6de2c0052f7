#include "stdlib/pkg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "runtime/package_names.h"

namespace vorn::stdlib {
namespace {

using runtime::Value;

TEST(PackageTable, NamesAreSortedAndComplete) {
  std::vector<std::string> names = Names();
  ASSERT_EQ(names.size(), 83u);
  std::vector<std::string> head(names.begin(), names.begin() + 5);
  std::vector<std::string> tail(names.end() - 5, names.end());
  EXPECT_EQ(head,
            (std::vector<std::string>{"accelerator", "amqp", "archive", "base64", "binstruct"}));
  EXPECT_EQ(tail, (std::vector<std::string>{"web", "webrtc", "ws", "xml", "yaml"}));
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST(PackageTable, RowsKeepTableOrder) {
  const auto& rows = PackageTable();
  const auto& order = runtime::PackageTableNames();
  ASSERT_EQ(rows.size(), order.size());
  for (size_t i = 0; i < rows.size(); i++) EXPECT_EQ(rows[i].name, order[i]) << i;
  EXPECT_EQ(rows[11].name, "cli");
  EXPECT_TRUE(rows[11].Available());
  EXPECT_EQ(rows[0].name, "env");
  EXPECT_EQ(rows[82].name, "os");
}

TEST(PackageTable, IsPackage) {
  struct Case {
    const char* name;
    bool pkg;
    bool available;
  } cases[] = {
      {"cli", true, true}, {"json", true, true}, {"mlinfer", true, true}, {"os", true, true},
      {"", false, false},  {"nope", false, false}, {"CLI", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPackage(c.name), c.pkg) << c.name;
    EXPECT_EQ(IsPackageAvailable(c.name), c.available) << c.name;
  }
}

TEST(PackageTable, Members) {
  EXPECT_EQ(PackageMembers("cli"),
            (std::vector<std::string>{"args", "argv", "die", "exit", "flag", "has", "ok", "parse",
                                      "prog", "prompt", "usage"}));
  EXPECT_TRUE(PackageMembers("").empty());
  EXPECT_TRUE(PackageMembers("nope").empty());
  EXPECT_EQ(PackageMembers("deepgram"), (std::vector<std::string>{"stream", "transcribe"}));
}

TEST(PackageTable, RowWithoutBuilderIsUnavailable) {
  // How a build without a standard package keeps its row: a name and no builder.
  PackageRow row{"mlinfer"};
  EXPECT_FALSE(row.Available());
  auto env = runtime::NewEnv();
  EXPECT_TRUE(row.Build(env.get()).IsNull());
}

class FakeClient : public runtime::HttpClient {};

TEST(Register, BindsAvailablePackagesAsHostShared) {
  auto env = runtime::NewEnv();
  env->Set("cli", runtime::Int(1));
  env->Environ = std::make_shared<std::map<std::string, std::string>>();
  env->LLMBaseURL = "http://before";
  Register(env.get(), Options{});
  Value cli = env->Get("cli");
  ASSERT_TRUE(cli.IsMap());
  EXPECT_TRUE(env->IsHostShared("cli"));
  EXPECT_EQ(env->Environ, nullptr);
  EXPECT_EQ(env->LLMBaseURL, "http://before");
  // Exactly the packages this build holds are bound.
  for (const PackageRow& row : PackageTable()) {
    EXPECT_EQ(env->Has(row.name), row.Available()) << row.name;
    EXPECT_EQ(env->IsHostShared(row.name), row.Available()) << row.name;
  }
}

TEST(Register, TakesHostServices) {
  auto env = runtime::NewEnv();
  Options opts;
  opts.HTTPClient = std::make_shared<FakeClient>();
  opts.Environ = std::make_shared<std::map<std::string, std::string>>(
      std::map<std::string, std::string>{{"A", "1"}});
  opts.LLMBaseURL = "http://llm";
  Register(env.get(), opts);
  EXPECT_EQ(env->HTTPClient, opts.HTTPClient);
  EXPECT_EQ(env->Environ, opts.Environ);
  EXPECT_EQ(env->LLMBaseURL, "http://llm");
}

TEST(Register, TwiceGivesFreshPackageMaps) {
  auto env = runtime::NewEnv();
  Register(env.get(), Options{});
  Value first = env->Get("cli");
  Register(env.get(), Options{});
  Value second = env->Get("cli");
  ASSERT_TRUE(first.IsMap() && second.IsMap());
  EXPECT_NE(first.Obj(), second.Obj());
  auto other = runtime::NewEnv();
  Register(other.get(), Options{});
  EXPECT_NE(other->Get("cli").Obj(), second.Obj());
}

TEST(PackageMap, SetAppendsNamedBuiltins) {
  Value m = pkg();
  set(
      m, "b", [](runtime::Args) { return runtime::Outcome(runtime::Int(2)); }, 2);
  set(
      m, "a", [](runtime::Args) { return runtime::Outcome(runtime::Int(1)); }, -1);
  std::vector<Value> keys = m.AsMap()->Keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].S(), "b");
  EXPECT_EQ(keys[1].S(), "a");
  Value b;
  ASSERT_TRUE(m.AsMap()->Get("b", &b));
  ASSERT_TRUE(b.IsBuiltin());
  EXPECT_EQ(b.AsBuiltin()->name, "b");
  EXPECT_EQ(b.AsBuiltin()->arity, 2);
  EXPECT_EQ(b.AsBuiltin()->fn({}).value.I(), 2);
}

// Other tests of this binary publish a version, so the default is read in a process
// started afresh for this test alone.
TEST(ToolchainVersionDeathTest, DefaultsToZeroVersion) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(ToolchainVersion() == "0.0.0" ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(ToolchainVersion, TakesTheHostsValue) {
  SetToolchainVersion("1.2.3");
  EXPECT_EQ(ToolchainVersion(), "1.2.3");
  SetToolchainVersion("0.6.2");
  EXPECT_EQ(ToolchainVersion(), "0.6.2");
}

}  // namespace
}  // namespace vorn::stdlib
