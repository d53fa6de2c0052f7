// The instruction loop. One switch over the opcode byte, instantiated twice: without
// and with the debugger hook, so a machine without a debugger pays nothing for it.
//
// Stack rule: the value stack may move whenever it grows (Push, Reserve, calls), so no
// reference into it is held across such a step; values are addressed by index.
// Before anything that can fail or look at the frame's position (errors, calls, the
// debugger, leaving a frame) the loop stores its local `ip` back into the frame.
#include <string>
#include <utility>

#include "runtime/errors.h"
#include "runtime/iter.h"
#include "vm/ops.h"
#include "vm/vm.h"

namespace vorn::vm {

using runtime::Kind;
using runtime::MakeError;

namespace {

// The text of a name operand; the code generator pushes names as str constants.
std::string NameText(const Value& v) { return v.IsStr() ? std::string(v.S()) : v.String(); }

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
  f.ip = *ip;
  if (!fatal_) fatal_ = Errf("truncated operand at ip " + std::to_string(*ip));
  *ip = f.chunk->Code.size();
  return 0;
}

template <bool kDebug>
Outcome VM::Run() {
  Frame* f;
  const uint8_t* code;
  size_t len;
  size_t ip;
  const Value* consts;
  size_t nconsts;

#define LOAD_FRAME()                      \
  do {                                    \
    f = &frames_.back();                  \
    code = f->chunk->Code.data();         \
    len = f->chunk->Code.size();          \
    ip = f->ip;                           \
    consts = f->chunk->Consts.data();     \
    nconsts = f->chunk->Consts.size();    \
  } while (0)
#define SAVE_IP() (f->ip = ip)
#define READ_U16()                                                                     \
  (ip + 2 <= len ? (ip += 2, static_cast<uint16_t>((code[ip - 2] << 8) | code[ip - 1])) \
                 : Truncated(*f, &ip))
// Stops before doing anything when the operand just read was cut off.
#define STOP_IF_FATAL()                 \
  do {                                  \
    if (fatal_) return WrapErr(fatal_); \
  } while (0)
#define NEED(k)                              \
  do {                                       \
    if (sp_ - f->work < (k)) [[unlikely]] {  \
      SAVE_IP();                             \
      Underflow(k);                          \
    }                                        \
  } while (0)
#define FAIL(msg)                 \
  do {                            \
    SAVE_IP();                    \
    return Outcome(Errf(msg));    \
  } while (0)
#define FAIL_WITH(err)               \
  do {                               \
    SAVE_IP();                       \
    return Outcome(WrapErr(err));    \
  } while (0)
#define TOP(i) stack_[sp_ - 1 - (i)]
#define LEAVE(result)                          \
  do {                                         \
    SAVE_IP();                                 \
    Outcome done_;                             \
    if (ReturnFrom((result), &done_)) return done_; \
    LOAD_FRAME();                              \
  } while (0)

  LOAD_FRAME();
  for (;;) {
    if (env_->ContextDone()) [[unlikely]] {
      return Outcome(MakeError(env_->ContextErr()));
    }
    if (ip >= len) [[unlikely]] {
      LEAVE(runtime::Unit());
      continue;
    }
    if constexpr (kDebug) {
      SAVE_IP();
      DebugCheck(*f);
    }
    const uint8_t op = code[ip++];
    switch (op) {
      case compile::OP_LOAD_CONST: {
        const uint16_t k = READ_U16();
        STOP_IF_FATAL();
        if (k >= nconsts) FAIL("const index " + std::to_string(k) + " out of range");
        Push(consts[k]);
        break;
      }
      case compile::OP_LOAD_LOCAL: {
        const uint16_t i = READ_U16();
        STOP_IF_FATAL();
        if (i >= f->work - f->slots) FAIL("local index " + std::to_string(i) + " out of range");
        Push(stack_[f->slots + i]);
        break;
      }
      case compile::OP_STORE_LOCAL: {
        const uint16_t i = READ_U16();
        STOP_IF_FATAL();
        if (i >= f->work - f->slots) FAIL("local index " + std::to_string(i) + " out of range");
        NEED(1);
        stack_[f->slots + i] = std::move(stack_[--sp_]);
        break;
      }
      case compile::OP_LOAD_GLOBAL: {
        NEED(1);
        const Value name = std::move(stack_[--sp_]);
        if (runtime::Env::GlobalCell* cell = CachedCell(name, false)) {
          Value v;
          bool bound;
          {
            std::lock_guard<runtime::SpinLock> g(cell->mu);
            bound = cell->bound;
            if (bound) v = cell->value;
          }
          if (bound) {
            Push(std::move(v));
            break;
          }
        }
        const std::string text = NameText(name);
        if (runtime::Ref<runtime::TypeInfo> t = env_->GetType(text)) {
          Push(runtime::TypeInfoValue(std::move(t)));
          break;
        }
        FAIL("undefined name " + runtime::QuoteString(text));
      }
      case compile::OP_STORE_GLOBAL: {
        NEED(2);
        const Value name = std::move(stack_[--sp_]);
        Value v = std::move(stack_[--sp_]);
        CachedCell(name, true)->Store(std::move(v));
        break;
      }
      case compile::OP_POP:
        NEED(1);
        stack_[--sp_] = Value();
        break;
      case compile::OP_TRUE:
        Push(runtime::Bool(true));
        break;
      case compile::OP_FALSE:
        Push(runtime::Bool(false));
        break;
      case compile::OP_NULL:
        Push(Value());
        break;
      case compile::OP_UNIT:
        Push(runtime::Unit());
        break;
      case compile::OP_ADD:
      case compile::OP_SUB:
      case compile::OP_MUL: {
        NEED(2);
        Value& a = TOP(1);
        const Value& b = TOP(0);
        if (a.IsInt() && b.IsInt()) {
          const int64_t x = a.I(), y = b.I();
          a = runtime::Int(op == compile::OP_ADD   ? addInt(x, y)
                           : op == compile::OP_SUB ? subInt(x, y)
                                                   : mulInt(x, y));
          --sp_;
          break;
        }
        if (a.IsFloat() && b.IsFloat()) {
          const double x = a.F(), y = b.F();
          a = runtime::Float(op == compile::OP_ADD ? x + y : op == compile::OP_SUB ? x - y : x * y);
          --sp_;
          break;
        }
        Outcome r = op == compile::OP_ADD   ? binAdd(a, b)
                    : op == compile::OP_SUB ? binNum(a, b, NumOp::kSub)
                                            : binNum(a, b, NumOp::kMul);
        if (!r.ok()) FAIL_WITH(r.err);
        stack_[--sp_] = Value();
        TOP(0) = std::move(r.value);
        break;
      }
      case compile::OP_DIV:
      case compile::OP_MOD: {
        NEED(2);
        Outcome r = op == compile::OP_DIV ? div(TOP(1), TOP(0)) : mod(TOP(1), TOP(0));
        if (!r.ok()) FAIL_WITH(r.err);
        stack_[--sp_] = Value();
        TOP(0) = std::move(r.value);
        break;
      }
      case compile::OP_NEG: {
        NEED(1);
        Outcome r = neg(TOP(0));
        if (!r.ok()) FAIL_WITH(r.err);
        TOP(0) = std::move(r.value);
        break;
      }
      case compile::OP_NOT:
        NEED(1);
        TOP(0) = runtime::Bool(!TOP(0).IsTruthy());
        break;
      case compile::OP_EQ:
      case compile::OP_NEQ: {
        NEED(2);
        const bool eq = runtime::Equal(TOP(1), TOP(0));
        stack_[--sp_] = Value();
        TOP(0) = runtime::Bool(op == compile::OP_EQ ? eq : !eq);
        break;
      }
      case compile::OP_LT:
      case compile::OP_LTE:
      case compile::OP_GT:
      case compile::OP_GTE: {
        NEED(2);
        int c;
        const Value& a = TOP(1);
        const Value& b = TOP(0);
        if (a.IsInt() && b.IsInt()) {
          c = a.I() < b.I() ? -1 : (a.I() > b.I() ? 1 : 0);
        } else if (HostErr e = compare(a, b, &c)) {
          FAIL_WITH(e);
        }
        stack_[--sp_] = Value();
        TOP(0) = runtime::Bool(CompareHolds(op, c));
        break;
      }
      case compile::OP_NULL_COALESCE: {
        NEED(2);
        Value b = std::move(stack_[--sp_]);
        if (TOP(0).IsNull()) TOP(0) = std::move(b);
        break;
      }
      case compile::OP_JUMP:
      case compile::OP_JUMP_IF_FALSE:
      case compile::OP_JUMP_IF_TRUE:
      case compile::OP_JUMP_IF_FALSE_POP:
      case compile::OP_JUMP_IF_TRUE_POP: {
        const int16_t offset = static_cast<int16_t>(READ_U16());
        bool jump = true;
        if (op != compile::OP_JUMP) {
          NEED(1);
          const bool truthy = TOP(0).IsTruthy();
          jump = (op == compile::OP_JUMP_IF_TRUE || op == compile::OP_JUMP_IF_TRUE_POP) ? truthy
                                                                                       : !truthy;
          if (op == compile::OP_JUMP_IF_FALSE_POP || op == compile::OP_JUMP_IF_TRUE_POP) {
            stack_[--sp_] = Value();
          }
        }
        if (jump) {
          const int64_t target = static_cast<int64_t>(ip) + offset;
          if (target < 0) FAIL("jump target " + std::to_string(target) + " out of range");
          ip = static_cast<size_t>(target);
        }
        break;
      }
      case compile::OP_CALL: {
        const size_t n = READ_U16();
        NEED(n + 1);
        SAVE_IP();
        HostErr err;
        switch (Call(sp_ - n - 1, n, &err)) {
          case CallResult::kError:
            return Outcome(err);
          case CallResult::kFrame:
            LOAD_FRAME();
            break;
          case CallResult::kValue:
            break;
        }
        break;
      }
      case compile::OP_RETURN: {
        Value result = sp_ > f->work ? std::move(stack_[--sp_]) : runtime::Unit();
        LEAVE(std::move(result));
        break;
      }
      case compile::OP_DEFER: {
        const size_t n = READ_U16();
        NEED(n + 1);
        const size_t c = sp_ - n - 1;
        DeferredCall d{std::move(stack_[c]), {}};
        d.args.reserve(n);
        for (size_t i = c + 1; i < sp_; ++i) d.args.push_back(std::move(stack_[i]));
        sp_ = c;
        if (!f->defers) f->defers = std::make_unique<std::vector<DeferredCall>>();
        f->defers->push_back(std::move(d));
        break;
      }
      case compile::OP_MAKE_LIST: {
        const size_t n = READ_U16();
        NEED(n);
        std::vector<Value> items;
        items.reserve(n);
        for (size_t i = sp_ - n; i < sp_; ++i) items.push_back(std::move(stack_[i]));
        sp_ -= n;
        Push(runtime::List(std::move(items)));
        break;
      }
      case compile::OP_MAKE_MAP: {
        const size_t n = READ_U16();
        NEED(2 * n);
        Value m = runtime::NewMap();
        runtime::MapObj* map = m.AsMap();
        for (size_t i = sp_ - 2 * n; i < sp_; i += 2) {
          const Value& key = stack_[i];
          if (key.IsStr()) {
            map->SetUnlocked(key, std::move(stack_[i + 1]));
          } else {
            map->SetUnlocked(runtime::Str(key.String()), std::move(stack_[i + 1]));
          }
        }
        Cut(sp_ - 2 * n);
        Push(std::move(m));
        break;
      }
      case compile::OP_MAKE_STRUCT: {
        const size_t n = READ_U16();
        NEED(2 * n + 1);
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
        break;
      }
      case compile::OP_GET_INDEX: {
        NEED(2);
        Outcome r = getIndex(TOP(1), TOP(0));
        if (!r.ok()) FAIL_WITH(r.err);
        stack_[--sp_] = Value();
        TOP(0) = std::move(r.value);
        break;
      }
      case compile::OP_SET_INDEX: {
        NEED(3);
        if (HostErr e = setIndex(TOP(2), TOP(1), std::move(TOP(0)))) FAIL_WITH(e);
        Cut(sp_ - 3);
        break;
      }
      case compile::OP_GET_FIELD: {
        NEED(2);
        const Value& name = TOP(0);
        Outcome r = name.IsStr() ? getField(TOP(1), name.S()) : getField(TOP(1), name.String());
        if (!r.ok()) FAIL_WITH(r.err);
        stack_[--sp_] = Value();
        TOP(0) = std::move(r.value);
        break;
      }
      case compile::OP_SET_FIELD: {
        NEED(3);
        const Value& name = TOP(0);
        HostErr e = name.IsStr() ? setField(TOP(2), name.S(), std::move(TOP(1)))
                                 : setField(TOP(2), name.String(), std::move(TOP(1)));
        if (e) FAIL_WITH(e);
        Cut(sp_ - 3);
        break;
      }
      case compile::OP_TRY_Q: {
        NEED(1);
        const Value r = std::move(stack_[--sp_]);
        if (!r.IsResult()) {
          FAIL(std::string("? on non-Result (got ") + r.KindName() +
               ") \u2014 use Ok/Err or a fallible call");
        }
        const runtime::ResultObj* res = r.AsResult();
        if (res->ok) {
          Push(res->val);
          break;
        }
        SAVE_IP();
        const FrameLoc loc = FrameLocOf(*f);
        Value e = res->err;
        if (!loc.File.empty() && loc.Line > 0) {
          e = runtime::ErrorWithLocation(
              e, loc.File + ":" + std::to_string(loc.Line) + " in " + loc.Func);
        }
        LEAVE(runtime::Err(std::move(e)));
        break;
      }
      case compile::OP_WRAP_RESULT: {
        NEED(1);
        Value& v = TOP(0);
        if (v.IsStruct() && v.AsStruct()->TypeName() == "Error") {
          v = runtime::Err(std::move(v));
        } else if (!v.IsResult()) {
          v = runtime::Ok(std::move(v));
        }
        break;
      }
      case compile::OP_ITER_NEW: {
        NEED(1);
        runtime::Ref<runtime::IterObj> it;
        std::string err;
        if (!runtime::AsIter(TOP(0), &it, &err)) FAIL_WITH(MakeError(err));
        TOP(0) = runtime::MakeIter(std::move(it));
        break;
      }
      case compile::OP_ITER_NEXT: {
        NEED(1);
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
        break;
      }
      case compile::OP_CONCAT: {
        NEED(2);
        const Value& a = TOP(1);
        const Value& b = TOP(0);
        Value s;
        if (a.IsStr() && b.IsStr()) {
          std::string text;
          text.reserve(a.S().size() + b.S().size());
          text.append(a.S()).append(b.S());
          s = runtime::Str(text);
        } else {
          s = runtime::Str(a.String() + b.String());
        }
        stack_[--sp_] = Value();
        TOP(0) = std::move(s);
        break;
      }
      case compile::OP_CLOSE: {
        const size_t n = READ_U16();
        NEED(n + 1);
        std::vector<Value> captured;
        captured.reserve(n);
        for (size_t i = sp_ - n; i < sp_; ++i) {
          Value copy;
          std::string err;
          if (!runtime::DeepCopyChecked(stack_[i], &copy, &err)) FAIL_WITH(MakeError(err));
          captured.push_back(std::move(copy));
        }
        Cut(sp_ - n);
        const Value tmpl = std::move(stack_[--sp_]);
        if (!tmpl.IsFn()) FAIL("CLOSE expects function");
        const runtime::FuncObj* src = tmpl.AsFunc();
        runtime::Ref<runtime::FuncObj> fn = runtime::MakeRef<runtime::FuncObj>();
        fn->name = src->name;
        fn->arity = src->arity;
        fn->chunk = src->chunk;
        fn->type_info = src->type_info;
        fn->env = src->env;
        fn->upvalues = std::move(captured);
        Push(runtime::Func(std::move(fn)));
        break;
      }
      default:
        FAIL(std::string("unknown opcode ") + compile::OpName(op) + " at ip " +
             std::to_string(ip - 1));
    }
    if (fatal_) [[unlikely]] {
      SAVE_IP();
      return Outcome(WrapErr(fatal_));
    }
  }

#undef LOAD_FRAME
#undef SAVE_IP
#undef READ_U16
#undef STOP_IF_FATAL
#undef NEED
#undef FAIL
#undef FAIL_WITH
#undef TOP
#undef LEAVE
}

template Outcome VM::Run<false>();
template Outcome VM::Run<true>();

}  // namespace vorn::vm
