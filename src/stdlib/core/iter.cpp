// The `iter` package: eager list combinators. Every member builds a new list whole;
// items are placed as they are (shared, not copied) and argument lists never change.
//
// Results that grow faster than their input are bounded before anything is built:
// `repeat`, `cycle` and `product` at 1,000,000 items, `combinations` at 1,000,000
// selections, and `combinations` and `windows` at 10,000,000 items in all their inner
// lists together, so no call can exhaust memory.
#include <algorithm>
#include <cstdint>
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

// Checks the arguments, copies list inputs into local vectors and builds the result from those,
// reporting misuse as an error value from `iterErr`. Members whose output can outgrow the input
// test its size by division first, so the test itself cannot overflow. `chunk` and `windows` share
// the loop in `runs`, which cuts its pieces with `slice`, as `islice` and `drop` do.
constexpr uint64_t kMaxItems = 1000000;
// Counts inner items, because a modest number of lists can still be huge: 10,000 items in windows
// of 5,000 give 5,001 lists but over 25 million entries.
constexpr uint64_t kMaxNestedItems = 10000000;

Value iterErr(std::string_view message) { return errRes(message, "iter"); }

// The count is tested first so that `a[0]` exists when it is read, which needs `need` to be at
// least 1.
bool misuse(Args a, size_t need) { return a.size() < need || !a[0].IsList(); }

std::vector<Value> itemsOf(const Value& list) { return list.AsList()->Snapshot(); }

