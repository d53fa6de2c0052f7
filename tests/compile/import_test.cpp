// Imports: standard packages, path modules with their cache, exports and cycles, named
// packages through the package hooks, capabilities and package-root containment.
#include <algorithm>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "compile/codegen.h"
#include "compile_util.h"
#include "runtime/quote.h"

namespace vorn::compile::testing {
namespace {

using runtime::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keys of a map value, in order.
std::vector<std::string> Keys(const Value& m) {
  std::vector<std::string> out;
  // A value that is not a map gives an empty list, so a binding of the wrong kind shows up as a
  // plain mismatch in ElementsAre and AsMap is not called on it.
  if (!m.IsMap()) return out;
  for (const Value& k : m.AsMap()->Keys()) out.emplace_back(k.S());
  return out;
}

// Looks up one export of a module value. When `m` is not a map the result is a default-constructed
// Value, so type checks such as IsFn can be made on it directly.
Value Member(const Value& m, const std::string& key) {
  Value v;
  if (m.IsMap()) m.AsMap()->Get(key, &v);
  return v;
}

// Fixture with one temporary directory and one Env per test. Each Compile within a test goes into
// that same Env, so bindings, revoked packages and cached modules from an earlier compile are
// still there for the next one.
class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = runtime::NewEnv();
    // Stand-ins for the library's packages: host-shared globals, as registration makes.
    for (const char* pkg : {"json", "sh", "fs", "str"}) {
      Value m = runtime::NewMap();
      m.AsMap()->Set("name", runtime::Str(pkg));
      env_->SetShared(pkg, m);
    }
  }
  // The hooks are installed without reference to an Env, and the finder captures `this`. Putting
  // empty hooks back keeps a later test from calling into a destroyed fixture.
  void TearDown() override { SetPackageHooks(PackageHooks{}); }

  // Compiles `src` as the file main.vorn of the temporary directory.
  Compiled Compile(const std::string& src, Mode mode = Mode::kLib) {
    // The source goes to disk as well as to the compiler: relative imports start from this path,
    // and a module that imports main.vorn reads it back from there. A second Compile in the same
    // test overwrites the file.
    std::string path = dir_.Write("main.vorn", src);
    return CompileSource(src, mode, env_, path);
  }

  // Installs hooks that find packages under dir_/pkgs/<name>/lib.vorn and read the
  // capability lists from `caps` (by package name).
  void InstallFakePackageManager(std::map<std::string, std::vector<std::string>> caps = {}) {
    PackageHooks h;
    std::string root = dir_ / "pkgs";
    // Records each request before answering it, failed ones included, so `lookups_` shows both how
    // often the compiler asked and with which name.
    h.FindInstalledPackage = [this, root](const std::string& projectDir, const std::string& name) {
      lookups_.push_back(projectDir + " " + name);
      std::string d = root + "/" + name;
      // Only the presence of lib.vorn decides whether a package is installed. The third field
      // carries the error text, which the compiler is expected to report unchanged at the import's
      // position.
      if (access((d + "/lib.vorn").c_str(), F_OK) != 0) {
        return FoundPackage{"", "", "package \"" + name + "\" not installed"};
      }
      return FoundPackage{d, d + "/lib.vorn", ""};
    };
    h.LoadCapabilities = [root, caps](const std::string& dir) {
      // Turns the package directory back into its name. With root "/t/pkgs" (7 characters) and dir
      // "/t/pkgs/full", substr(8) skips the slash too and leaves "full". `dir` must therefore lie
      // below `root`.
      std::string name = dir.substr(root.size() + 1);
      auto it = caps.find(name);
      // A package without an entry in `caps` gets an empty list, meaning it declares no
      // capabilities, rather than an error.
      return it == caps.end() ? std::vector<std::string>{} : it->second;
    };
    h.Access = [](const std::vector<std::string>& caps, std::string_view pkg) {
      PackageAccess a;
      const bool granted = std::find(caps.begin(), caps.end(), std::string(pkg)) != caps.end() ||
                           std::find(caps.begin(), caps.end(), "*") != caps.end();
      // Only sh and fs need a grant here, either by name or through "*". For other packages, such
      // as json, withheldBy keeps its default and the import goes through.
      if ((pkg == "sh" || pkg == "fs") && !granted) a.withheldBy = std::string(pkg);
      return a;
    };
    SetPackageHooks(h);
  }

