// The eval command: a smoke test that runs every script under a directory (the
// examples by default) as a program and reports which ran cleanly. Servers that would
// block and library modules are skipped, failures that only show a missing network
// count as skips, and scripts that call an LLM get the built-in mock model when no
// service is configured.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/env.h"
#include "vorn/vorn.h"

namespace vorn {

struct EvalCase {
  std::string Path;    // as found by the walk
  std::string Name;    // the base name, shown in the report
  bool OK = false;     // a pass or any skip
  bool Skipped = false;
  std::string Reason;  // "blocking server", "library module" or "network"
  std::string Out;     // standard output and standard error, as written
  std::string Err;     // the failure text
  int64_t Ms = 0;
};

// Evaluates every ".vorn" and ".kelt" file under `dir` in walk order. The error is the
// walk's (a missing directory included).
runtime::HostErr EvalDir(const std::string& dir, const Options& opts, std::vector<EvalCase>* cases);

// Runs one script and classifies the outcome.
EvalCase evalFile(const std::string& path, const Options& opts);

// Whether a script's run gets the mock model: it calls an LLM package, the options
// give no hook and no provider is configured in the process environment.
bool UsesMockLLM(std::string_view source, const Options& opts);

// One line per case and a summary on standard output; 1 when any case failed.
int PrintEvalReport(const std::vector<EvalCase>& cases);

}  // namespace vorn
