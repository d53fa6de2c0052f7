// The virtual machine's hot paths, measured on small scripts that go through the real
// parser and compiler: instruction dispatch, int addition, global reads, calls of
// top-level functions and closures, list indexing, map reads, the inline builtins (len,
// push, pop), a builtin call, struct allocation, struct field reads and writes (ints and
// floats), a call taking a struct, push onto a local list, f-strings, a package member
// call and short loops over `range` and a list.
// Each script loops n times in `bench(n)`; the loop alone is the dispatch case, so the
// others can be read against it. A wrong result stops the benchmark with an error.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "compile/compiler.h"
#include "parse/parser.h"
#include "runtime/env.h"
#include "stdlib/core/packages.h"
#include "stdlib/pkg.h"
#include "vm/vm.h"

namespace vorn {
namespace {

// This is both the argument of `bench` and a factor in the item count. The largest expected sum,
// about 2e12 for the int addition case, still fits an int64_t.
constexpr int64_t kLoops = 1'000'000;

struct Case {
  const char* source;
  int64_t opsPerLoop;  // measured operations in one pass of the loop
  // A plain function pointer, so a case can give a named function or a lambda without captures.
  int64_t (*expected)(int64_t n);
};

// Compiles `source` into a fresh environment and calls its `bench(kLoops)` on a new
// machine per iteration, as a host run would.
void RunCase(benchmark::State& state, const Case& c) {
  std::shared_ptr<runtime::Env> env = runtime::NewEnv();
  // `math` goes in before compiling because the scripts that call math.abs and math.sqrt look the
  // name up through this environment.
  env->Set("math", stdlib::packageMath());
  parse::FileResult parsed = parse::ParseFile("hotpath.vorn", c.source);
  if (parsed.errs.HasErrors()) {
    state.SkipWithError(parsed.errs.Error().c_str());
    return;
  }
  compile::CompileResult compiled = compile::CompileFileLib(parsed.file, env.get());
  if (compiled.errs.HasErrors()) {
    state.SkipWithError(compiled.errs.Error().c_str());
    return;
  }
  // Compiling leaves the script's top-level functions in `env`, so the entry point is fetched by
  // name afterwards.
  runtime::Value fn = env->Get("bench");
  if (!fn.IsFn()) {
    state.SkipWithError("the script defines no function bench");
    return;
  }
  const runtime::Value arg = runtime::Int(kLoops);
  // Computed once, outside the timed loop, because the f-string case needs a million-step loop of
  // its own to find its answer.
  const int64_t want = c.expected(kLoops);
  for (auto _ : state) {
    // Building the machine is part of the measured time, spread over a million loops. The
    // environment and the compiled function are shared by all iterations.
    vm::VM machine(env.get());
    runtime::Outcome out = machine.RunFunc(fn.AsFunc(), runtime::Args(&arg, 1));
    if (!out.ok()) {
      state.SkipWithError(out.err->Message().c_str());
      // SkipWithError does not end a range-for loop by itself, so the function has to return.
      return;
    }
    // The type is checked before I() reads the value, so every script must end in an int, even
    // those that compute with floats.
    if (!out.value.IsInt() || out.value.I() != want) {
      state.SkipWithError(("bench returned " + out.value.String() + ", want " +
                           std::to_string(want)).c_str());
      return;
    }
  }
  // Ten iterations of a case with four operations per loop report 40 million items, so rates
  // compare per operation rather than per loop.
  state.SetItemsProcessed(state.iterations() * kLoops * c.opsPerLoop);
}

// The sum 0 + 1 + ... + (n - 1); n = 4 gives 4 * 3 / 2 = 6. One of two neighbouring numbers is
// even, so the division is exact.
int64_t Triangle(int64_t n) { return n * (n - 1) / 2; }

const Case kDispatch = {R"(
fn bench(n) {
  mut i := 0
  while i < n {
    i = i + 1
  }
  i
}
)", 1, [](int64_t n) { return n; }};

// Only the four additions of `i` count as operations; the loop's own compare and increment do not.
// For n = 3 the passes add 0, 4 and 8, which is 12 = 4 * Triangle(3).
const Case kIntAdd = {R"(
fn bench(n) {
  mut i := 0
  mut s := 0
  while i < n {
    s = s + i + i + i + i
    i = i + 1
  }
  s
}
)", 4, [](int64_t n) { return 4 * Triangle(n); }};

// `step` lives outside the function, so each pass reads the global four times and adds 4 * 3 = 12.
const Case kGlobalRead = {R"(
const step = 3

fn bench(n) {
  mut i := 0
  mut s := 0
  while i < n {
    s = s + step + step + step + step
    i = i + 1
  }
  s
}
)", 4, [](int64_t n) { return 12 * n; }};

// `id` hands back its argument, so the sum is 0 to n - 1 and Triangle serves directly as the
// expected result.
const Case kCall = {R"(
fn id(x) { x }

fn bench(n) {
  mut i := 0
  mut s := 0
  while i < n {
    s = s + id(i)
    i = i + 1
  }
  s
}
)", 1, Triangle};

// `inc` captures `k`, which is 1, and each call takes the previous result, so `s` ends at n.
const Case kClosureCall = {R"(
fn bench(n) {
  k := 1
  inc := fn(x) { x + k }
  mut i := 0
  mut s := 0
  while i < n {
    s = inc(s)
    i = i + 1
  }
  s
}
)", 1, [](int64_t n) { return n; }};

const Case kListIndex = {R"(
fn bench(n) {
  xs := [1, 2, 3, 4]
  mut i := 0
  mut s := 0
  while i < n {
    s = s + xs[0] + xs[1] + xs[2] + xs[3]
    i = i + 1
  }
  s
}
)", 4, [](int64_t n) { return 10 * n; }};

// Two lookups use brackets and two use the dot form, covering both spellings of a string key;
// together they add 1 + 2 + 3 + 4 = 10.
const Case kMapGet = {R"(
fn bench(n) {
  m := {"a": 1, "b": 2, "c": 3, "d": 4}
  mut i := 0
  mut s := 0
  while i < n {
    s = s + m["a"] + m["b"] + m.c + m.d
    i = i + 1
  }
  s
}
)", 4, [](int64_t n) { return 10 * n; }};

const Case kLen = {R"(
fn bench(n) {
  xs := [1, 2, 3]
  mut i := 0
  mut s := 0
  while i < n {
    s = s + len(xs)
    i = i + 1
  }
  s
}
)", 1, [](int64_t n) { return 3 * n; }};

// Each pass empties the one-element list and refills it with the value plus one, so the list never
// grows and box[0] ends at n.
const Case kPushPop = {R"(
fn bench(n) {
  box := [0]
  mut i := 0
  while i < n {
    t := pop(box)
    push(box, t + 1)
    i = i + 1
  }
  box[0]
}
)", 2, [](int64_t n) { return n; }};

const Case kBuiltinCall = {R"(
fn bench(n) {
  xs := [1, 2, 3]
  mut i := 0
  mut s := 0
  while i < n {
    if contains(xs, 2) { s = s + 1 }
    i = i + 1
  }
  s
}
)", 1, [](int64_t n) { return n; }};

// `x` takes the loop counter, so the literal differs in every pass; kConstStruct is the
// counterpart whose fields are all constants.
const Case kStructAlloc = {R"(
type P {
  x: int
  y: int
}

fn bench(n) {
  mut i := 0
  mut s := 0
  while i < n {
    p := P { x: i, y: 1 }
    s = s + p.y
    i = i + 1
  }
  s
}
)", 1, [](int64_t n) { return n; }};

// The three operations are the reads of p.x and p.y and the write of p.x, which grows by 1 per
// pass.
const Case kFieldReadWrite = {R"(
type P {
  x: int
  y: int
}

fn bench(n) {
  p := P { x: 0, y: 1 }
  mut i := 0
  while i < n {
    p.x = p.x + p.y
    i = i + 1
  }
  p.x
}
)", 3, [](int64_t n) { return n; }};

// One operation here is a whole field update. 0.5 and its multiples up to n / 2 are exact in
// binary, so the two fields cancel to exactly 0.0. The script then returns the counter, or -1 on a
// mismatch, to satisfy the int check in RunCase.
const Case kFloatFields = {R"(
type B {
  x: float
  y: float
  d: float
}

fn bench(n) {
  b := B { x: 0.0, y: 0.0, d: 0.5 }
  mut i := 0
  while i < n {
    b.x = b.x + b.d
    b.y = b.y - b.d
    i = i + 1
  }
  if b.x + b.y == 0.0 { i } else { -1 }
}
)", 2, [](int64_t n) { return n; }};

// p.x is 0 and p.y is 1, so `weigh` returns 0 * i + 1 = 1 whatever `i` is.
const Case kStructCall = {R"(
type P {
  x: int
  y: int
}

fn weigh(p, k) {
  p.x * k + p.y
}

fn bench(n) {
  p := P { x: 0, y: 1 }
  mut i := 0
  mut s := 0
  while i < n {
    s = s + weigh(p, i)
    i = i + 1
  }
  s
}
)", 1, [](int64_t n) { return n; }};

// The list starts empty in each call of `bench` and grows to n items, so the cost of growing it is
// part of the figure.
const Case kPushLocal = {R"(
fn bench(n) {
  xs := []
  mut i := 0
  while i < n {
    push(xs, i)
    i = i + 1
  }
  len(xs)
}
)", 1, [](int64_t n) { return n; }};

// Decimal digits of a non-negative number: 999 goes to 99 and then 9, giving 3, while 0 skips the
// loop and gives 1.
int64_t Digits(int64_t i) {
  int64_t d = 1;
  for (; i >= 10; i /= 10) ++d;
  return d;
}

const Case kFString = {R"(
fn bench(n) {
  mut i := 0
  mut s := 0
  while i < n {
    t := f"{i}:{i}"
    s = s + len(t)
    i = i + 1
  }
  s
}
)", 1, [](int64_t n) {
  int64_t s = 0;
  // Each string holds the number twice and a colon: "12:12" has 2 * 2 + 1 = 5 characters.
  for (int64_t i = 0; i < n; ++i) s += 2 * Digits(i) + 1;
  return s;
}};