  TempDir dir_;
  std::shared_ptr<runtime::Env> env_;
  // One "projectDir name" entry per call of FindInstalledPackage, in call order.
  std::vector<std::string> lookups_;
};

TEST_F(ImportTest, StandardPackages) {
  const size_t before = env_->GlobalNames().size();
  Compiled plain = Compile("import json\nuse str");
  EXPECT_THAT(plain.diags(), ElementsAre());
  // The packages are already globals under their own names, so a plain import adds no binding. An
  // alias, below, adds exactly one, and it refers to the same map.
  EXPECT_EQ(env_->GlobalNames().size(), before);

  Compiled c = Compile("import json as j");
  EXPECT_THAT(c.diags(), ElementsAre());
  EXPECT_EQ(env_->Get("j").AsMap(), env_->Get("json").AsMap());
  EXPECT_EQ(env_->GlobalNames().size(), before + 1);

  // Revoking affects imports compiled from here on, which is why the same Env can first serve json
  // and str and then refuse sh.
  env_->RevokeHost("sh");
  Compiled denied = Compile("import sh");
  EXPECT_THAT(denied.diags(),
              ElementsAre("1:1: capability denied: package \"sh\" not available in this module "
                          "(declare capabilities in vorn.json)"));
}

TEST_F(ImportTest, PathModuleBindingAndExports) {
  // The hyphen in the file name cannot stand in an identifier, so the default binding is expected
  // as my_util. No declaration is marked pub, which makes the functions and types exported by
  // default.
  dir_.Write("lib/my-util.vorn",
             "const K = 1\n"
             "fn helper() { 1 }\n"
             "type P { x: int }\n"
             "enum E { A }\n"
             "fn main() { 0 }\n");
  Compiled c = Compile("import \"./lib/my-util.vorn\"\nimport \"./lib/my-util.vorn\" as u2");
  ASSERT_THAT(c.diags(), ElementsAre());
  Value mod = env_->Get("my_util");
  // ElementsAre also checks the order, which is that of the declarations. The constant K and the
  // function main are left out of the exports, although K does exist in the module's Env.
  EXPECT_THAT(Keys(mod), ElementsAre("helper", "P", "E"));
  EXPECT_TRUE(Member(mod, "helper").IsFn());
  EXPECT_TRUE(Member(mod, "P").IsTypeInfo());
  EXPECT_TRUE(Member(mod, "E").IsMap());
  // The second import takes the cached module value itself.
  EXPECT_EQ(env_->Get("u2").AsMap(), mod.AsMap());

  // The module's functions run in the module's own Env, which received the host-shared
  // globals but none of the importer's own names.
  runtime::Env* modEnv = Member(mod, "helper").AsFunc()->env;
  // An ASSERT rather than an EXPECT, because the lines below dereference the pointer.
  ASSERT_NE(modEnv, nullptr);
  EXPECT_NE(modEnv, env_.get());
  EXPECT_TRUE(modEnv->Has("json"));
  EXPECT_TRUE(modEnv->IsHostShared("json"));
  EXPECT_TRUE(modEnv->Has("K"));
  EXPECT_FALSE(modEnv->Has("my_util"));
  EXPECT_EQ(modEnv->Stdout, env_->Stdout);
  // Once compiled, a module no longer holds the cache that owns it.
  EXPECT_EQ(modEnv->Modules, nullptr);
  ASSERT_TRUE(env_->Modules);
  // Two imports of the same file leave one cache entry. Its key is the full path with the "./" of
  // the import text removed.
  EXPECT_EQ(env_->Modules->modules.size(), 1u);
  EXPECT_TRUE(env_->Modules->modules.count(dir_ / "lib/my-util.vorn"));
  EXPECT_TRUE(env_->ImportStack.empty());
}

