/*
 * Checks the package manager from capability rules and dependency parsing through lookup,
 * manifests, locks, hashing, archives, validation, install, catalogs and git fetches. Tests on the
 * shared fixture lay out real files in a fresh temporary directory, call the library on them, and
 * compare the returned text, paths and file bytes. Most library calls return an error message,
 * empty on success, and pass their result out through a pointer, so many expectations pin exact
 * wording. Environment variables and the compiler's package hooks belong to the whole process, so
 * a test that sets one clears it again at the end. Small helpers build tar and zip bytes by hand
 * where a normal tool would not produce the wanted input.
 */
#include "pkgman/pkgman.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <random>
#include <fstream>
#include <string>
#include <sstream>
#include <tuple>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "parse/parser.h"
#include "pkgman/internal.h"
#include "runtime/env.h"
#include "runtime/package_names.h"
#include "runtime/quote.h"

namespace vorn::pkgman {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Gives each test its own directory tree, so relative names such as "proj" can be reused between
// tests without seeing each other's files.
class PkgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs this writable string rather
    // than a literal. After the call tmpl holds the real directory name.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn_pkgman_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // A value inherited from the caller's shell would add directories to the package search and
    // change which copy is found.
    unsetenv("VORN_PATH");
  }
  void TearDown() override {
    unsetenv("VORN_PATH");
    // The overload taking an error code does not throw, so a file that cannot be removed does not
    // turn cleanup into a test failure.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // Plain concatenation with no cleaning: P("") is the root with a trailing slash, which the lock
  // file and scaffold tests pass as a directory.
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  // Creates parent directories as needed, replaces an existing file and returns the full path. The
  // stream is a temporary, so it is flushed and closed before the return, and callers can hand the
  // path straight to the library.
  std::string Write(const std::string& rel, const std::string& text) const {
    std::filesystem::path p = P(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  std::string root_;
};

// Positions are checked as well as membership, because the "known restricted" text expected in the
// Validation test prints this list in order.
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
      // "*" grants everything and is not a package name, so it has no entry in the restricted
      // list.
      if (p == "*") continue;
      EXPECT_NE(std::find(r.begin(), r.end(), p), r.end()) << name << " " << p;
    }
  }
}

TEST(CapabilitiesTest, Expansion) {
  EXPECT_THAT(ExpandCapabilities("", {}), IsEmpty());
  // Entries keep the order in which they first appear. "@io" brings in fs and archive, so "  fs ",
  // once trimmed, is a repeat and adds nothing.
  EXPECT_THAT(ExpandCapabilities("agent", {"http", "@io", "  fs "}),
              ElementsAre("llm", "ollama", "vllm", "http", "fs", "archive"));
  // The leading @ is optional when the name is given as the profile argument.
  EXPECT_EQ(ExpandCapabilities("@agent", {}), ExpandCapabilities("agent", {}));
  EXPECT_THAT(ExpandCapabilities("full", {}), ElementsAre("*"));
  EXPECT_THAT(ExpandCapabilities("none", {"sh"}), ElementsAre("sh"));
  // An unknown profile is kept with an @ in front instead of being dropped, so it still shows up
  // in the result while naming no package.
  EXPECT_THAT(ExpandCapabilities("mystery", {"@other"}), ElementsAre("@mystery", "@other"));
  // Blank entries vanish and a repeated name is listed once.
  EXPECT_THAT(ExpandCapabilities("", {"   ", "sh", "sh"}), ElementsAre("sh"));
}

// LoadCapabilities has no error result: a missing directory, broken JSON and a value of the wrong
// type each give an empty list, which means no grants.
TEST_F(PkgTest, LoadCapabilities) {
  EXPECT_THAT(LoadCapabilities(P("none")), IsEmpty());
  // The profile is expanded first and the explicit list is appended: io gives fs and archive, then
  // sh and the contents of @http follow.
  Write("a/vorn.json", R"({"capability_profile": "io", "capabilities": ["sh", "@http"]})");
  EXPECT_THAT(LoadCapabilities(P("a")), ElementsAre("fs", "archive", "sh", "http"));
  // With no vorn.json, kelt.json is read instead. The key also matches in spite of its capital C.
  Write("legacy/kelt.json", R"({"Capabilities": ["db"]})");
  EXPECT_THAT(LoadCapabilities(P("legacy")), ElementsAre("db"));
  // When both manifests exist vorn.json wins outright. The lists are not merged, so db does not
  // appear.
  Write("both/vorn.json", R"({"capabilities": ["fs"]})");
  Write("both/kelt.json", R"({"capabilities": ["db"]})");
  EXPECT_THAT(LoadCapabilities(P("both")), ElementsAre("fs"));
  Write("broken/vorn.json", R"({"capabilities": )");
  EXPECT_THAT(LoadCapabilities(P("broken")), IsEmpty());
  // A bare string is not taken as a one-element list, so this grants nothing rather than sh.
  Write("wrongtype/vorn.json", R"({"capabilities": "sh"})");
  EXPECT_THAT(LoadCapabilities(P("wrongtype")), IsEmpty());
  Write("full/vorn.json", R"({"capability_profile": "full"})");
  EXPECT_THAT(LoadCapabilities(P("full")), ElementsAre("*"));
}

TEST_F(PkgTest, PackageEntry) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;  // under the package dir
    // Text starting with "error: " is an expected message in which DIR stands for the package
    // directory; other text is a path inside the package.
    std::string want;                                        // entry relative to it, or error
  };
  // The cases fix the order of choice. A declared entry beats lib.vorn, and if it is missing or
  // lies outside the package the result is an error, not a fallback. Next, src/cool.vorn, named
  // after the manifest's name, beats lib.vorn, which in turn beats mod.vorn. A single source file
  // with some other name is accepted, while two such files, a.vorn and b.vorn, are ambiguous and
  // fail.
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
    // The counter keeps cases apart, yet each package directory is called pkg, so pkg.vorn is a
    // file named after its directory in the case that uses it.
    const std::string rel = "entries" + std::to_string(n++) + "/pkg";
    for (const auto& [f, text] : tc.files) Write(rel + "/" + f, text);
    std::string entry;
    std::string err = FindPackageEntry(P(rel), &entry);
    std::string got = err.empty() ? entry : "error: " + err;
    // The temporary path is known only at run time, so the first DIR is replaced here. An error
    // case must contain DIR: without it find returns npos and replace throws.
    std::string want = tc.want.rfind("error: ", 0) == 0
                           ? std::string(tc.want).replace(tc.want.find("DIR"), 3, P(rel))
                           : P(rel) + "/" + tc.want;
    EXPECT_EQ(got, want) << rel;
  }
}

// The same package is placed in several locations to show which one wins: vendor first, then the
// VORN_PATH entries in order, then packages.
TEST_F(PkgTest, SearchOrder) {
  const std::string proj = P("proj");
  Write("proj/vendor/a/lib.vorn", "");
  Write("proj/packages/a/lib.vorn", "");
  Write("proj/vendor/b/readme.txt", "");  // no entry: passed over
  Write("extra/b/lib.vorn", "");
  Write("proj/packages/b/lib.vorn", "");
  Write("proj/packages/c/lib.vorn", "");
  // The leading, doubled and trailing colons make empty segments, which are dropped. The missing
  // directory stays in the list, as existence is not tested at this stage.
  setenv("VORN_PATH", (":" + P("missing") + "::" + P("extra") + ":").c_str(), 1);
  EXPECT_THAT(ResolveSearchPaths(proj),
              ElementsAre(proj + "/vendor", P("missing"), P("extra"), proj + "/packages"));

  Installed a = FindInstalledPackage(proj, "a");
  EXPECT_EQ(a.err, "");
  EXPECT_EQ(a.dir, proj + "/vendor/a");
  EXPECT_EQ(a.entry, proj + "/vendor/a/lib.vorn");
  // vendor/b exists but holds no entry and P("missing") does not exist, so the search reaches
  // extra/b before packages/b.
  EXPECT_EQ(FindInstalledPackage(proj, "b").dir, P("extra/b"));
  EXPECT_EQ(FindInstalledPackage(proj, "c").dir, proj + "/packages/c");
}

