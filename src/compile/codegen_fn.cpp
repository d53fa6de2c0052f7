// Functions, closures and blocks: the per-function compiler, slots and name lookup, the
// emitting operations with their operand limits, free-variable analysis for fn literals,
// and the runtime type descriptors built from type expressions.
#include <set>
#include <utility>

#include "compile/codegen.h"

namespace vorn::compile {

using runtime::Ref;
using runtime::TypeInfo;
using runtime::Value;

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The message for an operand that does not fit two bytes, by the opcode that needs it.
const char* operandOverflowMessage(Op op) {
  switch (op) {
    case OP_LOAD_LOCAL:
    case OP_STORE_LOCAL:
      return "too many local variables (max 65536)";
    case OP_CALL:
    case OP_DEFER:
      return "too many arguments (max 65535)";
    case OP_MAKE_LIST:
      return "too many list elements (max 65535)";
    case OP_MAKE_MAP:
      return "too many map entries (max 65535)";
    case OP_MAKE_STRUCT:
      return "too many struct fields (max 65535)";
    case OP_CLOSE:
      return "too many captured variables (max 65535)";
    default:
      return "operand too large (max 65535)";
  }
}

}  // namespace

// ---- Emission -----------------------------------------------------------------------

void Compiler::emitLine(Op op, int64_t line) {
  chunk->Code.push_back(op);
  chunk->Lines.push_back(line);
}

// Writes a three-byte instruction: the opcode, then the operand with its high byte first, so 300
// becomes 0x01 0x2C. Lines gets three entries to keep one per code byte. The jump arithmetic below
// relies on this fixed length.
void Compiler::emitArg(Op op, size_t operand, token::Pos pos) {
  if (operand > kMaxOperand) {
    // The operand would wrap to another valid value and silently address the wrong
    // slot or count; refuse the function instead (once per kind of overflow).
    Op group = op == OP_STORE_LOCAL ? OP_LOAD_LOCAL : op == OP_DEFER ? OP_CALL : op;
    // insert reports true the first time a group is added, so a function with many excess locals
    // gives one error. Loads and stores share a group because they overflow on the same slots.
    if (operandOverflow.insert(group).second) errorf(pos, operandOverflowMessage(op));
    operand = 0;
  }
  chunk->Code.push_back(op);
  chunk->Code.push_back(static_cast<uint8_t>(operand >> 8));
  chunk->Code.push_back(static_cast<uint8_t>(operand & 0xFF));
  for (int i = 0; i < 3; i++) chunk->Lines.push_back(pos.Line);
}

// Emits a jump with a zero distance and returns the index of the operand's high byte, which the
// caller hands to patchJump once the target is reached.
size_t Compiler::emitJump(Op op, token::Pos pos) {
  emitArg(op, 0, pos);
  return chunk->Code.size() - 2;
}

// Points an earlier jump at the current end of the code. The distance counts from the byte after
// the operand: with the operand at 11 and 12 and a code size of 20, it is 20 - 11 - 2 = 7, and 13
// + 7 = 20.
void Compiler::patchJump(size_t operandPos) {
  size_t dist = chunk->Code.size() - operandPos - 2;
  // The upper half of the two-byte range is left to negative offsets, which emitLoop writes with
  // the same OP_JUMP.
  if (dist > 32767) {
    errorf(token::Pos{}, "jump too large");
    return;
  }
  chunk->Code[operandPos] = static_cast<uint8_t>(dist >> 8);
  chunk->Code[operandPos + 1] = static_cast<uint8_t>(dist & 0xFF);
}

// Emits a backward jump to loopStart. The offset counts from the end of this three-byte jump,
// hence the + 3: from a code size of 40 back to 10 it is 10 - 43 = -33.
void Compiler::emitLoop(size_t loopStart, token::Pos pos) {
  int64_t offset = static_cast<int64_t>(loopStart) - static_cast<int64_t>(chunk->Code.size() + 3);
  if (offset < -32768) {
    errorf(token::Pos{}, "jump too large");
    offset = 0;
  }
  // The cast through int16_t to uint16_t keeps the two's complement bit pattern, so -33 is passed
  // as 65503 and fits the operand bytes.
  emitArg(OP_JUMP, static_cast<uint16_t>(static_cast<int16_t>(offset)), pos);
}

