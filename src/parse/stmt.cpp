// Statements, the if forms, loops and match.
#include <utility>

#include "parse/parser_impl.h"

namespace vorn::parse {

using token::Kind;
using token::Pos;

ast::Stmt* Parser::parseStmt() {
  switch (tok_.Kind) {
    case Kind::kIdent:
      // One token of lookahead separates a binding from the rest: `x := 1` and `x: T = 1` bind a
      // name, while `x = 1` goes to parseSimpleStmt as an assignment.
      if (peek_.Kind == Kind::kDefine || peek_.Kind == Kind::kColon) return parseColonBind(false);
      return parseSimpleStmt();
    case Kind::kLet:
      return parseLet();
    case Kind::kMut:
      return parseColonBind(true);
    case Kind::kConst:
      return parseConstDecl();
    case Kind::kIf:
      return parseIfChain<ast::IfStmt>();
    case Kind::kWhile:
      return parseWhile();
    case Kind::kFor:
      return parseFor();
    case Kind::kReturn: {
      auto* s = make<ast::ReturnStmt>(tok_.Pos);
      next();
      // Only `}` or EOF makes a bare return. Any other token is handed to parsePipe, so a
      // statement placed after `return` in the same block is read as its value.
      if (!at(Kind::kRBrace) && !at(Kind::kEof)) s->Value = parsePipe();
      return s;
    }
    case Kind::kBreak: {
      auto* s = make<ast::BreakStmt>(tok_.Pos);
      next();
      return s;
    }
    case Kind::kContinue: {
      auto* s = make<ast::ContinueStmt>(tok_.Pos);
      next();
      return s;
    }
    case Kind::kDefer: {
      auto* s = make<ast::DeferStmt>(tok_.Pos);
      next();
      s->Call = parsePipe();
      return s;
    }
    case Kind::kSay:
      return parseSay();
    case Kind::kLBrace: {
      // A map literal can begin a statement only when its start is
      // unmistakable; any other `{` opens a block.
      bool mapLit = peek_.Kind == Kind::kString ||
                    (peek_.Kind == Kind::kIdent && peek2_.Kind == Kind::kColon);
      // `{ "k"` and `{ a:` are taken as map literals, the second needing the full three-token
      // window. `{ a := 1 }` and `{ }` open blocks.
      if (mapLit) return parseSimpleStmt();
      return parseBlock();
    }
    default:
      return parseSimpleStmt();
  }
}

// An expression statement, or an assignment when `=` follows the expression.
ast::Stmt* Parser::parseSimpleStmt() {
  Pos pos = tok_.Pos;
  ast::Expr* x = parsePipe();
  if (at(Kind::kAssign)) {
    next();
    auto* s = make<ast::AssignStmt>(pos);
    s->Target = x;
    s->Value = parsePipe();
    return s;
  }
  auto* s = make<ast::ExprStmt>(pos);
  s->X = x;
  return s;
}

// mutAlready means that tok_ is the `mut` keyword, still to be consumed here. After a written type
// both `:=` and `=` are accepted, without one only `:=`. The error returns leave Init as
// constructed.
ast::LetStmt* Parser::parseColonBind(bool mutAlready) {
  auto* s = make<ast::LetStmt>(tok_.Pos);
  s->Mut = mutAlready;
  if (mutAlready) next();
  if (!at(Kind::kIdent)) {
    errorf(tok_.Pos, "expected name before :=");
    return s;
  }
  s->Name = std::move(tok_.Lit);
  next();
  if (at(Kind::kColon)) {
    next();
    s->Type = parseTypeExpr();
    if (!at(Kind::kDefine) && !at(Kind::kAssign)) {
      errorf(tok_.Pos, "expected := after type");
      return s;
    }
    next();
    s->Init = parsePipe();
  } else if (at(Kind::kDefine)) {
    next();
    s->Init = parsePipe();
  } else {
    errorf(tok_.Pos, "expected :=");
  }
  return s;
}

ast::LetStmt* Parser::parseLet() {
  auto* s = make<ast::LetStmt>(tok_.Pos);
  next();
  if (at(Kind::kMut)) {
    s->Mut = true;
    next();
  }
  if (!at(Kind::kIdent)) {
    errorf(tok_.Pos, "expected name after let");
    return s;
  }
  s->Name = std::move(tok_.Lit);
  next();
  if (at(Kind::kColon)) {
    next();
    s->Type = parseTypeExpr();
  }
  // Unlike parseColonBind, `let` takes either sign with or without a type, and when the sign is
  // missing it still parses the initializer.
  if (at(Kind::kAssign) || at(Kind::kDefine)) {
    next();
  } else {
    errorf(tok_.Pos, "expected = or :=");
  }
  s->Init = parsePipe();
  return s;
}

// `say` gets no node of its own: `say x` and `say(x)` both become a call to println. A `(` right
// after the keyword opens the argument list and is not read as a parenthesised operand.
ast::ExprStmt* Parser::parseSay() {
  Pos pos = tok_.Pos;
  next();
  auto* call = make<ast::CallExpr>(pos);
  auto* fun = make<ast::Ident>(pos);
  fun->Name = "println";
  call->Fun = fun;
  if (at(Kind::kLParen)) {
    next();
    parseArgs(call->Args, Kind::kRParen);
  } else {
    call->Args.push_back(parsePipe());
  }
  auto* s = make<ast::ExprStmt>(pos);
  s->X = call;
  return s;
}

// An `if` with its `else if` chain, built in a loop so that a long chain costs
// no parser stack. If is IfStmt (statement) or IfExpr (expression).
template <typename If>
If* Parser::parseIfChain() {
  auto parseOne = [this] {
    auto* n = make<If>(tok_.Pos);
    next();
    n->Cond = parsePipe();
    n->Then = parseBlock();
    return n;
  };
  If* first = parseOne();
  If* cur = first;
  while (at(Kind::kElse)) {
    next();
    if (at(Kind::kIf)) {
      If* n = parseOne();
      // Links the new node under the previous one: `if a {} else if b {} else {}` gives the a node
      // an Else holding the b node, whose Else is the last block. `first` stays the root to
      // return.
      cur->Else = n;
      cur = n;
      continue;
    }
    cur->Else = parseBlock();
    break;
  }
  return first;
}

// The template body is visible only in this file, so other files link against these two
// instantiations; using another type there would fail to link.
template ast::IfStmt* Parser::parseIfChain<ast::IfStmt>();
template ast::IfExpr* Parser::parseIfChain<ast::IfExpr>();

ast::WhileStmt* Parser::parseWhile() {
  auto* s = make<ast::WhileStmt>(tok_.Pos);
  next();
  s->Cond = parsePipe();
  s->Body = parseBlock();
  return s;
}

ast::ForStmt* Parser::parseFor() {
  auto* s = make<ast::ForStmt>(tok_.Pos);
  next();
  if (!at(Kind::kIdent)) {
    errorf(tok_.Pos, "expected loop variable");
    return s;
  }
  s->Name = std::move(tok_.Lit);
  next();
  expect(Kind::kIn);
  s->Iter = parseForIter();
  s->Body = parseBlock();
  return s;
}

// `for x in items { ... }` must not read `items { ... }` as a struct literal.
ast::Expr* Parser::parseForIter() {
  // Only a lone name directly before `{` is handled here; an iterable such as `a.b` goes through
  // parsePipe.
  if (at(Kind::kIdent) && peek_.Kind == Kind::kLBrace) {
    auto* id = make<ast::Ident>(tok_.Pos);
    id->Name = std::move(tok_.Lit);
    next();
    return id;
  }
  return parsePipe();
}

ast::MatchExpr* Parser::parseMatchExpr() {
  auto* m = make<ast::MatchExpr>(tok_.Pos);
  next();
  // The flag holds for the scrutinee alone. Restoring the saved value, not false, keeps the outer
  // setting when one match sits inside the scrutinee of another.
  bool saved = noEmptyStructLit_;
  noEmptyStructLit_ = true;
  m->Scrutinee = parsePipe();
  noEmptyStructLit_ = saved;
  if (!at(Kind::kLBrace)) {
    errorf(tok_.Pos, "expected { after match expression, got " + tokDesc(tok_));
    return m;
  }
  next();
  while (!at(Kind::kRBrace)) {
    if (at(Kind::kEof)) {
      errorf(tok_.Pos, "expected } to close match");
      return m;
    }
    ast::MatchArm arm;
    arm.Pos_ = tok_.Pos;
    switch (tok_.Kind) {
      case Kind::kIdent:
        // `_` arrives as an identifier, so it has to be tested before parseMatchPattern would take
        // it as a name. Pattern stays unset for such an arm.
        if (tok_.Lit == "_") {
          arm.IsWildcard = true;
          next();
          break;
        }
        arm.Pattern = parseMatchPattern();
        if (at(Kind::kLParen)) {
          next();
          while (!at(Kind::kRParen) && !at(Kind::kEof)) {
            if (!at(Kind::kIdent)) {
              errorf(tok_.Pos, "expected binding name in match pattern");
              break;
            }
            arm.Bindings.push_back(std::move(tok_.Lit));
            next();
            if (at(Kind::kComma)) next();
          }
          expect(Kind::kRParen);
        }
        break;
      case Kind::kInt:
      case Kind::kFloat:
      case Kind::kString:
      case Kind::kRawString:
      case Kind::kTrue:
      case Kind::kFalse:
      case Kind::kNull: {
        auto* lit = make<ast::BasicLit>(arm.Pos_);
        lit->Kind = tok_.Kind;
        lit->Value = std::move(tok_.Lit);
        next();
        arm.Pattern = lit;
        break;
      }
      default:
        // Recovery skips to the arm's `{`, so for `(a) { b }` the body is still parsed, and the
        // arm is kept without a pattern. Stopping at `}` or EOF too lets the outer loop close the
        // match.
        errorf(tok_.Pos, "match pattern must be a literal, name, field, or _");
        while (!at(Kind::kLBrace) && !at(Kind::kRBrace) && !at(Kind::kEof)) next();
        break;
    }
    if (at(Kind::kLBrace)) {
      arm.Body = parseBlock();
    } else {
      errorf(tok_.Pos, "expected { after match pattern");
    }
    m->Arms.push_back(std::move(arm));
  }
  next();
  return m;
}

ast::Expr* Parser::parseMatchPattern() {
  auto* id = make<ast::Ident>(tok_.Pos);
  id->Name = std::move(tok_.Lit);
  next();
  ast::Expr* pat = id;
  while (at(Kind::kDot)) {
    // A keyword counts as a field name only on the dot's own line, so a dangling `.` does not
    // swallow a keyword that starts the next line.
    const int dotLine = tok_.Pos.Line;
    next();
    if (!at(Kind::kIdent) && !(token::IsKeyword(tok_.Kind) && tok_.Pos.Line == dotLine)) {
      errorf(tok_.Pos, "expected field name in match pattern");
      break;
    }
    auto* f = make<ast::FieldExpr>(tok_.Pos);
    f->X = pat;
    f->Name = std::move(tok_.Lit);
    next();
    pat = f;
  }
  return pat;
}

}  // namespace vorn::parse
