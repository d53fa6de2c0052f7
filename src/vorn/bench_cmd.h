// The benchmark runner and the `bench` command: finds benchmark files, runs each
// parameterless `bench_*` function once to warm up and then N times back to back,
// reports the mean time per run, and saves or compares a JSON baseline.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/value.h"

namespace vorn {

struct BenchOptions {
  std::vector<std::string> Paths;  // empty: "."
  int64_t N = 0;                   // runs per benchmark; 0 or less: 1000
  bool Quiet = false;              // accepted; nothing reads it
  std::string Filter;              // substring a benchmark name must contain
  std::string Compare;             // baseline to compare against; empty for none
};

// One benchmark, or one file that could not be run ("(file)").
struct BenchResult {
  std::string File;
  std::string Name;
  int64_t N = 0;
  int64_t NsOp = 0;  // mean nanoseconds per run; 0 when it failed
  bool OK = false;
  std::string Err;
};

struct BenchReport {
  std::vector<BenchResult> Results;
};

// Whether the base name is a benchmark file: ".vorn" or ".kelt" with a stem ending
// in "_bench" or beginning with "bench_".
bool isBenchFile(std::string_view path);

// Runs every benchmark found; the error is set only when discovery fails.
runtime::HostErr RunBench(BenchOptions opts, BenchReport* report);

// Prints one line per result and gives 1 when any failed, else 0.
int PrintBenchReport(const BenchReport* report, bool quiet, std::ostream& out);

// Writes the baseline: a JSON list with one {"name","ns_op","ok"} object per line.
runtime::HostErr SaveBenchJSON(const BenchReport& report, const std::string& path);

// Prints the table of the report's successful results against the baseline file.
runtime::HostErr CompareBench(const BenchReport& report, const std::string& baseline,
                              std::ostream& out);

// Nanoseconds as a short text in ms, µs or ns.
std::string fmtNs(int64_t ns);

// The raw text of a field of a one-line JSON object: what follows `"field":` up to
// the next comma or closing brace, trimmed; empty when the field is missing.
std::string extractJSONField(std::string_view line, std::string_view field);

// Reads the command's words into `opts` and the save path; false, with the word in
// `*bad`, at a flag the command does not know.
bool ParseBenchArgs(const std::vector<std::string>& args, BenchOptions* opts, std::string* save,
                    std::string* bad);

// The command: flags, then RunBench, PrintBenchReport, the save and the comparison.
int cmdBench(const std::vector<std::string>& args);

}  // namespace vorn
