// The test, bench and lint commands driven from outside on the fixture directories
// under tests/cli/fixtures: exact report lines and exit codes. Durations and timings
// vary from run to run, so those parts are matched by pattern.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "process.h"

namespace vorn::clitest {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

// Expected reports splice this prefix in front of script names, so the command must print error
// locations under exactly this path for the comparisons to hold.
const std::string kFixtures = std::string(VORN_SOURCE_DIR) + "/tests/cli/fixtures";

RunResult In(const std::string& dir, std::vector<std::string> args) {
  return RunVorn(RunSpec{std::move(args), kFixtures + "/" + dir, {}, ""},
                 std::chrono::milliseconds(60000));
}

// "(12ms)" becomes "(Nms)".
std::string NoDurations(const std::string& s) {
  // Only whole milliseconds in parentheses are replaced. Fixed texts such as "(no tests)" and
  // "timed out after 1s" pass through unchanged and are still compared exactly.
  return std::regex_replace(s, std::regex(R"(\(\d+ms\))"), "(Nms)");
}

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> lines;
  std::istringstream in(s);
  // The newline ending the last line adds no extra element, while a blank line inside the text is
  // kept as an empty string: "a\n\nb\n" gives three elements. Empty text gives none. The size
  // checks below rely on this.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

size_t CodePoints(const std::string& s) {
  size_t n = 0;
  // In UTF-8 every byte of a character after its first has the form 10xxxxxx, so skipping those
  // bytes counts characters. "µs" is three bytes but counts as 2, and the dash "—" is three bytes
  // but counts as 1.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Owns a fresh directory for the life of one test. The destructor deletes it with everything in
// it, including files the command under test has written there.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vorn-runner-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and path_
    // has to be copied from tmpl after the call, not before.
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() { fs::remove_all(path_); }
  // An empty name gives the directory itself with a trailing slash, which the lint test uses to
  // pass the whole directory.
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  // A file that cannot be opened reads as empty text, so a save that never happened shows up as a
  // failed line count and not as an exception.
  std::string Read(const std::string& name) const {
    std::ifstream f(Path(name), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Replaces what the file held before. The stream closes on return, so the text is on disk before
  // the next command starts.
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream f(Path(name), std::ios::binary);
    f << text;
  }

 private:
  std::string path_;
};

// Pins order and totals together. Files come in name order, and a file that fails to parse or
// holds no tests still counts as one case: 14 test functions plus broken_test.vorn and
// empty_test.vorn make 16. The 5 ok, 7 FAIL and 4 SKIP entries add up to the same 16.
TEST(TestCommand, ReportsPassesFailuresSkipsAndTimeouts) {
  const std::string dir = kFixtures + "/test/";
  // The limit is in seconds and applies to each test separately: test_a_spins and test_c_blocks
  // each run into it, and the tests after them still run.
  RunResult r = In("test", {"test", "--timeout", "1"});
  EXPECT_EQ(r.code, 1);
  // Failures belong to the report on standard output. Standard error stays empty even when the
  // exit code is 1.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(NoDurations(r.out),
            "FAIL  broken_test.vorn::(file)  — parse: " + dir +
                "broken_test.vorn:3:1: error: expected expression, got }\n"
                "  }\n"
                "  ^\n" +
                dir +
                "broken_test.vorn:3:2: error: expected ), got EOF\n"
                "  }\n"
                "   ^\n" +
                dir +
                "broken_test.vorn:3:2: error: expected }, got EOF\n"
                "  }\n"
                "   ^\n"
                "SKIP  empty_test.vorn::(no test_* fns)  (no tests)\n"
                "FAIL  fail_test.vorn::test_assertion  — " +
                dir +
                "fail_test.vorn:2: test.eq: got 2, want 3\n"
                "FAIL  fail_test.vorn::test_exit_is_a_failure  — exit 3\n"
                "FAIL  fail_test.vorn::test_returned_err  — test returned Err: boom\n"
                "FAIL  fail_test.vorn::test_runtime_error  — " +
                dir +
                "fail_test.vorn:15: index 5 out of range (list has 1 elements)\n"
                "ok    fail_test.vorn::test_z_after_the_failures  (Nms)\n"
                "ok    pass_test.vorn::test_double  (Nms)\n"
                "ok    pass_test.vorn::test_returns_ok  (Nms)\n"
                "SKIP  skip_test.vorn::test_skip_default  (skipped)\n"
                "SKIP  skip_test.vorn::test_skip_here  (not on this machine)\n"
                "SKIP  skip_test.vorn::test_skip_in_a_helper  (needs network\n"
                "stack:\n"
                "  " +
                dir +
                "skip_test.vorn:2 in needs_network\n"
                "  " +
                dir +
                "skip_test.vorn:14 in test_skip_in_a_helper)\n"
                "FAIL  timeout_test.vorn::test_a_spins  — test timed out after 1s\n"
                "ok    timeout_test.vorn::test_b_runs_next  (Nms)\n"
                "FAIL  timeout_test.vorn::test_c_blocks  — test timed out after 1s\n"
                "ok    timeout_test.vorn::test_d_gets_a_fresh_environment  (Nms)\n"
                "\n"
                "vorn test  5 passed, 7 failed, 4 skipped  (6 files, 16 cases)\n");
}

TEST(TestCommand, SelectionQuietAndEmptyRuns) {
  const std::string none =
      "vorn test  0 passed, 0 failed, 0 skipped  (0 files, 0 cases)\n"
      "(no *_test.vorn found — add fn test_* in foo_test.vorn)\n";
  // The loop prints args[1] to identify a failing case, so each entry needs at least one word
  // after the subcommand.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  };
  // The flags are spelled differently on purpose of coverage: one or two dashes, and a filter
  // value either after "=" or as the next word. Part of a test name is enough for the filter. In
  // the third case skip_test.vorn is named first but reported second, since files are sorted.
  // Finding no test file still exits with 0.
  const Case cases[] = {
      {{"test", "-q", "pass_test.vorn"},
       0,
       "vorn test  2 passed, 0 failed, 0 skipped  (1 files, 2 cases)\n"},
      // A file reached twice runs once.
      {{"test", "pass_test.vorn", "./pass_test.vorn", "--run", "double"},
       0,
       "ok    pass_test.vorn::test_double  (Nms)\n\n"
       "vorn test  1 passed, 0 failed, 0 skipped  (1 files, 1 cases)\n"},
      // The filter leaves pass_test.vorn without tests: a skipped case of its own.
      {{"test", "-run=skip_here", "skip_test.vorn", "pass_test.vorn"},
       0,
       "SKIP  pass_test.vorn::(no test_* fns)  (no tests)\n"
       "SKIP  skip_test.vorn::test_skip_here  (not on this machine)\n\n"
       "vorn test  0 passed, 0 failed, 2 skipped  (2 files, 2 cases)\n"},
      {{"test", "helper.vorn"}, 0, none},
      {{"test", "vendor"}, 0, none},
  };
  for (const Case& c : cases) {
    RunResult r = In("test", c.args);
    EXPECT_EQ(r.code, c.code) << c.args[1];
    EXPECT_EQ(r.err, "") << c.args[1];
    EXPECT_EQ(NoDurations(r.out), c.out) << c.args[1];
  }
}

// Separates two exit codes: 2 for a command line that is not understood, 1 for a path that cannot
// be examined.
TEST(TestCommand, UsageAndDiscoveryErrors) {
  RunResult flag = In("test", {"test", "-x"});
  EXPECT_EQ(flag.code, 2);
  EXPECT_EQ(flag.out, "");
  EXPECT_EQ(flag.err,
            "unknown flag -x\n"
            "usage: vorn test [path…] [-q] [-run filter] [--race] [--mem] [--timeout N]\n");

  // The good file stands before the bad path, yet nothing reaches standard output: all paths are
  // resolved before the first test runs.
  RunResult missing = In("test", {"test", "pass_test.vorn", "no-such-dir"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "stat no-such-dir: No such file or directory\n");
}

// The file has five functions and one counts as covered, hence 1/5 = 20.0%. The test functions are
// part of the total and are listed as uncovered even after they ran. test_with_parameter has the
// test_ prefix but is not run as a case.
TEST(TestCommand, Coverage) {
  const std::string file = kFixtures + "/test/pass_test.vorn";
  RunResult r = In("test", {"test", "--cover", "pass_test.vorn"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(NoDurations(r.out),
            "ok    pass_test.vorn::test_double  (Nms)\n"
            "ok    pass_test.vorn::test_returns_ok  (Nms)\n"
            "\n"
            "vorn test  2 passed, 0 failed, 0 skipped  (1 files, 2 cases)\n"
            "\n"
            "coverage:  20.0% of functions (1/5)\n"
            "uncovered:\n"
            "  " + file + ":test_double\n"
            "  " + file + ":test_returns_ok\n"
            "  " + file + ":test_with_parameter\n"
            "  " + file + ":unused\n");

  // The unparsable file adds a failed case but no functions, so the ratio stays 1/5. Quiet mode
  // drops the uncovered list along with the lines for single tests.
  RunResult quiet = In("test", {"test", "-q", "-cover", "pass_test.vorn", "broken_test.vorn"});
  EXPECT_EQ(quiet.code, 1);
  EXPECT_EQ(quiet.out,
            "vorn test  2 passed, 1 failed, 0 skipped  (2 files, 3 cases)\n"
            "\n"
            "coverage:  20.0% of functions (1/5)\n");
}

TEST(TestCommand, MemoryStatisticsAndRaceCheck) {
  RunResult r = In("test", {"test", "--mem", "--race", "pass_test.vorn"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The pattern has to match the entire output, so an additional line, for instance a race report,
  // would fail the test.
  EXPECT_THAT(r.out, MatchesRegex("ok    pass_test.vorn::test_double  \\([0-9]+ms\\)"
                                  "  allocs=[0-9]+ bytes=[0-9]+\n"
                                  "ok    pass_test.vorn::test_returns_ok  \\([0-9]+ms\\)"
                                  "  allocs=[0-9]+ bytes=[0-9]+\n"
                                  "\n"
                                  "vorn test  2 passed, 0 failed, 0 skipped  \\(1 files, 2 cases\\)\n"
                                  "\n"
                                  "memory:  [0-9]+ allocs, [0-9]+ bytes total\n"));
}

TEST(LintCommand, EveryRule) {
  RunResult r = In("lint", {"lint"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "ERROR  broken.vorn:3:1                 [parse] expected expression, got }\n"
            "ERROR  broken.vorn:3:2                 [parse] expected ), got EOF\n"
            "ERROR  broken.vorn:3:2                 [parse] expected }, got EOF\n"
            "ERROR  dangling.vorn:1                 [read] open dangling.vorn: No such file or "
            "directory\n"
            "WARN   imports.vorn:1                  [unused-import] import \"json\" may be unused\n"
            "WARN   imports.vorn:3                  [unused-import] import \"json as j\" may be "
            "unused\n"
            "info   length.vorn:2                   [line-length] line is 121 characters (max 120)\n"
            "info   length.vorn:4                   [line-length] line is 150 characters (max 120)\n"
            "WARN   nulls.vorn:6                    [null-return] returning null — consider "
            "Ok(unit) or Err(...) for Result functions\n"
            "info   prints.vorn:2                   [prefer-say] prefer say() over println()\n"
            "WARN   tabs.vorn:2                     [no-tabs] use spaces for indentation, not tabs\n"
            "WARN   tabs.vorn:4                     [no-tabs] use spaces for indentation, not tabs\n"
            "info   todos.vorn:2                    [todo] found TODO comment\n"
            "info   todos.vorn:3                    [todo] found FIXME comment\n"
            "info   todos.vorn:3                    [todo] found HACK comment\n"
            "info   todos.vorn:4                    [todo] found XXX comment\n"
            "WARN   trailing.vorn:2                 [trailing-whitespace] trailing whitespace\n"
            "WARN   trailing.vorn:3                 [trailing-whitespace] trailing whitespace\n"
            "WARN   types_only.vorn:1               [no-entry] file has no fn main, pub fn, or "
            "test functions\n"
            "\n"
            "vorn lint  11 files, 4 errors, 8 warnings, 7 info\n");
}

TEST(LintCommand, PathsAndExitCodes) {
  // A .kelt file is linted when named, never found by the walk; vendor is not entered.
  RunResult kelt = In("lint", {"lint", "legacy.kelt", "vendor", "clean.vorn"});
  // Warnings alone leave the exit code at 0. It is the errors in the previous test that turn it
  // into 1.
  EXPECT_EQ(kelt.code, 0);
  EXPECT_EQ(kelt.out,
            "WARN   legacy.kelt:1                   [no-entry] file has no fn main, pub fn, or "
            "test functions\n"
            "WARN   legacy.kelt:2                   [null-return] returning null — consider "
            "Ok(unit) or Err(...) for Result functions\n"
            "\n"
            "vorn lint  2 files, 0 errors, 2 warnings, 0 info\n");

  TempDir tmp;
  // This text returns null and has no entry function, the same two things legacy.kelt is warned
  // about. Zero warnings below therefore show that the file was not read.
  tmp.Write("only.kelt", "fn helper() {\n    return null\n}\n");
  RunResult empty = RunVorn(RunSpec{{"lint", tmp.Path("")}, "", {}, ""});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "vorn lint  0 files, 0 errors, 0 warnings, 0 info\n");

  // Lint has no flags: a word beginning with "-" is a path.
  RunResult flag = In("lint", {"lint", "-x"});
  // The code is 1, as for a missing path, and not the 2 that test and bench give for an unknown
  // flag.
  EXPECT_EQ(flag.code, 1);
  EXPECT_EQ(flag.out, "");
  EXPECT_EQ(flag.err, "stat -x: No such file or directory\n");
}

// Covers saving, the layout of the saved file and the comparison table in one sequence, since the
// later steps build on the earlier output.
TEST(BenchCommand, BaselineRoundTrip) {
  const std::string file = kFixtures + "/bench/loops_bench.vorn";
  TempDir tmp;
  const std::string base = tmp.Path("base.json");
  RunResult saved = In("bench", {"bench", "-n", "5", "--save", base});
  // bench_divides_by_zero fails, which sets the exit code to 1 but stops neither the other
  // benchmarks nor the save.
  EXPECT_EQ(saved.code, 1);
  EXPECT_EQ(saved.err, "");
  std::vector<std::string> out = Lines(saved.out);
  // Has to be a fatal check, because the lines after it index into the vector.
  ASSERT_EQ(out.size(), 4u) << saved.out;
  EXPECT_EQ(out[0], "FAIL  loops_bench.vorn::bench_divides_by_zero  — " + file +
                        ":10: division by zero");
  EXPECT_THAT(out[1], MatchesRegex("ok    loops_bench.vorn::bench_sum  5  [0-9]+\\.[0-9][0-9] "
                                   "(ns|µs|ms)/op"));
  EXPECT_THAT(out[2], MatchesRegex("ok    other_bench.vorn::bench_say_nothing  5  "
                                   "[0-9]+\\.[0-9][0-9] (ns|µs|ms)/op"));
  EXPECT_EQ(out[3], "saved to " + base);

  std::vector<std::string> json = Lines(tmp.Read("base.json"));
  ASSERT_EQ(json.size(), 5u);
  EXPECT_EQ(json[0], "[");
  // A failed benchmark is saved too, with time 0 and ok false. Only the last entry goes without a
  // trailing comma.
  EXPECT_EQ(json[1], R"(  {"name":"bench_divides_by_zero","ns_op":0,"ok":false},)");
  EXPECT_THAT(json[2], MatchesRegex(R"(  \{"name":"bench_sum","ns_op":[1-9][0-9]*,"ok":true\},)"));
  EXPECT_THAT(json[3],
              MatchesRegex(R"(  \{"name":"bench_say_nothing","ns_op":[1-9][0-9]*,"ok":true\})"));
  EXPECT_EQ(json[4], "]");

  // A baseline where bench_sum took 0 ns and bench_say_nothing is missing: the change
  // is 0.0% and the other is new. The failed benchmark is left out.
  tmp.Write("edited.json", "[\n  {\"name\":\"bench_sum\",\"ns_op\":0,\"ok\":true}\n]\n");
  RunResult cmp = In("bench", {"bench", "-n", "5", "--compare", tmp.Path("edited.json")});
  EXPECT_EQ(cmp.code, 1);
  std::vector<std::string> lines = Lines(cmp.out);
  // Three result lines, a blank line, a title, the column heads and two rows make 8. The failed
  // benchmark gets no row.
  ASSERT_EQ(lines.size(), 8u) << cmp.out;
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "--- comparison vs baseline ---");
  EXPECT_EQ(lines[5], "BENCH                              BASELINE      CURRENT   CHANGE");
  // The name fills 30 columns and the baseline is right-aligned in 12, with one space between.
  // After the 9 letters of bench_sum come 21 + 1 + 8 = 30 spaces, then "0 ns".
  EXPECT_THAT(lines[6], MatchesRegex("bench_sum {30}0 ns +[0-9.]+ (ns|µs|ms) 0\\.0%"));
  // Counted in characters, because the current time may be printed in µs, which takes more bytes
  // than columns. The final 4 is "0.0%", which is printed without padding.
  EXPECT_EQ(CodePoints(lines[6]), 30u + 1 + 12 + 1 + 12 + 1 + 4);
  EXPECT_THAT(lines[7], MatchesRegex("bench_say_nothing {21}\\(new\\) +[0-9.]+ "
                                     "(ns|µs|ms)        —"));
  // Here the last column is padded to its full 8 characters, seven spaces and the dash, so this
  // row is 65 characters wide where the one above is 61.
  EXPECT_EQ(CodePoints(lines[7]), 30u + 1 + 12 + 1 + 12 + 1 + 8);

  // Saving comes before comparing: the same file compares a run with itself.
  RunResult self = In("bench", {"bench", "-n", "5", "-run", "sum", "--save", base, "--compare",
                                base});
  // The filter leaves out the failing benchmark, so the run can end with 0.
  EXPECT_EQ(self.code, 0) << self.err;
  lines = Lines(self.out);
  // One result line, the "saved to" line, a blank line, the title, the column heads and one row.
  ASSERT_EQ(lines.size(), 6u) << self.out;
  EXPECT_THAT(lines[5], MatchesRegex("bench_sum {21} +[0-9.]+ (ns|µs|ms) +[0-9.]+ (ns|µs|ms) "
                                     "0\\.0%"));
}

TEST(BenchCommand, NothingToRunAndUsage) {
  // The lint fixtures hold no benchmark files, which makes them a convenient directory for an
  // empty run.
  RunResult none = In("lint", {"bench"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "no benches (files: *_bench.vorn · fn bench_*)\n");

  RunResult flag = In("bench", {"bench", "--fast"});
  EXPECT_EQ(flag.code, 2);
  EXPECT_EQ(flag.out, "");
  EXPECT_EQ(flag.err,
            "unknown flag --fast\n"
            "usage: vorn bench [path…] [-n N] [-run filter] [--compare baseline.json] "
            "[--save out.json]\n");

  // A baseline that cannot be read is reported on standard error without changing the exit code.
  // The filter keeps the failing benchmark out, since that would give 1 by itself.
  RunResult missing = In("bench", {"bench", "--compare", "/no/such/base.json", "-run", "sum"});
  EXPECT_EQ(missing.code, 0);
  EXPECT_EQ(missing.err,
            "compare: reading baseline: open /no/such/base.json: No such file or directory\n");
}

}  // namespace
}  // namespace vorn::clitest
