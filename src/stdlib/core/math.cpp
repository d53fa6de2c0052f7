// The `math` package: constants, elementary functions, float-to-int conversions and
// statistics over lists of numbers. No member fails: a missing argument or one that is
// no number gives the member's fixed fallback (0, 0.0, NaN, false or null).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/core/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The double nearest 1 / ln 10.
constexpr double kInvLn10 = 0.4342944819032518;

// The argument at position i as a number; false when missing or no number.
bool num(Args args, size_t i, double* out) {
  *out = 0;
  if (i >= args.size()) return false;
  if (args[i].IsFloat()) {  // the common case, without a call
    *out = args[i].F();
    return true;
  }
  return asFloat64(args[i], out);
}

// The values a many-valued member looks at: the items of a single list argument, else
// the arguments themselves.
std::vector<Value> spread(Args args) {
  if (args.size() == 1 && args[0].IsList()) return args[0].AsList()->Snapshot();
  return {args.begin(), args.end()};
}

// The numbers among `values`, in order; the others are skipped.
std::vector<double> numbersOf(const std::vector<Value>& values) {
  std::vector<double> out;
  out.reserve(values.size());
  for (const Value& v : values) {
    double x = 0;
    if (asFloat64(v, &x)) out.push_back(x);
  }
  return out;
}

std::vector<double> floats(Args args) { return numbersOf(spread(args)); }

// Toward zero, saturating at the int range, NaN to 0.
int64_t toInt(double f) {
  int64_t n = 0;
  std::string err;
  runtime::AsInt(runtime::Float(f), &n, &err);
  return n;
}

// The order of an insertion sort by `<`: stable, and a NaN compares neither way, so it
// never moves and nothing passes it. That is a stable sort of each run between NaNs,
// which this does in O(n log n) rather than the insertion sort's O(n^2).
void insertionOrder(std::vector<double>* xs) {
  auto run = xs->begin();
  while (run != xs->end()) {
    auto nan = std::find_if(run, xs->end(), [](double x) { return std::isnan(x); });
    std::stable_sort(run, nan);
    run = nan == xs->end() ? nan : nan + 1;
  }
}

using Unary = double (*)(double);
using Binary = double (*)(double, double);

// Members are plain functions (no captured state), so the machine can call them
// directly. Each of these three wraps one float function.

// A member of one number: F(x), or 0.0 when the argument is missing or no number.
template <Unary F>
Outcome unary(Args args) {
  double x = 0;
  if (!num(args, 0, &x)) return runtime::Float(0.0);
  return runtime::Float(F(x));
}

template <Binary F>
Outcome binary(Args args) {
  double a = 0;
  double b = 0;
  if (!num(args, 0, &a) || !num(args, 1, &b)) return runtime::Float(0.0);
  return runtime::Float(F(a, b));
}

// A member of one number with an int result: the whole number F(x) converted.
template <Unary F>
Outcome toIntBy(Args args) {
  double x = 0;
  if (!num(args, 0, &x)) return runtime::Int(0);
  return runtime::Int(toInt(F(x)));
}

double floorOf(double x) { return std::floor(x); }
double ceilOf(double x) { return std::ceil(x); }
double truncOf(double x) { return std::trunc(x); }
double roundOf(double x) { return std::round(x); }  // halves away from zero
double sinOf(double x) { return std::sin(x); }
double cosOf(double x) { return std::cos(x); }
double tanOf(double x) { return std::tan(x); }
double expOf(double x) { return std::exp(x); }
double degreesOf(double x) { return x * 180 / std::numbers::pi; }
double radiansOf(double x) { return x * std::numbers::pi / 180; }
double powOf(double x, double y) { return std::pow(x, y); }
double hypotOf(double a, double b) { return std::hypot(a, b); }
double atan2Of(double y, double x) { return std::atan2(y, x); }

// The natural logarithm; NaN for x <= 0 (a NaN x stays NaN).
double logOf(double x) { return x > 0 || std::isnan(x) ? std::log(x) : kNaN; }

Outcome mathAbs(Args args) {
  double x = 0;
  if (!num(args, 0, &x)) return runtime::Float(0.0);
  if (args[0].IsInt()) {
    // Negation in unsigned arithmetic wraps, so the most negative int gives itself.
    const int64_t i = args[0].I();
    return runtime::Int(i < 0 ? static_cast<int64_t>(0 - static_cast<uint64_t>(i)) : i);
  }
  return runtime::Float(std::fabs(x));
}

