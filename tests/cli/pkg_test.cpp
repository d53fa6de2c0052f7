// Projects and dependencies end to end: `init`, `get`, `install`, `list` and runs of a
// project with path and git dependencies (local bare repositories, the short form
// reaching them through a git `insteadOf` setting), the lock check before every run,
// capability grants of named packages, and `new` → `mod check` → `mod pack`.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "process.h"

namespace vorn::clitest {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test gets its own directory tree, which serves as home, Git host and workspace at once. The
// helpers take paths relative to it, while the program's messages are compared with absolute paths
// built by P.
class PkgCLI : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable, named string. root_
    // takes the path only after the directory exists; a failed assertion here ends SetUp and the
    // test body doesn't run.
    std::string tmpl = (fs::temp_directory_path() / "vorn_pkgcli_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ + "/home");
    // The short form owner/repo means https://10.255.255.1/owner/repo.git (the default git
    // host is a setting); git rewrites that to the local bare repositories. The address
    // guard passes the clone URL because the runs allow private networks.
    Write("home/.gitconfig",
          "[url \"file://" + root_ + "/remotes/\"]\n\tinsteadOf = https://10.255.255.1/\n");
  }
  void TearDown() override {
    // Passing an error_code selects the overload that reports failure instead of throwing, so
    // trouble while deleting the tree cannot turn a finished test into a failure.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  // Creates missing parent directories and replaces an existing file. The temporary stream closes
  // at the end of its statement, so the text is on disk before the next process starts. Binary
  // mode keeps the bytes exact, which the hash checks depend on.
  std::string Write(const std::string& rel, const std::string& text) const {
    fs::path p = P(rel);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // A file that cannot be opened yields an empty string rather than an error, so a comparison with
  // non-empty text also shows that the file exists.
  std::string Read(const std::string& rel) const {
    std::ifstream in(P(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Runs the program in `dir` with HOME inside the test's tree, so the Git rewrite from SetUp
  // applies and the clone cache under home/.vorn belongs to this test alone. Pass "0" as
  // allowPrivate to see private addresses refused.
  RunResult Vorn(const std::string& dir, std::vector<std::string> args,
                 const std::string& allowPrivate = "1") const {
    return RunVorn(RunSpec{std::move(args), P(dir),
                           {"HOME=" + P("home"), "VORN_GIT_HOST=10.255.255.1",
                            "VORN_NO_AUTO_FETCH=1", "GIT_CONFIG_NOSYSTEM=1",
                            "VORN_HTTP_ALLOW_PRIVATE=" + allowPrivate},
                           ""});
  }
  // The shell applies HOME and the identity options only to the first git of `cmd`. In a chain
  // such as `init && add && commit` the later ones run without them, which is why callers repeat
  // the identity before `commit`. The assertion leaves only this helper, not the calling test.
  void Git(const std::string& dir, const std::string& cmd) const {
    std::string full = "cd '" + P(dir) + "' && HOME='" + P("home") +
                       "' git -c user.email=t@t -c user.name=t " + cmd + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(full.c_str()), 0) << full;
  }
  // A bare repository remotes/<owner>/<repo>.git holding `files`, tagged `tag`.
  void MakeRepo(const std::string& owner, const std::string& repo,
                const std::vector<std::pair<std::string, std::string>>& files,
                const std::string& tag) {
    // The work directory is named after the repository alone, so repository names must differ
    // within a test even when their owners do.
    const std::string work = "work/" + repo;
    // The files go first because Write creates the directory that Git then changes into.
    for (const auto& [f, text] : files) Write(work + "/" + f, text);
    Git(work, "init -q -b main . && git add -A && git -c user.email=t@t -c user.name=t commit -qm init");
    // A tag needs a commit to point at, and the bare clone below copies only what exists by then,
    // so the order is commit, tag, clone.
    Git(work, "tag " + tag);
    fs::create_directories(P("remotes/" + owner));
    Git(".", "clone -q --bare '" + P(work) + "' '" + P("remotes/" + owner + "/" + repo + ".git") + "'");
  }

  // Absolute path of the test's tree without a trailing slash; P adds the separator.
  std::string root_;
};

TEST_F(PkgCLI, PathDependencyInstallRunAndTamper) {
  Write("libs/greet/lib.vorn", "pub fn hello(n) { return \"hello, \" + n }\n");
  Write("app/main.vorn", "import greet\nfn main() { println(greet.hello(\"vorn\")) }\n");
  // There is no manifest in app yet, so listing fails. After `init` the same command succeeds with
  // an empty list.
  RunResult r = Vorn("app", {"list"});
  EXPECT_EQ(r.code, 1);
  r = Vorn("app", {"init"});
  EXPECT_EQ(r.out, "wrote vorn.json\n");
  EXPECT_EQ(Vorn("app", {"init"}).err, "vorn.json already exists\n");
  EXPECT_EQ(Vorn("app", {"list"}).out, "(no dependencies)\n");
  r = Vorn("app", {"install"});
  EXPECT_EQ(r.out, "installed 0 package(s)\n");
  // The lock file is compared byte for byte: an installation without packages writes `null`, not
  // an empty array.
  EXPECT_EQ(Read("app/vorn.lock"), "{\n  \"version\": 1,\n  \"packages\": null\n}\n");

  // With no name given, the import name comes from the last part of the path, here greet. `list`
  // then shows the relative path resolved against app, as an absolute one.
  r = Vorn("app", {"get", "../libs/greet"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_EQ(Vorn("app", {"list"}).out, "greet\tpath:" + P("libs/greet") + "\tvendor/greet\n");
  r = Vorn("app", {"install"});
  EXPECT_THAT(r.out, StartsWith("installed 1 package(s)\n  greet  vendor/greet  sha256:"));
  r = Vorn("app", {"run", "main.vorn"});
  EXPECT_EQ(r.out, "hello, vorn\n");
  EXPECT_EQ(r.code, 0) << r.err;

  // One vendored byte changed: every run is refused until the next install.
  std::string text = Read("app/vendor/greet/lib.vorn");
  // Changing the `p` of `pub` to `P` keeps the file's length, so only a check of the contents can
  // notice it.
  text[0] = 'P';
  Write("app/vendor/greet/lib.vorn", text);
  r = Vorn("app", {"run", "main.vorn"});
  EXPECT_EQ(r.code, 1);
  // MatchesRegex must match the whole of stderr, so this also shows that nothing else was printed.
  // Each sum is cut to 13 hex digits, and the parentheses are escaped because they are literal
  // text.
  EXPECT_THAT(r.err, ::testing::MatchesRegex(
                         "vendor integrity: greet sum mismatch \\(vorn.lock has sha256:[0-9a-f]{13}…, "
                         "disk sha256:[0-9a-f]{13}…\\) — re-run: vorn install\n"));
  // Empty output shows that the refusal came before the script could print anything.
  EXPECT_EQ(r.out, "");
  // Installing again copies the unchanged source from libs/greet over the altered file, so the
  // same run works afterwards.
  ASSERT_EQ(Vorn("app", {"install"}).code, 0);
  EXPECT_EQ(Vorn("app", {"run", "main.vorn"}).out, "hello, vorn\n");
}

TEST_F(PkgCLI, GitDependencies) {
  // The tag carries a leading v and the manifest version does not. The lock file below records the
  // tag, while the constraint check further down compares the manifest's 1.2.0.
  MakeRepo("acme", "util",
           {{"vorn.json", R"({"name": "util", "version": "1.2.0"})"},
            {"lib.vorn", "pub fn twice(x) { return x * 2 }\n"}},
           "v1.2.0");
  Write("app/vorn.json", R"({"name": "app"})");
  Write("app/main.vorn", "import util\nfn main() { println(util.twice(21)) }\n");
  RunResult r = Vorn("app", {"get", "util", "acme/util@v1.2.0"}, "0");
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("util: git clone rejected: "));
  r = Vorn("app", {"get", "util", "acme/util@v1.2.0"});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_THAT(Read("app/vorn.lock"),
              HasSubstr("\"source\": \"git:https://10.255.255.1/acme/util.git@v1.2.0\",\n"
                        "      \"version\": \"v1.2.0\","));
  // Only the package's files are vendored, not the repository's metadata.
  EXPECT_FALSE(fs::exists(P("app/vendor/util/.git")));
  r = Vorn("app", {"run", "main.vorn"});
  EXPECT_EQ(r.out, "42\n");

  // A constraint the tagged manifest does not meet, and a tag that reads as an option.
  Write("app/vorn.json",
        R"({"deps": {"util": {"git": "https://10.255.255.1/acme/util.git", "tag": "v1.2.0", "version": "^2"}}})");
  // ^2 accepts versions from 2.0.0 up to but not including 3.0.0, so 1.2.0 fails although the tag
  // itself exists.
  EXPECT_EQ(Vorn("app", {"install"}).err,
            "util: package \"util\" version 1.2.0 does not satisfy constraint ^2\n");
  // The manifest is reset so that the unmet constraint on util cannot fail the next command before
  // it reaches its own error.
  Write("app/vorn.json", R"({"deps": {}})");
  // Everything after the @ is the tag, here `--upload-pack=touch`. Git would read a leading dash
  // as an option, so the name is refused with its own message instead of a clone error.
  r = Vorn("app", {"get", "x", "acme/util@--upload-pack=touch"});
  EXPECT_EQ(r.err, "x: git tag must not start with '-'\n");
  Write("app/vorn.json", R"({"deps": {}})");
  // The rewrite maps this to remotes/acme/missing.git, which was never made, so Git itself fails
  // and its exit status 128 is passed on in the message.
  r = Vorn("app", {"get", "y", "acme/missing@v1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("y: git clone: exit status 128\n"));
  // The failed clone left nothing in the cache: only the first repository's clone is there.
  int clones = 0;
  for (const auto& e : fs::directory_iterator(P("home/.vorn/cache/git"))) {
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(HasSubstr("tmp")));
    clones++;
  }
  // The one entry is util's clone. This count has to come before the next repository is fetched,
  // since a successful clone would add another entry.
  EXPECT_EQ(clones, 1);

  // A package from git may not reach outside its own copy through a path dependency.
  MakeRepo("acme", "evil",
           {{"vorn.json", R"({"name": "evil", "deps": {"secret": "../../../libs/secret"}})"},
            {"lib.vorn", "pub fn f() { 1 }\n"}},
           "v1");
  // The target really exists, so the refusal below is about where it lies and not about a missing
  // directory. Three steps up from app/vendor/evil lead to the root of the test's tree, and from
  // there to libs/secret.
  Write("libs/secret/lib.vorn", "pub fn s() { 1 }\n");
  Write("app/vorn.json", R"({"deps": {}})");
  r = Vorn("app", {"get", "evil", "acme/evil@v1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("secret: path dependency " + P("libs/secret") +
                                " lies outside the package that declares it"));
  EXPECT_FALSE(fs::exists(P("app/vendor/secret")));
}

TEST_F(PkgCLI, CapabilitiesOfNamedPackages) {
  Write("app/vorn.json", R"({"name": "app"})");
  Write("app/packages/reader/lib.vorn", "import fs\npub fn f() { 1 }\n");
  Write("app/packages/writer/lib.vorn",
        "pub fn save() { return csv.write(\"out.csv\", [[\"a\"]]) }\n"
        "pub fn text() { return csv.stringify([[\"a\", \"b\"]]) }\n");
  Write("app/a.vorn", "import reader\nfn main() { println(reader.f()) }\n");
  // reader has no manifest and so no grants. Its import of fs stands at the very start of the
  // file, hence the position 1:1 in the error.
  RunResult r = Vorn("app", {"run", "a.vorn"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr(P("app/packages/reader/lib.vorn") +
                               ":1:1: error: capability denied: package \"fs\" not available in this "
                               "module (declare capabilities in vorn.json)"));

  // text() is called before save() on purpose: `a,b` in the output shows that the package loads
  // and its harmless member works, and that the denial comes only when csv.write is called.
  Write("app/b.vorn", "import writer\nfn main() { println(writer.text())\n writer.save() }\n");
  r = Vorn("app", {"run", "b.vorn"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, StartsWith("a,b"));
  EXPECT_THAT(r.err, HasSubstr("capability denied: csv.write needs the \"fs\" capability "
                               "(declare capabilities in vorn.json)"));
  EXPECT_FALSE(fs::exists(P("app/out.csv")));

  // With the grant the member works; the user's own script never needed one.
  Write("app/packages/writer/vorn.json", R"({"capabilities": ["fs"]})");
  r = Vorn("app", {"run", "b.vorn"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The relative name out.csv resolves against the directory of the run, app, not against the
  // package's own directory.
  EXPECT_TRUE(fs::exists(P("app/out.csv")));
  Write("app/c.vorn", "fn main() { csv.write(\"own.csv\", [[\"x\"]]) }\n");
  EXPECT_EQ(Vorn("app", {"run", "c.vorn"}).code, 0);
  EXPECT_TRUE(fs::exists(P("app/own.csv")));

  // Each named package is judged by its own grants: an ungranted package importing the
  // granted writer does not take the writer's grant away, nor gain it.
  fs::remove(P("app/out.csv"));
  // outer gets no vorn.json and therefore no grants, while writer keeps the fs grant written
  // above.
  Write("app/packages/outer/lib.vorn",
        "import writer\npub fn go() { return writer.save() }\n"
        "pub fn mine() { return csv.write(\"outer.csv\", [[\"o\"]]) }\n");
  // go() runs first because mine() ends the script with an error; in the opposite order writer's
  // file would never be written.
  Write("app/d.vorn", "import outer\nfn main() { outer.go()\n outer.mine() }\n");
  r = Vorn("app", {"run", "d.vorn"});
  EXPECT_EQ(r.code, 1);
  // out.csv from the earlier run was deleted above, so finding it here proves that this run wrote
  // it through writer, even though the caller was the ungranted outer.
  EXPECT_TRUE(fs::exists(P("app/out.csv")));
  EXPECT_FALSE(fs::exists(P("app/outer.csv")));
  EXPECT_THAT(r.err, HasSubstr("capability denied: csv.write needs the \"fs\" capability"));
}

// A failed `get` leaves the project as it was: no manifest where there was none, and an
// existing manifest, lock file and vendor directory unchanged, so later commands work.
TEST_F(PkgCLI, FailedGetLeavesTheProjectAsItWas) {
  Write("libs/good/lib.vorn", "pub fn f() { return 1 }\n");
  // The directory exists but has no lib.vorn, so it fails later than a path that is no directory
  // at all.
  Write("libs/noentry/README.md", "no script here\n");
  // Both directories must exist beforehand because they are the working directories of the runs,
  // and no Write call has created them yet.
  fs::create_directories(P("fresh"));
  fs::create_directories(P("app"));
  RunResult r = Vorn("fresh", {"get", "foo", "../nowhere"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "foo: path dep \"foo\" not a directory: " + P("nowhere") + "\n");
  // An empty directory rules out a manifest, a lock file, a vendor directory and a staging
  // directory in a single check.
  EXPECT_TRUE(fs::is_empty(P("fresh")));

  ASSERT_EQ(Vorn("app", {"get", "../libs/good"}).code, 0);
  // These snapshots follow one successful `get`, so each failure below is measured against a
  // project that has something to lose.
  const std::string manifest = Read("app/vorn.json");
  const std::string lock = Read("app/vorn.lock");
  // `err` is only the beginning of the expected message. The cases cover a missing directory, a
  // reserved name, a package without an entry script, and the same broken package under the name
  // of the installed one, which must not replace it.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"get", "foo", "../nowhere"}, "foo: path dep \"foo\" not a directory: " + P("nowhere")},
      {{"get", "json", "../libs/good"},
       "\"json\" is reserved (stdlib or prelude) — choose another import name"},
      {{"get", "../libs/noentry"}, "noentry: "},
      {{"get", "good", "../libs/noentry"}, "good: "},
  };
  for (const Case& c : cases) {
    r = Vorn("app", c.args);
    EXPECT_EQ(r.code, 1) << c.args[1];
    EXPECT_THAT(r.err, StartsWith(c.err)) << c.args[1];
    EXPECT_EQ(Read("app/vorn.json"), manifest) << c.args[1];
    EXPECT_EQ(Read("app/vorn.lock"), lock) << c.args[1];
    EXPECT_TRUE(fs::exists(P("app/vendor/good/lib.vorn"))) << c.args[1];
    // The staging directory must be gone as well, not just the vendored files intact.
    EXPECT_FALSE(fs::exists(P("app/.vorn-vendor-stage"))) << c.args[1];
  }
  // A final installation finds exactly one package, so none of the failed names stayed in the
  // manifest.
  r = Vorn("app", {"install"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("installed 1 package(s)\n"));
}

TEST_F(PkgCLI, NewModuleCheckAndPack) {
  // The directory keeps the spelling Greeter, while the module name becomes greeter, as the check
  // report and the archive name below show.
  RunResult r = Vorn(".", {"new", "module", "Greeter"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "created " + P("Greeter") +
                       "\n  next: edit lib.vorn · vorn mod check · share via path or git\n");
  EXPECT_EQ(Vorn(".", {"new", "module", "Greeter"}).err,
            P("Greeter") + " already exists (use --force)\n");
  EXPECT_EQ(Vorn(".", {"new", "service", "x"}).err, "unknown kind \"service\" (want module, app, or cli)\n");

  r = Vorn(".", {"mod", "check", "Greeter", "--tests"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, StartsWith("module greeter  ok\n  dir      " + P("Greeter") +
                                "\n  version  0.1.0\n  entry    " + P("Greeter/lib.vorn") +
                                "\n  exports  hello, greet\n"));
  EXPECT_THAT(r.out, HasSubstr("  warn: 1 test file(s) — run: vorn test Greeter\n"));
  EXPECT_THAT(r.out, HasSubstr("\n== tests ==\n"));

  r = Vorn(".", {"mod", "pack", "Greeter"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "packed " + P("greeter-0.1.0.vornpkg.zip") + "\n");
  // Zip files begin with the bytes PK, which is enough to tell that an archive was written and not
  // just a message printed.
  EXPECT_EQ(Read("greeter-0.1.0.vornpkg.zip").substr(0, 2), "PK");
  // Packed from inside the package, twice: the archive never holds itself.
  for (int run = 0; run < 2; run++) {
    r = Vorn("Greeter", {"mod", "pack"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "packed " + P("Greeter/greeter-0.1.0.vornpkg.zip") + "\n");
    // Zip stores entry names uncompressed, so a search of the raw bytes would find an archive
    // packed into itself. The second pass matters most, because by then the first archive already
    // lies in the directory being packed.
    EXPECT_EQ(Read("Greeter/greeter-0.1.0.vornpkg.zip").find("vornpkg"), std::string::npos) << run;
  }

  // Without `pub` the only function is private, so the module exports nothing and fails both the
  // check and the packing.
  Write("Greeter/lib.vorn", "fn main() { 1 }\n");
  r = Vorn(".", {"mod", "check", "Greeter"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "module check failed\n");
  EXPECT_THAT(r.out, HasSubstr("  error: module exports nothing"));
  r = Vorn(".", {"mod", "pack", "Greeter", "-o", "bad.zip"});
  EXPECT_THAT(r.err, StartsWith("package invalid — fix: vorn mod check\n"));
  // Packing validates first, so an invalid package leaves no output file behind.
  EXPECT_FALSE(fs::exists(P("bad.zip")));

  r = Vorn(".", {"new", "app", "tool-x"});
  ASSERT_EQ(r.code, 0) << r.err;
  // A hyphen cannot stay in the name, so tool-x greets as tool_x while its directory keeps the
  // hyphen.
  EXPECT_EQ(Vorn("tool-x", {"run", "main.vorn"}).out, "hello from tool_x\n");

  // `ctl` is accepted as a kind too and gives a command-line tool.
  ASSERT_EQ(Vorn(".", {"new", "ctl", "ops"}).code, 0);
  // Arguments after the `--` go to the script. Without it `--help` would be an argument of vorn
  // itself.
  r = Vorn("ops", {"run", "main.vorn", "--", "--help"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("ops — Vorn CLI\n"));
  r = Vorn("ops", {"run", "main.vorn", "--", "greet", "Ada", "--env", "prod"});
  EXPECT_EQ(r.out, "hello, Ada (prod)\n");
  EXPECT_EQ(Vorn("ops", {"run", "main.vorn", "--", "version"}).out, "ops 0.1.0\n");
}


// The commands a README shows: each line of its sh blocks (a trailing "# …" comment
// dropped) and each inline code span that is a vorn command.
std::vector<std::string> ReadmeCommands(const std::string& readme) {
  std::vector<std::string> cmds;
  std::istringstream in(readme);
  bool inSh = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("```")) {
      // Only an opening fence marked sh turns collection on. A closing fence is a bare ``` and
      // differs from it, so the same comparison turns it off again.
      inSh = line == "```sh";
      continue;
    }
    if (inSh) {
      // Two spaces before the # are required, so a # directly after a word or a single space stays
      // part of the command.
      if (size_t hash = line.find("  #"); hash != std::string::npos) line.erase(hash);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      if (!line.empty()) cmds.push_back(line);
      continue;
    }
    // One line can hold several spans. Commands are collected in the order they appear, which
    // matters because later ones may depend on what earlier ones installed.
    for (size_t at = line.find("`vorn "); at != std::string::npos; at = line.find("`vorn ", at)) {
      size_t end = line.find('`', at + 1);
      cmds.push_back(line.substr(at + 1, end - at - 1));
      at = end + 1;
    }
  }
  return cmds;
}

// The text of the README's vorn code block.
std::string ReadmeScript(const std::string& readme) {
  size_t at = readme.find("```vorn\n");
  if (at == std::string::npos) return "";
  // Skips the opening fence, which is 8 characters long: three backticks, `vorn` and the newline.
  // The text then runs up to the next fence.
  at += 8;
  return readme.substr(at, readme.find("```", at) - at);
}

// Splits on white space only and knows no shell quoting, so a README command with a quoted
// argument would come apart into several words.
std::vector<std::string> Words(const std::string& command) {
  std::istringstream in(command);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Every template is in `vorn fmt`'s layout, and every command its README shows works
// as shown, run in order: the module from a consumer project (by path, then by a
// tagged git release), the application and the command-line tool in their own
// directories.
TEST_F(PkgCLI, EveryTemplateWorksAsItsReadmeShows) {
  // Ties one README command to its directory and to a check of its output. The exit code and
  // stderr are checked in the loop below for each of them.
  struct Expect {
    std::string command;  // as the README shows it, placeholders filled
    std::string dir;      // where it runs
    std::function<void(const RunResult&)> check;
  };
  auto out = [](std::string want) {
    // The expected text is captured by value because the checker is stored and called long after
    // `out` has returned.
    return [want](const RunResult& r) { EXPECT_EQ(r.out, want); };
  };
  auto startsWith = [](std::string want) {
    return [want](const RunResult& r) { EXPECT_THAT(r.out, StartsWith(want)); };
  };
  ASSERT_EQ(Vorn(".", {"new", "module", "My-Lib"}).code, 0);
  ASSERT_EQ(Vorn(".", {"new", "app", "tool-x"}).code, 0);
  ASSERT_EQ(Vorn(".", {"new", "cli", "Ops"}).code, 0);
  RunResult fmt = Vorn(".", {"fmt", "--check", "My-Lib", "tool-x", "Ops"});
  EXPECT_EQ(fmt.code, 0) << fmt.out << fmt.err;

  // The tagged release the module's README tells consumers to get.
  fs::create_directories(P("work"));
  // The repository is made from a copy so that no .git directory appears in My-Lib itself, which
  // is also used as a path dependency and packed.
  fs::copy(P("My-Lib"), P("work/My-Lib"), fs::copy_options::recursive);
  Git("work/My-Lib", "init -q -b main . && git add -A && git -c user.email=t@t -c user.name=t commit -qm init");
  Git("work/My-Lib", "tag v0.1.0");
  fs::create_directories(P("remotes/you"));
  // The bare repository keeps the spelling My-Lib, since the README's short form names it that
  // way. The import name my_lib is given separately.
  Git(".", "clone -q --bare '" + P("work/My-Lib") + "' '" + P("remotes/you/My-Lib.git") + "'");
  // The consumer starts without a manifest; the first `get` creates it.
  fs::create_directories(P("consumer"));

  const std::string cliReadme = Read("Ops/README.md");
  size_t cliLines = 0;
  // The line count comes from the generated README, so editing the template does not break the
  // expectation for the `lines` command.
  for (char c : cliReadme) cliLines += c == '\n';
  struct Template {
    std::string dir;
    std::vector<std::pair<std::string, std::string>> placeholders;
    std::vector<Expect> expects;
  } templates[] = {
      {"My-Lib",
       {},
       {{"vorn get my_lib " + P("My-Lib"), "consumer", out("ok\n")},
        {"vorn get my_lib 10.255.255.1/you/My-Lib@v0.1.0", "consumer", out("ok\n")},
        {"vorn install", "consumer", startsWith("installed 1 package(s)\n  my_lib  vendor/my_lib  ")},
        {"vorn mod check", "My-Lib", startsWith("module my_lib  ok\n")},
        {"vorn mod check --tests", "My-Lib",
         [](const RunResult& r) { EXPECT_THAT(r.out, HasSubstr("2 passed, 0 failed")); }},
        {"vorn mod pack", "My-Lib", out("packed " + P("My-Lib/my_lib-0.1.0.vornpkg.zip") + "\n")}}},
      {"tool-x",
       {{"<module>", "my_lib"}, {"<path|git>", P("My-Lib")}},
       {{"vorn run main.vorn", "tool-x", out("hello from tool_x\n")},
        {"vorn get my_lib " + P("My-Lib"), "tool-x", out("ok\n")},
        {"vorn install", "tool-x", startsWith("installed 1 package(s)\n  my_lib  vendor/my_lib  ")}}},
      {"Ops",
       {},
       {{"vorn run main.vorn -- --help", "Ops", startsWith("ops — Vorn CLI\n\nUsage: main.vorn ")},
        {"vorn run main.vorn -- greet Ada --env prod", "Ops", out("hello, Ada (prod)\n")},
        {"vorn run main.vorn -- lines README.md", "Ops",
         out("README.md: " + std::to_string(cliLines) + " lines\n")},
        {"vorn run main.vorn -- shell -- uname -s", "Ops", out("Linux\n")}}},
  };
  for (const Template& t : templates) {
    SCOPED_TRACE(t.dir);
    std::vector<std::string> commands = ReadmeCommands(Read(t.dir + "/README.md"));
    ASSERT_FALSE(commands.empty());
    for (std::string command : commands) {
      for (const auto& [from, to] : t.placeholders) {
        // Replaces the first occurrence in a command; commands without the placeholder pass
        // through unchanged.
        if (size_t at = command.find(from); at != std::string::npos) command.replace(at, from.size(), to);
      }
      const Expect* e = nullptr;
      for (const Expect& x : t.expects) {
        if (x.command == command) e = &x;
      }
      if (e == nullptr) {
        // A README command without an expectation fails the test, so a new line in a template
        // needs an entry in the table. The loop goes on so that the remaining commands are still
        // checked.
        ADD_FAILURE() << "no expectation for the README command: " << command;
        continue;
      }
      std::vector<std::string> words = Words(command);
      // The first word is the program name, which the Vorn helper supplies itself.
      words.erase(words.begin());
      RunResult r = Vorn(e->dir, words);
      EXPECT_EQ(r.code, 0) << command << "\n" << r.err;
      EXPECT_EQ(r.err, "") << command;
      e->check(r);
    }
  }
  // The module README's script, run in the consumer project that got the module.
  std::string script = ReadmeScript(Read("My-Lib/README.md"));
  ASSERT_FALSE(script.empty());
  // The README commands have run by now, so my_lib is installed in consumer, last fetched from the
  // tagged repository and not from the path.
  Write("consumer/main.vorn", script);
  RunResult r = Vorn("consumer", {"run", "main.vorn"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "hello, world from my_lib\nhello, world from my_lib!\n");
}

// A static file server on 127.0.0.1 (Python's http.server) for the URL sources.
class FileServer {
 public:
  // Port 0 lets the system pick a free port, so tests running side by side do not collide.
  // Python's -u turns off output buffering; otherwise the startup line with the chosen port could
  // stay in the buffer and never reach the pipe.
  explicit FileServer(const std::string& dir)
      : child_(RunSpec{{"-u", "-m", "http.server", "--bind", "127.0.0.1", "0", "--directory", dir},
                       "",
                       {},
                       "",
                       "/usr/bin/python3"}) {
    // The startup line ends in `) ...`, so waiting for that ensures the port number before it has
    // arrived in full.
    child_.ReadUntil([](const std::string& out, const std::string&) {
                       return out.find(") ...") != std::string::npos;
                     },
                     std::chrono::seconds(10));
    const std::string& out = child_.out();
    size_t at = out.find("port ");
    // The number starts 5 characters after the match, past `port ` with its space, and atoi stops
    // at the first character that is not a digit.
    if (at != std::string::npos) port_ = std::atoi(out.c_str() + at + 5);
  }
  ~FileServer() { child_.Kill(); }
  std::string URL(const std::string& file) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + file;
  }
  int port() const { return port_; }

 private:
  Child child_;
  // Stays 0 when no startup line was seen; the test checks this before it builds a URL.
  int port_ = 0;
};

TEST_F(PkgCLI, URLDependenciesAndHostileArchives) {
  Write("src/pkg-2.0/vorn.json", R"({"name": "webby", "version": "2.0.0"})");
  Write("src/pkg-2.0/lib.vorn", "pub fn hi() { return \"hi from the web\" }\n");
  // A name beyond ASCII installs whatever the locale of the run.
  Write("src/pkg-2.0/donn\xc3\xa9" "es/caf\xc3\xa9.txt", "caf\xc3\xa9");
  // Archives made with Python's tarfile: a good one under one top directory, one with a
  // name that climbs out, one holding a symbolic link.
  const std::string py =
      "import tarfile, io, sys\n"
      "d = sys.argv[1]\n"
      "with tarfile.open(d + '/srv/good.tar.gz', 'w:gz') as t: t.add(d + '/src/pkg-2.0', 'pkg-2.0')\n"
      "def one(path, info, data=b''):\n"
      "  with tarfile.open(path, 'w') as t: t.addfile(info, io.BytesIO(data))\n"
      "i = tarfile.TarInfo('../evil'); i.size = 1; one(d + '/srv/climb.tar', i, b'x')\n"
      "i = tarfile.TarInfo('lib.vorn'); i.type = tarfile.SYMTYPE; i.linkname = '/etc/passwd'\n"
      "one(d + '/srv/link.tar', i)\n"
      "i = tarfile.TarInfo('lib.vorn'); i.type = tarfile.CONTTYPE; i.size = 1; one(d + '/srv/contiguous.tar', i, b'x')\n"
      "import zipfile\n"
      "with zipfile.ZipFile(d + '/srv/zippy.zip', 'w') as z:\n"
      "  z.writestr('zippy-1.0/vorn.json', '{\"name\": \"zippy\", \"version\": \"1.0.0\"}')\n"
      "  z.writestr('zippy-1.0/lib.vorn', 'pub fn hi() { return 1 }')\n"
      "  z.writestr('zippy-1.0/\\u65e5\\u672c/caf\\u00e9.txt', 'z')\n";
  Write("make.py", py);
  // The script writes its archives into srv and does not create it, so the directory must exist
  // before the script runs.
  fs::create_directories(P("srv"));
  ASSERT_EQ(std::system(("python3 '" + P("make.py") + "' '" + root_ + "'").c_str()), 0);
  FileServer server(P("srv"));
  ASSERT_NE(server.port(), 0);

  Write("app/main.vorn", "import webby\nfn main() { println(webby.hi()) }\n");
  RunResult r = Vorn("app", {"get", "webby", server.URL("good.tar.gz")});
  ASSERT_EQ(r.code, 0) << r.err;
  // For an archive the recorded version comes from the package's manifest, 2.0.0, where a Git
  // dependency records its tag.
  EXPECT_THAT(Read("app/vorn.lock"),
              HasSubstr("\"source\": \"url:" + server.URL("good.tar.gz") +
                        "\",\n      \"version\": \"2.0.0\","));
  EXPECT_EQ(Vorn("app", {"run", "main.vorn"}).out, "hi from the web\n");
  // The archive's top directory pkg-2.0 is stripped. The literal is split after \xa9 because a hex
  // escape takes in all hex digits that follow, and the `e` of `es` would become part of it.
  EXPECT_EQ(Read("app/vendor/webby/donn\xc3\xa9" "es/caf\xc3\xa9.txt"), "caf\xc3\xa9");
  r = Vorn("app", {"get", "zippy", server.URL("zippy.zip")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Read("app/vendor/zippy/\xe6\x97\xa5\xe6\x9c\xac/caf\xc3\xa9.txt"), "z");
  // Downloaded once: the cached archive serves the next installation.
  fs::remove(P("srv/good.tar.gz"));
  // The archive is no longer on the server, so a second download would end in a 404.
  r = Vorn("app", {"install"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Vorn("app", {"run", "main.vorn"}).out, "hi from the web\n");
  const std::string lock = Read("app/vorn.lock");

  struct Case {
    std::string file, want;
  };
  // The messages quote the tar type in two ways: the symbolic link as the character 2, the
  // contiguous file as 55, which is the code of the character 7.
  const std::vector<Case> cases = {
      {"climb.tar", "x: illegal path traversal in archive: \"../evil\"\n"},
      {"link.tar", "x: illegal entry type in tar: lib.vorn (\"2\")\n"},
      {"contiguous.tar", "x: unsupported tar type 55 for lib.vorn\n"},
      {"missing.zip", "x: download " + server.URL("missing.zip") + ": HTTP 404\n"},
  };
  for (const Case& c : cases) {
    // Each case starts from a manifest that names only webby, which the cache can still serve, so
    // the error can only come from x.
    Write("app/vorn.json", R"({"deps": {"webby": ")" + server.URL("good.tar.gz") + R"("}})");
    r = Vorn("app", {"get", "x", server.URL(c.file)});
    EXPECT_EQ(r.err, c.want) << c.file;
    // The lock file still equals the snapshot that lists webby and zippy, so a failed `get` does
    // not rewrite it even when the manifest has fewer entries.
    EXPECT_EQ(Read("app/vorn.lock"), lock);
    // This is where `../evil` would land if it were resolved from the project directory.
    EXPECT_FALSE(fs::exists(P("evil")));
    EXPECT_FALSE(fs::exists(P("app/vendor/x")));
  }
  // Only loopback is allowed by default: a private address is refused before any request.
  Write("app/vorn.json", R"({"deps": {}})");
  // No server is needed at this address because the refusal comes before a connection is tried.
  r = Vorn("app", {"get", "y", "http://10.255.255.1/pkg.zip"}, "0");
  EXPECT_THAT(r.err, StartsWith("y: download rejected: blocked address 10.255.255.1"));
}

}  // namespace
}  // namespace vorn::clitest