// Appends the value and returns its index. Equal values are not merged, so each call uses up an
// entry. When the table is full, index 0 is returned after the error so that the caller can carry
// on.
size_t Compiler::addConst(Value v) {
  if (chunk->Consts.size() >= kMaxConsts) {
    errorf(token::Pos{}, "too many constants (max 65535)");
    return 0;
  }
  chunk->Consts.push_back(std::move(v));
  return chunk->Consts.size() - 1;
}

// Gives the name the next free slot. Redeclaring a name hides the older slot without reusing it:
// after x, y and x again, the slots are 0, 1 and 2, and localSlot finds x at 2. Code already
// emitted for slot 0 stays valid.
size_t Compiler::declareLocal(std::string name, bool mut, bool isConst) {
  const size_t slot = locals.size();
  // The map entry has to be made before the next line moves the name away.
  newestSlot[name] = slot;
  locals.push_back(Local{std::move(name), mut, isConst});
  return slot;
}

std::optional<size_t> Compiler::localSlot(std::string_view name) const {
  auto it = newestSlot.find(std::string(name));
  if (it == newestSlot.end()) return std::nullopt;
  return it->second;
}

// ---- Functions ----------------------------------------------------------------------

FnResult Compiler::compileFnWithFree(const FnSpec& fn, const std::vector<std::string>& freeNames) {
  static const std::vector<ast::Param*> kNoParams;
  const std::vector<ast::Param*>& params = fn.params ? *fn.params : kNoParams;

  // The function gets a Compiler of its own, so its slots, chunk, errors and loop lists stay apart
  // from the enclosing function's. A break inside a literal therefore cannot reach a loop around
  // it.
  Compiler c;
  c.file = file;
  c.chunk = runtime::MakeRef<Chunk>();
  c.chunk->Name = fn.name;
  c.chunk->Arity = static_cast<int64_t>(params.size());
  c.chunk->File = file;
  c.returnsResult = fn.ret != nullptr && fn.ret->tag == ast::Tag::kResultType;
  c.env = env;
  // REPL behaviour carries on only into functions whose names start with __repl. In others, such
  // as a literal named __anon_1, a let stays a plain local and is not also stored as a global.
  c.replMode = replMode && startsWith(fn.name, "__repl");
  c.replBindings = replBindings;
  c.anonID = anonID;
  // Shared, not copied: the file walk adds types only between functions, so the map a
  // function sees cannot change while it compiles.
  c.typeFields = typeFields;
  c.importedModules = importedModules;
  c.hooks = hooks;
  // A fn literal inside a field default is still part of that default's expansion.
  c.expandingDefaults = expandingDefaults;

  // Parameters take the first slots in order, so a missing one still needs a slot to keep the rest
  // in place. The captured names follow: with parameters a and b and the capture n, the slots are
  // 0, 1 and 2. Captures are declared const, so compileAssign rejects assigning to them.
  for (const ast::Param* p : params) c.declareLocal(p ? p->Name : std::string(), false, false);
  for (const std::string& name : freeNames) c.declareLocal(name, false, true);

  c.compileBlock(fn.body, true);
  // blockReturned is set when the body ends in an expression or an if. Other bodies, including a
  // null or empty one, come here and return unit; after a final return statement these
  // instructions are not reached.
  if (!c.blockReturned) {
    token::Pos at = fn.body ? fn.body->Pos() : fn.pos;
    c.emit(OP_UNIT, at);
    if (c.returnsResult) c.emit(OP_WRAP_RESULT, at);
    c.emit(OP_RETURN, at);
  }
  c.chunk->NumLocs = static_cast<int64_t>(c.locals.size());
  c.chunk->LocalNames.reserve(c.locals.size());
  for (const Local& l : c.locals) c.chunk->LocalNames.push_back(l.name);

  auto ti = runtime::MakeRef<TypeInfo>(fn.name, "fn");
  for (const ast::Param* p : params) {
    runtime::FieldInfo fi;
    fi.name = p ? p->Name : std::string();
    if (p && p->Type) fi.type = typeExprInfo(p->Type);
    ti->fields.push_back(std::move(fi));
  }

  FnResult r;
  r.fn = runtime::MakeRef<runtime::FuncObj>();
  r.fn->name = fn.name;
  r.fn->arity = static_cast<int>(params.size());
  r.fn->chunk = c.chunk;
  r.fn->type_info = ti;
  r.errs = std::move(c.errs);
  anonID = c.anonID;
  return r;
}

