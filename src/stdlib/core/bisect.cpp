// The `bisect` package: halving searches of a list taken to be sorted by
// `compareValues`, and insertion into a copy of it.
#include <vector>

#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/core/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

// The first index whose item is not below x (`right`: whose item is above x).
size_t search(const std::vector<Value>& items, const Value& x, bool right) {
  size_t lo = 0;
  size_t hi = items.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    int c = compareValues(items[mid], x);
    if (right ? c > 0 : c >= 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

bool misuse(Args a) { return a.size() < 2 || !a[0].IsList(); }

Outcome left(Args a) {
  if (misuse(a)) return errRes("bisect.left(list, x)", "bisect");
  return runtime::Int(static_cast<int64_t>(search(a[0].AsList()->Snapshot(), a[1], false)));
}

Outcome right(Args a) {
  if (misuse(a)) return errRes("bisect.right(list, x)", "bisect");
  return runtime::Int(static_cast<int64_t>(search(a[0].AsList()->Snapshot(), a[1], true)));
}

Outcome insort(Args a) {
  if (misuse(a)) return errRes("bisect.insort(list, x)", "bisect");
  std::vector<Value> items = a[0].AsList()->Snapshot();
  size_t at = search(items, a[1], true);
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(at), a[1]);
  return runtime::List(std::move(items));
}

}  // namespace

Value packageBisect() {
  Value m = pkg();
  set(m, "left", left, 2);
  set(m, "right", right, 2);
  set(m, "insort", insort, 2);
  return m;
}

}  // namespace vorn::stdlib
