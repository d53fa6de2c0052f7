// The format readers fed 1 MB and 10 MB of the shapes that cost them most: deep nesting,
// many keys, many attributes, long lines and fields. Time must grow linearly with the
// input: the same bytes per second at both sizes, and Google Benchmark's fit to O(N)
// with a small RMS. A nesting shape is refused at the depth limit as it is reached, so
// its time stays flat.
//
// The YAML reader is to be replaced; until then its shapes take minutes (many keys and
// deep nesting grow with the square of the input), so they run only with
// VORN_BENCH_YAML=1 in the environment.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "runtime/env.h"
#include "stdlib/files/packages.h"

namespace vorn::stdlib {
namespace {

using runtime::Value;

// `unit(i)` for i = 0, 1, ... until the text holds `bytes`, between `open` and `close`.
template <typename Unit>
std::string Fill(size_t bytes, const std::string& open, Unit unit, const std::string& close) {
  std::string out = open;
  for (size_t i = 0; out.size() + close.size() < bytes; ++i) out += unit(i);
  return out + close;
}

std::string Num(size_t i) { return std::to_string(i); }

std::string JsonDeep(size_t n) { return std::string(n, '['); }
std::string JsonKeys(size_t n) {
  return Fill(
      n, "{", [](size_t i) { return "\"k" + Num(i) + "\":" + Num(i) + ","; }, "\"end\":0}");
}
std::string JsonString(size_t n) { return "\"" + std::string(n - 2, 'x') + "\""; }
std::string JsonlLine(size_t n) { return JsonString(n - 1) + "\n"; }
std::string JsonlLines(size_t n) {
  return Fill(
      n, "", [](size_t i) { return "{\"a\":" + Num(i) + "}\n"; }, "");
}
std::string TomlKeys(size_t n) {
  return Fill(
      n, "", [](size_t i) { return "k" + Num(i) + " = " + Num(i) + "\n"; }, "");
}
std::string TomlTables(size_t n) {
  return Fill(
      n, "", [](size_t i) { return "[t" + Num(i) + "]\na = 1\n"; }, "");
}
std::string TomlString(size_t n) { return "s = \"" + std::string(n - 7, 'x') + "\"\n"; }
std::string IniKeys(size_t n) {
  return Fill(
      n, "[s]\n", [](size_t i) { return "k" + Num(i) + " = v\n"; }, "");
}
std::string IniSections(size_t n) {
  return Fill(
      n, "", [](size_t i) { return "[s" + Num(i) + "]\nk = v\n"; }, "");
}
std::string CsvField(size_t n) { return std::string(n - 1, 'x') + "\n"; }
std::string CsvFields(size_t n) {
  return Fill(
      n, "", [](size_t) { return std::string("ab,"); }, "ab\n");
}
std::string CsvRows(size_t n) {
  return Fill(
      n, "", [](size_t i) { return "a," + Num(i) + ",\"q\"\"q\"\n"; }, "");
}
std::string XmlAttrs(size_t n) {
  return Fill(
      n, "<e", [](size_t i) { return " a" + Num(i) + "=\"" + Num(i) + "\""; }, "/>");
}
std::string XmlPrefixedAttrs(size_t n) {
  return Fill(
      n, "<e", [](size_t i) { return " xmlns:p" + Num(i) + "=\"u\" p" + Num(i) + ":a=\"v\""; },
      "/>");
}
std::string XmlDeep(size_t n) {
  return Fill(
      n, "", [](size_t) { return std::string("<a>"); }, "");
}
std::string XmlElements(size_t n) {
  return Fill(
      n, "<r>", [](size_t i) { return "<e i=\"" + Num(i) + "\">t</e>"; }, "</r>");
}
std::string YamlDeep(size_t n) { return std::string(n, '['); }
std::string YamlKeys(size_t n) {
  return Fill(
      n, "", [](size_t i) { return "k" + Num(i) + ": " + Num(i) + "\n"; }, "");
}
std::string YamlLine(size_t n) { return "k: " + std::string(n - 4, 'x') + "\n"; }

Value Jsonl() {
  static std::shared_ptr<runtime::Env> env = runtime::NewEnv();
  return packageJSONL(env.get());
}

void BM_Read(benchmark::State& state, Value (*package)(), const char* member,
             std::string (*shape)(size_t)) {
  Value fn;
  package().AsMap()->Get(member, &fn);
  const std::string text = shape(static_cast<size_t>(state.range(0)));
  Value arg = runtime::Str(text);
  for (auto _ : state) {
    runtime::Outcome r = fn.AsBuiltin()->fn(std::span<const Value>(&arg, 1));
    if (!r.ok()) state.SkipWithError("the reader raised a host error");
    benchmark::DoNotOptimize(r.value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(static_cast<int64_t>(text.size()));
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1 << 20)->Arg(10 << 20)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
}

#define READER(name, package, member, shape) \
  BENCHMARK_CAPTURE(BM_Read, name, package, member, shape)->Apply(Sizes)

READER(json_deep, packageJSON, "parse", JsonDeep);
READER(json_keys, packageJSON, "parse", JsonKeys);
READER(json_string, packageJSON, "parse", JsonString);
READER(jsonl_long_line, Jsonl, "parse", JsonlLine);
READER(jsonl_lines, Jsonl, "parse", JsonlLines);
READER(toml_keys, packageTOML, "parse", TomlKeys);
READER(toml_tables, packageTOML, "parse", TomlTables);
READER(toml_string, packageTOML, "parse", TomlString);
READER(ini_keys, packageINI, "parse", IniKeys);
READER(ini_sections, packageINI, "parse", IniSections);
READER(csv_long_field, packageCSV, "parse", CsvField);
READER(csv_many_fields, packageCSV, "parse", CsvFields);
READER(csv_rows, packageCSV, "parse", CsvRows);
READER(xml_attributes, packageXML, "parse", XmlAttrs);
READER(xml_prefixed_attributes, packageXML, "parse", XmlPrefixedAttrs);
READER(xml_deep, packageXML, "parse", XmlDeep);
READER(xml_elements, packageXML, "parse", XmlElements);
void RegisterYaml() {
  const char* on = std::getenv("VORN_BENCH_YAML");
  if (on == nullptr || std::string(on) != "1") return;
  benchmark::RegisterBenchmark("BM_Read/yaml_deep", BM_Read, packageYAML, "parse", YamlDeep)
      ->Apply(Sizes);
  benchmark::RegisterBenchmark("BM_Read/yaml_keys", BM_Read, packageYAML, "parse", YamlKeys)
      ->Apply(Sizes);
  benchmark::RegisterBenchmark("BM_Read/yaml_long_line", BM_Read, packageYAML, "parse", YamlLine)
      ->Apply(Sizes);
}

}  // namespace
}  // namespace vorn::stdlib

int main(int argc, char** argv) {
  vorn::stdlib::RegisterYaml();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
