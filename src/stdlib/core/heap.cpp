// The `heap` package: a min-heap kept in an ordinary list under `compareValues`. Every
// member works on a copy and returns a new list, so a script keeps a heap by rebinding.
#include <algorithm>
#include <utility>
#include <vector>

#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/core/listops.h"
#include "stdlib/core/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

// Treats the list as a binary tree in which the children of index i sit at 2i + 1 and 2i + 2 and
// no child is less than its parent, so the smallest item is at the front. An edit disturbs that
// order at one index, and `siftUp` or `siftDown` repairs it from there. `push`, `pop` and
// `pushpop` rely on being given a valid heap and do not check; `heapify` makes one from a list in
// any order.
bool less(const Value& a, const Value& b) { return compareValues(a, b) < 0; }

void siftUp(std::vector<Value>& items, size_t i) {
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!less(items[i], items[parent])) return;
    std::swap(items[i], items[parent]);
    i = parent;
  }
}

// Both subtrees below `i` must already be heaps, since the walk follows one path and stops at the
// first level in order.
void siftDown(std::vector<Value>& items, size_t i) {
  const size_t n = items.size();
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= n) return;
    // The smaller child has to rise, or it would end up below its larger sibling.
    if (child + 1 < n && less(items[child + 1], items[child])) ++child;
    if (!less(items[child], items[i])) return;
    std::swap(items[i], items[child]);
    i = child;
  }
}

// Ok({heap, value}), the record `pop` and `pushpop` give.
Value popRecord(std::vector<Value> rest, Value value) {
  Value m = runtime::NewMap();
  m.AsMap()->Set("heap", runtime::List(std::move(rest)));
  m.AsMap()->Set("value", std::move(value));
  return runtime::Ok(std::move(m));
}

Outcome heapify(Args a) {
  if (a.empty() || !a[0].IsList()) return errRes("heap.heapify(list)", "heap");
  std::vector<Value> items = a[0].AsList()->Snapshot();
  // Indexes from size / 2 on have no children. Going backwards makes the subtrees heaps before
  // their parent sinks: five items are handled at 1, then 0.
  for (size_t i = items.size() / 2; i-- > 0;) siftDown(items, i);
  return runtime::List(std::move(items));
}

Outcome push(Args a) {
  if (a.size() < 2 || !a[0].IsList()) return errRes("heap.push(heap, x)", "heap");
  std::vector<Value> items = a[0].AsList()->Snapshot();
  items.push_back(a[1]);
  siftUp(items, items.size() - 1);
  return runtime::List(std::move(items));
}

Outcome pop(Args a) {
  if (a.empty() || !a[0].IsList()) return errRes("heap.pop(heap)", "heap");
  std::vector<Value> items = a[0].AsList()->Snapshot();
  if (items.empty()) return errRes("heap.pop: empty", "heap");
  Value top = std::move(items.front());
  // The last item fills the front so the tree has no gap, then sinks: [1, 3, 2, 5] becomes [5, 3,
  // 2], then [2, 3, 5].
  items.front() = std::move(items.back());
  items.pop_back();
  if (!items.empty()) siftDown(items, 0);
  return popRecord(std::move(items), std::move(top));
}

Outcome pushpop(Args a) {
  if (a.size() < 2 || !a[0].IsList()) return errRes("heap.pushpop(heap, x)", "heap");
  std::vector<Value> items = a[0].AsList()->Snapshot();
  const Value& x = a[1];
  // An `x` no greater than the front would come straight back out after a push, so the heap stays
  // as it is.
  if (items.empty() || compareValues(x, items.front()) <= 0) {
    return popRecord(std::move(items), x);
  }
  Value top = std::move(items.front());
  items.front() = x;
  siftDown(items, 0);
  return popRecord(std::move(items), std::move(top));
}

// The n smallest (or largest) items: a sorted copy, cut.
Outcome extremes(Args a, bool largest) {
  if (a.size() < 2 || !a[1].IsList()) {
    return errRes(largest ? "heap.nlargest(n, list)" : "heap.nsmallest(n, list)", "heap");
  }
  int64_t n = lenientInt(a[0]);
  std::vector<Value> items = a[1].AsList()->Snapshot();
  sortValues(items);
  if (largest) std::reverse(items.begin(), items.end());
  // A negative `n` is caught before the cast, which would turn it into a huge count.
  size_t keep = n <= 0 ? 0 : std::min(items.size(), static_cast<size_t>(n));
  items.resize(keep);
  return runtime::List(std::move(items));
}

}  // namespace

Value packageHeap() {
  Value m = pkg();
  set(m, "heapify", heapify, 1);
  set(m, "push", push, 2);
  set(m, "pop", pop, 1);
  set(
      m, "nsmallest", [](Args a) { return extremes(a, false); }, 2);
  set(
      m, "nlargest", [](Args a) { return extremes(a, true); }, 2);
  set(m, "pushpop", pushpop, 2);
  return m;
}

}  // namespace vorn::stdlib