TEST_F(ImportTest, PubDeclarationsNarrowTheExports) {
  dir_.Write("m.vorn",
             "pub fn shown() { 1 }\n"
             "fn hidden() { 2 }\n"
             "fn alsoHidden() { 3 }\n"
             "pub fn main() { 0 }\n"
             "pub enum E { A }\n"
             "pub type T = int\n"
             "type U = int\n");
  Compiled c = Compile("import \"m.vorn\"");
  ASSERT_THAT(c.diags(), ElementsAre());
  // A single pub switches the module to explicit exports, so hidden, alsoHidden and U disappear.
  // main stays out even though it is marked pub.
  EXPECT_THAT(Keys(env_->Get("m")), ElementsAre("shown", "E", "T"));
}

// A member of an imported module is known when the file compiles: one the module does
// not export is refused, saying whether it is private or absent; a local of the same
// name is not the module.
TEST_F(ImportTest, MembersOfModulesAreCheckedWhenCompiling) {
  dir_.Write("m.vorn",
             "pub fn shown() { 1 }\n"
             "fn hidden() { 2 }\n"
             "pub enum E { A }\n");
  dir_.Write("open.vorn", "fn any() { 1 }\n");
  // `m` has pub declarations and `o` has none, so both export rules are covered. The bad accesses
  // sit in a branch that never runs and in a nested function, since the check must not depend on
  // execution.
  Compiled c = Compile(
      "import \"m.vorn\"\n"
      "import \"open.vorn\" as o\n"
      "fn f() {\n"
      "  a := m.shown() + o.any()\n"
      "  b := m.E.A\n"
      "  if false { m.hidden() }\n"
      "  g := fn() { m.nothere }\n"
      "  o.gone()\n"
      "}\n"
      "fn shadowed(m) { m.nothere }\n");
  // Positions point at the dot, not at the module name: in "  o.gone()" the `o` is in column 3 and
  // the dot in column 4. The parameter `m` of shadowed hides the module, so its access yields no
  // diagnostic.
  EXPECT_THAT(c.diags(),
              ElementsAre("6:15: \"hidden\" is private to module \"m\" (only pub declarations "
                          "are exported)",
                          "7:16: module \"m\" has no member \"nothere\"",
                          "8:4: module \"o\" has no member \"gone\""));
}

TEST_F(ImportTest, ModulesAreCompiledOncePerProgram) {
  dir_.Write("shared.vorn", "fn f() { 1 }");
  dir_.Write("a.vorn", "import \"./shared.vorn\"\nfn a() { shared.f() }");
  dir_.Write("b.vorn", "import \"./shared.vorn\"\nfn b() { shared.f() }");
  Compiled c = Compile("import \"./a.vorn\"\nimport \"./b.vorn\"");
  ASSERT_THAT(c.diags(), ElementsAre());
  runtime::Env* envA = Member(env_->Get("a"), "a").AsFunc()->env;
  runtime::Env* envB = Member(env_->Get("b"), "b").AsFunc()->env;
  Value sharedA = envA->Get("shared");
  Value sharedB = envB->Get("shared");
  ASSERT_TRUE(sharedA.IsMap());
  // Comparing pointers shows that both importers hold the very same module value, not two equal
  // copies from separate compiles.
  EXPECT_EQ(sharedA.AsMap(), sharedB.AsMap());
  EXPECT_EQ(Member(sharedA, "f").AsFunc(), Member(sharedB, "f").AsFunc());
  // The entries are a, b and shared. The main program is compiled directly and does not enter the
  // cache.
  EXPECT_EQ(env_->Modules->modules.size(), 3u);
}

