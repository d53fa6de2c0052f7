// Instruction-loop throughput on hand-assembled chunks: an int-summing loop, float
// arithmetic, recursive calls through globals, and calls into another environment.
#include <benchmark/benchmark.h>

#include <memory>

#include "../../tests/vm/asm.h"
#include "vm/vm.h"

namespace vorn::vm {
namespace {

using runtime::Env;
using testing::Asm;
using namespace compile;  // opcodes

// sum = 0; i = 1; while i <= n { sum = sum + i; i = i + 1 }; return sum
// 13 instructions per pass.
Asm SumLoop(runtime::Value start, runtime::Value step, int64_t n) {
  Asm a("main", 0, 2);
  a.Const(start).Store(0).Const(step).Store(1);
  int top = a.Here();
  a.Load(1).Int(n).Op(OP_LTE);
  int exit = a.Jump(OP_JUMP_IF_FALSE_POP);
  a.Load(0).Load(1).Op(OP_ADD).Store(0);
  a.Load(1).Const(step).Op(OP_ADD).Store(1);
  a.JumpBack(OP_JUMP, top);
  a.Patch(exit);
  a.Load(0).Ret();
  return a;
}

void RunLoop(benchmark::State& state, const Asm& a, int64_t passes) {
  auto env = std::make_shared<Env>();
  auto fn = a.Fn(env.get());
  for (auto _ : state) {
    VM vm(env.get());
    runtime::Outcome o = vm.RunFunc(fn.get(), {});
    if (!o.ok()) state.SkipWithError(o.err->Message().c_str());
    benchmark::DoNotOptimize(o.value);
  }
  state.counters["ops/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(passes) * 13,
                         benchmark::Counter::kIsRate);
}

void BM_SumInts(benchmark::State& state) {
  const int64_t n = 10'000'000;
  RunLoop(state, SumLoop(runtime::Int(0), runtime::Int(1), n), n);
}
BENCHMARK(BM_SumInts)->Unit(benchmark::kMillisecond);

void BM_SumFloats(benchmark::State& state) {
  const int64_t n = 1'000'000;
  RunLoop(state, SumLoop(runtime::Float(0), runtime::Float(1), n), n);
}
BENCHMARK(BM_SumFloats)->Unit(benchmark::kMillisecond);

// fib(n) = n < 2 ? n : fib(n - 1) + fib(n - 2), each call through the global "fib".
Asm Fib() {
  Asm f("fib", 1, 1);
  f.Load(0).Int(2).Op(OP_LT);
  int rec = f.Jump(OP_JUMP_IF_FALSE_POP);
  f.Load(0).Ret();
  f.Patch(rec);
  f.LoadGlobal("fib").Load(0).Int(1).Op(OP_SUB).Call(1);
  f.LoadGlobal("fib").Load(0).Int(2).Op(OP_SUB).Call(1);
  f.Op(OP_ADD).Ret();
  return f;
}

int64_t FibCalls(int n) { return n < 2 ? 1 : 1 + FibCalls(n - 1) + FibCalls(n - 2); }

void RunFib(benchmark::State& state, Env* callerEnv, Env* fibEnv) {
  const int n = 25;
  Asm fib = Fib();
  fibEnv->Set("fib", fib.FnValue(fibEnv));
  Asm main("main");
  main.LoadGlobal("fib").Int(n).Call(1).Ret();
  auto fn = main.Fn(callerEnv);
  for (auto _ : state) {
    VM vm(callerEnv);
    runtime::Outcome o = vm.RunFunc(fn.get(), {});
    if (!o.ok() || o.value.I() != 75025) state.SkipWithError("wrong fib result");
  }
  state.counters["calls/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(FibCalls(n)),
                         benchmark::Counter::kIsRate);
}

void BM_Fib(benchmark::State& state) {
  auto env = std::make_shared<Env>();
  RunFib(state, env.get(), env.get());
}
BENCHMARK(BM_Fib)->Unit(benchmark::kMillisecond);

// Each call from the caller's Env into fib's runs on a nested machine; fib's own
// recursion then stays on that machine.
void BM_CallIntoOtherEnv(benchmark::State& state) {
  auto caller = std::make_shared<Env>();
  auto module = std::make_shared<Env>();
  Asm fib = Fib();
  module->Set("fib", fib.FnValue(module.get()));
  caller->Set("fib", fib.FnValue(module.get()));
  // main calls fib(1) 100,000 times.
  Asm main("main", 0, 1);
  main.Int(0).Store(0);
  int top = main.Here();
  main.Load(0).Int(100'000).Op(OP_LT);
  int exit = main.Jump(OP_JUMP_IF_FALSE_POP);
  main.LoadGlobal("fib").Int(1).Call(1).Op(OP_POP);
  main.Load(0).Int(1).Op(OP_ADD).Store(0);
  main.JumpBack(OP_JUMP, top);
  main.Patch(exit);
  main.Op(OP_UNIT).Ret();
  auto fn = main.Fn(caller.get());
  for (auto _ : state) {
    VM vm(caller.get());
    runtime::Outcome o = vm.RunFunc(fn.get(), {});
    if (!o.ok()) state.SkipWithError(o.err->Message().c_str());
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * 100'000,
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CallIntoOtherEnv)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn::vm

BENCHMARK_MAIN();