// A dependency declared by path is used where it lies, with no copy in vendor. If the declaration
// is broken, lookup stops with an error that names the dependency.
TEST_F(PkgTest, DeclaredPathDependencies) {
  const std::string proj = P("proj");
  // Covers a path given as a string, a path given as an object and a repository shorthand. The
  // first two resolve against the directory holding the manifest.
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
  // The inner part is FindPackageEntry's own message, so a change of its wording shows up here as
  // well.
  EXPECT_EQ(FindInstalledPackage(proj, "empty").err,
            "declared dependency \"empty\" has no valid package entry: no package entry in " +
                proj + "/libs/empty (want lib.vorn)");
  // The repository shorthand gives lookup no local directory, and nothing is installed, so the
  // answer is the ordinary not-found message with the command to run.
  EXPECT_EQ(FindInstalledPackage(proj, "remote").err,
            "package \"remote\" not found (run: vorn registry install remote)");
}

// The project directory itself holds a lib.vorn. From its vendor directory, ".." leads straight
// back to that file, so the refusal has to come from the name and not from a failed file search.
TEST_F(PkgTest, NamesThatLeaveTheSearchPathAreRefused) {
  Write("proj/vendor/x/lib.vorn", "");
  Write("lib.vorn", "");
  // Covers a bare parent, a parent prefix, an absolute path, a name that climbs after a valid
  // part, and the empty name.
  for (const char* bad : {"..", "../proj", "/etc", "x/../..", ""}) {
    Installed r = FindInstalledPackage(P("proj/vendor/x"), bad);
    EXPECT_EQ(r.err, "invalid package name " + runtime::QuoteString(bad)) << bad;
    // A refused name must leave dir empty, so a caller that ignores err gets no path to use.
    EXPECT_EQ(r.dir, "") << bad;
  }
}

// Runs the real parser and compiler with the package manager's hooks, checking that each imported
// module is limited by its own manifest and not by the importer's.
TEST_F(PkgTest, CompilerResolvesInstalledPackages) {
  const std::string proj = P("proj");
  // The main file sits in proj/src, so this manifest is what makes proj the project directory
  // checked through ProjectDir below.
  Write("proj/vorn.json", "{}");
  // The io profile grants fs, which tool's own "import fs" needs.
  Write("proj/vendor/tool/vorn.json", R"({"name": "tool", "capability_profile": "io"})");
  Write("proj/vendor/tool/tool.vorn", "import fs\npub fn version() { 2 }");
  // No manifest is written beside this file, so greedy has no grants and its import of sh must be
  // denied.
  Write("proj/vendor/greedy/lib.vorn", "import sh\npub fn run() { 1 }");
  std::string mainPath = Write("proj/src/main.vorn", "");
  // The hooks are global to the process. The empty set installed at the end of the test keeps
  // later compiles from using the package manager.
  compile::SetPackageHooks(CompilerHooks());

  auto env = runtime::NewEnv();
  // Empty maps stand in for the built-in packages. Because sh is present too, greedy can fail only
  // through the capability check, not through a missing package.
  for (const char* pkg : {"fs", "sh"}) env->SetShared(pkg, runtime::NewMap());
  // The source comes from the second argument. The file on disk is empty and serves to give the
  // module a location inside the project.
  parse::FileResult ok = parse::ParseFile(mainPath, "import tool\nfn main() { tool.version() }");
  compile::CompileResult r = compile::CompileFile(ok.file, env.get());
  EXPECT_TRUE(r.errs.empty()) << r.errs.Error();
  EXPECT_EQ(env->ProjectDir, proj);
  // An import binds the package name to a map of its public functions, so version is looked up as
  // a key.
  runtime::Value tool = env->Get("tool");
  ASSERT_TRUE(tool.IsMap());
  EXPECT_TRUE(tool.AsMap()->Has("version"));

  parse::FileResult bad = parse::ParseFile(mainPath, "import greedy");
  compile::CompileResult rb = compile::CompileFileLib(bad.file, env.get());
  // This must be an ASSERT, since the next check indexes the first error and would read past the
  // end of an empty list.
  ASSERT_EQ(rb.errs.size(), 1u);
  EXPECT_EQ(rb.errs[0].Message,
            "capability denied: package \"sh\" not available in this module (declare "
            "capabilities in vorn.json)");
  compile::SetPackageHooks(compile::PackageHooks{});
}


// Returns the raw bytes of a file. A file that cannot be opened gives an empty string, the same as
// an empty file.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DepSpecTest, ShortForms) {
  // Sets the host put in front of owner/repo shorthands, so the expected URLs do not depend on the
  // default.
  setenv("VORN_GIT_HOST", "git.example.test", 1);
  struct Case {
    std::string text;
    // The case table fills this by position, so the field order of DepSpec matters to it.
    DepSpec want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" ./libs/util ", {"./libs/util", "", "", "", "", "", "./libs/util"}},
      {"/abs/x", {"/abs/x", "", "", "", "", "", "/abs/x"}},
      {"https://h/x.zip", {"", "", "", "", "https://h/x.zip", "", "https://h/x.zip"}},
      {"https://h/x.git", {"", "https://h/x.git", "", "", "", "", "https://h/x.git"}},
      {"acme/util@stable",
       {"", "https://git.example.test/acme/util.git", "stable", "", "", "stable",
        "acme/util@stable"}},
      {"a/b/c@stable", {"", "a/b/c", "stable", "", "", "stable", "a/b/c@stable"}},
      {"acme/util@", {"", "https://git.example.test/acme/util.git", "", "", "", "", "acme/util@"}},
      {"@acme/util", {"", "https://git.example.test/@acme/util.git", "", "", "", "", "@acme/util"}},
      {"git.example.test/o/r@v1", {"", "https://git.example.test/o/r.git", "v1", "", "", "v1",
                                   "git.example.test/o/r@v1"}},
      {"ssh://h/r@v2", {"", "ssh://h/r", "v2", "", "", "v2", "ssh://h/r@v2"}},
  };
  for (const Case& c : cases) {
    DepSpec got = ParseDepString(c.text);
    // Flattening both sides to string lists makes a failure print all seven fields together.
    EXPECT_EQ(std::vector<std::string>({got.path, got.git, got.tag, got.branch, got.url,
                                        got.version, got.raw}),
              std::vector<std::string>({c.want.path, c.want.git, c.want.tag, c.want.branch,
                                        c.want.url, c.want.version, c.want.raw}))
        << c.text;
  }
  unsetenv("VORN_GIT_HOST");
  // With the variable unset the shorthand falls back to github.com.
  EXPECT_EQ(ParseDepString("o/r").git, "https://github.com/o/r.git");
}

TEST_F(PkgTest, ManifestRoundTrip) {
  // Odd capitals in the keys, an unknown key, both dependency forms and characters special to HTML
  // each have a visible effect on the saved text below.
  Write("p/vorn.json", R"({"NAME": "x", "Deps": {"u": "o/r@v1", "p": {"path": "./a<b>&"}},
                           "extra": 1, "exports": ["a"]})");
  Manifest m;
  ASSERT_EQ(LoadManifest(P("p"), &m), "");
  EXPECT_EQ(m.name, "x");
  ASSERT_EQ(SaveManifest(P("p"), &m), "");
  EXPECT_EQ(ReadAll(P("p/vorn.json")),
            "{\n  \"name\": \"x\",\n  \"exports\": [\n    \"a\"\n  ],\n  \"deps\": {\n"
            "    \"p\": {\n      \"path\": \"./a\\u003cb\\u003e\\u0026\"\n    },\n"
            "    \"u\": {\n      \"git\": \"https://github.com/o/r.git\",\n      \"tag\": \"v1\",\n"
            "      \"version\": \"v1\"\n    }\n  }\n}\n");
  // A value of the wrong type fails the load, unlike in LoadCapabilities, which quietly gives an
  // empty list.
  Write("q/vorn.json", R"({"name": 3})");
  EXPECT_THAT(LoadManifest(P("q"), &m), ::testing::StartsWith("vorn.json: "));
  Write("r/kelt.json", R"({"name": "legacy"})");
  ASSERT_EQ(LoadManifest(P("r"), &m), "");
  EXPECT_EQ(m.name, "legacy");
  // The same Manifest object held two dependencies from the first load, so this shows that loading
  // replaces old content instead of adding to it.
  EXPECT_TRUE(m.deps.empty());
  // kelt.json does not stop Init from creating vorn.json. The empty name is filled from the
  // directory, giving "r" and not the "legacy" found in the old manifest.
  EXPECT_EQ(Init(P("r"), ""), "");
  EXPECT_EQ(ReadAll(P("r/vorn.json")), "{\n  \"name\": \"r\",\n  \"version\": \"0.1.0\"\n}\n");
  EXPECT_EQ(Init(P("r"), "again"), "vorn.json already exists");
  // The message names kelt.json because that is the last file tried after vorn.json is not found.
  EXPECT_EQ(LoadManifest(P("none"), &m), "open " + P("none") + "/kelt.json: no such file or directory");
}

