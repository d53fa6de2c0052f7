// Expressions, collections and string literals.
#include <string>

#include "format/printer.h"

namespace vorn::format {

using ast::Tag;
using token::Kind;

namespace {

bool isAsciiIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether `$` followed by this character starts an interpolation.
bool startsInterpolation(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '{';
}

// Backslash escapes for text between double quotes. Which characters need one
// depends on where the text goes: a literal piece of an interpolated string keeps
// a carriage return as it is and may double its dollars, the source of an
// interpolated expression keeps a NUL, and a plain string escapes both.
std::string escapeQuoted(std::string_view text, bool escapeCR, bool escapeNUL,
                         bool doubleDollar) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += escapeCR ? "\\r" : "\r";
        break;
      case '\0':
        if (escapeNUL) {
          out += "\\0";
        } else {
          out += c;
        }
        break;
      case '$':
        out += doubleDollar ? "$$" : "$";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The text of an interpolated string's literal piece (escapeInterp).
std::string escapeInterp(std::string_view text, bool doubleDollar) {
  return escapeQuoted(text, /*escapeCR=*/false, /*escapeNUL=*/true, doubleDollar);
}

// The source of an interpolated expression as it must stand between the
// quotes of the enclosing string: the lexer resolves the string's escapes
// before the expression is read, so quotes, backslashes and line breaks in it
// are escaped once more.
std::string escapeEmbedded(std::string_view src) {
  return escapeQuoted(src, /*escapeCR=*/true, /*escapeNUL=*/false, /*doubleDollar=*/false);
}

}  // namespace

void Printer::expr(const ast::Expr* e, int ctx) {
  if (e == nullptr) return;
  if (e == parenName_) {
    parenName_ = nullptr;
    write("(");
    expr(e, ctx);
    write(")");
    return;
  }
  switch (e->tag) {
    case Tag::kIdent:
      mark(e->Pos_.Offset);
      write(static_cast<const ast::Ident*>(e)->Name);
      return;
    case Tag::kBasicLit: {
      auto* b = static_cast<const ast::BasicLit*>(e);
      mark(e->Pos_.Offset);
      switch (b->Kind) {
        case Kind::kString:
          stringLit(b->Value);
          return;
        case Kind::kRawString:
          // One write: a raw text ending in a line break must not get the
          // indentation of the next line before its closing backtick.
          write("`" + b->Value + "`");
          return;
        case Kind::kTrue:
          write("true");
          return;
        case Kind::kFalse:
          write("false");
          return;
        case Kind::kNull:
          write("null");
          return;
        default:
          write(b->Value);
          return;
      }
    }
    case Tag::kFStringExpr:
      mark(e->Pos_.Offset);
      fstring(static_cast<const ast::FStringExpr*>(e));
      return;
    case Tag::kListLit:
      listLit(static_cast<const ast::ListLit*>(e));
      return;
    case Tag::kMapLit:
      mapLit(static_cast<const ast::MapLit*>(e));
      return;
    case Tag::kStructLit:
      structLit(static_cast<const ast::StructLit*>(e));
      return;
    case Tag::kUnaryExpr: {
      auto* u = static_cast<const ast::UnaryExpr*>(e);
      const bool paren = needsParens(e, ctx);
      if (paren) write("(");
      mark(e->Pos_.Offset);
      write(token::String(u->Op));
      expr(u->X, 8);
      if (paren) write(")");
      return;
    }
    case Tag::kBinaryExpr: {
      auto* b = static_cast<const ast::BinaryExpr*>(e);
      const int level = binPrec(b->Op);
      const bool paren = needsParens(e, ctx);
      if (paren) write("(");
      expr(b->X, level);
      mark(e->Pos_.Offset);
      write(" ");
      write(token::String(b->Op));
      write(" ");
      expr(b->Y, level + 1);
      if (paren) write(")");
      return;
    }
    case Tag::kCallExpr: {
      auto* c = static_cast<const ast::CallExpr*>(e);
      expr(c->Fun, 9);
      mark(e->Pos_.Offset);
      write("(");
      args(c->Args);
      write(")");
      return;
    }
    case Tag::kIndexExpr: {
      auto* x = static_cast<const ast::IndexExpr*>(e);
      expr(x->X, 9);
      mark(e->Pos_.Offset);
      write("[");
      expr(x->Index, 0);
      write("]");
      return;
    }
    case Tag::kFieldExpr: {
      auto* f = static_cast<const ast::FieldExpr*>(e);
      expr(f->X, 9);
      mark(e->Pos_.Offset);
      write(".");
      write(f->Name);
      return;
    }
    case Tag::kQuestionExpr: {
      auto* q = static_cast<const ast::QuestionExpr*>(e);
      expr(q->X, 9);
      mark(e->Pos_.Offset);
      // Two `?` in a row would read as `??`.
      const bool afterQuestion = q->X != nullptr && q->X->tag == Tag::kQuestionExpr;
      write(afterQuestion ? " ?" : "?");
      return;
    }
    case Tag::kIfExpr:
      ifExpr(static_cast<const ast::IfExpr*>(e));
      return;
    case Tag::kMatchExpr:
      matchExpr(static_cast<const ast::MatchExpr*>(e));
      return;
    case Tag::kFuncLit:
      funcLit(static_cast<const ast::FuncLit*>(e));
      return;
    default:
      write("/*expr ");
      write(tagName(e->tag));
      write("*/");
      return;
  }
}

void Printer::args(const std::vector<ast::Expr*>& as) {
  for (std::size_t i = 0; i < as.size(); ++i) {
    if (i > 0) write(", ");
    expr(as[i], 0);
  }
}

void Printer::ifExpr(const ast::IfExpr* e) {
  for (;;) {
    mark(e->Pos_.Offset);
    write("if ");
    condition(e->Cond, e->Then);
    write(" ");
    block(e->Then, false);
    if (e->Else == nullptr) return;
    write(" else ");
    if (e->Else->tag == Tag::kIfExpr) {
      e = static_cast<const ast::IfExpr*>(e->Else);
      continue;
    }
    if (e->Else->tag == Tag::kBlock) {
      block(static_cast<const ast::Block*>(e->Else), false);
    } else {
      write("/*expr ");
      write(tagName(e->Else->tag));
      write("*/");
    }
    return;
  }
}

void Printer::matchExpr(const ast::MatchExpr* m) {
  mark(m->Pos_.Offset);
  write("match ");
  expr(m->Scrutinee, 0);
  write(" {");
  const int close = matchClose(m);
  newline();
  ++depth_;
  for (std::size_t i = 0; i < m->Arms.size(); ++i) {
    const ast::MatchArm& arm = m->Arms[i];
    anchor(arm.Pos_.Offset, i == 0);
    mark(arm.Pos_.Offset);
    if (arm.IsWildcard) {
      write("_ ");
    } else {
      expr(arm.Pattern, 0);
      if (!arm.Bindings.empty()) {
        write("(");
        for (std::size_t j = 0; j < arm.Bindings.size(); ++j) {
          if (j > 0) write(", ");
          write(arm.Bindings[j]);
        }
        write(")");
      }
      write(" ");
    }
    block(arm.Body, false);
    newline();
  }
  closeAnchor(close, m->Arms.empty());
  --depth_;
  write("}");
  mark(close);
}

void Printer::funcLit(const ast::FuncLit* f) {
  mark(f->Pos_.Offset);
  write("fn(");
  params(f->Params);
  write(")");
  if (f->Ret != nullptr) {
    write(" -> ");
    typeExpr(f->Ret);
  }
  write(" ");
  block(f->Body, false);
}

void Printer::listLit(const ast::ListLit* l) {
  const int open = l->Pos_.Offset;
  mark(open);
  const int close = closeOf(open);
  const bool comments = commentsWithin(open, close);
  if (l->Elts.empty() && !comments) {
    write("[]");
    mark(close);
    return;
  }
  if (!comments && !listNeedsMulti(l)) {
    Window saved = enterOneLine(open, close);
    write("[");
    args(l->Elts);
    write("]");
    window_ = saved;
    mark(close);
    return;
  }
  write("[");
  newline();
  ++depth_;
  for (std::size_t i = 0; i < l->Elts.size(); ++i) {
    if (l->Elts[i] != nullptr) anchor(leftmostOffset(l->Elts[i]), i == 0);
    expr(l->Elts[i], 0);
    write(",");
    newline();
  }
  closeAnchor(close, l->Elts.empty());
  --depth_;
  write("]");
  mark(close);
}

void Printer::mapLit(const ast::MapLit* m) {
  const int open = m->Pos_.Offset;
  mark(open);
  const int close = closeOf(open);
  const bool comments = commentsWithin(open, close);
  if (m->Keys.empty() && !comments) {
    write("{}");
    mark(close);
    return;
  }
  auto entry = [&](std::size_t i) {
    mapKey(m->Keys[i]);
    write(": ");
    expr(i < m->Vals.size() ? m->Vals[i] : nullptr, 0);
  };
  if (!comments && !mapNeedsMulti(m)) {
    Window saved = enterOneLine(open, close);
    write("{");
    for (std::size_t i = 0; i < m->Keys.size(); ++i) {
      if (i > 0) write(", ");
      entry(i);
    }
    write("}");
    window_ = saved;
    mark(close);
    return;
  }
  write("{");
  newline();
  ++depth_;
  for (std::size_t i = 0; i < m->Keys.size(); ++i) {
    if (m->Keys[i] != nullptr) anchor(leftmostOffset(m->Keys[i]), i == 0);
    entry(i);
    write(",");
    newline();
  }
  closeAnchor(close, m->Keys.empty());
  --depth_;
  write("}");
  mark(close);
}

// Keys keep the form they were written in: a quoted key stays quoted, a bare
// name stays bare.
void Printer::mapKey(const ast::Expr* k) {
  if (k != nullptr && k->tag == Tag::kBasicLit &&
      static_cast<const ast::BasicLit*>(k)->Kind == Kind::kString) {
    mark(k->Pos_.Offset);
    stringLit(static_cast<const ast::BasicLit*>(k)->Value);
    return;
  }
  expr(k, 0);
}

void Printer::structLit(const ast::StructLit* s) {
  mark(s->Pos_.Offset);
  write(s->Name);
  write("{");
  int open = -1;
  if (commenting()) {
    int t = index_->tokenAt(s->Pos_.Offset);
    if (t >= 0 && t + 1 < index_->size()) open = index_->offset(t + 1);
  }
  const int close = closeOf(open);
  const bool comments = commentsWithin(open, close);
  if (s->Fields.empty() && !comments) {
    write("}");
    mark(close);
    return;
  }
  auto fieldText = [&](const ast::StructField& f) {
    mark(f.Pos_.Offset);
    write(f.Name);
    write(": ");
    expr(f.Value, 0);
  };
  if (!comments && !structNeedsMulti(s)) {
    Window saved = enterOneLine(open, close);
    for (std::size_t i = 0; i < s->Fields.size(); ++i) {
      if (i > 0) write(", ");
      fieldText(s->Fields[i]);
    }
    write("}");
    window_ = saved;
    mark(close);
    return;
  }
  newline();
  ++depth_;
  for (std::size_t i = 0; i < s->Fields.size(); ++i) {
    anchor(s->Fields[i].Pos_.Offset, i == 0);
    fieldText(s->Fields[i]);
    write(",");
    newline();
  }
  closeAnchor(close, s->Fields.empty());
  --depth_;
  write("}");
  mark(close);
}

// Always a plain string with `$` interpolation, whether it came from one or
// from an f-string.
void Printer::fstring(const ast::FStringExpr* f) {
  bool anyExpr = false;
  std::string joined;
  for (const ast::FStringPart& p : f->Parts) {
    if (p.Expr != nullptr) {
      anyExpr = true;
    } else {
      joined += p.Text;
    }
  }
  // With an interpolation in it, the reader turns `$$` into `$`; without one
  // it takes the text as written, and `$$` is needed only where a lone `$`
  // would start an interpolation.
  bool doubleDollar = anyExpr;
  for (std::size_t i = 0; !doubleDollar && i + 1 < joined.size(); ++i) {
    doubleDollar = joined[i] == '$' && startsInterpolation(joined[i + 1]);
  }

  std::string out = "\"";
  for (std::size_t i = 0; i < f->Parts.size(); ++i) {
    const ast::FStringPart& p = f->Parts[i];
    if (p.Expr == nullptr) {
      out += escapeInterp(p.Text, doubleDollar);
      continue;
    }
    if (p.Expr->tag == Tag::kIdent) {
      const std::string& name = static_cast<const ast::Ident*>(p.Expr)->Name;
      bool braces = false;
      for (char c : name) braces = braces || !isAsciiIdentChar(c);
      // `$name` takes the longest run of name characters.
      if (i + 1 < f->Parts.size() && f->Parts[i + 1].Expr == nullptr &&
          !f->Parts[i + 1].Text.empty() && isAsciiIdentChar(f->Parts[i + 1].Text[0])) {
        braces = true;
      }
      out += braces ? "${" + name + "}" : "$" + name;
      continue;
    }
    Printer sub(indent_, nullptr);
    sub.expr(p.Expr, 0);
    out += "${";
    out += escapeEmbedded(sub.take());
    out += "}";
  }
  out += '"';
  write(out);
}

// The string rule: exactly the escapes the lexer reads back.
void Printer::stringLit(std::string_view text) {
  write("\"" + escapeQuoted(text, /*escapeCR=*/true, /*escapeNUL=*/true, /*doubleDollar=*/false) +
        "\"");
}

}  // namespace vorn::format
