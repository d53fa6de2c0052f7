// Comments and the blank lines around them survive formatting, at the place
// they had: before what they precede, or at the end of the line they trail.
#include <gtest/gtest.h>

#include <string_view>

#include "format/format.h"

namespace vorn::format {
namespace {

struct Case {
  const char* name;
  std::string_view in;
  std::string_view out;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CommentTest : public testing::TestWithParam<Case> {};

TEST_P(CommentTest, KeepsComments) {
  const Case& c = GetParam();
  SourceResult r = Source("t.vorn", c.in);
  ASSERT_TRUE(r.ok()) << r.errs.Error();
  EXPECT_EQ(r.text, c.out);
  SourceResult again = Source("t.vorn", r.text);
  ASSERT_TRUE(again.ok()) << again.errs.Error();
  EXPECT_EQ(again.text, r.text) << "not idempotent";
}

const Case kCases[] = {
    {"FileHeader", "// Header.\n// More.\n\nfn main() {}\n",
     "// Header.\n// More.\n\nfn main {}\n\n"},
    {"FileHeaderTouching", "// About main.\nfn main() {}\n", "// About main.\nfn main {}\n\n"},
    {"TrailingOnDecl", "use json // parsing\nconst A = 1 /* one */\n",
     "use json // parsing\n\n\nconst A = 1 /* one */\n\n"},
    {"BetweenDecls", "fn a() {}\n// about b\nfn b() {}\n", "fn a {}\n\n\n// about b\nfn b {}\n\n"},
    {"BetweenDeclsWithBlanks", "fn a() {}\n\n\n\n// about b\n\n\n\nfn b() {}\n",
     "fn a {}\n\n\n// about b\n\nfn b {}\n\n"},
    {"EndOfFile", "fn a() {}\n\n// the end\n", "fn a {}\n\n// the end\n\n"},
    {"OnlyComments", "// one\n\n\n/* two */\n", "// one\n\n/* two */\n\n"},
    {"BlockLeadingAndTrailing",
     "fn f() {\n  // first\n  a() // call a\n\n\n  // then b\n  b()\n}\n",
     "fn f {\n    // first\n    a() // call a\n\n    // then b\n    b()\n}\n\n"},
    {"OnlyCommentInBlock", "fn f() {\n  // nothing yet\n}\n", "fn f {\n    // nothing yet\n}\n\n"},
    {"CommentKeepsBlockOpen", "fn f() { g() // why\n}\n", "fn f {\n    g() // why\n}\n\n"},
    {"LastInBlock", "fn f() {\n  a()\n\n  // trailing note\n}\n",
     "fn f {\n    a()\n\n    // trailing note\n}\n\n"},
    {"InsideExpression", "fn f() {\n  x := foo(a, // first\n    b)\n  y := 2\n}\n",
     "fn f {\n    x := foo(a, b) // first\n    y := 2\n}\n\n"},
    {"InList", "const L = [1, // one\n  2]\n", "const L = [\n    1, // one\n    2,\n]\n\n"},
    {"InMap", "const M = {a: 1, /* between */ b: 2}\n",
     "const M = {\n    a: 1, /* between */\n    b: 2,\n}\n\n"},
    {"InStruct", "const P = Point{x: 1, // x\n  y: 2}\n",
     "const P = Point{\n    x: 1, // x\n    y: 2,\n}\n\n"},
    {"InEnum", "enum E { A, // first\n  B }\n", "enum E {\n    A, // first\n    B\n}\n\n"},
    {"InTypeFields", "type T {\n  a: int // the a\n  // before b\n  b: str\n}\n",
     "type T {\n    a: int // the a\n    // before b\n    b: str\n}\n\n"},
    {"InMatch",
     "fn f(v) {\n  m := match v { // on v\n    A { 1 } // arm a\n    // before b\n    B { 2 }\n  "
     "}\n}\n",
     "fn f(v) {\n    m := match v { // on v\n        A { 1 } // arm a\n        // before b\n       "
     " B { 2 }\n    }\n}\n\n"},
    {"BeforeElse", "fn f() {\n  if a { b() }\n  // otherwise\n  else { c() }\n}\n",
     "fn f {\n    if a { b() } else { c() } // otherwise\n}\n\n"},
    {"LineThenBlockComment", "fn f() {\n  x := g(a, // line\n    /* block */ b)\n}\n",
     "fn f {\n    x := g(a, b) // line\n    /* block */\n}\n\n"},
    {"MultiLineBlockComment", "/*\n * Box.\n *   indented\n */\nfn f() {}\n",
     "/*\n * Box.\n *   indented\n */\nfn f {}\n\n"},
    {"CrLf", "fn f() { // open   \r\n  a() // a\r\n}\r\n", "fn f { // open\n    a() // a\n}\n\n"},
    {"AfterPub", "pub /* exported */ fn f() {}\n", "pub fn f {} /* exported */\n\n"},
    {"BlockCommentsOnOneLine", "/* a */ /* b */\nfn f() {}\n", "/* a */ /* b */\nfn f {}\n\n"},
    {"OwnLineBlockBeforeCode", "fn f() {\n  /* note */ a()\n}\n",
     "fn f {\n    /* note */\n    a()\n}\n\n"},
    {"InCondition", "fn f() {\n  if a /* cond */ && b { c() }\n}\n",
     "fn f {\n    if a && b { c() } /* cond */\n}\n\n"},
    {"InParams", "fn f(a, // first\n  b) {}\n", "fn f(a, b) {} // first\n\n"},
    {"InPipe", "fn f() {\n  xs |> /* each */ map(g)\n}\n",
     "fn f {\n    map(xs, g) /* each */\n}\n\n"},

};
INSTANTIATE_TEST_SUITE_P(Comments, CommentTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vorn::format
