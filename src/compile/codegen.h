// The compiler's state and operations, shared by its source files: one `Compiler` per
// file walk and one per function being compiled. Not for other components; they use
// compile/compiler.h.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ast/ast.h"
#include "compile/bytecode.h"
#include "compile/compiler.h"
#include "diag/diag.h"
#include "runtime/env.h"
#include "runtime/value.h"

namespace vorn::compile {

// Largest value a two-byte operand holds, and the most constants one chunk may hold.
inline constexpr size_t kMaxOperand = 0xFFFF;
inline constexpr size_t kMaxConsts = 65536;

struct Local {
  std::string name;
  bool mut = false;
  bool isConst = false;
};

// A function to compile: a top-level declaration or a fn literal.
struct FnSpec {
  token::Pos pos;
  std::string name;
  const std::vector<ast::Param*>* params = nullptr;
  const ast::TypeExpr* ret = nullptr;
  const ast::Block* body = nullptr;
};

struct FnResult {
  runtime::Ref<runtime::FuncObj> fn;
  diag::List errs;
};

using TypeFields = std::map<std::string, std::vector<ast::Field*>, std::less<>>;

// What a module imported by the file under compilation offers, under the global name the
// import bound: its exports, and (when it was compiled here) all its top-level names, so
// that a use of a private one can say so.
struct ImportedModule {
  std::set<std::string, std::less<>> exports;
  std::set<std::string, std::less<>> names;
};
using ImportedModules = std::map<std::string, ImportedModule, std::less<>>;

struct Compiler {
  std::string file;
  diag::List errs;
  runtime::Ref<Chunk> chunk;
  std::vector<Local> locals;
  // The newest slot of each local name (locals are never removed, so it only grows).
  std::unordered_map<std::string, size_t> newestSlot;
  std::vector<std::vector<size_t>> loopBreaks;
  std::vector<std::vector<size_t>> loopContinues;
  bool returnsResult = false;
  runtime::Env* env = nullptr;
  bool replMode = false;
  // REPL mode: the globals earlier entries (and this one) bound with `let`.
  ReplBindings* replBindings = nullptr;
  bool requireMain = false;
  int64_t anonID = 0;
  bool blockReturned = false;
  std::shared_ptr<TypeFields> typeFields;
  std::shared_ptr<ImportedModules> importedModules;

  // The package services of this compilation (shared with the modules it compiles).
  std::shared_ptr<const PackageHooks> hooks;
  // Set while a named package's entry is being loaded: its module starts from the
  // program's own packages, not from what the importing package was granted.
  bool enteringPackage = false;
  // Struct types whose field defaults are being expanded, to refuse a default that
  // builds its own type again.
  std::set<std::string, std::less<>> expandingDefaults;
  // Operand overflows already reported in this function, by opcode.
  std::set<int> operandOverflow;

  // ---- Diagnostics
  void errorf(token::Pos pos, std::string message);

  // ---- File level (compiler.cpp)
  Program compileFile(ast::File& f);
  void compileConst(const ast::ConstDecl* d);
  void compileEnum(const ast::EnumDecl* d, Program& prog);

  // ---- Imports (imports.cpp)
  void compileImport(ast::ImportDecl* d);
  void loadNamedPackage(const ast::ImportDecl* d, const std::string& name);
  std::string projectRoot();
  std::string withheldBy(const std::string& pkg) const;
  std::string grantAdvice(const std::string& pkg) const;
  void loadPathModule(const ast::ImportDecl* d);
  void recordModule(const std::string& bindName, const runtime::Value& mod, const ast::File* f);

  // ---- Functions, blocks, emission (codegen_fn.cpp)
  FnResult compileFnWithFree(const FnSpec& fn, const std::vector<std::string>& freeNames);
  void compileBlock(const ast::Block* b, bool fnBody);
  void compileBlockValue(const ast::Block* b);
  void compileFuncLit(const ast::FuncLit* lit);

  void emit(Op op, token::Pos pos) { emitLine(op, pos.Line); }
  void emitLine(Op op, int64_t line);
  void emitArg(Op op, size_t operand, token::Pos pos);
  size_t emitJump(Op op, token::Pos pos);
  void patchJump(size_t operandPos);
  void emitLoop(size_t loopStart, token::Pos pos);
  size_t addConst(runtime::Value v);
  void emitConst(runtime::Value v, token::Pos pos) {
    emitArg(OP_LOAD_CONST, addConst(std::move(v)), pos);
  }
  size_t declareLocal(std::string name, bool mut, bool isConst);
  std::optional<size_t> localSlot(std::string_view name) const;

  // ---- Statements and match (codegen_stmt.cpp)
  void compileStmt(const ast::Stmt* s);
  void compileAssign(const ast::AssignStmt* s);
  void compileIf(const ast::IfStmt* s);
  void compileWhile(const ast::WhileStmt* s);
  void compileFor(const ast::ForStmt* s);
  void compileIfBranches(const ast::Expr* cond, const ast::Block* then, const ast::Node* els,
                         token::Pos pos);
  void compileMatchExpr(const ast::MatchExpr* m);

  // ---- Expressions (codegen_expr.cpp)
  void compileExpr(const ast::Expr* e);
  void compileBinary(const ast::BinaryExpr* e);
  void compileAnd(const ast::BinaryExpr* e);
  void compileOr(const ast::BinaryExpr* e);
  void compileStructLit(const ast::StructLit* e);
  void compileFString(const ast::FStringExpr* e);
  // Refuses a member that the module a global names does not export.
  void checkModuleMember(const ast::FieldExpr* f);
};

// Free names of a fn literal: names its body uses that are locals of `enclosing` at this
// moment, in the order they are met.
std::vector<std::string> findFreeVars(const ast::Block* body,
                                      const std::vector<ast::Param*>& params,
                                      const Compiler* enclosing);

// Runtime type descriptors.
runtime::Ref<runtime::TypeInfo> typeExprInfo(const ast::TypeExpr* t);
runtime::Ref<runtime::TypeInfo> typeInfoFromDecl(const ast::TypeDecl* d);
bool constDefaultValue(const ast::Expr* e, runtime::Value* out);

// Literals and constant expressions (codegen_expr.cpp).
std::string stripNumSep(std::string_view s);
// The value of a literal, or false with the conversion error in *err.
bool litValue(const ast::BasicLit* lit, runtime::Value* out, std::string* err);
bool constEval(const ast::Expr* e, runtime::Value* out);

// The tag text of a match pattern ("Shape.Circle"), or empty.
std::string patternToTagString(const ast::Expr* e);

// The record name of a node, for "unsupported ... %T" messages.
std::string nodeTypeName(const ast::Node* n);

// A new module environment made from its importer's.
std::shared_ptr<runtime::Env> cloneEnvForModule(runtime::Env* parent);
void applyPackageCapabilities(runtime::Env* env, const std::string& packageDir,
                              const PackageHooks& hooks);

// compileFile with explicit flags; the hooks default to the installed ones.
CompileResult compileFile(ast::File& file, runtime::Env* env, bool requireMain, bool replMode,
                          std::shared_ptr<const PackageHooks> hooks = nullptr,
                          ReplBindings* replBindings = nullptr);

}  // namespace vorn::compile
