// The list operations' hot paths: sorting large lists of one kind (merge sort) and of
// mixed kinds (the insertion sort that defines the order), keyed sorting, and map over
// a list with a script callback on the calling thread and on worker threads.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/env.h"
#include "stdlib/core/listops.h"
#include "vorn/vorn.h"

namespace vorn::stdlib {
namespace {

using runtime::Value;

std::vector<Value> RandomInts(size_t n) {
  std::mt19937_64 rng(1);
  std::vector<Value> out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) out.push_back(runtime::Int(static_cast<int64_t>(rng() % 1000000)));
  return out;
}

std::vector<Value> RandomStrs(size_t n) {
  std::mt19937_64 rng(2);
  std::vector<Value> out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) out.push_back(runtime::Str("w" + std::to_string(rng() % 1000000)));
  return out;
}

// Floats with a NaN every 1000 items: sorted run by run.
std::vector<Value> FloatsWithNaN(size_t n) {
  std::mt19937_64 rng(3);
  std::vector<Value> out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) {
    double f = i % 1000 == 999 ? std::nan("") : static_cast<double>(rng() % 100000) / 7;
    out.push_back(runtime::Float(f));
  }
  return out;
}

// Numbers and texts mixed: only the insertion sort defines this order.
std::vector<Value> Mixed(size_t n) {
  std::mt19937_64 rng(4);
  std::vector<Value> out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) {
    int64_t x = static_cast<int64_t>(rng() % 1000);
    out.push_back(i % 2 ? runtime::Int(x) : runtime::Str("t" + std::to_string(x)));
  }
  return out;
}

void Sort(benchmark::State& state, std::vector<Value> (*make)(size_t)) {
  std::vector<Value> input = make(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<Value> items = input;
    sortValues(items);
    benchmark::DoNotOptimize(items.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_SortInts(benchmark::State& state) { Sort(state, RandomInts); }
void BM_SortStrs(benchmark::State& state) { Sort(state, RandomStrs); }
void BM_SortFloatsWithNaN(benchmark::State& state) { Sort(state, FloatsWithNaN); }
void BM_SortMixed(benchmark::State& state) { Sort(state, Mixed); }
BENCHMARK(BM_SortInts)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortStrs)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortFloatsWithNaN)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortMixed)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

void BM_SortByIntKeys(benchmark::State& state) {
  std::vector<Value> keys = RandomInts(static_cast<size_t>(state.range(0)));
  std::vector<Value> input(keys.size());
  for (auto _ : state) {
    std::vector<Value> items = input;
    sortByKeys(items, keys);
    benchmark::DoNotOptimize(items.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SortByIntKeys)->Arg(1000000)->Unit(benchmark::kMillisecond);

// map over n items with a script callback that loops `work` times, with the given
// worker count (1: on the calling thread).
void BM_MapScript(benchmark::State& state) {
  Context ctx = New();
  runtime::Outcome fn =
      ctx.Eval("fn(x) {\n  let mut s = 0\n  for i in range(2000) { s = s + i * x }\n  s\n}");
  if (!fn.ok() || !fn.value.IsFn()) {
    state.SkipWithError("callback did not compile");
    return;
  }
  runtime::Env* env = ctx.Env();
  std::vector<Value> items;
  for (int64_t i = 0; i < 256; i++) items.push_back(runtime::Int(i));
  Value list = runtime::List(items);
  Value map = env->Get("map");
  for (auto _ : state) {
    Value args[] = {list, fn.value, runtime::Int(state.range(0))};
    runtime::Outcome r = map.AsBuiltin()->fn(args);
    if (!r.ok() || !r.value.IsList()) state.SkipWithError("map failed");
    benchmark::DoNotOptimize(r.value);
  }
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_MapScript)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace vorn::stdlib

BENCHMARK_MAIN();
