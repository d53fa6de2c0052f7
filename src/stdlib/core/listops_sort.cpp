// Sorting design: `valueLess` and `compareValues` are not consistent orders on every
// list (numbers mixed with texts can form cycles, and a NaN equals everything), so the
// result is defined by the stable insertion sort, comparison for comparison. Where the
// comparison is a strict weak order on the items, every stable sort gives that same
// result, so those lists take a stable merge sort instead:
// - all items read as numbers: the order is that of the floats (for `compareValues`
//   also when all ints convert to floats exactly, or when all items are ints), except
//   that a NaN compares equal to everything, so no item ever moves past one; the runs
//   between NaNs are sorted independently;
// - no item reads as a number: the order is that of the display texts.
// Any other list runs the insertion sort itself, on precomputed numbers and texts.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "stdlib/common/helpers.h"
#include "stdlib/core/listops.h"

namespace vorn::stdlib {

using runtime::Value;

namespace {

int threeWay(double x, double y) {
  if (x < y) return -1;
  if (x > y) return 1;
  return 0;
}

int threeWay(std::string_view x, std::string_view y) {
  int c = x.compare(y);  // byte order: char_traits<char> compares as unsigned char
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// What the comparisons need of each value of a sort, read once per value so that
// comparisons neither re-read numbers nor re-format display texts.
class SortFacts {
 public:
  explicit SortFacts(const std::vector<Value>& values) : values_(values) {
    size_t n = values.size();
    num_.resize(n);
    is_int_.resize(n);
    f_.resize(n);
    i_.resize(n);
    for (size_t k = 0; k < n; k++) {
      const Value& v = values[k];
      double f = 0;
      num_[k] = asFloat64(v, &f);
      f_[k] = f;
      is_int_[k] = v.IsInt();
      i_[k] = v.IsInt() ? v.I() : 0;
    }
  }

  size_t size() const { return values_.size(); }
  bool Num(size_t k) const { return num_[k]; }
  bool IsInt(size_t k) const { return is_int_[k]; }
  double F(size_t k) const { return f_[k]; }
  int64_t I(size_t k) const { return i_[k]; }
  bool IsNaN(size_t k) const { return num_[k] && std::isnan(f_[k]); }
  std::string_view Text(size_t k) const { return text_[k]; }

  // Fills the display texts; strs are viewed in place, other values formatted once.
  void LoadTexts() {
    text_.resize(values_.size());
    for (size_t k = 0; k < values_.size(); k++) {
      const Value& v = values_[k];
      if (v.IsStr()) {
        text_[k] = v.S();
      } else {
        owned_.push_back(v.String());
        text_[k] = owned_.back();
      }
    }
  }

  bool PlainLess(size_t a, size_t b) const {
    if (num_[a] && num_[b]) return f_[a] < f_[b];
    return text_[a] < text_[b];
  }

  int KeyedCompare(size_t a, size_t b) const {
    if (is_int_[a] && is_int_[b]) return i_[a] < i_[b] ? -1 : (i_[a] > i_[b] ? 1 : 0);
    if (num_[a] && num_[b]) return threeWay(f_[a], f_[b]);
    return threeWay(text_[a], text_[b]);
  }

 private:
  const std::vector<Value>& values_;
  std::vector<char> num_;
  std::vector<char> is_int_;
  std::vector<double> f_;
  std::vector<int64_t> i_;
  std::vector<std::string_view> text_;
  std::deque<std::string> owned_;  // a deque keeps the viewed strings in place
};

// Whether the int converts to a float without rounding, so that comparing the floats
// orders it exactly as comparing the ints.
bool exactAsFloat(int64_t i) {
  double d = static_cast<double>(i);
  constexpr double kTwo63 = 9223372036854775808.0;
  return d < kTwo63 && static_cast<int64_t>(d) == i;
}

// The reference procedure on positions [lo, hi) of `order`.
template <typename Less>
void insertionSort(std::vector<size_t>& order, size_t lo, size_t hi, Less less) {
  for (size_t i = lo + 1; i < hi; i++) {
    for (size_t j = i; j > lo && less(order[j], order[j - 1]); j--) {
      std::swap(order[j], order[j - 1]);
    }
  }
}

// Stable sort of positions [lo, hi) of `order` by a key read once per position. The
// keys sit beside their positions, so the comparisons read contiguous memory.
template <typename Key, typename KeyOf>
void stableSortBy(std::vector<size_t>& order, size_t lo, size_t hi, KeyOf keyOf) {
  std::vector<std::pair<Key, size_t>> run;
  run.reserve(hi - lo);
  for (size_t k = lo; k < hi; k++) run.emplace_back(keyOf(order[k]), order[k]);
  std::stable_sort(run.begin(), run.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t k = lo; k < hi; k++) order[k] = run[k - lo].second;
}

// Sorts one NaN-free run of an all-number list.
void sortNumberRun(const SortFacts& facts, bool keyed, std::vector<size_t>& order, size_t lo,
                   size_t hi) {
  auto byFloat = [&facts](size_t p) { return facts.F(p); };
  if (!keyed) {
    stableSortBy<double>(order, lo, hi, byFloat);
    return;
  }
  bool allInt = true;
  bool intsExact = true;
  for (size_t k = lo; k < hi; k++) {
    size_t p = order[k];
    if (!facts.IsInt(p)) {
      allInt = false;
    } else if (!exactAsFloat(facts.I(p))) {
      intsExact = false;
    }
  }
  if (allInt) {
    stableSortBy<int64_t>(order, lo, hi, [&facts](size_t p) { return facts.I(p); });
  } else if (intsExact) {
    stableSortBy<double>(order, lo, hi, byFloat);
  } else {
    insertionSort(order, lo, hi,
                  [&facts](size_t a, size_t b) { return facts.KeyedCompare(a, b) == -1; });
  }
}

// The positions of `values` in sorted order: by `valueLess` when !keyed, by
// `compareValues` when keyed.
std::vector<size_t> sortedOrder(const std::vector<Value>& values, bool keyed) {
  SortFacts facts(values);
  size_t n = facts.size();
  std::vector<size_t> order(n);
  for (size_t k = 0; k < n; k++) order[k] = k;
  size_t numbers = 0;
  for (size_t k = 0; k < n; k++) numbers += facts.Num(k) ? 1 : 0;

  if (numbers == n) {
    size_t lo = 0;
    for (size_t k = 0; k <= n; k++) {
      if (k == n || facts.IsNaN(k)) {
        if (k > lo + 1) sortNumberRun(facts, keyed, order, lo, k);
        lo = k + 1;
      }
    }
    return order;
  }
  facts.LoadTexts();
  if (numbers == 0) {
    stableSortBy<std::string_view>(order, 0, n, [&facts](size_t p) { return facts.Text(p); });
  } else if (keyed) {
    insertionSort(order, 0, n,
                  [&facts](size_t a, size_t b) { return facts.KeyedCompare(a, b) == -1; });
  } else {
    insertionSort(order, 0, n, [&facts](size_t a, size_t b) { return facts.PlainLess(a, b); });
  }
  return order;
}

void applyOrder(std::vector<Value>& items, const std::vector<size_t>& order) {
  std::vector<Value> sorted;
  sorted.reserve(items.size());
  for (size_t p : order) sorted.push_back(std::move(items[p]));
  items = std::move(sorted);
}

}  // namespace

bool valueLess(const Value& a, const Value& b) {
  double x = 0;
  double y = 0;
  if (asFloat64(a, &x) && asFloat64(b, &y)) return x < y;
  return a.String() < b.String();
}

void sortValues(std::vector<Value>& items) {
  // Ints that doubles hold exactly order as their doubles do, and equal ones cannot be
  // told apart, so they are sorted in place without the side tables.
  if (std::all_of(items.begin(), items.end(),
                  [](const Value& v) { return v.IsInt() && exactAsFloat(v.I()); })) {
    std::sort(items.begin(), items.end(),
              [](const Value& a, const Value& b) { return a.I() < b.I(); });
    return;
  }
  applyOrder(items, sortedOrder(items, false));
}

void sortByKeys(std::vector<Value>& items, const std::vector<Value>& keys) {
  applyOrder(items, sortedOrder(keys, true));
}

}  // namespace vorn::stdlib
