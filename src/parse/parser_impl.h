// The parser record shared by the parser's source files. Not for other
// components: they use parse/parser.h.
#ifndef VORN_PARSE_PARSER_IMPL_H_
#define VORN_PARSE_PARSER_IMPL_H_

#include <string>
#include <string_view>
#include <vector>

#include "ast/ast.h"
#include "diag/diag.h"
#include "lex/lex.h"
#include "token/token.h"

namespace vorn::parse {

// State shared by a parser and the parsers it starts for interpolations.
struct Nesting {
  int depth = 0;         // recursive constructs currently open
  bool aborted = false;  // nesting went too deep: every parser reads EOF
  long nodes = 0;        // nodes made so far: a tree is never taller than its size
  std::size_t declErrors = 0;  // diagnostics of the declaration being parsed
};

// One piece of an f-string's text: a literal (braces resolved) or the source
// of an expression, which starts at byte `offset` of the f-string's text.
struct FPart {
  std::string text;
  bool isExpr = false;
  std::size_t offset = 0;
};

std::vector<FPart> splitFString(std::string_view s);

// Bounds the height of the trees under `decls` (or `root`) to about
// kMaxNesting by replacing deeper subtrees with placeholders; reports "nesting
// too deep" through `errs` unless `reported` says the parser already did. A
// no-op for ordinary trees.
void boundHeight(const std::vector<ast::Decl*>& decls, ast::Arena& arena, const std::string& file,
                 diag::List& errs, bool reported);
void boundHeight(ast::Expr*& root, ast::Arena& arena, const std::string& file, diag::List& errs,
                 bool reported);

std::string tooDeepMessage();

class Parser {
 public:
  // `posMap`, when given, maps every byte offset of `src` (and its end) to the
  // file position it came from: `src` is then a piece of a string literal.
  Parser(std::string_view file, std::string_view src, ast::Arena* arena, Nesting* nesting,
         const std::vector<token::Pos>* posMap);

  // Whole-file and single-expression entries. parseFile appends to `tall`
  // the declarations with enough nodes to be too tall; only they need
  // boundHeight.
  void parseFile(ast::File& f, std::vector<ast::Decl*>& tall);
  ast::Expr* parseExpr() { return parsePipe(); }

  diag::List& errs() { return errs_; }
  std::vector<lex::Comment> takeComments() { return lex_.TakeComments(); }

 private:
  // Counts one level of recursion for as long as it lives.
  class Nest {
   public:
    explicit Nest(Parser* p);
    ~Nest() { --p_->nesting_->depth; }
    bool ok() const { return ok_; }

   private:
    Parser* p_;
    bool ok_;
  };

  // ---- tokens and reports (parser.cpp)
  token::Token fetch(int* rawOffset);
  void next();
  bool at(token::Kind k) const { return tok_.Kind == k; }
  bool expect(token::Kind k);
  void errorf(token::Pos pos, std::string msg);
  std::string tokDesc(const token::Token& t) const;
  void abort();
  ast::BasicLit* nullLit(token::Pos pos);
  ast::NamedType* anyType(token::Pos pos);

  // ---- declarations, types, blocks (parser.cpp)
  ast::Decl* parseDecl();
  ast::ImportDecl* parseImportOrGroup();
  ast::ImportDecl* parseImportSingle(token::Pos pos);
  ast::TypeDecl* parseTypeDecl(bool pub);
  void parseFieldList(std::vector<ast::Field*>& out);
  ast::Field* parseField();
  ast::FnDecl* parseFn(bool pub);
  void parseParams(std::vector<ast::Param*>& out);
  ast::ConstDecl* parseConstDecl();
  ast::EnumDecl* parseEnum(bool pub);
  ast::TypeExpr* parseTypeExpr();
  ast::TypeExpr* parseTypePrimary();
  ast::Block* parseBlock();

  // ---- statements and match (stmt.cpp)
  ast::Stmt* parseStmt();
  ast::Stmt* parseSimpleStmt();
  ast::LetStmt* parseColonBind(bool mutAlready);
  ast::LetStmt* parseLet();
  ast::ExprStmt* parseSay();
  template <typename If>
  If* parseIfChain();
  ast::WhileStmt* parseWhile();
  ast::ForStmt* parseFor();
  ast::Expr* parseForIter();
  ast::MatchExpr* parseMatchExpr();
  ast::Expr* parseMatchPattern();

  // ---- expressions (expr.cpp)
  ast::Expr* parsePipe();
  ast::Expr* parseBinary(int minPrec);
  ast::Expr* parseUnary();
  ast::Expr* parsePostfix();
  ast::Expr* parsePrimary();
  bool isStructLit() const;
  ast::StructLit* parseStructLit(token::Pos pos, std::string name);
  ast::ListLit* parseListLit();
  ast::MapLit* parseMapLit();
  ast::FuncLit* parseFuncLit();
  void parseArgs(std::vector<ast::Expr*>& out, token::Kind close);

  // ---- interpolated strings (interp.cpp)
  ast::FStringExpr* parseFString(token::Pos pos, int rawOffset, const std::string& lit);
  ast::FStringExpr* parseDollarString(token::Pos pos, int rawOffset, const std::string& lit);
  std::vector<token::Pos> litPositions(int rawOffset, token::Pos pos, bool fstring,
                                       std::size_t litSize) const;
  ast::Expr* parsePiece(const std::vector<token::Pos>& litPos, std::string_view lit,
                        std::size_t begin, std::size_t end);

  template <typename T>
  T* make(token::Pos pos) {
    ++nesting_->nodes;
    return arena_->New<T>(pos);
  }

  std::string file_;
  std::string_view src_;
  lex::Lexer lex_;
  ast::Arena* arena_;
  Nesting* nesting_;
  const std::vector<token::Pos>* posMap_;

  token::Token tok_, peek_, peek2_;
  // Byte offsets of the window's tokens in src_ (positions may be mapped).
  int tokRaw_ = 0, peekRaw_ = 0, peek2Raw_ = 0;
  diag::List errs_;
  bool noEmptyStructLit_ = false;
  std::vector<ast::ImportDecl*> pendingImports_;
};

}  // namespace vorn::parse

#endif  // VORN_PARSE_PARSER_IMPL_H_