void Compiler::compileFuncLit(const ast::FuncLit* lit) {
  anonID++;
  std::string name = "__anon_" + std::to_string(anonID);
  // Must run before the body is compiled, since its order fixes the capture slots. Names are
  // looked up among the locals declared so far: in `let f = fn ...` the new f is not yet declared,
  // so the body does not capture it.
  std::vector<std::string> freeNames = findFreeVars(lit->Body, lit->Params, this);
  FnSpec spec{lit->Pos(), name, &lit->Params, lit->Ret, lit->Body};
  FnResult r = compileFnWithFree(spec, freeNames);
  for (diag::Diagnostic& d : r.errs) errs.Add(std::move(d));
  // A closure called from another module still reads the globals of the file that made it.
  r.fn->env = env;
  const token::Pos pos = lit->Pos();
  emitConst(runtime::Func(r.fn), pos);
  // The captured values are pushed in freeNames order, the same order in which compileFnWithFree
  // gave them slots. Changing one side alone would bind values to the wrong names.
  for (const std::string& n : freeNames) {
    if (std::optional<size_t> slot = localSlot(n)) {
      emitArg(OP_LOAD_LOCAL, *slot, pos);
    } else {
      emitConst(runtime::Str(n), pos);
      emit(OP_LOAD_GLOBAL, pos);
    }
  }
  emitArg(OP_CLOSE, freeNames.size(), pos);
}

// ---- Blocks -------------------------------------------------------------------------

void Compiler::compileBlock(const ast::Block* b, bool fnBody) {
  if (b == nullptr) return;
  const size_t n = b->Stmts.size();
  for (size_t i = 0; i < n; i++) {
    const ast::Stmt* s = b->Stmts[i];
    // In a function body a final expression is the return value, so it must not go through
    // compileStmt, which would pop it. Loop bodies and statement ifs pass fnBody as false and
    // leave nothing behind.
    if (fnBody && i + 1 == n && s != nullptr) {
      if (s->tag == ast::Tag::kExprStmt) {
        compileExpr(static_cast<const ast::ExprStmt*>(s)->X);
        if (returnsResult) emit(OP_WRAP_RESULT, s->Pos());
        emit(OP_RETURN, s->Pos());
        blockReturned = true;
        return;
      }
      if (s->tag == ast::Tag::kIfStmt) {
        auto* is = static_cast<const ast::IfStmt*>(s);
        compileIfBranches(is->Cond, is->Then, is->Else, is->Pos());
        if (returnsResult) emit(OP_WRAP_RESULT, s->Pos());
        emit(OP_RETURN, s->Pos());
        blockReturned = true;
        return;
      }
    }
    compileStmt(s);
  }
}

// Compiles a block so that reaching its end leaves one value: that of a final expression or if,
// and otherwise unit. Match arms and the value form of if depend on this.
void Compiler::compileBlockValue(const ast::Block* b) {
  if (b == nullptr || b->Stmts.empty()) {
    emitLine(OP_UNIT, 0);
    return;
  }
  const size_t n = b->Stmts.size();
  for (size_t i = 0; i + 1 < n; i++) compileStmt(b->Stmts[i]);
  const ast::Stmt* last = b->Stmts[n - 1];
  if (last != nullptr && last->tag == ast::Tag::kExprStmt) {
    compileExpr(static_cast<const ast::ExprStmt*>(last)->X);
  } else if (last != nullptr && last->tag == ast::Tag::kReturnStmt) {
    compileStmt(last);
  } else if (last != nullptr && last->tag == ast::Tag::kIfStmt) {
    auto* is = static_cast<const ast::IfStmt*>(last);
    compileIfBranches(is->Cond, is->Then, is->Else, is->Pos());
  } else {
    compileStmt(last);
    emit(OP_UNIT, b->Pos());
  }
}

