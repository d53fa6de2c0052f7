// Mutation fuzzing of the format readers: random byte edits of a small corpus of
// valid documents must never crash a reader, and every failure must come back as an
// Err result with a message of the package's kind. VORN_FUZZ_COUNT raises the number
// of mutations per reader for longer runs (the fuzz_formats target does so).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "stdlib/files/packages.h"
#include "stdlib/pkg.h"
#include "vorn/large_stack.h"

namespace vorn::stdlib {
namespace {

using runtime::Value;

// atoi gives 0 for text that is not a number, so an unset, non-numeric, zero or negative
// VORN_FUZZ_COUNT falls back to 3000.
int fuzzCount() {
  const char* env = std::getenv("VORN_FUZZ_COUNT");
  if (env != nullptr && std::atoi(env) > 0) return std::atoi(env);
  return 3000;
}

// Applies one to four edits in a row, each working on the outcome of the one before. The text is
// taken by value, so the corpus entry stays intact, and every choice is drawn from `rng`, so the
// same generator state gives the same text.
std::string mutate(std::string s, std::mt19937* rng) {
  // Mostly bytes that act as syntax in the formats, plus 0x80 and 0xff, which are not valid UTF-8
  // on their own. The draw uses sizeof minus 1 to leave out the literal's closing NUL.
  static const char kBytes[] = "{}[]<>\"':,=#-.\\\n\r\t 0123456789aex&;!*?|>%@\x80\xff";
  int edits = 1 + static_cast<int>((*rng)() % 4);
  for (int e = 0; e < edits; ++e) {
    // The position may equal the size, so an insertion can append. Erasing and overwriting need an
    // existing byte and do nothing there.
    size_t pos = s.empty() ? 0 : (*rng)() % (s.size() + 1);
    char c = kBytes[(*rng)() % (sizeof kBytes - 1)];
    switch ((*rng)() % 5) {
      case 0:
        s.insert(pos, 1, c);
        break;
      case 1:
        if (pos < s.size()) s.erase(pos, 1);
        break;
      case 2:
        if (pos < s.size()) s[pos] = c;
        break;
      case 3:
        // Keeps the first `pos` bytes, as a file cut short would; position 0 empties the text, and
        // later edits must cope with that.
        s = s.substr(0, pos);
        break;
      default:
        // Repeats up to 8 bytes from a random offset; substr stops at the end, so offset 2 of
        // "abc" copies just "c".
        if (!s.empty()) s.insert(pos, s.substr((*rng)() % s.size(), 8));
        break;
    }
  }
  return s;
}

// Runs `member` of the package over mutations of `corpus`.
void fuzz(const Value& pkgValue, const char* member, const char* kind,
          const std::vector<std::string>& corpus) {
  Value fn;
  ASSERT_TRUE(pkgValue.AsMap()->Get(member, &fn));
  // The fixed seed makes a failure repeatable, and a higher count extends the same sequence: its
  // first 3000 texts are those of a default run.
  std::mt19937 rng(12345);
  const int n = fuzzCount();
  int errs = 0;
  for (int i = 0; i < n; ++i) {
    std::string text = mutate(corpus[static_cast<size_t>(i) % corpus.size()], &rng);
    Value arg = runtime::Str(text);
    runtime::Outcome o = fn.AsBuiltin()->fn(std::span<const Value>(&arg, 1));
    // A parse error has to arrive as an Err value inside a successful outcome; a call that itself
    // fails ends the run and prints the text.
    ASSERT_TRUE(o.ok()) << text;
    ASSERT_TRUE(o.value.IsResult()) << text;
    const runtime::ResultObj* r = o.value.AsResult();
    // An edit can leave a document valid, so Ok is acceptable here.
    if (r->ok) continue;
    ++errs;
    Value message;
    Value errKind;
    ASSERT_TRUE(r->err.AsStruct()->Get("message", &message));
    ASSERT_TRUE(r->err.AsStruct()->Get("kind", &errKind));
    EXPECT_FALSE(message.String().empty()) << text;
    EXPECT_EQ(errKind.String(), kind) << text;
  }
  // Without this, a reader that accepted everything would pass, as the checks on message and kind
  // would never run.
  EXPECT_GT(errs, 0);
}

TEST(FormatsFuzz, JSON) {
  fuzz(packageJSON(), "parse", "json",
       {R"({"a": [1, 2.5e3, -0, true, false, null], "b": {"c": "d\u00e9\n"}})",
        R"([[[[{"x": "\ud83d\ude00"}]]]])", R"("plain \"string\" \\ \/")", "-12.5E+7",
        R"({"k": {"k": {"k": []}}})"});
}

TEST(FormatsFuzz, JSONL) {
  // Held here through the whole run, because packageJSONL receives only a raw pointer.
  auto env = runtime::NewEnv();
  fuzz(packageJSONL(env.get()), "parse", "jsonl",
       {"1\n\n# c\n{\"a\": [1, 2]}\r\n\"s\"\n", "[true, null]\n{\"k\": {\"v\": -1.5e-3}}"});
}

TEST(FormatsFuzz, CSV) {
  fuzz(packageCSV(), "parse", "csv",
       {"a,b,c\n1,\"x,y\",3\r\n\"multi\nline\",\"q\"\"q\",\n", "  lead, trail \n\n\"\"\n"});
}

TEST(FormatsFuzz, INI) {
  fuzz(packageINI(), "parse", "ini",
       {"top = 1\n# c\n[ s ]\nk: v\na:b=c\nq = \"quoted\"\n", "[DEFAULT]\r\nx=1\r\n[t]\n=e\n"});
}

// The longest line INI text may hold, beside its line feed, is 65,535 bytes.
TEST(IniParse, LongestLine) {
  Value fn;
  ASSERT_TRUE(packageINI().AsMap()->Get("parse", &fn));
  auto parse = [&](const std::string& text) {
    Value arg = runtime::Str(text);
    return fn.AsBuiltin()->fn(std::span<const Value>(&arg, 1)).value.String();
  };
  // 2 bytes of "k=" and 65533 of value make exactly 65535.
  std::string line = "k=" + std::string(65533, 'v');
  EXPECT_EQ(parse(line + "\n").substr(0, 18), "Ok({\"DEFAULT\": {\"k");
  // One more byte makes 65536, and the short line before it shows that the error counts lines.
  EXPECT_EQ(parse("a=1\n" + line + "v\n"),
            "Err(Error{message: line 2: line too long (more than 65535 bytes), kind: ini, code: "
            "null, cause: null, at: null})");
}

TEST(FormatsFuzz, TOML) {
  fuzz(packageTOML(), "parse", "toml",
       {"title = \"x\" # c\nn = 1_000\nf = -6.5e-3\n[a.b]\nk = 'v'\nd = 1979-05-27T07:32:00Z\n",
        "[[p]]\nx = [1, [2, 3], {y = true}]\ns = \"\"\"\nml\\\n  x\"\"\"\n[[p]]\nt = 07:32:00.5\n"});
}

// Hostile nesting ends with an error instead of exhausting the stack.
TEST(TomlParse, NestingIsBounded) {
  Value fn;
  ASSERT_TRUE(packageTOML().AsMap()->Get("parse", &fn));
  Value arg = runtime::Str("a = " + std::string(10002, '['));
  // Readers run on script threads, whose stacks are large.
  runtime::Outcome o =
      RunOnLargeStack([&] { return fn.AsBuiltin()->fn(std::span<const Value>(&arg, 1)); });
  EXPECT_EQ(o.value.String(),
            "Err(Error{message: toml: line 1: exceeded max depth, kind: toml, code: null, cause: "
            "null, at: null})");
}

TEST(FormatsFuzz, YAML) {
  fuzz(packageYAML(), "parse", "yaml",
       {"a: &x {k: v, n: [1, 2.5, ~, yes]}\nb: *x\nc:\n  <<: *x\n  d: |\n    text\n",
        "- 2024-01-15\n- !!binary aGVsbG8=\n- ? long\n  : value\n- \"q\\n\"\n- 'it''s'\n"});
}

TEST(FormatsFuzz, XML) {
  fuzz(packageXML(), "parse", "xml",
       {"<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e \"x\">]><r xmlns:p=\"urn:p\" a='1'>t &amp; "
        "<p:c k=\"&#65;\"/><![CDATA[<x>]]><!-- c --><d>u</d></r>",
        "<a><b><c>text</c></b></a>"});
}

// Nesting past the bound fails cleanly; external entities are never fetched.
TEST(XmlParse, NestingAndEntities) {
  Value fn;
  ASSERT_TRUE(packageXML().AsMap()->Get("parse", &fn));
  auto parse = [&](const std::string& text) {
    Value arg = runtime::Str(text);
    return RunOnLargeStack([&] { return fn.AsBuiltin()->fn(std::span<const Value>(&arg, 1)); }).value;
  };
  std::string deep;
  for (int i = 0; i < 10001; ++i) deep += "<a>";
  EXPECT_FALSE(parse(deep).AsResult()->ok);
  std::string ok;
  // Exactly 10000 nested elements must still be read, so the bound cannot be lower.
  for (int i = 0; i < 10000; ++i) ok += "<a>";
  for (int i = 0; i < 10000; ++i) ok += "</a>";
  EXPECT_TRUE(parse(ok).AsResult()->ok);
  Value r = parse("<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/hostname\">]><r>&x;</r>");
  ASSERT_FALSE(r.AsResult()->ok);
  EXPECT_NE(r.String().find("invalid character entity &x;"), std::string::npos);
  EXPECT_FALSE(parse("<a>\xff</a>").AsResult()->ok);
  // The explicit length of 8 keeps the NUL; built from the bare literal, the string would end
  // after "<a>".
  EXPECT_FALSE(parse(std::string("<a>\0</a>", 8)).AsResult()->ok);
}

}  // namespace
}  // namespace vorn::stdlib
