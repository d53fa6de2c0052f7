// The 23 global list operations. Every operation reads the list's items once, when the
// call begins, into a snapshot of its own, so a callback that changes the list cannot
// disturb the walk. Callbacks run through the environment's call hook; a host error of
// a callback (the exit signal included) ends the operation with an Err result of kind
// "pipe" instead of ending the run.
#include "stdlib/core/listops.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>

#include "runtime/env.h"
#include "runtime/errors.h"
#include "runtime/task.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/core/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Env;
using runtime::Kind;
using runtime::Outcome;
using runtime::Value;

namespace {

Value pipeErr(std::string_view message) { return errRes(message, "pipe"); }

std::vector<Value> itemsOf(const Value& list) { return list.AsList()->Snapshot(); }

// ---- Callback protocol --------------------------------------------------------------

// Calls a callback through the environment's hook, read at every call so that a hook
// installed after the list operations is the one used.
Outcome callBack(Env* env, const Value& fn, Args args) {
  const runtime::CallFunc& hook = env->Call;
  if (!hook) return Outcome(runtime::MakeError("runtime Call not configured"));
  return hook(fn, args);
}

// A callback's result with a Result unwrapped: Ok gives its payload; Err fails with the
// display text of its payload (for an Error record, the whole record).
bool unwrap(const Value& v, Value* out, std::string* fail) {
  if (!v.IsResult()) {
    *out = v;
    return true;
  }
  const runtime::ResultObj* r = v.AsResult();
  if (r->ok) {
    *out = r->val;
    return true;
  }
  *fail = r->err.String();
  return false;
}

// One call of a value-producing callback: false with the text that ends the operation
// when the call fails or gives an Err result.
bool mapped(Env* env, const Value& fn, Args args, Value* out, std::string* fail) {
  Outcome r = callBack(env, fn, args);
  if (!r.ok()) {
    *fail = r.err->Message();
    return false;
  }
  return unwrap(r.value, out, fail);
}

// One call of a predicate in find, any, all and count, where an Err result counts as
// null: false with the failure text only when the call itself fails.
bool matches(Env* env, const Value& fn, const Value& item, bool* match, std::string* fail) {
  Value arg[1] = {item};
  Outcome r = callBack(env, fn, arg);
  if (!r.ok()) {
    *fail = r.err->Message();
    return false;
  }
  const Value& v = r.value;
  *match = v.IsResult() ? v.AsResult()->ok && truthy(v.AsResult()->val) : truthy(v);
  return true;
}

// ---- Concurrent map and filter ------------------------------------------------------

int64_t usableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
  return std::thread::hardware_concurrency();
}

// A positive third argument, else the default count.
int64_t workerCount(Args a) {
  int64_t n = 0;
  if (a.size() >= 3 && runtime::AsInt(a[2], &n, nullptr) && n > 0) return n;
  return defaultMapWorkers();
}

// The number of callbacks one call runs at once: the worker count capped at the number
// of items, at least 1.
size_t widthOf(int64_t workers, size_t items) {
  if (items == 0) return 1;
  return static_cast<uint64_t>(workers) < items ? static_cast<size_t>(workers) : items;
}

// One concurrent map or filter call. Workers claim item indexes in order from `next`,
// so items start in list order and at most as many callbacks run at once as there are
// workers. Each slot of `out`, `keep`, `failed` and `fail` is written only by the worker
// that claimed its index, and read by the caller only after every worker has checked
// out under `mu`.
struct Batch {
  Env* env = nullptr;
  Value fn;
  std::vector<Value> items;
  bool filter = false;
  std::atomic<size_t> next{0};
  std::vector<Value> out;
  std::vector<char> keep;
  std::vector<char> failed;
  std::vector<std::string> fail;
  std::mutex mu;
  std::condition_variable all_done;
  size_t active = 0;  // workers not yet checked out; guarded by mu
};

