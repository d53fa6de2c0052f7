// The nesting bound: deep input gives one clear diagnostic and a tree that a
// recursive walker can still descend.
#include <gtest/gtest.h>

#include <string>

#include "parse/parser.h"
#include "parse_test_util.h"

namespace vorn::parse {
namespace {

using testing::DumpDepth;

// Builds source text nested to a chosen depth and checks where the parser accepts it and where it
// gives up. Each Shape turns a depth n into one statement, using Repeat to write the openers and
// closers; the tests wrap that statement in a function, parse it and compare the diagnostics and
// the DumpDepth of the tree with kMaxNesting. The remaining tests pin the exact position of the
// report, the sharing of the limit with interpolations, and long input that is not deep.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A body statement nested n levels deep by each construct.
struct Shape {
  const char* name;
  // Captureless lambdas convert to this plain function pointer, so the shapes in the table cannot
  // carry state.
  std::string (*make)(int n);
  int dumpParensPerLevel = 1;  // a map entry prints as a pair in parentheses
};

// Not every entry nests visibly. Sums, fields, call chains, pipes and else-ifs look flat in the
// text, yet each repetition adds a level to the tree, so they count too. The interpolations entry
// opens n parentheses outside the string and n more inside it, about 2n in total.
const Shape kShapes[] = {
    {"parens", [](int n) { return "x := " + Repeat("(", n) + "1" + Repeat(")", n); }},
    {"lists", [](int n) { return "x := " + Repeat("[", n) + Repeat("]", n); }},
    {"maps", [](int n) { return "x := " + Repeat("{a: ", n) + "1" + Repeat("}", n); }, 2},
    {"calls", [](int n) { return "x := " + Repeat("f(", n) + Repeat(")", n); }},
    {"minus", [](int n) { return "x := " + Repeat("-", n) + "1"; }},
    {"bang", [](int n) { return "x := " + Repeat("!", n) + "1"; }},
    {"blocks", [](int n) { return Repeat("{ ", n) + Repeat("} ", n); }},
    {"ifs", [](int n) { return Repeat("if (c) { ", n) + Repeat("} ", n); }},
    {"fn literals", [](int n) { return "x := " + Repeat("fn { ", n) + Repeat("} ", n); }},
    {"list types", [](int n) { return "x: " + Repeat("[", n) + "int" + Repeat("]", n) + " = 1"; }},
    {"fn types",
     [](int n) { return "x: " + Repeat("fn() -> ", n) + "int = 1"; }},
    {"sums", [](int n) { return "x := 1" + Repeat(" + 1", n); }},
    {"fields", [](int n) { return "x := a" + Repeat(".b", n); }},
    {"call chain", [](int n) { return "x := f" + Repeat("()", n); }},
    {"pipes", [](int n) { return "x := a" + Repeat(" |> f", n); }},
    {"else ifs", [](int n) { return "if (a) { }" + Repeat(" else if (b) { }", n); }},
    {"interpolations",
     [](int n) { return "x := " + Repeat("(", n) + "\"${" + Repeat("(", n) + "y" +
                        Repeat(")", n) + "}\"" + Repeat(")", n); }},
};

TEST(Nesting, ModerateDepthIsAccepted) {
  for (const Shape& s : kShapes) {
    // 300 keeps even the interpolations entry, at about 600 levels, below the limit.
    auto r = testing::ParseBody(s.make(300));
    EXPECT_EQ(r.errs.substr(0, 300), "") << s.name;
  }
}

TEST(Nesting, ExcessiveDepthIsOneDiagnosticAndABoundedTree) {
  for (int n : {1100, 30000}) {
    for (const Shape& s : kShapes) {
      std::string src = "fn main {\n" + s.make(n) + "\n}\nfn after {}\n";
      FileResult r = ParseFile("t.vorn", src);
      // Exactly one error: once the limit is hit, the closers left unread must not cause follow-up
      // messages.
      ASSERT_EQ(r.errs.size(), 1u) << s.name << " " << n << "\n" << r.errs.Error().substr(0, 300);
      EXPECT_EQ(r.errs[0].Message, "nesting too deep (more than 1000 levels)") << s.name;
      EXPECT_EQ(r.errs[0].Pos.Line, 2) << s.name;
      // The fn, its block and the statement open parentheses of their own, which the 4 leaves room
      // for.
      EXPECT_LE(DumpDepth(ast::Dump(r.file)), s.dumpParensPerLevel * kMaxNesting + 4)
          << s.name << " " << n;
    }
  }
}

TEST(Nesting, TooDeepStopsTheParse) {
  FileResult r = ParseFile("t.vorn", "fn a { x := " + Repeat("(", 2000) + " }\nfn b {}");
  ASSERT_EQ(r.errs.size(), 1u);
  // The prefix `fn a { x := ` is 12 characters, so the parentheses start at offset 12. Offset 1011
  // is 12 + 999, the 1000th of them, and the column is one more. Editing the prefix moves both
  // numbers.
  EXPECT_EQ(r.errs[0].Pos, (token::Pos{1, 1012, 1011}));
  // `fn b` is absent because the parse ends at the report, while the unfinished `a` is kept.
  ASSERT_EQ(r.file.Decls.size(), 1u);
  EXPECT_EQ(static_cast<const ast::FnDecl*>(r.file.Decls[0])->Name, "a");
}

TEST(Nesting, InterpolationsShareTheBudget) {
  // Neither half is too deep alone; together they are, and the position of
  // the report lies inside the string.
  std::string src = "fn a {\nx := " + Repeat("(", 600) + "\"${" + Repeat("(", 600) + "y" +
                    Repeat(")", 600) + "}\"" + Repeat(")", 600) + "\n}\nfn b {}";
  FileResult r = ParseFile("t.vorn", src);
  ASSERT_EQ(r.errs.size(), 1u) << r.errs.Error().substr(0, 300);
  EXPECT_EQ(r.errs[0].Message, "nesting too deep (more than 1000 levels)");
  EXPECT_EQ(r.errs[0].Pos.Line, 2);
  // `x := ` is 5 characters, then come 600 parentheses and the 3 of `"${`. A column above 608 is
  // thus at or beyond the first inner parenthesis.
  EXPECT_GT(r.errs[0].Pos.Column, 5 + 600 + 3);
  EXPECT_EQ(r.file.Decls.size(), 1u);
}

TEST(Nesting, LongFlatInputIsFine) {
  // Breadth is not depth: many statements and many arguments are no problem.
  std::string body = Repeat("x := f(1, 2, 3)\n", 20000);
  auto r = testing::ParseBody(body + "y := [" + Repeat("1, ", 20000) + "]");
  EXPECT_EQ(r.errs, "");
}

TEST(Nesting, ParseExprIsBoundedToo) {
  ExprResult r = ParseExpr("e", "a" + Repeat(" + a", 5000));
  ASSERT_EQ(r.errs.size(), 1u);
  EXPECT_EQ(r.errs[0].Message, "nesting too deep (more than 1000 levels)");
  // The allowance is smaller than for files, as no function or block surrounds the expression.
  EXPECT_LE(DumpDepth(ast::Dump(r.expr)), kMaxNesting + 2);
}

}  // namespace
}  // namespace vorn::parse
