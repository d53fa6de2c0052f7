// The host API: the embedding handle of the language. A host makes a `Context` with
// `New`, runs a script file or source text on it, and gets back an error value that
// says how the run ended (`ExitError` carries the exit code); `Eval` runs REPL entries.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "diag/diag.h"
#include "runtime/env.h"
#include "runtime/value.h"
#include "types/infer.h"

namespace vorn {

// The toolchain's version.
inline constexpr std::string_view kVersion = "0.6.2";

// What a host supplies to `New`; every field is optional.
struct Options {
  // The script's output streams; the process's own when absent.
  std::shared_ptr<runtime::OutStream> Stdout;
  std::shared_ptr<runtime::OutStream> Stderr;
  // The script's argument list, bound as the global `args`.
  std::vector<std::string> Args;
  std::shared_ptr<runtime::HttpClient> HTTPClient;
  // Replaces the process environment for the script packages when set.
  std::shared_ptr<std::map<std::string, std::string>> Environ;
  std::string LLMBaseURL;
  // When set, the LLM packages call it instead of the network.
  runtime::LLMHook LLMDo;
  // Whether to search for the project directory upwards from the working directory;
  // off for a context that is given its script by path, since `RunFile` searches from
  // the script's directory.
  bool ProjectFromWorkingDir = true;
};

// How a run ended when it ended with an exit code: the exit signal of a script, or
// `main` returning an Err (code 1). `Err` is the cause, or null.
class ExitError : public runtime::HostError {
 public:
  ExitError(int64_t code, runtime::HostErr err) : Code(code), Err(std::move(err)) {}
  // The cause's text; else "" for code 0 and "exit N" otherwise.
  std::string Message() const override;
  // Nothing to report: code 0 without a cause.
  bool Silent() const { return Code == 0 && Err == nullptr; }

  const int64_t Code;
  const runtime::HostErr Err;
};

// The ExitError behind a host error, or null.
const ExitError* AsExitError(const runtime::HostErr& err);

// Parse or compile problems as an error: the whole diagnostic list, warnings included;
// its text is one diagnostic per line.
class DiagnosticsError : public runtime::HostError {
 public:
  explicit DiagnosticsError(diag::List list) : List(std::move(list)) {}
  std::string Message() const override { return List.Error(); }
  const diag::List List;
};

const DiagnosticsError* AsDiagnosticsError(const runtime::HostErr& err);

// A host's handle on one environment. Copies share the environment. Runs on one
// context reuse its environment: globals, types, module cache and project directory
// of earlier runs stay until overwritten. Two runs at the same time are not supported.
class Context {
 public:
  runtime::Env* Env() const { return env_.get(); }
  std::shared_ptr<runtime::Env> SharedEnv() const { return env_; }
  const Options& Opts() const { return opts_; }

  // The cancellation context of the current run (one that never ends before any run).
  std::shared_ptr<runtime::Context> EnvContext() const;

  // Runs the script file at `path`: the project directory is found from the file's
  // directory, then the file is read and run with RunSource. A null `ctx` never ends.
  runtime::HostErr RunFile(std::shared_ptr<runtime::Context> ctx, const std::string& path);
  // Parses, compiles (with `main` required) and runs `main`. Null on success; else an
  // ExitError, a DiagnosticsError, the machine's error or the context's error.
  runtime::HostErr RunSource(std::shared_ptr<runtime::Context> ctx, std::string_view file,
                             std::string_view source);

  // Evaluates one REPL entry: a program fragment, an expression or a run of
  // statements. The value is meaningful only without an error; an empty entry is unit.
  runtime::Outcome Eval(std::string_view entry);

 private:
  friend Context New(Options opts);
  runtime::Outcome evalExpr(std::string_view entry);
  runtime::Outcome evalREPLBlock(std::string_view entry);
  runtime::Outcome runREPLSource(std::string_view source, std::string_view entry,
                                 std::string_view open);

  std::shared_ptr<runtime::Env> env_;
  Options opts_;
  // The globals REPL entries bound with `let`, and whether each may be reassigned.
  std::unordered_map<std::string, bool> replBindings_;
};

// A fresh context: a new environment with the prelude, every available script
// package, the call hook and the global `args`. Never fails.
Context New(Options opts = {});

// The nearest directory from `start` upwards that holds "vorn.json" or "kelt.json";
// `start` itself when none does.
std::string DetectProjectDir(const std::string& start);

// Static inference of one source text. The error is the parser's list (with an empty
// Info) or, when inference found errors, its whole list; warnings alone give none.
struct InferResult {
  types::Info Info;
  runtime::HostErr Err;
};
InferResult InferSource(std::string_view file, std::string_view source);
InferResult InferFile(const std::string& path);

// Whether an entry is a program fragment (declarations), and whether it is taken as an
// expression; the REPL's classifier.
bool looksLikeProgram(std::string_view text);
bool isLikelyExpr(std::string_view text);

// Reads a whole file; the error text names the path ("open PATH: reason").
runtime::HostErr ReadFileText(const std::string& path, std::string* out);

// `path` made absolute against the working directory and cleaned of "." and ".."
// parts; false with the reason when the working directory cannot be read.
bool AbsolutePath(const std::string& path, std::string* out, std::string* err);

}  // namespace vorn
