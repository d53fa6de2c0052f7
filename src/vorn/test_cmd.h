// The test runner and the `test` command: finds test files, runs each file's
// parameterless `test_*` functions one after another in an environment of the
// file's own, classifies every run as passed, failed or skipped, and prints a
// report whose result is the exit code.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/value.h"
#include "vorn/vorn.h"

namespace vorn {

struct TestOptions {
  std::vector<std::string> Paths;  // empty: "."
  bool Quiet = false;              // read by PrintTestReport only
  std::string Filter;              // substring a test name must contain
  bool Coverage = false;
  bool Race = false;
  bool Memprofile = false;
  int64_t Timeout = 0;  // seconds per test; 0 or less: no limit
  Options Runtime;      // handed to New for every test file
};

// One test function's run, or one file that could not be run.
struct TestCase {
  std::string File;
  std::string Name;  // "(file)" or "(no test_* fns)" for the file-level cases
  bool OK = false;   // also for a skip
  bool Skipped = false;
  std::string Reason;
  std::string Err;
  int64_t Ms = 0;
  int64_t Allocs = 0;
  int64_t Bytes = 0;
  int Races = 0;
};

// Function keys ("path:name") entered during the run and defined by the test files.
struct CoverageReport {
  std::set<std::string> Hit;
  std::set<std::string> All;
  double Pct = 0;
};

struct TestReport {
  std::vector<TestCase> Cases;
  int Pass = 0;
  int Fail = 0;
  int Skip = 0;
  int Files = 0;
  int Total = 0;
  std::optional<CoverageReport> Coverage;
  int TotalRaces = 0;
  int64_t TotalAllocs = 0;
  int64_t TotalBytes = 0;
};

// Whether the base name is a test file: ".vorn" or ".kelt" with a stem ending in
// "_test" or beginning with "test_".
bool isTestFile(std::string_view path);

// Runs every test file found under the options' paths. The error is set only when
// discovery fails; every problem of one file becomes a case.
runtime::HostErr RunTests(TestOptions opts, TestReport* report);

// Prints the report (null: "no tests") and gives the exit code: 1 when any case
// failed, else 0.
int PrintTestReport(const TestReport* report, bool quiet, std::ostream& out);

// Whether a test's result value is a failure: only an Err Result is, with the message
// "test returned Err: " and its error's message.
bool testReturnedErr(const runtime::Value& result, std::string* msg);

// Reads the command's words into `opts`; false, with the word in `*bad`, at a flag
// the command does not know.
bool ParseTestArgs(const std::vector<std::string>& args, TestOptions* opts, std::string* bad);

// The command: flags, then RunTests and PrintTestReport on standard output.
int cmdTest(const std::vector<std::string>& args);

}  // namespace vorn
