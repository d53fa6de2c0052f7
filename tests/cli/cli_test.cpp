// The `vorn` executable driven from outside: exit codes, standard output and
// standard error of the dispatcher, script runs, check, fmt and watch mode.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "process.h"
#include "vorn/fmt_cmd.h"

namespace vorn::clitest {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives each test a fresh directory that is also vorn's working directory, so scripts can be named
// relatively and messages compared with exact text. Write and Read take names below that
// directory; Vorn starts the executable there and returns its exit code and both output streams.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vorn-cli-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and tmpl
    // holds the real name afterwards. A failed assertion here makes GoogleTest skip the test body.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Creates the parent directories first, so tests can name nested files directly. An existing
  // file is truncated, which keeps its inode and mode. The stream closes on return, so a following
  // Vorn call sees the whole text.
  void Write(const std::string& name, const std::string& text) const {
    fs::create_directories(fs::path(Path(name)).parent_path());
    std::ofstream f(Path(name), std::ios::binary);
    f << text;
  }

  // A file that cannot be opened reads as an empty string and does not fail the test by itself.
  std::string Read(const std::string& name) const {
    std::ifstream f(Path(name), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  // Runs vorn in the test's directory.
  RunResult Vorn(std::vector<std::string> args, std::vector<std::string> env = {},
                 std::string stdin_text = "") const {
    // RunSpec is filled by position: arguments, working directory, environment entries, standard
    // input. Tests that start another program build their own RunSpec and set its program field.
    return RunVorn(RunSpec{std::move(args), dir_, std::move(env), std::move(stdin_text)});
  }

  // Set only after mkdtemp has succeeded; empty before that.
  std::string dir_;
};

std::string Program(const std::string& body) { return "fn main() {\n" + body + "}\n"; }

TEST_F(CliTest, HelloExample) {
  std::string hello = std::string(VORN_SOURCE_DIR) + "/examples/hello.vorn";
  RunResult r = Vorn({hello});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "hello, world\n");
  EXPECT_EQ(r.err, "");

  RunResult named = Vorn({"run", hello, "vorn"});
  EXPECT_EQ(named.code, 0);
  EXPECT_EQ(named.out, "hello, vorn\n");
}

TEST_F(CliTest, EveryExampleRunsAndChecks) {
  int seen = 0;
  for (const auto& e : fs::directory_iterator(std::string(VORN_SOURCE_DIR) + "/examples")) {
    if (e.path().extension() != ".vorn") continue;
    seen++;
    RunResult run = Vorn({e.path().string()});
    EXPECT_EQ(run.code, 0) << e.path() << "\n" << run.err;
    EXPECT_FALSE(run.out.empty()) << e.path();
    RunResult check = Vorn({"check", e.path().string()});
    EXPECT_EQ(check.code, 0) << e.path() << "\n" << check.err;
    // The exact line also rules out type warnings, which would add a count after the file name.
    EXPECT_EQ(check.out, "ok    " + e.path().string() + "\n");
    RunResult fmt = Vorn({"fmt", "--check", e.path().string()});
    EXPECT_EQ(fmt.code, 0) << e.path() << " is not in canonical layout\n" << fmt.out;
  }
  // Keeps the loop from passing merely because it found nothing to examine.
  EXPECT_GE(seen, 4);
}

TEST_F(CliTest, ScriptArguments) {
  Write("args.vorn", Program("    say(args)\n"));
  Write("legacy.kelt", Program("    say(args)\n"));
  struct Case {
    std::vector<std::string> words;
    std::string out;
  };
  // The list starts with the script's name as typed, so ./args.vorn keeps its prefix. One --
  // directly after the script is dropped; in the third case -x and the second -- still reach the
  // program. The word run may be left out for both file extensions.
  const Case cases[] = {
      {{"args.vorn", "a", "b"}, "[args.vorn, a, b]\n"},
      {{"run", "args.vorn", "a", "b"}, "[args.vorn, a, b]\n"},
      {{"run", "./args.vorn", "--", "-x", "--", "y"}, "[./args.vorn, -x, --, y]\n"},
      {{"legacy.kelt", "k"}, "[legacy.kelt, k]\n"},
  };
  for (const Case& c : cases) {
    RunResult r = Vorn(c.words);
    EXPECT_EQ(r.code, 0) << c.words[0] << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.words[0];
  }
}

TEST_F(CliTest, ExitCodes) {
  struct Case {
    std::string name;
    std::string body;
    int code;
    std::string err;  // a part of standard error; empty means none at all
  };
  // A returned Ok ends with 0 and a returned Err with 1, the error value being printed on standard
  // error. A nonzero cli.exit also leaves a line there, such as exit 3, while cli.exit(0) is
  // silent.
  const Case cases[] = {
      {"ok", "    say(\"fine\")\n", 0, ""},
      {"ok_result", "    return Ok(1)\n", 0, ""},
      {"err_result", "    return Err(Error.new(\"boom\"))\n", 1,
       "Error{message: boom, kind: user, code: null, cause: null, at: null}\n"},
      {"exit3", "    cli.exit(3)\n", 3, "exit 3\n"},
      {"exit0", "    cli.exit(0)\n", 0, ""},
      {"exit42", "    cli.exit(42)\n", 42, "exit 42\n"},
      {"die", "    cli.die(\"bad input\")\n", 1, "bad input\nbad input\n"},
  };
  for (const Case& c : cases) {
    Write(c.name + ".vorn", Program(c.body));
    RunResult r = Vorn({c.name + ".vorn"});
    EXPECT_EQ(r.code, c.code) << c.name;
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << c.name;
    } else {
      EXPECT_EQ(r.err, c.err) << c.name;
    }
  }
}

