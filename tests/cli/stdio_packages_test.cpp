// Packages that read the process's standard input or its environment, driven through a
// child `vorn` process: io's input members and terminal tests, pickle's loading switch,
// and socket.dial under the private-network override.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "process.h"

namespace vorn::clitest {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class StdioPackages : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a modifiable string.
    std::string tmpl = (fs::temp_directory_path() / "vorn-stdio-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs `body` as the main function of a script with the given input and environment.
  RunResult Run(const std::string& body, const std::string& input,
                std::vector<std::string> env = {}) {
    std::string path = dir_ + "/main.vorn";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before the child opens it. A second Run in the same test overwrites the file.
    std::ofstream(path) << "fn main() {\n" << body << "\n}\n";
    return RunVorn(RunSpec{{path}, dir_, std::move(env), input});
  }

  std::string dir_;
};

TEST_F(StdioPackages, LinesSplitsAndDropsCarriageReturns) {
  struct Case {
    std::string input;
    std::string want;
  };
  // A newline ends a line rather than separating two, so "\n" is one empty line and empty input is
  // none. Just one carriage return goes with the newline: "a\r\r\n" leaves "a\r".
  const Case cases[] = {
      {"a\r\nb\n", "2<a><b>"}, {"a\n\nb", "3<a><><b>"}, {"\n", "1<>"},
      {"", "0"},                  {"a\r\r\n", "1<a\r>"},
  };
  for (const Case& c : cases) {
    RunResult r = Run(
        "l := io.lines().unwrap()\nmut s := \"\" + len(l)\n"
        "for x in l { s = s + \"<\" + x + \">\" }\nprintln(s)",
        c.input);
    EXPECT_EQ(r.out, c.want + "\n") << r.err;
  }
}

TEST_F(StdioPackages, LineCap) {
  // The longest line accepted, with the newline not counted.
  std::string fits(10485759, 'x');
  RunResult r = Run("l := io.lines().unwrap()\nprintln(len(l), len(l[0]))", fits + "\n");
  EXPECT_EQ(r.out, "1 10485759\n") << r.err;
  // The same length passes when the input ends without a newline.
  r = Run("l := io.lines().unwrap()\nprintln(len(l), len(l[0]))", fits);
  EXPECT_EQ(r.out, "1 10485759\n") << r.err;
  // One byte more, 10485760 in all, gives an error value instead of a shortened line.
  r = Run("r := io.lines()\nprintln(r.err.kind, r.err.message)", fits + "x\n");
  EXPECT_EQ(r.out, "io io.lines: line longer than 10485759 bytes\n") << r.err;
}

TEST_F(StdioPackages, StdinReadsEverythingOnce) {
  // The explicit length 4 keeps the zero byte, where a plain literal would end at "ab". The second
  // read finds the input used up and has length 0, so the expected text is 4 bytes, a newline, "0"
  // and a newline: 7.
  RunResult r = Run("println(io.stdin().unwrap())\nprintln(len(io.stdin().unwrap()))", std::string("ab\0c", 4));
  EXPECT_EQ(r.out, std::string("ab\0c\n0\n", 7)) << r.err;
  // lines uses up the input as well, leaving nothing for stdin.
  r = Run("println(len(io.lines().unwrap()))\nprintln(len(io.stdin().unwrap()))", "x\ny\n");
  EXPECT_EQ(r.out, "2\n0\n") << r.err;
}

TEST_F(StdioPackages, EprintAndTty) {
  // eprint adds no newline of its own, so the bare eprintln ends the first line.
  RunResult r = Run("io.eprint(1, \"a\", true)\nio.eprintln()\nio.eprintln(\"x\")", "");
  EXPECT_EQ(r.err, "1 a true\nx\n");
  // A number is accepted as the argument and answers false; an unknown name, below, stops the
  // script. Names are case-sensitive.
  r = Run("println(io.is_tty(), io.is_tty(5), io.is_tty(\"stdout\"), io.is_tty(\"stderr\"))", "");
  EXPECT_EQ(r.out, "false false false false\n") << r.err;
  r = Run("io.is_tty(\"STDOUT\")\nprintln(\"not reached\")", "");
  EXPECT_NE(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err,
              HasSubstr("is_tty: unknown stream \"STDOUT\" (use \"stdin\", \"stdout\", or \"stderr\")"));
}

TEST_F(StdioPackages, PickleSwitchReadsTheProcessEnvironment) {
  struct Case {
    std::string value;
    bool on;
  };
  // Blanks around the value are ignored, and "TRUE" counts like "true", but "YES" does not count
  // like "yes": case is not ignored in general.
  const Case cases[] = {{"1", true},    {" 1 ", true},  {"TRUE", true}, {"true", true}, {"yes", true},
                        {"YES", false}, {"0", false},   {"on", false},  {"", false}};
  for (const Case& c : cases) {
    // dumps is unwrapped in each case, so it has to work with the switch off too; only loads
    // changes its result.
    RunResult r = Run("println(pickle.loads(pickle.dumps(7).unwrap()))", "", {"VORN_ALLOW_PICKLE=" + c.value});
    EXPECT_EQ(r.out, c.on ? "Ok(7)\n" : "Err(Error{message: pickle.loads disabled — set VORN_ALLOW_PICKLE=1 "
                                        "(untrusted data is unsafe), kind: pickle, code: null, cause: null, at: null})\n")
        << "VORN_ALLOW_PICKLE=" << c.value << " " << r.err;
  }
}

// socket.dial reaches TCP and UDP only: a Unix socket stays out of reach also when the
// private-network override is on, even with a listener at the path.
TEST_F(StdioPackages, SocketDialRefusesUnixNetworksWhateverTheOverride) {
  const std::string path = dir_ + "/s.sock";
  // Each of the three networks prints two lines, the whole result for the socket path and then the
  // bare message for localhost:80, which makes the six lines checked below.
  const std::string body = "l := socket.listen(\"unix\", \"" + path +
                           "\").unwrap()\n"
                           "for n in [\"unix\", \"unixgram\", \"unixpacket\"] {\n"
                           "  println(socket.dial(n, \"" +
                           path +
                           "\", 1))\n"
                           "  println(socket.dial(n, \"localhost:80\", 1).error.message)\n"
                           "}\n"
                           "l.close()";
  for (const char* value : {"", "1"}) {
    // Binding a Unix socket fails when its path already exists, so a file left by the first round
    // must go before the second listens. Removing an absent file is no error.
    fs::remove(path);
    RunResult r = Run(body, "", {std::string("VORN_HTTP_ALLOW_PRIVATE=") + value});
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> lines;
    // Text after the last newline would not be collected; println ends each line with one.
    for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
      lines.push_back(r.out.substr(at, nl - at));
    }
    // Stops the test here if lines are missing, since the loop below indexes up to lines[5].
    ASSERT_EQ(lines.size(), 6u) << r.out;
    for (size_t i = 0; i < 6; i += 2) {
      EXPECT_THAT(lines[i], HasSubstr("Err(Error{message: resolve " + path + ": ")) << value;
      const std::string net = i == 0 ? "unix" : i == 2 ? "unixgram" : "unixpacket";
      EXPECT_EQ(lines[i + 1], "dial " + net + ": unknown network " + net) << value;
    }
  }
}

TEST_F(StdioPackages, PickleRoundTripsWithLoadingOn) {
  std::string script = std::string(VORN_SOURCE_DIR) + "/tests/scripts/pickle_test.vorn";
  RunResult r = RunVorn(RunSpec{{"test", script}, VORN_SOURCE_DIR, {"VORN_ALLOW_PICKLE=1"}, ""});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // Both streams are searched, so the check does not depend on which one carries the summary.
  EXPECT_THAT(r.out + r.err, HasSubstr("4 passed, 0 failed, 1 skipped"));
}

}  // namespace
}  // namespace vorn::clitest
