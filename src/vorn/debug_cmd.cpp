#include "vorn/debug_cmd.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "compile/compiler.h"
#include "diag/diag.h"
#include "parse/parser.h"
#include "runtime/quote.h"
#include "vm/vm.h"
#include "vorn/large_stack.h"
#include "vorn/script_runner.h"
#include "vorn/vorn.h"

namespace vorn {
namespace {

using runtime::HostErr;
using runtime::MakeError;

constexpr std::string_view kHelp =
    "  n/next/step  step to next line\n"
    "  c/continue   run until breakpoint\n"
    "  l/locals     show local variables\n"
    "  p <name>     print variable\n"
    "  b <line>     set breakpoint (e.g. b 10)\n"
    "  bp           list breakpoints\n"
    "  q/quit       exit debugger\n"
    "  h/help       this text\n";

// Longest command line the debugger accepts; a longer one ends the command input.
constexpr size_t kMaxCommandLine = 64 * 1024;

// Reads command lines from a file descriptor, keeping its position between stops.
// After the end of input or a read error (an over-long line included) every further
// read fails too.
class LineScanner {
 public:
  explicit LineScanner(int fd) : fd_(fd) {}

  bool Next(std::string* line) {
    while (!done_) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos && nl > kMaxCommandLine) break;
      if (nl != std::string::npos) {
        *line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line->empty() && line->back() == '\r') line->pop_back();
        return true;
      }
      if (buf_.size() > kMaxCommandLine) break;
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        buf_.append(chunk, static_cast<size_t>(n));
        continue;
      }
      // End of input: a last line without its line break still counts.
      done_ = true;
      if (n == 0 && !buf_.empty()) {
        *line = std::move(buf_);
        buf_.clear();
        return true;
      }
    }
    done_ = true;
    return false;
  }

 private:
  int fd_;
  std::string buf_;
  bool done_ = false;
};

std::string_view CutPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

// The number of lines of a text: a final line break ends the last line, it does not
// start another.
size_t LineCount(std::string_view text) {
  if (text.empty()) return 0;
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) +
         (text.back() == '\n' ? 0 : 1);
}

// A breakpoint's line: digits only, from 1.
bool ParseLine(std::string_view text, int64_t* line) {
  if (text.empty() || text.size() > 18 ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  *line = std::stoll(std::string(text));
  return *line > 0;
}

// The command loop that runs at every stop of the debugged script.
class Session {
 public:
  Session(int in, runtime::OutStream& out, std::string path, std::string source,
          std::shared_ptr<vm::DebugState> state)
      : in_(in),
        out_(out),
        path_(std::move(path)),
        source_(std::move(source)),
        lines_(SplitLines(source_)),
        lineCount_(LineCount(source_)),
        state_(std::move(state)) {}

  void Pause(const vm::FrameLoc& loc, const vm::Locals& locals) {
    if (!loc.File.empty() && loc.Line > 0) {
      std::string where = "\n" + loc.File + ":" + std::to_string(loc.Line);
      if (!loc.Func.empty()) where += " in " + loc.Func;
      out_.Write(where + "\n");
      if (static_cast<size_t>(loc.Line) <= lines_.size()) {
        out_.Write("  > " + std::string(lines_[static_cast<size_t>(loc.Line) - 1]) + "\n");
      }
    }
    if (state_->Cause == vm::PauseCause::kFailure && state_->Failure != nullptr) {
      // Stopped where the run failed: the locals can still be looked at before it ends.
      const vm::RuntimeError* re = vm::AsRuntimeError(state_->Failure);
      out_.Write("  error: " + (re != nullptr ? re->Msg : state_->Failure->Message()) + "\n");
    }
    while (true) {
      out_.Write("(debug) ");
      std::string raw;
      if (!in_.Next(&raw)) {
        state_->StepMode.store(false);
        return;
      }
      if (Act(TrimSpace(raw), loc, locals)) return;
    }
  }

 private:
  // Carries out one command; true when the script is to go on.
  bool Act(std::string_view cmd, const vm::FrameLoc& loc, const vm::Locals& locals) {
    if (cmd.empty() || cmd == "n" || cmd == "next" || cmd == "s" || cmd == "step") {
      state_->StepMode.store(true);
      return true;
    }
    if (cmd == "c" || cmd == "continue") {
      state_->StepMode.store(false);
      return true;
    }
    if (cmd == "q" || cmd == "quit") {
      out_.Write("quit\n");
      // Ends on the spot: no "program finished", no deferred calls of the script.
      std::fflush(nullptr);
      std::_Exit(0);
    }
    if (cmd == "l" || cmd == "locals") {
      std::vector<std::string> names;
      for (const auto& [name, value] : locals) {
        if (!name.starts_with("__")) names.push_back(name);
      }
      std::sort(names.begin(), names.end());
      for (const std::string& name : names) {
        out_.Write("  " + name + " = " + locals.at(name).String() + "\n");
      }
    } else if (cmd == "stack") {
      out_.Write("  (use 'locals' to inspect variables)\n");
    } else if (cmd.starts_with("b ") || cmd.starts_with("break ")) {
      SetBreakpoint(TrimSpace(CutPrefix(CutPrefix(cmd, "break "), "b ")), loc);
    } else if (cmd == "bp" || cmd == "breakpoints") {
      std::shared_ptr<const vm::BreakpointSet::Keys> keys = state_->Breakpoints.Snapshot();
      std::vector<std::string> sorted(keys->begin(), keys->end());
      std::sort(sorted.begin(), sorted.end());
      for (const std::string& key : sorted) out_.Write("  " + key + "\n");
    } else if (cmd.starts_with("p ") || cmd.starts_with("print ")) {
      std::string name(TrimSpace(CutPrefix(CutPrefix(cmd, "print "), "p ")));
      auto it = locals.find(name);
      if (it == locals.end()) {
        out_.Write("  " + name + " not found\n");
      } else {
        out_.Write("  " + name + " = " + it->second.String() + "\n");
      }
    } else if (cmd == "h" || cmd == "help") {
      out_.Write(kHelp);
    } else {
      out_.Write("  unknown command " + runtime::QuoteString(cmd) + " (type 'help')\n");
    }
    return false;
  }

  // "b LINE" in the stopped file, or "b FILE:LINE". A line that is not a number, or
  // lies past the end of the debugged script, could never be hit: refused.
  void SetBreakpoint(std::string_view rest, const vm::FrameLoc& loc) {
    const size_t colon = rest.rfind(':');
    std::string file = colon == std::string_view::npos ? (loc.File.empty() ? path_ : loc.File)
                                                       : std::string(rest.substr(0, colon));
    std::string_view number = colon == std::string_view::npos ? rest : rest.substr(colon + 1);
    int64_t line = 0;
    if (file.empty() || !ParseLine(number, &line)) {
      out_.Write("  cannot set a breakpoint at " + runtime::QuoteString(rest) +
                 ": give a line number (b 10) or a file and line (b main.vorn:10)\n");
      return;
    }
    const std::string base = std::filesystem::path(path_).filename().string();
    if ((file == path_ || file == base) && static_cast<size_t>(line) > lineCount_) {
      out_.Write("  cannot set a breakpoint at line " + std::to_string(line) + ": " + base +
                 " has " + std::to_string(lineCount_) + " lines\n");
      return;
    }
    std::string key =
        colon == std::string_view::npos ? file + ":" + std::string(number) : std::string(rest);
    state_->Breakpoints.Add(key);
    out_.Write("breakpoint: " + key + "\n");
  }

  LineScanner in_;
  runtime::OutStream& out_;
  const std::string path_;  // the debugged script's absolute path
  const std::string source_;
  const std::vector<std::string_view> lines_;  // views into source_
  const size_t lineCount_;
  std::shared_ptr<vm::DebugState> state_;
};

// A context for a debugged or profiled script: the packages, the call hook, `args` as
// under `run` and `__args`, both holding the absolute path.
Context NewToolContext(const std::string& abs) {
  Options opts;
  opts.Args = {abs};
  Context ctx = New(std::move(opts));
  ctx.Env()->SetShared("__args", runtime::List({runtime::Str(abs)}));
  return ctx;
}

}  // namespace