TEST_F(ImportTest, Cycles) {
  dir_.Write("a.vorn", "import \"./b.vorn\"\nfn a() { 1 }");
  dir_.Write("b.vorn", "import \"./a.vorn\"\nfn b() { 2 }");
  // The chain is main, a, b and then a again. The error belongs to the import in b.vorn that
  // closes the loop, and the use of a.a() in main must not add a second diagnostic.
  Compiled c = Compile("import \"./a.vorn\"\nfn main() { a.a() }", Mode::kProgram);
  EXPECT_THAT(c.diags(),
              ElementsAre("1:1: import cycle involving " + runtime::QuoteString(dir_ / "a.vorn")));
  EXPECT_EQ(c.result.errs[0].File, dir_ / "b.vorn");
  EXPECT_FALSE(env_->Has("a"));
  // The stack must be unwound on failure as well. A leftover entry would make a later import of
  // the same file in this Env look like a cycle.
  EXPECT_TRUE(env_->ImportStack.empty());

  // A module that imports itself.
  dir_.Write("self.vorn", "import \"./self.vorn\"");
  Compiled self = Compile("import \"./self.vorn\"");
  EXPECT_THAT(self.diags(),
              ElementsAre("1:1: import cycle involving " + runtime::QuoteString(dir_ / "self.vorn")));
}

TEST_F(ImportTest, TheProgramItselfIsNotOnTheChain) {
  dir_.Write("helper.vorn", "import \"./main.vorn\"\nfn h() { 1 }");
  Compiled c = Compile("import \"./helper.vorn\"\nfn main() { 0 }");
  // main.vorn compiles once more as a module, whose import of helper.vorn is the cycle.
  EXPECT_THAT(c.diags(),
              ElementsAre("1:1: import cycle involving " + runtime::QuoteString(dir_ / "helper.vorn")));
  EXPECT_EQ(c.result.errs[0].File, dir_ / "main.vorn");
}

TEST_F(ImportTest, ModuleProblemsArePassedOn) {
  dir_.Write("broken.vorn", "fn f( {");
  dir_.Write("bad.vorn", "fn f() { break }");
  Compiled c =
      Compile("import \"./broken.vorn\"\nimport \"./bad.vorn\"\nimport \"./missing.vorn\"");
  // The number of errors the parser gives for broken.vorn is left open, so the first one is
  // checked from the front and the two later modules are indexed from the end.
  ASSERT_GE(c.result.errs.size(), 3u);
  EXPECT_EQ(c.result.errs[0].File, dir_ / "broken.vorn");
  const diag::Diagnostic& bad = c.result.errs[c.result.errs.size() - 2];
  EXPECT_EQ(bad.File, dir_ / "bad.vorn");
  EXPECT_EQ(bad.Message, "break outside loop");
  const diag::Diagnostic& missing = c.result.errs[c.result.errs.size() - 1];
  EXPECT_EQ(missing.File, dir_ / "main.vorn");
  EXPECT_EQ(missing.Pos.Line, 3);
  EXPECT_EQ(missing.Message, "cannot read module " + runtime::QuoteString(dir_ / "missing.vorn") +
                                 ": open " + (dir_ / "missing.vorn") +
                                 ": No such file or directory");
  for (const char* name : {"broken", "bad", "missing"}) EXPECT_FALSE(env_->Has(name)) << name;
  // Failed modules are not cached, so neither the cache nor the globals keep a half-built module.
  EXPECT_EQ(env_->Modules->modules.size(), 0u);

  // Writing a file below adir.vorn makes adir.vorn a directory. The path then exists, and the
  // failure comes from reading it rather than from a missing file.
  dir_.Write("adir.vorn/x", "");
  Compiled d = Compile("import \"./adir.vorn\"");
  EXPECT_THAT(d.diags(),
              ElementsAre(HasSubstr("read " + (dir_ / "adir.vorn") + ": Is a directory")));
}

