// The syntax tree the parser builds from one source file and every later stage
// reads: inference, the formatter, the compiler and the language server. Plain
// records with public fields; each node carries a `tag` so consumers `switch`
// on it and `static_cast` to the record, and a position `Pos_` (read by Pos()).
#ifndef VORN_AST_AST_H_
#define VORN_AST_AST_H_

#include <cstdint>
#include <string>
#include <vector>

#include "ast/arena.h"
#include "lex/lex.h"
#include "token/token.h"

// Ownership: every node lives in the Arena of the File (or of the ParseExpr
// result) that holds the tree; node pointers stay valid as long as that owner.
// Optional children are null when absent. The parser bounds the tree's height
// (parse::kMaxNesting), so consumers may walk it recursively.
namespace vorn::ast {

// The concrete record of a node. Ordered by family so the Is* tests below are
// range checks; ConstDecl sits where the Decl and Stmt ranges meet.
enum class Tag : std::uint8_t {
  // Decl
  kImportDecl,
  kTypeDecl,
  kFnDecl,
  kEnumDecl,
  kConstDecl,  // also a Stmt
  // Stmt
  kBlock,
  kLetStmt,
  kAssignStmt,
  kExprStmt,
  kReturnStmt,
  kDeferStmt,
  kBreakStmt,
  kContinueStmt,
  kIfStmt,
  kWhileStmt,
  kForStmt,
  // Expr
  kIdent,
  kBasicLit,
  kFStringExpr,
  kListLit,
  kMapLit,
  kStructLit,
  kUnaryExpr,
  kBinaryExpr,
  kCallExpr,
  kIndexExpr,
  kFieldExpr,
  kQuestionExpr,
  kIfExpr,
  kMatchExpr,
  kFuncLit,
  // TypeExpr
  kNamedType,
  kListType,
  kMapType,
  kResultType,
  kOptionalType,
  kStructType,
  kFnType,
  // Members of a family's record that answer Pos but belong to no family.
  kField,
  kParam,
};

constexpr bool IsDecl(Tag t) { return t <= Tag::kConstDecl; }
constexpr bool IsStmt(Tag t) { return t >= Tag::kConstDecl && t <= Tag::kForStmt; }
constexpr bool IsExpr(Tag t) { return t >= Tag::kIdent && t <= Tag::kFuncLit; }
constexpr bool IsTypeExpr(Tag t) { return t >= Tag::kNamedType && t <= Tag::kFnType; }

struct Node {
  const Tag tag;
  token::Pos Pos_;  // the start of the token named for each record

  token::Pos Pos() const { return Pos_; }

  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

