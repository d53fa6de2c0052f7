// What Source refuses to format, and why: text it cannot read back whole.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ast/dump.h"
#include "format/format.h"
#include "format/normalize.h"
#include "parse/parser.h"

namespace vorn::format {
namespace {

using namespace std::string_literals;

// One text that Source must refuse and the error it must give. The name becomes part of the gtest
// test name, so it has to be unique and made of letters, digits and underscores.
struct Refusal {
  const char* name;
  // A std::string and not a C string, because two cases hold a NUL byte in the middle.
  std::string in;
  std::string error;  // the whole error text
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class RefusalTest : public testing::TestWithParam<Refusal> {};

TEST_P(RefusalTest, Refuses) {
  const Refusal& c = GetParam();
  SourceResult r = Source("t.vorn", c.in);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.errs.Error(), c.error);
}

// Columns count characters from 1, not bytes: in InvalidByteInString the two-byte ä takes column 9
// and the bad byte column 10. The s suffix keeps what follows the NUL, and replace puts a NUL at
// index 12, hence column 13. For a comment in an interpolation the error points at the start of
// the outermost string, even when the comment sits in a string nested inside it.
const Refusal kRefusals[] = {
    {"NulBetweenDeclarations", "fn f() {}\0fn g() {}"s,
     "t.vorn:1:10: error: cannot format: the text holds a NUL byte, and everything after it "
     "would be lost"},
    {"NulInString", "const s = \"a\nb\"\n"s.replace(12, 1, 1, '\0'),
     "t.vorn:1:13: error: cannot format: the text holds a NUL byte, and everything after it "
     "would be lost"},
    {"InvalidByteInString", "fn f() {\n  s := \"ä\xff\"\n}",
     "t.vorn:2:10: error: cannot format: the text is not valid UTF-8, and the invalid bytes "
     "would be replaced"},
    {"InvalidByteInComment", "// caf\xc3\nfn f() {}",
     "t.vorn:1:7: error: cannot format: the text is not valid UTF-8, and the invalid bytes "
     "would be replaced"},
    {"OverlongEncoding", "const s = \"\xc0\xaf\"",
     "t.vorn:1:12: error: cannot format: the text is not valid UTF-8, and the invalid bytes "
     "would be replaced"},
    {"EncodedSurrogate", "const s = \"\xed\xa0\x80\"",
     "t.vorn:1:12: error: cannot format: the text is not valid UTF-8, and the invalid bytes "
     "would be replaced"},
    {"CommentInInterpolation", "const s = \"${a /* why */}\"",
     "t.vorn:1:11: error: cannot format: a comment inside a string interpolation would be lost; "
     "move it out of the string"},
    {"LineCommentInInterpolation", "fn f() {\n  say(\"${a // why\\n}\")\n}",
     "t.vorn:2:7: error: cannot format: a comment inside a string interpolation would be lost; "
     "move it out of the string"},
    {"CommentInFString", "const s = f\"{a /* why */}\"",
     "t.vorn:1:11: error: cannot format: a comment inside a string interpolation would be lost; "
     "move it out of the string"},
    {"CommentInNestedInterpolation", "const s = \"${f(\\\"${a /* why */}\\\")}\"",
     "t.vorn:1:11: error: cannot format: a comment inside a string interpolation would be lost; "
     "move it out of the string"},
};
INSTANTIATE_TEST_SUITE_P(Source, RefusalTest, testing::ValuesIn(kRefusals),
                         [](const auto& info) { return info.param.name; });

TEST(SourceTest, SyntaxErrorGivesTheParserDiagnostics) {
  const std::string_view src = "fn f(a b) {}\n";
  SourceResult r = Source("t.vorn", src);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.text, "");
  parse::FileResult parsed = parse::ParseFile("t.vorn", src);
  // Without this, two empty error texts would compare equal and the test would prove nothing.
  ASSERT_TRUE(parsed.errs.HasErrors());
  EXPECT_EQ(r.errs.Error(), parsed.errs.Error());
  // rfind with start 0 can match at index 0 alone, so this is a prefix test; what follows the
  // quoted source line is left open. Column 8 is the b in fn f(a b).
  EXPECT_EQ(r.errs.Error().rfind("t.vorn:1:8: error: expected ), got IDENT\n  fn f(a b) {}\n", 0),
            0u)
      << r.errs.Error();
}

TEST(SourceTest, StructLiteralTrapIsASyntaxError) {
  // `ready {}` reads as a struct literal, so the body is missing.
  SourceResult r = Source("t.vorn", "fn f(ready) { if ready {} }");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.text, "");
}

TEST(SourceTest, AcceptsWhatLooksLikeAComment) {
  // A comment marker inside a string is text, in an interpolation too.
  SourceResult r = Source("t.vorn", "const u = \"${g(\\\"http://x/*y*/\\\")}\"");
  ASSERT_TRUE(r.ok()) << r.errs.Error();
  EXPECT_EQ(r.text, "const u = \"${g(\\\"http://x/*y*/\\\")}\"\n\n");
}

