// Parsing speed on a generated script, in source lines per second. Run with
// sizes an order of magnitude apart: equal rates show that lexing and parsing
// stay linear.
#include <benchmark/benchmark.h>

#include <string>

#include "parse/parser.h"

namespace {

// About `lines` lines of varied, valid code: every statement form, nested
// expressions, literals, interpolations and comments.
std::string Script(int lines) {
  // "@" stands for the unit's number.
  static const char* kUnit =
      "// Unit @: a bit of everything the parser reads.\n"
      "type Point@ { x: int, y: int = 0 }\n"
      "enum Shape@ { Circle(r), Rect(w, h), Dot }\n"
      "const LIMIT@: int = 1_000\n"
      "pub fn area@(s: Shape@, scale: float) -> Result[float] {\n"
      "  total := 0.0\n"
      "  let mut count: int = 0\n"
      "  items := [1, 2, 3, 4 * (5 + 6), -7]\n"
      "  names := {\"a\": 1, b: 2, \"c\": [3, 4]}\n"
      "  p := Point@ { x: 1, y: count + 2 }\n"
      "  for i in items {\n"
      "    if i % 2 == 0 && i > 0 || !done {\n"
      "      total = total + i * scale\n"
      "    } else if i < 0 {\n"
      "      continue\n"
      "    } else {\n"
      "      count = count + 1\n"
      "    }\n"
      "  }\n"
      "  while count < LIMIT@ { count = count + 1 }\n"
      "  r := match s {\n"
      "    Shape@.Circle(r) { 3.14 * r * r }\n"
      "    Shape@.Rect(w, h) { w * h }\n"
      "    _ { 0.0 }\n"
      "  }\n"
      "  say \"area $r of ${p.x + p.y} points\"\n"
      "  msg := f\"{count} items, total {total}\"\n"
      "  out := items |> map(fn(x) { x * 2 }) |> filter(fn(x: int) -> bool { x > 2 })\n"
      "  defer close(out)\n"
      "  v := load(names[\"a\"])? ?? default_value\n"
      "  return Ok(total / float(count))\n"
      "}\n";
  constexpr int kUnitLines = 32;
  std::string out;
  for (int i = 0; i * kUnitLines < lines; ++i) {
    std::string n = std::to_string(i);
    for (const char* c = kUnit; *c != 0; ++c) {
      if (*c == '@') {
        out += n;
      } else {
        out += *c;
      }
    }
  }
  return out;
}

void BM_ParseFile(benchmark::State& state) {
  int lines = static_cast<int>(state.range(0));
  std::string src = Script(lines);
  for (auto _ : state) {
    vorn::parse::FileResult r = vorn::parse::ParseFile("bench.vorn", src);
    if (!r.errs.empty()) {
      state.SkipWithError(r.errs.Error().c_str());
      return;
    }
    benchmark::DoNotOptimize(r.file.Decls.data());
  }
  state.counters["lines_per_second"] =
      benchmark::Counter(lines, benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(src.size()));
}
BENCHMARK(BM_ParseFile)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