// A count that may not be negative.
uint64_t countArg(const Value& v) {
  int64_t n = lenientInt(v);
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

// Covers the half-open range from `from` up to but not including `to`. Nothing is checked here, so
// callers must ensure from <= to <= items.size().
Value slice(const std::vector<Value>& items, size_t from, size_t to) {
  return runtime::List(std::vector<Value>(items.begin() + static_cast<std::ptrdiff_t>(from),
                                          items.begin() + static_cast<std::ptrdiff_t>(to)));
}

Outcome chain(Args a) {
  std::vector<Value> out;
  for (const Value& v : a) {
    if (!v.IsList()) return iterErr("iter.chain: all args must be lists");
    std::vector<Value> items = itemsOf(v);
    // Items are moved out of the local snapshot, not out of the argument list.
    out.insert(out.end(), std::make_move_iterator(items.begin()),
               std::make_move_iterator(items.end()));
  }
  return runtime::List(std::move(out));
}

Outcome islice(Args a) {
  if (misuse(a, 2)) return iterErr("iter.islice(list, start, end?)");
  std::vector<Value> items = itemsOf(a[0]);
  const int64_t len = static_cast<int64_t>(items.size());
  int64_t start = std::max<int64_t>(lenientInt(a[1]), 0);
  int64_t end = len;
  int64_t n = 0;
  // A missing `end`, or one that is no integer, leaves the end at the list's length.
  if (a.size() >= 3 && runtime::AsInt(a[2], &n, nullptr)) end = std::min(n, len);
  // Catches a start past the list as well as a negative end, neither of which `slice` could
  // handle. Negative positions do not count from the back: a start of -2 means 0.
  if (start >= end) return runtime::List({});
  return slice(items, static_cast<size_t>(start), static_cast<size_t>(end));
}

Outcome take(Args a) {
  if (misuse(a, 2)) return iterErr("iter.take(list, n)");
  std::vector<Value> items = itemsOf(a[0]);
  // The minimum keeps `resize` from padding the list when `n` exceeds its length.
  items.resize(std::min<uint64_t>(countArg(a[1]), items.size()));
  return runtime::List(std::move(items));
}

Outcome drop(Args a) {
  if (misuse(a, 2)) return iterErr("iter.drop(list, n)");
  std::vector<Value> items = itemsOf(a[0]);
  uint64_t n = countArg(a[1]);
  if (n >= items.size()) return runtime::List({});
  return slice(items, static_cast<size_t>(n), items.size());
}

Outcome repeat(Args a) {
  if (a.size() < 2) return iterErr("iter.repeat(x, n)");
  uint64_t n = countArg(a[1]);
  if (n > kMaxItems) return iterErr("iter.repeat: n too large");
  return runtime::List(std::vector<Value>(static_cast<size_t>(n), a[0]));
}

Outcome cycle(Args a) {
  if (misuse(a, 2)) return iterErr("iter.cycle(list, times)");
  std::vector<Value> items = itemsOf(a[0]);
  uint64_t times = countArg(a[1]);
  if (items.empty() || times == 0) return runtime::List({});
  // The empty list has returned by now, so the divisor is not zero. With 300 items the quotient is
  // 3,333: that many rounds pass and 3,334 fail.
  if (times > kMaxItems / items.size()) return iterErr("iter.cycle: result too large");
  std::vector<Value> out;
  out.reserve(items.size() * times);
  for (uint64_t t = 0; t < times; ++t) out.insert(out.end(), items.begin(), items.end());
  return runtime::List(std::move(out));
}

// Consecutive runs of `size` items starting every `step` items; with `whole`, only
// runs of the full size.
Value runs(const std::vector<Value>& items, size_t size, size_t step, bool whole) {
  std::vector<Value> out;
  // `step` must be at least 1 or the loop would not end.
  for (size_t i = 0; i < items.size(); i += step) {
    size_t end = std::min(items.size(), i + size);
    // Once one run falls short all later ones would too. Five items in windows of 3 start at 0, 1
    // and 2, and stop at 3, where only two items remain.
    if (whole && end - i < size) break;
    out.push_back(slice(items, i, end));
  }
  return runtime::List(std::move(out));
}

Outcome chunk(Args a) {
  if (misuse(a, 2)) return iterErr("iter.chunk(list, size)");
  int64_t size = lenientInt(a[1]);
  if (size < 1) return iterErr("iter.chunk: size >= 1");
  std::vector<Value> items = itemsOf(a[0]);
  // A size beyond the length gives one chunk of everything.
  auto step = static_cast<size_t>(
      std::min<uint64_t>(static_cast<uint64_t>(size), std::max<size_t>(items.size(), 1)));
  // The clamped size also keeps `i + size` in `runs` from wrapping. An empty list gets a step of 1
  // and yields no chunks.
  return runs(items, step, step, false);
}

Outcome windows(Args a) {
  if (misuse(a, 2)) return iterErr("iter.windows(list, size)");
  int64_t size = lenientInt(a[1]);
  if (size < 1) return iterErr("iter.windows: size >= 1");
  std::vector<Value> items = itemsOf(a[0]);
  if (static_cast<uint64_t>(size) > items.size()) return runtime::List({});
  // The return above keeps the subtraction from going below zero; 10 items in windows of 3 give 8.
  const uint64_t count = items.size() - static_cast<uint64_t>(size) + 1;
  if (count > kMaxNestedItems / static_cast<uint64_t>(size)) {
    return iterErr("iter.windows: result too large");
  }
  return runs(items, static_cast<size_t>(size), 1, true);
}

Outcome product(Args a) {
  if (a.size() < 2 || !a[0].IsList() || !a[1].IsList()) return iterErr("iter.product(list, list)");
  std::vector<Value> xs = itemsOf(a[0]);
  std::vector<Value> ys = itemsOf(a[1]);
  if (xs.empty() || ys.empty()) return runtime::List({});
  if (xs.size() > kMaxItems / ys.size()) return iterErr("iter.product: result too large");
  std::vector<Value> out;
  out.reserve(xs.size() * ys.size());
  for (const Value& x : xs) {
    for (const Value& y : ys) out.push_back(runtime::List({x, y}));
  }
  return runtime::List(std::move(out));
}

// The binomial coefficient n over k, or kMaxItems + 1 once it passes kMaxItems.
uint64_t choose(uint64_t n, uint64_t k) {
  // Choosing k items is the same as leaving out n - k, so the smaller one saves rounds. Callers
  // must pass k <= n, or the subtraction wraps.
  k = std::min(k, n - k);
  unsigned __int128 c = 1;
  for (uint64_t i = 1; i <= k; ++i) {
    // After round i, `c` is the binomial of n - k + i over i, so the division is exact as long as
    // the multiplication comes first. For 5 over 2 it goes 4, then 4 * 5 / 2 = 10.
    c = c * (n - k + i) / i;
    if (c > kMaxItems) return kMaxItems + 1;
  }
  return static_cast<uint64_t>(c);
}

Outcome combinations(Args a) {
  if (misuse(a, 2)) return iterErr("iter.combinations(list, k)");
  int64_t k = lenientInt(a[1]);
  std::vector<Value> items = itemsOf(a[0]);
  if (k < 0 || static_cast<uint64_t>(k) > items.size()) return runtime::List({});
  const uint64_t count = choose(items.size(), static_cast<uint64_t>(k));
  // The test for k > 0 guards the division; k = 0 is valid and gives a single empty selection.
  if (count > kMaxItems || (k > 0 && count > kMaxNestedItems / static_cast<uint64_t>(k))) {
    return iterErr("iter.combinations: result too large");
  }
  // Index sequences in lexicographic order: the last position advances fastest.
  const size_t width = static_cast<size_t>(k);
  std::vector<size_t> pos(width);
  for (size_t i = 0; i < width; ++i) pos[i] = i;
  std::vector<Value> out;
  out.reserve(static_cast<size_t>(count));
  for (;;) {
    std::vector<Value> pick;
    pick.reserve(width);
    for (size_t p : pos) pick.push_back(items[p]);
    out.push_back(runtime::List(std::move(pick)));
    // Finds the rightmost position that can still advance; position p can go no higher than size -
    // width + p. With 4 items and width 2, [0, 3] has its last position at the limit, so the first
    // moves to 1 and the next selection is [1, 2].
    size_t i = width;
    while (i > 0 && pos[i - 1] == items.size() - width + i - 1) --i;
    // Every position is at its limit, or the width is 0, so the last selection has been stored.
    if (i == 0) break;
    ++pos[i - 1];
    // Positions to the right restart just after their neighbour, which keeps the indexes strictly
    // increasing and so avoids repeated selections.
    for (size_t j = i; j < width; ++j) pos[j] = pos[j - 1] + 1;
  }
  return runtime::List(std::move(out));
}

Outcome enumerate(Args a) {
  if (misuse(a, 1)) return iterErr("iter.enumerate(list, start?)");
  const int64_t start = a.size() >= 2 ? lenientInt(a[1]) : 0;
  std::vector<Value> items = itemsOf(a[0]);
  std::vector<Value> out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    // Wraps rather than overflows for a start near the 64-bit limit.
    auto index = static_cast<int64_t>(static_cast<uint64_t>(start) + i);
    // Moving the item empties only the snapshot's slot, which is not read again.
    out.push_back(runtime::List({runtime::Int(index), std::move(items[i])}));
  }
  return runtime::List(std::move(out));
}

}  // namespace

Value packageIter() {
  Value m = pkg();
  set(m, "chain", chain, -1);
  set(m, "islice", islice, 3);
  set(m, "take", take, 2);
  set(m, "drop", drop, 2);
  set(m, "repeat", repeat, 2);
  set(m, "cycle", cycle, 2);
  set(m, "chunk", chunk, 2);
  set(m, "windows", windows, 2);
  set(m, "product", product, 2);
  set(m, "combinations", combinations, 2);
  set(m, "enumerate", enumerate, 2);
  return m;
}

}  // namespace vorn::stdlib