void runItem(Batch& b, size_t i) {
  Value arg[1] = {b.items[i]};
  Value v;
  std::string text;
  bool ok = false;
  // An exception (memory exhaustion) must not cross the worker thread's edge; it
  // becomes this item's error instead.
  try {
    ok = mapped(b.env, b.fn, arg, &v, &text);
  } catch (const std::exception& e) {
    text = e.what();
  }
  if (!ok) {
    b.failed[i] = 1;
    b.fail[i] = std::move(text);
  } else if (b.filter) {
    b.keep[i] = truthy(v) ? 1 : 0;
  } else {
    b.out[i] = std::move(v);
  }
}

void work(Batch& b) {
  for (;;) {
    size_t i = b.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= b.items.size()) break;
    runItem(b, i);
  }
  std::lock_guard<std::mutex> lock(b.mu);
  if (--b.active == 0) b.all_done.notify_all();
}

// Runs every item's callback on `width` worker threads (with the big stacks of tasks)
// and waits until all have finished. When the system refuses some threads the started
// ones take on all items; when it refuses the first, nothing runs and the Err result
// says why.
Outcome runBatch(Env* env, const Value& fn, std::vector<Value> items, bool filter, size_t width) {
  auto b = std::make_shared<Batch>();
  size_t n = items.size();
  b->env = env;
  b->fn = fn;
  b->items = std::move(items);
  b->filter = filter;
  b->failed.assign(n, 0);
  b->fail.resize(n);
  if (filter) {
    b->keep.assign(n, 0);
  } else {
    b->out.resize(n);
  }
  {
    std::lock_guard<std::mutex> lock(b->mu);
    b->active = width;
  }
  size_t started = 0;
  std::string why;
  while (started < width && runtime::StartThread([b] { work(*b); }, &why)) started++;
  {
    std::unique_lock<std::mutex> lock(b->mu);
    b->active -= width - started;
    if (started == 0) return pipeErr("cannot start task: " + why);
    b->all_done.wait(lock, [&b] { return b->active == 0; });
  }
  for (size_t i = 0; i < n; i++) {
    if (b->failed[i]) return pipeErr(b->fail[i]);
  }
  if (!filter) return runtime::List(std::move(b->out));
  std::vector<Value> kept;
  for (size_t i = 0; i < n; i++) {
    if (b->keep[i]) kept.push_back(b->items[i]);
  }
  return runtime::List(std::move(kept));
}

// Maps the items in order on the calling thread, stopping at the first error.
Outcome mapInOrder(Env* env, const Value& fn, const std::vector<Value>& items) {
  std::vector<Value> out;
  out.reserve(items.size());
  for (const Value& item : items) {
    Value arg[1] = {item};
    Value v;
    std::string fail;
    if (!mapped(env, fn, arg, &v, &fail)) return pipeErr(fail);
    out.push_back(std::move(v));
  }
  return runtime::List(std::move(out));
}

// `map` and `par_map`.
Outcome mapParallel(Env* env, Args a) {
  if (a.size() < 2 || !a[0].IsList()) return pipeErr("map(list, fn, workers?)");
  std::vector<Value> items = itemsOf(a[0]);
  size_t width = widthOf(workerCount(a), items.size());
  if (width >= 2 && items.size() >= 2) return runBatch(env, a[1], std::move(items), false, width);
  return mapInOrder(env, a[1], items);
}

// `filter` runs on worker threads whatever the width.
Outcome filterParallel(Env* env, Args a) {
  if (a.size() < 2 || !a[0].IsList()) return pipeErr("filter(list, fn, workers?)");
  std::vector<Value> items = itemsOf(a[0]);
  if (items.empty()) return runtime::List({});
  size_t width = widthOf(workerCount(a), items.size());
  return runBatch(env, a[1], std::move(items), true, width);
}

// ---- Operations on the calling thread -----------------------------------------------

