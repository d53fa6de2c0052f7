// The tensor engine's hot operations, sized as in numpy_bench.py so the two can be
// compared side by side (see bench/README.md).
#include <benchmark/benchmark.h>

#include "runtime/value.h"
#include "stdlib/data/packages.h"
#include "stdlib/pkg.h"
#include "tensor/tensor.h"

namespace vorn::tensor {
namespace {

// Fills any shape through its flat storage with 0 to 999 repeating, so element 1234 holds 234. The
// small range keeps int32 products in bounds: the largest is 999 * 999 = 998,001.
TensorPtr filled(DType d, std::vector<int64_t> shape) {
  TensorPtr t;
  New(d, shape, &t);
  for (int64_t i = 0; i < t->storage_elements; ++i) {
    t->SetElement(i, Element::Int(Element::Kind::kI64, i % 1000));
  }
  return t;
}

// Both operands hold the same values and are built once, outside the timing. Each iteration
// allocates a new result, so the time covers allocation and release as well as the arithmetic.
void elementwise(benchmark::State& state, DType d, BinOp op) {
  TensorPtr a = filled(d, {state.range(0)});
  TensorPtr b = filled(d, {state.range(0)});
  for (auto _ : state) {
    TensorPtr o;
    Binary(a.get(), b.get(), op, &o);
    // The storage pointer is read before Release, while the result still owns its elements.
    benchmark::DoNotOptimize(o->storage.data());
    Release(o.get());
  }
}

void BM_AddFloat64(benchmark::State& s) { elementwise(s, DType::kFloat64, BinOp::kAdd); }
void BM_MulFloat64(benchmark::State& s) { elementwise(s, DType::kFloat64, BinOp::kMul); }
void BM_AddInt32(benchmark::State& s) { elementwise(s, DType::kInt32, BinOp::kAdd); }
void BM_MulInt32(benchmark::State& s) { elementwise(s, DType::kInt32, BinOp::kMul); }
BENCHMARK(BM_AddFloat64)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MulFloat64)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddInt32)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MulInt32)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond);

// The 1000-element row is stretched over all 1000 rows, which makes a million additions, as many
// as BM_AddFloat64 does at its smaller size; the difference between them is the price of
// broadcasting.
void BM_BroadcastAdd(benchmark::State& state) {
  TensorPtr a = filled(DType::kFloat64, {1000, 1000});
  TensorPtr b = filled(DType::kFloat64, {1000});
  for (auto _ : state) {
    TensorPtr o;
    Add(a.get(), b.get(), &o);
    Release(o.get());
  }
}
BENCHMARK(BM_BroadcastAdd)->Unit(benchmark::kMillisecond);

// Each run of 1000 elements adds up to 499,500, so the total is 4,995,000,000. That is beyond 32
// bits but exact in both int64 and float64.
void sum(benchmark::State& state, DType d) {
  TensorPtr a = filled(d, {10000000});
  for (auto _ : state) {
    TensorPtr o;
    Sum(a.get(), &o);
    Release(o.get());
  }
}
void BM_SumInt64(benchmark::State& s) { sum(s, DType::kInt64); }
void BM_SumFloat64(benchmark::State& s) { sum(s, DType::kFloat64); }
BENCHMARK(BM_SumInt64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SumFloat64)->Unit(benchmark::kMillisecond);

// By the schoolbook method n = 256 takes 256^3, about 16.8 million multiply-adds, and 512 takes
// eight times as many, so the two sizes show how the time scales.
void BM_MatMulFloat64(benchmark::State& state) {
  int64_t n = state.range(0);
  TensorPtr a = filled(DType::kFloat64, {n, n});
  TensorPtr b = filled(DType::kFloat64, {n, n});
  for (auto _ : state) {
    TensorPtr o;
    MatMul(a.get(), b.get(), &o);
    Release(o.get());
  }
}
BENCHMARK(BM_MatMulFloat64)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond);

runtime::Value member(std::string_view name) {
  // The package is created once and kept, so `from_list`, `free` and `to_list` all come from the
  // same package value.
  static runtime::Value pkg = stdlib::packageTensor();
  runtime::Value fn;
  pkg.AsMap()->Get(name, &fn);
  return fn;
}

// The million-item list is built once. Each iteration times the argument vector, the conversion
// into a tensor and the call of `free`.
void BM_FromListFloat64(benchmark::State& state) {
  std::vector<runtime::Value> data;
  for (int i = 0; i < 1000000; ++i) data.push_back(runtime::Float(i * 0.5));
  runtime::Value list = runtime::List(data);
  runtime::Value shape = runtime::List({runtime::Int(1000000)});
  runtime::Value from = member("from_list");
  runtime::Value release = member("free");
  for (auto _ : state) {
    std::vector<runtime::Value> args = {runtime::Str("float64"), shape, list};
    runtime::Outcome r = from.AsBuiltin()->fn(args);
    // The builtin returns a Result value whose `val` is the tensor handle; passing it to `free` in
    // the same iteration keeps tensors from piling up.
    std::vector<runtime::Value> h = {r.value.AsResult()->val};
    release.AsBuiltin()->fn(h);
  }
}
BENCHMARK(BM_FromListFloat64)->Unit(benchmark::kMillisecond);

void BM_ToListFloat64(benchmark::State& state) {
  std::vector<runtime::Value> data;
  for (int i = 0; i < 1000000; ++i) data.push_back(runtime::Float(i * 0.5));
  std::vector<runtime::Value> args = {runtime::Str("float64"),
                                      runtime::List({runtime::Int(1000000)}), runtime::List(data)};
  // The tensor is made once, before the loop, so only the conversion back to a list is timed. The
  // handle must stay valid throughout, which is why nothing frees it inside the loop.
  runtime::Value handle = member("from_list").AsBuiltin()->fn(args).value.AsResult()->val;
  runtime::Value to = member("to_list");
  for (auto _ : state) {
    std::vector<runtime::Value> h = {handle};
    runtime::Outcome r = to.AsBuiltin()->fn(h);
    benchmark::DoNotOptimize(r.value);
  }
}
BENCHMARK(BM_ToListFloat64)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn::tensor

BENCHMARK_MAIN();