TEST_F(ImportTest, ClassifyingImports) {
  InstallFakePackageManager();
  dir_.Write("pkgs/tool/lib.vorn", "pub fn t() { 1 }");
  dir_.Write("pkgs/util/lib.vorn", "pub fn u() { 2 }");
  dir_.Write("lib/util.vorn", "pub fn file() { 3 }");
  // What decides is the form of the import: "lib/util" has no .vorn ending and means the package
  // util, although lib/util.vorn exists too. The differing exports t, u and file show which source
  // was taken.
  Compiled c = Compile(
      "import \"org/tool\"\n"
      "import \"lib/util\"\n"
      "import tool as t2\n"
      "import \"./lib/util.vorn\" as fileUtil\n");
  ASSERT_THAT(c.diags(), ElementsAre());
  EXPECT_THAT(Keys(env_->Get("tool")), ElementsAre("t"));
  EXPECT_THAT(Keys(env_->Get("util")), ElementsAre("u"));
  EXPECT_THAT(Keys(env_->Get("t2")), ElementsAre("t"));
  EXPECT_THAT(Keys(env_->Get("fileUtil")), ElementsAre("file"));
  // Names are looked up bare; the project directory is found once and kept.
  ASSERT_EQ(lookups_.size(), 3u);
  EXPECT_EQ(lookups_[0], dir_.path() + " tool");
  EXPECT_EQ(lookups_[1], dir_.path() + " util");
  EXPECT_EQ(env_->ProjectDir, dir_.path());
  EXPECT_TRUE(env_->PackageRoot.empty());
}

TEST_F(ImportTest, PackageManagerErrors) {
  // No hooks are installed yet, so this message comes from the compiler itself. After installing
  // them, the text returned by the hook is reported instead.
  Compiled none = Compile("import nothere");
  EXPECT_THAT(none.diags(), ElementsAre("1:1: package \"nothere\" not found (run: vorn registry "
                                        "install nothere)"));
  InstallFakePackageManager();
  Compiled c = Compile("import nothere");
  EXPECT_THAT(c.diags(), ElementsAre("1:1: package \"nothere\" not installed"));
  EXPECT_FALSE(env_->Has("nothere"));
}

TEST_F(ImportTest, PackageNamesAreChecked) {
  InstallFakePackageManager();
  Compiled c = Compile(
      "import \"org/..\"\n"
      "import \"a b\"\n"
      "import \"org//x\"\n"
      "import \"-x\"\n");
  EXPECT_THAT(
      c.diags(),
      ElementsAre("1:1: invalid package name \"org/..\"", "2:1: invalid package name \"a b\"",
                  "3:1: invalid package name \"org//x\"", "4:1: invalid package name \"-x\""));
  // A malformed name has to be refused before the hook sees it, since the hook joins the name onto
  // a directory path.
  EXPECT_TRUE(lookups_.empty());
}

TEST_F(ImportTest, CapabilitiesOfNamedPackages) {
  InstallFakePackageManager({{"granted", {"sh"}}, {"full", {"*"}}});
  // Each package asks for sh in lib.vorn and for fs in inner.vorn, which shows that a package's
  // own modules are held to the capabilities of that package.
  for (const char* pkg : {"denied", "granted", "full"}) {
    dir_.Write(std::string("pkgs/") + pkg + "/lib.vorn",
               "import sh\nimport json\nimport \"./inner.vorn\"\npub fn f() { 1 }");
    dir_.Write(std::string("pkgs/") + pkg + "/inner.vorn", "import fs\npub fn g() { 2 }");
  }
  Compiled denied = Compile("import denied");
  const std::string cap = " not available in this module (declare capabilities in vorn.json)";
  EXPECT_THAT(denied.diags(), ElementsAre("1:1: capability denied: package \"sh\"" + cap,
                                          "1:1: capability denied: package \"fs\"" + cap));
  EXPECT_EQ(denied.result.errs[0].File, dir_ / "pkgs/denied/lib.vorn");
  EXPECT_EQ(denied.result.errs[1].File, dir_ / "pkgs/denied/inner.vorn");

  // With only sh granted, the error from lib.vorn disappears and the one for fs from inner.vorn
  // remains.
  Compiled granted = Compile("import granted");
  EXPECT_THAT(granted.diags(), ElementsAre("1:1: capability denied: package \"fs\"" + cap));

  Compiled full = Compile("import full");
  EXPECT_THAT(full.diags(), ElementsAre());
  // The program itself keeps every package, and the root is reset after the import.
  EXPECT_TRUE(env_->Has("sh"));
  EXPECT_TRUE(env_->PackageRoot.empty());
}