TEST_F(PkgTest, LockFile) {
  Lockfile lock;
  // A missing lock file is not an error: it loads as version 1 with no packages.
  ASSERT_EQ(LoadLock(P(""), &lock), "");
  EXPECT_EQ(lock.version, 1);
  EXPECT_TRUE(lock.packages.empty());
  ASSERT_EQ(SaveLock(P(""), &lock), "");
  // An empty package list is written as null, not as [].
  EXPECT_EQ(ReadAll(P("vorn.lock")), "{\n  \"version\": 1,\n  \"packages\": null\n}\n");
  // Given in the order b, a, and written out as a, b. Sorting by name keeps the file stable
  // whatever the install order. The empty version of b is left out of the JSON.
  lock.packages = {{"b", "path:x", "", "sha256:1", "vendor/b"}, {"a", "git:g@v", "v", "s", "vendor/a"}};
  ASSERT_EQ(SaveLock(P(""), &lock), "");
  EXPECT_EQ(ReadAll(P("vorn.lock")),
            "{\n  \"version\": 1,\n  \"packages\": [\n    {\n      \"name\": \"a\",\n"
            "      \"source\": \"git:g@v\",\n      \"version\": \"v\",\n      \"sum\": \"s\",\n"
            "      \"dir\": \"vendor/a\"\n    },\n    {\n      \"name\": \"b\",\n"
            "      \"source\": \"path:x\",\n      \"sum\": \"sha256:1\",\n"
            "      \"dir\": \"vendor/b\"\n    }\n  ]\n}\n");
  // No temporary file is left beside it.
  int files = 0;
  // The iterator does not descend, and this count runs before the subdirectories below are
  // created, so vorn.lock must be the single regular file in the root.
  for (const auto& e : std::filesystem::directory_iterator(root_)) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
  // A stored version of 0 is read back as 1.
  Write("v0/vorn.lock", R"({"version": 0, "packages": [{"name": "x"}]})");
  ASSERT_EQ(LoadLock(P("v0"), &lock), "");
  EXPECT_EQ(lock.version, 1);
  Write("bad/vorn.lock", R"({"packages": [{"name": 1}]})");
  EXPECT_NE(LoadLock(P("bad"), &lock), "");
}

