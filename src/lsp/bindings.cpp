// The names a document binds (a walk over its syntax tree, without scopes) and the
// plain-text occurrence search behind references and highlights.
#include <algorithm>
#include <functional>
#include <unordered_set>

#include "lsp/positions.h"
#include "lsp/text.h"
#include "parse/parser.h"

namespace vorn::lsp {

namespace {

using Report = std::function<void(const bindingDef&)>;

// Expressions can hold blocks and statements hold expressions, so the walkers call each other and
// need declaring up front. Both accept null, which lets callers pass optional children without a
// test.
void walkExprBindings(const ast::Expr* e, const Report& cb);
void walkStmtBindings(const ast::Stmt* s, const Report& cb);

void walkBlockBindings(const ast::Block* b, const Report& cb) {
  if (b == nullptr) return;
  for (const ast::Stmt* s : b->Stmts) walkStmtBindings(s, cb);
}

// Null entries are skipped, so a gap in the list does not end the walk.
void walkParams(const std::vector<ast::Param*>& params, const Report& cb) {
  for (const ast::Param* p : params) {
    if (p != nullptr) cb({p->Name, p->Pos(), "param"});
  }
}

void walkStmtBindings(const ast::Stmt* s, const Report& cb) {
  if (s == nullptr) return;
  switch (s->tag) {
    case ast::Tag::kLetStmt: {
      const auto* l = static_cast<const ast::LetStmt*>(s);
      // The name is reported before the initializer is walked. findBindingDefinition keeps the
      // first match, so in `let x = fn(x) { ... }` the outer x wins over the parameter.
      cb({l->Name, l->Pos(), "let"});
      walkExprBindings(l->Init, cb);
      break;
    }
    case ast::Tag::kConstDecl: {
      const auto* c = static_cast<const ast::ConstDecl*>(s);
      cb({c->Name, c->Pos(), "const"});
      break;
    }
    case ast::Tag::kForStmt: {
      const auto* f = static_cast<const ast::ForStmt*>(s);
      // As with let, the loop name comes before anything bound in the iterated expression or the
      // body.
      cb({f->Name, f->Pos(), "for"});
      walkExprBindings(f->Iter, cb);
      walkBlockBindings(f->Body, cb);
      break;
    }
    case ast::Tag::kAssignStmt: {
      const auto* a = static_cast<const ast::AssignStmt*>(s);
      walkExprBindings(a->Target, cb);
      walkExprBindings(a->Value, cb);
      break;
    }
    case ast::Tag::kReturnStmt:
      walkExprBindings(static_cast<const ast::ReturnStmt*>(s)->Value, cb);
      break;
    case ast::Tag::kDeferStmt:
      walkExprBindings(static_cast<const ast::DeferStmt*>(s)->Call, cb);
      break;
    case ast::Tag::kExprStmt:
      walkExprBindings(static_cast<const ast::ExprStmt*>(s)->X, cb);
      break;
    case ast::Tag::kIfStmt: {
      const auto* i = static_cast<const ast::IfStmt*>(s);
      walkExprBindings(i->Cond, cb);
      walkBlockBindings(i->Then, cb);
      // The else branch is itself a statement, so a block and a chained if both go through the
      // same dispatch.
      walkStmtBindings(i->Else, cb);
      break;
    }
    case ast::Tag::kWhileStmt: {
      const auto* w = static_cast<const ast::WhileStmt*>(s);
      walkExprBindings(w->Cond, cb);
      walkBlockBindings(w->Body, cb);
      break;
    }
    case ast::Tag::kBlock:
      walkBlockBindings(static_cast<const ast::Block*>(s), cb);
      break;
    default:
      break;
  }
}

void walkExprBindings(const ast::Expr* e, const Report& cb) {
  if (e == nullptr) return;
  switch (e->tag) {
    case ast::Tag::kFuncLit: {
      // A function literal has no name to report, only its parameters and whatever its body binds.
      const auto* f = static_cast<const ast::FuncLit*>(e);
      walkParams(f->Params, cb);
      walkBlockBindings(f->Body, cb);
      break;
    }
    case ast::Tag::kIfExpr: {
      const auto* i = static_cast<const ast::IfExpr*>(e);
      walkExprBindings(i->Cond, cb);
      walkBlockBindings(i->Then, cb);
      if (i->Else == nullptr) break;
      // The else branch of an if expression is held as a general node: a block needs the block
      // walker, while a chained if or other expression may be cast only after IsExpr confirms its
      // kind.
      if (i->Else->tag == ast::Tag::kBlock) {
        walkBlockBindings(static_cast<const ast::Block*>(i->Else), cb);
      } else if (ast::IsExpr(i->Else->tag)) {
        walkExprBindings(static_cast<const ast::Expr*>(i->Else), cb);
      }
      break;
    }
    case ast::Tag::kMatchExpr: {
      const auto* m = static_cast<const ast::MatchExpr*>(e);
      walkExprBindings(m->Scrutinee, cb);
      // Only the arm bodies are walked; nothing is reported for an arm's pattern.
      for (const ast::MatchArm& arm : m->Arms) walkBlockBindings(arm.Body, cb);
      break;
    }
    case ast::Tag::kCallExpr: {
      const auto* c = static_cast<const ast::CallExpr*>(e);
      walkExprBindings(c->Fun, cb);
      for (const ast::Expr* a : c->Args) walkExprBindings(a, cb);
      break;
    }
    case ast::Tag::kBinaryExpr: {
      const auto* b = static_cast<const ast::BinaryExpr*>(e);
      walkExprBindings(b->X, cb);
      walkExprBindings(b->Y, cb);
      break;
    }
    case ast::Tag::kUnaryExpr:
      walkExprBindings(static_cast<const ast::UnaryExpr*>(e)->X, cb);
      break;
    case ast::Tag::kQuestionExpr:
      walkExprBindings(static_cast<const ast::QuestionExpr*>(e)->X, cb);
      break;
    case ast::Tag::kIndexExpr: {
      const auto* i = static_cast<const ast::IndexExpr*>(e);
      walkExprBindings(i->X, cb);
      walkExprBindings(i->Index, cb);
      break;
    }
    case ast::Tag::kFieldExpr:
      walkExprBindings(static_cast<const ast::FieldExpr*>(e)->X, cb);
      break;
    case ast::Tag::kListLit:
      for (const ast::Expr* x : static_cast<const ast::ListLit*>(e)->Elts) walkExprBindings(x, cb);
      break;
    case ast::Tag::kMapLit: {
      const auto* m = static_cast<const ast::MapLit*>(e);
      for (size_t i = 0; i < m->Keys.size(); ++i) {
        walkExprBindings(m->Keys[i], cb);
        // Keys and values sit in parallel vectors, and the bound check covers a key that has no
        // matching value.
        if (i < m->Vals.size()) walkExprBindings(m->Vals[i], cb);
      }
      break;
    }
    default:
      break;
  }
}

// Reports in document order, with a function's name first, then its parameters, then its body.
// Both public lookups depend on this order.
void walkBindings(const ast::File& file, const Report& cb) {
  for (const ast::Decl* d : file.Decls) {
    switch (d->tag) {
      case ast::Tag::kFnDecl: {
        const auto* f = static_cast<const ast::FnDecl*>(d);
        cb({f->Name, f->Pos(), "fn"});
        walkParams(f->Params, cb);
        walkBlockBindings(f->Body, cb);
        break;
      }
      case ast::Tag::kConstDecl:
        cb({static_cast<const ast::ConstDecl*>(d)->Name, d->Pos(), "const"});
        break;
      case ast::Tag::kEnumDecl:
        cb({static_cast<const ast::EnumDecl*>(d)->Name, d->Pos(), "enum"});
        break;
      case ast::Tag::kTypeDecl:
        cb({static_cast<const ast::TypeDecl*>(d)->Name, d->Pos(), "type"});
        break;
      default:
        break;
    }
  }
}

}  // namespace

// Returns the first binding of the name in walk order. As scopes are ignored, a name bound in two
// functions resolves to the earlier one. Keywords and empty names are refused before the text is
// parsed.
bool findBindingDefinition(std::string_view text, std::string_view name, bindingDef* out) {
  if (name.empty() || isKeyword(name)) return false;
  parse::FileResult r = parse::ParseFile("<lsp>", text);
  // A document with parse errors is not walked. A line scan looks for a function and then an enum
  // of that name, so other kinds of binding are not found until the text parses again.
  if (r.errs.HasErrors()) {
    int line = scanFnLine(text, name);
    std::string kind = "fn";
    // The scans return a zero-based line, or a negative number when nothing matches; token
    // positions count from 1, hence the line + 1 below.
    if (line < 0) {
      line = scanEnumLine(text, name);
      kind = "enum";
    }
    if (line < 0) return false;
    *out = bindingDef{std::string(name), token::Pos{line + 1, 1, 0}, kind};
    return true;
  }
  bool found = false;
  walkBindings(r.file, [&](const bindingDef& b) {
    // The callback cannot stop the walk, so the flag keeps later bindings of the same name from
    // overwriting the first.
    if (!found && b.Name == name) {
      *out = b;
      found = true;
    }
  });
  return found;
}

// Lists each let, const, for and parameter name once, in order of first appearance. A text with
// parse errors gives an empty list.
std::vector<std::string> localBindingNames(std::string_view text) {
  parse::FileResult r = parse::ParseFile("<lsp>", text);
  if (r.errs.HasErrors()) return {};
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  walkBindings(r.file, [&](const bindingDef& b) {
    // Functions, types and enums are left out; top-level constants stay in.
    if (b.Kind == "fn" || b.Kind == "type" || b.Kind == "enum" || b.Name.empty()) return;
    if (seen.insert(b.Name).second) out.push_back(b.Name);
  });
  return out;
}

// Returns the byte offset of the first whole-identifier match, or -1. In "max = a" the search for
// "a" hits offset 1, rejects it because "m" precedes it, and returns 6.
int findIdentCol(std::string_view line, std::string_view name) {
  if (name.empty()) return -1;
  size_t from = 0;
  while (from + name.size() <= line.size()) {
    size_t at = line.find(name, from);
    if (at == std::string_view::npos) return -1;
    const bool before = at > 0 && isIdentChar(line[at - 1]);
    const size_t after = at + name.size();
    if (!before && !(after < line.size() && isIdentChar(line[after]))) return static_cast<int>(at);
    // Skipping the full name loses nothing: a match overlapping the rejected one would start
    // inside the same identifier and be rejected too.
    from = at + name.size();
  }
  return -1;
}

// Turns a one-based token position into a zero-based line and byte column of the name. A line past
// the end of the text gives column 0.
std::pair<int, int> posNameCol(std::string_view text, token::Pos pos, std::string_view name) {
  const int line = std::max(pos.Line - 1, 0);
  std::vector<std::string_view> lines = SplitLines(text);
  if (static_cast<size_t>(line) >= lines.size()) return {line, 0};
  std::string_view l = lines[static_cast<size_t>(line)];
  // The column counts code points; the answer is a byte offset.
  if (const size_t c = ByteOfCodePointColumn(l, pos.Column); pos.Column >= 1 && c < l.size() &&
                                                                l.substr(c).starts_with(name)) {
    return {line, static_cast<int>(c)};
  }
  // Reached when the position does not point at the name itself. For `let x = 1` with column 1,
  // the text there starts with "let", so the search supplies 4. A name missing from the line gives
  // 0.
  return {line, std::max(findIdentCol(l, name), 0)};
}

// Tells whether byte s lies inside a double-quoted string by toggling at each unescaped quote
// before it. The state starts fresh for the given line, so a string opened on an earlier line is
// not known here.
bool inString(std::string_view line, size_t s) {
  bool in = false;
  bool escaped = false;
  for (size_t i = 0; i < s && i < line.size(); ++i) {
    // The character after a backslash is consumed without a look, so `\"` does not toggle the
    // state and `\\` does not escape what follows it.
    if (escaped) {
      escaped = false;
    } else if (line[i] == '\\') {
      escaped = true;
    } else if (line[i] == '"') {
      in = !in;
    }
  }
  return in;
}

// Finds whole-word matches outside strings, with zero-based lines and byte columns, the end
// exclusive. In `print("n", n)` the word `n` occurs at 3 inside `print`, at 7 inside the string
// and at 11, so only 11 to 12 is returned. Matches in comments are included.
std::vector<Occurrence> textOccurrences(std::string_view text, std::string_view word) {
  std::vector<Occurrence> out;
  if (word.empty()) return out;
  std::vector<std::string_view> lines = SplitLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    size_t from = 0;
    while (true) {
      size_t at = l.find(word, from);
      if (at == std::string_view::npos) break;
      const size_t end = at + word.size();
      // The tests against 0 and l.size() come first, so a word at either edge of the line never
      // reads outside it.
      const bool whole = (at == 0 || !isIdentChar(l[at - 1])) && (end >= l.size() || !isIdentChar(l[end]));
      if (whole && !inString(l, at)) {
        out.push_back({static_cast<int>(i), static_cast<int>(at), static_cast<int>(end)});
      }
      from = end;
    }
  }
  return out;
}

}  // namespace vorn::lsp
