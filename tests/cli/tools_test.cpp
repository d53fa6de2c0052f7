// The script author's tools driven from outside on the fixture directories under
// tests/cli/fixtures: the line debugger (commands piped on standard input and typed on
// a pseudo-terminal), the profiler, doc extraction, the standard-library browser,
// notebooks (their pages read back from headless Chromium) and the example suite.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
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

namespace fs = std::filesystem;

// kDebugDir is built from this string. Constants in one file are initialised in the order they are
// written, so this one must stay first.
const std::string kFixtures = std::string(VORN_SOURCE_DIR) + "/tests/cli/fixtures";
const std::string kChromium = "/usr/bin/chromium";
const std::string kDebugDir = kFixtures + "/debug/";

// The input is handed over whole as standard input, so a debugger run this way meets the end of
// input after its last command.
RunResult InDir(const std::string& dir, std::vector<std::string> args, std::string input = "") {
  return RunVorn(RunSpec{std::move(args), kFixtures + "/" + dir, {}, std::move(input)});
}

// The lines of a stop: its location and the source line shown under it.
std::string Stop(const std::string& file, int line, const std::string& func,
                 const std::string& source) {
  // Starts with a newline and ends with the prompt, so stops can be joined directly. Piped
  // commands are not echoed: a command's output follows "(debug) " on the same line.
  return "\n" + kDebugDir + file + ":" + std::to_string(line) + " in " + func + "\n  > " +
         source + "\n(debug) ";
}

const std::string kBanner =
    "vorn debugger — steps.vorn\n"
    "type 'help' for commands, 'n' to step, 'c' to continue\n";

// Where each steps.vorn session first stops, before any command is read.
const std::string kLine7 = Stop("steps.vorn", 7, "main", "  __hidden := 1");

TEST(DebugCommand, StepsInspectsAndSetsBreakpoints) {
  // A bare number such as "b 10" is stored with the script's full path, while "steps.vorn:3" is
  // kept as typed; both forms stop the script. bp lists them in text order, which is why
  // steps.vorn:12 comes before steps.vorn:3.
  RunResult r = InDir("debug", {"debug", "steps.vorn"},
                      "n\n\nlocals\np __hidden\nprint x\np nope\np\nprint\nbreak\nstack\n"
                      "b 10\nb steps.vorn:3\nbreak   steps.vorn:12\nb 99\nb foo\nb 0\nb steps.vorn:x\nbp\n"
                      "continue\nl\nc\nhelp\nwhat \"now\"\\\nc\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Shared by the three arguments that are not a usable line number. 99 is one, but lies past the
  // script's 13 lines, so it gets a message of its own.
  const std::string badLine = "give a line number (b 10) or a file and line (b main.vorn:10)\n";
  // The first stop is before the first line; locals not stored yet are left out.
  EXPECT_EQ(r.out,
            kBanner + kLine7 + Stop("steps.vorn", 8, "main", "  x := 10") +
                Stop("steps.vorn", 9, "main", "  y := add(x, 5)") +
                "  x = 10\n"
                "(debug)   __hidden = 1\n"
                "(debug)   x = 10\n"
                "(debug)   nope not found\n"
                "(debug)   unknown command \"p\" (type 'help')\n"
                "(debug)   unknown command \"print\" (type 'help')\n"
                "(debug)   unknown command \"break\" (type 'help')\n"
                "(debug)   (use 'locals' to inspect variables)\n"
                "(debug) breakpoint: " + kDebugDir + "steps.vorn:10\n"
                "(debug) breakpoint: steps.vorn:3\n"
                "(debug) breakpoint: steps.vorn:12\n"
                "(debug)   cannot set a breakpoint at line 99: steps.vorn has 13 lines\n"
                "(debug)   cannot set a breakpoint at \"foo\": " + badLine +
                "(debug)   cannot set a breakpoint at \"0\": " + badLine +
                "(debug)   cannot set a breakpoint at \"steps.vorn:x\": " + badLine +
                "(debug)   " + kDebugDir + "steps.vorn:10\n  steps.vorn:12\n  steps.vorn:3\n"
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
                "(debug)   unknown command \"what \\\"now\\\"\\\\\" (type 'help')\n"
                "(debug) y is 15\n" +
                // The input ends here: the script runs on, still stopping at line 12.
                Stop("steps.vorn", 12, "main", "  say(nums)") + "[2, 4]\nprogram finished\n");
}

TEST(DebugCommand, StepsOncePerLine) {
  // Into add and back: each line once, the call's line not again on the way back, and
  // the function literal given to map runs without stopping.
  std::string input;
  // More steps than needed: the first stop comes unasked, seven steps reach the other seven stops,
  // and the eighth lets the script finish.
  for (int i = 0; i < 12; ++i) input += "n\n";
  RunResult r = InDir("debug", {"debug", "steps.vorn"}, input);
  EXPECT_EQ(r.code, 0) << r.err;
  std::vector<std::string> stops;
  // Group 1 is the line and group 2 the function; they are swapped below, so "steps.vorn:7 in
  // main" is collected as "main:7".
  std::regex stop("steps\\.vorn:(\\d+) in (\\w+)");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), stop), end; it != end; ++it) {
    stops.push_back((*it)[2].str() + ":" + (*it)[1].str());
  }
  EXPECT_EQ(stops, (std::vector<std::string>{"main:7", "main:8", "main:9", "add:2", "add:3", "main:10",
                                             "main:11", "main:12"}));
  EXPECT_THAT(r.out, HasSubstr("y is 15\n"));
  EXPECT_THAT(r.out, ::testing::EndsWith("[2, 4]\nprogram finished\n"));
}

