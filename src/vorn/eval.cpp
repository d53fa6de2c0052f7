// Snippet evaluation: one REPL entry, sorted by its text into a program fragment, an
// expression or a run of statements, compiled in REPL mode into the context's
// environment so that what it defines stays for the next entry.
#include <string>
#include <utility>

#include "compile/compiler.h"
#include "parse/parser.h"
#include "vm/vm.h"
#include "vorn/large_stack.h"
#include "vorn/vorn.h"

namespace vorn {

using runtime::HostErr;
using runtime::Outcome;

namespace {

constexpr std::string_view kReplFile = "<repl>";
constexpr std::string_view kProgramPrefixes[] = {"fn ",  "type ",  "import ",
                                                 "use ", "const ", "pub "};
constexpr std::string_view kStatementPrefixes[] = {
    "let ", "let\t", "mut ", "if ", "for ", "while ", "return ", "fn ", "const ", "type ", "say "};

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

Outcome runFunc(runtime::Env* env, runtime::FuncObj* fn) {
  return RunOnLargeStack([env, fn] {
    vm::VM machine(env);
    return machine.RunFunc(fn, {});
  });
}

}  // namespace

bool looksLikeProgram(std::string_view text) {
  std::string_view t = trimSpace(text);
  for (std::string_view p : kProgramPrefixes) {
    if (t.starts_with(p)) return true;
  }
  return contains(t, "\nfn ");
}

bool isLikelyExpr(std::string_view text) {
  std::string_view t = trimSpace(text);
  for (std::string_view p : kStatementPrefixes) {
    if (t.starts_with(p)) return false;
  }
  if (contains(t, "\n") && (contains(t, "let ") || contains(t, ":=") || contains(t, "if "))) {
    return false;
  }
  return !contains(t, ":=");
}

namespace {

// The wrappers open on the entry's first line, so that the entry's lines keep their
// numbers in diagnostics and stack traces; only columns of the first line shift.
constexpr std::string_view kExprOpen = "fn __repl() {return (";
constexpr std::string_view kExprClose = "\n)}";
constexpr std::string_view kBlockOpen = "fn __repl() {";
constexpr std::string_view kBlockClose = "\n}";

std::string wrap(std::string_view entry, std::string_view open, std::string_view close) {
  return std::string(open) + std::string(entry) + std::string(close);
}

// Diagnostics of a wrapped entry as positions in the entry itself, with its own lines.
diag::List unwrapDiagnostics(diag::List errs, std::string_view entry, std::string_view open) {
  int lastLine = 1;
  size_t lastStart = 0;
  for (size_t i = 0; i < entry.size(); i++) {
    if (entry[i] == '\n') {
      lastLine++;
      lastStart = i + 1;
    }
  }
  const int openCols = static_cast<int>(open.size());
  for (diag::Diagnostic& d : errs) {
    d.Source.clear();
    if (d.Pos.Line > lastLine) {
      // The wrapper's closing: the end of the entry.
      d.Pos.Line = lastLine;
      d.Pos.Column = static_cast<int>(entry.size() - lastStart) + 1;
    } else if (d.Pos.Line == 1) {
      d.Pos.Column = d.Pos.Column > openCols ? d.Pos.Column - openCols : 1;
    }
    d.Pos.Offset = d.Pos.Offset > openCols ? d.Pos.Offset - openCols : 0;
  }
  errs.AttachSource(entry);
  return errs;
}

// Where the first error of a list stands, as (line, column).
std::pair<int, int> firstError(const diag::List& errs) {
  for (const diag::Diagnostic& d : errs) {
    if (d.Severity == diag::Severity::kError) return {d.Pos.Line, d.Pos.Column};
  }
  return {0, 0};
}

}  // namespace

Outcome Context::Eval(std::string_view entry) {
  std::string_view t = trimSpace(entry);
  if (t.empty()) return Outcome(runtime::Unit());
  if (looksLikeProgram(t)) return runREPLSource(t, t, "");
  if (isLikelyExpr(t)) return evalExpr(t);
  return evalREPLBlock(t);
}

// An entry taken for an expression that parses only as a statement (an assignment such
// as "z = 5") runs as one, as it would in a script. When neither form parses, the one
// that read further has the telling diagnostics.
Outcome Context::evalExpr(std::string_view entry) {
  std::string expr = wrap(entry, kExprOpen, kExprClose);
  diag::List exprErrs = parse::ParseFile(kReplFile, expr).errs;
  if (exprErrs.HasErrors()) {
    diag::List blockErrs =
        parse::ParseFile(kReplFile, wrap(entry, kBlockOpen, kBlockClose)).errs;
    if (!blockErrs.HasErrors() || firstError(unwrapDiagnostics(blockErrs, entry, kBlockOpen)) >
                                      firstError(unwrapDiagnostics(exprErrs, entry, kExprOpen))) {
      return evalREPLBlock(entry);
    }
  }
  return runREPLSource(expr, entry, kExprOpen);
}

Outcome Context::evalREPLBlock(std::string_view entry) {
  return runREPLSource(wrap(entry, kBlockOpen, kBlockClose), entry, kBlockOpen);
}

// Compiles `source` in REPL mode; a wrapped entry (`open` not empty) runs `__repl`, a
// program fragment runs its `main` when it has one.
Outcome Context::runREPLSource(std::string_view source, std::string_view entry,
                               std::string_view open) {
  const bool wrapped = !open.empty();
  auto fail = [&](diag::List errs) {
    if (wrapped) errs = unwrapDiagnostics(std::move(errs), entry, open);
    return Outcome(HostErr(std::make_shared<DiagnosticsError>(std::move(errs))));
  };
  parse::FileResult parsed = parse::ParseFile(kReplFile, source);
  if (parsed.errs.HasErrors()) return fail(std::move(parsed.errs));
  compile::ReplBindings bindings = replBindings_;
  compile::CompileResult compiled = compile::CompileFileREPL(parsed.file, env_.get(), &bindings);
  if (compiled.errs.HasErrors()) return fail(std::move(compiled.errs));
  replBindings_ = std::move(bindings);
  if (!wrapped) {
    if (!compiled.program.Main) return Outcome(runtime::Unit());
    return runFunc(env_.get(), compiled.program.Main.get());
  }
  auto it = compiled.program.Funcs.find("__repl");
  if (it == compiled.program.Funcs.end())
    return Outcome(runtime::MakeError("internal: missing __repl"));
  return runFunc(env_.get(), it->second.get());
}

}  // namespace vorn
