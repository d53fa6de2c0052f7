// The `pipe` package: structural list stages (batches, one-level flattening, dropping
// nulls, pairing, numbering) and the global list operations `map`, `filter`, `reduce`
// and `par_map` reached through the package name.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/core/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Env;
using runtime::Outcome;
using runtime::Value;

namespace {

Value pipeErr(std::string_view message) { return errRes(message, "pipe"); }

// The caller must have checked IsList. The result is the stage's own vector, so a stage may move
// items out of it and leave the script's list as it was.
std::vector<Value> itemsOf(const Value& list) { return list.AsList()->Snapshot(); }

// Cuts the list into consecutive slices in order; five items with size 2 give slices of 2, 2 and
// 1, and an empty list gives an empty list.
Outcome batch(Args a) {
  if (a.size() < 2 || !a[0].IsList()) return pipeErr("pipe.batch(list, size)");
  int64_t size = 0;
  // A size of zero would leave `end` equal to `i`, and the loop below would never advance.
  if (!runtime::AsInt(a[1], &size, nullptr) || size <= 0) return pipeErr("pipe.batch: size > 0");
  std::vector<Value> items = itemsOf(a[0]);
  std::vector<Value> out;
  for (size_t i = 0; i < items.size();) {
    // Taking the minimum against the items left, before adding, keeps a huge size from overflowing
    // the sum. With five items and size 2, the last round has i = 4 and min(2, 1), so end = 5.
    size_t end = i + std::min<uint64_t>(static_cast<uint64_t>(size), items.size() - i);
    out.push_back(
        runtime::List(std::vector<Value>(items.begin() + static_cast<std::ptrdiff_t>(i),
                                         items.begin() + static_cast<std::ptrdiff_t>(end))));
    i = end;
  }
  return runtime::List(std::move(out));
}

// Opens one level only: [1, [2, [3]]] becomes [1, 2, [3]], and an empty inner list adds nothing. A
// non-list gives an empty list, where batch and zip give an error.
Outcome flatten(Args a) {
  if (a.empty() || !a[0].IsList()) return runtime::List({});
  std::vector<Value> out;
  for (Value& item : itemsOf(a[0])) {
    if (item.IsList()) {
      std::vector<Value> inner = itemsOf(item);
      out.insert(out.end(), std::make_move_iterator(inner.begin()),
                 std::make_move_iterator(inner.end()));
    } else {
      out.push_back(std::move(item));
    }
  }
  return runtime::List(std::move(out));
}

Outcome compact(Args a) {
  if (a.empty() || !a[0].IsList()) return runtime::List({});
  std::vector<Value> items = itemsOf(a[0]);
  // Kept items stay in order; only null is dropped, so false, 0 and empty text remain.
  items.erase(std::remove_if(items.begin(), items.end(), [](const Value& v) { return v.IsNull(); }),
              items.end());
  return runtime::List(std::move(items));
}

Outcome zip(Args a) {
  if (a.size() < 2 || !a[0].IsList() || !a[1].IsList()) return pipeErr("pipe.zip(list, list)");
  std::vector<Value> xs = itemsOf(a[0]);
  std::vector<Value> ys = itemsOf(a[1]);
  // The surplus of the longer list is ignored: three items against two give two pairs.
  const size_t n = std::min(xs.size(), ys.size());
  std::vector<Value> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(runtime::List({std::move(xs[i]), std::move(ys[i])}));
  return runtime::List(std::move(out));
}

// Pairs each item with its index from zero, index first: ["a", "b"] becomes [[0, "a"], [1, "b"]].
Outcome enumerate(Args a) {
  if (a.empty() || !a[0].IsList()) return runtime::List({});
  std::vector<Value> items = itemsOf(a[0]);
  std::vector<Value> out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    out.push_back(runtime::List({runtime::Int(static_cast<int64_t>(i)), std::move(items[i])}));
  }
  return runtime::List(std::move(out));
}

// A member that calls the global list operation of its name as it stands at call
// time. When a script has bound that name to something other than a builtin, the
// operation registration installed is called instead.
runtime::Builtin forward(Env* env, const std::string& name) {
  // Read once, while the package is built, so the global operations must already be bound in `env`
  // for this fallback to exist.
  Value installed;
  if (!env->Get(name, &installed) || !installed.IsBuiltin()) installed = Value();
  return [env, name, installed](Args a) -> Outcome {
    Value op;
    if (!env->Get(name, &op) || !op.IsBuiltin()) op = installed;
    if (!op.IsBuiltin())
      return pipeErr("pipe." + name + ": list operation " + name + " is not installed");
    return op.AsBuiltin()->fn(a);
  };
}

}  // namespace

// The forwarded members keep the `env` pointer and read through it on each call, so it must
// outlive them.
Value packagePipe(Env* env) {
  Value m = pkg();
  set(m, "batch", batch, 2);
  set(m, "flatten", flatten, 1);
  set(m, "compact", compact, 1);
  set(m, "zip", zip, 2);
  set(m, "enumerate", enumerate, 1);
  set(m, "map", forward(env, "map"), 2);
  set(m, "filter", forward(env, "filter"), 2);
  set(m, "reduce", forward(env, "reduce"), 3);
  set(m, "par_map", forward(env, "par_map"), 3);
  return m;
}

}  // namespace vorn::stdlib
