// The `decimal` package: exact decimal arithmetic on texts. Every operand is read into
// an exact rational (GMP), the operation is exact, and only the written result rounds:
// a fixed number of fraction digits, the last one rounded half away from zero.
//
// Reading is bounded so that a short text cannot stand for a huge number: the decimal
// exponent less the fraction digits must lie within +-1,000,000 (unless every digit is
// zero), and a text may hold at most 4,000,000 digits: enough for the product of two of
// the largest numbers a short text stands for to read back, small enough that reading
// any text takes well under a second.
#include <gmpxx.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/iter.h"
#include "runtime/quote.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/core/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

constexpr int64_t kMaxScale = 1000000;
constexpr size_t kMaxDigits = 4000000;
constexpr int kPlaces = 16;
constexpr int kStringPlaces = 10;
constexpr int kMaxStringPlaces = 99;

// The value of an ASCII digit or letter as a digit of base up to 16; 99 for anything else.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

bool takeSign(std::string_view* s) {
  if (s->empty() || (s->front() != '+' && s->front() != '-')) return false;
  bool neg = s->front() == '-';
  s->remove_prefix(1);
  return neg;
}

// Reading failed: why, as the Err message.
struct ReadError {
  std::string message;
};

ReadError invalid(std::string_view text) {
  return {"invalid decimal " + runtime::QuoteString(text)};
}

ReadError tooLong() {
  return {"invalid decimal: more than " + std::to_string(kMaxDigits) + " digits"};
}

std::optional<mpq_class> refuse(ReadError* err, ReadError why) {
  *err = std::move(why);
  return std::nullopt;
}

// An unsigned number at the front of a text: an optional base prefix (0b, 0o, 0x; for
// an integer a bare leading 0 selects octal as well), digits of that base and, where a
// fraction is allowed, one point among them.
struct Mantissa {
  int base = 10;
  std::string digits;   // every digit, the fraction's included
  int64_t fraction = 0;  // how many of them follow the point
};

// False when no digit is found (a lone octal "0" is the digit zero).
bool scanMantissa(std::string_view* s, bool fracOk, Mantissa* m) {
  std::string_view t = *s;
  if (t.size() >= 2 && t[0] == '0') {
    switch (t[1]) {
      case 'b': case 'B': m->base = 2; break;
      case 'o': case 'O': m->base = 8; break;
      case 'x': case 'X': m->base = 16; break;
      default: break;
    }
    if (m->base != 10) {
      t.remove_prefix(2);
    } else if (!fracOk) {
      m->base = 8;  // the leading 0 stays a digit of the octal number
    }
  }
  bool point = false;
  size_t n = 0;
  for (; n < t.size(); n++) {
    if (t[n] == '.' && fracOk && !point) {
      point = true;
      continue;
    }
    if (digitValue(t[n]) >= m->base) break;
    m->digits += t[n];
    if (point) m->fraction++;
  }
  if (m->digits.empty()) return false;
  s->remove_prefix(static_cast<size_t>(t.data() - s->data()) + n);
  return true;
}

// The exponent's digits as a number, saturated far beyond any accepted one (the
// fraction digits it may offset are bounded too).
int64_t exponentValue(std::string_view digits) {
  constexpr int64_t kSaturated = 1000000000;
  int64_t e = 0;
  for (char c : digits) {
    e = e * 10 + (c - '0');
    if (e > kSaturated) return kSaturated;
  }
  return e;
}

// m's digits as an integer.
mpz_class mantissaValue(const Mantissa& m) {
  mpz_class z;
  z.set_str(m.digits, m.base);
  return z;
}

// m * 2^e2 * 5^e5, exactly.
mpq_class scaled(const mpz_class& m, int64_t e2, int64_t e5) {
  mpz_class num = m;
  mpz_class den = 1;
  mpz_class p;
  mpz_ui_pow_ui(p.get_mpz_t(), 5, static_cast<unsigned long>(e5 < 0 ? -e5 : e5));
  if (e5 >= 0) {
    num *= p;
  } else {
    den *= p;
  }
  if (e2 >= 0) {
    num <<= static_cast<mp_bitcnt_t>(e2);
  } else {
    den <<= static_cast<mp_bitcnt_t>(-e2);
  }
  mpq_class q(num, den);
  q.canonicalize();
  return q;
}