TEST_F(PkgTest, HashDir) {
  std::string sum;
  Write("h/lib.vorn", "abc");
  ASSERT_EQ(HashDir(P("h"), &sum), "");
  // Spells out the hashed bytes for one file: relative path, newline, size in decimal, newline,
  // content. The path and size mark where each file's data begins and ends.
  EXPECT_EQ(sum, "sha256:" + sha256Hex("lib.vorn\n3\nabc"));
  std::filesystem::create_directories(P("e/.git/x"));
  std::filesystem::create_directories(P("e/vendor"));
  // Links are normally refused, so success here proves that .git is skipped without being walked.
  symlink("/etc/passwd", P("e/.git/x/link").c_str());
  ASSERT_EQ(HashDir(P("e"), &sum), "");
  // With .git skipped and vendor empty, no bytes are fed to the hash, and this is the SHA-256 of
  // empty input.
  EXPECT_EQ(sum, "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Write("h/sub/b.vorn", "");
  std::string changed;
  ASSERT_EQ(HashDir(P("h"), &changed), "");
  EXPECT_NE(changed, sum);
  // The link is refused whatever it points to, and the message gives its path relative to the
  // hashed directory.
  symlink("lib.vorn", P("h/sub/l").c_str());
  EXPECT_EQ(HashDir(P("h"), &sum), "symlink not allowed in package tree: sub/l");
  // The top directory is tested for being a link too. Its relative path is empty, so it is
  // reported as ".".
  symlink(P("h").c_str(), P("hl").c_str());
  EXPECT_EQ(HashDir(P("hl"), &sum), "symlink not allowed in package tree: .");
  std::filesystem::create_directories(P("f"));
  // A FIFO has to be recognised by its type before it is opened, because opening one for reading
  // would wait for a writer.
  ASSERT_EQ(mkfifo(P("f/pipe").c_str(), 0644), 0);
  EXPECT_EQ(HashDir(P("f"), &sum), "unsupported file type in package tree: pipe");
}

TEST(SafeJoinTest, Names) {
  struct Case {
    std::string name, want;
  };
  // Backslashes count as separators, so "\x" is absolute and "a\..\b" climbs even on Unix. A
  // parent part is refused outright instead of being resolved, while "." and doubled slashes are
  // cleaned away. The NUL case passes an explicit length, since a plain literal would end at the
  // NUL and arrive as "a".
  const std::vector<Case> cases = {
      {"a/./b//c", "/d/a/b/c"},
      {"", "empty archive path"},
      {std::string("a\0b", 3), "illegal path (null byte): \"a\\x00b\""},
      {"/etc/x", "illegal absolute path in archive: \"/etc/x\""},
      {"\\x", "illegal absolute path in archive: \"\\\\x\""},
      {"C:x", "illegal drive path in archive: \"C:x\""},
      {"a\\..\\b", "illegal path traversal in archive: \"a\\\\..\\\\b\""},
      {"a/../../x", "illegal path traversal in archive: \"a/../../x\""},
      {"./", "empty archive path after clean: \"./\""},
  };
  for (const Case& c : cases) {
    std::string out;
    std::string err = safeJoin("/d", c.name, &out);
    // safeJoin yields either a path or a message, so one expected string covers both outcomes.
    EXPECT_EQ(err.empty() ? out : err, c.want) << c.name;
  }
}

TEST(VersionTest, SemverAndConstraints) {
  struct Parse {
    std::string text;
    std::string want;  // "1.2.3" or the error
  };
  // Missing parts count as 0, a leading v and outer spaces are dropped, and leading zeros are
  // accepted. Text from the first - or + on is cut before the numbers are read, which is why the
  // message for "-1" quotes an empty string.
  for (const Parse& c : std::vector<Parse>{{"1", "1.0.0"},
                                           {"v2.3", "2.3.0"},
                                           {" 1.2.3-beta.1+build ", "1.2.3"},
                                           {"01.002.3", "1.2.3"},
                                           {"1.2.3.4", "bad semver \"1.2.3.4\""},
                                           {"1..2", "bad semver \"1..2\""},
                                           {"", "bad semver \"\""},
                                           {"v", "bad semver \"\""},
                                           {"x.1", "bad semver \"x.1\""},
                                           {"-1", "bad semver \"\""}}) {
    int64_t a = 0, b = 0, p = 0;
    std::string err = ParseSemver(c.text, &a, &b, &p);
    std::string got = err.empty() ? std::to_string(a) + "." + std::to_string(b) + "." +
                                        std::to_string(p)
                                  : err;
    EXPECT_EQ(got, c.want) << c.text;
  }
  struct Match {
    std::string version, constraint;
    bool want;
  };
  // Pre-release tags are ignored, so 1.2.3-beta satisfies ==1.2.3. The caret compares the major
  // number alone: ^0.2.0 takes 0.9.0, where npm would stop below 0.3.0. The tilde also fixes the
  // minor number. A bare 1.2 means exactly 1.2.0, so 1.2.1 fails. Branch names match only
  // themselves, the empty constraint or "*".
  for (const Match& c : std::vector<Match>{{"1.2.3-beta", "^1.2.3", true},
                                           {"1.2.3-beta", "==1.2.3", true},
                                           {"0.9.0", "^0.2.0", true},
                                           {"2.0.0", "^1.9.9", false},
                                           {"1.2.9", "~1.2.0", true},
                                           {"1.3.0", "~1.2.0", false},
                                           {"2.0.0", ">=1.0", true},
                                           {"2.0.0", ">= 1.0", true},
                                           {"1.2.0", "1.2", true},
                                           {"1.2.1", "1.2", false},
                                           {"main", "main", true},
                                           {"main", "", true},
                                           {"main", "*", true},
                                           {"main", "^1", false},
                                           {"v1.2", "1.2", true},
                                           {"1.0.0", "<2.0.0", false},
                                           {"1.0.0", "^", false}}) {
    EXPECT_EQ(MatchConstraint(c.version, c.constraint), c.want)
        << c.version << " " << c.constraint;
  }
  // An empty string and "*" count as constraints, while a word such as main does not, and neither
  // does "<2", in line with the failing "<2.0.0" match above.
  for (const char* yes : {"1.2.0", "v1.2.0", "1.2", "^1", "*", ""}) {
    EXPECT_TRUE(looksLikeVersionConstraint(yes)) << yes;
  }
  for (const char* no : {"main", "<2"}) EXPECT_FALSE(looksLikeVersionConstraint(no)) << no;
}

TEST(CapabilitiesTest, AllowListCoversEveryStandardPackage) {
  // Without grants, only packages that reach nothing outside the process stay whole.
  std::vector<std::string> whole, partial, withheld;
  // Sorts each known package into one of three groups by asking what an empty grant list leaves of
  // it: unavailable, available without some members, or complete.
  for (const std::string& name : runtime::PackageTableNames()) {
    compile::PackageAccess a = AccessFor({}, name);
    if (!a.withheldBy.empty()) {
      // withheldBy holds the capability that would unlock the package, which need not be the
      // package's own name, so both are recorded.
      withheld.push_back(name + ":" + a.withheldBy);
    } else if (!a.deniedMembers.empty()) {
      partial.push_back(name);
    } else {
      whole.push_back(name);
    }
  }
  // ElementsAre checks order too, so this list follows the order of the runtime's package table.
  EXPECT_THAT(partial, ElementsAre("jsonl", "ws", "viz", "csv", "ini", "toml", "yaml", "pcap",
                                   "migrate", "crypto"));
  for (const std::string& r : RestrictedByDefault()) {
    EXPECT_THAT(withheld, ::testing::Contains(r + ":" + r));
  }
  // dataset and webrtc are not in the restricted list themselves but depend on a capability that
  // is.
  EXPECT_THAT(withheld, ::testing::Contains("dataset:fs"));
  EXPECT_THAT(withheld, ::testing::Contains("webrtc:http"));
  // The 33 restricted packages plus four others withheld through another capability. A new package
  // in the table that is not classified changes this count or the partial list.
  EXPECT_EQ(withheld.size(), 33u + 4u);
  EXPECT_EQ(whole.size() + partial.size() + withheld.size(), runtime::PackageTableNames().size());

  compile::PackageAccess csv = AccessFor({}, "csv");
  // Each pair is a member name and the capability it needs: csv can be imported without grants,
  // but its read and write need fs.
  EXPECT_THAT(csv.deniedMembers, ElementsAre(std::pair<std::string, std::string>("read", "fs"),
                                             std::pair<std::string, std::string>("write", "fs")));
  EXPECT_TRUE(AccessFor({"fs"}, "csv").deniedMembers.empty());
  // A file digest reads the file.
  EXPECT_THAT(AccessFor({}, "crypto").deniedMembers,
              ElementsAre(std::pair<std::string, std::string>("file_hash", "fs")));
  EXPECT_TRUE(AccessFor(ExpandCapabilities("io", {}), "crypto").deniedMembers.empty());
  EXPECT_EQ(AccessFor({"fs"}, "dataset").withheldBy, "");
  EXPECT_TRUE(AccessFor({"http"}, "ws").deniedMembers.empty());
  EXPECT_EQ(AccessFor({"*"}, "sh").withheldBy, "");
  // A package name that is not known is withheld under its own name, so access is denied until it
  // is granted by name.
  EXPECT_EQ(AccessFor({}, "brand_new_package").withheldBy, "brand_new_package");
  EXPECT_EQ(AccessFor({"brand_new_package"}, "brand_new_package").withheldBy, "");
  // AccessFor is handed the unexpanded profile name here and opens nothing for it. Profiles must
  // go through ExpandCapabilities first, as the io check on crypto does.
  EXPECT_EQ(AccessFor({"@net"}, "socket").withheldBy, "socket");
}

TEST(CapabilitiesTest, Validation) {
  std::vector<std::string> errs, warns;
  // A profile name without @ gives a warning, not an error. As a plain capability it would name a
  // package called io.
  ValidateCapabilities({"io"}, &errs, &warns);
  EXPECT_THAT(warns, ElementsAre("capability io looks like a profile — use @io or "
                                 "\"capability_profile\": \"io\""));
  errs.clear();
  warns.clear();
  ValidateCapabilities({"@io", "*", "sh"}, &errs, &warns);
  EXPECT_THAT(errs, IsEmpty());
  EXPECT_THAT(warns, IsEmpty());
  // The empty string is an error, while the single space passed next is merely an unknown name and
  // lands in the warnings.
  ValidateCapabilities({""}, &errs, &warns);
  EXPECT_THAT(errs, ElementsAre("empty capability entry"));
  // The space is printed as given, which accounts for the three spaces in the second expected
  // message.
  ValidateCapabilities({"@nope", " "}, &errs, &warns);
  EXPECT_THAT(warns,
              ElementsAre("unknown capability profile @nope (known: agent,data,full,host,http,io,"
                          "llm,net,none)",
                          "unknown capability   (known restricted: sh,secrets,cli,env,fs,http,llm,"
                          "ollama,vllm,web,archive,graphql,db,redis,mongo,nats,amqp,socket,email,"
                          "pickle,sysinfo,proc,netutil,mcp,deepgram,elevenlabs,mlinfer,accelerator,"
                          "cluster,dns,tls,os,compress,*; profiles: @agent,@data,@full,@host,@http,"
                          "@io,@llm,@net,@none)"));
  warns.clear();
  ValidateCapabilityProfile("@host", &warns);
  EXPECT_THAT(warns, IsEmpty());
  // Profile names are case-sensitive, although the @ in front is optional.
  ValidateCapabilityProfile("Host", &warns);
  EXPECT_THAT(warns, ElementsAre("unknown capability_profile Host (known: agent,data,full,host,"
                                 "http,io,llm,net,none)"));
  // Package names may contain digits and underscores, but not a leading digit or a hyphen.
  EXPECT_TRUE(validPkgName("http_util2"));
  EXPECT_FALSE(validPkgName("2fast"));
  EXPECT_FALSE(validPkgName("a-b"));
  // Stricter than ParseSemver: three parts are required and a build suffix is refused, while a
  // pre-release suffix is allowed.
  EXPECT_TRUE(validVersion("1.2.3-rc.1"));
  EXPECT_FALSE(validVersion("1.2"));
  EXPECT_FALSE(validVersion("1.2.3+b"));
}

TEST_F(PkgTest, VerifyLockMessages) {
  const std::string proj = P("proj");
  Write("proj/vendor/x/lib.vorn", "pub fn f() { 1 }");
  std::string sum;
  ASSERT_EQ(HashDir(proj + "/vendor/x", &sum), "");
  struct Case {
    std::string name, dir, sum, want;
  };
  // An entry with neither directory nor sum passes. Otherwise the name must be valid, the
  // directory may contain no parent part even if it ends up in the right place, and it must be
  // exactly vendor/ plus the name. The mismatch message shortens each sum to 20 characters: the 7
  // of "sha256:" and 13 hex digits.
  const std::vector<Case> cases = {
      {"x", "vendor/x", sum, ""},
      {"x", "", "", ""},
      {"..", "vendor/x", sum, "vendor integrity: invalid package name \"..\""},
      {"x", "vendor/../vendor/x", sum,
       "vendor integrity: invalid path for x: illegal path traversal in archive: "
       "\"vendor/../vendor/x\""},
      {"x", "vendor/y", sum, "vendor integrity: package x points outside vendor/x"},
      {"y", "vendor/y", sum,
       "vendor integrity: y: lstat " + proj + "/vendor/y: no such file or directory"},
      {"x", "vendor/x", "sha256:0000000000000000000000",
       "vendor integrity: x sum mismatch (vorn.lock has sha256:0000000000000…, disk " +
           sum.substr(0, 20) + "…) — re-run: vorn install"},
  };
  for (const Case& c : cases) {
    Lockfile lock;
    lock.packages = {{c.name, "path:x", "", c.sum, c.dir}};
    ASSERT_EQ(SaveLock(proj, &lock), "");
    EXPECT_EQ(VerifyLock(proj), c.want) << c.name << " " << c.dir;
  }
}

// A tar header block for one entry (ustar), with its checksum.
std::string TarHeader(const std::string& name, char type, size_t size) {
  std::string h(512, '\0');
  // The name field is 100 bytes long, and a longer name is cut rather than running into the mode
  // field.
  name.copy(h.data(), std::min<size_t>(name.size(), 100));
  // Numbers in a tar header are octal text at fixed offsets. Seven digits and the closing NUL fill
  // an 8-byte field exactly, and eleven digits fill the 12-byte size and time fields.
  std::snprintf(h.data() + 100, 8, "%07o", 0644);
  std::snprintf(h.data() + 108, 8, "%07o", 0);
  std::snprintf(h.data() + 116, 8, "%07o", 0);
  std::snprintf(h.data() + 124, 12, "%011zo", size);
  std::snprintf(h.data() + 136, 12, "%011o", 0);
  h[156] = type;
  // Types 1 and 2 are hard and symbolic links, and they carry a target name at offset 157.
  if (type == '1' || type == '2') std::string("target").copy(h.data() + 157, 6);
  // The literal is split so the compiler does not read "\000" as one character. The length of 8
  // keeps the NUL between the magic and the version digits.
  std::string("ustar\0" "00", 8).copy(h.data() + 257, 8);
  // The checksum is defined over the header with its own field filled with spaces, so this must
  // come before the summing loop.
  std::fill(h.begin() + 148, h.begin() + 156, ' ');
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Writes six octal digits and a NUL. The eighth byte keeps its space, which is the usual form of
  // this field.
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  return h;
}

std::string TarEntry(const std::string& name, const std::string& data, char type = '0') {
  std::string out = TarHeader(name, type, data.size()) + data;
  // Data is padded to whole 512-byte blocks: header plus 1 byte is 513, which rounds up to 1024.
  // The two zero blocks that end an archive are left to the caller.
  out.resize((out.size() + 511) / 512 * 512, '\0');
  return out;
}

TEST_F(PkgTest, HostileTarArchives) {
  struct Case {
    std::string body;
    std::string want;
  };
  // Path cases must be refused before anything is written, and links, FIFOs and devices because of
  // their type. The message quotes the type byte from the header.
  const std::vector<Case> cases = {
      {TarEntry("../evil", "x"), "illegal path traversal in archive: \"../evil\""},
      {TarEntry("/etc/evil", "x"), "illegal absolute path in archive: \"/etc/evil\""},
      {TarEntry("a/../../evil", "x"), "illegal path traversal in archive: \"a/../../evil\""},
      {TarEntry("link", "", '2'), "illegal entry type in tar: link (\"2\")"},
      {TarEntry("hard", "", '1'), "illegal entry type in tar: hard (\"1\")"},
      {TarEntry("fifo", "", '6'), "illegal entry type in tar: fifo (\"6\")"},
      {TarEntry("dev", "", '3'), "illegal entry type in tar: dev (\"3\")"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string dest = P("x" + std::to_string(n));
    std::filesystem::create_directories(dest);
    const std::string tar = Write("a" + std::to_string(n++) + ".tar", c.body + std::string(1024, '\0'));
    EXPECT_EQ(extractArchive(tar, dest), c.want);
    // Each target directory is a direct child of the root, so a climbing "../evil" would land
    // exactly here.
    EXPECT_FALSE(std::filesystem::exists(P("evil")));
    // n was already advanced when the archive was written, so n - 1 is the number of the current
    // case.
    EXPECT_FALSE(std::filesystem::exists(P("x" + std::to_string(n - 1) + "/link")));
  }
  // A good archive under one top directory lands flattened; ./a//b is written to a/b.
  const std::string good = Write("good.tar", TarEntry("pkg-1.0/lib.vorn", "pub fn f() { 1 }") +
                                                 TarEntry("pkg-1.0/./a//b", "B") +
                                                 std::string(1024, '\0'));
  std::filesystem::create_directories(P("g"));
  ASSERT_EQ(extractArchive(good, P("g")), "");
  EXPECT_EQ(ReadAll(P("g/lib.vorn")), "pub fn f() { 1 }");
  EXPECT_EQ(ReadAll(P("g/a/b")), "B");
  // The bytes are not an archive at all, yet the message concerns the type, taken from the file's
  // extension.
  EXPECT_EQ(extractArchive(Write("x.rar", "nope"), P("g")), "unsupported archive type: " + P("x.rar"));
}

TEST_F(PkgTest, ZipRoundTripAndLyingSizes) {
  Write("src/lib.vorn", "pub fn f() { 1 }\n");
  // Repetitive data compresses well, so the packed bytes expand to far more than the 10 bytes
  // declared later.
  Write("src/sub/data.txt", std::string(5000, 'z'));
  Write("src/vendor/skip.vorn", "skipped");
  // The skip list applies at the top level of the packed directory: src/vendor is left out, but
  // the nested src/src/vendor is kept.
  Write("src/src/vendor/kept.txt", "kept");
  // The out directory does not exist yet, so zipDir has to create it.
  ASSERT_EQ(zipDir(P("src"), P("out/pkg.zip"), {"vendor"}), "");
  const std::string zip = ReadAll(P("out/pkg.zip"));
  ASSERT_EQ(zip.substr(0, 2), "PK");
  std::filesystem::create_directories(P("unz"));
  ASSERT_EQ(extractArchive(P("out/pkg.zip"), P("unz")), "");
  EXPECT_EQ(ReadAll(P("unz/lib.vorn")), "pub fn f() { 1 }\n");
  EXPECT_EQ(ReadAll(P("unz/sub/data.txt")), std::string(5000, 'z'));
  EXPECT_EQ(ReadAll(P("unz/src/vendor/kept.txt")), "kept");
  EXPECT_FALSE(std::filesystem::exists(P("unz/vendor")));

  // The same archive with the declared size of data.txt cut to 10 bytes in both headers:
  // extraction stops at the declared size instead of writing what the data expands to.
  std::string lying = zip;
  // Overwrites a 4-byte little-endian size with 10, so the upper three bytes are cleared.
  auto patch = [&](size_t header, size_t sizeOff) {
    lying[header + sizeOff] = 10;
    for (int i = 1; i < 4; i++) lying[header + sizeOff + i] = 0;
  };
  // In a local header the name starts 30 bytes after the signature and the uncompressed size is at
  // offset 22.
  for (size_t pos = lying.find("PK\x03\x04"); pos != std::string::npos;
       pos = lying.find("PK\x03\x04", pos + 4)) {
    if (lying.compare(pos + 30, 12, "sub/data.txt") == 0) patch(pos, 22);
  }
  // The central directory repeats the size at offset 24 with the name at 46. Both copies are
  // changed, so the two headers still agree with each other.
  for (size_t pos = lying.find("PK\x01\x02"); pos != std::string::npos;
       pos = lying.find("PK\x01\x02", pos + 4)) {
    if (lying.compare(pos + 46, 12, "sub/data.txt") == 0) patch(pos, 24);
  }
  // Makes sure the search found the headers. Without a change, the extraction below would simply
  // succeed.
  ASSERT_NE(lying, zip);
  const std::string lyingPath = Write("lying.zip", lying);
  std::filesystem::create_directories(P("lz"));
  EXPECT_NE(extractArchive(lyingPath, P("lz")), "");
  std::error_code ec;
  // On a missing file file_size returns the largest possible value, so this also demands that the
  // shortened file exists.
  EXPECT_LE(std::filesystem::file_size(P("lz/sub/data.txt"), ec), 10u);

  symlink("lib.vorn", P("src/l").c_str());
  EXPECT_EQ(zipDir(P("src"), P("out/bad.zip"), {}), "refusing symlink in package archive: l");
}

// The archive fixtures the archive package's tests share.
std::string Fixture(const std::string& name) {
  // Falls back to the current directory, so without the variable the tests have to run from the
  // source root.
  const char* root = std::getenv("VORN_SOURCE_DIR");
  return std::string(root != nullptr ? root : ".") + "/tests/scripts/testdata/archive/" + name;
}

// Appends the low 16 bits, lowest byte first, as zip stores its numbers. Higher bits of v are
// dropped.
void Put16(std::string* s, uint32_t v) {
  s->push_back(static_cast<char>(v & 0xff));
  s->push_back(static_cast<char>((v >> 8) & 0xff));
}
void Put32(std::string* s, uint32_t v) {
  Put16(s, v & 0xffff);
  Put16(s, v >> 16);
}

// A zip of `count` entries all naming the directory d/.
std::string DirZip(uint32_t count) {
  std::string local, central;
  for (uint32_t i = 0; i < count; i++) {
    // Each local header is 4 + 22 + 2 + 2 bytes plus the 2-byte name, 32 in all. The entry offset
    // i * 32 written to the central record depends on that sum, so both must change together.
    Put32(&local, 0x04034b50);
    local += std::string(22, '\0');
    Put16(&local, 2);
    Put16(&local, 0);
    local += "d/";
    Put32(&central, 0x02014b50);
    // The high byte 3 marks the entry as made on Unix, the same mark the ArchiveEntriesAsStored
    // test looks for.
    Put16(&central, 0x0314);
    Put16(&central, 20);
    central += std::string(20, '\0');
    Put16(&central, 2);
    central += std::string(12, '\0');
    Put32(&central, i * 32);
    central += "d/";
  }
  std::string end;
  Put32(&end, 0x06054b50);
  Put32(&end, 0);
  // The entry counts are 16-bit fields, so count must stay at or below 65535. The 50001 used by
  // the file cap test fits.
  Put16(&end, count);
  Put16(&end, count);
  Put32(&end, static_cast<uint32_t>(central.size()));
  // The central directory follows the local part directly, so the size of that part is also the
  // directory's offset.
  Put32(&end, static_cast<uint32_t>(local.size()));
  Put16(&end, 0);
  return local + central + end;
}

TEST_F(PkgTest, DamagedArchivesAreErrors) {
  int n = 0;
  for (const std::string name : {"damaged_1.tar", "damaged_2.zip", "damaged_3.zip"}) {
    const std::string dest = P("d" + std::to_string(n++));
    std::filesystem::create_directories(dest);
    EXPECT_NE(extractArchive(Fixture(name), dest), "") << name;
  }
  // Mutations of a valid zip and tar: some extract, the rest fail with a message.
  Write("src/lib.vorn", "pub fn f() { 1 }\n");
  Write("src/sub/data.txt", std::string(3000, 'z'));
  ASSERT_EQ(zipDir(P("src"), P("v.zip"), {}), "");
  const std::map<std::string, std::string> valid = {
      {"zip", ReadAll(P("v.zip"))},
      {"tar", TarEntry("a.txt", "aaa") + TarEntry("b/c.txt", std::string(700, 'c')) + std::string(1024, '\0')}};
  // The fixed seed makes each run produce the same damage, so a failure can be reproduced and the
  // count at the end is stable.
  std::mt19937 rng(7);
  int failed = 0;
  for (const auto& [ext, data] : valid) {
    for (int i = 0; i < 200; i++) {
      std::string m = data;
      // Applies one to four edits: overwrite a byte, remove up to 64 bytes, or cut off the tail.
      // The loop stops early if the data becomes empty, since the next line would then divide by
      // zero.
      for (int k = 1 + static_cast<int>(rng() % 4); k > 0 && !m.empty(); k--) {
        const size_t at = rng() % m.size();
        switch (rng() % 3) {
          case 0: m[at] = static_cast<char>(rng()); break;
          case 1: m.erase(at, 1 + rng() % 64); break;
          default: m.resize(at);
        }
      }
      // The map yields tar before zip, so the zip rounds extract over whatever the tar rounds left
      // in the same directories.
      const std::string dest = P("m/" + std::to_string(i));
      std::filesystem::create_directories(dest);
      if (!extractArchive(Write("m." + ext, m), dest).empty()) failed++;
    }
  }
  // Out of 400 damaged archives more than half must be reported as errors. The rest may extract,
  // as a changed data byte in a tar goes unnoticed.
  EXPECT_GT(failed, 200);
}

TEST_F(PkgTest, ArchiveEntriesAsStored) {
  // Names beyond ASCII, whatever the locale (this process runs in "C").
  Write("src/lib.vorn", "pub fn f() { 1 }\n");
  Write("src/caf\xc3\xa9.txt", "cafe");
  Write("src/\xe6\x97\xa5\xe6\x9c\xac/\xce\xb1.txt", "alpha");
  ASSERT_EQ(zipDir(P("src"), P("u.zip"), {}), "");
  std::filesystem::create_directories(P("u"));
  ASSERT_EQ(extractArchive(P("u.zip"), P("u")), "");
  EXPECT_EQ(ReadAll(P("u/caf\xc3\xa9.txt")), "cafe");
  EXPECT_EQ(ReadAll(P("u/\xe6\x97\xa5\xe6\x9c\xac/\xce\xb1.txt")), "alpha");
  std::filesystem::create_directories(P("pt"));
  ASSERT_EQ(extractArchive(Fixture("unicode.tar"), P("pt")), "");
  EXPECT_EQ(ReadAll(P("pt/caf\xc3\xa9.txt")), "caf\xc3\xa9");

  // The writer marks its entries as made on Unix (system 3), so readers keep names as
  // stored; they keep their backslashes whatever made the archive, and a NUL byte is no
  // end.
  const std::string packed = ReadAll(P("u.zip"));
  // The first central directory record. The system number is the high byte of the little-endian
  // field at offset 4, hence offset 5.
  const size_t central = packed.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  EXPECT_EQ(packed[central + 5], 3);
  std::filesystem::create_directories(P("dos"));
  EXPECT_EQ(extractArchive(Fixture("dos_names.zip"), P("dos")), "illegal path traversal in archive: \"..\\\\x\"");
  std::string nul = ReadAll(P("u.zip"));
  // The name is stored in the local header and again in the central directory, and both are
  // changed. The second byte becomes NUL, turning "caf" into "c\0f" without altering any length.
  for (size_t at = nul.find("caf\xc3\xa9"); at != std::string::npos; at = nul.find("caf\xc3\xa9", at + 1)) nul[at + 1] = '\0';
  std::filesystem::create_directories(P("nul"));
  EXPECT_EQ(extractArchive(Write("nul.zip", nul), P("nul")), "illegal path (null byte): \"c\\x00f\xc3\xa9.txt\"");

  // A contiguous file is no regular file: its flag byte is in the message.
  std::filesystem::create_directories(P("c7"));
  // The type byte is the character '7', printed as its code 55. The valid a.txt in front shows
  // that the check is made per entry.
  EXPECT_EQ(extractArchive(Write("c7.tar", TarEntry("a.txt", "a") + TarEntry("c7.bin", "c", '7') + std::string(1024, '\0')),
                           P("c7")),
            "unsupported tar type 55 for c7.bin");
  EXPECT_EQ(extractArchive(Fixture("contiguous.tar"), P("c7")), "unsupported tar type 55 for c7.txt");
}

TEST_F(PkgTest, DirectoriesCountAgainstTheFileCap) {
  std::filesystem::create_directories(P("z"));
  // Exactly 50000 entries pass and one more fails. They all name the same directory, so it is
  // entries that are counted, not directories created.
  EXPECT_EQ(extractArchive(Write("ok.zip", DirZip(50000)), P("z")), "");
  EXPECT_EQ(extractArchive(Write("many.zip", DirZip(50001)), P("z")), "archive has too many files (>50000)");
  std::string tar;
  // A directory entry has no data, so a header alone is a full entry. This builds about 25 MB of
  // tar in memory.
  for (int i = 0; i < 50001; i++) tar += TarHeader("d/", '5', 0);
  std::filesystem::create_directories(P("t"));
  EXPECT_EQ(extractArchive(Write("many.tar", tar + std::string(1024, '\0')), P("t")),
            "archive has too many files (>50000)");
}

TEST_F(PkgTest, PackingInsideThePackageLeavesItsArchiveOut) {
  Write("pkg/lib.vorn", "pub fn f() { 1 }\n");
  // The first run writes the archive while its directory is being packed, and the second finds the
  // finished one from the first. Neither may include it.
  for (int run = 0; run < 2; run++) {
    ASSERT_EQ(zipDir(P("pkg"), P("pkg/pkg-1.0.0.vornpkg.zip"), {}), "");
    const std::string zip = ReadAll(P("pkg/pkg-1.0.0.vornpkg.zip"));
    // Zip keeps file names uncompressed in its headers, so searching the raw bytes is enough to
    // tell whether a file was packed.
    EXPECT_EQ(zip.find("vornpkg"), std::string::npos) << "run " << run;
    EXPECT_NE(zip.find("lib.vorn"), std::string::npos);
  }
}

TEST_F(PkgTest, ValidateAndScaffold) {
  // The directory keeps the spelling My-Lib while the package inside becomes my_lib. The kind is
  // accepted in capitals.
  ScaffoldOptions opts{P(""), "My-Lib", "LIB", false};
  std::string root;
  ASSERT_EQ(Scaffold(opts, &root), "");
  EXPECT_EQ(root, P("My-Lib"));
  ValidateReport r;
  ASSERT_EQ(ValidatePackage(root, &r), "");
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Name, "my_lib");
  EXPECT_THAT(r.Exports, ElementsAre("hello", "greet"));
  // Warnings do not clear OK: the generated package passes although it carries this one.
  EXPECT_THAT(r.Warnings, ElementsAre("1 test file(s) — run: vorn test My-Lib"));
  EXPECT_THAT(r.Files, ElementsAre("lib.vorn", "my_lib_test.vorn", "util.vorn"));
  EXPECT_EQ(Scaffold(opts, &root), P("My-Lib") + " already exists (use --force)");
  opts.Force = true;
  EXPECT_EQ(Scaffold(opts, &root), "");
  // The options are valid apart from the field under test, so each message comes from a single
  // rule.
  for (const auto& [name, kind, want] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"  ", "", "name required"},
           {"2fast", "", "invalid name \"2fast\" — use lowercase letters, digits, underscore (e.g. "
                         "greeter, http_util)"},
           {"a.b", "", "invalid name \"a.b\" — use lowercase letters, digits, underscore (e.g. "
                       "greeter, http_util)"},
           {"ok", "service", "kind must be module, app, or cli"}}) {
    EXPECT_EQ(Scaffold({P(""), name, kind, false}, &root), want);
  }

  // A package without any manifest is still valid. What is missing is reported as warnings, so
  // path imports of a lone lib.vorn keep working.
  Write("bare/lib.vorn", "pub fn f() { 1 }");
  ASSERT_EQ(ValidatePackage(P("bare"), &r), "");
  EXPECT_TRUE(r.OK);
  EXPECT_THAT(r.Warnings,
              ElementsAre("no vorn.json — consumers can still path-import; add vorn.json for git/get",
                          "missing version in vorn.json", "missing description in vorn.json",
                          "missing entry in vorn.json (default discovery still works)"));
  // main is not public, so the module exports nothing, and the manifest promises a symbol that
  // does not exist. Each is an error and clears OK.
  Write("mainonly/lib.vorn", "fn main() { 1 }");
  Write("mainonly/vorn.json", R"({"exports": ["gone"], "capability_profile": "full"})");
  ASSERT_EQ(ValidatePackage(P("mainonly"), &r), "");
  EXPECT_FALSE(r.OK);
  EXPECT_THAT(r.Errors, ElementsAre("module exports nothing — add pub fn … (or pub type / pub enum)",
                                    "vorn.json exports \"gone\" but no pub symbol gone in entry"));
  EXPECT_THAT(r.Warnings, ::testing::Contains("capability_profile \"full\" is broad — review carefully"));
  EXPECT_THAT(FormatValidate(r), ::testing::EndsWith(
                                     "  error: vorn.json exports \"gone\" but no pub symbol gone in "
                                     "entry\n"));
  // Packing validates first and puts the report into its error. The next check confirms that no
  // archive is created for a rejected package.
  EXPECT_THAT(PackArchive(P("mainonly"), P("x.zip")),
              ::testing::StartsWith("package invalid — fix: vorn mod check\nmodule "));
  EXPECT_FALSE(std::filesystem::exists(P("x.zip")));
  // A test file has the suffix _test or the prefix test_ with either source extension. The
  // underscore is required, so mytest.vorn is an ordinary source.
  EXPECT_TRUE(isTestVorn("x_test.kelt"));
  EXPECT_TRUE(isTestVorn("test_x.vorn"));
  EXPECT_FALSE(isTestVorn("mytest.vorn"));
}