TEST_F(ImportTest, PackagesStayInsideTheirRoot) {
  InstallFakePackageManager();
  // The target really exists: "../../x.vorn" seen from pkgs/esc is this file. The import is thus
  // refused for leaving the package and not because nothing is there.
  dir_.Write("x.vorn", "pub fn x() { 1 }");
  dir_.Write("pkgs/esc/lib.vorn", "import \"../../x.vorn\"\npub fn f() { 1 }");
  Compiled c = Compile("import esc");
  EXPECT_THAT(c.diags(), ElementsAre("1:1: path import \"../../x.vorn\" escapes package root " +
                                     (dir_ / "pkgs/esc")));
  // Outside any package the same kind of import is allowed.
  dir_.Write("sub/y.vorn", "import \"../x.vorn\"\npub fn y() { 1 }");
  Compiled plain = Compile("import \"./sub/y.vorn\"");
  EXPECT_THAT(plain.diags(), ElementsAre());
}

TEST_F(ImportTest, SymlinksCannotLeadOutOfAPackage) {
  InstallFakePackageManager();
  dir_.Write("outside/secret.vorn", "pub fn s() { 1 }");
  dir_.Write("pkgs/sneaky/lib.vorn", "import \"./link.vorn\"\npub fn f() { 1 }");
  // The text "./link.vorn" stays inside the package and only the link's target lies outside, so
  // the containment check must resolve links before comparing. The message still quotes the path
  // as written.
  std::filesystem::create_symlink(dir_ / "outside/secret.vorn", dir_ / "pkgs/sneaky/link.vorn");
  Compiled c = Compile("import sneaky");
  EXPECT_THAT(c.diags(), ElementsAre("1:1: path import \"./link.vorn\" escapes package root " +
                                     (dir_ / "pkgs/sneaky")));
}

TEST(PathTest, CleanPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {".", "."},
      {"a/b/../c", "a/c"},
      {"/a//b/./c/", "/a/b/c"},
      {"/..", "/"},
      {"../a/..", ".."},
      {"a/../..", ".."},
      {"./x.vorn", "x.vorn"},
      {"/a/b/../../..", "/"},
  };
  // Each ".." removes the preceding component. A relative path keeps those left over, so "a/../.."
  // becomes "..", while an absolute path stops at "/", as "/a/b/../../../.." does.
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(PathTest, PathWithin) {
  EXPECT_TRUE(pathWithin("/pkg/a", "/pkg/a"));
  EXPECT_TRUE(pathWithin("/pkg/a", "/pkg/a/b/c.vorn"));
  EXPECT_TRUE(pathWithin("/pkg/a/", "/pkg/a/./b"));
  // Containment is decided by whole components: "/pkg/ab" shares the characters of "/pkg/a" but is
  // a sibling directory. Both sides are also normalized first, which is why "/pkg/a/../b" counts
  // as outside.
  EXPECT_FALSE(pathWithin("/pkg/a", "/pkg/ab"));
  EXPECT_FALSE(pathWithin("/pkg/a", "/pkg/a/../b"));
  EXPECT_TRUE(pathWithin("/", "/anything"));
}

TEST(PathTest, ValidPackageName) {
  // Dots within a name are accepted, even two in a row as in "a..b". The rejected list below
  // covers names that are only dots or start with a dot or hyphen, empty parts around a slash, and
  // characters such as spaces, backslashes, newlines and non-ASCII bytes.
  for (const char* ok : {"tool", "org/tool", "a.b", "my-pkg", "x_1", "A9", "a..b"}) {
    EXPECT_TRUE(ValidPackageName(ok)) << ok;
  }
  for (const char* bad : {"", "..", ".", "org/..", "/abs", "a//b", "a/", ".hidden", "-x", "a b",
                          "a\\b", "caf\xc3\xa9", "a\nb"}) {
    EXPECT_FALSE(ValidPackageName(bad)) << bad;
  }
}

}  // namespace
}  // namespace vorn::compile::testing
