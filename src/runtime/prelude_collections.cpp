// The prelude's collection and conversion builtins. Misuse fails the call before anything
// is changed; `contains`, `keys`, `values` and `deepcopy` answer a default instead.
#include <algorithm>
#include <iterator>
#include <mutex>
#include <string>

#include "runtime/errors.h"
#include "runtime/iter.h"
#include "runtime/prelude.h"

namespace vorn::runtime::prelude {

namespace {

// A wrong argument count fails the call, but a value that does not convert gives an Err of kind
// "validation", so a script can handle bad input.
Outcome IntParse(Args a) {
  if (a.size() != 1) return Fail("int.parse expects 1 arg");
  int64_t n = 0;
  std::string err;
  if (!AsInt(a[0], &n, &err)) return Err(NewError(err, "validation"));
  return Ok(Int(n));
}

Outcome Len(Args a) {
  if (a.size() != 1) return Fail("len expects 1 arg");
  const Value& v = a[0];
  switch (v.kind()) {
    case Kind::Null:
      return Int(0);
    case Kind::Str: {
      const StrObj* s = v.AsStrObj();
      // In ASCII text each byte is one code point, so the stored size is the answer without a
      // scan. Other text has to be counted: "é" encoded as two bytes has length 1.
      size_t n = s->ascii() ? s->size() : CountCodePoints(s->view());
      return Int(static_cast<int64_t>(n));
    }
    case Kind::List:
      return Int(static_cast<int64_t>(v.AsList()->Len()));
    case Kind::Map:
      return Int(static_cast<int64_t>(v.AsMap()->Len()));
    default:
      return Fail(std::string("len: unsupported ") + v.KindName());
  }
}

Outcome Push(Args a) {
  if (a.size() < 2 || !a[0].IsList()) return Fail("push(list, item)");
  // Checked before the push, so a full list is left as it was. The item is added to the caller's
  // list, and that same list is returned.
  if (a[0].AsList()->Len() >= kMaxListItems) return Fail(ListTooLong());
  a[0].AsList()->Push(a[1]);
  return a[0];
}

Outcome Concat(Args a) {
  if (a.size() < 2 || !a[0].IsList() || !a[1].IsList()) return Fail("concat(list, list)");
  // Uses > where `Push` uses >=, because this is the final length and exactly `kMaxListItems` is
  // allowed. Checking first avoids copying lists that would be refused.
  if (a[0].AsList()->Len() + a[1].AsList()->Len() > kMaxListItems) return Fail(ListTooLong());
  std::vector<Value> items = a[0].AsList()->Snapshot();
  std::vector<Value> tail = a[1].AsList()->Snapshot();
  // Moves out of the copied tail, so neither input changes and concat(x, x) works too.
  items.insert(items.end(), std::make_move_iterator(tail.begin()),
               std::make_move_iterator(tail.end()));
  return List(std::move(items));
}

Outcome Slice(Args a) {
  if (a.size() < 2 || !a[0].IsList()) return Fail("slice(list, start, end?)");
  std::string err;
  int64_t start = 0;
  if (!AsInt(a[1], &start, &err)) return Fail(err);
  int64_t end = 0;
  // Remembered separately because an end of 0 is a real bound and must not read as a missing one.
  bool has_end = a.size() >= 3;
  if (has_end && !AsInt(a[2], &end, &err)) return Fail(err);

  ListObj* list = a[0].AsList();
  std::vector<Value> out;
  {
    // The length and the items are read under one lock, so a list changed by another
    // thread cannot move the bounds between the two.
    std::lock_guard<SpinLock> g(list->mu);
    const int64_t n = static_cast<int64_t>(list->items.size());
    if (!has_end) end = n;
    // Negative bounds count from the end. With n = 5, slice(l, -2) gives start 3 and end 5, the
    // last two items; a start of -9 becomes -4 and is raised to 0.
    if (start < 0) start = std::max<int64_t>(start + n, 0);
    if (end < 0) end = std::max<int64_t>(end + n, 0);
    if (end > n) end = n;
    // Runs after `end` is capped at n, so both iterators below stay inside the list. With n = 5 a
    // start of 7 becomes 5, which gives an empty list.
    if (start > end) start = end;
    out.assign(list->items.begin() + start, list->items.begin() + end);
  }
  return List(std::move(out));
}

Outcome Range(Args a) {
  int64_t start = 0, end = 0;
  if (HostErr e = RangeBounds(a, &start, &end)) return Outcome(std::move(e));
  std::vector<Value> items;
  // The guard is needed: for range(5, 2) the unsigned difference would wrap to a huge number and
  // the reserve would throw.
  if (end > start) items.reserve(static_cast<uint64_t>(end) - static_cast<uint64_t>(start));
  for (int64_t i = start; i < end; i++) items.push_back(Int(i));
  return List(std::move(items));
}

Outcome Pop(Args a) {
  if (a.empty() || !a[0].IsList()) return Fail("pop(list)");
  Value out;
  // An empty list raises no failure here; the script gets whatever `out` holds after the call.
  a[0].AsList()->Pop(&out);
  return out;
}

Outcome Contains(Args a) {
  if (a.size() < 2) return Bool(false);
  // The needle is searched as text, so a value that is not a string is converted first.
  if (a[0].IsStr()) return Bool(a[0].S().find(a[1].String()) != std::string_view::npos);
  if (a[0].IsList()) {
    // Walks a copy, so changes to the list during the search cannot upset the loop. A map is not
    // searched and answers false.
    for (const Value& item : a[0].AsList()->Snapshot()) {
      if (Equal(item, a[1])) return Bool(true);
    }
  }
  return Bool(false);
}

Outcome Keys(Args a) {
  if (a.empty() || !a[0].IsMap()) return List({});
  return List(a[0].AsMap()->Keys());
}

Outcome Values(Args a) {
  if (a.empty() || !a[0].IsMap()) return List({});
  return List(a[0].AsMap()->Values());
}

Outcome Delete(Args a) {
  if (a.size() < 2 || !a[0].IsMap()) return Fail("delete(map, key)");
  // Must come before the deletion, as it is what keeps maps locked by `MakeReadOnly`, such as
  // `int`, intact.
  if (a[0].AsMap()->ReadOnly()) return Outcome(ReadOnlyError(a[0].AsMap()));
  a[0].AsMap()->Delete(a[1].String());
  return a[0];
}

// Past the nesting limit the copy fails the call rather than return a partial copy.
Outcome Deepcopy(Args a) {
  if (a.empty()) return Value();
  Value out;
  std::string err;
  if (!DeepCopyChecked(a[0], &out, &err)) return Fail(err);
  return out;
}

}  // namespace

// One argument is the end, with start 0; two are start and end, and further ones are ignored. The
// bounds are usable only when the return is null, since a failure can leave them half filled.
HostErr RangeBounds(Args a, int64_t* start, int64_t* end) {
  if (a.empty()) return MakeError("range(n) or range(start, end)");
  std::string err;
  *start = 0;
  *end = 0;
  if (a.size() == 1) {
    if (!AsInt(a[0], end, &err)) return MakeError(err);
  } else {
    if (!AsInt(a[0], start, &err)) return MakeError(err);
    if (!AsInt(a[1], end, &err)) return MakeError(err);
  }
  // Returns before the subtraction, which would wrap for reversed bounds and report them as too
  // large.
  if (*end <= *start) return nullptr;
  // end > start, so the difference fits in 64 unsigned bits even across the whole range.
  uint64_t count = static_cast<uint64_t>(*end) - static_cast<uint64_t>(*start);
  // Exactly `kMaxRange` elements still pass.
  if (count > static_cast<uint64_t>(kMaxRange)) {
    return MakeError("range too large (" + std::to_string(count) + " elements, max " +
                     std::to_string(kMaxRange) + ")");
  }
  return nullptr;
}

// Compares the function pointer, so the builtin is recognised whatever name a script has bound it
// to.
bool IsRange(const BuiltinObj* b) { return b->plain == &Range; }

std::vector<std::pair<std::string, Value>> CollectionGlobals() {
  // Each call makes a new `int` map, so environments do not share one.
  Value int_map = NewMap();
  int_map.AsMap()->Set("parse", MakeBuiltin("int.parse", 1, IntParse));
  std::vector<std::pair<std::string, Value>> out;
  out.emplace_back("int", std::move(int_map));
  out.emplace_back("len", MakeBuiltin("len", 1, Len, BuiltinObj::Inline::kLen));
  out.emplace_back("push", MakeBuiltin("push", 2, Push, BuiltinObj::Inline::kPush));
  out.emplace_back("concat", MakeBuiltin("concat", 2, Concat));
  out.emplace_back("slice", MakeBuiltin("slice", -1, Slice));
  out.emplace_back("range", MakeBuiltin("range", -1, Range));
  out.emplace_back("pop", MakeBuiltin("pop", 1, Pop, BuiltinObj::Inline::kPop));
  out.emplace_back("contains", MakeBuiltin("contains", 2, Contains));
  out.emplace_back("keys", MakeBuiltin("keys", 1, Keys));
  out.emplace_back("values", MakeBuiltin("values", 1, Values));
  out.emplace_back("delete", MakeBuiltin("delete", 2, Delete));
  return out;
}

Value DeepcopyBuiltin() { return MakeBuiltin("deepcopy", 1, Deepcopy); }

}  // namespace vorn::runtime::prelude
