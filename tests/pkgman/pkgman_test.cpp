#include "pkgman/pkgman.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "parse/parser.h"
#include "runtime/env.h"

namespace vorn::pkgman {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class PkgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn_pkgman_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    unsetenv("VORN_PATH");
  }
  void TearDown() override {
    unsetenv("VORN_PATH");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  std::string Write(const std::string& rel, const std::string& text) const {
    std::filesystem::path p = P(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  std::string root_;
};

TEST(CapabilitiesTest, RestrictedList) {
  const std::vector<std::string>& r = RestrictedByDefault();
  ASSERT_EQ(r.size(), 33u);
  EXPECT_EQ(r.front(), "sh");
  EXPECT_EQ(r[9], "web");
  EXPECT_EQ(r[27], "accelerator");
  EXPECT_EQ(r.back(), "compress");
  // Every package a profile names is restricted.
  for (const auto& [name, pkgs] : Profiles()) {
    for (const std::string& p : pkgs) {
      if (p == "*") continue;
      EXPECT_NE(std::find(r.begin(), r.end(), p), r.end()) << name << " " << p;
    }
  }
}

TEST(CapabilitiesTest, Expansion) {
  EXPECT_THAT(ExpandCapabilities("", {}), IsEmpty());
  EXPECT_THAT(ExpandCapabilities("agent", {"http", "@io", "  fs "}),
              ElementsAre("llm", "ollama", "vllm", "http", "fs", "archive"));
  EXPECT_EQ(ExpandCapabilities("@agent", {}), ExpandCapabilities("agent", {}));
  EXPECT_THAT(ExpandCapabilities("full", {}), ElementsAre("*"));
  EXPECT_THAT(ExpandCapabilities("none", {"sh"}), ElementsAre("sh"));
  EXPECT_THAT(ExpandCapabilities("mystery", {"@other"}), ElementsAre("@mystery", "@other"));
  EXPECT_THAT(ExpandCapabilities("", {"   ", "sh", "sh"}), ElementsAre("sh"));
}

TEST_F(PkgTest, LoadCapabilities) {
  EXPECT_THAT(LoadCapabilities(P("none")), IsEmpty());
  Write("a/vorn.json", R"({"capability_profile": "io", "capabilities": ["sh", "@http"]})");
  EXPECT_THAT(LoadCapabilities(P("a")), ElementsAre("fs", "archive", "sh", "http"));
  Write("legacy/kelt.json", R"({"Capabilities": ["db"]})");
  EXPECT_THAT(LoadCapabilities(P("legacy")), ElementsAre("db"));
  Write("both/vorn.json", R"({"capabilities": ["fs"]})");
  Write("both/kelt.json", R"({"capabilities": ["db"]})");
  EXPECT_THAT(LoadCapabilities(P("both")), ElementsAre("fs"));
  Write("broken/vorn.json", R"({"capabilities": )");
  EXPECT_THAT(LoadCapabilities(P("broken")), IsEmpty());
  Write("wrongtype/vorn.json", R"({"capabilities": "sh"})");
  EXPECT_THAT(LoadCapabilities(P("wrongtype")), IsEmpty());
  Write("full/vorn.json", R"({"capability_profile": "full"})");
  EXPECT_THAT(LoadCapabilities(P("full")), ElementsAre("*"));
}

TEST_F(PkgTest, PackageEntry) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;  // under the package dir
    std::string want;                                        // entry relative to it, or error
  };
  const std::vector<Case> cases = {
      {{{"vorn.json", R"({"entry": "main.vorn"})"}, {"main.vorn", ""}, {"lib.vorn", ""}},
       "main.vorn"},
      {{{"vorn.json", R"({"entry": "gone.vorn"})"}, {"lib.vorn", ""}},
       "error: vorn.json entry \"gone.vorn\" not found in DIR"},
      {{{"vorn.json", R"({"name": "cool"})"}, {"src/cool.vorn", ""}, {"lib.vorn", ""}},
       "src/cool.vorn"},
      {{{"mod.vorn", ""}, {"lib.vorn", ""}}, "lib.vorn"},
      {{{"pkg.vorn", ""}, {"index.kelt", ""}}, "pkg.vorn"},
      {{{"src/mod.kelt", ""}}, "src/mod.kelt"},
      {{{"only.kelt", ""}, {"notes.txt", ""}}, "only.kelt"},
      {{{"a.vorn", ""}, {"b.vorn", ""}}, "error: no package entry in DIR (want lib.vorn)"},
      {{{"vorn.json", R"({"entry": "../outside.vorn"})"}, {"lib.vorn", ""}},
       "error: vorn.json entry \"../outside.vorn\" lies outside the package DIR"},
      {{{"vorn.json", R"({"entry": "/etc/passwd"})"}, {"lib.vorn", ""}},
       "error: vorn.json entry \"/etc/passwd\" lies outside the package DIR"},
  };
  int n = 0;
  for (const Case& tc : cases) {
    const std::string rel = "entries" + std::to_string(n++) + "/pkg";
    for (const auto& [f, text] : tc.files) Write(rel + "/" + f, text);
    std::string entry;
    std::string err = FindPackageEntry(P(rel), &entry);
    std::string got = err.empty() ? entry : "error: " + err;
    std::string want = tc.want.rfind("error: ", 0) == 0
                           ? std::string(tc.want).replace(tc.want.find("DIR"), 3, P(rel))
                           : P(rel) + "/" + tc.want;
    EXPECT_EQ(got, want) << rel;
  }
}

