// The benchmark runner. Each file gets a fresh host context with the mock model as
// its LLM hook; each benchmark runs on a machine of its own, warm-up first, then N
// timed runs back to back with nothing else inside the loop.
#include "vorn/bench_cmd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>

#include "token/utf8.h"
#include "vm/vm.h"
#include "vorn/large_stack.h"
#include "vorn/llm_mock.h"
#include "vorn/script_runner.h"
#include "vorn/std_streams.h"
#include "vorn/usage.h"

namespace vorn {

using runtime::HostErr;
using runtime::MakeError;
using runtime::Outcome;

namespace {

// Finds benchmark files, times their functions, and prints, saves or compares the results.
// cmdBench parses its words into options and calls RunBench, which passes each discovered file to
// runBenchFile; that adds one result per selected function, timed by runBench. A file that cannot
// be read or loaded becomes a failed result instead of an error, so the files after it still run.
// CompareBench reads a baseline line by line in the layout SaveBenchJSON writes, so the two must
// change together.
constexpr int64_t kDefaultRuns = 1000;

std::string formatted(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A double-quoted string with backslash escapes, as the baseline writes names.
bool unquote(std::string_view q, std::string* out) {
  // The length is tested first: front and back need a non-empty view, and a lone quote would
  // otherwise pass as both the opening and the closing one.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  q = q.substr(1, q.size() - 2);
  out->clear();
  for (size_t i = 0; i < q.size(); i++) {
    char c = q[i];
    if (c == '"' || c == '\n') return false;
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    // A backslash as the last character has nothing to escape, so the text is refused before q[i]
    // could read past the end.
    if (++i == q.size()) return false;
    switch (q[i]) {
      case 'a': out->push_back('\a'); break;
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'v': out->push_back('\v'); break;
      case '\\': out->push_back('\\'); break;
      case '"': out->push_back('"'); break;
      case 'x':
      case 'u':
      case 'U': {
        size_t digits = q[i] == 'x' ? 2 : q[i] == 'u' ? 4 : 8;
        // i is at the letter, so the last digit is at i + digits and must lie inside q. For \x41
        // alone, i is 1 and the size 4, so 3 passes; \x4 has size 3 and is refused.
        if (i + digits >= q.size()) return false;
        char32_t v = 0;
        for (size_t k = 1; k <= digits; k++) {
          int d = hexDigit(q[i + k]);
          if (d < 0) return false;
          v = v * 16 + static_cast<char32_t>(d);
        }
        // Leaves i on the last digit; the loop's own increment then steps past it.
        i += digits;
        // The x form gives one raw byte, whatever its value, while the u and U forms give a code
        // point, which must be in range and not a surrogate.
        if (digits == 2) {
          out->push_back(static_cast<char>(v));
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
          token::AppendRune(*out, v);
        }
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// A decimal integer making up the whole text; 0 when it is none.
int64_t wholeInt(std::string_view text) {
  int64_t v = 0;
  // Skips one optional sign. The scan then demands digits to the end, so "12ms" and a lone "-"
  // both give 0, a value CompareBench treats as no usable baseline.
  size_t digits = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (text.size() == digits) return 0;
  for (size_t i = digits; i < text.size(); i++) {
    if (text[i] < '0' || text[i] > '9') return 0;
  }
  return LeadingInt(text, &v) ? v : 0;
}

// OK keeps its default of false, so PrintBenchReport shows the entry as FAIL and CompareBench
// passes over it.
BenchResult failedFile(const std::string& path, std::string err) {
  BenchResult r;
  r.File = path;
  r.Name = "(file)";
  r.Err = std::move(err);
  return r;
}

// Warm-up, then n timed runs on one machine; the first error ends it.
BenchResult runBench(runtime::Env* env, const std::string& path, const std::string& name,
                     runtime::FuncObj* fn, int64_t n) {
  BenchResult r;
  r.File = path;
  r.Name = name;
  r.N = n;
  int64_t elapsed = 0;
  Outcome out = RunOnLargeStack([&]() -> Outcome {
    vm::VM machine(env);
    // The warm-up uses the same machine as the timed runs, so what the first call sets up there is
    // not measured. Its error is returned before the clock starts.
    Outcome warm = machine.RunFunc(fn, {});
    if (!warm.ok()) return warm;
    auto start = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < n; i++) {
      // Each result is destroyed at the end of its pass, so releasing it counts towards the
      // measured time.
      Outcome o = machine.RunFunc(fn, {});
      if (!o.ok()) return o;
    }
    // Reached only when all n runs succeeded; elapsed is captured by reference and read after
    // RunOnLargeStack returns.
    elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    return Outcome(runtime::Unit());
  });
  if (!out.ok()) {
    r.Err = out.err->Message();
    return r;
  }
  // Whole-number division drops the fraction: 2500 ns over 1000 runs gives 2. n is at least 1 here
  // because RunBench replaces 0 and below with the default.
  r.NsOp = elapsed / n;
  r.OK = true;
  return r;
}

void runBenchFile(const std::string& path, const BenchOptions& opts, BenchReport* report) {
  std::string source;
  if (HostErr err = ReadFileText(path, &source)) {
    report->Results.push_back(failedFile(path, err->Message()));
    return;
  }
  Options runtimeOpts;
  runtimeOpts.LLMDo = defaultEvalLLMMock;
  ScriptFile file;
  if (HostErr err = LoadScriptFile(path, source, runtimeOpts, nullptr, &file)) {
    report->Results.push_back(failedFile(path, err->Message()));
    return;
  }
  for (const std::string& name : SelectFuncs(file, "bench_", opts.Filter)) {
    // The function is passed as a raw pointer into file, which therefore has to live until the
    // loop is done.
    report->Results.push_back(
        runBench(file.ctx.Env(), path, name, file.funcs.at(name).get(), opts.N));
  }
}

}  // namespace

bool isBenchFile(std::string_view path) { return HasRunnerStem(path, "bench_", "_bench"); }

std::string fmtNs(int64_t ns) {
  // The unit is chosen before rounding: 1500 gives "1.50 µs", and 999999 still counts as µs and
  // prints as "1000.00 µs".
  if (ns >= 1000000) return formatted("%.2f ms", static_cast<double>(ns) / 1e6);
  if (ns >= 1000) return formatted("%.2f µs", static_cast<double>(ns) / 1e3);
  return std::to_string(ns) + " ns";
}

std::string extractJSONField(std::string_view line, std::string_view field) {
  // The key includes the colon with no space before it, as SaveBenchJSON writes it. From
  // {"name":"bench_a","ns_op":1500,"ok":true} the field ns_op gives 1500, and name keeps its
  // quotes, which unquote expects.
  std::string key = "\"" + std::string(field) + "\":";
  size_t at = line.find(key);
  if (at == std::string_view::npos) return "";
  std::string_view rest = line.substr(at + key.size());
  size_t end = rest.find_first_of(",}");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  return std::string(TrimSpace(rest));
}

HostErr RunBench(BenchOptions opts, BenchReport* report) {
  *report = BenchReport();
  // opts is a copy, so the defaults filled in here do not reach the caller. A count of zero must
  // not get through, as runBench divides by it.
  if (opts.N <= 0) opts.N = kDefaultRuns;
  if (opts.Paths.empty()) opts.Paths = {"."};
  std::vector<std::string> files;
  if (HostErr err = DiscoverFiles(opts.Paths, isBenchFile,
                                  {"vendor", ".git", "node_modules", "editors"}, &files)) {
    return err;
  }
  for (const std::string& path : files) runBenchFile(path, opts, report);
  return nullptr;
}

int PrintBenchReport(const BenchReport* report, bool quiet, std::ostream& out) {
  // Finding nothing to run counts as success, not failure.
  if (report == nullptr || report->Results.empty()) {
    out << "no benches (files: *_bench.vorn · fn bench_*)\n" << std::flush;
    return 0;
  }
  int code = 0;
  std::string text;
  for (const BenchResult& r : report->Results) {
    std::string where = RelativeToCwd(r.File) + "::" + r.Name;
    if (!r.OK) {
      text += "FAIL  " + where + "  — " + r.Err + "\n";
      code = 1;
      continue;
    }
    std::string per;
    if (r.NsOp >= 1000000) {
      per = formatted("%.2f", static_cast<double>(r.NsOp) / 1e6) + " ms/op";
    } else if (r.NsOp >= 1000) {
      per = formatted("%.2f", static_cast<double>(r.NsOp) / 1e3) + " µs/op";
    } else {
      // NsOp is a whole number, so below 1000 the decimals are always zero: 850 prints as "850.00
      // ns/op".
      per = formatted("%.2f", static_cast<double>(r.NsOp)) + " ns/op";
    }
    text += "ok    " + where + "  " + std::to_string(r.N) + "  " + per + "\n";
  }
  out << text << std::flush;
  return code;
}

HostErr SaveBenchJSON(const BenchReport& report, const std::string& path) {
  std::string text = "[\n";
  for (size_t i = 0; i < report.Results.size(); i++) {
    const BenchResult& r = report.Results[i];
    // Each object must stay on one line with name first, since CompareBench recognises a line by
    // that beginning. Failed results are written too, with ns_op 0.
    text += "  {\"name\":" + runtime::QuoteString(r.Name) + ",\"ns_op\":" + std::to_string(r.NsOp) +
            ",\"ok\":" + (r.OK ? "true" : "false") + "}";
    if (i + 1 < report.Results.size()) text += ",";
    text += "\n";
  }
  if (report.Results.empty()) text += "\n";
  text += "]\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return MakeError("open " + path + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is kept before close, which may overwrite it.
      int e = errno;
      ::close(fd);
      return MakeError("write " + path + ": " + std::strerror(e));
    }
    // write may take only part of the data, so the loop goes on from the first byte not yet
    // written.
    done += static_cast<size_t>(n);
  }
  // Some write errors surface only at close, so its result decides whether the save succeeded.
  if (::close(fd) != 0) return MakeError("close " + path + ": " + std::strerror(errno));
  return nullptr;
}

HostErr CompareBench(const BenchReport& report, const std::string& baseline, std::ostream& out) {
  std::string text;
  if (HostErr err = ReadFileText(baseline, &text)) {
    return MakeError("reading baseline: " + err->Message());
  }
  std::map<std::string, int64_t> base;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    // A last line without a newline ends at the end of the text; pos then becomes size + 1, which
    // stops the loop.
    if (nl == std::string::npos) nl = text.size();
    std::string_view line = TrimSpace(std::string_view(text).substr(pos, nl - pos));
    pos = nl + 1;
    // SaveBenchJSON puts a comma after each object but the last. The list's bracket lines fail the
    // next test and are skipped.
    if (line.ends_with(",")) line.remove_suffix(1);
    if (!line.starts_with("{\"name\":")) continue;
    std::string name;
    if (!unquote(extractJSONField(line, "name"), &name) || name.empty()) continue;
    base[name] = wholeInt(extractJSONField(line, "ns_op"));
  }
  std::string table = "\n--- comparison vs baseline ---\n";
  table += Pad("BENCH", 30, true) + " " + Pad("BASELINE", 12) + " " + Pad("CURRENT", 12) + " " +
           Pad("CHANGE", 8) + "\n";
  for (const BenchResult& r : report.Results) {
    if (!r.OK) continue;
    auto it = base.find(r.Name);
    if (it == base.end()) {
      table += Pad(r.Name, 30, true) + " " + Pad("(new)", 12) + " " + Pad(fmtNs(r.NsOp), 12) +
               " " + Pad("—", 8) + "\n";
      continue;
    }
    int64_t b = it->second;
    // A baseline of 2000 and a current 2500 give 500 / 2000 * 100, shown as "+25.0%". A baseline
    // of 0 or less shows no change, which avoids dividing by zero.
    double change =
        b <= 0 ? 0 : static_cast<double>(r.NsOp - b) / static_cast<double>(b) * 100;
    // Only a rise needs a sign added, as a negative number prints its own.
    table += Pad(r.Name, 30, true) + " " + Pad(fmtNs(b), 12) + " " + Pad(fmtNs(r.NsOp), 12) +
             " " + (change > 0 ? "+" : "") + formatted("%.1f", change) + "%\n";
  }
  out << table << std::flush;
  return nullptr;
}

bool ParseBenchArgs(const std::vector<std::string>& args, BenchOptions* opts, std::string* save,
                    std::string* bad) {
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& w = args[i];
    bool hasNext = i + 1 < args.size();
    if (w == "-n" || w == "--count") {
      // A flag with a value takes the next word whatever it looks like, and the increment keeps
      // that word from being read as a path. As the last word, such a flag is ignored.
      if (hasNext) LeadingInt(args[++i], &opts->N);
    } else if (w.starts_with("-n=")) {
      LeadingInt(std::string_view(w).substr(3), &opts->N);
    } else if (w == "-q" || w == "--quiet") {
      opts->Quiet = true;
    } else if (w == "-run" || w == "--run") {
      if (hasNext) opts->Filter = args[++i];
    } else if (w == "--compare") {
      if (hasNext) opts->Compare = args[++i];
    } else if (w == "--save") {
      if (hasNext) *save = args[++i];
    } else if (w.starts_with("-")) {
      *bad = w;
      return false;
    } else {
      opts->Paths.push_back(w);
    }
  }
  return true;
}

int cmdBench(const std::vector<std::string>& args) {
  BenchOptions opts;
  opts.N = kDefaultRuns;
  std::string save;
  std::string bad;
  if (!ParseBenchArgs(args, &opts, &save, &bad)) {
    vorn::StdErr() << "unknown flag " << bad << "\n" << CommandUsage("bench") << "\n";
    // Exit codes: 2 for an unknown flag, 1 when discovery fails, otherwise what PrintBenchReport
    // gives.
    return 2;
  }
  BenchReport report;
  if (HostErr err = RunBench(opts, &report)) {
    vorn::StdErr() << err->Message() << "\n";
    return 1;
  }
  int code = PrintBenchReport(&report, opts.Quiet, vorn::StdOut());
  if (!save.empty()) {
    // A failed save or comparison is reported on standard error but leaves the exit code as the
    // benchmarks set it.
    if (HostErr err = SaveBenchJSON(report, save)) {
      vorn::StdErr() << "save: " << err->Message() << "\n";
    } else {
      vorn::StdOut() << "saved to " << save << "\n" << std::flush;
    }
  }
  if (!opts.Compare.empty()) {
    if (HostErr err = CompareBench(report, opts.Compare, vorn::StdOut())) {
      vorn::StdErr() << "compare: " << err->Message() << "\n";
    }
  }
  return code;
}

}  // namespace vorn
