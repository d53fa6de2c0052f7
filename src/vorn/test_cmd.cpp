// The test runner. Each test file gets a fresh host context; its tests share that
// environment and run in name order, each on a fresh machine under a cancellation
// context of its own. A test that overruns its time limit is cancelled through that
// context; when its thread does not end soon after, the file's remaining tests move
// to a freshly compiled environment, so that no later test shares a machine or an
// environment with a thread that is still running.
#include "vorn/test_cmd.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <system_error>
#include <thread>

#include "stdlib/core/test.h"
#include "vorn/alloc_stats.h"
#include "vorn/llm_mock.h"
#include "vorn/script_runner.h"
#include "vorn/std_streams.h"
#include "vorn/usage.h"

namespace vorn {

namespace fs = std::filesystem;

using runtime::HostErr;
using runtime::MakeError;
using runtime::Outcome;
using runtime::Value;

namespace {

// How long a cancelled test's thread may take to notice its context before the rest
// of its file moves to a fresh environment.
constexpr std::chrono::seconds kCancelGrace(2);
// Longer limits are waited for as this many seconds, which keeps the clock arithmetic
// in range.
constexpr int64_t kMaxWaitSeconds = int64_t{1} << 30;

// A test run on a thread of its own: the thread stores the outcome and then marks
// it done.
struct PendingRun {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Outcome out;
};

// Runs one test under a context of its own, on the calling thread without a limit.
// With one, the test runs on its own thread; when the limit passes, its context is
// cancelled, and `*stuck` tells whether the thread was still running after the grace
// period.
Outcome runOneTest(const std::shared_ptr<runtime::Env>& env, runtime::Ref<runtime::FuncObj> fn,
                   int64_t timeout, bool* stuck) {
  std::shared_ptr<runtime::Context> ctx = runtime::Context::WithCancel();
  env->SetContext(ctx);
  if (timeout <= 0) return RunScriptFunc(env.get(), fn.get());
  auto run = std::make_shared<PendingRun>();
  try {
    std::thread([env, fn, run] {
      Outcome out = RunScriptFunc(env.get(), fn.get());
      std::lock_guard<std::mutex> lock(run->mu);
      run->out = std::move(out);
      run->done = true;
      run->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return Outcome(MakeError(std::string("cannot start the test's thread: ") + e.what()));
  }
  std::unique_lock<std::mutex> lock(run->mu);
  auto finished = [&run] { return run->done; };
  if (run->cv.wait_for(lock, std::chrono::seconds(std::min(timeout, kMaxWaitSeconds)), finished)) {
    return std::move(run->out);
  }
  ctx->Cancel();
  *stuck = !run->cv.wait_for(lock, kCancelGrace, finished);
  return Outcome(MakeError("test timed out after " + std::to_string(timeout) + "s"));
}

// One test file being run: its source and, while it can be used, its compiled form.
class TestFile {
 public:
  TestFile(std::string path, const TestOptions& opts,
           std::shared_ptr<runtime::CoverageSet> hit)
      : path_(std::move(path)), opts_(opts), hit_(std::move(hit)) {}

  // Reads and compiles the file; the error is the file's failure.
  HostErr Load() {
    if (HostErr err = ReadFileText(path_, &source_)) return err;
    return compile();
  }

  // Runs the selected tests, giving their cases and the keys of every function.
  std::vector<TestCase> Run(std::set<std::string>* keys) {
    for (const auto& entry : file_.funcs) keys->insert(path_ + ":" + entry.first);
    std::vector<std::string> names = SelectFuncs(file_, "test_", opts_.Filter);
    if (names.empty()) {
      TestCase c;
      c.File = path_;
      c.Name = "(no test_* fns)";
      c.OK = true;
      c.Skipped = true;
      c.Reason = "no tests";
      return {c};
    }
    std::vector<TestCase> cases;
    HostErr broken;
    for (const std::string& name : names) {
      if (!broken && !usable_) broken = compile();
      cases.push_back(broken ? failed(name, broken->Message()) : runTest(name));
    }
    return cases;
  }

 private:
  HostErr compile() {
    usable_ = false;
    HostErr err = LoadScriptFile(path_, source_, opts_.Runtime, [this](runtime::Env* env) {
      if (hit_ != nullptr) env->Coverage = hit_;
      env->ProjectDir = DetectProjectDir(fs::path(path_).parent_path().string());
      if (opts_.Race) env->RaceDetect = true;
    }, &file_);
    usable_ = err == nullptr;
    return err;
  }

  TestCase failed(const std::string& name, std::string err) const {
    TestCase c;
    c.File = path_;
    c.Name = name;
    c.Err = std::move(err);
    return c;
  }

  TestCase runTest(const std::string& name) {
    std::shared_ptr<runtime::Env> env = file_.ctx.SharedEnv();
    TestCase c;
    c.File = path_;
    c.Name = name;
    AllocStats before;
    if (opts_.Memprofile) before = ReadAllocStats();
    if (opts_.Race) {
      std::lock_guard<std::mutex> lock(env->RaceMu);
      env->RaceLog.clear();
    }
    auto start = std::chrono::steady_clock::now();
    bool stuck = false;
    Outcome out = runOneTest(env, file_.funcs.at(name), opts_.Timeout, &stuck);
    c.Ms = std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now() - start)
               .count() /
           1000000;
    if (opts_.Memprofile) {
      AllocStats after = ReadAllocStats();
      c.Allocs = after.Allocs - before.Allocs;
      c.Bytes = after.Bytes - before.Bytes;
    }
    if (opts_.Race) {
      std::lock_guard<std::mutex> lock(env->RaceMu);
      c.Races = static_cast<int>(env->RaceLog.size());
    }
    // The overrunning thread keeps this environment; later tests get another.
    if (stuck) usable_ = false;
    std::string msg;
    if (stdlib::IsTestSkip(out.err, &msg)) {
      c.Skipped = true;
      c.OK = true;
      c.Reason = msg;
    } else if (out.err != nullptr) {
      c.Err = out.err->Message();
    } else if (testReturnedErr(out.value, &msg)) {
      c.Err = msg;
    } else {
      c.OK = true;
    }
    return c;
  }

  const std::string path_;
  const TestOptions& opts_;
  const std::shared_ptr<runtime::CoverageSet> hit_;
  std::string source_;
  ScriptFile file_;
  bool usable_ = false;
};

void emit(std::ostream& out, const std::string& text) { out << text << std::flush; }

}  // namespace

bool isTestFile(std::string_view path) { return HasRunnerStem(path, "test_", "_test"); }

bool testReturnedErr(const Value& result, std::string* msg) {
  if (!result.IsResult() || result.AsResult()->ok) return false;
  const Value& e = result.AsResult()->err;
  Value field;
  std::string text;
  if (e.IsStruct() && e.AsStruct()->Get("message", &field)) {
    text = field.String();
  } else {
    text = e.String();
  }
  *msg = "test returned Err: " + text;
  return true;
}

HostErr RunTests(TestOptions opts, TestReport* report) {
  *report = TestReport();
  if (opts.Paths.empty()) opts.Paths = {"."};
  std::vector<std::string> files;
  if (HostErr err = DiscoverFiles(opts.Paths, isTestFile,
                                  {"vendor", ".git", "node_modules", "vorn-sft", "editors"}, &files)) {
    return err;
  }
  report->Files = static_cast<int>(files.size());
  if (files.empty()) return nullptr;
  if (!opts.Runtime.LLMDo) opts.Runtime.LLMDo = defaultEvalLLMMock;
  std::shared_ptr<runtime::CoverageSet> hit;
  std::set<std::string> all;
  if (opts.Coverage) hit = std::make_shared<runtime::CoverageSet>();
  if (opts.Memprofile) StartAllocCounting();

  for (const std::string& path : files) {
    TestFile file(path, opts, hit);
    if (HostErr err = file.Load()) {
      TestCase c;
      c.File = path;
      c.Name = "(file)";
      c.Err = err->Message();
      report->Cases.push_back(std::move(c));
      report->Fail++;
      report->Total++;
      continue;
    }
    std::set<std::string> keys;
    for (TestCase& c : file.Run(&keys)) {
      report->Total++;
      if (c.Skipped) {
        report->Skip++;
      } else if (c.OK) {
        report->Pass++;
      } else {
        report->Fail++;
      }
      report->TotalRaces += c.Races;
      report->TotalAllocs += c.Allocs;
      report->TotalBytes += c.Bytes;
      report->Cases.push_back(std::move(c));
    }
    if (opts.Coverage) all.insert(keys.begin(), keys.end());
  }

  if (opts.Coverage && !all.empty()) {
    CoverageReport cov;
    std::vector<std::string> hitKeys = hit->Keys();
    cov.Hit.insert(hitKeys.begin(), hitKeys.end());
    cov.All = std::move(all);
    size_t covered = 0;
    for (const std::string& k : cov.All) covered += cov.Hit.count(k);
    cov.Pct = static_cast<double>(covered) / static_cast<double>(cov.All.size()) * 100;
    report->Coverage = std::move(cov);
  }
  return nullptr;
}

int PrintTestReport(const TestReport* report, bool quiet, std::ostream& out) {
  if (report == nullptr) {
    emit(out, "no tests\n");
    return 0;
  }
  std::string text;
  if (!quiet) {
    for (const TestCase& c : report->Cases) {
      std::string where = RelativeToCwd(c.File) + "::" + c.Name;
      if (c.Skipped) {
        text += "SKIP  " + where + "  (" + c.Reason + ")\n";
      } else if (c.OK) {
        text += "ok    " + where + "  (" + std::to_string(c.Ms) + "ms)";
        if (c.Allocs > 0) {
          text += "  allocs=" + std::to_string(c.Allocs) + " bytes=" + std::to_string(c.Bytes);
        }
        if (c.Races > 0) text += "  RACES=" + std::to_string(c.Races);
        text += "\n";
      } else {
        text += "FAIL  " + where + "  — " + c.Err + "\n";
      }
    }
    if (!report->Cases.empty()) text += "\n";
  }
  text += "vorn test  " + std::to_string(report->Pass) + " passed, " +
          std::to_string(report->Fail) + " failed, " + std::to_string(report->Skip) +
          " skipped  (" + std::to_string(report->Files) + " files, " +
          std::to_string(report->Total) + " cases)\n";
  if (report->TotalRaces > 0) {
    text += "\nWARNING: " + std::to_string(report->TotalRaces) + " data race(s) detected\n";
  }
  if (report->TotalAllocs > 0) {
    text += "\nmemory:  " + std::to_string(report->TotalAllocs) + " allocs, " +
            std::to_string(report->TotalBytes) + " bytes total\n";
  }
  if (report->Coverage) {
    const CoverageReport& cov = *report->Coverage;
    std::vector<std::string> missing;
    for (const std::string& k : cov.All) {
      if (cov.Hit.count(k) == 0) missing.push_back(k);
    }
    char pct[64];
    std::snprintf(pct, sizeof pct, "%.1f", cov.Pct);
    text += "\ncoverage:  " + std::string(pct) + "% of functions (" +
            std::to_string(cov.All.size() - missing.size()) + "/" +
            std::to_string(cov.All.size()) + ")\n";
    if (!quiet && missing.size() > 30) {
      text += "uncovered: " + std::to_string(missing.size()) +
              " functions (use -q for summary only)\n";
    } else if (!quiet && !missing.empty()) {
      text += "uncovered:\n";
      for (const std::string& k : missing) text += "  " + k + "\n";
    }
  }
  if (report->Fail > 0) {
    emit(out, text);
    return 1;
  }
  if (report->Total == 0) text += "(no *_test.vorn found — add fn test_* in foo_test.vorn)\n";
  emit(out, text);
  return 0;
}

bool ParseTestArgs(const std::vector<std::string>& args, TestOptions* opts, std::string* bad) {
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& w = args[i];
    bool hasNext = i + 1 < args.size();
    if (w == "-q" || w == "--quiet") {
      opts->Quiet = true;
    } else if (w == "--coverage" || w == "--cover" || w == "-cover") {
      opts->Coverage = true;
    } else if (w == "--race") {
      opts->Race = true;
    } else if (w == "--memprofile" || w == "--mem") {
      opts->Memprofile = true;
    } else if (w == "--timeout" || w == "-t") {
      if (hasNext && !LeadingInt(args[++i], &opts->Timeout)) opts->Timeout = 30;
    } else if (w.starts_with("--timeout=")) {
      LeadingInt(std::string_view(w).substr(10), &opts->Timeout);
    } else if (w == "-run" || w == "--run") {
      if (hasNext) opts->Filter = args[++i];
    } else if (w.starts_with("-run=")) {
      opts->Filter = w.substr(5);
    } else if (w.starts_with("--run=")) {
      opts->Filter = w.substr(6);
    } else if (w.starts_with("-")) {
      *bad = w;
      return false;
    } else {
      opts->Paths.push_back(w);
    }
  }
  return true;
}

int cmdTest(const std::vector<std::string>& args) {
  TestOptions opts;
  std::string bad;
  if (!ParseTestArgs(args, &opts, &bad)) {
    vorn::StdErr() << "unknown flag " << bad << "\n" << CommandUsage("test") << "\n";
    return 2;
  }
  bool quiet = opts.Quiet;
  TestReport report;
  if (HostErr err = RunTests(std::move(opts), &report)) {
    vorn::StdErr() << err->Message() << "\n";
    return 1;
  }
  return PrintTestReport(&report, quiet, vorn::StdOut());
}

}  // namespace vorn
