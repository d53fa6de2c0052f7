// Instruction-loop throughput on hand-assembled chunks (an int-summing loop, float
// arithmetic, recursive calls through globals, calls into another environment) and on
// compiled scripts for the paths the decoded form merges: struct literals and field
// reads and writes, map literals with constant keys, and loops over `range`.
#include <benchmark/benchmark.h>

#include <memory>

#include "../../tests/vm/asm.h"
#include "compile/compiler.h"
#include "parse/parser.h"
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

// Compiles `source` and runs its bench(n) on a new machine per iteration; `items` is what
// one run counts, for the rate.
void RunScript(benchmark::State& state, const char* source, int64_t n, int64_t want,
               int64_t items) {
  std::shared_ptr<Env> env = runtime::NewEnv();
  parse::FileResult parsed = parse::ParseFile("bench.vorn", source);
  compile::CompileResult compiled = compile::CompileFileLib(parsed.file, env.get());
  if (parsed.errs.HasErrors() || compiled.errs.HasErrors()) {
    state.SkipWithError("the script does not compile");
    return;
  }
  const runtime::Value fn = env->Get("bench");
  const runtime::Value arg = runtime::Int(n);
  for (auto _ : state) {
    VM vm(env.get());
    runtime::Outcome o = vm.RunFunc(fn.AsFunc(), runtime::Args(&arg, 1));
    if (!o.ok() || !o.value.IsInt() || o.value.I() != want) {
      state.SkipWithError(o.ok() ? ("bench returned " + o.value.String()).c_str()
                                 : o.err->Message().c_str());
      return;
    }
  }
  state.counters["items/s"] = benchmark::Counter(static_cast<double>(state.iterations() * items),
                                                 benchmark::Counter::kIsRate);
}

// Builds and walks binary trees of structs: literals, field reads, null tests, calls.
void BM_StructTrees(benchmark::State& state) {
  RunScript(state,
            "type Node { left: Node?, right: Node? }\n"
            "fn make(d) { if d == 0 { Node {} } else { Node { left: make(d - 1), right: make(d - "
            "1) } } }\n"
            "fn count(t) { if t.left == null { 1 } else { 1 + count(t.left) + count(t.right) } }\n"
            "fn bench(n) { count(make(n)) }\n",
            16, (1 << 17) - 1, (1 << 17) - 1);
}
BENCHMARK(BM_StructTrees)->Unit(benchmark::kMillisecond);

// Reads and writes the float fields of a few structs in a loop.
void BM_StructFields(benchmark::State& state) {
  RunScript(state,
            "type P { x: float, v: float }\n"
            "fn bench(n) {\n"
            "  let ps = [P { x: 0.0, v: 1.0 }, P { x: 1.0, v: 2.0 }]\n"
            "  for i in range(n) {\n"
            "    for p in ps { p.x = p.x + p.v * 0.5 }\n"
            "  }\n"
            "  if ps[1].x > 0.0 { n } else { 0 }\n"
            "}\n",
            1'000'000, 1'000'000, 2'000'000);
}
BENCHMARK(BM_StructFields)->Unit(benchmark::kMillisecond);

// Map literals with constant keys, read back by field.
void BM_MapRecords(benchmark::State& state) {
  RunScript(state,
            "fn bench(n) {\n"
            "  let mut sum = 0\n"
            "  for i in range(n) {\n"
            "    let r = {\"id\": i, \"a\": 1, \"b\": 2}\n"
            "    sum = sum + r.id - r.a - r.b + 3\n"
            "  }\n"
            "  sum\n"
            "}\n",
            1'000'000, int64_t{999'999} * 1'000'000 / 2, 1'000'000);
}
BENCHMARK(BM_MapRecords)->Unit(benchmark::kMillisecond);

// A loop over range(n) that only iterates it.
void BM_RangeLoop(benchmark::State& state) {
  RunScript(state,
            "fn bench(n) {\n  let mut sum = 0\n  for i in range(n) { sum = sum + i }\n  sum\n}\n",
            5'000'000, int64_t{4'999'999} * 5'000'000 / 2, 5'000'000);
}
BENCHMARK(BM_RangeLoop)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn::vm

BENCHMARK_MAIN();
