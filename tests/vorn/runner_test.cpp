// The parts of the test and benchmark runners that the commands' output cannot pin
// down exactly: file names, flags, report layouts of given reports, the baseline's
// reading and the mock model.
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "runtime/errors.h"
#include "runtime/value.h"
#include "test_util.h"
#include "vorn/bench_cmd.h"
#include "vorn/llm_mock.h"
#include "vorn/test_cmd.h"

namespace vorn {
namespace {

using runtime::Value;

// Calls the runners' helpers directly, mostly through tables of input and exact expected output,
// so a changed default, unit or layout shows up as a differing value or string. The parsers fill
// option structs without running anything. The report printers get hand-filled reports, and the
// comparison gets results built by Result and a baseline file written into a TempDir. RunTests is
// the one runner that executes scripts here, on files in a temporary directory and with their
// output sent to a StringStream.
TEST(RunnerFiles, TestAndBenchNames) {
  struct Case {
    std::string path;
    bool test;
    bool bench;
  };
  // The name needs the underscore: test_ at the front of the base name or _test at its end, with
  // bench following the same pattern. "mytest.vorn" and "test.vorn" therefore match neither. An
  // extension is required, and "x_test.kelt.vorn" still counts with two of them. In "test_/x.vorn"
  // the prefix belongs to the directory, which has no say.
  const Case cases[] = {
      {"math_test.kelt", true, false},  {"dir/test_io.vorn", true, false},
      {"_test.vorn", true, false},      {"test_.vorn", true, false},
      {"x_test.kelt.vorn", true, false}, {"mytest.vorn", false, false},
      {"test.vorn", false, false},      {"a_test.txt", false, false},
      {"a_test", false, false},         {"bench_x.vorn", false, true},
      {"x_bench.kelt", false, true},    {"_bench.vorn", false, true},
      {"bench.vorn", false, false},     {"test_/x.vorn", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isTestFile(c.path), c.test) << c.path;
    EXPECT_EQ(isBenchFile(c.path), c.bench) << c.path;
  }
}

TEST(TestFlags, EveryForm) {
  struct Case {
    std::vector<std::string> args;
    int64_t timeout;
    std::string filter;
  };
  // A bad number acts differently in the two spellings: "--timeout abc" sets 30, while
  // "--timeout=abc" keeps what was there, so the 3 given before it survives. "5s" is read as 5. A
  // flag that ends the list without its value is accepted and changes nothing, which leaves the
  // timeout at 0 and the filter at "x".
  const Case cases[] = {
      {{"-t", "2"}, 2, ""},
      {{"--timeout", "5s"}, 5, ""},
      {{"--timeout", "abc"}, 30, ""},
      {{"--timeout=7"}, 7, ""},
      {{"--timeout", "3", "--timeout=abc"}, 3, ""},
      {{"--timeout=-4"}, -4, ""},
      {{"--timeout"}, 0, ""},
      {{"-run", "add"}, 0, "add"},
      {{"--run=a b"}, 0, "a b"},
      {{"-run=x", "--run"}, 0, "x"},
  };
  for (const Case& c : cases) {
    // Fresh options for each case make 0 and the empty filter the untouched defaults; a shared
    // struct would carry values from one row into the next.
    TestOptions opts;
    std::string bad;
    ASSERT_TRUE(ParseTestArgs(c.args, &opts, &bad)) << c.args[0];
    EXPECT_EQ(opts.Timeout, c.timeout) << c.args[0];
    EXPECT_EQ(opts.Filter, c.filter) << c.args[0];
    EXPECT_TRUE(opts.Paths.empty());
  }
  TestOptions opts;
  std::string bad;
  // Words without a dash become paths in the order given, even with flags between them.
  ASSERT_TRUE(ParseTestArgs({"a", "-q", "--cover", "--race", "--mem", "b"}, &opts, &bad));
  EXPECT_EQ(opts.Paths, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(opts.Quiet && opts.Coverage && opts.Race && opts.Memprofile);
  // An unknown flag makes the parser return false and puts the flag's full text in bad. The
  // options were already filled by the call above, so they are not checked again.
  EXPECT_FALSE(ParseTestArgs({"a", "--verbose"}, &opts, &bad));
  EXPECT_EQ(bad, "--verbose");
}

TEST(BenchFlags, EveryForm) {
  struct Case {
    std::vector<std::string> args;
    int64_t n;
    std::vector<std::string> paths;
  };
  // "-n 0" is stored as 0, whereas an unreadable or absent count leaves the preset 1000. In the
  // "--count x dir" row, x must not turn up among the paths, so dir is the sole path left.
  const Case cases[] = {
      {{"-n", "50"}, 50, {}},
      {{"--count", "x", "dir"}, 1000, {"dir"}},  // the word is consumed either way
      {{"-n=20"}, 20, {}},
      {{"-n=x"}, 1000, {}},
      {{"-n", "0"}, 0, {}},
      {{"-n"}, 1000, {}},
  };
  for (const Case& c : cases) {
    BenchOptions opts;
    // The caller supplies the default count. Starting from 1000 rather than 0 lets the table tell
    // an ignored value from a stored zero.
    opts.N = 1000;
    std::string save;
    std::string bad;
    ASSERT_TRUE(ParseBenchArgs(c.args, &opts, &save, &bad)) << c.args[0];
    EXPECT_EQ(opts.N, c.n) << c.args[0];
    EXPECT_EQ(opts.Paths, c.paths) << c.args[0];
  }
  BenchOptions opts;
  std::string save;
  std::string bad;
  ASSERT_TRUE(ParseBenchArgs({"-q", "--run", "f", "--save", "s.json", "--compare", "c.json"},
                             &opts, &save, &bad));
  EXPECT_TRUE(opts.Quiet);
  EXPECT_EQ(opts.Filter, "f");
  EXPECT_EQ(save, "s.json");
  EXPECT_EQ(opts.Compare, "c.json");
  // The bench parser refuses the single-dash form with an equals sign, although ParseTestArgs
  // accepts "-run=x". Merging the two parsers would change this.
  EXPECT_FALSE(ParseBenchArgs({"-run=f"}, &opts, &save, &bad));
  EXPECT_EQ(bad, "-run=f");
}

TEST(TestReturnedErr, OnlyErrResultsFail) {
  Value withMessage = runtime::Err(runtime::NewError("broke", "user"));
  // The message field need not be a string: the Int 7 is shown as "7". An Err whose payload has no
  // such field, like the list below, shows the payload itself, "[1]".
  Value numberMessage = runtime::Err(runtime::Struct("Problem", {{"message", runtime::Int(7)}},
                                                     {"message"}));
  Value plain = runtime::Err(runtime::List({runtime::Int(1)}));
  std::string msg;
  ASSERT_TRUE(testReturnedErr(withMessage, &msg));
  EXPECT_EQ(msg, "test returned Err: broke");
  ASSERT_TRUE(testReturnedErr(numberMessage, &msg));
  EXPECT_EQ(msg, "test returned Err: 7");
  ASSERT_TRUE(testReturnedErr(plain, &msg));
  EXPECT_EQ(msg, "test returned Err: [1]");
  // A default Value, unit, zero and the string "Err" are ordinary results, so what decides is the
  // kind of the value and not its text or truthiness.
  for (const Value& v : {runtime::Ok(runtime::Int(1)), Value(), runtime::Unit(), runtime::Int(0),
                         runtime::Str("Err")}) {
    EXPECT_FALSE(testReturnedErr(v, &msg)) << v.String();
  }
}

// Returns the printed text and stores the exit code through code, which must not be null. The
// report may be null, which is how the case without any tests is reached.
std::string Printed(const TestReport* report, bool quiet, int* code) {
  std::ostringstream out;
  *code = PrintTestReport(report, quiet, out);
  return out.str();
}

TEST(PrintTestReport, NoReportRacesAndMemory) {
  int code = -1;
  EXPECT_EQ(Printed(nullptr, false, &code), "no tests\n");
  EXPECT_EQ(code, 0);

  TestReport r;
  TestCase c;
  // The path is made absolute under the current directory because the report shows it relative to
  // that directory, as "sub/a_test.vorn". A fixed absolute path would tie the expected text to one
  // machine.
  c.File = (std::filesystem::current_path() / "sub/a_test.vorn").string();
  c.Name = "test_x";
  c.OK = true;
  c.Ms = 12;
  c.Allocs = 3;
  c.Bytes = 64;
  c.Races = 2;
  r.Cases = {c};
  // The totals are set by hand and must agree with the single case above, since the expected text
  // shows both the case line and the sums.
  r.Pass = r.Total = r.Files = 1;
  r.TotalRaces = 2;
  r.TotalAllocs = 3;
  r.TotalBytes = 64;
  EXPECT_EQ(Printed(&r, false, &code),
            "ok    sub/a_test.vorn::test_x  (12ms)  allocs=3 bytes=64  RACES=2\n"
            "\n"
            "vorn test  1 passed, 0 failed, 0 skipped  (1 files, 1 cases)\n"
            "\n"
            "WARNING: 2 data race(s) detected\n"
            "\n"
            "memory:  3 allocs, 64 bytes total\n");
  // Races give a warning but do not fail the run: two of them with one passing test still exit
  // with 0.
  EXPECT_EQ(code, 0);
}

TEST(PrintTestReport, UncoveredListUpToThirty) {
  // These are the two sides of the limit: 30 uncovered functions are listed by name, 31 are
  // reduced to a count.
  for (int missing : {30, 31}) {
    TestReport r;
    CoverageReport cov;
    cov.All.insert("/f.vorn:covered");
    cov.Hit.insert("/f.vorn:covered");
    for (int i = 0; i < missing; i++) {
      // Starting at 100 keeps the numbers at three digits, up to 130, so text order equals number
      // order and the loop below can build the expected list by counting.
      cov.All.insert("/f.vorn:fn" + std::to_string(100 + i));
    }
    // One function of missing + 1 is covered: 100 / 31 = 3.23 prints as 3.2, and 100 / 32 = 3.125
    // prints as 3.1.
    cov.Pct = 100.0 / (missing + 1);
    r.Coverage = cov;
    int code = -1;
    std::string out = Printed(&r, false, &code);
    std::string head = "vorn test  0 passed, 0 failed, 0 skipped  (0 files, 0 cases)\n\n"
                       "coverage:  " + std::string(missing == 30 ? "3.2" : "3.1") +
                       "% of functions (1/" + std::to_string(missing + 1) + ")\n";
    std::string tail = "(no *_test.vorn found — add fn test_* in foo_test.vorn)\n";
    if (missing == 31) {
      EXPECT_EQ(out, head + "uncovered: 31 functions (use -q for summary only)\n" + tail);
    } else {
      std::string list = "uncovered:\n";
      for (int i = 0; i < missing; i++) list += "  /f.vorn:fn" + std::to_string(100 + i) + "\n";
      EXPECT_EQ(out, head + list + tail);
    }
    // Quiet output drops the uncovered part for both sizes but keeps the percentage and the hint
    // about finding no test files.
    EXPECT_EQ(Printed(&r, true, &code), head + tail);
    EXPECT_EQ(code, 0);
  }
}

TEST(RunTests, PerFileEnvironmentsAndGivenStreams) {
  testing::TempDir dir;
  dir.Write("a_test.vorn", "fn test_a() {\n    say(\"from a\")\n}\n");
  dir.Write("sub/b_test.vorn", "fn test_b() {\n    test.is_null(x)\n}\n");
  // This file matches the test name pattern and would fail if run. The count of two files below
  // shows that the editors directory is left out of the search.
  dir.Write("editors/c_test.vorn", "fn test_c() {\n    test.fail()\n}\n");
  auto out = std::make_shared<runtime::StringStream>();
  TestOptions opts;
  opts.Paths = {dir.path().string()};
  opts.Runtime.Stdout = out;
  TestReport report;
  ASSERT_EQ(RunTests(opts, &report), nullptr);
  EXPECT_EQ(report.Files, 2);
  // The size check must stop the test on a mismatch, because the next lines index into the cases.
  ASSERT_EQ(report.Cases.size(), 2u);
  EXPECT_TRUE(report.Cases[0].OK);
  EXPECT_EQ(report.Cases[1].Name, "test_b");
  EXPECT_EQ(report.Cases[1].Err, dir.path().string() + "/sub/b_test.vorn:2: undefined name \"x\"");
  // What the script says reaches the stream given in the options, with no report text mixed in.
  EXPECT_EQ(out->Contents(), "from a\n");
  EXPECT_FALSE(report.Coverage.has_value());
}

TEST(Bench, FmtNsAndReportUnits) {
  EXPECT_EQ(fmtNs(999), "999 ns");
  EXPECT_EQ(fmtNs(1500), "1.50 µs");
  EXPECT_EQ(fmtNs(2000000), "2.00 ms");
  EXPECT_EQ(fmtNs(0), "0 ns");

  BenchReport r;
  // One value per unit. The report prints two decimals even for nanoseconds, "999.00 ns/op", where
  // fmtNs gives "999 ns"; 1500 / 1000 becomes 1.50 µs in both.
  for (int64_t ns : {999, 1500, 2000000}) {
    BenchResult b;
    b.File = (std::filesystem::current_path() / "b_bench.vorn").string();
    b.Name = "bench_" + std::to_string(ns);
    b.N = 10;
    b.NsOp = ns;
    b.OK = true;
    r.Results.push_back(b);
  }
  std::ostringstream out;
  EXPECT_EQ(PrintBenchReport(&r, false, out), 0);
  EXPECT_EQ(out.str(),
            "ok    b_bench.vorn::bench_999  10  999.00 ns/op\n"
            "ok    b_bench.vorn::bench_1500  10  1.50 µs/op\n"
            "ok    b_bench.vorn::bench_2000000  10  2.00 ms/op\n");

  std::ostringstream none;
  EXPECT_EQ(PrintBenchReport(nullptr, false, none), 0);
  EXPECT_EQ(none.str(), "no benches (files: *_bench.vorn · fn bench_*)\n");
}

TEST(Bench, ExtractJSONField) {
  struct Case {
    std::string line;
    std::string field;
    std::string want;
  };
  // The result is the raw text of the value: quotes stay on strings and blanks around it are
  // trimmed. A value may end at a comma, a brace or the end of the line, as in the last row. An
  // absent field gives an empty string.
  const Case cases[] = {
      {R"({"name":"a","ns_op":12,"ok":true})", "ns_op", "12"},
      {R"({"name":"a","ns_op":12,"ok":true})", "name", R"("a")"},
      {R"({"name":"a","ok": true })", "ok", "true"},
      {R"({"name":"a"})", "ns_op", ""},
      {R"({"ns_op": 5)", "ns_op", "5"},
  };
  for (const Case& c : cases) EXPECT_EQ(extractJSONField(c.line, c.field), c.want) << c.line;
}

// Builds a result for the comparison. A failed one carries 0 ns whatever time is passed in.
BenchResult Result(const std::string& name, int64_t ns, bool ok = true) {
  BenchResult b;
  b.File = "/x_bench.vorn";
  b.Name = name;
  b.N = 1;
  b.NsOp = ok ? ns : 0;
  b.OK = ok;
  return b;
}

TEST(Bench, SaveAndCompare) {
  testing::TempDir dir;
  std::string empty = (dir.path() / "empty.json").string();
  // An empty report still writes both brackets, so the file remains a valid JSON array.
  ASSERT_EQ(SaveBenchJSON(BenchReport{}, empty), nullptr);
  std::ifstream f(empty);
  std::stringstream text;
  text << f.rdbuf();
  EXPECT_EQ(text.str(), "[\n\n]\n");
  struct stat st;
  ASSERT_EQ(::stat(empty.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  std::string base = dir.Write("base.json",
                               "[\n"
                               "  {\"name\":\"bench_up\",\"ns_op\":50,\"ok\":true},\n"
                               "  {\"name\":\"bench_up\",\"ns_op\":100,\"ok\":true},\n"
                               "  {\"name\":\"bench_down\",\"ns_op\":200,\"ok\":true},\n"
                               "  {\"name\":\"bench_zero\",\"ns_op\":0,\"ok\":false},\n"
                               "  {\"name\":\"bench_\\u00e9\",\"ns_op\":1500,\"ok\":true},\n"
                               "  {\"name\":\"bench_bad\",\"ns_op\":x,\"ok\":true},\n"
                               "  {\"name\":\"bench_failed\",\"ns_op\":7,\"ok\":true}\n"
                               "  {\n    \"name\": \"bench_spread\", \"ns_op\": 1\n  }\n"
                               "]\n");
  // The change is (current - baseline) / baseline: (150 - 100) / 100 = +50.0% and (150 - 200) /
  // 200 = -25.0%. A zero baseline prints 0.0% instead of dividing by it. bench_failed gets no row,
  // although the baseline has a time for it.
  BenchReport r;
  r.Results = {Result("bench_up", 150),      Result("bench_down", 150),
               Result("bench_zero", 3000000), Result("bench_é", 1500),
               Result("bench_bad", 10),       Result("bench_failed", 0, false),
               Result("bench_spread", 5),     Result("bench_new", 999)};
  std::ostringstream out;
  ASSERT_EQ(CompareBench(r, base, out), nullptr);
  EXPECT_EQ(out.str(),
            "\n--- comparison vs baseline ---\n"
            "BENCH                              BASELINE      CURRENT   CHANGE\n"
            "bench_up                             100 ns       150 ns +50.0%\n"
            "bench_down                           200 ns       150 ns -25.0%\n"
            "bench_zero                             0 ns      3.00 ms 0.0%\n"
            "bench_é                             1.50 µs      1.50 µs 0.0%\n"
            "bench_bad                              0 ns        10 ns 0.0%\n"
            "bench_spread                          (new)         5 ns        —\n"
            "bench_new                             (new)       999 ns        —\n");

  std::ostringstream missing;
  runtime::HostErr err = CompareBench(r, (dir.path() / "none.json").string(), missing);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "reading baseline: open " + (dir.path() / "none.json").string() +
                                ": No such file or directory");
  // The baseline is read before anything is printed, so a failed read leaves no stray heading in
  // the output.
  EXPECT_EQ(missing.str(), "");
}

TEST(LLMMock, ToolCallsThenText) {
  struct Case {
    std::string body;
    std::string tool;  // empty: a text reply
    std::string args;
    std::string text;
  };
  // A known tool gets a call with fixed arguments, and weather is chosen when add is offered too.
  // The get_address row draws a call to add, so the match is not on the whole tool name. A message
  // with the tool role switches the reply to text, which lets a tool loop end. A JSON response
  // format gets JSON text, and an empty body gets the plain reply.
  const Case cases[] = {
      {R"({"tools":[{"name":"weather"},{"name":"add"}]})", "weather", R"({"city":"Paris"})", ""},
      {R"({"tools":[{"name":"get_address"}]})", "add", R"({"a":2,"b":3})", ""},
      {R"({"tools":[{"name":"read_file"}]})", "read_file", R"({"path":"README.md"})", ""},
      {R"({"tools":[{"name":"note"}]})", "note", R"({"msg":"hi"})", ""},
      {R"({"tools":[{"name":"other"}]})", "", "", "ok from mock model"},
      {R"({"tools":[{"name":"note"}],"messages":[{"role":"tool"}]})", "", "",
       "ok from mock model"},
      {R"({"response_format":{"type":"json_object"}})", "", "", R"({"city":"Paris","temp_c":21})"},
      {"", "", "", "ok from mock model"},
  };
  for (const Case& c : cases) {
    runtime::LLMReply reply = defaultEvalLLMMock(c.body);
    EXPECT_EQ(reply.err, nullptr);
    EXPECT_EQ(reply.text, c.text) << c.body;
    // Text replies must carry no calls, and the continue keeps the checks below from indexing an
    // empty list.
    if (c.tool.empty()) {
      EXPECT_TRUE(reply.calls.empty()) << c.body;
      continue;
    }
    ASSERT_EQ(reply.calls.size(), 1u) << c.body;
    EXPECT_EQ(reply.calls[0].ID, "1");
    EXPECT_EQ(reply.calls[0].Name, c.tool);
    EXPECT_EQ(reply.calls[0].ArgsJSON, c.args);
  }
}

}  // namespace
}  // namespace vorn