TEST(DebugCommand, EndOfInputRunsOnAndStillStopsAtBreakpoints) {
  // No breakpoints listed by "bp"; then the input ends at the stop on line 3, and the
  // script runs to its end.
  RunResult r = InDir("debug", {"debug", "steps.vorn"}, "bp\nb steps.vorn:3\nc\n");
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string line3 = Stop("steps.vorn", 3, "add", "  return s");
  // bp prints nothing when there are no breakpoints, so the prompt ending kLine7 is followed at
  // once by another one.
  EXPECT_EQ(r.out, kBanner + kLine7 + "(debug) breakpoint: steps.vorn:3\n(debug) " + line3 +
                       "y is 15\n[2, 4]\nprogram finished\n");
}

// Had the "q" been read, the output would end in "quit" without the script's own lines.
TEST(DebugCommand, AnOverlongCommandLineEndsTheInput) {
  // The line after it is never read: the script runs to its end.
  RunResult r = InDir("debug", {"debug", "steps.vorn"}, std::string(70000, 'x') + "\nq\n");
  EXPECT_EQ(r.code, 0);
  // The overlong line draws no "unknown command" message either; the first prompt is followed
  // directly by what the script prints.
  EXPECT_EQ(r.out, kBanner + kLine7 + "y is 15\n[2, 4]\nprogram finished\n");
}