Outcome seqMap(Env* env, Args a) {
  if (a.size() < 2 || !a[0].IsList()) return pipeErr("seq_map(list, fn)");
  return mapInOrder(env, a[1], itemsOf(a[0]));
}

Outcome seqFilter(Env* env, Args a) {
  if (a.size() < 2 || !a[0].IsList()) return pipeErr("seq_filter(list, fn)");
  std::vector<Value> out;
  for (const Value& item : itemsOf(a[0])) {
    Value arg[1] = {item};
    Value v;
    std::string fail;
    if (!mapped(env, a[1], arg, &v, &fail)) return pipeErr(fail);
    if (truthy(v)) out.push_back(item);
  }
  return runtime::List(std::move(out));
}

Outcome reduceOp(Env* env, Args a) {
  if (a.size() < 3 || !a[0].IsList()) return pipeErr("reduce(list, init, fn)");
  Value acc = a[1];
  for (const Value& item : itemsOf(a[0])) {
    Value args[2] = {acc, item};
    std::string fail;
    if (!mapped(env, a[2], args, &acc, &fail)) return pipeErr(fail);
  }
  return acc;
}

Outcome eachOp(Env* env, Args a) {
  if (a.size() < 2 || !a[0].IsList()) return pipeErr("each(list, fn)");
  for (const Value& item : itemsOf(a[0])) {
    Value arg[1] = {item};
    Outcome r = callBack(env, a[1], arg);
    if (!r.ok()) return pipeErr(r.err->Message());
    if (r.value.IsResult() && !r.value.AsResult()->ok) return r.value;
  }
  return runtime::Unit();
}

Outcome flatMap(Env* env, Args a) {
  if (a.size() < 2 || !a[0].IsList()) return pipeErr("flat_map(list, fn)");
  std::vector<Value> out;
  for (const Value& item : itemsOf(a[0])) {
    Value arg[1] = {item};
    Value v;
    std::string fail;
    if (!mapped(env, a[1], arg, &v, &fail)) return pipeErr(fail);
    if (!v.IsList()) return pipeErr("flat_map fn must return list");
    for (Value& x : itemsOf(v)) out.push_back(std::move(x));
  }
  return runtime::List(std::move(out));
}

Outcome findOp(Env* env, Args a) {
  if (a.size() < 2 || !a[0].IsList()) return Value();
  for (const Value& item : itemsOf(a[0])) {
    bool match = false;
    std::string fail;
    if (!matches(env, a[1], item, &match, &fail)) return pipeErr(fail);
    if (match) return item;
  }
  return Value();
}

// `any` (want = true) and `all` (want = false): stops at the first item whose match is
// `want`.
Outcome anyAll(Env* env, Args a, bool want) {
  if (a.size() < 2 || !a[0].IsList()) return runtime::Bool(!want);
  for (const Value& item : itemsOf(a[0])) {
    bool match = false;
    std::string fail;
    if (!matches(env, a[1], item, &match, &fail)) return pipeErr(fail);
    if (match == want) return runtime::Bool(want);
  }
  return runtime::Bool(!want);
}

Outcome anyOp(Env* env, Args a) { return anyAll(env, a, true); }
Outcome allOp(Env* env, Args a) { return anyAll(env, a, false); }

Outcome countOp(Env* env, Args a) {
  if (a.empty() || !a[0].IsList()) return runtime::Int(0);
  std::vector<Value> items = itemsOf(a[0]);
  if (a.size() == 1) return runtime::Int(static_cast<int64_t>(items.size()));
  int64_t n = 0;
  if (!a[1].IsCallable()) {
    for (const Value& item : items) n += runtime::Equal(item, a[1]) ? 1 : 0;
    return runtime::Int(n);
  }
  for (const Value& item : items) {
    bool match = false;
    std::string fail;
    if (!matches(env, a[1], item, &match, &fail)) return pipeErr(fail);
    n += match ? 1 : 0;
  }
  return runtime::Int(n);
}