TEST_F(PkgTest, InstallRules) {
  // Moves the home directory into the temporary tree, so an install cannot touch the real user's
  // files.
  setenv("HOME", P("home").c_str(), 1);
  const std::string proj = P("proj");
  // Packages a and b both need util, written once as a string and once as an object, and b also
  // needs a. Paths are relative to the manifest that declares them, so both spellings reach
  // proj/shared/util, and one source reached twice gives one lock entry: a, b, util.
  Write("proj/vorn.json", R"({"deps": {"a": "./a", "b": "./b"}})");
  Write("proj/a/lib.vorn", "pub fn f() { 1 }");
  Write("proj/a/vorn.json", R"({"version": "1.4.2", "deps": {"util": "../shared/util"}})");
  Write("proj/b/lib.vorn", "pub fn f() { 1 }");
  Write("proj/b/vorn.json", R"({"deps": {"util": {"path": "../shared/util"}, "a": "./../a"}})");
  Write("proj/shared/util/lib.vorn", "pub fn u() { 1 }");
  Lockfile lock;
  ASSERT_EQ(InstallAll(proj, &lock), "");
  ASSERT_EQ(lock.packages.size(), 3u);
  // Lock sources are written relative to the project, and entries are sorted by name, which is
  // what makes the indexes 0 and 2 valid here.
  EXPECT_EQ(lock.packages[0].source, "path:a");
  // For a path dependency the version comes from the package's own manifest.
  EXPECT_EQ(lock.packages[0].version, "1.4.2");
  EXPECT_EQ(lock.packages[2].source, "path:shared/util");
  EXPECT_EQ(VerifyLock(proj), "");
  const std::string lockText = ReadAll(proj + "/vorn.lock");

  struct Case {
    std::string manifest, want;
  };
  // Covers a reserved name from the library, one from the prelude, a transitive conflict over
  // util, an unmet version constraint, a spec with no source and a missing directory. The conflict
  // message shows absolute paths, unlike the lock file.
  const std::vector<Case> cases = {
      {R"({"deps": {"json": "./a"}})",
       "\"json\" is reserved (stdlib or prelude) — choose another import name"},
      {R"({"deps": {"len": "./a"}})",
       "\"len\" is reserved (stdlib or prelude) — choose another import name"},
      {R"({"deps": {"a": "./a", "util": "./b"}})",
       "dependency conflict: \"util\" required as path:" + proj + "/shared/util and as path:" +
           proj + "/b (pin one source)"},
      {R"({"deps": {"a": {"path": "./a", "version": "^2.0.0"}}})",
       "a: package \"a\" version 1.4.2 does not satisfy constraint ^2.0.0"},
      {R"({"deps": {"e": {"version": "1"}}})",
       "e: empty dependency spec for \"e\" (use path, git, url, or github.com/org/repo@tag)"},
      {R"({"deps": {"m": "./missing"}})", "m: path dep \"m\" not a directory: " + proj + "/missing"},
  };
  // A failed install must leave the project as it was: the lock text is unchanged, the staging
  // directory is gone and the earlier vendor tree is still in place.
  for (const Case& c : cases) {
    Write("proj/vorn.json", c.manifest);
    EXPECT_EQ(InstallAll(proj, &lock), c.want) << c.manifest;
    EXPECT_EQ(ReadAll(proj + "/vorn.lock"), lockText);
    EXPECT_FALSE(std::filesystem::exists(proj + "/.vorn-vendor-stage"));
    EXPECT_TRUE(std::filesystem::exists(proj + "/vendor/util/lib.vorn"));
  }
  // A repository without a reference is identified as @HEAD, so it differs from the same
  // repository pinned to a tag.
  EXPECT_EQ(depIdentity(ParseDepString("https://h/x.git")), "git:https://h/x.git@HEAD");
  EXPECT_EQ(shortHash("x").size(), 16u);
  unsetenv("HOME");
}


