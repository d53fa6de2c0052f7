// Expressions: the pipe, the binary levels, prefix and postfix forms,
// primaries and literals.
#include <utility>

#include "parse/parser_impl.h"

namespace vorn::parse {

using token::Kind;
using token::Pos;

namespace {

// Binding power of the binary operators, loosest first; 0 for anything else.
//   ?? 2, || 3, && 4, == != 5, < <= > >= 6, + - 7, * / % 8
int binaryPrec(Kind k) {
  switch (k) {
    case Kind::kCoalesce:
      return 2;
    case Kind::kOrOr:
      return 3;
    case Kind::kAndAnd:
      return 4;
    case Kind::kEq:
    case Kind::kNotEq:
      return 5;
    case Kind::kLt:
    case Kind::kLtEq:
    case Kind::kGt:
    case Kind::kGtEq:
      return 6;
    case Kind::kPlus:
    case Kind::kMinus:
      return 7;
    case Kind::kStar:
    case Kind::kSlash:
    case Kind::kPercent:
      return 8;
    default:
      return 0;
  }
}

constexpr int kLoosestBinary = 2;

bool needsInterpolation(const std::string& s) {
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] != '$') continue;
    char c = s[i + 1];
    if (c == '_' || c == '{' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  }
  return false;
}

}  // namespace

// `a |> f(b)` becomes f(a, b) and `a |> f` becomes f(a), at the `|>`.
ast::Expr* Parser::parsePipe() {
  Nest nest(this);
  if (!nest.ok()) return nullLit(tok_.Pos);
  ast::Expr* x = parseBinary(kLoosestBinary);
  while (at(Kind::kPipe)) {
    auto* call = make<ast::CallExpr>(tok_.Pos);
    next();
    ast::Expr* rhs = parseBinary(kLoosestBinary);
    call->Args.push_back(x);
    if (rhs->tag == ast::Tag::kCallExpr) {
      auto* inner = static_cast<ast::CallExpr*>(rhs);
      call->Fun = inner->Fun;
      call->Args.insert(call->Args.end(), inner->Args.begin(), inner->Args.end());
    } else {
      call->Fun = rhs;
    }
    x = call;
  }
  return x;
}

// The binary levels ?? to * / %, all left-associative, by precedence climbing:
// the same trees as one function per level, with fewer stack frames per
// nested expression.
ast::Expr* Parser::parseBinary(int minPrec) {
  ast::Expr* x = parseUnary();
  for (;;) {
    int prec = binaryPrec(tok_.Kind);
    if (prec == 0 || prec < minPrec) return x;
    auto* b = make<ast::BinaryExpr>(tok_.Pos);
    b->Op = tok_.Kind;
    next();
    b->X = x;
    b->Y = parseBinary(prec + 1);
    x = b;
  }
}

ast::Expr* Parser::parseUnary() {
  if (!at(Kind::kMinus) && !at(Kind::kBang)) return parsePostfix();
  Nest nest(this);
  if (!nest.ok()) return nullLit(tok_.Pos);
  auto* u = make<ast::UnaryExpr>(tok_.Pos);
  u->Op = tok_.Kind;
  next();
  u->X = parseUnary();
  return u;
}

ast::Expr* Parser::parsePostfix() {
  ast::Expr* x = parsePrimary();
  for (;;) {
    switch (tok_.Kind) {
      case Kind::kQuestion: {
        auto* q = make<ast::QuestionExpr>(tok_.Pos);
        next();
        q->X = x;
        x = q;
        break;
      }
      case Kind::kDot: {
        Pos pos = tok_.Pos;
        next();
        // Any word names a member, keywords included (re.match is a call), as long as a
        // keyword stands on the dot's line: one on the next line begins a statement.
        if (!at(Kind::kIdent) && !(token::IsKeyword(tok_.Kind) && tok_.Pos.Line == pos.Line)) {
          errorf(tok_.Pos, "expected field name after .");
          return x;
        }
        auto* f = make<ast::FieldExpr>(pos);
        f->X = x;
        f->Name = std::move(tok_.Lit);
        next();
        x = f;
        break;
      }
      case Kind::kLParen: {
        auto* c = make<ast::CallExpr>(tok_.Pos);
        next();
        c->Fun = x;
        parseArgs(c->Args, Kind::kRParen);
        x = c;
        break;
      }
      case Kind::kLBracket: {
        auto* ix = make<ast::IndexExpr>(tok_.Pos);
        next();
        ix->X = x;
        ix->Index = parsePipe();
        expect(Kind::kRBracket);
        x = ix;
        break;
      }
      default:
        return x;
    }
  }
}