// "a/b": an optionally signed integer over an unsigned non-zero one, each in any base
// its prefix names.
std::optional<mpq_class> readFraction(std::string_view s, ReadError* err) {
  const std::string_view text = s;
  const bool neg = takeSign(&s);
  Mantissa a;
  if (!scanMantissa(&s, false, &a) || s.empty() || s.front() != '/') {
    return refuse(err, invalid(text));
  }
  s.remove_prefix(1);
  Mantissa b;
  if (!scanMantissa(&s, false, &b) || !s.empty()) return refuse(err, invalid(text));
  if (a.digits.size() + b.digits.size() > kMaxDigits) return refuse(err, tooLong());
  mpz_class den = mantissaValue(b);
  if (den == 0) return refuse(err, invalid(text));
  mpq_class q(mantissaValue(a), den);
  q.canonicalize();
  if (neg) q = -q;
  return q;
}

// A number with at most one point, in any base its prefix names, then an optional
// exponent: e (a power of ten) or p (a power of two). "12", "12.50", ".5", "-2e3",
// "0x1p4", "0b101".
std::optional<mpq_class> readDecimalText(std::string_view s, ReadError* err) {
  const std::string_view text = s;
  const bool neg = takeSign(&s);
  Mantissa m;
  if (!scanMantissa(&s, true, &m)) return refuse(err, invalid(text));
  int64_t exp = 0;
  int expBase = 10;
  if (!s.empty() && (s.front() == 'e' || s.front() == 'E' || s.front() == 'p' || s.front() == 'P')) {
    expBase = (s.front() == 'p' || s.front() == 'P') ? 2 : 10;
    s.remove_prefix(1);
    const bool expNeg = takeSign(&s);
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 0) return refuse(err, invalid(text));
    exp = exponentValue(s.substr(0, n));
    if (expNeg) exp = -exp;
    s.remove_prefix(n);
  }
  if (!s.empty()) return refuse(err, invalid(text));
  if (m.digits.size() > kMaxDigits) return refuse(err, tooLong());
  if (m.digits.find_first_not_of('0') == std::string::npos) return mpq_class(0);
  // The point divides by base^fraction; the exponent multiplies by 10^exp or 2^exp.
  // Powers of ten split into powers of two and five.
  int64_t e2 = 0;
  int64_t e5 = 0;
  switch (m.base) {
    case 10: e2 = e5 = -m.fraction; break;
    case 2: e2 = -m.fraction; break;
    case 8: e2 = -3 * m.fraction; break;
    default: e2 = -4 * m.fraction; break;
  }
  if (expBase == 10) {
    e5 += exp;
    e2 += exp;
  } else {
    e2 += exp;
  }
  // A short text cannot stand for a huge number: a decimal scale of at most a million,
  // a binary one of at most the bits of that many decimal digits.
  constexpr int64_t kMaxBinaryScale = kMaxScale * 10 / 3;
  if (e5 > kMaxScale || e5 < -kMaxScale || e2 > kMaxBinaryScale || e2 < -kMaxBinaryScale) {
    return refuse(err, invalid(text));
  }
  mpq_class q = scaled(mantissaValue(m), e2, e5);
  if (neg) q = -q;
  return q;
}

std::optional<mpq_class> readText(std::string_view s, ReadError* err) {
  if (s.find('/') != std::string_view::npos) return readFraction(s, err);
  return readDecimalText(s, err);
}

// One operand as an exact rational: an int exactly, a float as its shortest decimal
// text, anything else as its trimmed display text.
std::optional<mpq_class> parseRat(const Value& v, ReadError* err) {
  if (v.IsInt()) {
    static_assert(sizeof(long) == sizeof(int64_t), "GMP's signed word holds every int");
    return mpq_class(mpz_class(static_cast<long>(v.I())));
  }
  if (v.IsFloat()) {
    // An infinity or NaN has no exact value: reading it as any number would make a
    // wrong answer look right.
    if (!std::isfinite(v.F())) return refuse(err, invalid(runtime::FormatFloat(v.F())));
    return readText(runtime::FormatFloat(v.F()), err);
  }
  const std::string display = v.IsStr() ? std::string(v.S()) : v.String();
  std::string_view text = trimWhiteSpace(display);
  if (text.empty()) return refuse(err, {"empty decimal"});
  return readText(text, err);
}

