// Statements, control flow and match: bindings and assignments with their compile-time
// checks, return and defer, if as a statement and as a value, loops with break and
// continue, and the lowering of match arms to comparisons and jumps.
#include <utility>

#include "compile/codegen.h"

#include "runtime/quote.h"

namespace vorn::compile {

using runtime::Value;

namespace {

// Match arms over Results: `Ok(v)` / `Err(e)` test the Result's state instead of a
// "_tag" field (which a Result does not have), so such arms work on any scrutinee.
bool isResultPattern(const ast::MatchArm& arm, bool* okArm) {
  // Needs a bare identifier, so a dotted pattern is left to the `_tag` comparison. okArm is
  // written only when the answer is true.
  if (arm.Pattern == nullptr || arm.Pattern->tag != ast::Tag::kIdent) return false;
  const std::string& n = static_cast<const ast::Ident*>(arm.Pattern)->Name;
  if (n != "Ok" && n != "Err") return false;
  *okArm = n == "Ok";
  return true;
}

const Value& resultTest(bool ok) {
  // Built on first use and kept for the life of the program, so compiled matches share these two
  // builtins. Both answer false for a value that is not a Result, which lets matching go on to the
  // next arm.
  static const Value* isOk =
      new Value(runtime::MakeBuiltin("Result.is_ok", 1, [](runtime::Args a) -> runtime::Outcome {
        return runtime::Bool(!a.empty() && a[0].IsResult() && a[0].AsResult()->ok);
      }));
  static const Value* isErr =
      new Value(runtime::MakeBuiltin("Result.is_err", 1, [](runtime::Args a) -> runtime::Outcome {
        return runtime::Bool(!a.empty() && a[0].IsResult() && !a[0].AsResult()->ok);
      }));
  return ok ? *isOk : *isErr;
}

}  // namespace

void Compiler::compileStmt(const ast::Stmt* s) {
  if (s == nullptr) return;
  const token::Pos pos = s->Pos();
  switch (s->tag) {
    case ast::Tag::kExprStmt:
      compileExpr(static_cast<const ast::ExprStmt*>(s)->X);
      emit(OP_POP, pos);
      return;
    case ast::Tag::kLetStmt: {
      auto* l = static_cast<const ast::LetStmt*>(s);
      compileExpr(l->Init);
      // Declared after the initialiser is compiled, so `let x = x + 1` reads the older x.
      size_t slot = declareLocal(l->Name, l->Mut, false);
      emitArg(OP_STORE_LOCAL, slot, pos);
      if (replMode) {
        if (replBindings != nullptr) (*replBindings)[l->Name] = l->Mut;
        // The value is loaded again for a second store, to a global of the same name. replBindings
        // records whether compileAssign may let that name be reassigned later.
        emitArg(OP_LOAD_LOCAL, slot, pos);
        emitConst(runtime::Str(l->Name), pos);
        emit(OP_STORE_GLOBAL, pos);
      }
      return;
    }
    case ast::Tag::kConstDecl: {
      auto* c = static_cast<const ast::ConstDecl*>(s);
      compileExpr(c->Value);
      size_t slot = declareLocal(c->Name, false, true);
      emitArg(OP_STORE_LOCAL, slot, pos);
      return;
    }
    case ast::Tag::kAssignStmt:
      compileAssign(static_cast<const ast::AssignStmt*>(s));
      return;
    case ast::Tag::kReturnStmt: {
      auto* r = static_cast<const ast::ReturnStmt*>(s);
      if (r->Value != nullptr) {
        compileExpr(r->Value);
      } else {
        emit(OP_UNIT, pos);
      }
      if (returnsResult) emit(OP_WRAP_RESULT, pos);
      emit(OP_RETURN, pos);
      return;
    }
    case ast::Tag::kDeferStmt: {
      auto* d = static_cast<const ast::DeferStmt*>(s);
      if (d->Call == nullptr || d->Call->tag != ast::Tag::kCallExpr) {
        errorf(pos, "defer requires a call expression (e.g. defer close(ch))");
        return;
      }
      auto* call = static_cast<const ast::CallExpr*>(d->Call);
      // Callee and arguments are compiled here, so they are evaluated when the defer statement
      // runs; what is put off is the call.
      compileExpr(call->Fun);
      for (const ast::Expr* a : call->Args) compileExpr(a);
      emitArg(OP_DEFER, call->Args.size(), pos);
      return;
    }
    case ast::Tag::kIfStmt:
      compileIf(static_cast<const ast::IfStmt*>(s));
      return;
    case ast::Tag::kWhileStmt:
      compileWhile(static_cast<const ast::WhileStmt*>(s));
      return;
    case ast::Tag::kForStmt:
      compileFor(static_cast<const ast::ForStmt*>(s));
      return;
    case ast::Tag::kBreakStmt:
      if (loopBreaks.empty()) {
        errorf(pos, "break outside loop");
        return;
      }
      // The target is not known yet. The jump joins the innermost loop's list, which compileWhile
      // or compileFor patches once the end is reached.
      loopBreaks.back().push_back(emitJump(OP_JUMP, pos));
      return;
    case ast::Tag::kContinueStmt:
      if (loopContinues.empty()) {
        errorf(pos, "continue outside loop");
        return;
      }
      loopContinues.back().push_back(emitJump(OP_JUMP, pos));
      return;
    case ast::Tag::kBlock:
      for (const ast::Stmt* inner : static_cast<const ast::Block*>(s)->Stmts) compileStmt(inner);
      return;
    default:
      errorf(pos, "unsupported statement " + nodeTypeName(s));
      return;
  }
}

void Compiler::compileAssign(const ast::AssignStmt* s) {
  const token::Pos pos = s->Pos();
  const ast::Expr* target = s->Target;
  if (target == nullptr) {
    errorf(pos, "invalid assignment target");
    return;
  }
  // The name of a constant local that the target would mutate through, if any.
  auto constBase = [this](const ast::Expr* x) -> const std::string* {
    // Only a direct identifier counts. For `c.x = 1` the base is c; for `c.a.b = 1` it is the
    // field expression c.a, which gives null.
    if (x == nullptr || x->tag != ast::Tag::kIdent) return nullptr;
    const std::string& name = static_cast<const ast::Ident*>(x)->Name;
    std::optional<size_t> slot = localSlot(name);
    return slot && locals[*slot].isConst ? &name : nullptr;
  };
  switch (target->tag) {
    case ast::Tag::kIdent: {
      const std::string& name = static_cast<const ast::Ident*>(target)->Name;
      if (std::optional<size_t> slot = localSlot(name)) {
        // Const comes first because const locals are also not mut, and would otherwise get the
        // advice to use `let mut`. Captured names in a closure are const too.
        if (locals[*slot].isConst) {
          errorf(pos, "cannot reassign const " + runtime::QuoteString(name));
        } else if (locals[*slot].mut) {
          compileExpr(s->Value);
          emitArg(OP_STORE_LOCAL, *slot, pos);
        } else {
          errorf(pos,
                 "cannot reassign immutable binding " + runtime::QuoteString(name) + " (use `let mut`)");
        }
        return;
      }
      // Bindings from earlier REPL input are not locals here, so their mutability is looked up in
      // replBindings. A name not listed there is stored as a global without a check.
      if (replMode && replBindings != nullptr) {
        auto it = replBindings->find(name);
        if (it != replBindings->end() && !it->second) {
          errorf(pos, "cannot reassign immutable binding " + runtime::QuoteString(name) +
                          " (use `let mut`)");
          return;
        }
      }
      compileExpr(s->Value);
      emitConst(runtime::Str(name), pos);
      emit(OP_STORE_GLOBAL, pos);
      return;
    }
    case ast::Tag::kIndexExpr: {
      auto* ix = static_cast<const ast::IndexExpr*>(target);
      // Const alone is refused here. A let without mut may not be reassigned, but its contents may
      // be changed through an index or a field.
      if (const std::string* name = constBase(ix->X)) {
        errorf(pos, "cannot mutate const " + runtime::QuoteString(*name));
        return;
      }
      compileExpr(ix->X);
      compileExpr(ix->Index);
      compileExpr(s->Value);
      emit(OP_SET_INDEX, pos);
      return;
    }
    case ast::Tag::kFieldExpr: {
      auto* fx = static_cast<const ast::FieldExpr*>(target);
      if (const std::string* name = constBase(fx->X)) {
        errorf(pos, "cannot mutate const " + runtime::QuoteString(*name));
        return;
      }
      compileExpr(fx->X);
      compileExpr(s->Value);
      // The stack order differs from the index case: object, value, then name, against object,
      // index, value.
      emitConst(runtime::Str(fx->Name), pos);
      emit(OP_SET_FIELD, pos);
      return;
    }
    default:
      errorf(pos, "invalid assignment target");
      return;
  }
}

void Compiler::compileIf(const ast::IfStmt* s) {
  const token::Pos pos = s->Pos();
  compileExpr(s->Cond);
  size_t elseJump = emitJump(OP_JUMP_IF_FALSE_POP, pos);
  compileBlock(s->Then, false);
  if (s->Else == nullptr) {
    patchJump(elseJump);
    return;
  }
  // Emitted before the else jump is patched, so that a false condition lands after it, at the
  // start of the else branch, while the then branch skips over that.
  size_t endJump = emitJump(OP_JUMP, pos);
  patchJump(elseJump);
  if (s->Else->tag == ast::Tag::kIfStmt) {
    compileIf(static_cast<const ast::IfStmt*>(s->Else));
  } else if (s->Else->tag == ast::Tag::kBlock) {
    compileBlock(static_cast<const ast::Block*>(s->Else), false);
  }
  patchJump(endJump);
}

// Value form of if: each path that reaches the end leaves exactly one value, so the code after it
// sees the same stack depth either way. A missing else therefore pushes unit.
void Compiler::compileIfBranches(const ast::Expr* cond, const ast::Block* then,
                                 const ast::Node* els, token::Pos pos) {
  compileExpr(cond);
  size_t elseJump = emitJump(OP_JUMP_IF_FALSE_POP, pos);
  compileBlockValue(then);
  size_t endJump = emitJump(OP_JUMP, pos);
  patchJump(elseJump);
  if (els != nullptr && els->tag == ast::Tag::kIfExpr) {
    auto* ie = static_cast<const ast::IfExpr*>(els);
    compileIfBranches(ie->Cond, ie->Then, ie->Else, ie->Pos());
  } else if (els != nullptr && els->tag == ast::Tag::kIfStmt) {
    auto* is = static_cast<const ast::IfStmt*>(els);
    compileIfBranches(is->Cond, is->Then, is->Else, is->Pos());
  } else if (els != nullptr && els->tag == ast::Tag::kBlock) {
    compileBlockValue(static_cast<const ast::Block*>(els));
  } else {
    emit(OP_UNIT, pos);
  }
  patchJump(endJump);
}

void Compiler::compileWhile(const ast::WhileStmt* s) {
  const token::Pos pos = s->Pos();
  loopBreaks.emplace_back();
  loopContinues.emplace_back();
  // Taken before the condition so that each pass tests it again.
  size_t loopStart = chunk->Code.size();
  compileExpr(s->Cond);
  size_t exitJump = emitJump(OP_JUMP_IF_FALSE_POP, pos);
  compileBlock(s->Body, false);
  // Continue jumps go forward to the backward jump below, because patchJump handles forward
  // distances alone. The exit jump and the breaks are patched after it, so they land past the
  // loop.
  for (size_t j : loopContinues.back()) patchJump(j);
  emitLoop(loopStart, pos);
  patchJump(exitJump);
  for (size_t j : loopBreaks.back()) patchJump(j);
  loopBreaks.pop_back();
  loopContinues.pop_back();
}

void Compiler::compileFor(const ast::ForStmt* s) {
  const token::Pos pos = s->Pos();
  loopBreaks.emplace_back();
  loopContinues.emplace_back();
  compileExpr(s->Iter);
  emit(OP_ITER_NEW, pos);
  // The iterator lives in a hidden slot, so the iterable is evaluated once. Nested loops redeclare
  // the name, but the emitted code uses the slot number, which keeps them apart.
  size_t it = declareLocal("__it", false, false);
  emitArg(OP_STORE_LOCAL, it, pos);
  size_t loopStart = chunk->Code.size();
  emitArg(OP_LOAD_LOCAL, it, pos);
  // The code below expects a flag on top of the stack and, when it is true, the next item under
  // it. Nothing more is popped on the exit path.
  emit(OP_ITER_NEXT, pos);
  size_t exitJump = emitJump(OP_JUMP_IF_FALSE_POP, pos);
  size_t var = declareLocal(s->Name, false, false);
  emitArg(OP_STORE_LOCAL, var, pos);
  compileBlock(s->Body, false);
  for (size_t j : loopContinues.back()) patchJump(j);
  emitLoop(loopStart, pos);
  patchJump(exitJump);
  for (size_t j : loopBreaks.back()) patchJump(j);
  loopBreaks.pop_back();
  loopContinues.pop_back();
}

std::string patternToTagString(const ast::Expr* e) {
  if (e == nullptr) return "";
  if (e->tag == ast::Tag::kIdent) return static_cast<const ast::Ident*>(e)->Name;
  if (e->tag == ast::Tag::kFieldExpr) {
    auto* f = static_cast<const ast::FieldExpr*>(e);
    // A dotted pattern keeps its full path, so Shape.Circle gives "Shape.Circle". Other node kinds
    // give an empty string.
    return patternToTagString(f->X) + "." + f->Name;
  }
  return "";
}

void Compiler::compileMatchExpr(const ast::MatchExpr* m) {
  const token::Pos pos = m->Pos();
  if (m->Arms.empty()) {
    errorf(pos, "match has no arms");
    emit(OP_UNIT, pos);
    return;
  }
  compileExpr(m->Scrutinee);
  // The scrutinee is evaluated once; the arm tests and bindings load it from this slot.
  const size_t tmp = declareLocal("__m" + std::to_string(anonID), false, false);
  anonID++;
  emitArg(OP_STORE_LOCAL, tmp, pos);

  std::vector<size_t> endJumps;
  const size_t n = m->Arms.size();
  for (size_t i = 0; i < n; i++) {
    const ast::MatchArm& arm = m->Arms[i];
    const token::Pos at = arm.Pos_;
    if (arm.IsWildcard) {
      compileBlockValue(arm.Body);
      // A wildcard ends the chain, and later arms are not compiled. If it is not the last arm, the
      // jump skips the unit that is emitted below when the last arm is no wildcard.
      if (i + 1 < n) endJumps.push_back(emitJump(OP_JUMP, at));
      break;
    }
    if (arm.Pattern == nullptr) {
      errorf(at, "invalid match pattern");
      continue;
    }
    size_t nextArm;
    bool okArm = false;
    if (!arm.Bindings.empty() && isResultPattern(arm, &okArm)) {
      emitConst(resultTest(okArm), at);
      emitArg(OP_LOAD_LOCAL, tmp, at);
      emitArg(OP_CALL, 1, at);
      nextArm = emitJump(OP_JUMP_IF_FALSE_POP, at);
      // The first binding takes the payload; a Result has no further fields.
      for (size_t b = 0; b < arm.Bindings.size(); b++) {
        if (b == 0) {
          emitArg(OP_LOAD_LOCAL, tmp, at);
          emitConst(runtime::Str(okArm ? "val" : "err"), at);
          emit(OP_GET_FIELD, at);
        } else {
          emit(OP_NULL, at);
        }
        emitArg(OP_STORE_LOCAL, declareLocal(arm.Bindings[b], false, false), at);
      }
    } else if (!arm.Bindings.empty()) {
      emitArg(OP_LOAD_LOCAL, tmp, at);
      emitConst(runtime::Str("_tag"), at);
      emit(OP_GET_FIELD, at);
      emitConst(runtime::Str(patternToTagString(arm.Pattern)), at);
      emit(OP_EQ, at);
      nextArm = emitJump(OP_JUMP_IF_FALSE_POP, at);
      for (const std::string& b : arm.Bindings) {
        emitArg(OP_LOAD_LOCAL, tmp, at);
        // The binding's name is also the field's name, so a binding r reads the field r.
        emitConst(runtime::Str(b), at);
        emit(OP_GET_FIELD, at);
        emitArg(OP_STORE_LOCAL, declareLocal(b, false, false), at);
      }
    } else {
      emitArg(OP_LOAD_LOCAL, tmp, at);
      // Without bindings the pattern is an ordinary expression compared with OP_EQ; a bare `Ok`
      // also comes here.
      compileExpr(arm.Pattern);
      emit(OP_EQ, at);
      nextArm = emitJump(OP_JUMP_IF_FALSE_POP, at);
    }
    compileBlockValue(arm.Body);
    endJumps.push_back(emitJump(OP_JUMP, at));
    patchJump(nextArm);
  }
  // With no wildcard at the end, failing the last test falls through to here, so unit becomes the
  // value of the match. The end jumps are patched after it, so a matched arm keeps its own value
  // alone.
  if (!m->Arms.back().IsWildcard) emit(OP_UNIT, pos);
  for (size_t j : endJumps) patchJump(j);
}

}  // namespace vorn::compile