// Comma-separated expressions up to `close` (a trailing comma allowed; without
// a comma the list ends), then the expected `close`.
void Parser::parseArgs(std::vector<ast::Expr*>& out, Kind close) {
  while (!at(close) && !at(Kind::kEof)) {
    out.push_back(parsePipe());
    if (!at(Kind::kComma)) break;
    next();
  }
  expect(close);
}

ast::Expr* Parser::parsePrimary() {
  Pos pos = tok_.Pos;
  switch (tok_.Kind) {
    case Kind::kIdent: {
      std::string name = std::move(tok_.Lit);
      next();
      if (isStructLit()) return parseStructLit(pos, std::move(name));
      auto* id = make<ast::Ident>(pos);
      id->Name = std::move(name);
      return id;
    }
    case Kind::kInt:
    case Kind::kFloat:
    case Kind::kRawString:
    case Kind::kTrue:
    case Kind::kFalse:
    case Kind::kNull: {
      auto* lit = make<ast::BasicLit>(pos);
      lit->Kind = tok_.Kind;
      lit->Value = std::move(tok_.Lit);
      next();
      return lit;
    }
    case Kind::kString: {
      std::string text = std::move(tok_.Lit);
      int raw = tokRaw_;
      next();
      if (needsInterpolation(text)) return parseDollarString(pos, raw, text);
      auto* lit = make<ast::BasicLit>(pos);
      lit->Kind = Kind::kString;
      lit->Value = std::move(text);
      return lit;
    }
    case Kind::kFString: {
      std::string text = std::move(tok_.Lit);
      int raw = tokRaw_;
      next();
      return parseFString(pos, raw, text);
    }
    case Kind::kFn:
      return parseFuncLit();
    case Kind::kIf:
      return parseIfChain<ast::IfExpr>();
    case Kind::kMatch:
      return parseMatchExpr();
    case Kind::kSay: {
      next();
      auto* id = make<ast::Ident>(pos);
      id->Name = "say";
      return id;
    }
    case Kind::kLParen: {
      next();
      if (at(Kind::kRParen)) {
        next();
        auto* id = make<ast::Ident>(pos);
        id->Name = "unit";
        return id;
      }
      ast::Expr* x = parsePipe();
      expect(Kind::kRParen);
      return x;
    }
    case Kind::kLBrace:
      return parseMapLit();
    case Kind::kLBracket:
      return parseListLit();
    default:
      errorf(pos, "expected expression, got " + tokDesc(tok_));
      next();
      return nullLit(pos);
  }
}

// Called with the name consumed: `Name {}` (unless inside a match scrutinee)
// or `Name { field:` opens a struct literal. The window sees no further, so
// `if ready {}` reads an empty literal too.
bool Parser::isStructLit() const {
  if (!at(Kind::kLBrace)) return false;
  if (peek_.Kind == Kind::kRBrace) return !noEmptyStructLit_;
  return peek_.Kind == Kind::kIdent && peek2_.Kind == Kind::kColon;
}

ast::StructLit* Parser::parseStructLit(Pos pos, std::string name) {
  auto* s = make<ast::StructLit>(pos);
  s->Name = std::move(name);
  expect(Kind::kLBrace);
  while (!at(Kind::kRBrace) && !at(Kind::kEof)) {
    if (!at(Kind::kIdent)) {
      errorf(tok_.Pos, "expected field name in struct literal");
      break;
    }
    ast::StructField f;
    f.Pos_ = tok_.Pos;
    f.Name = std::move(tok_.Lit);
    next();
    expect(Kind::kColon);
    f.Value = parsePipe();
    s->Fields.push_back(std::move(f));
    if (!at(Kind::kComma)) break;
    next();
  }
  expect(Kind::kRBrace);
  return s;
}

ast::ListLit* Parser::parseListLit() {
  auto* l = make<ast::ListLit>(tok_.Pos);
  next();
  parseArgs(l->Elts, Kind::kRBracket);
  return l;
}

ast::MapLit* Parser::parseMapLit() {
  auto* m = make<ast::MapLit>(tok_.Pos);
  next();
  while (!at(Kind::kRBrace) && !at(Kind::kEof)) {
    m->Keys.push_back(parsePipe());
    expect(Kind::kColon);
    m->Vals.push_back(parsePipe());
    if (!at(Kind::kComma)) break;
    next();
  }
  expect(Kind::kRBrace);
  return m;
}

ast::FuncLit* Parser::parseFuncLit() {
  auto* f = make<ast::FuncLit>(tok_.Pos);
  next();
  if (at(Kind::kLParen)) parseParams(f->Params);
  if (at(Kind::kArrow)) {
    next();
    f->Ret = parseTypeExpr();
  }
  f->Body = parseBlock();
  return f;
}

}  // namespace vorn::parse
