// Element types, element values and their conversions, the 16-bit float format, and
// the display forms the engine's messages use.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "tensor/tensor.h"

#include "runtime/quote.h"

namespace vorn::tensor {

namespace {

// Describes element types through tables, carries single values as tagged Elements, and converts
// and prints them. The DType value indexes kNames and kSizes directly, so both must keep the
// enum's order. An Element's kind decides which of its fields holds the value, and the Numeric
// functions and FormatElement branch on it before reading. The float16 routines work on bit
// patterns and go through double, while FormatFloat and FormatShape produce the text.
constexpr std::string_view kNames[kDTypeCount] = {"bool",   "int8",    "int16",   "int32",
                                                  "int64",  "uint8",   "uint16",  "uint32",
                                                  "uint64", "float16", "float32", "float64"};
// Bytes per element, in the order of kNames.
constexpr int64_t kSizes[kDTypeCount] = {1, 1, 2, 4, 8, 1, 2, 4, 8, 2, 4, 8};

}  // namespace

std::string_view DTypeName(DType d) { return kNames[static_cast<int>(d)]; }

// Matches the exact, case-sensitive name. On failure *out is left alone and the returned text
// quotes the name.
Status ParseDType(std::string_view name, DType* out) {
  for (int i = 0; i < kDTypeCount; ++i) {
    if (kNames[i] == name) {
      *out = static_cast<DType>(i);
      return {};
    }
  }
  return "unsupported tensor dtype " + runtime::QuoteString(name);
}

int64_t ItemSize(DType d) { return kSizes[static_cast<int>(d)]; }

bool IsFloat(DType d) {
  return d == DType::kFloat16 || d == DType::kFloat32 || d == DType::kFloat64;
}

bool IsSigned(DType d) {
  return d == DType::kInt8 || d == DType::kInt16 || d == DType::kInt32 || d == DType::kInt64;
}

// Meaningful for integer dtypes: bool and the floats also fall into the default and give 64.
int BitWidth(DType d) {
  switch (d) {
    case DType::kInt8:
    case DType::kUint8:
      return 8;
    case DType::kInt16:
    case DType::kUint16:
      return 16;
    case DType::kInt32:
    case DType::kUint32:
      return 32;
    default:
      return 64;
  }
}

Element Element::Bool(bool v) {
  Element e;
  e.kind = Kind::kBool;
  e.b = v;
  return e;
}

Element Element::Int(Kind k, int64_t v) {
  Element e;
  e.kind = k;
  e.i = v;
  return e;
}

Element Element::Uint(Kind k, uint64_t v) {
  Element e;
  e.kind = k;
  e.u = v;
  return e;
}

Element Element::F32(float v) {
  Element e;
  e.kind = Kind::kF32;
  e.f = v;
  return e;
}

Element Element::F64(double v) {
  Element e;
  e.kind = Kind::kF64;
  e.f = v;
  return e;
}

std::string_view KindName(Element::Kind k) {
  // Indexed by Element::Kind, which has no 16-bit float, so these positions differ from those of
  // kNames after uint64.
  static constexpr std::string_view kKinds[] = {"bool",   "int8",    "int16",  "int32",
                                                "int64",  "uint8",   "uint16", "uint32",
                                                "uint64", "float32", "float64"};
  return kKinds[static_cast<int>(k)];
}

namespace {

bool isSignedKind(Element::Kind k) {
  return k == Element::Kind::kI8 || k == Element::Kind::kI16 || k == Element::Kind::kI32 ||
         k == Element::Kind::kI64;
}
bool isUnsignedKind(Element::Kind k) {
  return k == Element::Kind::kU8 || k == Element::Kind::kU16 || k == Element::Kind::kU32 ||
         k == Element::Kind::kU64;
}
bool isFloatKind(Element::Kind k) { return k == Element::Kind::kF32 || k == Element::Kind::kF64; }

}  // namespace

std::string FormatElement(const Element& e) {
  if (e.kind == Element::Kind::kBool) return e.b ? "true" : "false";
  if (isSignedKind(e.kind)) return std::to_string(e.i);
  if (isUnsignedKind(e.kind)) return std::to_string(e.u);
  return FormatFloat(e.f, e.kind == Element::Kind::kF32);
}

// Floats are cut toward zero and clamped to the int64 range, but an unsigned value above that
// range is refused. Bool, NaN and infinities are refused too, with *out untouched.
bool NumericInt64(const Element& e, int64_t* out) {
  if (isSignedKind(e.kind)) {
    *out = e.i;
    return true;
  }
  if (isUnsignedKind(e.kind)) {
    if (e.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    *out = static_cast<int64_t>(e.u);
    return true;
  }
  if (isFloatKind(e.kind)) {
    if (std::isnan(e.f) || std::isinf(e.f)) return false;
    double t = std::trunc(e.f);
    // The bound is 2^63, since INT64_MAX has no exact double. Casting a value outside the range
    // would be undefined, so both ends are clamped first; -2^63 itself is exact and goes through
    // the cast.
    if (t >= 9223372036854775808.0) {
      *out = std::numeric_limits<int64_t>::max();
    } else if (t < -9223372036854775808.0) {
      *out = std::numeric_limits<int64_t>::min();
    } else {
      *out = static_cast<int64_t>(t);
    }
    return true;
  }
  return false;
}

bool NumericUint64(const Element& e, uint64_t* out) {
  if (isUnsignedKind(e.kind)) {
    *out = e.u;
    return true;
  }
  if (isSignedKind(e.kind)) {
    if (e.i < 0) return false;
    *out = static_cast<uint64_t>(e.i);
    return true;
  }
  if (isFloatKind(e.kind)) {
    // The sign is tested before truncation, so -0.5 is refused although it would truncate to 0.
    if (e.f < 0 || std::isnan(e.f) || std::isinf(e.f)) return false;
    double t = std::trunc(e.f);
    *out = t >= 18446744073709551616.0 ? std::numeric_limits<uint64_t>::max()
                                       : static_cast<uint64_t>(t);
    return true;
  }
  return false;
}

// Succeeds for every kind, bool included; 64-bit integers beyond 2^53 may be rounded.
bool NumericToFloat64(const Element& e, double* out) {
  if (e.kind == Element::Kind::kBool) {
    *out = e.b ? 1.0 : 0.0;
  } else if (isSignedKind(e.kind)) {
    *out = static_cast<double>(e.i);
  } else if (isUnsignedKind(e.kind)) {
    *out = static_cast<double>(e.u);
  } else {
    *out = e.f;
  }
  return true;
}

namespace {

// Shifts `sig` right by `shift` bits, rounding the dropped bits to nearest, ties to even.
uint64_t shiftRound(uint64_t sig, int shift) {
  // A shift of 64 or more is undefined in C++. The shift must also be at least 1, because half
  // uses shift - 1. For a tie, sig 5 shifted by 1 stays at 2, while sig 7 goes from 3 up to 4.
  if (shift >= 64) return 0;
  uint64_t kept = sig >> shift;
  uint64_t dropped = sig & ((uint64_t{1} << shift) - 1);
  uint64_t half = uint64_t{1} << (shift - 1);
  if (dropped > half || (dropped == half && (kept & 1) != 0)) ++kept;
  return kept;
}

}  // namespace

// Rounds once, straight from the double's bits; passing through float first could round twice.
uint16_t Float16FromFloat64(double f) {
  uint64_t bits = std::bit_cast<uint64_t>(f);
  uint16_t s = static_cast<uint16_t>((bits >> 48) & 0x8000);
  int exp = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t frac = bits & ((uint64_t{1} << 52) - 1);
  // Every NaN becomes the one quiet pattern, keeping only its sign.
  if (exp == 0x7FF) return frac != 0 ? (s | 0x7E00) : (s | 0x7C00);
  // Zeros and subnormal doubles lie far below the smallest float16 step of 2^-24, so they give a
  // signed zero.
  if (exp == 0) return s;
  int e = exp - 1023;
  if (e > 15) return s | 0x7C00;
  uint64_t sig = frac | (uint64_t{1} << 52);
  if (e >= -14) {
    uint64_t kept = shiftRound(sig, 42);
    // Rounding carried into a twelfth bit, so the exponent moves up. For 65520, 2047.5 ties to
    // 2048, e becomes 16 and the result is infinity.
    if (kept == 2048) {
      ++e;
      kept = 1024;
      if (e > 15) return s | 0x7C00;
    }
    return static_cast<uint16_t>(s | ((e + 15) << 10) | (kept & 0x3FF));
  }
  // Below 2^-25, half the smallest subnormal, everything rounds to zero. Exactly 2^-25 is a tie
  // and also gives zero, through shiftRound.
  if (e < -25) return s;
  // Subnormals count steps of 2^-24, hence the shift of 28 - e. If rounding reaches 1024, that bit
  // lands in the exponent field and correctly forms the smallest normal number.
  return static_cast<uint16_t>(s | shiftRound(sig, 28 - e));
}

double Float16ToFloat64(uint16_t h) {
  bool neg = (h & 0x8000) != 0;
  int e = (h >> 10) & 0x1F;
  uint64_t m = h & 0x3FF;
  double v;
  if (e == 0) {
    v = std::ldexp(static_cast<double>(m), -24);
  } else if (e == 31) {
    if (m != 0) {
      // The sign is already in these bits and the payload moves to the top of the wider fraction,
      // so this returns before the negation below.
      uint64_t bits = (neg ? uint64_t{1} << 63 : 0) | (uint64_t{0x7FF} << 52) | (m << 42);
      return std::bit_cast<double>(bits);
    }
    v = std::numeric_limits<double>::infinity();
  } else {
    // Adds the implicit leading bit: e = 15 and m = 0 give 1024 * 2^-10 = 1.
    v = std::ldexp(static_cast<double>(m + 1024), e - 25);
  }
  return neg ? -v : v;
}

std::string FormatFloat(double f, bool single) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The scientific form is made first to learn the decimal exponent after rounding to the shortest
  // digits.
  std::to_chars_result r =
      single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(f),
                             std::chars_format::scientific)
             : std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t epos = sci.find('e');
  int exp = std::stoi(sci.substr(epos + 1));
  std::string mant = sci.substr(0, epos);
  // Exponents from -4 to 5 print in fixed form: 123456 stays as it is, 1000000 becomes 1e+06 and
  // 0.00001 becomes 1e-05.
  if (exp < -4 || exp >= 6) {
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return mant + ebuf;
  }
  r = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(f), std::chars_format::fixed)
             : std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Sizes are separated by spaces, as in [2 3]; a scalar's empty shape gives [].
std::string FormatShape(const std::vector<int64_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

}  // namespace vorn::tensor
