#include "vm/ops.h"

#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "runtime/errors.h"
#include "runtime/iter.h"

namespace vorn::vm {

using runtime::MakeError;

namespace {

HostErr NumericOpErr(const Value& a, const Value& b) {
  return MakeError(std::string("numeric op on ") + a.KindName() + " and " + b.KindName());
}

HostErr DivisionByZero() { return MakeError("division by zero"); }

// "index %d out of range (<container> has %d <units>)"
std::string IndexRangeMsg(int64_t i, size_t n, const char* container, const char* units) {
  return "index " + std::to_string(i) + " out of range (" + container + " has " +
         std::to_string(n) + " " + units + ")";
}

// Map keys are the display text of the index; a str key reuses its string object.
// False when the map is read-only.
bool MapSet(runtime::MapObj* m, const Value& key, Value val) {
  if (key.IsStr()) return m->Set(key, std::move(val));
  return m->Set(std::string_view(key.String()), std::move(val));
}

Outcome StrIndex(const Value& s, int64_t i) {
  const runtime::StrObj* str = s.AsStrObj();
  std::string_view text = str->view();
  if (str->ascii()) {
    if (i >= 0 && static_cast<uint64_t>(i) < text.size()) {
      return runtime::Str(text.substr(static_cast<size_t>(i), 1));
    }
    return Outcome(MakeError(IndexRangeMsg(i, text.size(), "string", "characters")));
  }
  size_t pos = 0;
  int64_t n = 0;
  while (pos < text.size()) {
    char32_t cp;
    size_t w = runtime::DecodeUtf8(text, pos, &cp);
    if (n == i) {
      // An invalid byte reads as U+FFFD, so the character is re-encoded, not sliced.
      if (cp == runtime::kReplacementChar) return runtime::Str("\xEF\xBF\xBD");
      return runtime::Str(text.substr(pos, w));
    }
    pos += w;
    ++n;
  }
  return Outcome(MakeError(IndexRangeMsg(i, static_cast<size_t>(n), "string", "characters")));
}

Value ResultMember(const Value& r, const char* name, int arity,
                   Outcome (*body)(const runtime::ResultObj*, runtime::Args)) {
  // The builtin keeps the (immutable) Result alive and reads it at each call.
  return runtime::MakeBuiltin(name, arity,
                              [r, body](runtime::Args args) { return body(r.AsResult(), args); });
}

Outcome WrapWithText(const runtime::ResultObj* r, runtime::Args args, const char* dflt) {
  if (r->ok) return runtime::Ok(r->val);
  std::string text = args.empty() ? std::string() : args[0].String();
  if (text.empty()) text = dflt;
  return runtime::Err(runtime::WrapError(r->err, text));
}

Outcome GetResultField(const Value& x, std::string_view name) {
  const runtime::ResultObj* r = x.AsResult();
  if (name == "ok" || name == "is_ok") return runtime::Bool(r->ok);
  if (name == "is_err") return runtime::Bool(!r->ok);
  if (name == "val" || name == "value") return r->ok ? r->val : Value();
  if (name == "err" || name == "error") return r->ok ? Value() : r->err;
  if (name == "unwrap") {
    return ResultMember(x, "Result.unwrap", 0, [](const runtime::ResultObj* r, runtime::Args) {
      if (r->ok) return Outcome(r->val);
      return Outcome(MakeError(runtime::ErrorMessage(r->err)));
    });
  }
  if (name == "unwrap_or") {
    return ResultMember(x, "Result.unwrap_or", 1,
                        [](const runtime::ResultObj* r, runtime::Args args) {
                          if (r->ok) return Outcome(r->val);
                          return Outcome(args.empty() ? Value() : args[0]);
                        });
  }
  if (name == "or") {
    return ResultMember(x, "Result.or", 1, [](const runtime::ResultObj* r, runtime::Args args) {
      if (r->ok) return Outcome(runtime::Ok(r->val));
      if (!args.empty()) return Outcome(args[0]);
      return Outcome(runtime::Err(runtime::NewError("Result.or(fallback)", "result")));
    });
  }
  if (name == "expect") {
    return ResultMember(x, "Result.expect", 1, [](const runtime::ResultObj* r, runtime::Args args) {
      return WrapWithText(r, args, "expectation failed");
    });
  }
  if (name == "context") {
    return ResultMember(x, "Result.context", 1,
                        [](const runtime::ResultObj* r, runtime::Args args) {
                          return WrapWithText(r, args, "error");
                        });
  }
  return Outcome(MakeError("no field " + runtime::QuoteString(name) + " on Result"));
}

HostErr SealedErr() { return MakeError("Secret fields are sealed; use secrets.unwrap"); }

}  // namespace

bool asFloat(const Value& v, double* out) {
  if (v.IsInt()) {
    *out = static_cast<double>(v.I());
    return true;
  }
  if (v.IsFloat()) {
    *out = v.F();
    return true;
  }
  return false;
}

Outcome binAdd(const Value& a, const Value& b) {
  if (a.IsStr() || b.IsStr()) {
    try {
      if (a.IsStr() && b.IsStr()) {
        if (a.S().size() + b.S().size() > runtime::kMaxStrBytes) {
          return Outcome(MakeError(runtime::StrTooLong()));
        }
        std::string s;
        s.reserve(a.S().size() + b.S().size());
        s.append(a.S()).append(b.S());
        return runtime::Str(s);
      }
      return runtime::Str(a.String() + b.String());
    } catch (const std::bad_alloc&) {
      return Outcome(MakeError("out of memory"));
    }
  }
  if (a.IsInt() && b.IsInt()) return runtime::Int(addInt(a.I(), b.I()));
  return binNum(a, b, NumOp::kAdd);
}

Outcome concatText(const Value& a, const Value& b) {
  if (a.IsStr() || b.IsStr()) return binAdd(a, b);
  try {
    return runtime::Str(a.String() + b.String());
  } catch (const std::bad_alloc&) {
    return Outcome(MakeError("out of memory"));
  }
}

Outcome binNum(const Value& a, const Value& b, NumOp op) {
  if (a.IsInt() && b.IsInt()) {
    switch (op) {
      case NumOp::kAdd:
        return runtime::Int(addInt(a.I(), b.I()));
      case NumOp::kSub:
        return runtime::Int(subInt(a.I(), b.I()));
      case NumOp::kMul:
        return runtime::Int(mulInt(a.I(), b.I()));
    }
  }
  double x, y;
  if (!asFloat(a, &x) || !asFloat(b, &y)) return Outcome(NumericOpErr(a, b));
  switch (op) {
    case NumOp::kAdd:
      return runtime::Float(x + y);
    case NumOp::kSub:
      return runtime::Float(x - y);
    case NumOp::kMul:
      return runtime::Float(x * y);
  }
  return Outcome(NumericOpErr(a, b));
}

Outcome div(const Value& a, const Value& b) {
  if ((b.IsInt() && b.I() == 0) || (b.IsFloat() && b.F() == 0.0)) {
    return Outcome(DivisionByZero());
  }
  if (a.IsInt() && b.IsInt()) return runtime::Int(divInt(a.I(), b.I()));
  double x, y;
  if (!asFloat(a, &x) || !asFloat(b, &y)) return Outcome(NumericOpErr(a, b));
  return runtime::Float(x / y);
}

Outcome mod(const Value& a, const Value& b) {
  if (!a.IsInt() || !b.IsInt()) return Outcome(MakeError("% requires ints"));
  if (b.I() == 0) return Outcome(DivisionByZero());
  return runtime::Int(modInt(a.I(), b.I()));
}

Outcome neg(const Value& a) {
  if (a.IsInt()) return runtime::Int(negInt(a.I()));
  if (a.IsFloat()) return runtime::Float(-a.F());
  return Outcome(MakeError(std::string("unary - on ") + a.KindName()));
}

HostErr compare(const Value& a, const Value& b, int* out) {
  if (a.IsStr() && b.IsStr()) {
    // string_view compares bytes as unsigned chars, a proper prefix first.
    int c = a.S().compare(b.S());
    *out = c < 0 ? -1 : (c > 0 ? 1 : 0);
    return nullptr;
  }
  if (a.IsInt() && b.IsInt()) {
    *out = a.I() < b.I() ? -1 : (a.I() > b.I() ? 1 : 0);
    return nullptr;
  }
  double x, y;
  if (asFloat(a, &x) && asFloat(b, &y)) {
    *out = x < y ? -1 : (x > y ? 1 : 0);
    return nullptr;
  }
  return MakeError(std::string("cannot compare ") + a.KindName() + " and " + b.KindName());
}

Outcome getIndex(const Value& x, const Value& idx) {
  switch (x.kind()) {
    case runtime::Kind::Str:
    case runtime::Kind::List: {
      int64_t i;
      std::string err;
      if (!runtime::AsInt(idx, &i, &err)) return Outcome(MakeError(err));
      if (x.IsStr()) return StrIndex(x, i);
      const runtime::ListObj* l = x.AsList();
      Value out;
      if (i >= 0 && l->Get(static_cast<size_t>(i), &out)) return out;
      return Outcome(MakeError(IndexRangeMsg(i, l->Len(), "list", "elements")));
    }
    case runtime::Kind::Map: {
      Value out;
      if (idx.IsStr()) {
        x.AsMap()->Get(idx.S(), &out);
      } else {
        x.AsMap()->Get(idx.String(), &out);
      }
      return out;
    }
    default:
      return Outcome(MakeError(std::string("cannot index ") + x.KindName()));
  }
}

HostErr setIndex(const Value& x, const Value& idx, Value val) {
  if (x.IsList()) {
    int64_t i;
    std::string err;
    if (!runtime::AsInt(idx, &i, &err)) return MakeError(err);
    runtime::ListObj* l = x.AsList();
    if (i >= 0 && l->Set(static_cast<size_t>(i), std::move(val))) return nullptr;
    return MakeError(IndexRangeMsg(i, l->Len(), "list", "elements"));
  }
  if (x.IsMap()) {
    if (MapSet(x.AsMap(), idx, std::move(val))) return nullptr;
    return runtime::ReadOnlyError(x.AsMap());
  }
  return MakeError(std::string("cannot set index on ") + x.KindName());
}

Outcome getField(const Value& x, std::string_view name) {
  switch (x.kind()) {
    case runtime::Kind::Map: {
      Value out;
      if (x.AsMap()->Get(name, &out)) return out;
      return Outcome(MakeError("no key " + runtime::QuoteString(name)));
    }
    case runtime::Kind::Struct: {
      const runtime::StructObj* s = x.AsStruct();
      if (s->IsSecret()) return Outcome(SealedErr());
      Value out;
      if (s->Get(name, &out)) return out;
      return Outcome(MakeError("no field " + runtime::QuoteString(name) + " on " + s->TypeName()));
    }
    case runtime::Kind::Result:
      return GetResultField(x, name);
    default:
      return Outcome(MakeError(std::string("cannot get field on ") + x.KindName()));
  }
}

HostErr setField(const Value& x, std::string_view name, Value val) {
  if (x.IsMap()) {
    if (x.AsMap()->Set(name, std::move(val))) return nullptr;
    return runtime::ReadOnlyError(x.AsMap());
  }
  if (x.IsStruct()) {
    runtime::StructObj* s = x.AsStruct();
    if (s->IsSecret()) return SealedErr();
    Value old;  // released after the lock
    std::lock_guard g(s->mu);
    const runtime::StructLayout* layout = s->Layout();
    const size_t i = layout->Find(name);
    if (i != layout->names.size()) {
      old = Value::ExchangeWhole(&s->ValueAt(i), std::move(val));
      return nullptr;
    }
    s->AddFieldUnlocked(name, std::move(val), true);
    return nullptr;
  }
  return MakeError(std::string("cannot set field on ") + x.KindName());
}

}  // namespace vorn::vm