const Case kPackageCall = {R"(
fn bench(n) {
  mut i := 0
  mut s := 0
  while i < n {
    s = s + math.abs(-2)
    i = i + 1
  }
  s
}
)", 1, [](int64_t n) { return 2 * n; }};

// math.sqrt of a float local, which the machine runs inline.
const Case kSqrt = {R"(
fn bench(n) {
  mut i := 0
  mut s := 0.0
  x := 4.0
  while i < n {
    s = s + math.sqrt(x)
    i = i + 1
  }
  if s == 2.0 * n { i } else { -1 }
}
)", 1, [](int64_t n) { return n; }};

// One pass adds i + (i+1) + (i+2) + (i+3) = 4i + 6, so i = 5 adds 26. Over all passes that makes 4
// * Triangle(n) + 6 * n. Setting up the range is spread over its four steps.
const Case kRangeLoop = {R"(
fn bench(n) {
  mut i := 0
  mut s := 0
  while i < n {
    for j in range(i, i + 4) {
      s = s + j
    }
    i = i + 1
  }
  s
}
)", 4, [](int64_t n) { return 4 * Triangle(n) + 6 * n; }};

const Case kListLoop = {R"(
fn bench(n) {
  xs := [1, 2, 3, 4]
  mut i := 0
  mut s := 0
  while i < n {
    for x in xs {
      s = s + x
    }
    i = i + 1
  }
  s
}
)", 4, [](int64_t n) { return 10 * n; }};