TEST(DebugCommand, QuitEndsAtOnce) {
  RunResult r = InDir("debug", {"debug", "steps.vorn"}, "n\nq\nn\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, kBanner + kLine7 + Stop("steps.vorn", 8, "main", "  x := 10") + "quit\n");
}

// The same script makes the profile command exit with 1, as ReportsAfterAFailure below expects.
TEST(DebugCommand, RunTimeFailureStopsAtTheFailingLine) {
  // The failure stops the script where it happened, with its locals, before it ends; the
  // command still succeeds.
  RunResult r = InDir("debug", {"debug", "failing.vorn"}, "c\nl\nc\n");
  EXPECT_EQ(r.code, 0);
  // The stop at the failure is spelled out instead of built with Stop, because an error line
  // stands between the source line and the prompt. The final "c" then repeats the error, with its
  // location, on standard output.
  EXPECT_EQ(r.out,
            "vorn debugger — failing.vorn\n"
            "type 'help' for commands, 'n' to step, 'c' to continue\n" +
                Stop("failing.vorn", 2, "main", "  items := [1]") + "\n" + kDebugDir +
                "failing.vorn:3 in main\n"
                "  >   say(items[5])\n"
                "  error: index 5 out of range (list has 1 elements)\n"
                "(debug)   items = [1]\n"
                "(debug) error: " + kDebugDir + "failing.vorn:3: index 5 out of range (list has 1 elements)\n"
                "program finished\n");
}

TEST(DebugCommand, ScriptsThatCannotRunFailBeforeAnyOutput) {
  struct Case {
    std::string file;
    std::string err;
  };
  // The first entry ends before the rest of the parser's diagnostics, so the errors are compared
  // by their beginning.
  const Case cases[] = {
      {"broken.vorn", "parse: " + kDebugDir + "broken.vorn:3:1: error: expected expression"},
      {"nomain.vorn", "compile: " + kDebugDir + "nomain.vorn:1:1: error: no main function\n"},
      {"missing.vorn", "open " + kDebugDir + "missing.vorn: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    RunResult r = InDir("debug", {"debug", c.file}, "c\n");
    EXPECT_EQ(r.code, 1) << c.file;
    // Not even the banner is printed: the script is read and compiled first.
    EXPECT_EQ(r.out, "") << c.file;
    EXPECT_THAT(r.err, ::testing::StartsWith(c.err)) << c.file;
  }
}

TEST(DebugCommand, WithoutAFileIsAUsageError) {
  RunResult none = InDir("debug", {"debug"});
  // A usage error exits with 2, a script that cannot be loaded with 1.
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, "usage: vorn debug [--dap] [file.vorn]\n");
}

// A debugger in a child process on a pseudo-terminal, driven by typed lines.
class PtyDebugger {
 public:
  // forkpty returns twice. The child gets the terminal as its standard streams, and the parent
  // keeps the other end in master_. If the fork fails, pid_ is -1 and started() is false, so tests
  // check that before typing.
  explicit PtyDebugger(const std::string& file) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      // _exit leaves without running the exit handlers or flushing the buffers copied from the
      // test process. The status 127 then reaches Wait when the directory or the program cannot be
      // used.
      if (::chdir(kDebugDir.c_str()) != 0) ::_exit(127);
      ::execl(VORN_BIN, VORN_BIN, "debug", file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~PtyDebugger() {
    // Once Wait has collected the child, its process number may belong to another process, so it
    // must not be signalled again. Otherwise the child is killed and reaped here, which covers a
    // test that ends early on a failed assertion.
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
      // A write may accept just part of the keys; the rest is offered again.
      keys.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads until `text` has appeared since the last match; false if it never does.
  bool Expect(const std::string& text) {
    // One deadline covers the whole call. Each poll waits just for the time left, so output that
    // trickles in cannot stretch the 20 seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      // Searched before reading, because an earlier read may already have brought the text in.
      // Starting again from mark_ also finds text that arrived split over two reads.
      size_t at = seen_.find(text, mark_);
      if (at != std::string::npos) {
        // Moves past the match, so a prompt already matched cannot satisfy the next call.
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
      // On Linux, reading fails with an error instead of returning 0 once the child has closed its
      // end of the terminal; both mean no more text will come.
      if (n <= 0) return false;
      seen_.append(buf, static_cast<size_t>(n));
    }
  }

  // Returns the exit code, or -1 when the child was ended by a signal or could not be waited for.
  // Call it at most once, after the child has been told to finish; it has no time limit.
  int Wait() {
    char buf[4096];
    // Empties the terminal first, since a child blocked on writing to a full one would not exit.
    // What is read here is not added to seen_.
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
  // Set by Wait, and tells the destructor that there is no child left to end.
  bool reaped_ = false;
  // Everything Expect has read so far, matched or not; the assertions print it on failure.
  std::string seen_;
  // Offset in seen_ just past the last match, and so where the next search begins.
  size_t mark_ = 0;
};

// The terminal turns each newline written to it into "\r\n", hence the endings expected here. Each
// command is typed after the prompt before it has been seen, which keeps the session in step.
TEST(DebugCommand, TerminalSession) {
  PtyDebugger dbg("steps.vorn");
  ASSERT_TRUE(dbg.started());
  ASSERT_TRUE(dbg.Expect("type 'help' for commands, 'n' to step, 'c' to continue\r\n")) << dbg.seen();
  ASSERT_TRUE(dbg.Expect("steps.vorn:7 in main\r\n  >   __hidden := 1\r\n(debug) ")) << dbg.seen();
  dbg.Type("n\n");
  ASSERT_TRUE(dbg.Expect("steps.vorn:8 in main\r\n  >   x := 10\r\n(debug) ")) << dbg.seen();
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
  // main is not listed; the two functions are f and g.
  EXPECT_EQ(r.out, "[10, 20]\n\n--- profile ---\nfunctions called: 2\n  " + kDebugDir +
                       "profile.vorn:f\n  " + kDebugDir + "profile.vorn:g\n");
}

TEST(ProfileCommand, ReportsAfterAFailure) {
  RunResult failing = InDir("debug", {"profile", "failing.vorn"});
  EXPECT_EQ(failing.code, 1);
  // The same message appears twice: after "error: " in the report on standard output, and alone on
  // standard error.
  const std::string err = kDebugDir + "failing.vorn:3: index 5 out of range (list has 1 elements)";
  EXPECT_EQ(failing.out, "\n--- profile ---\nfunctions called: 0\nerror: " + err + "\n");
  EXPECT_EQ(failing.err, err + "\n");

  // A script that does not even parse still gets a report, with no functions counted.
  RunResult broken = InDir("debug", {"profile", "broken.vorn"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_THAT(broken.out, ::testing::StartsWith("\n--- profile ---\nfunctions called: 0\nerror: " +
                                                kDebugDir + "broken.vorn:3:1: error:"));

  RunResult usage = InDir("debug", {"profile"});
  EXPECT_EQ(usage.code, 2);
  EXPECT_EQ(usage.err, "usage: vorn profile <file.vorn>\n");
}

// Starts right after the file name, so both tests below put their own heading in front. The uneven
// indents under square are expected output and must stay as they are.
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
  // lib/broken.vorn is passed over silently even when named, with exit code 0. The last file is
  // given by its absolute path, yet its heading shows it relative to the working directory.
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
  // lib on its own would produce a listing, so the empty output shows that the paths are checked
  // before the first one is documented.
  RunResult r = InDir("doc", {"doc", "lib", "nothere"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "stat nothere: No such file or directory\n");
}

// The listing for whatever packages this build holds, from the package table.
std::string ExpectedStdlibListing() {
  // The order of categories, and of names within each, is the order expected in the output. A
  // package missing from the build just loses its row.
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
    // Pads the name to 14 columns and adds one space: "iter" is followed by 10 + 1 spaces. The
    // comparison comes first because the subtraction is unsigned and would wrap for a longer name.
    return indent + name + std::string(name.size() < 14 ? 14 - name.size() : 0, ' ') + " " +
           std::to_string(stdlib::PackageMembers(name).size()) + " members\n";
  };
  size_t built = 0;
  // Adds 1 for each available package. The total comes from the package table and not from the
  // categories above.
  for (const std::string& name : stdlib::Names()) built += stdlib::IsPackageAvailable(name);
  std::string want = "vorn stdlib — " + std::to_string(built) + " packages\n\n";
  for (const auto& [category, names] : categories) {
    std::string rows;
    for (const std::string& name : names) {
      if (stdlib::IsPackageAvailable(name)) rows += row("    ", name);
    }
    // A category with no package in this build loses its heading as well.
    if (!rows.empty()) want += "  " + category + ":\n" + rows + "\n";
  }
  // These two follow the categories without a heading, indented by two spaces instead of four.
  for (const std::string name : {"accelerator", "tensor"}) {
    if (stdlib::IsPackageAvailable(name)) want += row("  ", name);
  }
  return want + "vorn stdlib <name>  # show members with signatures\n";
}

TEST(StdlibCommand, ListsThePackagesOfThisBuildByCategory) {
  const std::string want = ExpectedStdlibListing();
  // The --all flag must not change the listing.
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
      "bisect (3 members)\n\n  bisect.insort(list, x) -> list insert keeping the list "
      "sorted\n  bisect.left(arg1, arg2)\n  bisect.right(arg1, arg2)\n\nuse bisect\n";
  // "-v" changes nothing for this package, and a member may follow a dot or stand as its own
  // argument. "bisect." counts as asking for a member with an empty name, while "nope.x" already
  // fails at the package.
  const Case cases[] = {
      {{"stdlib", "bisect"}, 0, bisect, ""},
      {{"stdlib", "bisect", "-v"}, 0, bisect, ""},
      {{"stdlib", "bisect.left"}, 0, "\n  bisect.left(arg1, arg2)\n\n", ""},
      {{"stdlib", "bisect", "left"}, 0, "\n  bisect.left(arg1, arg2)\n\n", ""},
      {{"stdlib", "bisect."}, 1, "",
       "unknown stdlib member \"bisect.\"\navailable members: insort, left, right\n"},
      {{"stdlib", "bisect", "nope"}, 1, "",
       "unknown stdlib member \"bisect.nope\"\navailable members: insort, left, right\n"},
      {{"stdlib", "nope"}, 1, "", "unknown stdlib package \"nope\"\nrun: vorn stdlib  # list all packages\n"},
      {{"stdlib", "nope.x"}, 1, "", "unknown stdlib package \"nope\"\nrun: vorn stdlib  # list all packages\n"},
  };
  for (const Case& c : cases) {
    RunResult r = InDir("doc", c.args);
    // Each case has at least two arguments, which indexing args[1] relies on.
    EXPECT_EQ(r.code, c.code) << c.args[1];
    EXPECT_EQ(r.out, c.out) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
  }
}

TEST(StdlibCommand, AStandardPackageMissingFromTheBuildSaysSo) {
  for (const std::string& name : stdlib::Names()) {
    // Which package is missing depends on the build, so the first one found is tried and the test
    // ends there. If none is missing, the loop runs out and the test reports a skip instead of a
    // pass.
    if (stdlib::IsPackageAvailable(name)) continue;
    RunResult r = InDir("doc", {"stdlib", name});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "stdlib package \"" + name + "\" is not available in this build\n");
    return;
  }
  GTEST_SKIP() << "every standard package is in this build";
}

// A directory of the test's own, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "vorn-tools-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  // Reads the bytes unchanged. A file that cannot be opened reads as an empty string.
  std::string Read(const std::string& name) const {
    std::ifstream f(path_ + "/" + name, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
};

// One notebook cell as the page shows it, with output or error left empty when the page has none.
// The comparison lets a test check whole lists of cells at once.
struct RenderedCell {
  std::string num, source, output, error;
  bool operator==(const RenderedCell&) const = default;
};

// Used by GoogleTest to print cells when a comparison fails; it is found because it shares
// RenderedCell's namespace.
std::ostream& operator<<(std::ostream& os, const RenderedCell& c) {
  return os << "{" << c.num << " | " << c.source << " | " << c.output << " | " << c.error << "}";
}

std::string Unescape(std::string text) {
  // The ampersand must come last: "&amp;lt;" then ends as "&lt;", the text that was meant. Done
  // first, it would yield "&lt;" too early and end as "<".
  const std::pair<std::string, std::string> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "},
      {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    // The search resumes after the replacement, so "&amp;amp;" becomes "&amp;" and is not reduced
    // a second time.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

// Loads a page in headless Chromium and reads back the text of its cells as rendered
// into the document.
bool RenderCells(const std::string& page, std::vector<RenderedCell>* cells, std::string* dom) {
  // A fresh browser profile for each call, so nothing carries over from other runs; it is removed
  // after the browser has exited.
  ScratchDir profile;
  // The last field of RunSpec names the program to run in place of vorn. --dump-dom prints the
  // document as it stands after loading, so changes made by a script in the page would show.
  RunResult r = RunVorn(RunSpec{{"--headless", "--no-sandbox", "--disable-gpu",
                                 "--user-data-dir=" + profile.path(), "--dump-dom", "file://" + page},
                                "", {}, "", kChromium},
                        std::chrono::milliseconds(120000));
  // On failure neither cells nor dom has been touched.
  if (r.code != 0) return false;
  *dom = r.out;
  // The text group matches across newlines and stops at the first closing tag. That suits cells
  // whose text is escaped, since a "</div>" printed by a script does not appear literally.
  static const std::regex kDiv(R"re(<div class="(cell-num|source|output|error)">([\s\S]*?)</div>)re");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), kDiv), end; it != end; ++it) {
    std::string kind = (*it)[1];
    std::string text = Unescape((*it)[2]);
    // A number opens a new cell, and the parts after it go to the latest cell. Parts found before
    // the first number are dropped, and a repeated part replaces the earlier one.
    if (kind == "cell-num") {
      cells->push_back(RenderedCell{text, "", "", ""});
    } else if (!cells->empty()) {
      (kind == "source" ? cells->back().source
                        : kind == "output" ? cells->back().output : cells->back().error) = text;
    }
  }
  return true;
}

TEST(NotebookCommand, PageRenderedInABrowserShowsEveryCell) {
  if (!fs::exists(kChromium)) GTEST_SKIP() << "chromium is not installed";
  ScratchDir out;
  const std::string page = out.path() + "/page.html";
  RunResult r = InDir("notebook", {"notebook", "analysis.vorn", "--output", page});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "wrote " + page + "\n");
  EXPECT_EQ(r.err, "");

  std::vector<RenderedCell> cells;
  std::string dom;
  ASSERT_TRUE(RenderCells(page, &cells, &dom));
  const std::string shared = "import str\nfn twice(x) {\n  return x * 2\n}\n";
  // What cell 4 prints, once unescaped. In that cell's source the same text appears with its
  // quotes still written as \".
  const std::string injected =
      "<script>document.title = 'injected'</script><p id=\"injected\">x</p>";
  const std::vector<RenderedCell> want = {
      {"Cell 1",
       shared + "fn main() {\n  total := twice(21)\n  say(\"total\", total)\n"
                "  say(\"<b>bold</b> & 'quoted' \\\"text\\\"\")\n}",
       "total 42\n<b>bold</b> & 'quoted' \"text\"\n", ""},
      {"Cell 2", shared + "fn main() { say(total) }", "",
       "analysis.vorn:5: undefined name \"total\""},
      {"Cell 3", shared + "fn cell_function() {\n  say(\"cell function ran\", twice(2))\n}",
       "cell function ran 4\n", ""},
      {"Cell 4",
       shared + "fn main() {\n  say(\"<script>document.title = 'injected'</script><p "
                "id=\\\"injected\\\">x</p>\")\n  say(str.upper(\"done\"))\n}",
       injected + "\nDONE\n", ""},
      {"Cell 5", shared + "fn cell_err() {\n  return Err(\"a cell that fails\")\n}", "",
       "Error{message: a cell that fails, kind: user, code: null, cause: null, at: null}"},
  };
  EXPECT_EQ(cells, want);
  // What the cells printed stayed text: no element or script of theirs reached the page.
  EXPECT_THAT(dom, HasSubstr("<title>analysis</title>"));
  // In the dumped document a printed tag reads "&lt;p", so the raw form would mean that an element
  // had been created.
  EXPECT_THAT(dom, ::testing::Not(HasSubstr("<p id=\"injected\">")));
  EXPECT_THAT(dom, ::testing::Not(HasSubstr("<b>")));
}

TEST(NotebookCommand, OutputPathsAndArguments) {
  ScratchDir dir;
  // Works on a copy, because the page is written to the working directory and must not land among
  // the fixtures.
  fs::copy_file(kFixtures + "/notebook/analysis.vorn", dir.path() + "/nb.vorn");
  auto run = [&dir](std::vector<std::string> args) {
    return RunVorn(RunSpec{std::move(args), dir.path(), {}, ""});
  };
  RunResult nb = run({"nb", "nb.vorn"});
  EXPECT_EQ(nb.code, 0) << nb.err;
  EXPECT_EQ(nb.out, "wrote nb.html\n");
  const std::string first = dir.Read("nb.html");
  EXPECT_THAT(first, HasSubstr("<title>nb</title>"));
  // The page must be writable by its owner and readable by everyone, mode 0644. The mask drops
  // bits outside the usual nine before comparing.
  EXPECT_EQ(fs::status(dir.path() + "/nb.html").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  // "-o" without a value is ignored, other flags too; the last path wins.
  RunResult last = run({"notebook", "other.vorn", "-x", "nb.vorn", "-o"});
  EXPECT_EQ(last.code, 0) << last.err;
  EXPECT_EQ(last.out, "wrote nb.html\n");
  // The same notebook must give the same page byte for byte, so nothing that varies between runs
  // may be written into it.
  EXPECT_EQ(dir.Read("nb.html"), first);
  // Nothing but the notebook and its page: the temporary file is gone.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) entries += e.exists();
  // nb.vorn and nb.html.
  EXPECT_EQ(entries, 2u);

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // In the second case x.html is taken as the value of "-o", which leaves no notebook and makes it
  // a usage error. The last two are failures to open a file, for reading and for writing, and exit
  // with 1.
  const Case failures[] = {
      {{"notebook"}, 2, "usage: vorn notebook <file.vorn> [-o output.html]\n"},
      {{"nb", "-o", "x.html"}, 2, "usage: vorn notebook <file.vorn> [-o output.html]\n"},
      {{"nb", "missing.vorn"}, 1, "open missing.vorn: No such file or directory\n"},
      {{"nb", "nb.vorn", "-o", "no/such/dir/out.html"}, 1,
       "write no/such/dir/out.html: No such file or directory\n"},
  };
  for (const Case& c : failures) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
}

TEST(EvalCommand, ReportsEveryScriptUnderTheDirectory) {
  // The extra argument has no effect. Three scripts in the fixture fail, which is what makes the
  // exit code 1.
  RunResult r = InDir("eval", {"eval", ".", "ignored"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "");
  // Run times differ from run to run, so "(12ms)" is rewritten to "(Nms)" before comparing. Files
  // are reported in name order, and helpers.vorn appears without the lib directory it lies in.
  EXPECT_EQ(std::regex_replace(r.out, std::regex(R"(\(\d+ms\))"), "(Nms)"),
            "FAIL  broken.vorn — broken.vorn:3:1: error: expected expression, got }\n"
            "  }\n"
            "  ^\n"
            "broken.vorn:3:2: error: expected ), got EOF\n"
            "  }\n"
            "   ^\n"
            "broken.vorn:3:2: error: expected }, got EOF\n"
            "  }\n"
            "   ^\n"
            "FAIL  exit_three.vorn — exit 3\n"
            "PASS  exit_zero.vorn (Nms)\n"
            "PASS  fetch_urls.vorn (Nms)\n"
            "SKIP  flaky_network.vorn (network)\n"
            "SKIP  helpers.vorn (library module)\n"
            "PASS  old_style.kelt (Nms)\n"
            "PASS  plain.vorn (Nms)\n"
            "FAIL  runtime_error.vorn — runtime_error.vorn:3: index 2 out of range (list has 0 "
            "elements)\n"
            "SKIP  server.vorn (blocking server)\n"
            "\n"
            "4 passed, 3 failed, 3 skipped\n");
}

TEST(EvalCommand, DefaultDirectoryAndWalkErrors) {
  ScratchDir dir;
  // Without an argument the command looks for a directory named examples under the working
  // directory.
  RunResult missing = RunVorn(RunSpec{{"eval"}, dir.path(), {}, ""});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "open examples: No such file or directory\n");

  fs::create_directories(dir.path() + "/examples");
  fs::copy_file(kFixtures + "/eval/lib/helpers.vorn", dir.path() + "/examples/helpers.vorn");
  RunResult lib = RunVorn(RunSpec{{"eval"}, dir.path(), {}, ""});
  // A run in which everything is skipped still succeeds; failed scripts are what give exit code 1.
  EXPECT_EQ(lib.code, 0) << lib.err;
  EXPECT_EQ(lib.out, "SKIP  helpers.vorn (library module)\n\n0 passed, 0 failed, 1 skipped\n");
}

TEST(EvalCommand, TheProjectsOwnExamplesPass) {
  RunResult r = RunVorn(RunSpec{{"eval"}, VORN_SOURCE_DIR, {}, ""});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // The leading space matters: without it "10 failed, " would match too.
  EXPECT_THAT(r.out, HasSubstr(" 0 failed, "));
}

}  // namespace
}  // namespace vorn::clitest
