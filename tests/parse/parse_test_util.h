// Helpers shared by the parser tests: parse a text and render the tree or the
// diagnostics as compact strings.
#ifndef VORN_TESTS_PARSE_PARSE_TEST_UTIL_H_
#define VORN_TESTS_PARSE_PARSE_TEST_UTIL_H_

#include <string>
#include <string_view>

#include "ast/dump.h"
#include "parse/parser.h"

namespace vorn::parse::testing {

// "line:col: message" for each diagnostic, joined by newlines.
inline std::string Messages(const diag::List& errs) {
  std::string out;
  for (const diag::Diagnostic& d : errs) {
    if (!out.empty()) out += '\n';
    out += std::to_string(d.Pos.Line) + ":" + std::to_string(d.Pos.Column) + ": " + d.Message;
  }
  return out;
}

// The dump of every statement in the body of the first function, joined by
// blanks; `src` is placed inside `fn main { ... }` on a line of its own.
struct BodyResult {
  std::string dump;
  std::string errs;
};

inline BodyResult ParseBody(std::string_view src, ast::DumpOptions opts = {}) {
  std::string text = "fn main {\n" + std::string(src) + "\n}\n";
  FileResult r = ParseFile("t.vorn", text);
  BodyResult out;
  out.errs = Messages(r.errs);
  if (r.file.Decls.empty() || r.file.Decls[0]->tag != ast::Tag::kFnDecl) return out;
  auto* fn = static_cast<const ast::FnDecl*>(r.file.Decls[0]);
  if (fn->Body == nullptr) return out;
  for (const ast::Stmt* s : fn->Body->Stmts) {
    if (!out.dump.empty()) out.dump += ' ';
    out.dump += ast::Dump(s, opts);
  }
  return out;
}

// The greatest nesting of parentheses in a dump, outside quoted strings: the
// height of the tree, give or take the atoms.
inline int DumpDepth(const std::string& dump) {
  int depth = 0, best = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < dump.size(); ++i) {
    char c = dump[i];
    if (quoted) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '(' || c == '[') {
      best = std::max(best, ++depth);
    } else if (c == ')' || c == ']') {
      --depth;
    }
  }
  return best;
}

}  // namespace vorn::parse::testing

#endif  // VORN_TESTS_PARSE_PARSE_TEST_UTIL_H_
