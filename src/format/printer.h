// The printer behind format::File: one pass over the tree into one growing
// buffer, with the layout decisions taken from the tree alone (layout.cpp), the
// guards that keep the output reading back as the same tree (hazards in
// layout.cpp), and the comments put back from the source (comments.cpp).
// Internal to the formatter.
#ifndef VORN_FORMAT_PRINTER_H_
#define VORN_FORMAT_PRINTER_H_

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ast/ast.h"
#include "format/source_index.h"
#include "token/token.h"

namespace vorn::format {

// ---- layout decisions (layout.cpp) -------------------------------------------

// The precedence level of a binary operator, loosest first: 1 `??`, 2 `||`,
// 3 `&&`, 4 equality, 5 comparison, 6 `+ -`, 7 `* / %`; 0 for any other.
int binPrec(token::Kind op);
// Literals, `if`, `match` and function literals: they push a collection onto
// several lines.
bool complexExpr(const ast::Expr* e);
// A cheap width estimate in bytes of the tree's texts, for line breaking.
std::uint64_t approxWidth(const ast::Expr* e);
bool listNeedsMulti(const ast::ListLit* l);
bool mapNeedsMulti(const ast::MapLit* m);
bool structNeedsMulti(const ast::StructLit* s);
// The only statement of a block that may share the block's line.
bool simpleBlockExpr(const ast::Stmt* s);

// ---- read-back hazards (layout.cpp) ------------------------------------------
//
// The tree keeps no parentheses, so a few token sequences that the printer
// would make read back differently: a name directly before `{` opens a struct
// literal, `(`, `[` and `-` continue the expression of the statement before,
// and `{`, `if` and `say` at a statement start begin a block, an if statement
// and a say statement. These tests, mirroring what the printer writes, find
// where parentheses (or the pipeline form) must keep the tree as it is.

// How the printed form of an expression begins.
enum class Lead {
  kOther,      // a name, literal or keyword that joins nothing before it
  kParen,      // `(`
  kBracket,    // `[`
  kMinus,      // `-`
  kString,     // a string token
  kStruct,     // a name directly followed by `{`
  kIf,         // `if`
  kSay,        // the name say, written as the keyword
  kMapQuoted,  // `{` and a string key
  kMapNamed,   // `{`, a name and `:`
  kMapOther,   // `{` and anything else, or `{}`
};

bool needsParens(const ast::Expr* e, int ctx);
Lead leadOf(const ast::Expr* e, int ctx);
// The name read as a primary that the printed form ends with, which a
// following `{}` or `{ name:` would turn into a struct literal; or null.
const ast::Expr* lastName(const ast::Expr* e, int ctx);
// A call the parser built from `a |> f(b)`: its position is the `|>`, which
// stands before the callee.
bool isPipeCall(const ast::CallExpr* c);
// Whether the pipeline form of `c` writes its callee alone after `|>`
// (`a |> f`); otherwise it writes the callee with the other arguments
// (`a |> f(b)`, or `a |> g(1)()` when the callee is itself a call, which a
// bare `|> g(1)` would hand `a` to).
bool pipeBareCallee(const ast::CallExpr* c);
// The offset of the first source token of an expression.
int leftmostOffset(const ast::Expr* e);
// Whether a call printed as a pipeline prints its first argument as one too,
// so that the statement does not begin with what continues the one before.
bool pipeFirstArgument(const ast::CallExpr* c);
// `println(...)` as a statement, printed as `say(...)`.
bool isPrintCall(const ast::Expr* e);

// How one statement of a block is printed to read back as itself.
struct StmtPlan {
  bool wrapLead = false;    // its leading expression in parentheses
  bool pipeForm = false;    // its leading call as a pipeline
  bool wrapTrail = false;   // the name it ends with in parentheses
  bool letKeyword = false;  // a typed binding with `let`
};

// The plans of a block's statements; `blockStmt` tells a block standing as a
// statement, whose `{` reads as a map literal when a string or `name:` follows.
std::vector<StmtPlan> planStatements(const std::vector<ast::Stmt*>& stmts, bool blockStmt);
// The name a statement printed by `plan` ends with, or null.
const ast::Expr* stmtLastName(const ast::Stmt* s, const StmtPlan& plan);
// Whether a condition ending in a name, followed by this body, would read as
// a struct literal.
bool bodyOpensLiteral(const ast::Block* body);

// ---- the printer -------------------------------------------------------------

class Printer {
 public:
  // `index`, when not null, is the source the tree came from: its comments are
  // printed too.
  Printer(std::string_view indent, const SourceIndex* index);