// r with `places` fraction digits, the last rounded half away from zero; the sign
// comes from the exact value, so a small negative value keeps it ("-0.00").
std::string formatRat(const mpq_class& r, int places) {
  const bool neg = sgn(r) < 0;
  const mpz_class& den = r.get_den();
  mpz_class num = abs(r.get_num());
  std::string out = neg ? "-" : "";
  if (den == 1) {
    out += num.get_str(10);
    if (places > 0) out += "." + std::string(static_cast<size_t>(places), '0');
    return out;
  }
  mpz_class q;
  mpz_class rem;
  mpz_tdiv_qr(q.get_mpz_t(), rem.get_mpz_t(), num.get_mpz_t(), den.get_mpz_t());
  mpz_class scale;
  mpz_ui_pow_ui(scale.get_mpz_t(), 10, static_cast<unsigned long>(places));
  mpz_class f;
  mpz_class rem2;
  mpz_class scaled = rem * scale;
  mpz_tdiv_qr(f.get_mpz_t(), rem2.get_mpz_t(), scaled.get_mpz_t(), den.get_mpz_t());
  if (2 * rem2 >= den) {
    ++f;
    if (f == scale) {
      ++q;
      f = 0;
    }
  }
  out += q.get_str(10);
  if (places > 0) {
    std::string digits = f.get_str(10);
    out += "." + std::string(static_cast<size_t>(places) - digits.size(), '0') + digits;
  }
  return out;
}

// The double nearest r, halfway cases to the even neighbour; beyond the double range
// an infinity, below the smallest subnormal a zero, either with r's sign.
double ratToDouble(const mpq_class& r) {
  if (sgn(r) == 0) return 0.0;
  const bool neg = sgn(r) < 0;
  mpz_class a = abs(r.get_num());
  mpz_class d = r.get_den();
  // Scale so that the quotient has 55 or 56 bits: 53 for the significand, the rest
  // to round with; the remainder says whether anything lies beyond.
  const int64_t k = 55 - (static_cast<int64_t>(mpz_sizeinbase(a.get_mpz_t(), 2)) -
                          static_cast<int64_t>(mpz_sizeinbase(d.get_mpz_t(), 2)));
  if (k >= 0) {
    a <<= static_cast<mp_bitcnt_t>(k);
  } else {
    d <<= static_cast<mp_bitcnt_t>(-k);
  }
  mpz_class q;
  mpz_class rem;
  mpz_tdiv_qr(q.get_mpz_t(), rem.get_mpz_t(), a.get_mpz_t(), d.get_mpz_t());
  const int64_t e = -k;  // value = (q + rem/d) * 2^e
  const int64_t bits = static_cast<int64_t>(mpz_sizeinbase(q.get_mpz_t(), 2));
  const int64_t msb = e + bits - 1;
  if (msb > 1023) return neg ? -HUGE_VAL : HUGE_VAL;
  const int64_t lsb = std::max<int64_t>(msb - 52, -1074);
  const int64_t shift = lsb - e;  // at least 2
  if (shift > bits + 1) return neg ? -0.0 : 0.0;
  mpz_class m;
  mpz_class dropped;
  mpz_fdiv_q_2exp(m.get_mpz_t(), q.get_mpz_t(), static_cast<mp_bitcnt_t>(shift));
  mpz_fdiv_r_2exp(dropped.get_mpz_t(), q.get_mpz_t(), static_cast<mp_bitcnt_t>(shift));
  mpz_class half;
  mpz_setbit(half.get_mpz_t(), static_cast<mp_bitcnt_t>(shift - 1));
  const int c = cmp(dropped, half);
  if (c > 0 || (c == 0 && (sgn(rem) != 0 || mpz_odd_p(m.get_mpz_t())))) ++m;
  const double x = std::ldexp(m.get_d(), static_cast<int>(lsb));
  return neg ? -x : x;
}

Value okText(const mpq_class& r, int places = kPlaces) {
  return runtime::Ok(runtime::Str(formatRat(r, places)));
}

Value fail(const std::string& message) { return errRes(message, "decimal"); }

using Op = std::function<std::optional<mpq_class>(const mpq_class&, const mpq_class&)>;