Outcome mathSqrt(Args args) {
  double x = 0;
  if (!num(args, 0, &x)) return runtime::Float(kNaN);
  return runtime::Float(runtime::SqrtOf(x));
}

Outcome mathLog(Args args) {
  double x = 0;
  if (!num(args, 0, &x)) return runtime::Float(kNaN);
  return runtime::Float(logOf(x));
}

Outcome mathLog10(Args args) {
  double x = 0;
  if (!num(args, 0, &x)) return runtime::Float(kNaN);
  return runtime::Float(logOf(x) * kInvLn10);
}

Outcome mathIsNaN(Args args) {
  double x = 0;
  return runtime::Bool(num(args, 0, &x) && std::isnan(x));
}

Outcome mathIsInf(Args args) {
  double x = 0;
  return runtime::Bool(num(args, 0, &x) && std::isinf(x));
}

// The first value with the best number; `better` says whether a number beats the
// current best. A value that is no number never wins, except as the first.
template <typename Better>
Outcome extreme(Args args, Better better) {
  std::vector<Value> values = spread(args);
  if (values.empty()) return Value();
  size_t best = 0;
  double bestNum = 0;
  asFloat64(values[0], &bestNum);
  for (size_t i = 1; i < values.size(); ++i) {
    double x = 0;
    if (asFloat64(values[i], &x) && better(x, bestNum)) {
      best = i;
      bestNum = x;
    }
  }
  return values[best];
}

Outcome mathMin(Args args) {
  return extreme(args, [](double x, double best) { return x < best; });
}

Outcome mathMax(Args args) {
  return extreme(args, [](double x, double best) { return x > best; });
}

Outcome mathClamp(Args args) {
  double x = 0;
  double lo = 0;
  double hi = 0;
  if (!num(args, 0, &x) || !num(args, 1, &lo) || !num(args, 2, &hi)) return runtime::Float(0.0);
  double r = x < lo ? lo : x;
  if (hi < r) r = hi;
  if (args[0].IsInt() && args[1].IsInt() && args[2].IsInt()) return runtime::Int(toInt(r));
  return runtime::Float(r);
}

Outcome mathSum(Args args) {
  std::vector<Value> values = spread(args);
  double total = 0;
  size_t count = 0;
  bool allInts = true;
  for (const Value& v : values) {
    allInts = allInts && v.IsInt();
    double x = 0;
    if (asFloat64(v, &x)) {
      total += x;
      ++count;
    }
  }
  if (count > 0 && allInts) return runtime::Int(toInt(total));
  return runtime::Float(total);
}

double total(const std::vector<double>& xs) {
  double t = 0;
  for (double x : xs) t += x;
  return t;
}

Outcome mathMean(Args args) {
  std::vector<double> xs = floats(args);
  if (xs.empty()) return runtime::Float(kNaN);
  return runtime::Float(total(xs) / static_cast<double>(xs.size()));
}

// The sample variance, NaN for fewer than two numbers.
double variance(const std::vector<double>& xs) {
  if (xs.size() < 2) return kNaN;
  const double n = static_cast<double>(xs.size());
  const double m = total(xs) / n;
  double ss = 0;
  for (double x : xs) ss += (x - m) * (x - m);
  return ss / (n - 1);
}

Outcome mathVariance(Args args) { return runtime::Float(variance(floats(args))); }

Outcome mathStdev(Args args) { return runtime::Float(std::sqrt(variance(floats(args)))); }

Outcome mathMedian(Args args) {
  std::vector<double> xs = floats(args);
  if (xs.empty()) return runtime::Float(kNaN);
  insertionOrder(&xs);
  const size_t n = xs.size();
  if (n % 2 == 1) return runtime::Float(xs[n / 2]);
  return runtime::Float((xs[n / 2 - 1] + xs[n / 2]) * 0.5);
}

Outcome mathQuantile(Args args) {
  if (args.size() < 2 || !args[0].IsList()) return runtime::Float(kNaN);
  double q = 0;
  if (!num(args, 1, &q) || q < 0 || q > 1) return runtime::Float(kNaN);
  std::vector<double> xs = numbersOf(args[0].AsList()->Snapshot());
  if (xs.empty()) return runtime::Float(kNaN);
  insertionOrder(&xs);
  if (xs.size() == 1) return runtime::Float(xs[0]);
  // A NaN q reads as position 0: its floor converts to int 0.
  const double pos = q * static_cast<double>(xs.size() - 1);
  const int64_t lo = toInt(std::floor(pos));
  const int64_t hi = toInt(std::ceil(pos));
  if (lo == hi) return runtime::Float(xs[lo]);
  const double frac = pos - static_cast<double>(lo);
  return runtime::Float(xs[lo] * (1 - frac) + xs[hi] * frac);
}

