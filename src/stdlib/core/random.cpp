// The `random` package: one seedable pseudo-random generator shared by the whole
// process under one lock, so `seed` makes every later draw repeatable, `bytes`
// included. It is not a secure source: tokens and keys come from `secrets` and
// `crypto`.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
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

constexpr int64_t kMaxBytes = 1048576;

int64_t clockNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The process-wide generator (`rng`) and its lock (`rngMu`). The draw helpers below
// expect the caller to hold the lock.
struct Rng {
  std::mutex mu;
  std::mt19937_64 gen{static_cast<uint64_t>(clockNanos())};

  // A uniform 63-bit draw.
  int64_t Draw63() { return static_cast<int64_t>(gen() >> 1); }

  // A uniform draw in [0, n) for n > 0, by rejection of the uneven top of the range.
  int64_t Below(int64_t n) {
    if ((n & (n - 1)) == 0) return Draw63() & (n - 1);
    const uint64_t span = uint64_t{1} << 63;
    const auto max = static_cast<int64_t>(span - 1 - span % static_cast<uint64_t>(n));
    int64_t v = Draw63();
    while (v > max) v = Draw63();
    return v % n;
  }

  void Shuffle(std::vector<Value>& items) {
    for (size_t i = items.size(); i > 1; --i) {
      auto j = static_cast<size_t>(Below(static_cast<int64_t>(i)));
      std::swap(items[i - 1], items[j]);
    }
  }
};

Rng& rng() {
  static Rng* r = new Rng();
  return *r;
}

Outcome seed(Args a) {
  int64_t s = 0;
  if (!a.empty()) {
    if (!runtime::AsInt(a[0], &s, nullptr)) s = 0;
  } else {
    unsigned char b[8];
    std::string err;
    if (secureRandom(b, sizeof b, &err)) {
      uint64_t u = 0;
      for (int i = 7; i >= 0; --i) u = u << 8 | b[i];
      s = static_cast<int64_t>(u);
    } else {
      s = clockNanos();
    }
  }
  Rng& r = rng();
  std::lock_guard<std::mutex> g(r.mu);
  r.gen.seed(static_cast<uint64_t>(s));
  return runtime::Int(s);
}

Outcome randFloat(Args) {
  Rng& r = rng();
  std::lock_guard<std::mutex> g(r.mu);
  // 63 bits do not all fit a double: a draw near the top rounds up to 1, so redraw.
  double f = 1;
  while (f >= 1) f = static_cast<double>(r.Draw63()) / 9223372036854775808.0;
  return runtime::Float(f);
}

Outcome randInt(Args a) {
  Rng& r = rng();
  std::lock_guard<std::mutex> g(r.mu);
  if (a.empty()) return runtime::Int(r.Draw63());
  int64_t lo = 0;
  if (a.size() == 1) {
    if (!runtime::AsInt(a[0], &lo, nullptr) || lo <= 0) return runtime::Int(0);
    return runtime::Int(r.Below(lo));
  }
  int64_t hi = 0;
  if (!runtime::AsInt(a[0], &lo, nullptr) || !runtime::AsInt(a[1], &hi, nullptr) || hi < lo) {
    return runtime::Int(0);
  }
  const uint64_t count = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) + 1;
  // A span of 2^63 values or more (count 0 when it covers all 2^64) has no draw.
  if (count == 0 || count > static_cast<uint64_t>(INT64_MAX)) return runtime::Int(lo);
  const auto offset = static_cast<uint64_t>(r.Below(static_cast<int64_t>(count)));
  return runtime::Int(static_cast<int64_t>(static_cast<uint64_t>(lo) + offset));
}

Outcome choice(Args a) {
  if (a.empty() || !a[0].IsList()) return Value();
  std::vector<Value> items = a[0].AsList()->Snapshot();
  if (items.empty()) return Value();
  size_t i = 0;
  {
    Rng& r = rng();
    std::lock_guard<std::mutex> g(r.mu);
    i = static_cast<size_t>(r.Below(static_cast<int64_t>(items.size())));
  }
  return items[i];
}

// A shuffled copy of the argument's items; empty for a non-list.
std::vector<Value> shuffled(Args a) {
  if (a.empty() || !a[0].IsList()) return {};
  std::vector<Value> items = a[0].AsList()->Snapshot();
  Rng& r = rng();
  std::lock_guard<std::mutex> g(r.mu);
  r.Shuffle(items);
  return items;
}

Outcome shuffle(Args a) { return runtime::List(shuffled(a)); }

Outcome sample(Args a) {
  int64_t k = 1;
  if (a.size() < 2 || !runtime::AsInt(a[1], &k, nullptr) || k < 0) k = 1;
  std::vector<Value> items = shuffled(a);
  if (static_cast<uint64_t>(k) < items.size()) items.resize(static_cast<size_t>(k));
  return runtime::List(std::move(items));
}

Outcome randBool(Args) {
  Rng& r = rng();
  std::lock_guard<std::mutex> g(r.mu);
  return runtime::Bool(r.Below(2) == 1);
}

Outcome bytes(Args a) {
  int64_t n = 0;
  if (a.empty() || !runtime::AsInt(a[0], &n, nullptr) || n <= 0) n = 16;
  if (n > kMaxBytes) return errRes("random.bytes: n too large", "random");
  std::string buf(static_cast<size_t>(n), '\0');
  Rng& r = rng();
  std::lock_guard<std::mutex> g(r.mu);
  for (char& c : buf) c = static_cast<char>(r.Below(256));
  return runtime::Str(buf);
}

}  // namespace

Value packageRandom() {
  Value m = pkg();
  set(m, "seed", seed, 1);
  set(m, "float", randFloat, 0);
  set(m, "int", randInt, 2);
  set(m, "choice", choice, 1);
  set(m, "shuffle", shuffle, 1);
  set(m, "sample", sample, 2);
  set(m, "bool", randBool, 0);
  set(m, "bytes", bytes, 1);
  return m;
}

}  // namespace vorn::stdlib