// The builtin of a two-operand operation; an operation without a result is a division
// by zero.
runtime::Builtin binRat(Op op) {
  return [op = std::move(op)](Args args) -> Outcome {
    if (args.size() < 2) return fail("decimal op needs 2 args");
    ReadError ea;
    ReadError eb;
    std::optional<mpq_class> a = parseRat(args[0], &ea);
    std::optional<mpq_class> b = parseRat(args[1], &eb);
    if (!a) return fail(ea.message);
    if (!b) return fail(eb.message);
    std::optional<mpq_class> out = op(*a, *b);
    if (!out) return fail("division by zero");
    return okText(*out);
  };
}

// A member of one operand: Ok of `f` applied to it, `empty` without an argument.
runtime::Builtin unaryRat(std::function<Value(const mpq_class&)> f, Value empty) {
  return [f = std::move(f), empty](Args args) -> Outcome {
    if (args.empty()) return empty;
    ReadError err;
    std::optional<mpq_class> r = parseRat(args[0], &err);
    if (!r) return fail(err.message);
    return f(*r);
  };
}

// Both operands read, or nothing (too few arguments or either unreadable).
bool twoRats(Args args, mpq_class* a, mpq_class* b) {
  if (args.size() < 2) return false;
  ReadError err;
  std::optional<mpq_class> x = parseRat(args[0], &err);
  std::optional<mpq_class> y = parseRat(args[1], &err);
  if (!x || !y) return false;
  *a = std::move(*x);
  *b = std::move(*y);
  return true;
}

Outcome decimalNew(Args args) {
  if (args.empty()) return fail("decimal.new(value)");
  ReadError err;
  std::optional<mpq_class> r = parseRat(args[0], &err);
  if (!r) return fail(err.message);
  return okText(*r);
}

Outcome decimalCmp(Args args) {
  mpq_class a;
  mpq_class b;
  if (!twoRats(args, &a, &b)) return runtime::Int(0);
  const int c = cmp(a, b);
  return runtime::Int(c < 0 ? -1 : (c > 0 ? 1 : 0));
}

Outcome decimalEq(Args args) {
  mpq_class a;
  mpq_class b;
  return runtime::Bool(twoRats(args, &a, &b) && a == b);
}

Outcome decimalString(Args args) {
  if (args.empty()) return runtime::Ok(runtime::Str("0"));
  int64_t places = kStringPlaces;
  std::string convErr;
  if (args.size() > 1 &&
      (!runtime::AsInt(args[1], &places, &convErr) || places < 0 || places > kMaxStringPlaces)) {
    places = kStringPlaces;
  }
  ReadError err;
  std::optional<mpq_class> r = parseRat(args[0], &err);
  if (!r) return fail(err.message);
  return okText(*r, static_cast<int>(places));
}

}  // namespace

Value packageDecimal() {
  Value m = pkg();
  set(m, "new", decimalNew, 1);
  set(m, "add", binRat([](const mpq_class& a, const mpq_class& b) { return mpq_class(a + b); }), 2);
  set(m, "sub", binRat([](const mpq_class& a, const mpq_class& b) { return mpq_class(a - b); }), 2);
  set(m, "mul", binRat([](const mpq_class& a, const mpq_class& b) { return mpq_class(a * b); }), 2);
  set(m, "div", binRat([](const mpq_class& a, const mpq_class& b) -> std::optional<mpq_class> {
        if (sgn(b) == 0) return std::nullopt;
        return mpq_class(a / b);
      }),
      2);
  set(m, "cmp", decimalCmp, 2);
  set(m, "eq", decimalEq, 2);
  set(m, "string", decimalString, 2);
  set(m, "float",
      unaryRat([](const mpq_class& r) { return runtime::Ok(runtime::Float(ratToDouble(r))); },
               runtime::Ok(runtime::Float(0.0))),
      1);
  set(m, "abs",
      unaryRat([](const mpq_class& r) { return okText(abs(r)); }, runtime::Ok(runtime::Str("0"))),
      1);
  set(m, "neg",
      unaryRat([](const mpq_class& r) { return okText(-r); }, runtime::Ok(runtime::Str("0"))), 1);
  return m;
}

}  // namespace vorn::stdlib