TEST_F(CliTest, RuntimeErrorNamesFileLineAndStack) {
  Write("crash.vorn",
        "fn helper(xs) {\n    return xs[5]\n}\n\nfn main() {\n    helper([1, 2])\n}\n");
  RunResult r = Vorn({"crash.vorn"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // The message names the file by its resolved path. Without canonical the comparison would fail
  // where the temporary directory is reached through a symbolic link.
  std::string file = fs::canonical(Path("crash.vorn")).string();
  EXPECT_THAT(r.err, StartsWith(file + ":2: index 5 out of range (list has 2 elements)\n"));
  EXPECT_THAT(r.err, AllOf(HasSubstr("stack:\n"), HasSubstr(file + ":2 in helper\n"),
                           HasSubstr(file + ":6 in main\n")));
}

TEST_F(CliTest, CompileProblemsAreReportedNotRun) {
  // The helper would print a word if it ran, so empty standard output shows that nothing was
  // executed. An absent main has no place of its own in the text and is reported at 1:1.
  Write("nomain.vorn", "fn helper() {\n    say(\"never\")\n}\n");
  RunResult r = Vorn({"nomain.vorn"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr(":1:1: error: no main function"));

  Write("broken.vorn", "fn main() {\n    say(\n}\n");
  RunResult b = Vorn({"broken.vorn"});
  EXPECT_EQ(b.code, 1);
  EXPECT_THAT(b.err, HasSubstr("broken.vorn:3:1: error: expected expression, got }"));
}

TEST_F(CliTest, UsageErrorsExitTwo) {
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  // Exit code 2 marks a wrong command line, as opposed to 1 for a failed script or check. An
  // unknown flag is reported ahead of the file: missing.vorn does not exist, yet the message
  // speaks only of -x. A known flag without a path, as in check -t, gets the plain usage text.
  const Case cases[] = {
      {{"run"}, "usage: vorn run <file.vorn>\n"},
      {{"check"}, "usage: vorn check <file.vorn|dir>… [--types] [--strict]\n"},
      {{"check", "-t"}, "usage: vorn check <file.vorn|dir>… [--types] [--strict]\n"},
      {{"check", "-x", "missing.vorn"},
       "unknown flag \"-x\"\nusage: vorn check <file.vorn|dir>… [--types] [--strict]\n"},
      {{"fmt"}, "usage: vorn fmt [--check] <file.vorn|dir>…\n"},
      {{"fmt", "--check", "-c"}, "usage: vorn fmt [--check] <file.vorn|dir>…\n"},
      {{"mcp", "serve"}, "usage: vorn mcp serve <file.vorn>\n"},
      {{"mcp", "list", "x.vorn"}, "usage: vorn mcp serve <file.vorn>\n"},
      {{"profile"}, "usage: vorn profile <file.vorn>\n"},
      {{"debug"}, "usage: vorn debug [--dap] [file.vorn]\n"},
      {{"debug", "--verbose", "x.vorn"},
       "unknown flag \"--verbose\"\nusage: vorn debug [--dap] [file.vorn]\n"},
      {{"get"},
       "usage: vorn get <name> [path|git|url]\n  vorn get greeter ./packages/greeter\n"
       "  vorn get util github.com/vorn-lang/util@v1.0.0\n"},
  };
  for (const Case& c : cases) {
    RunResult r = Vorn(c.words);
    EXPECT_EQ(r.code, 2) << c.words[0];
    EXPECT_EQ(r.err, c.err) << c.words[0];
    EXPECT_EQ(r.out, "") << c.words[0];
  }
}

TEST_F(CliTest, UnknownCommands) {
  struct Case {
    std::string word;
    std::string err;
  };
  // Some words get a suggestion, the others just a pointer to help. The word is quoted with
  // escapes, so the quotes and the line break in the say case stay within one line of the message.
  // A name such as script.py does not count as a script and is treated as a command word.
  const Case cases[] = {
      {"typecheck", "unknown command \"typecheck\" — did you mean:\n  vorn check --types\n"},
      {"format", "unknown command \"format\" — did you mean:\n  vorn fmt\n"},
      {"login",
       "unknown command \"login\" — did you mean:\n"
       "  vorn registry keygen <name>  (Vorn uses ed25519 keys, not login)\n"},
      {"shell", "unknown command \"shell\" — did you mean:\n  vorn  (REPL)\n"},
      {"docs",
       "unknown command \"docs\" — did you mean:\n"
       "  vorn doc <path>  (or visit: https://vorn-lang.org/docs.html)\n"},
      {"site", "unknown command \"site\" — did you mean:\n  visit: https://vorn-lang.org\n"},
      {"frobnicate", "unknown command \"frobnicate\"\nrun: vorn help\n"},
      // Words are compared exactly: case and whole word matter.
      {"Format", "unknown command \"Format\"\nrun: vorn help\n"},
      {"HELP", "unknown command \"HELP\"\nrun: vorn help\n"},
      {"say\"hi\"\n", "unknown command \"say\\\"hi\\\"\\n\"\nrun: vorn help\n"},
      {"script.py", "unknown command \"script.py\"\nrun: vorn help\n"},
  };
  for (const Case& c : cases) {
    RunResult r = Vorn({c.word});
    EXPECT_EQ(r.code, 2) << c.word;
    EXPECT_EQ(r.err, c.err) << c.word;
    EXPECT_EQ(r.out, "") << c.word;
  }
}

TEST_F(CliTest, HelpAndVersion) {
  for (const char* word : {"version", "-v", "--version"}) {
    RunResult r = Vorn({word});
    EXPECT_EQ(r.code, 0) << word;
    EXPECT_EQ(r.out, "vorn 0.6.2\n") << word;
    EXPECT_EQ(r.err, "") << word;
  }
  // The text is captured once, and the two flags below must repeat it byte for byte.
  RunResult help = Vorn({"help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_THAT(help.out, StartsWith("vorn — "));
  EXPECT_THAT(help.out, EndsWith("\n"));
  for (const char* word : {"-h", "--help"}) {
    RunResult r = Vorn({word});
    EXPECT_EQ(r.code, 0) << word;
    EXPECT_EQ(r.out, help.out) << word;
  }
  // The sections come in order, each line of a section indented by two spaces.
  size_t at = 0;
  for (const char* heading : {"\n\nLanguage:\n", "\n\nConcurrency (default — not asyncio):\n",
                              "\n\nFine-tune (private by default — data stays local):\n",
                              "\n\nPackages & modules (for other developers):\n",
                              "\n\nRegistry (public packages with ed25519 signing):\n"}) {
    // Each search begins one character past the previous match, so a heading that stands too early
    // in the text is not found and the assertion ends the test.
    size_t found = help.out.find(heading, at);
    ASSERT_NE(found, std::string::npos) << heading;
    at = found + 1;
  }
  // The leading line break and two blanks pin a form to the start of an indented line, and the
  // blank or line break after it keeps a longer form from matching.
  for (const char* form :
       {"\n  vorn run <file.vorn> [--watch] ", "\n  vorn build [dir] [entry] [-o out] ",
        "\n  vorn check <file|dir>… [--types] [--strict] ",
        "\n  vorn fmt [--check] <file.vorn|dir>… ", "\n  vorn debug [--dap] [file.vorn] ",
        "\n  vorn gen \"task\" [-o out.vorn] [--run] ",
        "\n  vorn train offline -o vorn-airgap --expand ", "\n  vorn init | get | install | list ",
        "\n  vorn registry trust-rotate <ns> <new-pubkey> [--retire old]\n",
        "\n  vorn publish [--key name] ", "\n  VORN_WORKERS=N "}) {
    EXPECT_THAT(help.out, HasSubstr(form));
  }
}

TEST_F(CliTest, NoArgumentsAndReplStartTheSameRepl) {
  // The input holds no :quit, so the end of standard input has to close the session with code 0.
  // The second line reads the x bound by the first, which shows that names last from one entry to
  // the next: 20 + 22 gives 42.
  RunResult bare = Vorn({}, {}, "x := 20\nx + 22\n");
  EXPECT_EQ(bare.code, 0) << bare.err;
  EXPECT_THAT(bare.out, StartsWith("vorn 0.6.2 — type :help, :quit\n"));
  EXPECT_THAT(bare.out, HasSubstr("42"));
  RunResult repl = Vorn({"repl"}, {}, "x := 20\nx + 22\n");
  EXPECT_EQ(repl.code, 0);
  EXPECT_EQ(repl.out, bare.out);
}

TEST_F(CliTest, CheckGoodAndBadFiles) {
  Write("good.vorn", Program("    say(\"hi\")\n"));
  Write("bad.vorn", Program("    say(nope)\n"));
  RunResult good = Vorn({"check", "good.vorn"});
  EXPECT_EQ(good.code, 0);
  EXPECT_EQ(good.out, "ok    good.vorn\n");
  EXPECT_EQ(good.err, "");

  // Failing files do not stop the others; each diagnostic is printed once, and the first
  // failure closes the report.
  RunResult bad = Vorn({"check", "bad.vorn", "good.vorn"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "ok    good.vorn\n");
  EXPECT_EQ(bad.err,
            "bad.vorn:2:9: error: undefined name \"nope\"\n"
            "FAIL  bad.vorn — 1 error(s)\n"
            "bad.vorn: 1 error(s)\n");

  // An absent path ends the command before results are printed: good.vorn comes first, yet it gets
  // no ok line.
  RunResult missing = Vorn({"check", "good.vorn", "absent.vorn"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "stat absent.vorn: No such file or directory\n");
}

// A line of 8,000 unclosed interpolations once made `check` write over a gigabyte: its
// report now stays small and begins with the first problem, exactly.
TEST_F(CliTest, CheckReportOfAFloodStaysSmall) {
  // Each round adds three characters, a quote, a dollar sign and a brace, so the line grows by
  // 24,000 characters and 8,000 strings stay open.
  std::string flood;
  for (int i = 0; i < 8000; ++i) flood += "\"${";
  Write("flood.vorn", Program("    x = " + flood + "\n"));
  RunResult r = Vorn({"check", "flood.vorn"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("flood.vorn:2:9: error: unterminated ${...} in "
                                "string\n      x = \"${\"${"));
  // The limit is below the length of the source line itself, so a report that quoted the line in
  // full even once would fail.
  EXPECT_LT(r.out.size() + r.err.size(), 20000u);
}

// `check` refuses what `run` would refuse before running, by the compiler's own checks,
// and runs nothing; each problem is reported once.
TEST_F(CliTest, CheckFindsWhatRunRefuses) {
  // One exported and one private function, and no main, so the file serves as a module and also as
  // the clean file without main at the end of this test.
  Write("m.vorn", "pub fn open() { 1 }\nfn secret() { 2 }\n");
  struct Case {
    std::string body;
    std::string err;
  } cases[] = {
      {"    x := 1\n    x = 2\n",
       "t.vorn:4:5: error: cannot reassign immutable binding \"x\" (use `let mut`)"},
      {"    mut y := 0\n    f := fn() { y = 3 }\n    f()\n",
       "t.vorn:4:17: error: cannot reassign const \"y\""},
      {"    ys := [1]\n    f := fn() { ys[0] = 3 }\n    f()\n",
       "t.vorn:4:17: error: cannot mutate const \"ys\""},
      {"    say(m.secret())\n",
       "t.vorn:3:10: error: \"secret\" is private to module \"m\" (only pub declarations are "
       "exported)"},
      {"    if false { say(m.nothere()) }\n",
       "t.vorn:3:21: error: module \"m\" has no member \"nothere\""},
  };
  for (const Case& c : cases) {
    Write("t.vorn", "use \"./m.vorn\"\nfn main() {\n" + c.body + "    say(\"ran\")\n}\n");
    RunResult run = Vorn({"run", "t.vorn"});
    EXPECT_EQ(run.code, 1) << c.body;
    EXPECT_EQ(run.out, "") << c.body;
    RunResult r = Vorn({"check", "t.vorn"});
    EXPECT_EQ(r.code, 1) << c.body;
    EXPECT_EQ(r.out, "") << c.body;
    EXPECT_EQ(r.err, c.err + "\nFAIL  t.vorn — 1 error(s)\nt.vorn: 1 error(s)\n") << c.body;
  }

  // The module is named in the first statement, so the unreadable file is reported at 1:1 of the
  // importing script, together with the system's reason.
  Write("u.vorn", "use \"./gone.vorn\"\nfn main() {\n    say(1)\n}\n");
  RunResult r = Vorn({"check", "u.vorn"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "u.vorn:1:1: error: cannot read module \"gone.vorn\": open gone.vorn: No such "
                   "file or directory\nFAIL  u.vorn — 1 error(s)\nu.vorn: 1 error(s)\n");

  // A named package that is not installed is reported, not fetched.
  Write("p.vorn", "use nosuchpkg\nfn main() {\n    say(1)\n}\n");
  // The registry address points back at the local machine, which keeps the outcome independent of
  // an outside network. The absent vendor directory shows that nothing was installed.
  r = Vorn({"check", "p.vorn"}, {"VORN_REGISTRY_URL=http://127.0.0.1:1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("p.vorn:1:1: error: package \"nosuchpkg\" not found"));
  EXPECT_FALSE(fs::exists(Path("vendor")));

  // A `mut` placeholder that starts as null is no strict failure; a module's files
  // without `main` check cleanly.
  Write("ok.vorn", Program("    mut v := null\n    v = 3\n    say(v)\n"));
  r = Vorn({"check", "--strict", "ok.vorn", "m.vorn"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ok    ok.vorn\nok    m.vorn\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(CliTest, CheckWarningsAndStrictMode) {
  Write("warn.vorn",
        Program("    let x: int = \"a\"\n    let y: str = 1\n    say(x)\n    say(y)\n"));
  const std::string diags =
      "warn.vorn:2:5: warning: cannot assign str to int (variable \"x\")\n"
      "warn.vorn:3:5: warning: cannot assign int to str (variable \"y\")\n";
  // Outside strict mode the warnings go to standard error while the file still counts as ok, with
  // their number after its name.
  RunResult lax = Vorn({"check", "warn.vorn"});
  EXPECT_EQ(lax.code, 0);
  EXPECT_EQ(lax.out, "ok    warn.vorn (2 warning(s))\n");
  EXPECT_EQ(lax.err, diags);

  // Strict mode prints the same warnings first and then adds a failure line for the file and a
  // closing line for the whole run.
  const std::string failed = diags +
                             "FAIL  warn.vorn — 2 type warning(s) (--strict)\n"
                             "warn.vorn: 2 type warning(s) (--strict)\n";
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> env;
    int code;
  };
  // Strictness can come from a flag before or after the path, or from either of two environment
  // variables. The value matters: 1 turns it on, while true leaves the lax result, as the last row
  // shows.
  const Case cases[] = {
      {{"check", "--strict", "warn.vorn"}, {}, 1},
      {{"check", "warn.vorn", "-s"}, {}, 1},
      {{"check", "warn.vorn"}, {"VORN_STRICT=1"}, 1},
      {{"check", "warn.vorn"}, {"KELT_STRICT=1"}, 1},
      {{"check", "warn.vorn"}, {"VORN_STRICT=true"}, 0},
  };
  for (const Case& c : cases) {
    RunResult r = Vorn(c.words, c.env);
    EXPECT_EQ(r.code, c.code) << c.words[1];
    if (c.code == 1) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, failed);
    } else {
      // The value true must give exactly the report of a run without the variable.
      EXPECT_EQ(r.out, lax.out);
    }
  }
}

// Every keyword after a dot names a member: the program checks clean and runs.
TEST_F(CliTest, KeywordMembersCheckAndRun) {
  const std::vector<std::string> words = {"fn", "let", "const", "mut", "if", "else", "for", "in", "while",
                                          "return", "break", "continue", "type", "struct", "import", "use",
                                          "as", "true", "false", "null", "pub", "defer", "say", "match",
                                          "enum", "select", "try", "catch", "interface"};
  std::string body = "    m := {}\n";
  std::string want;
  for (size_t i = 0; i < words.size(); ++i) {
    // Each keyword is stored with its index and read back at once, so fn prints 0, let prints 1,
    // and the output is the indices in order.
    body += "    m." + words[i] + " = " + std::to_string(i) + "\n    say(m." + words[i] + ")\n";
    want += std::to_string(i) + "\n";
  }
  // Here the member belongs to a real module. The pattern may match anywhere in the text, so b+ is
  // found inside abbc, whereas ^c asks for a c at the start and fails.
  body += "    say(re.match(\"b+\", \"abbc\"), re.match(\"^c\", \"abbc\"))\n";
  want += "true false\n";
  Write("kw.vorn", "use re\n\n" + Program(body));
  RunResult run = Vorn({"run", "kw.vorn"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, want);
  RunResult check = Vorn({"check", "--strict", "kw.vorn"});
  EXPECT_EQ(check.code, 0) << check.err;
  EXPECT_EQ(check.out, "ok    kw.vorn\n");
  EXPECT_EQ(check.err, "");
}

TEST_F(CliTest, CheckTypesAndDirectories) {
  Write("proj/a.vorn", "fn twice(n: int) -> int {\n    return n * 2\n}\n\n" +
                           Program("    label := \"x\"\n    say(twice(2), label)\n"));
  Write("proj/sub/b.kelt", Program("    say(1)\n"));
  // The scripts below vendor and .git use an undefined name, so walking into either directory
  // would turn the check into a failure.
  Write("proj/vendor/v.vorn", Program("    say(nope)\n"));
  Write("proj/.git/g.vorn", Program("    say(nope)\n"));
  Write("proj/notes.txt", "not a script\n");

  RunResult dir = Vorn({"check", "proj"});
  EXPECT_EQ(dir.code, 0) << dir.err;
  EXPECT_EQ(dir.out, "ok    proj/a.vorn\nok    proj/sub/b.kelt\n");

  RunResult types = Vorn({"check", "--types", "proj/a.vorn"});
  EXPECT_EQ(types.code, 0);
  // The listing does not follow the source: twice is declared first in the file but comes last
  // here. The type of label is inferred from its value, and main, which declares no result, shows
  // as unit.
  EXPECT_EQ(types.out, "// proj/a.vorn\n  label : str\n  fn main -> unit\n  fn twice -> int\n");

  // A file given twice is checked twice; any name given directly is a script.
  Write("script.txt", Program("    say(1)\n"));
  RunResult twice = Vorn({"check", "script.txt", "script.txt"});
  EXPECT_EQ(twice.code, 0);
  EXPECT_EQ(twice.out, "ok    script.txt\nok    script.txt\n");

  // The one script lies below vendor, which the walk skips. A directory without scripts is a
  // failure with code 1, not a quiet success.
  fs::create_directories(Path("empty/vendor"));
  Write("empty/vendor/x.vorn", Program(""));
  RunResult empty = Vorn({"check", "empty"});
  EXPECT_EQ(empty.code, 1);
  EXPECT_EQ(empty.err, "no .vorn files\n");
}

TEST(FormatWhitespace, CleansLineEndsAndTrailingBlanks) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Both \r\n and a lone \r become one \n, so \r\r\n counts as two line ends. Blanks and tabs
  // before a line end go, as do empty lines at the end of the text, and remaining text ends in
  // exactly one line break. Empty lines at the start, indentation and tabs inside a line stay.
  // Text made of blanks alone becomes empty rather than a single line break.
  const Case cases[] = {
      {"", ""},
      {"x", "x\n"},
      {"a  \t\n\n\n", "a\n"},
      {"\n\n  x\n", "\n\n  x\n"},
      {"a\r\nb\rc", "a\nb\nc\n"},
      {"\r\r\nx", "\n\nx\n"},
      {"   \n\t\n", ""},
      {"a \n\n  b\t \n \n", "a\n\n  b\n"},
      {"s := \"tab\tinside\"\t\n", "s := \"tab\tinside\"\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatWhitespace(c.in), c.want) << c.in;
}

// Sets a file's modification time well into the past, so a rewrite shows.
void Age(const std::string& path) {
  // utimensat takes the access time first and the modification time second; both are set to the
  // same value, without a fraction.
  timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Whole seconds are enough, since Age sets a time far from the present clock and any rewrite would
// move it by years.
int64_t ModSeconds(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mtim.tv_sec;
}

TEST_F(CliTest, FmtRewritesAFileKeepingItsModeAndComments) {
  // The text departs from the canonical layout in several ways at once: extra blanks in the
  // header, an indentation of two, blanks at a line end and no final line break. The comment has
  // to survive and move to an indentation of four.
  const std::string messy = "fn main()   {\n  // greet the world\n  say(\"hi\")   \n}";
  Write("a.vorn", messy);
  // A mode unlike the one new files usually get, so replacing the file without carrying its mode
  // over would show.
  ASSERT_EQ(::chmod(Path("a.vorn").c_str(), 0640), 0);
  RunResult r = Vorn({"fmt", "a.vorn"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "formatted 1 file(s)\n");
  EXPECT_EQ(r.err, "");
  std::string formatted = Read("a.vorn");
  EXPECT_NE(formatted, messy);
  EXPECT_THAT(formatted, HasSubstr("    // greet the world\n"));
  EXPECT_THAT(formatted, EndsWith("\n"));
  struct stat st;
  ASSERT_EQ(::stat(Path("a.vorn").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The rewritten text must still be the same program.
  EXPECT_EQ(Vorn({"a.vorn"}).out, "hi\n");
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  // Canonical text is not written again: its modification time stays.
  Age(Path("a.vorn"));
  RunResult again = Vorn({"fmt", "a.vorn"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, "already formatted\n");
  EXPECT_EQ(ModSeconds(Path("a.vorn")), 1000000000);
  EXPECT_EQ(Read("a.vorn"), formatted);
}

TEST_F(CliTest, FmtCheckListsFilesThatWouldChange) {
  Write("src/clean.vorn", Program("    say(\"hi\")\n"));
  // fmt itself produces the canonical text, so the test does not depend on a layout spelled out by
  // hand.
  ASSERT_EQ(Vorn({"fmt", "src/clean.vorn"}).code, 0);
  const std::string clean = Read("src/clean.vorn");
  RunResult ok = Vorn({"fmt", "--check", "src"});
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.out, "all files formatted\n");
  EXPECT_EQ(ok.err, "");

  // Eight blanks instead of four: the text parses, but it is not in canonical layout.
  const std::string dirty = "fn main() {\n        say(\"x\")\n}\n";
  Write("src/dirty.vorn", dirty);
  Write("src/vendor/skipped.vorn", dirty);
  Write("src/node_modules/skipped.vorn", dirty);
  Write("src/.git/skipped.vorn", dirty);
  RunResult r = Vorn({"fmt", "-c", "src"});
  EXPECT_EQ(r.code, 1);
  // Names go to standard output and the count to standard error, so the list can be read by
  // another program without the summary mixed in.
  EXPECT_EQ(r.out, "src/dirty.vorn\n");
  EXPECT_EQ(r.err, "1 file(s) need formatting\n");
  // Check mode only reports, so both files must still hold the bytes they had before.
  EXPECT_EQ(Read("src/dirty.vorn"), dirty);
  EXPECT_EQ(Read("src/clean.vorn"), clean);

  // Writing skips the same directories.
  RunResult w = Vorn({"fmt", "src"});
  EXPECT_EQ(w.code, 0);
  EXPECT_EQ(w.out, "formatted 1 file(s)\n");
  EXPECT_EQ(Read("src/vendor/skipped.vorn"), dirty);
  EXPECT_EQ(Read("src/node_modules/skipped.vorn"), dirty);
  EXPECT_EQ(Read("src/.git/skipped.vorn"), dirty);
}

TEST_F(CliTest, FmtCleansOnlyWhitespaceOfTextThatDoesNotParse) {
  // The unclosed call keeps the text from parsing, so the layout cannot be rebuilt and the
  // whitespace rules apply alone: \r\n becomes \n, and trailing blanks and the empty lines at the
  // end go. The command still succeeds, because a file was cleaned.
  Write("broken.vorn", "fn main() {\r\n    say(  \r\n}\t\r\n\r\n\r\n");
  RunResult check = Vorn({"fmt", "--check", "broken.vorn"});
  EXPECT_EQ(check.code, 1);
  EXPECT_EQ(check.out, "broken.vorn\n");
  RunResult r = Vorn({"fmt", "broken.vorn"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "formatted 1 file(s)\n");
  EXPECT_EQ(Read("broken.vorn"), "fn main() {\n    say(\n}\n");
}

TEST_F(CliTest, FmtLeavesOtherFilesAlone) {
  // Both files carry trailing blanks that the whitespace rules would remove, so unchanged bytes
  // show that neither was treated as a script. Naming README directly does not alter this, unlike
  // check, which accepts any directly named file as a script.
  Write("docs/README", "notes   \r\n");
  Write("docs/data.txt", "x  \n");
  RunResult named = Vorn({"fmt", "docs/README"});
  EXPECT_EQ(named.code, 0);
  EXPECT_EQ(named.out, "already formatted\n");
  EXPECT_EQ(named.err, "");
  RunResult walked = Vorn({"fmt", "docs"});
  EXPECT_EQ(walked.code, 0);
  EXPECT_EQ(Read("docs/README"), "notes   \r\n");
  EXPECT_EQ(Read("docs/data.txt"), "x  \n");
}

TEST_F(CliTest, FmtErrorsEndTheCommand) {
  // Unlike check, fmt takes an unknown word with a dash as a path. The result is therefore a stat
  // error with code 1, not the usage text with code 2.
  RunResult missing = Vorn({"fmt", "-x"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "stat -x: No such file or directory\n");

  // Text the formatter cannot reprint whole is never written; files already
  // formatted stay formatted.
  const std::string dirty = "fn main() {\n        say(\"x\")\n}\n";
  // A lone \xe9 byte followed by a quote is not valid UTF-8. In the C++ literal the hex escape
  // ends at the next backslash; a hex digit in that place would have become part of it.
  const std::string latin = "fn main() {\n    say(\"caf\xe9\")\n}\n";
  Write("p/a.vorn", dirty);
  Write("p/b.vorn", latin);
  Write("p/c.vorn", dirty);
  // The outcome shows the order of work: p/a.vorn is rewritten, p/b.vorn fails, and p/c.vorn is
  // not reached and stays as it was. The summary line is left out although one file was changed.
  RunResult r = Vorn({"fmt", "p"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, AllOf(StartsWith("p/b.vorn:2:"), HasSubstr("not valid UTF-8")));
  EXPECT_NE(Read("p/a.vorn"), dirty);
  EXPECT_EQ(Read("p/b.vorn"), latin);
  EXPECT_EQ(Read("p/c.vorn"), dirty);

  // p/c.vorn comes first and would need formatting, yet it is not listed: the failure on the
  // second file leaves standard output empty.
  RunResult check = Vorn({"fmt", "--check", "p/c.vorn", "p/b.vorn"});
  EXPECT_EQ(check.code, 1);
  EXPECT_EQ(check.out, "");
  EXPECT_THAT(check.err, HasSubstr("not valid UTF-8"));
}

TEST_F(CliTest, FmtThroughASymbolicLinkKeepsTheLink) {
  const std::string dirty = "fn main() {\n        say(\"x\")\n}\n";
  Write("real/t.vorn", dirty);
  // The target is relative and so is resolved from the directory that holds the link, which is
  // dir_, not from the directory of the test process.
  fs::create_symlink("real/t.vorn", Path("link.vorn"));
  RunResult r = Vorn({"fmt", "link.vorn"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Renaming a new file over link.vorn would turn the link into a plain file and leave the target
  // with its old text; this check and the next two would catch that.
  EXPECT_TRUE(fs::is_symlink(Path("link.vorn")));
  EXPECT_NE(Read("real/t.vorn"), dirty);
  EXPECT_EQ(Read("link.vorn"), Read("real/t.vorn"));
}

// Running out of memory is a runtime error at the instruction, never an abort: each
// script runs in a shell that limits its address space.
TEST_F(CliTest, OutOfMemoryIsARuntimeError) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under the address-space limit";
#endif
  struct Case {
    const char* name;
    std::string body;
    int code;
    std::string err;  // what standard error starts with
    std::string out;
  };
  const std::string loop = "    for i in range(40) {\n";
  for (const Case& c : std::vector<Case>{
           {"string doubling", "    s = \"ab\"\n" + loop + "        s = s + s\n    }\n", 1,
            Path("m.vorn") + ":4: out of memory", ""},
           {"list doubling", "    xs = [1, 2]\n" + loop + "        xs = concat(xs, xs)\n    }\n", 1,
            Path("m.vorn") + ":4: out of memory", ""},
           {"interpolation in a task",
            "    h = spawn(fn() {\n        s = \"ab\"\n        for i in range(40) {\n"
            "            s = \"${s}${s}\"\n        }\n        return len(s)\n    })\n"
            "    r = h.await()\n    say(r.is_err)\n    say(r.err.message)\n",
            0, "", "true\n" + Path("m.vorn") + ":5: out of memory\n"},
       }) {
    Write("m.vorn", Program(c.body));
    // sh -c assigns the word after the script to $0, so the path of the executable needs no
    // quoting of its own inside the script. The limit is inherited across exec, and since exec
    // replaces the shell, the exit code is vorn's.
    RunSpec spec{{"-c", "ulimit -v 1500000 && exec \"$0\" run m.vorn", VORN_BIN}, dir_, {}, ""};
    spec.program = "/bin/sh";
    RunResult r = RunVorn(spec, std::chrono::milliseconds(120000));
    EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.err;
    EXPECT_THAT(r.err, StartsWith(c.err)) << c.name;
    // C++ runtimes commonly print this word when an exception is not caught, so its absence backs
    // up the exit code as a sign of an orderly end.
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("terminate"))) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
}

TEST_F(CliTest, FmtKeepsHardLinksTogether) {
  const std::string dirty = "fn main() {\n        say(\"x\")\n}\n";
  Write("a.vorn", dirty);
  // Two names now share one inode. Renaming a new file over a.vorn would separate them and leave
  // b.vorn with the old text.
  ASSERT_EQ(::link(Path("a.vorn").c_str(), Path("b.vorn").c_str()), 0);
  struct stat before;
  ASSERT_EQ(::stat(Path("a.vorn").c_str(), &before), 0);
  RunResult r = Vorn({"fmt", "a.vorn"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "formatted 1 file(s)\n");
  // A second file with the same text but a single link is formatted to supply the expected result
  // for both names.
  Write("ref.vorn", dirty);
  ASSERT_EQ(Vorn({"fmt", "ref.vorn"}).code, 0);
  EXPECT_EQ(Read("a.vorn"), Read("ref.vorn"));
  EXPECT_EQ(Read("b.vorn"), Read("ref.vorn"));
  struct stat after;
  ASSERT_EQ(::stat(Path("a.vorn").c_str(), &after), 0);
  // The same inode with two links shows that the content was written into the existing file, not
  // into a replacement.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
}

// A writable file in a directory that refuses new files is rewritten in place, keeping
// its owner and mode. Run in a child without privileges, which a directory's mode binds.
TEST_F(CliTest, FmtRewritesAWritableFileInAReadOnlyDirectory) {
  const std::string dirty = "fn main() {\n        say(\"x\")\n}\n";
  const uid_t nobody = 65534;
  // Directory modes do not hold root back, so under root the child has to change its user first.
  // An ordinary user already owns the file and has nothing to give up.
  const bool root = ::geteuid() == 0;
  // mkdtemp creates the directory for its owner alone; without search permission the child could
  // not reach the file after changing its user.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  Write("ro/a.vorn", dirty);
  ASSERT_EQ(::chmod(Path("ro/a.vorn").c_str(), 0664), 0);
  if (root) {
    ASSERT_EQ(::chown(Path("ro/a.vorn").c_str(), nobody, nobody), 0);
  }
  // Mode 0555 allows listing and passing through the directory but no new entries, so a temporary
  // file cannot be created beside a.vorn, although a.vorn itself remains writable.
  ASSERT_EQ(::chmod(Path("ro").c_str(), 0555), 0);
  struct stat before;
  ASSERT_EQ(::stat(Path("ro/a.vorn").c_str(), &before), 0);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group has to change first: once setuid has given up root, the process may no longer
    // switch its group.
    if (root && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) ::_exit(3);
    int rewritten = 0;
    // Calls the formatter directly, so it runs under the child's changed user. The child leaves
    // through _exit, which skips the exit handlers and buffered output inherited from the test
    // process. Its code tells the cases apart: 0 for one file rewritten, 1 for an error, 2 for
    // another count, 3 if the privileges could not be dropped.
    runtime::HostErr err = FmtFiles({Path("ro/a.vorn")}, &rewritten);
    ::_exit(err != nullptr ? 1 : rewritten == 1 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Restored ahead of the checks on the child's result, because a failed assertion ends the test
  // and TearDown could not empty a directory without write permission.
  ASSERT_EQ(::chmod(Path("ro").c_str(), 0755), 0);
  // The exit code is meaningful only if the child ended normally and was not killed by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  Write("ref.vorn", dirty);
  ASSERT_EQ(Vorn({"fmt", "ref.vorn"}).code, 0);
  EXPECT_EQ(Read("ro/a.vorn"), Read("ref.vorn"));
  struct stat after;
  ASSERT_EQ(::stat(Path("ro/a.vorn").c_str(), &after), 0);
  // An unchanged inode and owner show an in-place write; a replacement made by the child would
  // have a new inode.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_mode & 07777, 0664u);
  EXPECT_EQ(std::distance(fs::directory_iterator(Path("ro")), fs::directory_iterator()), 1);
}

TEST_F(CliTest, EmbeddedApplicationTakesEveryArgument) {
  // The exit code is the length of the argument list: the script's path plus the two words passed
  // below gives 3.
  Write("app/main.vorn", Program("    say(args)\n    cli.exit(len(args))\n"));
  RunResult build = Vorn({"build", "app", "-o", "bundle", "-q"});
  ASSERT_EQ(build.code, 0) << build.err;

  // The bundle is a copy of vorn carrying the app: even command words reach the app.
  RunSpec spec{{"help", "version"}, dir_, {}, ""};
  spec.program = Path("bundle");
  RunResult r = RunVorn(spec);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "exit 3\n");
  EXPECT_THAT(r.out, StartsWith("["));
  EXPECT_THAT(r.out, EndsWith("/main.vorn, help, version]\n"));
  // The unpacked directory is gone once the app has ended.
  std::string unpacked = r.out.substr(1, r.out.find("/main.vorn") - 1);
  // An empty name would let the existence check below pass without proving anything.
  EXPECT_FALSE(unpacked.empty());
  EXPECT_FALSE(fs::exists(unpacked)) << unpacked;
}

TEST_F(CliTest, WatchModeRerunsAfterAChange) {
  Write("app.vorn", Program("    say(\"version 1\")\n"));
  // Uses Child instead of Vorn because watch mode does not end by itself: the test has to read
  // output and change the script while the process runs, and then kill it.
  Child child(RunSpec{{"run", "app.vorn", "--watch"}, dir_, {}, ""});
  // Both conditions are awaited because the program's text and the notice arrive on separate
  // streams, whose order of arrival is not fixed. The script is changed only after the notice, so
  // the change comes once the first run is done and watching has been announced.
  ASSERT_TRUE(child.ReadUntil(
      [](const std::string& out, const std::string& err) {
        return out.find("version 1\n") != std::string::npos &&
               err.find("watching ") != std::string::npos;
      },
      std::chrono::seconds(10)))
      << child.err();
  EXPECT_THAT(child.err(), HasSubstr("(press Ctrl-C to stop)\n"));

  Write("app.vorn", Program("    say(\"version 2\")\n"));
  // A modification time clearly after the first run, whatever the clock's grain.
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec += 2;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, Path("app.vorn").c_str(), times, 0), 0);

  ASSERT_TRUE(child.ReadUntil(
      [](const std::string& out, const std::string&) {
        return out.find("version 2\n") != std::string::npos;
      },
      std::chrono::seconds(10)))
      << child.out() << child.err();
  child.Kill();
  // The exact text shows that the first run was not repeated before the change and that the change
  // led to a single rerun up to the kill.
  EXPECT_EQ(child.out(), "version 1\nversion 2\n");
  size_t runs = 0;
  // Stepping one character past each match keeps the search from finding the same header again.
  // The first run has a header too, hence two in total.
  for (size_t at = 0; (at = child.err().find("\n--- run ", at)) != std::string::npos; at++) runs++;
  EXPECT_EQ(runs, 2u);
}

}  // namespace
}  // namespace vorn::clitest