TEST_F(PkgTest, Catalog) {
  // Both variables steer where the catalog is looked for, so values from the caller's shell would
  // bypass the directory search tested here.
  unsetenv("VORN_PACKAGES");
  unsetenv("VORN_CATALOG_URL");
  Write("repo/packages/index.json", R"({"description": "Team packages", "packages": [
      {"name": "ml", "path": "ml", "version": "v1.4.0", "summary": "Models"},
      {"name": "mlops", "path": "/abs/mlops"},
      {"name": "text", "path": "text", "summary": "ML text tools"},
      {"name": "ml_extra", "path": "x"}, {"name": "mlx", "path": "y"}]})");
  // A broken index lies nearer to the starting directory. The search passes over it and goes on
  // upward to repo/packages.
  Write("repo/app/deep/packages/index.json", "{broken");
  std::string index;
  PackageCatalog c;
  ASSERT_EQ(FindCatalog(P("repo/app/deep"), &index, &c), "");
  EXPECT_EQ(index, P("repo/packages/index.json"));
  EXPECT_EQ(c.Packages.size(), 5u);
  // The variable names the directory holding index.json, and it works from a starting point with
  // no catalog above it.
  setenv("VORN_PACKAGES", P("repo/packages").c_str(), 1);
  ASSERT_EQ(FindCatalog(P(""), &index, &c), "");
  EXPECT_EQ(index, P("repo/packages/index.json"));
  unsetenv("VORN_PACKAGES");
  EXPECT_EQ(FindCatalog(P(""), &index, &c),
            "no packages/index.json found (set VORN_PACKAGES or run from monorepo)");
  Write("empty/packages/index.json", R"({"packages": []})");
  EXPECT_EQ(LoadCatalog(P("empty/packages/index.json"), &c),
            "empty catalog " + P("empty/packages/index.json"));

  ASSERT_EQ(LoadCatalog(P("repo/packages/index.json"), &c), "");
  std::vector<std::string> names;
  // The query is trimmed and compared without regard to case, against summaries as well as names:
  // text is found through "ML text tools". Results keep catalog order.
  for (const CatalogEntry& e : SearchCatalog(c, " ML ")) names.push_back(e.Name);
  EXPECT_THAT(names, ElementsAre("ml", "mlops", "text", "ml_extra", "mlx"));
  CatalogEntry e;
  ASSERT_EQ(FindCatalogEntry(c, "Ml", &e), "");
  EXPECT_EQ(e.Name, "ml");
  // Suggestions work in both directions: ml is the start of mlo, and mlops begins with it.
  EXPECT_EQ(FindCatalogEntry(c, "mlo", &e), "package \"mlo\" not in catalog — vorn packages list "
                                             "(did you mean: ml, mlops?)");
  // Four names begin with m, but the list stops at three, so mlx is missing.
  EXPECT_EQ(FindCatalogEntry(c, "m", &e), "package \"m\" not in catalog — vorn packages list "
                                           "(did you mean: ml, mlops, ml_extra?)");
  std::string name, constraint;
  ParseCatalogGetSpec("ml@^1.2", &name, &constraint);
  EXPECT_EQ(name + "|" + constraint, "ml|^1.2");
  // "latest" is not a version constraint, so the text stays whole as a name. The same happens when
  // nothing stands before the @.
  ParseCatalogGetSpec("ml@latest", &name, &constraint);
  EXPECT_EQ(name + "|" + constraint, "ml@latest|");
  ParseCatalogGetSpec("@v1", &name, &constraint);
  EXPECT_EQ(name + "|" + constraint, "@v1|");
  EXPECT_EQ(CheckCatalogConstraint(c.Packages[0], "^1.2"), "");
  EXPECT_EQ(CheckCatalogConstraint(c.Packages[0], "^2"), "catalog ml@v1.4.0 does not satisfy ^2");
  EXPECT_EQ(CheckCatalogConstraint(c.Packages[1], "^2"),
            "catalog entry \"mlops\" has no version; cannot check constraint ^2");
  const std::string idx = P("repo/packages/index.json");
  EXPECT_EQ(FormatCatalogFilter(idx, c, "nothing"),
            "catalog  " + idx + "\nTeam packages\n(no packages matching \"nothing\")\n");
  EXPECT_THAT(FormatCatalogFilter(idx, c, ""),
              ::testing::HasSubstr("  ml            v1.4.0  Models\n"
                                   "               vorn packages get ml\n"
                                   "               vorn get ml ./packages/ml\n"
                                   "  mlops         -  -\n"));
  EXPECT_EQ(FormatCatalogEntry(idx, c.Packages[0]),
            "name     ml\nversion  v1.4.0\nsummary  Models\npath     ml\nabs      " +
                P("repo/packages/ml") +
                "\ninstall  vorn packages get ml\n         vorn packages get ml@^1.4.0\n");
  // For an index fetched over https the entry path is returned unchanged, as there is no local
  // directory to join it to.
  EXPECT_EQ(ResolveCatalogPath("https://h/index.json", "ml"), "ml");
  EXPECT_EQ(catalogSpec("https://h/index.json", "ml"), "ml");

  // `packages get` records a relative path dependency with the entry's version.
  setenv("HOME", P("home").c_str(), 1);
  Write("repo/packages/ml/lib.vorn", "pub fn f() { 1 }");
  Write("repo/packages/ml/vorn.json", R"({"version": "1.4.0"})");
  Write("repo/app/vorn.json", R"({"name": "app"})");
  ASSERT_EQ(CatalogGet(P("repo/app"), "ml@^1.2"), "");
  Manifest m;
  ASSERT_EQ(LoadManifest(P("repo/app"), &m), "");
  // The path is rewritten relative to the project, from repo/app to repo/packages/ml, so the
  // manifest holds no absolute path.
  EXPECT_EQ(m.deps["ml"].path, "../packages/ml");
  // The constraint typed in the command is what gets recorded, so later installs are held to ^1.2.
  EXPECT_EQ(m.deps["ml"].version, "^1.2");
  EXPECT_TRUE(std::filesystem::exists(P("repo/app/vendor/ml/lib.vorn")));
  unsetenv("HOME");
}


