// The script author's tools driven from outside on the fixture directories under
// tests/cli/fixtures: the line debugger (commands piped on standard input and typed on
// a pseudo-terminal), the profiler, doc extraction and the standard-library browser.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "process.h"
#include "stdlib/pkg.h"

namespace vorn::clitest {
namespace {

using ::testing::HasSubstr;

const std::string kFixtures = std::string(VORN_SOURCE_DIR) + "/tests/cli/fixtures";
const std::string kDebugDir = kFixtures + "/debug/";

RunResult InDir(const std::string& dir, std::vector<std::string> args, std::string input = "") {
  return RunVorn(RunSpec{std::move(args), kFixtures + "/" + dir, {}, std::move(input)});
}

// The lines of a stop: its location and the source line shown under it.
std::string Stop(const std::string& file, int line, const std::string& func,
                 const std::string& source) {
  return "\n" + kDebugDir + file + ":" + std::to_string(line) + " in " + func + "\n  > " +
         source + "\n(debug) ";
}

const std::string kBanner =
    "vorn debugger — steps.vorn\n"
    "type 'help' for commands, 'n' to step, 'c' to continue\n";

TEST(DebugCommand, StepsInspectsAndSetsBreakpoints) {
  RunResult r = InDir("debug", {"debug", "steps.vorn"},
                      "n\n\ns\nlocals\np __hidden\nprint x\np nope\np\nprint\nbreak\nstack\n"
                      "b 10\nb steps.vorn:3\nbreak   steps.vorn:99\nbp\ncontinue\nl\nc\n"
                      "help\nwhat \"now\"\\\nc\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string line7 = Stop("steps.vorn", 7, "main", "  __hidden := 1");
  EXPECT_EQ(r.out,
            kBanner + "(debug) " + line7 + line7 + Stop("steps.vorn", 8, "main", "  x := 10") +
                "  nums = null\n  x = null\n  y = null\n"
                "(debug)   __hidden = 1\n"
                "(debug)   x = null\n"
                "(debug)   nope not found\n"
                "(debug)   unknown command \"p\" (type 'help')\n"
                "(debug)   unknown command \"print\" (type 'help')\n"
                "(debug)   unknown command \"break\" (type 'help')\n"
                "(debug)   (use 'locals' to inspect variables)\n"
                "(debug) breakpoint: " + kDebugDir + "steps.vorn:10\n"
                "(debug) breakpoint: steps.vorn:3\n"
                "(debug) breakpoint: steps.vorn:99\n"
                "(debug)   " + kDebugDir + "steps.vorn:10\n  steps.vorn:3\n  steps.vorn:99\n"
                "(debug) " + Stop("steps.vorn", 3, "add", "  return s") +
                "  a = 10\n  b = 5\n  s = 15\n"
                "(debug) " + Stop("steps.vorn", 10, "main", "  say(\"y is\", y)") +
                "  n/next/step  step to next line\n"
                "  c/continue   run until breakpoint\n"
                "  l/locals     show local variables\n"
                "  p <name>     print variable\n"
                "  b <line>     set breakpoint (e.g. b 10)\n"
                "  bp           list breakpoints\n"
                "  q/quit       exit debugger\n"
                "  h/help       this text\n"
                "\n"
                "(debug)   unknown command \"what \\\"now\\\"\\\\\" (type 'help')\n"
                "(debug) y is 15\n[2, 4]\nprogram finished\n");
}

TEST(DebugCommand, EndOfInputRunsOnAndStillStopsAtBreakpoints) {
  // No breakpoints listed by "bp"; then the input ends at the stop on line 3, and the
  // second call of add stops there again with a prompt and goes on.
  RunResult r = InDir("debug", {"debug", "steps.vorn"}, "bp\nb steps.vorn:3\nc\n");
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string line3 = Stop("steps.vorn", 3, "add", "  return s");
  EXPECT_EQ(r.out, kBanner + "(debug) (debug) breakpoint: steps.vorn:3\n(debug) " + line3 +
                       "y is 15\n[2, 4]\nprogram finished\n");
}

TEST(DebugCommand, QuitEndsAtOnce) {
  RunResult r = InDir("debug", {"debug", "steps.vorn"}, "n\nq\nn\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            kBanner + "(debug) " + Stop("steps.vorn", 7, "main", "  __hidden := 1") + "quit\n");
}

TEST(DebugCommand, RunTimeFailureIsReportedAndTheCommandSucceeds) {
  RunResult r = InDir("debug", {"debug", "failing.vorn"}, "c\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "vorn debugger — failing.vorn\n"
            "type 'help' for commands, 'n' to step, 'c' to continue\n"
            "(debug) error: " + kDebugDir + "failing.vorn:3: index 5 out of range (list has 1 elements)\n"
            "program finished\n");
}

TEST(DebugCommand, ScriptsThatCannotRunFailBeforeAnyOutput) {
  struct Case {
    std::string file;
    std::string err;
  };
  const Case cases[] = {
      {"broken.vorn", "parse: " + kDebugDir + "broken.vorn:3:1: error: expected expression"},
      {"nomain.vorn", "compile: " + kDebugDir + "nomain.vorn:1:1: error: no main function\n"},
      {"missing.vorn", "open " + kDebugDir + "missing.vorn: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    RunResult r = InDir("debug", {"debug", c.file}, "c\n");
    EXPECT_EQ(r.code, 1) << c.file;
    EXPECT_EQ(r.out, "") << c.file;
    EXPECT_THAT(r.err, ::testing::StartsWith(c.err)) << c.file;
  }
}

TEST(DebugCommand, WithoutAFileIsAUsageError) {
  RunResult none = InDir("debug", {"debug"});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, "usage: vorn debug [--dap] [file.vorn]\n");
}

// A debugger in a child process on a pseudo-terminal, driven by typed lines.
class PtyDebugger {
 public:
  explicit PtyDebugger(const std::string& file) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      if (::chdir(kDebugDir.c_str()) != 0) ::_exit(127);
      ::execl(VORN_BIN, VORN_BIN, "debug", file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~PtyDebugger() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  bool started() const { return pid_ > 0; }

  void Type(std::string_view keys) {
    while (!keys.empty()) {
      ssize_t n = ::write(master_, keys.data(), keys.size());
      if (n <= 0) return;
      keys.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads until `text` has appeared since the last match; false if it never does.
  bool Expect(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      size_t at = seen_.find(text, mark_);
      if (at != std::string::npos) {
        mark_ = at + text.size();
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      seen_.append(buf, static_cast<size_t>(n));
    }
  }

  int Wait() {
    char buf[4096];
    while (::read(master_, buf, sizeof buf) > 0) {
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& seen() const { return seen_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string seen_;
  size_t mark_ = 0;
};

TEST(DebugCommand, TerminalSession) {
  PtyDebugger dbg("steps.vorn");
  ASSERT_TRUE(dbg.started());
  ASSERT_TRUE(dbg.Expect("type 'help' for commands, 'n' to step, 'c' to continue\r\n(debug) "))
      << dbg.seen();
  dbg.Type("n\n");
  ASSERT_TRUE(dbg.Expect("steps.vorn:7 in main\r\n  >   __hidden := 1\r\n(debug) ")) << dbg.seen();
  dbg.Type("b 9\n");
  ASSERT_TRUE(dbg.Expect("breakpoint: " + kDebugDir + "steps.vorn:9\r\n(debug) ")) << dbg.seen();
  dbg.Type("c\n");
  ASSERT_TRUE(dbg.Expect("steps.vorn:9 in main\r\n  >   y := add(x, 5)\r\n(debug) "))
      << dbg.seen();
  dbg.Type("p x\n");
  ASSERT_TRUE(dbg.Expect("  x = 10\r\n(debug) ")) << dbg.seen();
  dbg.Type("quit\n");
  ASSERT_TRUE(dbg.Expect("quit\r\n")) << dbg.seen();
  EXPECT_EQ(dbg.Wait(), 0);
  EXPECT_THAT(dbg.seen(), ::testing::Not(HasSubstr("program finished")));
}

TEST(ProfileCommand, CountsTheFunctionsMainCalls) {
  RunResult r = InDir("debug", {"profile", "profile.vorn"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "[10, 20]\n\n--- profile ---\nfunctions called: 2\n  " + kDebugDir +
                       "profile.vorn:f\n  " + kDebugDir + "profile.vorn:g\n");
}

TEST(ProfileCommand, ReportsAfterAFailure) {
  RunResult failing = InDir("debug", {"profile", "failing.vorn"});
  EXPECT_EQ(failing.code, 1);
  const std::string err = kDebugDir + "failing.vorn:3: index 5 out of range (list has 1 elements)";
  EXPECT_EQ(failing.out, "\n--- profile ---\nfunctions called: 0\nerror: " + err + "\n");
  EXPECT_EQ(failing.err, err + "\n");

  RunResult broken = InDir("debug", {"profile", "broken.vorn"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_THAT(broken.out, ::testing::StartsWith("\n--- profile ---\nfunctions called: 0\nerror: " +
                                                kDebugDir + "broken.vorn:3:1: error:"));

  RunResult usage = InDir("debug", {"profile"});
  EXPECT_EQ(usage.code, 2);
  EXPECT_EQ(usage.err, "usage: vorn profile <file.vorn>\n");
}

const std::string kShapesDoc =
    " (3 exports) ──\n"
    "\n"
    "  pub fn abs_value(x)\n"
    "\n"
    "  pub fn circle(r)\n"
    "\n"
    "  pub fn square(side)\n"
    "    The area of a square.\n"
    "     Sides are equal.\n"
    "    no space here\n"
    "\n";

TEST(DocCommand, WalksTheWorkingDirectory) {
  // Test files, vendored code, a file that does not parse and one without exports
  // are passed over.
  RunResult r = InDir("doc", {"doc"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "── lib/shapes.vorn" + kShapesDoc);
}

TEST(DocCommand, NamedFilesAreDocumentedWhateverTheirName) {
  RunResult r = InDir("doc", {"doc", "notes.txt", "lib/shapes_test.vorn", "lib/broken.vorn",
                              kFixtures + "/doc/lib/shapes.vorn"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "── notes.txt (1 exports) ──\n\n"
            "  pub fn from_text()\n"
            "    Named on the command line, so documented whatever its extension.\n\n"
            "── lib/shapes_test.vorn (1 exports) ──\n\n"
            "  pub fn test_helper()\n"
            "    Left out of directory walks.\n\n"
            "── lib/shapes.vorn" + kShapesDoc);
}

TEST(DocCommand, AMissingPathFailsBeforeAnythingIsWritten) {
  RunResult r = InDir("doc", {"doc", "lib", "nothere"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "stat nothere: No such file or directory\n");
}

// The listing for whatever packages this build holds, from the package table.
std::string ExpectedStdlibListing() {
  const std::vector<std::pair<std::string, std::vector<std::string>>> categories = {
      {"LLM / AI", {"llm", "ollama", "vllm", "mcp", "deepgram", "elevenlabs", "mlinfer"}},
      {"Web", {"http", "web", "ws", "webrtc", "graphql", "url"}},
      {"Data", {"db", "redis", "mongo", "nats", "amqp", "csv", "json", "jsonl", "yaml", "toml",
                "xml", "ini", "table"}},
      {"DevOps", {"sysinfo", "proc", "netutil", "sh", "fs", "cli", "env", "platform", "signal",
                  "secrets", "log", "os"}},
      {"Network", {"pcap", "socket", "email", "ip", "dns", "tls"}},
      {"Text / Math", {"str", "re", "math", "decimal", "time", "random", "uuid", "base64",
                       "encoding", "mime", "html", "crypto"}},
      {"Collections", {"iter", "collections", "heap", "bisect", "pipe", "functools", "copy",
                       "traceback"}},
      {"Runtime", {"governor", "supervisor", "cluster", "ratelimit", "migrate", "metrics",
                   "tokenizer", "dataset"}},
      {"Other", {"archive", "compress", "binstruct", "difflib", "shlex", "pickle", "viz", "io",
                 "test"}},
  };
  auto row = [](const std::string& indent, const std::string& name) {
    return indent + name + std::string(name.size() < 14 ? 14 - name.size() : 0, ' ') + " " +
           std::to_string(stdlib::PackageMembers(name).size()) + " members\n";
  };
  size_t built = 0;
  for (const std::string& name : stdlib::Names()) built += stdlib::IsPackageAvailable(name);
  std::string want = "vorn stdlib — " + std::to_string(built) + " packages\n\n";
  for (const auto& [category, names] : categories) {
    std::string rows;
    for (const std::string& name : names) {
      if (stdlib::IsPackageAvailable(name)) rows += row("    ", name);
    }
    if (!rows.empty()) want += "  " + category + ":\n" + rows + "\n";
  }
  for (const std::string name : {"accelerator", "tensor"}) {
    if (stdlib::IsPackageAvailable(name)) want += row("  ", name);
  }
  return want + "vorn stdlib <name>  # show members with signatures\n";
}

TEST(StdlibCommand, ListsThePackagesOfThisBuildByCategory) {
  const std::string want = ExpectedStdlibListing();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"stdlib"}, std::vector<std::string>{"stdlib", "--all"}}) {
    RunResult r = InDir("doc", args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, want);
  }
  // A few rows known to be in this build, so the expectation is not empty by accident.
  EXPECT_THAT(want, HasSubstr("  Collections:\n    iter           11 members\n"));
  EXPECT_THAT(want, HasSubstr("    bisect         3 members\n"));
}

TEST(StdlibCommand, PackagesAndMembers) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  const std::string bisect =
      "bisect (3 members)\n\n  bisect.insort\n  bisect.left\n  bisect.right\n\nuse bisect\n";
  const Case cases[] = {
      {{"stdlib", "bisect"}, 0, bisect, ""},
      {{"stdlib", "bisect", "-v"}, 0, bisect, ""},
      {{"stdlib", "bisect.left"}, 0, "\n  bisect.left\n\n", ""},
      {{"stdlib", "bisect", "left"}, 0, "\n  bisect.left\n\n", ""},
      {{"stdlib", "bisect."}, 1, "",
       "unknown stdlib member \"bisect.\"\navailable members: insort, left, right\n"},
      {{"stdlib", "bisect", "nope"}, 1, "",
       "unknown stdlib member \"bisect.nope\"\navailable members: insort, left, right\n"},
      {{"stdlib", "nope"}, 1, "", "unknown stdlib package \"nope\"\nrun: vorn stdlib  # list all packages\n"},
      {{"stdlib", "nope.x"}, 1, "", "unknown stdlib package \"nope\"\nrun: vorn stdlib  # list all packages\n"},
  };
  for (const Case& c : cases) {
    RunResult r = InDir("doc", c.args);
    EXPECT_EQ(r.code, c.code) << c.args[1];
    EXPECT_EQ(r.out, c.out) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
  }
}

TEST(StdlibCommand, AStandardPackageMissingFromTheBuildSaysSo) {
  for (const std::string& name : stdlib::Names()) {
    if (stdlib::IsPackageAvailable(name)) continue;
    RunResult r = InDir("doc", {"stdlib", name});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "stdlib package \"" + name + "\" is not available in this build\n");
    return;
  }
  GTEST_SKIP() << "every standard package is in this build";
}

}  // namespace
}  // namespace vorn::clitest
