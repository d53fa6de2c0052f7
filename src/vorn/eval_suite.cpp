/*
 * Runs scripts one after another and sorts each outcome into pass, skip or fail. EvalDir finishes
 * its walk before evalFile runs the first script, so a failed walk adds no cases. evalFile decides
 * some skips from the name or source text alone, and others from the error text after a run. A
 * skip also sets OK, which is why PrintEvalReport tests Skipped first.
 */
#include "vorn/eval_suite.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "vorn/check.h"
#include "vorn/llm_mock.h"
#include "vorn/std_streams.h"

namespace vorn {
namespace {

using runtime::HostErr;

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

// Works on plain text, so a mention in a comment counts as a call. A variable that is set but
// empty counts as not configured.
bool UsesMockLLM(std::string_view source, const Options& opts) {
  if (!Contains(source, "llm.") && !Contains(source, "ollama.") && !Contains(source, "vllm.")) {
    return false;
  }
  if (opts.LLMDo) return false;
  for (const char* name : {"OPENAI_API_KEY", "LLM_API_KEY", "ANTHROPIC_API_KEY", "OLLAMA_HOST"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return false;
  }
  return true;
}

EvalCase evalFile(const std::string& path, const Options& opts) {
  EvalCase c;
  c.Path = path;
  c.Name = std::filesystem::path(path).filename().string();
  for (std::string_view server : {"chat", "server", "webapp", "webrtc_call", "viz_dashboard"}) {
    if (c.Name == std::string(server) + ".vorn") {
      c.Skipped = c.OK = true;
      c.Reason = "blocking server";
      return c;
    }
  }
  std::string source;
  if (HostErr err = ReadFileText(path, &source)) {
    c.Err = err->Message();
    return c;
  }
  if (!Contains(source, "fn main")) {
    c.Skipped = c.OK = true;
    c.Reason = "library module";
    return c;
  }
  // A copy, because the same options serve every case and the hook, arguments and streams are
  // changed per script.
  Options run = opts;
  if (UsesMockLLM(source, opts)) run.LLMDo = defaultEvalLLMMock;
  // Arguments from the caller pass unchanged. Otherwise the script gets its own path, and a source
  // containing "urls", for example, gets three arguments in all.
  if (run.Args.empty()) {
    run.Args = {path};
    if (Contains(source, "https://") || Contains(source, "batch") || Contains(source, "urls")) {
      run.Args.push_back("https://example.com/");
      run.Args.push_back("https://example.org/");
    }
  }
  // Both streams share one buffer, so output and error text stay in the order written.
  auto buf = std::make_shared<runtime::StringStream>();
  run.Stdout = buf;
  run.Stderr = buf;
  Context ctx = New(std::move(run));
  auto start = std::chrono::steady_clock::now();
  HostErr err = ctx.RunFile(nullptr, path);
  // Whole milliseconds, rounded down: 1,999,999 ns gives 1.
  c.Ms = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              start)
             .count() /
         1000000;
  c.Out = buf->Contents();
  const ExitError* exit = AsExitError(err);
  if (err == nullptr || (exit != nullptr && exit->Silent())) {
    c.OK = true;
    return c;
  }
  c.Err = err->Message();
  // Matched by substring in the message, case included. Err stays filled on such a skip, though
  // the report prints only the reason.
  for (std::string_view sign : {"connection", "dial", "no such host", "timeout"}) {
    if (Contains(c.Err, sign)) {
      c.Skipped = c.OK = true;
      c.Reason = "network";
      break;
    }
  }
  return c;
}

HostErr EvalDir(const std::string& dir, const Options& opts, std::vector<EvalCase>* cases) {
  std::vector<std::string> files;
  HostErr err = WalkTree(dir, {"vendor", ".git"}, [&files](const std::string& path) {
    if (IsScriptPath(path)) files.push_back(std::filesystem::path(path).lexically_normal().string());
    return HostErr();
  });
  if (err) return err;
  for (const std::string& f : files) cases->push_back(evalFile(f, opts));
  return nullptr;
}

int PrintEvalReport(const std::vector<EvalCase>& cases) {
  int passed = 0;
  int failed = 0;
  int skipped = 0;
  for (const EvalCase& c : cases) {
    if (c.Skipped) {
      skipped++;
      vorn::StdOut() << "SKIP  " << c.Name << " (" << c.Reason << ")\n";
    } else if (c.OK) {
      passed++;
      vorn::StdOut() << "PASS  " << c.Name << " (" << c.Ms << "ms)\n";
    } else {
      failed++;
      vorn::StdOut() << "FAIL  " << c.Name << " — " << c.Err << "\n";
    }
  }
  vorn::StdOut() << "\n"
                 << passed << " passed, " << failed << " failed, " << skipped << " skipped\n";
  // Skips do not affect the result, so a run of nothing but skips returns 0.
  return failed > 0 ? 1 : 0;
}

}  // namespace vorn
