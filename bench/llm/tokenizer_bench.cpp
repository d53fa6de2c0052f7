// tokenizer.count and tokenizer.encode over a 10 MB text of prose, punctuation, line
// ends and some non-ASCII words, called as a script calls them.
#include <benchmark/benchmark.h>

#include <string>

#include "runtime/value.h"
#include "stdlib/ai/packages.h"
#include "stdlib/pkg.h"

namespace {

using vorn::runtime::Value;

// Built on the first call and then shared by both benchmarks, so they read the same bytes.
const std::string& tenMegabytes() {
  static const std::string text = [] {
    const std::string para =
        "The quick brown fox, it's said, jumps over the lazy dog. Ünïcödé wörds and snake_case "
        "names (with brackets) follow; numbers like 3.14 and 42 too!\n";
    std::string t;
    // Whole paragraphs are appended until 10,485,760 bytes are reached. The overshoot is less than
    // one paragraph, so this reserve avoids regrowth and no multi-byte character is cut.
    t.reserve((10 << 20) + para.size());
    while (t.size() < (10u << 20)) t += para;
    return t;
  }();
  return text;
}

// `name` must be a key of the package, since callers use the result as a builtin straight away.
Value member(const char* name) {
  static const Value pkg = vorn::stdlib::packageTokenizer();
  Value fn;
  pkg.AsMap()->Get(name, &fn);
  return fn;
}

void run(benchmark::State& state, const char* name) {
  Value fn = member(name);
  // Wrapping the text in a Value happens before the loop and is not timed.
  Value args[2] = {Value(), vorn::runtime::Str(tenMegabytes())};
  for (auto _ : state) {
    vorn::runtime::Outcome out = fn.AsBuiltin()->Call(args);
    if (!out.ok()) state.SkipWithError("tokenizer failed");
    benchmark::DoNotOptimize(out.value);
  }
  // Counts bytes, not characters; the accented letters take more than one byte each.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(tenMegabytes().size()));
}

void BM_Count10MB(benchmark::State& state) { run(state, "count"); }
void BM_Encode10MB(benchmark::State& state) { run(state, "encode"); }

}  // namespace

BENCHMARK(BM_Count10MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode10MB)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