// The magnitudes of two integer arguments; false when fewer than two or either does
// not convert. Magnitudes are unsigned so the most negative int has one.
bool magnitudes(Args args, uint64_t* a, uint64_t* b) {
  if (args.size() < 2) return false;
  int64_t x = 0;
  int64_t y = 0;
  std::string err;
  if (!runtime::AsInt(args[0], &x, &err) || !runtime::AsInt(args[1], &y, &err)) return false;
  auto mag = [](int64_t i) {
    return i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
  };
  *a = mag(x);
  *b = mag(y);
  return true;
}

uint64_t gcdOf(uint64_t a, uint64_t b) {
  while (b != 0) a = std::exchange(b, a % b);
  return a;
}

Outcome mathGcd(Args args) {
  uint64_t a = 0;
  uint64_t b = 0;
  if (!magnitudes(args, &a, &b)) return runtime::Int(0);
  return runtime::Int(static_cast<int64_t>(gcdOf(a, b)));
}

Outcome mathLcm(Args args) {
  uint64_t a = 0;
  uint64_t b = 0;
  if (!magnitudes(args, &a, &b) || a == 0 || b == 0) return runtime::Int(0);
  // Unsigned multiplication wraps modulo 2^64, as the result is defined to.
  return runtime::Int(static_cast<int64_t>(a / gcdOf(a, b) * b));
}

Outcome mathMode(Args args) {
  if (args.empty() || !args[0].IsList()) return Value();
  std::vector<Value> items = args[0].AsList()->Snapshot();
  if (items.empty()) return Value();
  struct Tally {
    size_t count = 0;
    size_t first = 0;  // index of the first item with this display text
  };
  std::unordered_map<std::string, Tally> tallies;
  std::vector<const Tally*> order;
  for (size_t i = 0; i < items.size(); ++i) {
    auto [it, fresh] = tallies.try_emplace(items[i].String(), Tally{0, i});
    if (fresh) order.push_back(&it->second);
    ++it->second.count;
  }
  const Tally* best = order[0];
  for (const Tally* t : order) {
    if (t->count > best->count) best = t;
  }
  return items[best->first];
}

}  // namespace

Value packageMath() {
  Value m = pkg();
  m.AsMap()->Set("pi", runtime::Float(std::numbers::pi));
  m.AsMap()->Set("e", runtime::Float(std::numbers::e));
  m.AsMap()->Set("inf", runtime::Float(std::numeric_limits<double>::infinity()));
  m.AsMap()->Set("nan", runtime::Float(kNaN));
  set(m, "abs", mathAbs, 1);
  // The machine runs it inline for a float argument.
  m.AsMap()->Set("sqrt",
                 runtime::MakeBuiltin("sqrt", 1, mathSqrt, runtime::BuiltinObj::Inline::kSqrt));
  set(m, "pow", binary<powOf>, 2);
  set(m, "floor", toIntBy<floorOf>, 1);
  set(m, "ceil", toIntBy<ceilOf>, 1);
  set(m, "round", unary<roundOf>, 1);
  set(m, "min", mathMin, -1);
  set(m, "max", mathMax, -1);
  set(m, "clamp", mathClamp, 3);
  set(m, "sin", unary<sinOf>, 1);
  set(m, "cos", unary<cosOf>, 1);
  set(m, "tan", unary<tanOf>, 1);
  set(m, "log", mathLog, 1);
  set(m, "log10", mathLog10, 1);
  set(m, "exp", unary<expOf>, 1);
  set(m, "hypot", binary<hypotOf>, 2);
  set(m, "isnan", mathIsNaN, 1);
  set(m, "isinf", mathIsInf, 1);
  set(m, "sum", mathSum, -1);
  set(m, "mean", mathMean, -1);
  set(m, "median", mathMedian, -1);
  set(m, "stdev", mathStdev, -1);
  set(m, "variance", mathVariance, -1);
  set(m, "degrees", unary<degreesOf>, 1);
  set(m, "radians", unary<radiansOf>, 1);
  set(m, "atan2", binary<atan2Of>, 2);
  set(m, "trunc", toIntBy<truncOf>, 1);
  set(m, "gcd", mathGcd, 2);
  set(m, "lcm", mathLcm, 2);
  set(m, "quantile", mathQuantile, 2);
  set(m, "mode", mathMode, 1);
  return m;
}

}  // namespace vorn::stdlib