HostErr RunDebug(const std::string& path, int in, runtime::OutStream& out) {
  std::string abs;
  std::string absErr;
  if (!AbsolutePath(path, &abs, &absErr)) return MakeError(absErr);
  std::string text;
  if (HostErr err = ReadFileText(abs, &text)) return err;
  parse::FileResult parsed = parse::ParseFile(abs, text);
  if (parsed.errs.HasErrors()) return MakeError("parse: " + parsed.errs.Error());
  Context ctx = NewToolContext(abs);
  runtime::Env* env = ctx.Env();
  compile::CompileResult compiled = compile::CompileFile(parsed.file, env);
  if (compiled.errs.HasErrors()) return MakeError("compile: " + compiled.errs.Error());
  runtime::FuncObj* mainFn = compiled.program.Main.get();
  if (mainFn == nullptr) return MakeError("no main function");

  std::shared_ptr<vm::DebugState> state = vm::NewDebugState();
  state->StepMode.store(true);
  auto session = std::make_shared<Session>(in, out, abs, text, state);
  // Held weakly: the session holds the state, whose hook this is.
  state->OnPause = [weak = std::weak_ptr<Session>(session)](const vm::FrameLoc& loc,
                                                            const vm::Locals& locals) {
    if (auto s = weak.lock()) s->Pause(loc, locals);
  };
  out.Write("vorn debugger — " + path + "\n");
  out.Write("type 'help' for commands, 'n' to step, 'c' to continue\n");
  runtime::Outcome result = RunOnLargeStack([env, mainFn, state] {
    runtime::ThreadContext scope(runtime::Context::Background());
    vm::VM machine(env);
    machine.Debug = state;
    return machine.RunFunc(mainFn, {});
  });
  if (result.err != nullptr) {
    const auto* sig = dynamic_cast<const runtime::ExitSignal*>(result.err.get());
    // An exit with code 0 is how a script ends normally, not an error.
    if (sig == nullptr || sig->Code != 0) out.Write("error: " + result.err->Message() + "\n");
  }
  out.Write("program finished\n");
  return nullptr;
}

HostErr RunProfile(const std::string& path) {
  std::string abs;
  std::string absErr;
  if (!AbsolutePath(path, &abs, &absErr)) return MakeError(absErr);
  Context ctx = NewToolContext(abs);
  auto coverage = std::make_shared<runtime::CoverageSet>();
  ctx.Env()->Coverage = coverage;
  HostErr err = ctx.RunFile(nullptr, abs);
  // An exit with code 0 is success, as under `run`.
  if (const ExitError* exit = AsExitError(err); exit != nullptr && exit->Silent()) err = nullptr;
  std::shared_ptr<runtime::OutStream> out = runtime::FdStream(1);
  std::string report = "\n--- profile ---\nfunctions called: " + std::to_string(coverage->Size()) + "\n";
  for (const std::string& key : coverage->Keys()) report += "  " + key + "\n";
  if (err != nullptr) report += "error: " + err->Message() + "\n";
  out->Write(report);
  return err;
}

}  // namespace vorn