Outcome sortOp(Env* env, Args a) {
  if (a.empty() || !a[0].IsList()) return pipeErr("sort(list, key_fn?)");
  std::vector<Value> items = itemsOf(a[0]);
  if (a.size() < 2 || !a[1].IsCallable()) {
    sortValues(items);
    return runtime::List(std::move(items));
  }
  // Keys are used as the function gives them: a Result is not unwrapped.
  std::vector<Value> keys;
  keys.reserve(items.size());
  for (const Value& item : items) {
    Value arg[1] = {item};
    Outcome r = callBack(env, a[1], arg);
    if (!r.ok()) return pipeErr("sort key function error: " + r.err->Message());
    keys.push_back(std::move(r.value));
  }
  sortByKeys(items, keys);
  return runtime::List(std::move(items));
}

// `min_of` (want = -1) and `max_of` (want = 1): the earliest of equal extremes.
Outcome extreme(Args a, int want, std::string_view usage) {
  if (a.empty() || !a[0].IsList()) return pipeErr(usage);
  std::vector<Value> items = itemsOf(a[0]);
  if (items.empty()) return Value();
  size_t best = 0;
  for (size_t i = 1; i < items.size(); i++) {
    if (compareValues(items[i], items[best]) == want) best = i;
  }
  return items[best];
}

Outcome minOf(Env*, Args a) { return extreme(a, -1, "min_of(list)"); }
Outcome maxOf(Env*, Args a) { return extreme(a, 1, "max_of(list)"); }

Outcome firstOp(Env*, Args a) {
  if (a.empty() || !a[0].IsList()) return Value();
  Value v;
  a[0].AsList()->Get(0, &v);
  return v;
}

Outcome lastOp(Env*, Args a) {
  if (a.empty() || !a[0].IsList()) return Value();
  std::vector<Value> items = itemsOf(a[0]);
  return items.empty() ? Value() : items.back();
}

Outcome sumOf(Env*, Args a) {
  if (a.empty() || !a[0].IsList()) return pipeErr("sum_of(list)");
  // The int sum wraps on overflow like the language's addition; unsigned arithmetic
  // gives that without undefined behaviour.
  uint64_t isum = 0;
  double fsum = 0;
  bool intOnly = true;
  for (const Value& item : itemsOf(a[0])) {
    if (item.IsInt()) {
      isum += static_cast<uint64_t>(item.I());
      fsum += static_cast<double>(item.I());
    } else if (item.IsFloat()) {
      fsum += item.F();
      intOnly = false;
    } else if (double d = 0; asFloat64(item, &d)) {
      fsum += d;
      intOnly = false;
    }
  }
  return intOnly ? runtime::Int(static_cast<int64_t>(isum)) : runtime::Float(fsum);
}

Outcome reverseOp(Env*, Args a) {
  if (a.empty() || !a[0].IsList()) return pipeErr("reverse(list)");
  std::vector<Value> items = itemsOf(a[0]);
  std::reverse(items.begin(), items.end());
  return runtime::List(std::move(items));
}

Outcome uniqueOp(Env*, Args a) {
  if (a.empty() || !a[0].IsList()) return pipeErr("unique(list)");
  std::vector<Value> out;
  std::unordered_set<std::string> seen;
  for (Value& item : itemsOf(a[0])) {
    if (seen.insert(valueKey(item)).second) out.push_back(std::move(item));
  }
  return runtime::List(std::move(out));
}

Outcome zipOp(Env*, Args a) {
  if (a.size() < 2) return pipeErr("zip(list, list, ...)");
  std::vector<std::vector<Value>> lists;
  lists.reserve(a.size());
  size_t n = SIZE_MAX;
  for (const Value& arg : a) {
    if (!arg.IsList()) return pipeErr("zip: all args must be lists");
    lists.push_back(itemsOf(arg));
    n = std::min(n, lists.back().size());
  }
  std::vector<Value> rows;
  rows.reserve(n);
  for (size_t i = 0; i < n; i++) {
    std::vector<Value> row;
    row.reserve(lists.size());
    for (const std::vector<Value>& list : lists) row.push_back(list[i]);
    rows.push_back(runtime::List(std::move(row)));
  }
  return runtime::List(std::move(rows));
}

