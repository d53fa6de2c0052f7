// The value operators of the machine: arithmetic, ordering, indexing and member access.
// They keep no state, so the compiler's constant folding calls them too and folds to
// exactly what the machine computes. Int arithmetic is exact and free of undefined
// behaviour: `+` wraps, `-` and `*` saturate, INT64_MIN / -1 is itself, x % -1 is 0.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include "runtime/value.h"

namespace vorn::vm {

using runtime::HostErr;
using runtime::Outcome;
using runtime::Value;

// Exact 64-bit int arithmetic.
inline int64_t addInt(int64_t a, int64_t b) {  // wraps
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t subInt(int64_t a, int64_t b) {  // saturates
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) {
    return a < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return r;
}
inline int64_t mulInt(int64_t a, int64_t b) {  // saturates
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                              : std::numeric_limits<int64_t>::max();
  }
  return r;
}
inline int64_t negInt(int64_t a) {  // wraps: the smallest int stays itself
  return static_cast<int64_t>(0 - static_cast<uint64_t>(a));
}
inline int64_t divInt(int64_t a, int64_t b) {  // b != 0; truncates toward zero
  return b == -1 ? negInt(a) : a / b;
}
inline int64_t modInt(int64_t a, int64_t b) {  // b != 0; has the sign of a
  return b == -1 ? 0 : a % b;
}

// The operation `binNum` applies.
enum class NumOp { kAdd, kSub, kMul };

// A number as a float; false for any other kind.
bool asFloat(const Value& v, double* out);

// `+`: a str on either side joins display texts; two ints wrap; else `binNum`.
Outcome binAdd(const Value& a, const Value& b);
// An interpolation's join: the display texts of a and b; fails past the size limit of a
// str or when memory runs out.
Outcome concatText(const Value& a, const Value& b);
// `-`, `*` (and `+` of numbers): "numeric op on %s and %s" for non-numbers.
Outcome binNum(const Value& a, const Value& b, NumOp op);
// `/`: "division by zero" is checked before the kinds.
Outcome div(const Value& a, const Value& b);
// `%`: ints only ("% requires ints"), then "division by zero".
Outcome mod(const Value& a, const Value& b);
// Unary `-`: ints and floats; "unary - on %s" otherwise.
Outcome neg(const Value& a);

// Ordering of two strs (bytewise) or two numbers: -1, 0 or 1 in *out. Two ints compare
// exactly; a float against anything numeric compares as floats, NaN giving 0.
HostErr compare(const Value& a, const Value& b, int* out);

// x[idx] and x[idx] = val.
Outcome getIndex(const Value& x, const Value& idx);
HostErr setIndex(const Value& x, const Value& idx, Value val);

// x.name and x.name = val, including the members of a Result and the sealing of
// "Secret" structs.
Outcome getField(const Value& x, std::string_view name);
HostErr setField(const Value& x, std::string_view name, Value val);

}  // namespace vorn::vm