// ---- Free variables -----------------------------------------------------------------

namespace {

// Collects the enclosing function's locals that a literal uses, in order of first use. It walks in
// source order and adds names to declared_ as it meets their declarations, so position matters: in
// `x; let x = 1` the first x is captured, in `let x = 1; x` none is.
class FreeVarWalker {
 public:
  FreeVarWalker(const std::vector<ast::Param*>& params, const Compiler* enclosing)
      : enclosing_(enclosing) {
    for (const ast::Param* p : params) {
      if (p) declared_.insert(p->Name);
    }
  }

  std::vector<std::string> Take() { return std::move(result_); }

  void Name(const std::string& name) {
    if (name.empty() || declared_.count(name) || seen_.count(name)) return;
    if (!enclosing_->localSlot(name)) return;
    result_.push_back(name);
    seen_.insert(name);
  }

  void Stmts(const ast::Block* b) {
    if (b == nullptr) return;
    for (const ast::Stmt* s : b->Stmts) Stmt(s);
  }

  void Stmt(const ast::Stmt* s) {
    if (s == nullptr) return;
    switch (s->tag) {
      case ast::Tag::kAssignStmt: {
        auto* a = static_cast<const ast::AssignStmt*>(s);
        Expr(a->Value);
        Expr(a->Target);
        break;
      }
      case ast::Tag::kReturnStmt:
        Expr(static_cast<const ast::ReturnStmt*>(s)->Value);
        break;
      case ast::Tag::kIfStmt: {
        auto* is = static_cast<const ast::IfStmt*>(s);
        Expr(is->Cond);
        Stmts(is->Then);
        ElseStmt(is->Else);
        break;
      }
      case ast::Tag::kWhileStmt: {
        auto* w = static_cast<const ast::WhileStmt*>(s);
        Expr(w->Cond);
        Stmts(w->Body);
        break;
      }
      case ast::Tag::kForStmt: {
        auto* f = static_cast<const ast::ForStmt*>(s);
        Expr(f->Iter);
        // The loop variable is bound for the body alone. If a parameter or an earlier let has the
        // same name, that binding must survive the loop, so the name is erased only if the loop
        // added it.
        const bool before = declared_.count(f->Name) != 0;
        declared_.insert(f->Name);
        Stmts(f->Body);
        if (!before) declared_.erase(f->Name);
        break;
      }
      case ast::Tag::kDeferStmt:
        Expr(static_cast<const ast::DeferStmt*>(s)->Call);
        break;
      case ast::Tag::kLetStmt: {
        auto* l = static_cast<const ast::LetStmt*>(s);
        Expr(l->Init);
        declared_.insert(l->Name);
        break;
      }
      case ast::Tag::kConstDecl: {
        auto* c = static_cast<const ast::ConstDecl*>(s);
        Expr(c->Value);
        declared_.insert(c->Name);
        break;
      }
      case ast::Tag::kExprStmt:
        Expr(static_cast<const ast::ExprStmt*>(s)->X);
        break;
      case ast::Tag::kBlock:
        Stmts(static_cast<const ast::Block*>(s));
        break;
      default:
        break;
    }
  }

  void ElseStmt(const ast::Node* n) {
    if (n == nullptr) return;
    if (n->tag == ast::Tag::kBlock) {
      Stmts(static_cast<const ast::Block*>(n));
    } else if (n->tag == ast::Tag::kIfStmt) {
      Stmt(static_cast<const ast::IfStmt*>(n));
    } else if (n->tag == ast::Tag::kIfExpr) {
      Expr(static_cast<const ast::IfExpr*>(n));
    }
  }

