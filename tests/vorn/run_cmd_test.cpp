/*
 * Runs small scripts through the run command, once or under the watch loop, and checks exit codes
 * and the text left on two in-memory streams. Watch tests are steered from the AfterPoll callback:
 * it notes what has happened so far and then changes file times, so a change shows its effect at
 * the next poll. MaxPolls or a stop flag ends the loop. File times are set a minute or more away
 * from now, so that polls a few milliseconds apart still see a clear difference.
 */
#include "vorn/run_cmd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "test_util.h"

namespace vorn {
namespace {

using testing::TempDir;

struct Streams {
  std::shared_ptr<runtime::StringStream> out = std::make_shared<runtime::StringStream>();
  std::shared_ptr<runtime::StringStream> err = std::make_shared<runtime::StringStream>();
  // Hands out shared ownership of both streams, so the test can still read them after the command
  // has returned.
  CommandIO io() const { return CommandIO{out, err}; }
};

// Runs with the working directory set to `dir`, restoring it afterwards.
class InDir {
 public:
  // The old directory is saved in the initializer, before the body changes it. Tests declare this
  // after their TempDir, so it is destroyed first and the process has left the directory by then.
  explicit InDir(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDir() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// Steps on by one character after each match, so overlapping matches count too: "aa" occurs twice
// in "aaa".
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// Sets a file's modification time `secs` seconds from now.
void setMtime(const std::string& path, int64_t secs) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  timespec times[2] = {now, now};
  // times[0] is the access time and stays at now; only the modification time moves, and a negative
  // secs puts it in the past.
  times[1].tv_sec += secs;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Flags alone name no script, however often they are repeated, and usage errors give 2, apart from
// the 1 of a failed script.
TEST(RunCommand, UsageWithoutScript) {
  for (auto words : {std::vector<std::string>{}, std::vector<std::string>{"--watch"},
                     std::vector<std::string>{"-w", "--watch"}}) {
    Streams s;
    EXPECT_EQ(cmdRun(words, s.io()), 2);
    EXPECT_EQ(s.err->Contents(), "usage: vorn run <file.vorn> [--watch]\n");
  }
}

// A "--" is dropped only when it comes straight after the script; later ones are passed on, so "--
// --" leaves one. The script's name reaches args as typed, which is why the test changes directory
// and uses relative names.
TEST(RunCommand, ScriptArguments) {
  TempDir dir;
  dir.Write("app.vorn", "fn main() {\n  say(args)\n}\n");
  InDir in(dir.path());
  struct Case {
    std::vector<std::string> words;
    const char* out;
  } cases[] = {
      {{"app.vorn"}, "[app.vorn]\n"},
      {{"app.vorn", "--", "-x"}, "[app.vorn, -x]\n"},
      {{"app.vorn", "a", "--", "b"}, "[app.vorn, a, --, b]\n"},
      {{"app.vorn", "--", "--"}, "[app.vorn, --]\n"},
      {{"./app.vorn", "1"}, "[./app.vorn, 1]\n"},
  };
  for (const Case& c : cases) {
    Streams s;
    EXPECT_EQ(cmdRun(c.words, s.io()), 0);
    EXPECT_EQ(s.out->Contents(), c.out);
    EXPECT_EQ(s.err->Contents(), "");
  }
}

TEST(RunCommand, DiagnosticsNameTheAbsolutePath) {
  TempDir dir;
  dir.Write("bad.vorn", "fn helper() {}\n");
  InDir in(dir.path());
  Streams s;
  // There is no directory named sub, so opening this path as written would fail: it has to be
  // cleaned up as text first.
  EXPECT_EQ(cmdRunOnce({"./sub/../bad.vorn"}, s.io()), 1);
  std::string abs = (std::filesystem::current_path() / "bad.vorn").string();
  EXPECT_EQ(s.err->Contents().rfind(abs + ":1:1: error: no main function", 0), 0u)
      << s.err->Contents();
}

// Each body runs in a main of its own. A nonzero cli.exit reports itself on the error stream while
// exit 0 is silent, cli.die shows its message twice, and a returned Err counts as failure where an
// Ok value is not printed.
TEST(RunCommand, ExitCodesAndMessages) {
  struct Case {
    const char* body;
    int code;
    const char* out;
    const char* err;
  } cases[] = {
      {"say(\"fine\")", 0, "fine\n", ""},
      {"cli.exit(3)", 3, "", "exit 3\n"},
      {"cli.exit(0)", 0, "", ""},
      {"cli.die(\"bad\")", 1, "", "bad\nbad\n"},
      {"cli.ok(\"done\")", 0, "done\n", ""},
      {"return Err(\"broken\")", 1, "",
       "Error{message: broken, kind: user, code: null, cause: null, at: null}\n"},
      {"return Ok(1)", 0, "", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir.Write("s.vorn", std::string("fn main() {\n  ") + c.body + "\n}\n");
    Streams s;
    EXPECT_EQ(cmdRun({path}, s.io()), c.code) << c.body;
    EXPECT_EQ(s.out->Contents(), c.out) << c.body;
    EXPECT_EQ(s.err->Contents(), c.err) << c.body;
  }
}

TEST(RunCommand, RuntimeErrorAndMissingFile) {
  TempDir dir;
  std::string path = dir.Write("r.vorn", "fn main() {\n  let xs = []\n  say(xs[1])\n}\n");
  Streams s;
  EXPECT_EQ(cmdRun({path}, s.io()), 1);
  // Indexing the empty list fails on the script's third line, and the message has to begin with
  // that position.
  EXPECT_EQ(s.err->Contents().rfind(path + ":3: ", 0), 0u) << s.err->Contents();

  Streams missing;
  std::string gone = (dir.path() / "gone.vorn").string();
  EXPECT_EQ(cmdRun({gone}, missing.io()), 1);
  EXPECT_EQ(missing.err->Contents(), "open " + gone + ": No such file or directory\n");
}

// A script that ends or exits with 0 gives a null error. Failures come back as an error that
// starts with "mcp serve" and the path, and nonzero exit codes are named in it.
TEST(McpServe, SilentExitIsSuccess) {
  TempDir dir;
  std::string ok = dir.Write("ok.vorn", "fn main() {\n  cli.exit(0)\n}\n");
  EXPECT_EQ(MCPServe(ok), nullptr);
  std::string plain = dir.Write("plain.vorn", "fn main() { }\n");
  EXPECT_EQ(MCPServe(plain), nullptr);

  std::string bad = dir.Write("bad.vorn", "fn nope() { }\n");
  runtime::HostErr err = MCPServe(bad);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(
      err->Message().rfind("mcp serve " + bad + ": " + bad + ":1:1: error: no main function", 0),
      0u)
      << err->Message();

  std::string code = dir.Write("code.vorn", "fn main() {\n  cli.exit(4)\n}\n");
  err = MCPServe(code);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "mcp serve " + code + ": exit 4");
}

TEST(Watch, RerunsOnNewerScriptsOnly) {
  TempDir dir;
  std::string main = dir.Write("main.vorn", "fn main() {\n  say(\"ran\")\n}\n");
  std::string lib = dir.Write("sub/lib.vorn", "fn f() {}\n");
  std::string vendored = dir.Write("vendor/pkg/x.vorn", "fn f() {}\n");
  std::string git = dir.Write(".git/hooks/y.vorn", "fn f() {}\n");
  std::string nodeMod = dir.Write("node_modules/z.vorn", "fn f() {}\n");
  std::string kelt = dir.Write("other.kelt", "fn f() {}\n");
  Streams s;
  WatchOptions opts;
  opts.IO = s.io();
  opts.Interval = std::chrono::milliseconds(1);
  // Polls are numbered 0 to 5. The changes made after one poll are judged by the next, so poll 5
  // has no case of its own and only shows the result of poll 4.
  opts.MaxPolls = 6;
  std::vector<size_t> runsAfterPoll;
  opts.AfterPoll = [&](int64_t poll) {
    // Counted before the files are touched, so each number reflects the changes of earlier polls
    // only.
    runsAfterPoll.push_back(count(s.out->Contents(), "ran\n"));
    switch (poll) {
      case 0:  // a saved script in a subdirectory
        setMtime(lib, 60);
        break;
      case 1:  // ignored places and kinds, an older time, a deleted file
        // These times are later than the one given to lib.vorn, so only the directory or the file
        // extension can be what prevents a run.
        setMtime(vendored, 120);
        setMtime(git, 120);
        setMtime(nodeMod, 120);
        setMtime(kelt, 120);
        setMtime(main, -3600);
        std::filesystem::remove(lib);
        break;
      case 2:  // a new script saved now
        dir.Write("new.vorn", "fn g() {}\n");
        setMtime((dir.path() / "new.vorn").string(), 60);
        break;
      case 3:  // a new script with an old time
        dir.Write("old.vorn", "fn h() {}\n");
        setMtime((dir.path() / "old.vorn").string(), -3600);
        break;
      case 4:  // the entry script itself, saved again
        setMtime(main, 180);
        break;
    }
  };
  EXPECT_EQ(cmdRunWatch({main}, opts), 0);
  // The first run comes before poll 0. After that the saved lib.vorn, the new script and the entry
  // script add one run each; the ignored, older and deleted files add none.
  EXPECT_EQ(runsAfterPoll, (std::vector<size_t>{1, 2, 2, 3, 3, 4}));
  std::string err = s.err->Contents();
  EXPECT_EQ(err.rfind("watching " + dir.path().string() + " (press Ctrl-C to stop)\n", 0), 0u)
      << err;
  EXPECT_EQ(count(err, "\n--- run "), 4u);
  // Each run line shows the local time of day as HH:MM:SS.
  size_t at = err.find("\n--- run ");
  ASSERT_NE(at, std::string::npos);
  // The marker is 9 characters long with its line break, the time takes the next 8, and the
  // closing dashes therefore start at 17.
  std::string stamp = err.substr(at + 9, 8);
  EXPECT_EQ(err.substr(at + 17, 5), " ---\n");
  for (size_t i : {0u, 1u, 3u, 4u, 6u, 7u}) EXPECT_TRUE(isdigit(stamp[i])) << stamp;
  EXPECT_EQ(stamp[2], ':');
  EXPECT_EQ(stamp[5], ':');
}

TEST(Watch, FailingRunsDoNotEndTheLoop) {
  TempDir dir;
  std::string main = dir.Write("main.vorn", "fn main() {\n  cli.exit(7)\n}\n");
  Streams s;
  WatchOptions opts;
  opts.IO = s.io();
  opts.Interval = std::chrono::milliseconds(1);
  opts.MaxPolls = 2;
  // The first touch causes the second run; the touch after the last poll comes too late to cause a
  // third. The loop still returns 0, whatever the runs gave.
  opts.AfterPoll = [&](int64_t) { setMtime(main, 60 * 60); };
  EXPECT_EQ(cmdRunWatch({main}, opts), 0);
  EXPECT_EQ(count(s.err->Contents(), "exit 7\n"), 2u);
}

// Threads of this process.
size_t threadCount() {
  // Linux keeps one entry per thread in this directory.
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

// Waits (a bounded time) until at most `n` threads are left; gives the count.
size_t settleTo(size_t n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  size_t now = threadCount();
  // Returns as soon as the count is low enough. After the deadline it gives the count that is
  // still there, so the caller's check fails with a real number.
  while (now > n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    now = threadCount();
  }
  return now;
}

// Every rerun ends the tasks of the run before it, whether they compute or wait on a
// channel, so the thread count stays flat however often the script is saved.
TEST(Watch, RerunsEndThePreviousRunsTasks) {
  // The thread sanitizer starts a thread of its own with the process's first other one:
  // started here, it is in every count.
  std::thread([] {}).join();
  struct Case {
    const char* name;
    const char* script;
    // Threads that one run leaves going, one per spawn. In the last case 20 rounds of one send and
    // one select make 40, since nothing receives from ch or sends on other.
    size_t tasks;
  };
  for (const Case& c : std::vector<Case>{
           {"busy task",
            "fn main() {\n  spawn(fn() {\n    n = 0\n    while true {\n      n = n + 1\n    }\n"
            "  })\n}\n",
            1},
           {"tasks blocked in recv",
            "fn main() {\n  ch = channel()\n  for i in range(100) {\n"
            "    spawn(fn(c) { recv(c) }, ch)\n  }\n}\n",
            100},
           {"tasks blocked in send and select",
            "fn main() {\n  ch = channel()\n  other = channel()\n  for i in range(20) {\n"
            "    spawn(fn(c) { send(c, 1) }, ch)\n"
            "    spawn(fn(a, b) { select_recv([a, b]) }, other, other)\n  }\n}\n",
            40},
       }) {
    TempDir dir;
    std::string main = dir.Write("main.vorn", c.script);
    size_t before = threadCount();
    Streams s;
    WatchOptions opts;
    opts.IO = s.io();
    opts.Interval = std::chrono::milliseconds(1);
    opts.MaxPolls = 6;
    size_t most = 0;
    opts.AfterPoll = [&](int64_t poll) {
      // Threads of an ended task may take a moment to leave the process.
      most = std::max(most, settleTo(before + c.tasks));
      // Each time is at least a minute later than the one before, so every poll finds the script
      // newer. Six polls give six runs: the first one and five reruns.
      setMtime(main, 60 * (poll + 1));
    };
    EXPECT_EQ(cmdRunWatch({main}, opts), 0) << c.name;
    EXPECT_EQ(count(s.err->Contents(), "\n--- run "), 6u) << c.name << s.err->Contents();
    // One run's tasks at a time, never the sum of all runs.
    EXPECT_LE(most, before + c.tasks) << c.name;
    // Together with the upper bound this asks for exactly the expected number; the upper bound
    // alone would also hold if no task had ever started.
    EXPECT_GE(most, before + c.tasks) << c.name;
    // The loop's end ends the last run's tasks too.
    EXPECT_LE(settleTo(before), before) << c.name;
  }
}

// MaxPolls is left alone, so the flag is what ends the loop. It is set during poll 2, the third
// one, and no fourth follows; as no file changed, the script ran just once.
TEST(Watch, StopsWhenAsked) {
  TempDir dir;
  std::string main = dir.Write("main.vorn", "fn main() {\n  say(\"ran\")\n}\n");
  Streams s;
  std::atomic<bool> stop{false};
  WatchOptions opts;
  opts.IO = s.io();
  opts.Interval = std::chrono::milliseconds(10);
  opts.Stop = &stop;
  int64_t polls = 0;
  opts.AfterPoll = [&](int64_t poll) {
    polls = poll + 1;
    if (poll == 2) stop = true;
  };
  EXPECT_EQ(cmdRunWatch({main}, opts), 0);
  EXPECT_EQ(polls, 3);
  EXPECT_EQ(s.out->Contents(), "ran\n");
}

}  // namespace
}  // namespace vorn