// U+FFFD properly encoded is valid UTF-8. It is also what the lexer puts in place of an invalid
// byte, so a check on decoded characters alone would refuse this text by mistake.
TEST(SourceTest, AcceptsAnEncodedReplacementCharacter) {
  SourceResult r = Source("t.vorn", "const s = \"\xef\xbf\xbd\"");
  ASSERT_TRUE(r.ok()) << r.errs.Error();
  EXPECT_EQ(r.text, "const s = \"\xef\xbf\xbd\"\n\n");
}

TEST(SourceTest, FormatsTheDeepestNestingTheParserTakes) {
  const int n = 990;
  std::string parens = "const x = " + std::string(n, '(') + "a" + std::string(n, ')');
  SourceResult r = Source("t.vorn", parens);
  ASSERT_TRUE(r.ok()) << r.errs.Error();
  EXPECT_EQ(r.text, "const x = a\n\n");

  std::string negs = "const x = " + std::string(n, '-') + "a";
  r = Source("t.vorn", negs);
  ASSERT_TRUE(r.ok()) << r.errs.Error();
  EXPECT_EQ(r.text, negs + "\n\n");

  std::string ifs = "fn f {";
  for (int i = 0; i < 300; ++i) ifs += " if a {";
  ifs += " b() ";
  // 300 ifs and the function body make 301 closing braces.
  ifs += std::string(301, '}');
  r = Source("t.vorn", ifs);
  ASSERT_TRUE(r.ok()) << r.errs.Error();
  // The layout is not spelled out; formatting the result again must change nothing.
  EXPECT_EQ(Source("t.vorn", r.text).text, r.text);
}

TEST(SourceTest, FormatsOnManyThreadsAtOnce) {
  const std::string_view kSources[] = {
      "// head\nfn main() { say \"hi\" }\n",
      "enum E { A, // a\n B }\nconst L = [1,2,3,4,5,6]\n",
      "fn f(x) { y := 1\n x |> [g][0](2)\n if (x) {} }\n",
      "const s = f\"{a}b ${c}\"\n",
  };
  std::vector<std::string> expected;
  for (std::string_view src : kSources) {
    SourceResult r = Source("t.vorn", src);
    ASSERT_TRUE(r.ok()) << r.errs.Error();
    expected.push_back(r.text);
  }
  // One slot for each thread, sized before they start, so no two threads touch the same inner
  // vector and no lock is needed.
  std::vector<std::vector<std::string>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t) {
    // t is captured by value because the loop changes it; the rest may be references since the
    // joins come before they go out of scope.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (std::string_view src : kSources) got[t].push_back(Source("t.vorn", src).text);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (const std::vector<std::string>& texts : got) {
    // 20 rounds of 4 sources give 80 texts in source order, so text i belongs to source i % 4.
    ASSERT_EQ(texts.size(), 20 * expected.size());
    for (std::size_t i = 0; i < texts.size(); ++i)
      EXPECT_EQ(texts[i], expected[i % expected.size()]);
  }
}

// Parses src, rewrites the strings of the tree in place, then dumps it. A parse error is recorded
// with EXPECT, as ASSERT cannot be used in a function that returns a value.
std::string NormalizedDump(std::string_view src) {
  parse::FileResult r = parse::ParseFile("t.vorn", src);
  EXPECT_FALSE(r.errs.HasErrors()) << r.errs.Error();
  NormalizeStrings(r.file);
  return ast::Dump(r.file);
}

// A lone $ is text in an f-string but starts an interpolation in a plain string, so f"$x" matches
// "$$x". Doubled braces in an f-string stand for single ones.
TEST(NormalizeTest, StringsCompareByWhatTheyHold) {
  // Each pair holds the same string, spelled two ways.
  const std::pair<std::string_view, std::string_view> kSame[] = {
      {"const s = f\"plain\"", "const s = \"plain\""},
      {"const s = f\"$x\"", "const s = \"$$x\""},
      {"const s = f\"a$b{c}\"", "const s = \"a$$b$c\""},
      {"const s = f\"{{x}} {y}\"", "const s = \"{x} $y\""},
      {"const s = [f\"\"]", "const s = [\"\"]"},
      {"fn f { g(f\"in {h(f\\\"k\\\")}\") }", "fn f { g(\"in ${h(\\\"k\\\")}\") }"},
  };
  for (const auto& [a, b] : kSame) EXPECT_EQ(NormalizedDump(a), NormalizedDump(b)) << a;
}

TEST(NormalizeTest, DifferentStringsStayDifferent) {
  EXPECT_NE(NormalizedDump("const s = f\"{x}\""), NormalizedDump("const s = \"x\""));
  EXPECT_NE(NormalizedDump("const s = f\"a{x}\""), NormalizedDump("const s = \"a$y\""));
  // A raw string stays apart from a plain one even with the same text.
  EXPECT_NE(NormalizedDump("const s = \"a\""), NormalizedDump("const s = `a`"));
  EXPECT_EQ(NormalizedDump("const s = f\"a{x}b\""), "(const s (fstr \"a\" x \"b\"))\n");
}

}  // namespace
}  // namespace vorn::format