TEST_F(PkgTest, SearchOrder) {
  const std::string proj = P("proj");
  Write("proj/vendor/a/lib.vorn", "");
  Write("proj/packages/a/lib.vorn", "");
  Write("proj/vendor/b/readme.txt", "");  // no entry: passed over
  Write("extra/b/lib.vorn", "");
  Write("proj/packages/b/lib.vorn", "");
  Write("proj/packages/c/lib.vorn", "");
  setenv("VORN_PATH", (":" + P("missing") + "::" + P("extra") + ":").c_str(), 1);
  EXPECT_THAT(ResolveSearchPaths(proj),
              ElementsAre(proj + "/vendor", P("missing"), P("extra"), proj + "/packages"));

  Installed a = FindInstalledPackage(proj, "a");
  EXPECT_EQ(a.err, "");
  EXPECT_EQ(a.dir, proj + "/vendor/a");
  EXPECT_EQ(a.entry, proj + "/vendor/a/lib.vorn");
  EXPECT_EQ(FindInstalledPackage(proj, "b").dir, P("extra/b"));
  EXPECT_EQ(FindInstalledPackage(proj, "c").dir, proj + "/packages/c");
}

TEST_F(PkgTest, DeclaredPathDependencies) {
  const std::string proj = P("proj");
  Write("proj/vorn.json", R"({"deps": {"util": "./libs/util", "gone": {"path": "./nowhere"},
                                        "empty": "./libs/empty", "remote": "owner/repo"}})");
  Write("proj/libs/util/util.vorn", "");
  Write("proj/libs/empty/readme.txt", "");
  Installed util = FindInstalledPackage(proj, "util");
  EXPECT_EQ(util.err, "");
  EXPECT_EQ(util.dir, proj + "/libs/util");
  EXPECT_EQ(util.entry, proj + "/libs/util/util.vorn");
  EXPECT_EQ(FindInstalledPackage(proj, "gone").err,
            "declared dependency \"gone\" path does not exist: " + proj + "/nowhere");
  EXPECT_EQ(FindInstalledPackage(proj, "empty").err,
            "declared dependency \"empty\" has no valid package entry: no package entry in " +
                proj + "/libs/empty (want lib.vorn)");
  EXPECT_EQ(FindInstalledPackage(proj, "remote").err,
            "package \"remote\" not found (run: vorn registry install remote)");
}

TEST_F(PkgTest, NamesThatLeaveTheSearchPathAreRefused) {
  Write("proj/vendor/x/lib.vorn", "");
  Write("lib.vorn", "");
  for (const char* bad : {"..", "../proj", "/etc", "x/../..", ""}) {
    Installed r = FindInstalledPackage(P("proj/vendor/x"), bad);
    EXPECT_EQ(r.err, "invalid package name " + diag::Quote(bad)) << bad;
    EXPECT_EQ(r.dir, "") << bad;
  }
}

TEST_F(PkgTest, CompilerResolvesInstalledPackages) {
  const std::string proj = P("proj");
  Write("proj/vorn.json", "{}");
  Write("proj/vendor/tool/vorn.json", R"({"name": "tool", "capability_profile": "io"})");
  Write("proj/vendor/tool/tool.vorn", "import fs\npub fn version() { 2 }");
  Write("proj/vendor/greedy/lib.vorn", "import sh\npub fn run() { 1 }");
  std::string mainPath = Write("proj/src/main.vorn", "");
  compile::SetPackageHooks(CompilerHooks());

  auto env = runtime::NewEnv();
  for (const char* pkg : {"fs", "sh"}) env->SetShared(pkg, runtime::NewMap());
  parse::FileResult ok = parse::ParseFile(mainPath, "import tool\nfn main() { tool.version() }");
  compile::CompileResult r = compile::CompileFile(ok.file, env.get());
  EXPECT_TRUE(r.errs.empty()) << r.errs.Error();
  EXPECT_EQ(env->ProjectDir, proj);
  runtime::Value tool = env->Get("tool");
  ASSERT_TRUE(tool.IsMap());
  EXPECT_TRUE(tool.AsMap()->Has("version"));

  parse::FileResult bad = parse::ParseFile(mainPath, "import greedy");
  compile::CompileResult rb = compile::CompileFileLib(bad.file, env.get());
  ASSERT_EQ(rb.errs.size(), 1u);
  EXPECT_EQ(rb.errs[0].Message,
            "capability denied: package \"sh\" not available in this module (declare "
            "capabilities in vorn.json)");
  compile::SetPackageHooks(compile::PackageHooks{});
}

}  // namespace
}  // namespace vorn::pkgman