// Same script as kStructAlloc except that `x` is the constant 0, so comparing the two shows what a
// literal with only constant fields costs.
const Case kConstStruct = {R"(
type P {
  x: int
  y: int
}

fn bench(n) {
  mut i := 0
  mut s := 0
  while i < n {
    p := P { x: 0, y: 1 }
    s = s + p.y
    i = i + 1
  }
  s
}
)", 1, [](int64_t n) { return n; }};

// `a.next` holds a struct and `b.next` was left out of its literal, so both conditions hold in
// every pass and `s` grows by 2.
const Case kFieldNullCheck = {R"(
type N {
  next: N?
}

fn bench(n) {
  a := N { next: N {} }
  b := a.next
  mut i := 0
  mut s := 0
  while i < n {
    if a.next != null { s = s + 1 }
    if b.next == null { s = s + 1 }
    i = i + 1
  }
  s
}
)", 2, [](int64_t n) { return 2 * n; }};

// The registration macro wants a function taking only the state, so each case gets a wrapper,
// whose name appears in the report.
void BM_Dispatch(benchmark::State& state) { RunCase(state, kDispatch); }
void BM_IntAdd(benchmark::State& state) { RunCase(state, kIntAdd); }
void BM_GlobalRead(benchmark::State& state) { RunCase(state, kGlobalRead); }
void BM_Call(benchmark::State& state) { RunCase(state, kCall); }
void BM_ClosureCall(benchmark::State& state) { RunCase(state, kClosureCall); }
void BM_ListIndex(benchmark::State& state) { RunCase(state, kListIndex); }
void BM_MapGet(benchmark::State& state) { RunCase(state, kMapGet); }
void BM_Len(benchmark::State& state) { RunCase(state, kLen); }
void BM_PushPop(benchmark::State& state) { RunCase(state, kPushPop); }
void BM_BuiltinCall(benchmark::State& state) { RunCase(state, kBuiltinCall); }
void BM_StructAlloc(benchmark::State& state) { RunCase(state, kStructAlloc); }
void BM_FieldReadWrite(benchmark::State& state) { RunCase(state, kFieldReadWrite); }
void BM_FloatFields(benchmark::State& state) { RunCase(state, kFloatFields); }
void BM_StructCall(benchmark::State& state) { RunCase(state, kStructCall); }
void BM_Sqrt(benchmark::State& state) { RunCase(state, kSqrt); }
void BM_PushLocal(benchmark::State& state) { RunCase(state, kPushLocal); }
void BM_FString(benchmark::State& state) { RunCase(state, kFString); }
void BM_PackageCall(benchmark::State& state) { RunCase(state, kPackageCall); }
void BM_RangeLoop(benchmark::State& state) { RunCase(state, kRangeLoop); }
void BM_ListLoop(benchmark::State& state) { RunCase(state, kListLoop); }
void BM_ConstStruct(benchmark::State& state) { RunCase(state, kConstStruct); }
void BM_FieldNullCheck(benchmark::State& state) { RunCase(state, kFieldNullCheck); }

// A new case needs its script, a wrapper and a line here; without the registration it compiles but
// never runs.
BENCHMARK(BM_Dispatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IntAdd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlobalRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Call)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClosureCall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListIndex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapGet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Len)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PushPop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuiltinCall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StructAlloc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FieldReadWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PushLocal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackageCall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RangeLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConstStruct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FieldNullCheck)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloatFields)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StructCall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqrt)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn

BENCHMARK_MAIN();
