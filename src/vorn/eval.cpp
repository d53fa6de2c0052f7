// Snippet evaluation: one REPL entry, sorted by its text into a program fragment, an
// expression or a run of statements, compiled in REPL mode into the context's
// environment so that what it defines stays for the next entry.
#include <string>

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

Outcome Context::Eval(std::string_view entry) {
  std::string_view t = trimSpace(entry);
  if (t.empty()) return Outcome(runtime::Unit());
  if (looksLikeProgram(t)) return runREPLSource(t, false);
  if (isLikelyExpr(t)) return evalExpr(t);
  return evalREPLBlock(t);
}

Outcome Context::evalExpr(std::string_view entry) {
  return runREPLSource("fn __repl() {\nreturn (" + std::string(entry) + ")\n}", true);
}

Outcome Context::evalREPLBlock(std::string_view entry) {
  return runREPLSource("fn __repl() {\n" + std::string(entry) + "\n}", true);
}

// Compiles `source` in REPL mode; a wrapped entry runs `__repl`, a program fragment
// runs its `main` when it has one.
Outcome Context::runREPLSource(std::string_view source, bool wrapped) {
  parse::FileResult parsed = parse::ParseFile(kReplFile, source);
  if (parsed.errs.HasErrors()) {
    return Outcome(HostErr(std::make_shared<DiagnosticsError>(std::move(parsed.errs))));
  }
  compile::CompileResult compiled = compile::CompileFileREPL(parsed.file, env_.get());
  if (compiled.errs.HasErrors()) {
    return Outcome(HostErr(std::make_shared<DiagnosticsError>(std::move(compiled.errs))));
  }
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