Outcome flattenOp(Env*, Args a) {
  if (a.empty() || !a[0].IsList()) return pipeErr("flatten(list)");
  std::vector<Value> out;
  for (Value& item : itemsOf(a[0])) {
    if (item.IsList()) {
      for (Value& x : itemsOf(item)) out.push_back(std::move(x));
    } else {
      out.push_back(std::move(item));
    }
  }
  return runtime::List(std::move(out));
}

Outcome enumerateOp(Env*, Args a) {
  if (a.empty() || !a[0].IsList()) return pipeErr("enumerate(list)");
  std::vector<Value> items = itemsOf(a[0]);
  std::vector<Value> out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); i++) {
    out.push_back(runtime::List({runtime::Int(static_cast<int64_t>(i)), std::move(items[i])}));
  }
  return runtime::List(std::move(out));
}

struct Op {
  const char* name;
  int arity;  // -1: any number; informative only
  Outcome (*fn)(Env* env, Args a);
};

// In installation order.
constexpr Op kOps[] = {
    {"map", 3, mapParallel},
    {"seq_map", 2, seqMap},
    {"filter", 3, filterParallel},
    {"seq_filter", 2, seqFilter},
    {"reduce", 3, reduceOp},
    {"each", 2, eachOp},
    {"flat_map", 2, flatMap},
    {"par_map", 3, mapParallel},
    {"find", 2, findOp},
    {"any", 2, anyOp},
    {"all", 2, allOp},
    {"sort", -1, sortOp},
    {"min_of", 1, minOf},
    {"max_of", 1, maxOf},
    {"first", 1, firstOp},
    {"last", 1, lastOp},
    {"sum_of", 1, sumOf},
    {"reverse", 1, reverseOp},
    {"unique", 1, uniqueOp},
    {"zip", -1, zipOp},
    {"flatten", 1, flattenOp},
    {"enumerate", 1, enumerateOp},
    {"count", -1, countOp},
};

}  // namespace

bool truthy(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
    case Kind::Unit:
      return false;
    case Kind::Bool:
      return v.B();
    case Kind::Int:
      return v.I() != 0;
    case Kind::Float:
      return v.F() != 0;  // NaN is true, -0.0 false
    case Kind::Str:
      return v.AsStrObj()->size() != 0;
    case Kind::List:
      return v.AsList()->Len() != 0;
    case Kind::Result:
      return v.AsResult()->ok;
    default:
      return true;
  }
}

int64_t defaultMapWorkers() {
  // The process environment only: a host's overlay for scripts does not size the pool.
  if (const char* text = std::getenv("VORN_WORKERS")) {
    int64_t n = 0;
    if (runtime::AsInt(runtime::Str(text), &n, nullptr) && n > 0) return n;
  }
  return std::max<int64_t>(2, usableProcessors());
}

std::string valueKey(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return v.B() ? "b:1" : "b:0";
    case Kind::Int:
      return "i:" + std::to_string(v.I());
    case Kind::Float:
      return "f:" + v.String();
    case Kind::Str:
      return "s:" + std::string(v.S());
    default:
      return "x:" + v.String();
  }
}

void installListOps(Env* env) {
  std::vector<std::pair<std::string_view, Value>> globals;
  globals.reserve(std::size(kOps));
  for (const Op& op : kOps) {
    auto fn = op.fn;
    globals.emplace_back(
        op.name, runtime::MakeBuiltin(op.name, op.arity, [env, fn](Args a) { return fn(env, a); }));
  }
  env->SetShared(globals);
}

}  // namespace vorn::stdlib
