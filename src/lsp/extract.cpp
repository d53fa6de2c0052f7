// Extract function. The selection, a run of whole statements of one block or one whole
// expression inside a function, becomes a new top-level function placed above that
// function, and a call of it takes the selection's place. The syntax tree decides what
// the selection is and which names it needs; an extraction that would not run as the
// code ran before is not offered.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <unordered_set>

#include "lex/lex.h"
#include "lsp/server.h"
#include "lsp/text.h"
#include "parse/parser.h"
#include "token/utf8.h"
#include "types/infer.h"

namespace vorn::lsp {

namespace {

using token::Kind;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The tokens of a text with their byte extents (comments and white space excluded) and
// the partner of every bracket.
class Tokens {
 public:
  struct Tok {
    int start;
    int end;
    Kind kind;
  };

  explicit Tokens(const std::string& text) : text_(text) {
    lex::Lexer lx{std::string(text)};
    int eof = static_cast<int>(text.size());
    while (true) {
      token::Token t = lx.Next();
      if (t.Kind == Kind::kEof) {
        eof = t.Pos.Offset;
        break;
      }
      toks_.push_back({t.Pos.Offset, 0, t.Kind});
    }
    for (const lex::Comment& c : lx.Comments()) {
      commentStart_[c.EndPos.Offset] = c.Pos.Offset;
      commentEnd_[c.Pos.Offset] = c.EndPos.Offset;
    }
    for (size_t i = 0; i < toks_.size(); ++i) {
      toks_[i].end = backOverGap(i + 1 < toks_.size() ? toks_[i + 1].start : eof, toks_[i].start);
    }
    partner_.assign(toks_.size(), -1);
    std::vector<size_t> open;
    for (size_t i = 0; i < toks_.size(); ++i) {
      const Kind k = toks_[i].kind;
      if (k == Kind::kLParen || k == Kind::kLBracket || k == Kind::kLBrace) {
        open.push_back(i);
      } else if ((k == Kind::kRParen || k == Kind::kRBracket || k == Kind::kRBrace) && !open.empty()) {
        partner_[open.back()] = static_cast<int>(i);
        partner_[i] = static_cast<int>(open.back());
        open.pop_back();
      }
    }
  }

  // From `e` back over white space and comments, not below `floor`.
  int backOverGap(int e, int floor) const {
    while (true) {
      while (e > floor && isSpace(text_[static_cast<size_t>(e - 1)])) --e;
      auto c = commentStart_.find(e);
      if (c == commentStart_.end() || c->second < floor) return e;
      e = c->second;
    }
  }
  // From `s` forward over white space and comments, not beyond `ceil`.
  int forwardOverGap(int s, int ceil) const {
    while (true) {
      while (s < ceil && isSpace(text_[static_cast<size_t>(s)])) ++s;
      auto c = commentEnd_.find(s);
      if (c == commentEnd_.end() || c->second > ceil) return s;
      s = c->second;
    }
  }

  // The token starting at a byte offset, or -1.
  int at(int offset) const {
    auto it = std::lower_bound(toks_.begin(), toks_.end(), offset,
                               [](const Tok& t, int o) { return t.start < o; });
    if (it == toks_.end() || it->start != offset) return -1;
    return static_cast<int>(it - toks_.begin());
  }
  // The first token starting at or after a byte offset, or -1.
  int from(int offset) const {
    auto it = std::lower_bound(toks_.begin(), toks_.end(), offset,
                               [](const Tok& t, int o) { return t.start < o; });
    return it == toks_.end() ? -1 : static_cast<int>(it - toks_.begin());
  }
  // Whether a byte offset lies inside a token (a string spanning lines, say).
  bool inside(int offset) const {
    auto it = std::upper_bound(toks_.begin(), toks_.end(), offset,
                               [](int o, const Tok& t) { return o < t.start; });
    return it != toks_.begin() && std::prev(it)->start < offset && offset < std::prev(it)->end;
  }

  const Tok& operator[](int i) const { return toks_[static_cast<size_t>(i)]; }
  int size() const { return static_cast<int>(toks_.size()); }
  int partner(int i) const { return partner_[static_cast<size_t>(i)]; }