  void Expr(const ast::Expr* e) {
    if (e == nullptr) return;
    switch (e->tag) {
      case ast::Tag::kIdent:
        Name(static_cast<const ast::Ident*>(e)->Name);
        break;
      case ast::Tag::kUnaryExpr:
        Expr(static_cast<const ast::UnaryExpr*>(e)->X);
        break;
      case ast::Tag::kQuestionExpr:
        Expr(static_cast<const ast::QuestionExpr*>(e)->X);
        break;
      case ast::Tag::kBinaryExpr: {
        auto* b = static_cast<const ast::BinaryExpr*>(e);
        Expr(b->X);
        Expr(b->Y);
        break;
      }
      case ast::Tag::kIndexExpr: {
        auto* x = static_cast<const ast::IndexExpr*>(e);
        Expr(x->X);
        Expr(x->Index);
        break;
      }
      case ast::Tag::kFieldExpr:
        Expr(static_cast<const ast::FieldExpr*>(e)->X);
        break;
      case ast::Tag::kCallExpr: {
        auto* c = static_cast<const ast::CallExpr*>(e);
        Expr(c->Fun);
        for (const ast::Expr* a : c->Args) Expr(a);
        break;
      }
      case ast::Tag::kListLit:
        for (const ast::Expr* x : static_cast<const ast::ListLit*>(e)->Elts) Expr(x);
        break;
      case ast::Tag::kMapLit: {
        auto* m = static_cast<const ast::MapLit*>(e);
        for (size_t i = 0; i < m->Keys.size(); i++) {
          Expr(m->Keys[i]);
          if (i < m->Vals.size()) Expr(m->Vals[i]);
        }
        break;
      }
      case ast::Tag::kStructLit:
        for (const ast::StructField& f : static_cast<const ast::StructLit*>(e)->Fields) {
          Expr(f.Value);
        }
        break;
      case ast::Tag::kFStringExpr:
        for (const ast::FStringPart& p : static_cast<const ast::FStringExpr*>(e)->Parts) {
          Expr(p.Expr);
        }
        break;
      case ast::Tag::kIfExpr: {
        auto* ie = static_cast<const ast::IfExpr*>(e);
        Expr(ie->Cond);
        Stmts(ie->Then);
        ElseStmt(ie->Else);
        break;
      }
      case ast::Tag::kMatchExpr: {
        auto* m = static_cast<const ast::MatchExpr*>(e);
        Expr(m->Scrutinee);
        for (const ast::MatchArm& arm : m->Arms) {
          Expr(arm.Pattern);
          Stmts(arm.Body);
        }
        break;
      }
      case ast::Tag::kFuncLit: {
        auto* f = static_cast<const ast::FuncLit*>(e);
        // An inner literal's captures must first be in this function, because the inner closure
        // loads them from here. With x outside, `fn() { fn() { x } }` makes the outer literal
        // capture x too. Name drops those already bound in this literal.
        for (const std::string& n : findFreeVars(f->Body, f->Params, enclosing_)) Name(n);
        break;
      }
      default:
        break;
    }
  }

 private:
  const Compiler* enclosing_;
  std::set<std::string, std::less<>> declared_;
  std::set<std::string, std::less<>> seen_;
  std::vector<std::string> result_;
};

}  // namespace

std::vector<std::string> findFreeVars(const ast::Block* body,
                                      const std::vector<ast::Param*>& params,
                                      const Compiler* enclosing) {
  if (body == nullptr || enclosing == nullptr) return {};
  FreeVarWalker w(params, enclosing);
  w.Stmts(body);
  return w.Take();
}

// ---- Type descriptors ---------------------------------------------------------------