 protected:
  Node(Tag t, token::Pos p) : tag(t), Pos_(p) {}
  ~Node() = default;
};

// The families. Decl derives from Stmt only so that ConstDecl, which is both a
// top-level declaration and a statement, has a single base; the parser puts no
// other declaration into a block.
struct Stmt : Node {
 protected:
  using Node::Node;
};
struct Decl : Stmt {
 protected:
  using Stmt::Stmt;
};
struct Expr : Node {
 protected:
  using Node::Node;
};
struct TypeExpr : Node {
 protected:
  using Node::Node;
};

struct Block;

// ---- Declarations ---------------------------------------------------------

// `import`/`use`, at the keyword (every member of a group too).
struct ImportDecl : Decl {
  explicit ImportDecl(token::Pos p) : Decl(Tag::kImportDecl, p) {}
  std::string Path;   // the name, or the path string's text; empty after an error
  bool IsPath = false;
  std::string Alias;  // after `as`; empty when none (the compiler may fill it)
};

// One struct field, at its name.
struct Field : Node {
  explicit Field(token::Pos p) : Node(Tag::kField, p) {}
  std::string Name;
  TypeExpr* Type = nullptr;  // always set by the parser
  Expr* Default = nullptr;   // the value after `=`, or null
};

// `type Name = T` (Alias set) or `type Name { fields }`, at `type`.
struct TypeDecl : Decl {
  explicit TypeDecl(token::Pos p) : Decl(Tag::kTypeDecl, p) {}
  bool Pub = false;
  std::string Name;
  TypeExpr* Alias = nullptr;
  std::vector<Field*> Fields;
};

// A parameter, at its name.
struct Param : Node {
  explicit Param(token::Pos p) : Node(Tag::kParam, p) {}
  std::string Name;
  TypeExpr* Type = nullptr;  // null when not written
};

// `fn`, at the keyword (not at `pub`).
struct FnDecl : Decl {
  explicit FnDecl(token::Pos p) : Decl(Tag::kFnDecl, p) {}
  bool Pub = false;
  std::string Name;
  std::vector<Param*> Params;
  TypeExpr* Ret = nullptr;
  Block* Body = nullptr;  // null only when the name was missing
};

// `const`, at the keyword; top level or inside a block.
struct ConstDecl : Decl {
  explicit ConstDecl(token::Pos p) : Decl(Tag::kConstDecl, p) {}
  std::string Name;
  TypeExpr* Type = nullptr;
  Expr* Value = nullptr;
};

struct EnumVariant {
  std::string Name;
  std::vector<std::string> Fields;  // payload field names; empty without parentheses
};

// `enum`, at the keyword. Payloads[i].Name == Variants[i].
struct EnumDecl : Decl {
  explicit EnumDecl(token::Pos p) : Decl(Tag::kEnumDecl, p) {}
  bool Pub = false;
  std::string Name;
  std::vector<std::string> Variants;
  std::vector<EnumVariant> Payloads;
};

// ---- Type expressions -----------------------------------------------------

// Any other identifier as a type; also the placeholder "any".
struct NamedType : TypeExpr {
  explicit NamedType(token::Pos p) : TypeExpr(Tag::kNamedType, p) {}
  std::string Name;
};

// `[T]`, at the `[`.
struct ListType : TypeExpr {
  explicit ListType(token::Pos p) : TypeExpr(Tag::kListType, p) {}
  TypeExpr* Element = nullptr;
};

// `Map[K, V]`, at `Map`.
struct MapType : TypeExpr {
  explicit MapType(token::Pos p) : TypeExpr(Tag::kMapType, p) {}
  TypeExpr* Key = nullptr;
  TypeExpr* Value = nullptr;
};

// `Result[T]`, at `Result`; a bare `Result` has Ok = NamedType "any".
struct ResultType : TypeExpr {
  explicit ResultType(token::Pos p) : TypeExpr(Tag::kResultType, p) {}
  TypeExpr* Ok = nullptr;
};

// `T?`, at the `?`.
struct OptionalType : TypeExpr {
  explicit OptionalType(token::Pos p) : TypeExpr(Tag::kOptionalType, p) {}
  TypeExpr* Element = nullptr;
};

// `struct { fields }`, at `struct`.
struct StructType : TypeExpr {
  explicit StructType(token::Pos p) : TypeExpr(Tag::kStructType, p) {}
  std::vector<Field*> Fields;
};

// `fn(T1, T2) -> R`, at `fn`.
struct FnType : TypeExpr {
  explicit FnType(token::Pos p) : TypeExpr(Tag::kFnType, p) {}
  std::vector<TypeExpr*> Params;
  TypeExpr* Ret = nullptr;
};

// ---- Statements -----------------------------------------------------------

// `{ ... }`, at the `{`.
struct Block : Stmt {
  explicit Block(token::Pos p) : Stmt(Tag::kBlock, p) {}
  std::vector<Stmt*> Stmts;
};

// `let`/`mut`/`name := value`, at `let`, `mut` or the name.
struct LetStmt : Stmt {
  explicit LetStmt(token::Pos p) : Stmt(Tag::kLetStmt, p) {}
  bool Mut = false;
  std::string Name;
  TypeExpr* Type = nullptr;
  Expr* Init = nullptr;  // null only after some syntax errors
};

// `target = value`, at the target's first token.
struct AssignStmt : Stmt {
  explicit AssignStmt(token::Pos p) : Stmt(Tag::kAssignStmt, p) {}
  Expr* Target = nullptr;
  Expr* Value = nullptr;
};

// An expression as a statement, at its first token (at `say` for `say`).
struct ExprStmt : Stmt {
  explicit ExprStmt(token::Pos p) : Stmt(Tag::kExprStmt, p) {}
  Expr* X = nullptr;
};

struct ReturnStmt : Stmt {
  explicit ReturnStmt(token::Pos p) : Stmt(Tag::kReturnStmt, p) {}
  Expr* Value = nullptr;  // null before `}` or the end of input
};

struct DeferStmt : Stmt {
  explicit DeferStmt(token::Pos p) : Stmt(Tag::kDeferStmt, p) {}
  Expr* Call = nullptr;  // any expression
};

struct BreakStmt : Stmt {
  explicit BreakStmt(token::Pos p) : Stmt(Tag::kBreakStmt, p) {}
};

struct ContinueStmt : Stmt {
  explicit ContinueStmt(token::Pos p) : Stmt(Tag::kContinueStmt, p) {}
};

// At `if`. Else is null, a Block or another IfStmt.
struct IfStmt : Stmt {
  explicit IfStmt(token::Pos p) : Stmt(Tag::kIfStmt, p) {}
  Expr* Cond = nullptr;
  Block* Then = nullptr;
  Stmt* Else = nullptr;
};

struct WhileStmt : Stmt {
  explicit WhileStmt(token::Pos p) : Stmt(Tag::kWhileStmt, p) {}
  Expr* Cond = nullptr;
  Block* Body = nullptr;
};

// `for Name in Iter { Body }`, at `for`; only Pos_ is set without a name.
struct ForStmt : Stmt {
  explicit ForStmt(token::Pos p) : Stmt(Tag::kForStmt, p) {}
  std::string Name;
  Expr* Iter = nullptr;
  Block* Body = nullptr;
};

// ---- Expressions ----------------------------------------------------------

// Also the synthetic names "unit", "say" and "println".
struct Ident : Expr {
  explicit Ident(token::Pos p) : Expr(Tag::kIdent, p) {}
  std::string Name;
};

// INT, FLOAT, STRING, RAWSTRING, true, false or null with the lexer's literal;
// kind null with "null" is also the placeholder for a missing expression.
struct BasicLit : Expr {
  explicit BasicLit(token::Pos p) : Expr(Tag::kBasicLit, p) {}
  token::Kind Kind = token::Kind::kNull;
  std::string Value;
};

// Exactly one of Text and Expr is used.
struct FStringPart {
  std::string Text;
  ast::Expr* Expr = nullptr;
};

// An f-string or an interpolated plain string, at the string token.
struct FStringExpr : Expr {
  explicit FStringExpr(token::Pos p) : Expr(Tag::kFStringExpr, p) {}
  std::vector<FStringPart> Parts;
};

struct ListLit : Expr {
  explicit ListLit(token::Pos p) : Expr(Tag::kListLit, p) {}
  std::vector<Expr*> Elts;
};

// Parallel Keys and Vals of equal length.
struct MapLit : Expr {
  explicit MapLit(token::Pos p) : Expr(Tag::kMapLit, p) {}
  std::vector<Expr*> Keys;
  std::vector<Expr*> Vals;
};

struct StructField {
  token::Pos Pos_;  // the field's name
  std::string Name;
  Expr* Value = nullptr;
};

// `Name { field: value, ... }`, at the name.
struct StructLit : Expr {
  explicit StructLit(token::Pos p) : Expr(Tag::kStructLit, p) {}
  std::string Name;
  std::vector<StructField> Fields;
};

// Op is `-` or `!`; at the operator.
struct UnaryExpr : Expr {
  explicit UnaryExpr(token::Pos p) : Expr(Tag::kUnaryExpr, p) {}
  token::Kind Op = token::Kind::kMinus;
  Expr* X = nullptr;
};

// At the operator.
struct BinaryExpr : Expr {
  explicit BinaryExpr(token::Pos p) : Expr(Tag::kBinaryExpr, p) {}
  token::Kind Op = token::Kind::kPlus;
  Expr* X = nullptr;
  Expr* Y = nullptr;
};

// At the `(`; at the `|>` for a pipe; at `say` for a say statement.
struct CallExpr : Expr {
  explicit CallExpr(token::Pos p) : Expr(Tag::kCallExpr, p) {}
  Expr* Fun = nullptr;
  std::vector<Expr*> Args;
};

// `X[Index]`, at the `[`.
struct IndexExpr : Expr {
  explicit IndexExpr(token::Pos p) : Expr(Tag::kIndexExpr, p) {}
  Expr* X = nullptr;
  Expr* Index = nullptr;
};

// `X.Name`, at the `.` (at the name in a match pattern).
struct FieldExpr : Expr {
  explicit FieldExpr(token::Pos p) : Expr(Tag::kFieldExpr, p) {}
  Expr* X = nullptr;
  std::string Name;
};

// `X?`, at the `?`.
struct QuestionExpr : Expr {
  explicit QuestionExpr(token::Pos p) : Expr(Tag::kQuestionExpr, p) {}
  Expr* X = nullptr;
};

// `if` in expression position. Else is null, a Block or an IfExpr.
struct IfExpr : Expr {
  explicit IfExpr(token::Pos p) : Expr(Tag::kIfExpr, p) {}
  Expr* Cond = nullptr;
  Block* Then = nullptr;
  Node* Else = nullptr;
};

// Pattern is null for `_` (IsWildcard) and after a bad pattern; otherwise an
// Ident, a chain of FieldExpr over an Ident, or a BasicLit.
struct MatchArm {
  token::Pos Pos_;  // the arm's first token
  Expr* Pattern = nullptr;
  Block* Body = nullptr;  // null only after a syntax error
  bool IsWildcard = false;
  std::vector<std::string> Bindings;
};

struct MatchExpr : Expr {
  explicit MatchExpr(token::Pos p) : Expr(Tag::kMatchExpr, p) {}
  Expr* Scrutinee = nullptr;
  std::vector<MatchArm> Arms;
};

// An anonymous `fn`, at the keyword.
struct FuncLit : Expr {
  explicit FuncLit(token::Pos p) : Expr(Tag::kFuncLit, p) {}
  std::vector<Param*> Params;
  TypeExpr* Ret = nullptr;
  Block* Body = nullptr;
};

// ---- The root -------------------------------------------------------------

struct File {
  std::string Path;
  std::vector<Decl*> Decls;
  std::vector<lex::Comment> Comments;  // skipped by the parser, kept for the formatter
  Arena arena;                        // owns every node of the tree
};

}  // namespace vorn::ast

#endif  // VORN_AST_AST_H_