 private:
  const std::string& text_;
  std::vector<Tok> toks_;
  std::vector<int> partner_;
  std::map<int, int> commentStart_;  // end offset -> start offset
  std::map<int, int> commentEnd_;    // start offset -> end offset
};

// The children of a statement or expression, in no guaranteed order. Interpolations
// of strings are children only when asked for: their text lies inside one token.
void eachChild(const ast::Node* n, bool intoStrings, const std::function<void(const ast::Node*)>& f) {
  auto go = [&](const ast::Node* c) {
    if (c != nullptr) f(c);
  };
  switch (n->tag) {
    case ast::Tag::kBlock:
      for (const ast::Stmt* s : static_cast<const ast::Block*>(n)->Stmts) go(s);
      break;
    case ast::Tag::kLetStmt:
      go(static_cast<const ast::LetStmt*>(n)->Init);
      break;
    case ast::Tag::kConstDecl:
      go(static_cast<const ast::ConstDecl*>(n)->Value);
      break;
    case ast::Tag::kAssignStmt:
      go(static_cast<const ast::AssignStmt*>(n)->Target);
      go(static_cast<const ast::AssignStmt*>(n)->Value);
      break;
    case ast::Tag::kExprStmt:
      go(static_cast<const ast::ExprStmt*>(n)->X);
      break;
    case ast::Tag::kReturnStmt:
      go(static_cast<const ast::ReturnStmt*>(n)->Value);
      break;
    case ast::Tag::kDeferStmt:
      go(static_cast<const ast::DeferStmt*>(n)->Call);
      break;
    case ast::Tag::kIfStmt:
      go(static_cast<const ast::IfStmt*>(n)->Cond);
      go(static_cast<const ast::IfStmt*>(n)->Then);
      go(static_cast<const ast::IfStmt*>(n)->Else);
      break;
    case ast::Tag::kWhileStmt:
      go(static_cast<const ast::WhileStmt*>(n)->Cond);
      go(static_cast<const ast::WhileStmt*>(n)->Body);
      break;
    case ast::Tag::kForStmt:
      go(static_cast<const ast::ForStmt*>(n)->Iter);
      go(static_cast<const ast::ForStmt*>(n)->Body);
      break;
    case ast::Tag::kFStringExpr:
      if (intoStrings) {
        for (const ast::FStringPart& p : static_cast<const ast::FStringExpr*>(n)->Parts) go(p.Expr);
      }
      break;
    case ast::Tag::kListLit:
      for (const ast::Expr* x : static_cast<const ast::ListLit*>(n)->Elts) go(x);
      break;
    case ast::Tag::kMapLit: {
      const auto* m = static_cast<const ast::MapLit*>(n);
      for (const ast::Expr* x : m->Keys) go(x);
      for (const ast::Expr* x : m->Vals) go(x);
      break;
    }
    case ast::Tag::kStructLit:
      for (const ast::StructField& fl : static_cast<const ast::StructLit*>(n)->Fields) go(fl.Value);
      break;
    case ast::Tag::kUnaryExpr:
      go(static_cast<const ast::UnaryExpr*>(n)->X);
      break;
    case ast::Tag::kBinaryExpr:
      go(static_cast<const ast::BinaryExpr*>(n)->X);
      go(static_cast<const ast::BinaryExpr*>(n)->Y);
      break;
    case ast::Tag::kCallExpr:
      go(static_cast<const ast::CallExpr*>(n)->Fun);
      for (const ast::Expr* a : static_cast<const ast::CallExpr*>(n)->Args) go(a);
      break;
    case ast::Tag::kIndexExpr:
      go(static_cast<const ast::IndexExpr*>(n)->X);
      go(static_cast<const ast::IndexExpr*>(n)->Index);
      break;
    case ast::Tag::kFieldExpr:
      go(static_cast<const ast::FieldExpr*>(n)->X);
      break;
    case ast::Tag::kQuestionExpr:
      go(static_cast<const ast::QuestionExpr*>(n)->X);
      break;
    case ast::Tag::kIfExpr:
      go(static_cast<const ast::IfExpr*>(n)->Cond);
      go(static_cast<const ast::IfExpr*>(n)->Then);
      go(static_cast<const ast::IfExpr*>(n)->Else);
      break;
    case ast::Tag::kMatchExpr:
      go(static_cast<const ast::MatchExpr*>(n)->Scrutinee);
      for (const ast::MatchArm& arm : static_cast<const ast::MatchExpr*>(n)->Arms) {
        go(arm.Pattern);
        go(arm.Body);
      }
      break;
    case ast::Tag::kFuncLit:
      go(static_cast<const ast::FuncLit*>(n)->Body);
      break;
    default:
      break;
  }
}

struct Span {
  int start = -1;
  int end = -1;
  bool ok() const { return start >= 0; }
};

// The bytes an expression or block covers; not ok when its tokens cannot be found.
Span spanOf(const Tokens& toks, const ast::Node* n) {
  const int i = toks.at(n->Pos().Offset);
  if (i < 0) return {};
  Span s{toks[i].start, toks[i].end};
  auto cover = [&](int j) {
    if (j >= 0 && j < toks.size()) s.end = std::max(s.end, toks[j].end);
  };
  if (toks.partner(i) > i) cover(toks.partner(i));
  if (n->tag == ast::Tag::kFieldExpr) cover(i + 1);
  if (n->tag == ast::Tag::kStructLit && i + 1 < toks.size() && toks.partner(i + 1) > i) cover(toks.partner(i + 1));
  bool ok = true;
  eachChild(n, false, [&](const ast::Node* c) {
    const Span cs = spanOf(toks, c);
    if (!cs.ok()) {
      ok = false;
      return;
    }
    s.start = std::min(s.start, cs.start);
    s.end = std::max(s.end, cs.end);
  });
  if (!ok) return {};
  if (n->tag == ast::Tag::kMatchExpr) {
    // The arms' braces follow the scrutinee.
    const auto* m = static_cast<const ast::MatchExpr*>(n);
    const Span sc = m->Scrutinee != nullptr ? spanOf(toks, m->Scrutinee) : Span{};
    const int open = sc.ok() ? toks.from(sc.end) : -1;
    if (open < 0 || toks.partner(open) < open) return {};
    cover(toks.partner(open));
  }
  return s;
}

// A name bound in the function and where it starts to count: after its value, or at
// the body it binds for.
struct Binding {
  std::string name;
  int from;
};

struct Use {
  std::string name;
  int at;
};

// What a walk of the enclosing function finds.
struct FnFacts {
  std::vector<const ast::Block*> blocks;
  std::vector<const ast::Expr*> candidates;  // expressions a call could stand for
  std::vector<Binding> bindings;
  std::vector<Use> uses;
};

void collect(const Tokens& toks, const ast::Node* n, bool candidate, FnFacts* f) {
  auto bodyStart = [](const ast::Block* b) { return b != nullptr ? b->Pos().Offset : 0; };
  switch (n->tag) {
    case ast::Tag::kBlock:
      f->blocks.push_back(static_cast<const ast::Block*>(n));
      break;
    case ast::Tag::kIdent:
      f->uses.push_back({static_cast<const ast::Ident*>(n)->Name, n->Pos().Offset});
      break;
    case ast::Tag::kLetStmt: {
      const auto* l = static_cast<const ast::LetStmt*>(n);
      const Span init = l->Init != nullptr ? spanOf(toks, l->Init) : Span{};
      f->bindings.push_back({l->Name, init.ok() ? init.end : n->Pos().Offset});
      break;
    }
    case ast::Tag::kConstDecl: {
      const auto* c = static_cast<const ast::ConstDecl*>(n);
      const Span v = c->Value != nullptr ? spanOf(toks, c->Value) : Span{};
      f->bindings.push_back({c->Name, v.ok() ? v.end : n->Pos().Offset});
      break;
    }
    case ast::Tag::kForStmt: {
      const auto* fs = static_cast<const ast::ForStmt*>(n);
      f->bindings.push_back({fs->Name, bodyStart(fs->Body)});
      break;
    }
    case ast::Tag::kFuncLit: {
      const auto* fl = static_cast<const ast::FuncLit*>(n);
      for (const ast::Param* p : fl->Params) {
        if (p != nullptr) f->bindings.push_back({p->Name, bodyStart(fl->Body)});
      }
      break;
    }
    case ast::Tag::kMatchExpr:
      for (const ast::MatchArm& arm : static_cast<const ast::MatchExpr*>(n)->Arms) {
        for (const std::string& b : arm.Bindings) f->bindings.push_back({b, bodyStart(arm.Body)});
      }
      break;
    default:
      break;
  }
  if (candidate && ast::IsExpr(n->tag)) f->candidates.push_back(static_cast<const ast::Expr*>(n));
  // An assignment's target, a match pattern and what stands inside a string are no
  // place for a call.
  const bool inString = n->tag == ast::Tag::kFStringExpr;
  const ast::Node* target = n->tag == ast::Tag::kAssignStmt ? static_cast<const ast::AssignStmt*>(n)->Target : nullptr;
  std::unordered_set<const ast::Node*> patterns;
  if (n->tag == ast::Tag::kMatchExpr) {
    for (const ast::MatchArm& arm : static_cast<const ast::MatchExpr*>(n)->Arms) patterns.insert(arm.Pattern);
  }
  eachChild(n, true, [&](const ast::Node* c) {
    collect(toks, c, candidate && !inString && c != target && patterns.count(c) == 0, f);
  });
}

// Why a selection cannot leave its function: a return, a `?`, a defer, or a break or
// continue of a loop outside it.
bool leavesFunction(const ast::Node* n, int loops) {
  switch (n->tag) {
    case ast::Tag::kFuncLit:
      return false;
    case ast::Tag::kReturnStmt:
    case ast::Tag::kDeferStmt:
    case ast::Tag::kQuestionExpr:
      return true;
    case ast::Tag::kBreakStmt:
    case ast::Tag::kContinueStmt:
      if (loops == 0) return true;
      break;
    case ast::Tag::kWhileStmt:
    case ast::Tag::kForStmt:
      ++loops;
      break;
    default:
      break;
  }
  bool out = false;
  eachChild(n, true, [&](const ast::Node* c) { out = out || leavesFunction(c, loops); });
  return out;
}

// The names assigned to in a subtree: the variable at the base of each target.
void assignedNames(const ast::Node* n, std::vector<Use>* out) {
  if (n->tag == ast::Tag::kAssignStmt) {
    const ast::Expr* t = static_cast<const ast::AssignStmt*>(n)->Target;
    while (t != nullptr && (t->tag == ast::Tag::kFieldExpr || t->tag == ast::Tag::kIndexExpr)) {
      t = t->tag == ast::Tag::kFieldExpr ? static_cast<const ast::FieldExpr*>(t)->X
                                         : static_cast<const ast::IndexExpr*>(t)->X;
    }
    if (t != nullptr && t->tag == ast::Tag::kIdent) {
      out->push_back({static_cast<const ast::Ident*>(t)->Name, n->Pos().Offset});
    }
  }
  eachChild(n, true, [&](const ast::Node* c) { assignedNames(c, out); });
}

bool isWordRune(char32_t cp) { return cp == '_' || token::IsLetter(cp) || token::IsDigit(cp); }

// The start of the character before byte offset i.
size_t prevRune(const std::string& text, size_t i) {
  size_t p = i - 1;
  while (p > 0 && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
  return p;
}

// Whether byte offset i of text lies between two characters of one word.
bool insideWord(const std::string& text, size_t i) {
  if (i == 0 || i >= text.size()) return false;
  return isWordRune(token::DecodeRune(text, prevRune(text, i)).cp) && isWordRune(token::DecodeRune(text, i).cp);
}

size_t byteOffset(const std::vector<std::string_view>& lines, const std::string& text, int line, int character) {
  const std::string_view l = lines[static_cast<size_t>(line)];
  return static_cast<size_t>(l.data() - text.data()) + std::min(static_cast<size_t>(std::max(character, 0)), l.size());
}

size_t lineStartOf(const std::string& text, size_t offset) {
  const size_t nl = offset == 0 ? std::string::npos : text.rfind('\n', offset - 1);
  return nl == std::string::npos ? 0 : nl + 1;
}

// The selected text as a function body: its lines without the indentation of its first
// line, each indented one level; lines that begin inside a token (a multi-line string)
// stay as they are.
std::string bodyLines(const std::string& text, const Tokens& toks, int a, int b) {
  const size_t ls = lineStartOf(text, static_cast<size_t>(a));
  std::string_view before = std::string_view(text).substr(ls, static_cast<size_t>(a) - ls);
  size_t indent = 0;
  while (indent < before.size() && (before[indent] == ' ' || before[indent] == '\t')) ++indent;
  std::string out = "    ";
  for (int i = a; i < b; ++i) {
    const char c = text[static_cast<size_t>(i)];
    if (c != '\n') {
      out += c;
      continue;
    }
    out += '\n';
    int j = i + 1;
    if (toks.inside(j)) continue;
    size_t k = 0;
    while (k < indent && j < b && (text[static_cast<size_t>(j)] == ' ' || text[static_cast<size_t>(j)] == '\t')) {
      ++j, ++k;
    }
    if (j < b && text[static_cast<size_t>(j)] != '\n' && text[static_cast<size_t>(j)] != '\r') out += "    ";
    i = j - 1;
  }
  return out + "\n";
}

// The inference diagnostics of a text as a sorted list of messages; false when it does
// not parse.
bool checkMessages(const std::string& text, std::vector<std::string>* out) {
  parse::FileResult r = parse::ParseFile("<extract>", text);
  if (r.errs.HasErrors()) return false;
  types::Info info = types::Infer(r.file);
  out->clear();
  for (const diag::Diagnostic& d : info.Diags) out->push_back(d.Message);
  std::sort(out->begin(), out->end());
  return true;
}

}  // namespace

json extractFunctionEdit(const std::string& uri, const std::string& text, int sl, int sc, int el, int ec) {
  const std::vector<std::string_view> lines = SplitLines(text);
  if (sl < 0 || el < sl || static_cast<size_t>(el) >= lines.size()) return nullptr;
  parse::FileResult parsed = parse::ParseFile("<extract>", text);
  if (parsed.errs.HasErrors()) return nullptr;
  const Tokens toks(text);

  // The selection, widened to whole words and without white space or comments around it.
  size_t sa = byteOffset(lines, text, sl, sc);
  size_t sb = byteOffset(lines, text, el, ec);
  if (sb <= sa) return nullptr;
  while (insideWord(text, sa)) sa = prevRune(text, sa);
  while (insideWord(text, sb)) sb += static_cast<size_t>(token::DecodeRune(text, sb).width);
  int a = toks.forwardOverGap(static_cast<int>(sa), static_cast<int>(sb));
  int b = toks.backOverGap(static_cast<int>(sb), a);
  if (a >= b) return nullptr;

  // The top-level function whose body holds the selection.
  const ast::FnDecl* fn = nullptr;
  for (const ast::Decl* d : parsed.file.Decls) {
    if (d->tag != ast::Tag::kFnDecl) continue;
    const auto* f = static_cast<const ast::FnDecl*>(d);
    if (f->Body == nullptr) continue;
    const Span body = spanOf(toks, f->Body);
    if (body.ok() && body.start < a && b < body.end) fn = f;
  }
  if (fn == nullptr) return nullptr;
  FnFacts facts;
  for (const ast::Param* p : fn->Params) {
    if (p != nullptr) facts.bindings.push_back({p->Name, fn->Body->Pos().Offset});
  }
  collect(toks, fn->Body, true, &facts);

  // A run of whole statements of one block, or else one whole expression; a selection
  // wrapped in parentheses stands for what they hold.
  std::vector<const ast::Node*> selected;
  for (int attempt = 0; attempt < 2 && selected.empty(); ++attempt) {
    for (const ast::Block* blk : facts.blocks) {
      const Span bs = spanOf(toks, blk);
      if (!bs.ok() || a <= bs.start || b >= bs.end) continue;
      const std::vector<ast::Stmt*>& st = blk->Stmts;
      for (size_t i = 0; i < st.size() && selected.empty(); ++i) {
        if (st[i]->Pos().Offset != a) continue;
        for (size_t j = i; j < st.size(); ++j) {
          const int boundary = j + 1 < st.size() ? st[j + 1]->Pos().Offset : toks[toks.partner(toks.at(bs.start))].start;
          const int end = toks.backOverGap(boundary, st[j]->Pos().Offset);
          if (end > b) break;
          if (end == b) {
            selected.assign(st.begin() + static_cast<long>(i), st.begin() + static_cast<long>(j) + 1);
            break;
          }
        }
      }
    }
    if (selected.empty()) {
      for (const ast::Expr* e : facts.candidates) {
        const Span es = spanOf(toks, e);
        if (es.ok() && es.start == a && es.end == b) {
          selected.push_back(e);
          break;
        }
      }
    }
    const int open = toks.at(a);
    if (!selected.empty() || open < 0 || toks[open].kind != Kind::kLParen || toks.partner(open) < 0 ||
        toks[toks.partner(open)].end != b) {
      break;
    }
    a = toks.forwardOverGap(toks[open].end, b);
    b = toks.backOverGap(toks[toks.partner(open)].start, a);
  }
  if (selected.empty()) return nullptr;
  for (const ast::Node* n : selected) {
    if (leavesFunction(n, 0)) return nullptr;
  }

  // Parameters: the names the selection reads that the function bound before it,
  // unless the selection bound them itself first.
  auto boundBefore = [&](const std::string& name, int from, int at) {
    return std::any_of(facts.bindings.begin(), facts.bindings.end(),
                       [&](const Binding& bd) { return bd.name == name && bd.from >= from && bd.from <= at; });
  };
  std::vector<std::string> params;
  std::vector<Use> uses = facts.uses;
  std::sort(uses.begin(), uses.end(), [](const Use& x, const Use& y) { return x.at < y.at; });
  for (const Use& u : uses) {
    if (u.at < a || u.at >= b || boundBefore(u.name, a, u.at) || !boundBefore(u.name, 0, a - 1)) continue;
    if (std::find(params.begin(), params.end(), u.name) == params.end()) params.push_back(u.name);
  }
  // A variable of the function the selection assigns to would change only a copy.
  std::vector<Use> assigned;
  for (const ast::Node* n : selected) assignedNames(n, &assigned);
  for (const Use& as : assigned) {
    if (!boundBefore(as.name, a, as.at) && boundBefore(as.name, 0, a - 1)) return nullptr;
  }
  // A name the statements bind and the function reads after them comes back as the
  // result; more than one cannot.
  const ast::LetStmt* result = nullptr;
  for (const ast::Node* n : selected) {
    if (n->tag != ast::Tag::kLetStmt && n->tag != ast::Tag::kConstDecl) continue;
    const std::string& name = n->tag == ast::Tag::kLetStmt ? static_cast<const ast::LetStmt*>(n)->Name
                                                           : static_cast<const ast::ConstDecl*>(n)->Name;
    const bool readAfter =
        std::any_of(uses.begin(), uses.end(), [&](const Use& u) { return u.at >= b && u.name == name; });
    if (!readAfter) continue;
    if (result != nullptr || n->tag != ast::Tag::kLetStmt || static_cast<const ast::LetStmt*>(n)->Type != nullptr) {
      return nullptr;
    }
    result = static_cast<const ast::LetStmt*>(n);
  }

  const std::string name = nextExtractName(text);
  std::string plist;
  for (size_t i = 0; i < params.size(); ++i) plist += (i > 0 ? ", " : "") + params[i];
  std::string body = bodyLines(text, toks, a, b);
  std::string call = name + "(" + plist + ")";
  if (result != nullptr) {
    body += "    return " + result->Name + "\n";
    call = (result->Mut ? "mut " : "") + result->Name + " := " + call;
  }
  const std::string fnText = "fn " + name + "(" + plist + ") {\n" + body + "}\n\n";

  // Above the enclosing function and the comment lines directly above it.
  size_t insert = lineStartOf(text, static_cast<size_t>(fn->Pos().Offset));
  while (insert > 0) {
    const size_t prev = lineStartOf(text, insert - 1);
    if (!TrimSpace(std::string_view(text).substr(prev, insert - prev)).starts_with("//")) break;
    insert = prev;
  }
  const std::string updated = text.substr(0, insert) + fnText + text.substr(insert, static_cast<size_t>(a) - insert) +
                              call + text.substr(static_cast<size_t>(b));

  // The result must parse and check as cleanly as the text did.
  std::vector<std::string> before;
  std::vector<std::string> after;
  if (!checkMessages(text, &before) || !checkMessages(updated, &after)) return nullptr;
  std::vector<std::string> added;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
  if (!added.empty()) return nullptr;

  const int last = std::max(static_cast<int>(lines.size()) - 1, 0);
  json e = {{"range", range(0, 0, last, static_cast<int>(lines.back().size()))}, {"newText", updated}};
  return json{{"changes", {{uri, json::array({e})}}}};
}

}  // namespace vorn::lsp