  void file(const ast::File& f);
  void expr(const ast::Expr* e, int ctx);
  std::string take() { return std::move(buf_); }

 private:
  // Buffer (the only two operations that touch it, besides comment appends).
  void write(std::string_view s);
  void newline();

  // Declarations and types (printer.cpp).
  void decl(const ast::Decl* d);
  void typeDecl(const ast::TypeDecl* d);
  void fnDecl(const ast::FnDecl* d);
  void constDecl(const ast::ConstDecl* d);
  void enumDecl(const ast::EnumDecl* d);
  void params(const std::vector<ast::Param*>& ps);
  void field(const ast::Field* f);
  void typeExpr(const ast::TypeExpr* t);

  // Blocks and statements (printer.cpp).
  void block(const ast::Block* b, bool blockStmt);
  void stmt(const ast::Stmt* s, const StmtPlan& plan);
  void stmtBody(const ast::Stmt* s, const StmtPlan& plan);
  void ifStmt(const ast::IfStmt* s);
  void condition(const ast::Expr* c, const ast::Block* body);
  void leadExpr(const ast::Expr* e, bool wrap, bool pipe);
  void wrapped(const ast::Expr* e, bool wrap);
  void pipeline(const ast::CallExpr* c);

  // Expressions (expr.cpp).
  void args(const std::vector<ast::Expr*>& as);
  void ifExpr(const ast::IfExpr* e);
  void matchExpr(const ast::MatchExpr* m);
  void funcLit(const ast::FuncLit* f);
  void listLit(const ast::ListLit* l);
  void mapLit(const ast::MapLit* m);
  void mapKey(const ast::Expr* k);
  void structLit(const ast::StructLit* s);
  void fstring(const ast::FStringExpr* f);
  void stringLit(std::string_view text);

  // Comments (comments.cpp). Offsets of -1 stand for "unknown" and match no
  // comment.
  bool commenting() const { return comments_ != nullptr; }
  void mark(int offset);
  int closeOf(int openOffset) const;
  bool commentsWithin(int open, int close) const;
  void anchor(int start, bool first);
  void closeAnchor(int close, bool empty);
  void trailingComments(int bound);
  void ownLineComments(int bound, bool blankFirst, bool blankAfter);
  void lineEndComments();
  bool canAppend() const;
  void appendToLastLine(const CommentInfo& c);
  std::vector<int> variantOffsets(const ast::EnumDecl* d) const;
  int lastToken(const ast::Node* n) const;
  int matchClose(const ast::MatchExpr* m) const;
  bool emittable(const CommentInfo& c) const;

  // The source range that comments may be printed from: inside a block,
  // collection or struct literal printed on one line (whose content may still
  // span lines), only its own comments, so none moves into it.
  struct Window {
    int lo = -1;
    int hi = INT_MAX;
  };
  Window enterOneLine(int open, int close);

  std::string buf_;
  std::string indent_;
  int depth_ = 0;
  bool bol_ = true;
  // A name printed in parentheses, so that the statement after it cannot
  // make it a struct literal.
  const ast::Expr* parenName_ = nullptr;

  const SourceIndex* index_ = nullptr;
  const std::vector<CommentInfo>* comments_ = nullptr;  // null: print no comments
  std::size_t next_ = 0;                                // the first comment not yet printed
  int reached_ = -1;                                    // the furthest source offset printed so far
  bool lineClosed_ = false;                             // the current line ends in a line comment
  bool lastClosed_ = false;  // the last finished line ends in a line comment
  Window window_;
};

// Names a record in the comments printed for records the printer does not know.
std::string_view tagName(ast::Tag t);

}  // namespace vorn::format

#endif  // VORN_FORMAT_PRINTER_H_
