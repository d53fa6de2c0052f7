/*
 * Makes script errors as ordinary structs recognised purely by the type name "Error", so a value
 * of another type is never treated as a record. NewError lays down the common shape, and the other
 * builders start from it and fill in fields. ErrorWithLocation instead rebuilds an existing
 * record.
 */
#include "runtime/errors.h"

#include <algorithm>

namespace vorn::runtime {

namespace {

bool IsErrorStruct(const Value& v) { return v.IsStruct() && v.AsStruct()->type_name == "Error"; }

}  // namespace

// An empty kind becomes "user"; code, cause and at start as null for the other functions to fill.
Value NewError(std::string_view message, std::string_view kind) {
  return Struct("Error",
                {{"message", Str(message)},
                 {"kind", Str(kind.empty() ? std::string_view("user") : kind)},
                 {"code", Value()},
                 {"cause", Value()},
                 {"at", Value()}},
                {"message", "kind", "code", "cause", "at"});
}

Value NewErrorCode(std::string_view message, std::string_view kind, Value code) {
  Value e = NewError(message, kind);
  e.AsStruct()->Set("code", std::move(code));
  return e;
}

// With context "open", a record of kind "io" and message "not found" gives "open: not found",
// still of kind "io". A cause that is not a record keeps kind "wrap", and its text stays out of
// the message.
Value WrapError(const Value& cause, std::string_view context) {
  std::string message = context.empty() ? "error" : std::string(context);
  std::string kind = "wrap";
  const bool record = IsErrorStruct(cause);
  if (record) {
    const StructObj* c = cause.AsStruct();
    Value v;
    if (c->Get("kind", &v) && v.IsStr() && !v.S().empty()) kind = std::string(v.S());
    if (c->Get("message", &v)) {
      message = context.empty() ? v.String() : std::string(context) + ": " + v.String();
    }
  }
  Value e = NewError(message, kind);
  StructObj* s = e.AsStruct();
  s->Set("cause", cause);
  if (record) {
    const StructObj* c = cause.AsStruct();
    Value v;
    if (c->Get("code", &v)) s->Set("code", v);
    // A location carried over here makes ErrorWithLocation leave the wrapper alone, so the
    // innermost position survives.
    if (c->Get("at", &v) && !v.IsNull()) s->Set("at", v);
  }
  return e;
}

Value ErrorWithLocation(const Value& err, std::string_view at) {
  if (at.empty() || !IsErrorStruct(err)) return err;
  const StructObj* src = err.AsStruct();
  Value cur;
  // The first location wins; null or empty text counts as unset.
  if (src->Get("at", &cur) && !cur.IsNull() && !cur.String().empty()) return err;
  // Works on copies, so other holders of err don't see the location appear.
  auto fields = src->FieldsSnapshot();
  auto order = src->OrderSnapshot();
  bool has_at = false;
  for (auto& f : fields) {
    if (f.first == "at") {
      f.second = Str(at);
      has_at = true;
    }
  }
  if (!has_at) fields.emplace_back("at", Str(at));
  if (std::find(order.begin(), order.end(), "at") == order.end()) order.emplace_back("at");
  return Struct("Error", std::move(fields), std::move(order));
}

std::string ErrorMessage(const Value& v) {
  // Nested Err payloads are unwrapped in a loop: a script can nest them arbitrarily.
  Value cur = v;
  while (cur.IsResult() && !cur.AsResult()->ok) cur = cur.AsResult()->err;
  if (IsErrorStruct(cur)) {
    Value msg;
    if (cur.AsStruct()->Get("message", &msg)) return msg.String();
  }
  // Reached by plain payloads and by records lacking a message field.
  return cur.String();
}

bool IsError(const Value& v) { return IsErrorStruct(v); }

}  // namespace vorn::runtime
