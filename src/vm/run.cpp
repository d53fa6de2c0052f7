// The instruction loop: one handler per opcode, reached through a table of label
// addresses. It is instantiated twice, without and with the debugger hook, so that a
// machine without a debugger pays nothing for it.
//
// Stack rule: the value stack may move whenever it grows (Push, Reserve, calls), so no
// reference into it is held across such a step; values are addressed by index.
// Before anything that can fail or look at the frame's position (errors, calls, the
// debugger, leaving a frame) the loop stores its local `ip` back into the frame.
#include <new>
#include <string>
#include <utility>

#include "runtime/errors.h"
#include "runtime/iter.h"
#include "vm/ops.h"
#include "vm/vm.h"

namespace vorn::vm {

using runtime::MakeError;

namespace {

// The text of a name operand; the code generator pushes names as str constants.
std::string NameText(const Value& v) { return v.IsStr() ? std::string(v.S()) : v.String(); }

// Stores v into a slot; a slot without an object is overwritten in place.
inline void Put(Value& slot, Value&& v) {
  // Constructing over the slot skips the release step, which is sound here because a slot without
  // an object owns nothing. The assignment below lets go of the old object.
  if (slot.Obj() == nullptr) {
    new (&slot) Value(std::move(v));
  } else {
    slot = std::move(v);
  }
}

inline bool Truthy(const Value& v) { return v.IsBool() ? v.B() : v.IsTruthy(); }

// Turns a three-way result c into the answer for one ordering opcode; GTE is the default case.
// With c = 0, LTE and GTE hold while LT and GT do not.
bool CompareHolds(int op, int c) {
  switch (op) {
    case compile::OP_LT:
      return c < 0;
    case compile::OP_LTE:
      return c <= 0;
    case compile::OP_GT:
      return c > 0;
    default:
      return c >= 0;
  }
}

}  // namespace

uint16_t VM::Truncated(Frame& f, size_t* ip) {
  // The position goes into the frame first because Errf builds its stack trace from it.
  f.ip = *ip;
  // The first fatal error is kept; Underflow follows the same rule.
  if (!fatal_) fatal_ = Errf("truncated operand at ip " + std::to_string(*ip));
  *ip = f.chunk()->Code.size();
  return 0;
}

// Executes from the innermost frame, which RunFunc has already entered, until the last frame
// returns or something fails. A failing run leaves its frames in place, so that DebugFailure can
// still inspect them; RunFunc then restores the depth count.
template <bool kDebug>
Outcome VM::Run() {
  Frame* f;
  const uint8_t* code;
  size_t len;
  size_t ip;
  const Value* consts;
  size_t nconsts;
  size_t slots;   // the frame's first local slot
  size_t nslots;  // and their number
  size_t work;    // the frame's first working value

// Reloads the local copies of the frame's state. It must follow any change to frames_: entering a
// frame may move the array, and leaving one destroys the frame f points to.
#define LOAD_FRAME()                   \
  do {                                 \
    f = &frames_.back();               \
    code = f->chunk()->Code.data();    \
    len = f->chunk()->Code.size();     \
    ip = f->ip;                        \
    consts = f->chunk()->Consts.data(); \
    nconsts = f->chunk()->Consts.size(); \
    slots = f->slots;                  \
    nslots = SlotCount(f->chunk());    \
    work = slots + nslots;             \
  } while (0)
// By the time a handler saves it, ip is past the opcode and any operand read, and FrameLocOf looks
// up Lines[ip - 1]. A CALL at 10 with its operand at 11 and 12 saves 13 and reports the line of
// byte 12.
#define SAVE_IP() (f->ip = ip)
// Operands are two bytes, high byte first: 0x01 0x02 reads as 258. ip moves past them before the
// value is used.
#define READ_U16()                                                                      \
  (ip + 2 <= len ? (ip += 2, static_cast<uint16_t>((code[ip - 2] << 8) | code[ip - 1])) \
                 : Truncated(*f, &ip))
// Stops before doing anything when the operand just read was cut off.
#define STOP_IF_FATAL()                 \
  do {                                  \
    if (fatal_) return WrapErr(fatal_); \
  } while (0)
// Guarantees k working values above the locals. On a shortage Underflow pads with nulls and sets
// fatal_, so the handler can finish and the next DISPATCH ends the run, unless the handler fails
// first. Padding may move the stack, so this comes before taking any reference into it.
#define NEED(k)                          \
  do {                                   \
    if (sp_ - work < (k)) [[unlikely]] { \
      SAVE_IP();                         \
      Underflow(k);                      \
    }                                    \
  } while (0)
#define FAIL(msg)              \
  do {                         \
    SAVE_IP();                 \
    return Outcome(Errf(msg)); \
  } while (0)
// WrapErr adds this machine's stack trace to an error that has none, and passes exit signals and
// errors already traced through unchanged.
#define FAIL_WITH(err)            \
  do {                            \
    SAVE_IP();                    \
    return Outcome(WrapErr(err)); \
  } while (0)
// Counts down from the top of the stack, so its meaning shifts with sp_: after one pop, TOP(0) is
// the value that was TOP(1). Binary handlers use this to drop the right operand and write the
// result over the left one.
#define TOP(i) stack_[sp_ - 1 - (i)]
// Checks that run between instructions, then the jump to the next opcode's handler.
#define DISPATCH()                           \
  do {                                       \
    if (fatal_) [[unlikely]]                 \
      goto fatal;                            \
    if (env_->ContextDone()) [[unlikely]]    \
      goto cancelled;                        \
    if (ip >= len) [[unlikely]]              \
      goto past_end;                         \
    if constexpr (kDebug) {                  \
      SAVE_IP();                             \
      DebugCheck(*f);                        \
    }                                        \
    op = code[ip++];                         \
    if (op >= compile::kNumOps) [[unlikely]] \
      goto unknown;                          \
    goto* kJump[op];                         \
  } while (0)
#define OPCODE(name) L_##name:
// Leaves the current frame with a result. ReturnFrom gives true when the run is over, either
// because this was the last frame or because a deferred call failed. Otherwise the result is on
// the caller's stack and execution resumes at the ip which the caller saved.
#define LEAVE(result)                               \
  do {                                              \
    SAVE_IP();                                      \
    Outcome done_;                                  \
    if (ReturnFrom((result), &done_)) return done_; \
    LOAD_FRAME();                                   \
  } while (0)

  // Each handler ends by dispatching the next instruction itself, so every opcode has
  // its own indirect jump for the branch predictor to learn.
  static const void* const kJump[] = {
#define VORN_OP_LABEL(name, width) &&L_##name,
      VORN_OPCODES(VORN_OP_LABEL)
#undef VORN_OP_LABEL
  };
  // DISPATCH checks an opcode against kNumOps alone, so the table needs exactly that many entries
  // to keep the lookup in bounds.
  static_assert(sizeof(kJump) / sizeof(kJump[0]) == compile::kNumOps);
  // Keeps its value until the next DISPATCH, which lets handlers shared by several opcodes tell
  // them apart.
  uint8_t op;

  LOAD_FRAME();
  DISPATCH();

// Running off the end of the code returns unit. A forward jump beyond the end arrives here too.
past_end:
  LEAVE(runtime::Unit());
  DISPATCH();
fatal:
  SAVE_IP();
  return Outcome(WrapErr(fatal_));
// Returned without a trace from this frame, so ip need not be saved.
cancelled:
  return Outcome(MakeError(env_->ContextErr()));

  // Every handler is a block followed by its own dispatch, so that the block's locals
  // are destroyed before the computed jump leaves it (a computed goto runs no
  // destructors).
  OPCODE(LOAD_CONST) {
    const uint16_t k = READ_U16();
    // Needed before the range check: a cut-off operand reads as 0, which could pass as a valid
    // index.
    STOP_IF_FATAL();
    if (k >= nconsts) FAIL("const index " + std::to_string(k) + " out of range");
    Push(consts[k]);
  }
  DISPATCH();

  OPCODE(LOAD_LOCAL) {
    const uint16_t i = READ_U16();
    STOP_IF_FATAL();
    // Without this bound an index could reach past the locals into the frame's working values.
    if (i >= nslots) FAIL("local index " + std::to_string(i) + " out of range");
    Push(stack_[slots + i]);
  }
  DISPATCH();

  OPCODE(STORE_LOCAL) {
    const uint16_t i = READ_U16();
    STOP_IF_FATAL();
    if (i >= nslots) FAIL("local index " + std::to_string(i) + " out of range");
    NEED(1);
    --sp_;
    Put(stack_[slots + i], std::move(stack_[sp_]));
  }
  DISPATCH();

  OPCODE(LOAD_GLOBAL) {
    NEED(1);
    const Value name = std::move(stack_[--sp_]);
    Value v;
    // LoadGlobal looks for a variable first and then for a type of that name, so this fails when
    // both are absent.
    if (!LoadGlobal(name, &v)) FAIL("undefined name " + runtime::QuoteString(NameText(name)));
    Push(std::move(v));
  }
  DISPATCH();

  OPCODE(STORE_GLOBAL) {
    NEED(2);
    // The name lies on top with the value below it.
    const Value name = std::move(stack_[--sp_]);
    Value v = std::move(stack_[--sp_]);
    CachedCell(name, true)->Store(std::move(v));
  }
  DISPATCH();

  OPCODE(POP) {
    NEED(1);
    // Overwriting the slot, rather than just lowering sp_, releases any object the value held.
    stack_[--sp_] = Value();
  }
  DISPATCH();

  OPCODE(TRUE) { Push(runtime::Bool(true)); }
  DISPATCH();

  OPCODE(FALSE) { Push(runtime::Bool(false)); }
  DISPATCH();

  OPCODE(NULL) { Push(Value()); }
  DISPATCH();

  OPCODE(UNIT) { Push(runtime::Unit()); }
  DISPATCH();

  OPCODE(ADD)
  OPCODE(SUB)
  OPCODE(MUL) {
    NEED(2);
    Value& a = TOP(1);
    const Value& b = TOP(0);
    // Fast path for two ints. With 7 and 2 on the stack, SUB writes 5 over the 7 and lowers sp_.
    // Neither slot owns an object, so overwriting one and abandoning the other releases nothing.
    if (a.IsInt() && b.IsInt()) {
      const int64_t x = a.I(), y = b.I();
      new (&a) Value(runtime::Int(op == compile::OP_ADD   ? addInt(x, y)
                                  : op == compile::OP_SUB ? subInt(x, y)
                                                          : mulInt(x, y)));
      --sp_;
    } else if (a.IsFloat() && b.IsFloat()) {
      const double x = a.F(), y = b.F();
      new (&a) Value(runtime::Float(op == compile::OP_ADD   ? x + y
                                    : op == compile::OP_SUB ? x - y
                                                            : x * y));
      --sp_;
    } else {
      // Mixed numbers, strings and unsupported kinds end up here. The result is held in r until
      // the right operand is popped, since a and b still refer to the stack during the call.
      Outcome r = op == compile::OP_ADD   ? binAdd(a, b)
                  : op == compile::OP_SUB ? binNum(a, b, NumOp::kSub)
                                          : binNum(a, b, NumOp::kMul);
      if (!r.ok()) FAIL_WITH(r.err);
      stack_[--sp_] = Value();
      TOP(0) = std::move(r.value);
    }
  }
  DISPATCH();

  OPCODE(DIV)
  OPCODE(MOD) {
    NEED(2);
    Outcome r = op == compile::OP_DIV ? div(TOP(1), TOP(0)) : mod(TOP(1), TOP(0));
    if (!r.ok()) FAIL_WITH(r.err);
    stack_[--sp_] = Value();
    TOP(0) = std::move(r.value);
  }
  DISPATCH();

  OPCODE(NEG) {
    NEED(1);
    Outcome r = neg(TOP(0));
    if (!r.ok()) FAIL_WITH(r.err);
    TOP(0) = std::move(r.value);
  }
  DISPATCH();

  OPCODE(NOT) {
    NEED(1);
    TOP(0) = runtime::Bool(!TOP(0).IsTruthy());
  }
  DISPATCH();

  OPCODE(EQ)
  OPCODE(NEQ) {
    NEED(2);
    // Compared before the pop, which clears the right operand.
    const bool eq = runtime::Equal(TOP(1), TOP(0));
    stack_[--sp_] = Value();
    TOP(0) = runtime::Bool(op == compile::OP_EQ ? eq : !eq);
  }
  DISPATCH();

  OPCODE(LT)
  OPCODE(LTE)
  OPCODE(GT)
  OPCODE(GTE) {
    NEED(2);
    const Value& a = TOP(1);
    const Value& b = TOP(0);
    if (a.IsInt() && b.IsInt()) {
      const int c = a.I() < b.I() ? -1 : (a.I() > b.I() ? 1 : 0);
      --sp_;
      new (&TOP(0)) Value(runtime::Bool(CompareHolds(op, c)));
    } else {
      int c;
      if (HostErr e = compare(a, b, &c)) FAIL_WITH(e);
      stack_[--sp_] = Value();
      TOP(0) = runtime::Bool(CompareHolds(op, c));
    }
  }
  DISPATCH();

  OPCODE(NULL_COALESCE) {
    NEED(2);
    // The right operand has already been evaluated and is dropped unless the left one is null;
    // false and 0 on the left are kept.
    Value b = std::move(stack_[--sp_]);
    if (TOP(0).IsNull()) TOP(0) = std::move(b);
  }
  DISPATCH();

  OPCODE(JUMP)
  OPCODE(JUMP_IF_FALSE)
  OPCODE(JUMP_IF_TRUE)
  OPCODE(JUMP_IF_FALSE_POP)
  OPCODE(JUMP_IF_TRUE_POP) {
    // The offset is signed and counts from the byte after the operand. For a jump at 10, ip is 13
    // here, so the bytes 0xFF 0xF3 (-13) lead back to 0.
    const int16_t offset = static_cast<int16_t>(READ_U16());
    bool jump = true;
    if (op != compile::OP_JUMP) {
      NEED(1);
      const bool truthy = Truthy(TOP(0));
      jump =
          (op == compile::OP_JUMP_IF_TRUE || op == compile::OP_JUMP_IF_TRUE_POP) ? truthy : !truthy;
      // The variants without POP leave the tested value on the stack, whether or not the jump is
      // taken.
      if (op == compile::OP_JUMP_IF_FALSE_POP || op == compile::OP_JUMP_IF_TRUE_POP) {
        stack_[--sp_] = Value();
      }
    }
    if (jump) {
      const int64_t target = static_cast<int64_t>(ip) + offset;
      if (target < 0) FAIL("jump target " + std::to_string(target) + " out of range");
      ip = static_cast<size_t>(target);
    }
  }
  DISPATCH();

  OPCODE(CALL) {
    // The stack holds the callee and then its n arguments, so the callee is at sp_ - n - 1.
    const size_t n = READ_U16();
    NEED(n + 1);
    SAVE_IP();
    HostErr err;
    const CallResult r = Call(sp_ - n - 1, n, &err);
    if (r == CallResult::kError) return Outcome(err);
    // A bytecode function has only been entered so far, so the loop switches to its frame. For
    // kValue the result has already replaced the callee and arguments, and this frame carries on.
    if (r == CallResult::kFrame) LOAD_FRAME();
  }
  DISPATCH();

  OPCODE(RETURN) {
    // A frame with no working value returns unit. The result is taken off the stack first because
    // ReturnFrom cuts the stack down.
    Value result = sp_ > work ? std::move(stack_[--sp_]) : runtime::Unit();
    LEAVE(std::move(result));
  }
  DISPATCH();

  OPCODE(DEFER) {
    const size_t n = READ_U16();
    NEED(n + 1);
    const size_t c = sp_ - n - 1;
    // Callee and arguments are captured now, but the call waits for ReturnFrom, which runs
    // deferred calls last to first.
    DeferredCall d{std::move(stack_[c]), {}};
    d.args.reserve(n);
    for (size_t i = c + 1; i < sp_; ++i) d.args.push_back(std::move(stack_[i]));
    sp_ = c;
    if (!f->defers) f->defers = std::make_unique<std::vector<DeferredCall>>();
    f->defers->push_back(std::move(d));
  }
  DISPATCH();

  OPCODE(MAKE_LIST) {
    const size_t n = READ_U16();
    NEED(n);
    std::vector<Value> items;
    items.reserve(n);
    for (size_t i = sp_ - n; i < sp_; ++i) items.push_back(std::move(stack_[i]));
    sp_ -= n;
    Push(runtime::List(std::move(items)));
  }
  DISPATCH();

  OPCODE(MAKE_MAP) {
    const size_t n = READ_U16();
    // The operands are n pairs, each key below its value.
    NEED(2 * n);
    Value m = runtime::NewMap(n);
    runtime::MapObj* map = m.AsMap();
    for (size_t i = sp_ - 2 * n; i < sp_; i += 2) {
      const Value& key = stack_[i];
      if (key.IsStr()) {
        // The map is not yet reachable from anywhere else, so it can be filled without its lock.
        map->SetUnlocked(key, std::move(stack_[i + 1]));
      } else {
        map->SetUnlocked(runtime::Str(key.String()), std::move(stack_[i + 1]));
      }
    }
    // The values were moved out but the keys still sit on the stack, so the range is cut rather
    // than skipped by lowering sp_.
    Cut(sp_ - 2 * n);
    Push(std::move(m));
  }
  DISPATCH();

  OPCODE(MAKE_STRUCT) {
    const size_t n = READ_U16();
    NEED(2 * n + 1);
    // The type name lies above the n name and value pairs. Its slot is cleared by hand because the
    // later Cut starts below it.
    std::string type = NameText(stack_[--sp_]);
    stack_[sp_] = Value();
    std::vector<std::pair<std::string, Value>> fields;
    std::vector<std::string> order;
    fields.reserve(n);
    order.reserve(n);
    for (size_t i = sp_ - 2 * n; i < sp_; i += 2) {
      order.push_back(NameText(stack_[i]));
      fields.emplace_back(order.back(), std::move(stack_[i + 1]));
    }
    Cut(sp_ - 2 * n);
    Push(runtime::Struct(std::move(type), std::move(fields), std::move(order)));
  }
  DISPATCH();

  OPCODE(GET_INDEX) {
    NEED(2);
    Outcome r = getIndex(TOP(1), TOP(0));
    if (!r.ok()) FAIL_WITH(r.err);
    stack_[--sp_] = Value();
    TOP(0) = std::move(r.value);
  }
  DISPATCH();

  OPCODE(SET_INDEX) {
    NEED(3);
    // From the bottom the operands are container, index, value. Nothing is pushed back.
    if (HostErr e = setIndex(TOP(2), TOP(1), std::move(TOP(0)))) FAIL_WITH(e);
    Cut(sp_ - 3);
  }
  DISPATCH();

  OPCODE(GET_FIELD) {
    NEED(2);
    const Value& name = TOP(0);
    // The text made by String() is a temporary that lives until the end of this statement, long
    // enough for the string_view passed to getField.
    Outcome r = name.IsStr() ? getField(TOP(1), name.S()) : getField(TOP(1), name.String());
    if (!r.ok()) FAIL_WITH(r.err);
    stack_[--sp_] = Value();
    TOP(0) = std::move(r.value);
  }
  DISPATCH();

  OPCODE(SET_FIELD) {
    NEED(3);
    const Value& name = TOP(0);
    // The order differs from SET_INDEX: the name is on top, the value below it and the target at
    // the bottom.
    HostErr e = name.IsStr() ? setField(TOP(2), name.S(), std::move(TOP(1)))
                             : setField(TOP(2), name.String(), std::move(TOP(1)));
    if (e) FAIL_WITH(e);
    Cut(sp_ - 3);
  }
  DISPATCH();

  OPCODE(TRY_Q) {
    NEED(1);
    // r keeps the Result alive while res points into it.
    const Value r = std::move(stack_[--sp_]);
    if (!r.IsResult()) {
      FAIL(std::string("? on non-Result (got ") + r.KindName() +
           ") \u2014 use Ok/Err or a fallible call");
    }
    const runtime::ResultObj* res = r.AsResult();
    if (res->ok) {
      Push(res->val);
    } else {
      // FrameLocOf reads the saved ip, so it must be current for the error to carry the line of
      // this instruction.
      SAVE_IP();
      const FrameLoc loc = FrameLocOf(*f);
      Value e = res->err;
      if (!loc.File.empty() && loc.Line > 0) {
        e = runtime::ErrorWithLocation(
            e, loc.File + ":" + std::to_string(loc.Line) + " in " + loc.Func);
      }
      // An Err ends the current function early, through the same path as RETURN, so its deferred
      // calls still run.
      LEAVE(runtime::Err(std::move(e)));
    }
  }
  DISPATCH();

  OPCODE(WRAP_RESULT) {
    NEED(1);
    Value& v = TOP(0);
    // An Error struct becomes an Err, an existing Result is left as it is to avoid wrapping it
    // twice, and other values become Ok.
    if (v.IsStruct() && v.AsStruct()->TypeName() == "Error") {
      v = runtime::Err(std::move(v));
    } else if (!v.IsResult()) {
      v = runtime::Ok(std::move(v));
    }
  }
  DISPATCH();

  OPCODE(ITER_NEW) {
    NEED(1);
    runtime::Ref<runtime::IterObj> it;
    std::string err;
    if (!runtime::AsIter(TOP(0), &it, &err)) FAIL_WITH(MakeError(err));
    TOP(0) = runtime::MakeIter(std::move(it));
  }
  DISPATCH();

  OPCODE(ITER_NEXT) {
    NEED(1);
    // The iterator is consumed and not pushed back. The stack then receives the item and true, or
    // just false at the end, so the code after this must expect one value fewer in the second
    // case.
    const Value iter = std::move(stack_[--sp_]);
    runtime::Ref<runtime::IterObj> it;
    std::string err;
    if (!runtime::AsIter(iter, &it, &err)) FAIL_WITH(MakeError(err));
    Value x;
    if (it->Next(&x)) {
      Push(std::move(x));
      Push(runtime::Bool(true));
    } else {
      Push(runtime::Bool(false));
    }
  }
  DISPATCH();

  OPCODE(CONCAT) {
    NEED(2);
    Outcome r = concatText(TOP(1), TOP(0));
    if (!r.ok()) FAIL_WITH(r.err);
    stack_[--sp_] = Value();
    TOP(0) = std::move(r.value);
  }
  DISPATCH();

  OPCODE(CLOSE) {
    const size_t n = READ_U16();
    NEED(n + 1);
    std::vector<Value> captured;
    captured.reserve(n);
    for (size_t i = sp_ - n; i < sp_; ++i) {
      Value copy;
      std::string err;
      // Captured values are deep copies, so the closure does not share mutable state with the
      // variables it was made from. A failed copy ends the instruction before the operands are
      // removed.
      if (!runtime::DeepCopyChecked(stack_[i], &copy, &err)) FAIL_WITH(MakeError(err));
      captured.push_back(std::move(copy));
    }
    Cut(sp_ - n);
    const Value tmpl = std::move(stack_[--sp_]);
    if (!tmpl.IsFn()) FAIL("CLOSE expects function");
    const runtime::FuncObj* src = tmpl.AsFunc();
    // A new function object is built so that the template stays unchanged: chunk, type info and
    // environment come from it, the upvalues are the closure's own. EnterFrame puts these after
    // the parameters, so with arity 2 the first lands in slot 2.
    runtime::Ref<runtime::FuncObj> fn = runtime::MakeRef<runtime::FuncObj>();
    fn->name = src->name;
    fn->arity = src->arity;
    fn->chunk = src->chunk;
    fn->type_info = src->type_info;
    fn->env = src->env;
    fn->upvalues = std::move(captured);
    Push(runtime::Func(std::move(fn)));
  }
  DISPATCH();

  // These opcodes have table entries but no behaviour here, so they share the unknown-opcode
  // error. No operand was read, which makes ip - 1 the opcode's own position.
  OPCODE(AND)
  OPCODE(OR)
unknown:
  FAIL(std::string("unknown opcode ") + compile::OpName(op) + " at ip " + std::to_string(ip - 1));

#undef LOAD_FRAME
#undef SAVE_IP
#undef READ_U16
#undef STOP_IF_FATAL
#undef NEED
#undef FAIL
#undef FAIL_WITH
#undef TOP
#undef LEAVE
#undef DISPATCH
#undef OPCODE
}

// The template is defined in this source file but called from RunFunc in another, so both forms
// must be instantiated explicitly for the program to link.
template Outcome VM::Run<false>();
template Outcome VM::Run<true>();

}  // namespace vorn::vm