Ref<TypeInfo> typeExprInfo(const ast::TypeExpr* t) {
  if (t == nullptr) return runtime::TypeAny();
  switch (t->tag) {
    case ast::Tag::kNamedType: {
      const std::string& n = static_cast<const ast::NamedType*>(t)->Name;
      if (n == "any") return runtime::TypeAny();
      if (n == "int") return runtime::TypeInt();
      if (n == "str") return runtime::TypeStr();
      if (n == "bool") return runtime::TypeBool();
      if (n == "unit") return runtime::TypeUnit();
      if (n == "float") return runtime::TypeFloat();
      // Other names are kept as names and not looked up, so a struct that mentions itself does not
      // recurse without end.
      return runtime::MakeRef<TypeInfo>(n, "named");
    }
    case ast::Tag::kListType: {
      auto ti = runtime::MakeRef<TypeInfo>("list", "list");
      ti->elem = typeExprInfo(static_cast<const ast::ListType*>(t)->Element);
      return ti;
    }
    case ast::Tag::kOptionalType: {
      auto ti = runtime::MakeRef<TypeInfo>("optional", "optional");
      ti->elem = typeExprInfo(static_cast<const ast::OptionalType*>(t)->Element);
      return ti;
    }
    case ast::Tag::kResultType: {
      auto ti = runtime::MakeRef<TypeInfo>("Result", "result");
      ti->elem = typeExprInfo(static_cast<const ast::ResultType*>(t)->Ok);
      return ti;
    }
    case ast::Tag::kMapType: {
      auto* m = static_cast<const ast::MapType*>(t);
      auto ti = runtime::MakeRef<TypeInfo>("Map", "map");
      ti->key = typeExprInfo(m->Key);
      ti->elem = typeExprInfo(m->Value);
      return ti;
    }
    default:
      return runtime::TypeAny();
  }
}

Ref<TypeInfo> typeInfoFromDecl(const ast::TypeDecl* d) {
  if (d->Alias != nullptr) {
    auto ti = runtime::MakeRef<TypeInfo>(d->Name, "alias");
    ti->alias = typeExprInfo(d->Alias);
    return ti;
  }
  auto ti = runtime::MakeRef<TypeInfo>(d->Name, "struct");
  for (const ast::Field* f : d->Fields) {
    if (f == nullptr) continue;
    runtime::FieldInfo fi;
    fi.name = f->Name;
    fi.type = typeExprInfo(f->Type);
    // Decided by the outermost type node alone. A field whose type is a name counts as not
    // optional, even if that name is an alias of an optional type.
    fi.optional = f->Type != nullptr && f->Type->tag == ast::Tag::kOptionalType;
    if (f->Default != nullptr) fi.has_default = constDefaultValue(f->Default, &fi.def);
    ti->fields.push_back(std::move(fi));
  }
  return ti;
}

// Works out defaults that need no running code: literals, signed literals, and the identifiers
// null, true and false. The result says whether out holds a usable value; the error text is
// dropped.
bool constDefaultValue(const ast::Expr* e, Value* out) {
  if (e == nullptr) return false;
  std::string err;
  switch (e->tag) {
    case ast::Tag::kBasicLit:
      return litValue(static_cast<const ast::BasicLit*>(e), out, &err);
    case ast::Tag::kUnaryExpr: {
      auto* u = static_cast<const ast::UnaryExpr*>(e);
      // The operand has to be a plain literal, so -5 qualifies and a doubly negated 5 does not.
      if (u->X == nullptr || u->X->tag != ast::Tag::kBasicLit) return false;
      auto* lit = static_cast<const ast::BasicLit*>(u->X);
      if (u->Op == token::Kind::kPlus) return litValue(lit, out, &err);
      if (u->Op != token::Kind::kMinus) return false;
      if (lit->Kind != token::Kind::kInt && lit->Kind != token::Kind::kFloat) return false;
      return constEval(u, out);
    }
    case ast::Tag::kIdent: {
      const std::string& n = static_cast<const ast::Ident*>(e)->Name;
      if (n == "null") {
        *out = Value();
      } else if (n == "true") {
        *out = runtime::Bool(true);
      } else if (n == "false") {
        *out = runtime::Bool(false);
      } else {
        return false;
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace vorn::compile