TEST_F(PkgTest, AutoFetchFromGit) {
  // This home directory supplies the .gitconfig that redirects the clone URL, and it also receives
  // the clone cache checked below.
  setenv("HOME", P("home").c_str(), 1);
  // The clone URL names a private address, which the address guard refuses unless private
  // networks are allowed; git then rewrites it to the local bare repositories.
  Write("home/.gitconfig",
        "[url \"file://" + P("remotes/") + "\"]\n\tinsteadOf = https://10.255.255.1/\n");
  Write("work/vorn.json", R"({"name": "repo"})");
  Write("work/lib/lib.vorn", "pub fn f() { 1 }");
  // Sets an identity on the command line because a commit needs one and the temporary home has
  // none.
  const std::string git = "cd '" + P("work") + "' && HOME='" + P("home") +
                          "' git -c user.email=t@t -c user.name=t ";
  // Order matters: the tag needs the commit, and the bare clone must come after the tag to contain
  // it. The target acme/repo.git matches what is left of the clone URL once its prefix is
  // replaced.
  ASSERT_EQ(std::system((git + "init -q -b main . && " + git + "add -A && " + git +
                         "commit -qm init && " + git + "tag stable && " + git + "clone -q --bare . '" +
                         P("remotes/acme/repo.git") + "' >/dev/null 2>&1")
                            .c_str()),
            0);
  const std::string proj = P("proj");
  std::string err;
  unsetenv("VORN_HTTP_ALLOW_PRIVATE");
  EXPECT_FALSE(AutoFetchFromGit(proj, "10.255.255.1/acme/repo", &err));
  EXPECT_THAT(err, ::testing::StartsWith("git clone https://10.255.255.1/acme/repo.git: git clone "
                                         "rejected: "));
  setenv("VORN_HTTP_ALLOW_PRIVATE", "1", 1);
  // A path needs host, owner and repository, and parent parts are refused after the repository
  // too, where they would select a directory outside it.
  for (const char* bad : {"git.example.test/acme", "git.example.test/acme/repo/../x",
                          "git.example.test/acme/repo/lib/.."}) {
    EXPECT_FALSE(AutoFetchFromGit(proj, bad, &err)) << bad;
    EXPECT_EQ(err, std::string("invalid git import path: ") + bad);
  }
  EXPECT_FALSE(AutoFetchFromGit(proj, "10.255.255.1/acme/missing", &err));
  EXPECT_THAT(err, ::testing::StartsWith("git clone https://10.255.255.1/acme/missing.git: "));
  // A failed clone must leave nothing behind, neither in vendor nor in the cache, where slashes of
  // the path become underscores. A leftover cache directory could be taken for a finished clone.
  EXPECT_FALSE(std::filesystem::exists(proj + "/vendor/missing"));
  EXPECT_FALSE(std::filesystem::exists(P("home/.vorn/cache/git/10.255.255.1_acme_missing")));

  // The reference sits between repository and subdirectory: repo, at stable, directory lib. The
  // package is stored under the last part, so it lands in vendor/lib.
  ASSERT_TRUE(AutoFetchFromGit(proj, "10.255.255.1/acme/repo@stable/lib", &err)) << err;
  EXPECT_TRUE(std::filesystem::exists(proj + "/vendor/lib/lib.vorn"));
  EXPECT_FALSE(std::filesystem::exists(proj + "/vendor/lib/.git"));
  // The same repository at another reference reuses the first clone.
  ASSERT_TRUE(AutoFetchFromGit(proj, "10.255.255.1/acme/repo@other", &err)) << err;
  // Without a subdirectory the whole repository is copied, and the last part of the path names it
  // with the reference included: repo@other.
  EXPECT_TRUE(std::filesystem::exists(proj + "/vendor/repo@other/lib/lib.vorn"));
  // A fetched package needs no extra registration, as the ordinary lookup finds it in vendor.
  Installed found = FindInstalledPackage(proj, "lib");
  EXPECT_EQ(found.dir, proj + "/vendor/lib");
  unsetenv("VORN_HTTP_ALLOW_PRIVATE");
  unsetenv("HOME");
}

}  // namespace
}  // namespace vorn::pkgman
