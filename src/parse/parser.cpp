// The parser record, reporting, files, declarations, written types and blocks.
#include "parse/parser.h"

#include <algorithm>
#include <utility>

#include "parse/parser_impl.h"
#include "runtime/quote.h"

namespace vorn::parse {

using token::Kind;
using token::Pos;
using token::Token;

namespace {

// The parse gives up once more than this many diagnostics were collected.
constexpr std::size_t kMaxErrors = 20;
// Diagnostics kept of one declaration (or one expression); the rest are dropped, so
// that a line of thousands of unclosed interpolations cannot multiply the output. One
// past kMaxErrors, so a declaration that reaches it also ends the parse.
constexpr std::size_t kMaxDeclErrors = kMaxErrors + 1;

std::string kindName(Kind k) { return std::string(token::String(k)); }

bool isReservedParam(const std::string& name) {
  return name == "Ok" || name == "Err" || name == "true" || name == "false" || name == "null" ||
         name == "unit";
}

}  // namespace

std::string tooDeepMessage() {
  return "nesting too deep (more than " + std::to_string(kMaxNesting) + " levels)";
}

// src_ remains a view of the caller's text, and arena, nesting and posMap are stored as plain
// pointers, so what they refer to must outlive the parser.
Parser::Parser(std::string_view file, std::string_view src, ast::Arena* arena, Nesting* nesting,
               const std::vector<Pos>* posMap)
    : file_(file),
      src_(src),
      lex_(std::string(src)),
      arena_(arena),
      nesting_(nesting),
      posMap_(posMap) {
  // The first token enters at peek2_, so three calls are needed to move it into tok_; with fewer,
  // parsing would begin on a default-constructed token.
  next();
  next();
  next();
}

// The depth is raised before the test, so level 1000 passes and level 1001 fails. The destructor
// lowers it in either case, which keeps the shared count balanced even when the caller backs out
// on !ok().
Parser::Nest::Nest(Parser* p) : p_(p), ok_(++p->nesting_->depth <= kMaxNesting) {
  if (!ok_ && !p->nesting_->aborted) {
    // Report before aborting: errorf drops everything once the aborted flag is set.
    p->errorf(p->tok_.Pos, tooDeepMessage());
    p->abort();
  }
}

// ---- tokens and reports -----------------------------------------------------

Token Parser::fetch(int* rawOffset) {
  // abort() blanks only the window of the parser it is called on. Another parser sharing this
  // Nesting uses up the tokens it had already read and then gets EOF from here.
  if (nesting_->aborted) {
    *rawOffset = tokRaw_;
    return Token{Kind::kEof, {}, tok_.Pos};
  }
  Token t = lex_.Next();
  *rawOffset = t.Pos.Offset;
  // Only the reported position is mapped; the raw offset saved above still indexes src_. The index
  // is clamped, so with a five-entry map offset 9 reads entry 4 and a negative offset reads entry
  // 0.
  if (posMap_ != nullptr && !posMap_->empty()) {
    std::size_t i = std::min(static_cast<std::size_t>(std::max(t.Pos.Offset, 0)),
                             posMap_->size() - 1);
    t.Pos = (*posMap_)[i];
  }
  return t;
}

// Each raw offset moves along with its token. Callers may move tok_.Lit out beforehand because
// tok_ is overwritten here, so a literal that is still needed has to be taken before this call.
void Parser::next() {
  tok_ = std::move(peek_);
  tokRaw_ = peekRaw_;
  peek_ = std::move(peek2_);
  peekRaw_ = peek2Raw_;
  peek2_ = fetch(&peek2Raw_);
}

// Stops the whole parse, nested interpolation parsers included: from now on
// every window reads EOF and nothing more is reported.
void Parser::abort() {
  nesting_->aborted = true;
  // With the whole window at EOF, open loops stop at their kEof tests, and the expect() failures
  // met while unwinding stay silent because errorf sees the flag.
  Token eof{Kind::kEof, {}, tok_.Pos};
  tok_ = eof;
  peek_ = eof;
  peek2_ = eof;
}

void Parser::errorf(Pos pos, std::string msg) {
  // The count lives in Nesting, so interpolation parsers draw on the same allowance of 21.
  // parseFile resets it for each declaration; ParseExpr never does, so there it spans the whole
  // expression.
  if (nesting_->aborted || nesting_->declErrors >= kMaxDeclErrors) return;
  ++nesting_->declErrors;
  errs_.Errorf(file_, pos, std::move(msg));
}

std::string Parser::tokDesc(const Token& t) const {
  if (t.Kind == Kind::kIllegal && !t.Lit.empty()) return t.Lit;
  return kindName(t.Kind);
}

// A mismatch is reported but nothing is consumed, and callers here go on as if the token had been
// there. A loop around this call must therefore make progress by other means.
bool Parser::expect(Kind k) {
  if (tok_.Kind == k) {
    next();
    return true;
  }
  if (tok_.Kind == Kind::kElse && (k == Kind::kLBrace || k == Kind::kRBrace)) {
    errorf(tok_.Pos, "expected " + kindName(k) + " before else (missing closing brace?)");
  } else {
    errorf(tok_.Pos, "expected " + kindName(k) + ", got " + tokDesc(tok_));
  }
  return false;
}

ast::BasicLit* Parser::nullLit(Pos pos) {
  auto* b = make<ast::BasicLit>(pos);
  b->Kind = Kind::kNull;
  b->Value = "null";
  return b;
}

ast::NamedType* Parser::anyType(Pos pos) {
  auto* t = make<ast::NamedType>(pos);
  t->Name = "any";
  return t;
}

// ---- files --------------------------------------------------------------------

void Parser::parseFile(ast::File& f, std::vector<ast::Decl*>& tall) {
  while (!at(Kind::kEof)) {
    // A tree cannot be taller than its node count, so a declaration that added 1000 nodes or fewer
    // skips boundHeight. Nodes made by interpolation parsers count too, since they share Nesting.
    long before = nesting_->nodes;
    nesting_->declErrors = 0;
    if (ast::Decl* d = parseDecl()) {
      f.Decls.push_back(d);
      if (nesting_->nodes - before > kMaxNesting) tall.push_back(d);
    }
    // The members of an import group are handed out at once, so none is lost
    // when the parse ends right after the group.
    for (ast::ImportDecl* d : pendingImports_) f.Decls.push_back(d);
    // The group's first member was already pushed as d, so source order holds. Without the clear,
    // the next round would add the others again.
    pendingImports_.clear();
    if (at(Kind::kIllegal)) {
      errorf(tok_.Pos, tok_.Lit);
      break;
    }
    if (errs_.size() > kMaxErrors) break;
  }
}

FileResult ParseFile(std::string_view path, std::string_view src) {
  FileResult r;
  r.file.Path = std::string(path);
  Nesting nesting;
  Parser p(path, src, &r.file.arena, &nesting, nullptr);
  std::vector<ast::Decl*> tall;
  p.parseFile(r.file, tall);
  r.file.Comments = p.takeComments();
  r.errs = std::move(p.errs());
  // Nest limits recursion only. Chains built in loops, such as `else if`, can yield a tree taller
  // than the recursion that made it, so height needs this separate pass.
  boundHeight(tall, r.file.arena, r.file.Path, r.errs, nesting.aborted);
  r.errs.AttachSource(src);
  return r;
}

ExprResult ParseExpr(std::string_view file, std::string_view src) {
  ExprResult r;
  Nesting nesting;
  Parser p(file, src, &r.arena, &nesting, nullptr);
  r.expr = p.parseExpr();
  r.errs = std::move(p.errs());
  if (nesting.nodes > kMaxNesting) {
    boundHeight(r.expr, r.arena, std::string(file), r.errs, nesting.aborted);
  }
  return r;
}

// ---- declarations -------------------------------------------------------------

ast::Decl* Parser::parseDecl() {
  switch (tok_.Kind) {
    case Kind::kFn:
      return parseFn(false);
    case Kind::kConst:
      return parseConstDecl();
    case Kind::kType:
      return parseTypeDecl(false);
    case Kind::kImport:
    case Kind::kUse:
      return parseImportOrGroup();
    case Kind::kEnum:
      return parseEnum(false);
    case Kind::kPub:
      next();
      switch (tok_.Kind) {
        case Kind::kFn:
          return parseFn(true);
        case Kind::kType:
          return parseTypeDecl(true);
        case Kind::kEnum:
          return parseEnum(true);
        default:
          // For `pub const N = 1`, this branch skips `const`, and parseFile then reports `N`, `=`
          // and `1` one by one as not being declarations.
          errorf(tok_.Pos, "expected fn, type, or enum after pub");
          next();
          return nullptr;
      }
    default:
      errorf(tok_.Pos, "expected declaration, got " + tokDesc(tok_));
      next();
      return nullptr;
  }
}

// Returns the first member and leaves the rest in pendingImports_ for parseFile. For `use { a
// "b/c" as d }` it returns a, and b/c with alias d waits there. Each member takes the position of
// the keyword. A comma between members is reported and skipped.
ast::ImportDecl* Parser::parseImportOrGroup() {
  Pos pos = tok_.Pos;
  next();
  if (!at(Kind::kLBrace)) return parseImportSingle(pos);
  next();
  std::vector<ast::ImportDecl*> members;
  while (!at(Kind::kRBrace) && !at(Kind::kEof)) {
    if (at(Kind::kIdent) || at(Kind::kString) || at(Kind::kRawString)) {
      auto* d = make<ast::ImportDecl>(pos);
      d->IsPath = !at(Kind::kIdent);
      d->Path = std::move(tok_.Lit);
      next();
      if (at(Kind::kAs)) {
        next();
        if (at(Kind::kIdent)) {
          d->Alias = std::move(tok_.Lit);
          next();
        }
      }
      members.push_back(d);
    } else {
      errorf(tok_.Pos, "expected package name or path in use block");
      next();
    }
  }
  expect(Kind::kRBrace);
  // An empty group still yields a node, with no path; the insert below needs at least one member
  // for begin() + 1 to be valid.
  if (members.empty()) return make<ast::ImportDecl>(pos);
  pendingImports_.insert(pendingImports_.end(), members.begin() + 1, members.end());
  return members.front();
}

ast::ImportDecl* Parser::parseImportSingle(Pos pos) {
  auto* d = make<ast::ImportDecl>(pos);
  if (at(Kind::kIdent)) {
    d->Path = std::move(tok_.Lit);
    next();
    // Consuming `::name` turns the mistake into one diagnostic; left in place, both colons and the
    // name would each be reported by parseFile.
    if (at(Kind::kColon) && peek_.Kind == Kind::kColon) {
      errorf(tok_.Pos, "invalid use path: write `use " + d->Path +
                           "` or `use \"path/to/pkg\"` (not pkg::name)");
      next();
      if (at(Kind::kColon)) next();
      if (at(Kind::kIdent)) next();
    }
  } else if (at(Kind::kString) || at(Kind::kRawString)) {
    d->Path = std::move(tok_.Lit);
    d->IsPath = true;
    next();
  } else {
    errorf(tok_.Pos, "expected package name or path string after import");
    return d;
  }
  if (at(Kind::kAs)) {
    next();
    if (at(Kind::kIdent)) {
      d->Alias = std::move(tok_.Lit);
      next();
    } else {
      errorf(tok_.Pos, "expected alias after as");
    }
  }
  return d;
}

ast::TypeDecl* Parser::parseTypeDecl(bool pub) {
  auto* d = make<ast::TypeDecl>(tok_.Pos);
  d->Pub = pub;
  next();
  if (!at(Kind::kIdent)) {
    errorf(tok_.Pos, "expected type name");
    return d;
  }
  d->Name = std::move(tok_.Lit);
  next();
  if (at(Kind::kAssign)) {
    next();
    d->Alias = parseTypeExpr();
  } else if (at(Kind::kLBrace)) {
    parseFieldList(d->Fields);
  } else {
    errorf(tok_.Pos, "expected = or { after type name");
  }
  return d;
}

void Parser::parseFieldList(std::vector<ast::Field*>& out) {
  expect(Kind::kLBrace);
  while (!at(Kind::kRBrace) && !at(Kind::kEof)) {
    // parseField returns null only after skipping a token, so the loop cannot stall. Commas are
    // optional: `{ a: T b: U }` gives two fields.
    if (ast::Field* f = parseField()) out.push_back(f);
    if (at(Kind::kComma)) next();
  }
  expect(Kind::kRBrace);
}

ast::Field* Parser::parseField() {
  if (!at(Kind::kIdent)) {
    errorf(tok_.Pos, "expected field name");
    next();
    return nullptr;
  }
  auto* f = make<ast::Field>(tok_.Pos);
  f->Name = std::move(tok_.Lit);
  next();
  expect(Kind::kColon);
  f->Type = parseTypeExpr();
  if (at(Kind::kAssign)) {
    next();
    f->Default = parsePipe();
  }
  return f;
}

ast::FnDecl* Parser::parseFn(bool pub) {
  auto* d = make<ast::FnDecl>(tok_.Pos);
  d->Pub = pub;
  next();
  if (!at(Kind::kIdent)) {
    errorf(tok_.Pos, "expected function name");
    return d;
  }
  d->Name = std::move(tok_.Lit);
  next();
  if (at(Kind::kLParen)) parseParams(d->Params);
  if (at(Kind::kArrow)) {
    next();
    d->Ret = parseTypeExpr();
  }
  d->Body = parseBlock();
  return d;
}

void Parser::parseParams(std::vector<ast::Param*>& out) {
  expect(Kind::kLParen);
  while (!at(Kind::kRParen) && !at(Kind::kEof)) {
    if (!at(Kind::kIdent)) {
      errorf(tok_.Pos, "expected parameter name");
      break;
    }
    auto* p = make<ast::Param>(tok_.Pos);
    p->Name = std::move(tok_.Lit);
    if (isReservedParam(p->Name)) {
      errorf(p->Pos_, runtime::QuoteString(p->Name) + " is a reserved name and cannot be used as a parameter");
    }
    next();
    if (at(Kind::kColon)) {
      next();
      p->Type = parseTypeExpr();
    }
    out.push_back(p);
    if (!at(Kind::kComma)) break;
    next();
  }
  expect(Kind::kRParen);
}

ast::ConstDecl* Parser::parseConstDecl() {
  auto* d = make<ast::ConstDecl>(tok_.Pos);
  next();
  if (!at(Kind::kIdent)) {
    errorf(tok_.Pos, "expected const name");
    return d;
  }
  d->Name = std::move(tok_.Lit);
  next();
  if (at(Kind::kColon)) {
    next();
    d->Type = parseTypeExpr();
  }
  expect(Kind::kAssign);
  d->Value = parsePipe();
  return d;
}

ast::EnumDecl* Parser::parseEnum(bool pub) {
  auto* d = make<ast::EnumDecl>(tok_.Pos);
  d->Pub = pub;
  next();
  if (!at(Kind::kIdent)) {
    errorf(tok_.Pos, "expected enum name");
    return d;
  }
  d->Name = std::move(tok_.Lit);
  next();
  expect(Kind::kLBrace);
  for (;;) {
    if (at(Kind::kRBrace) || at(Kind::kEof)) {
      expect(Kind::kRBrace);
      return d;
    }
    if (!at(Kind::kIdent)) {
      errorf(tok_.Pos, "expected enum variant name");
      next();
      continue;
    }
    ast::EnumVariant v;
    v.Name = std::move(tok_.Lit);
    next();
    // Variants and Payloads stay parallel, one entry in each per variant. `enum E { A(x, y) B }`
    // gives names A and B, with fields x and y in the first payload and none in the second. The
    // name is copied here because v is moved only later.
    d->Variants.push_back(v.Name);
    if (at(Kind::kLParen)) {
      next();
      while (!at(Kind::kRParen) && !at(Kind::kEof)) {
        if (!at(Kind::kIdent)) {
          errorf(tok_.Pos, "expected field name in enum variant");
          break;
        }
        v.Fields.push_back(std::move(tok_.Lit));
        next();
        if (at(Kind::kComma)) next();
      }
      expect(Kind::kRParen);
    }
    d->Payloads.push_back(std::move(v));
    if (at(Kind::kComma)) next();
  }
}

// ---- written types ------------------------------------------------------------

ast::TypeExpr* Parser::parseTypeExpr() {
  Nest nest(this);
  if (!nest.ok()) return anyType(tok_.Pos);
  ast::TypeExpr* t = parseTypePrimary();
  // Only one `?` is taken, and it binds to the innermost type being read: in `fn() -> T?` the
  // return type consumes it, so T is optional and the function type is not.
  if (at(Kind::kQuestion)) {
    auto* o = make<ast::OptionalType>(tok_.Pos);
    next();
    o->Element = t;
    t = o;
  }
  return t;
}

ast::TypeExpr* Parser::parseTypePrimary() {
  Pos pos = tok_.Pos;
  switch (tok_.Kind) {
    case Kind::kIdent: {
      // Read before next(), which shifts peek_. Without a bracket `Map` is an ordinary named type,
      // whereas a bare `Result` becomes a ResultType whose Ok is `any`.
      bool bracket = peek_.Kind == Kind::kLBracket;
      if (tok_.Lit == "Map" && bracket) {
        auto* m = make<ast::MapType>(pos);
        next();
        next();
        m->Key = parseTypeExpr();
        expect(Kind::kComma);
        m->Value = parseTypeExpr();
        expect(Kind::kRBracket);
        return m;
      }
      if (tok_.Lit == "Result") {
        auto* r = make<ast::ResultType>(pos);
        next();
        if (bracket) {
          next();
          r->Ok = parseTypeExpr();
          expect(Kind::kRBracket);
        } else {
          r->Ok = anyType(pos);
        }
        return r;
      }
      auto* n = make<ast::NamedType>(pos);
      n->Name = std::move(tok_.Lit);
      next();
      return n;
    }
    case Kind::kFn: {
      auto* f = make<ast::FnType>(pos);
      next();
      expect(Kind::kLParen);
      while (!at(Kind::kRParen) && !at(Kind::kEof)) {
        f->Params.push_back(parseTypeExpr());
        if (!at(Kind::kComma)) break;
        next();
      }
      expect(Kind::kRParen);
      if (at(Kind::kArrow)) {
        next();
        f->Ret = parseTypeExpr();
      }
      return f;
    }
    case Kind::kStruct: {
      auto* s = make<ast::StructType>(pos);
      next();
      parseFieldList(s->Fields);
      return s;
    }
    case Kind::kLBracket: {
      auto* l = make<ast::ListType>(pos);
      next();
      l->Element = parseTypeExpr();
      expect(Kind::kRBracket);
      return l;
    }
    default:
      errorf(pos, "expected type, got " + kindName(tok_.Kind));
      next();
      return anyType(pos);
  }
}

// ---- blocks -------------------------------------------------------------------

ast::Block* Parser::parseBlock() {
  auto* b = make<ast::Block>(tok_.Pos);
  Nest nest(this);
  if (!nest.ok()) return b;
  expect(Kind::kLBrace);
  for (;;) {
    if (at(Kind::kRBrace) || at(Kind::kEof)) {
      expect(Kind::kRBrace);
      return b;
    }
    // The `else` is left unconsumed for parseIfChain. In `if a { b else { c }` the first block
    // ends here with one diagnostic, and the chain still picks up its else branch.
    if (at(Kind::kElse)) {
      errorf(tok_.Pos, "expected } before else (missing closing brace?)");
      return b;
    }
    // Nothing else advances this loop, so parseStmt has to consume at least one token on every
    // call.
    if (ast::Stmt* s = parseStmt()) b->Stmts.push_back(s);
  }
}

}  // namespace vorn::parse
