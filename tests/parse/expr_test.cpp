// Expressions, the pipe rewrite, literals and string interpolation.
#include <gtest/gtest.h>

#include <string>

#include "parse/parser.h"
#include "parse_test_util.h"

namespace vorn::parse {
namespace {

using testing::Messages;
using testing::ParseBody;

struct Case {
  const char* src;
  const char* dump;
};

struct Parsed {
  std::string dump;
  std::string errs;
};

Parsed Expr(const std::string& src, ast::DumpOptions opts = {}) {
  ExprResult r = ParseExpr("e.vorn", src);
  return {ast::Dump(r.expr, opts), Messages(r.errs)};
}

TEST(ParseExpr, Shapes) {
  const Case cases[] = {
      // Precedence and associativity.
      {"a ?? b || c", "(?? a (|| b c))"},
      {"a || b && c", "(|| a (&& b c))"},
      {"!a && b || c == d", "(|| (&& (! a) b) (== c d))"},
      {"a == b != c", "(!= (== a b) c)"},
      {"a < b <= c > d >= e", "(>= (> (<= (< a b) c) d) e)"},
      {"a == b < c", "(== a (< b c))"},
      {"a + b * c % d - e / f", "(- (+ a (% (* b c) d)) (/ e f))"},
      {"1 - 2 - 3", "(- (- 1 2) 3)"},
      {"- - x", "(- (- x))"},
      {"-1", "(- 1)"},
      {"-a.b", "(- (. a b))"},
      {"!f()?", "(! (? (call f)))"},
      {"a ?? b ?? c", "(?? (?? a b) c)"},
      // The pipe rewrite.
      {"a |> f ?? g", "(call (?? f g) a)"},
      {"x |> f(1) |> g", "(call g (call f x 1))"},
      {"a |> f(b, c)", "(call f a b c)"},
      {"a |> obj.m", "(call (. obj m) a)"},
      {"a |> (f(b))", "(call f a b)"},
      {"a |> f(b)?", "(call (? (call f b)) a)"},
      {"a + 1 |> f", "(call f (+ a 1))"},
      // Postfix forms.
      {"f(x).y[0]?", "(? (index (. (call f x) y) 0))"},
      {"m[\"k\"]", "(index m \"k\")"},
      {"f(a, b,)", "(call f a b)"},
      {"f()()", "(call (call f))"},
      {"a.b.c", "(. (. a b) c)"},
      // Primaries.
      {"()", "unit"},
      {"(a)", "a"},
      {"((a + b)) * c", "(* (+ a b) c)"},
      {"say", "say"},
      {"1_000", "1_000"},
      {"0x1F", "0x1F"},
      {"1.5e3", "1.5e3"},
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {"\"plain\"", "\"plain\""},
      {"`raw $x ${y}`", "`raw $x ${y}`"},
      {"[1, 2,]", "(list 1 2)"},
      {"[]", "(list)"},
      {"{}", "(map)"},
      {"{\"a\": 1, b: 2,}", "(map (\"a\" 1) (b 2))"},
      {"Point {}", "(struct Point)"},
      {"point { x: 1, y: 2, }", "(struct point (x 1) (y 2))"},
      {"Point { x }", "Point"},
      {"fn(a, b: int) -> int { return a }", "(fn (params a (b int)) -> int (block (return a)))"},
      {"fn { 1 }", "(fn (params) (block 1))"},
      {"if c { 1 } else if d { 2 } else { 3 }",
       "(if-expr c (block 1) (if-expr d (block 2) (block 3)))"},
      {"match Point {}", "(match Point)"},
      {"match f(x) { _ {} }", "(match (call f x) (arm _ (block)))"},
      {"a b", "a"},
  };
  for (const Case& c : cases) {
    Parsed p = Expr(c.src);
    EXPECT_EQ(p.dump, c.dump) << c.src;
    EXPECT_EQ(p.errs, "") << c.src;
  }
}

TEST(ParseExpr, Positions) {
  const Case cases[] = {
      {"a + b * c", "(+@1:3 a@1:1 (*@1:7 b@1:5 c@1:9))"},
      {"f(x).y[0]?", "(?@1:10 (index@1:7 (.@1:5 (call@1:2 f@1:1 x@1:3) y) 0@1:8))"},
      {"x |> f(1) |> g", "(call@1:11 g@1:14 (call@1:3 f@1:6 x@1:1 1@1:8))"},
      {"()", "unit@1:1"},
      {"-x", "(-@1:1 x@1:2)"},
      {"[P {a: 1}]", "(list@1:1 (struct@1:2 P (a@1:5 1@1:8)))"},
      {"{k: v}", "(map@1:1 (k@1:2 v@1:5))"},
  };
  for (const Case& c : cases) EXPECT_EQ(Expr(c.src, {.positions = true}).dump, c.dump) << c.src;
}

TEST(ParseExpr, Interpolation) {
  const Case cases[] = {
      {"\"total: $n items\"", "(fstr \"total: \" n \" items\")"},
      {"\"${a + b}\"", "(fstr (+ a b))"},
      {"\"cost: $5 for $item\"", "(fstr \"cost: \" \"$5 for \" item)"},
      {"\"50$\"", "\"50$\""},
      {"\"$$\"", "\"$$\""},
      {"\"a$$b $x\"", "(fstr \"a\" \"$\" \"b \" x)"},
      {"\"$_x1y!\"", "(fstr _x1y \"!\")"},
      {"\"$café\"", "(fstr caf \"é\")"},
      {"\"$a$b\"", "(fstr a b)"},
      {"\"${m[\\\"k\\\"]}\"", "(fstr (index m \"k\"))"},
      {"\"${ {\\\"a\\\": 1}[\\\"a\\\"] }\"", "(fstr (index (map (\"a\" 1)) \"a\"))"},
      {"\"${a} b\"", "(fstr a \" b\")"},
      {"f\"{{x}} = {x}\"", "(fstr \"{x} = \" x)"},
      {"f\"a {b\"", "(fstr \"a \" b)"},
      {"f\"plain\"", "(fstr \"plain\")"},
      {"f\"\"", "(fstr)"},
      {"f\"{a b}\"", "(fstr a)"},
      {"f\"x}y\"", "(fstr \"x}y\")"},
      {"f\"\\{a\\}\"", "(fstr a)"},
      {"f\"{ {\\\"k\\\": 1} }\"", "(fstr (map (\"k\" 1)))"},
      {"f\"{f\\\"{x}!\\\"}\"", "(fstr (fstr x \"!\"))"},
      {"\"${\\\"$y\\\"}\"", "(fstr (fstr y))"},
  };
  for (const Case& c : cases) {
    Parsed p = Expr(c.src);
    EXPECT_EQ(p.dump, c.dump) << c.src;
    EXPECT_EQ(p.errs, "") << c.src;
  }
}

TEST(ParseExpr, Messages) {
  const Case cases[] = {
      {"", "1:0: expected expression, got EOF"},
      {")", "1:1: expected expression, got )"},
      {"a + $", "1:5: expected expression, got $"},
      {"a + \"unclosed", "1:5: expected expression, got unterminated string"},
      {"try", "1:1: expected expression, got try"},
      {"a.1", "1:3: expected field name after ."},
      {"a.\"fn\"", "1:3: expected field name after ."},
      {"a.\nreturn", "2:1: expected field name after ."},
      {"P { x: 1, 2 }", "1:11: expected field name in struct literal\n1:11: expected }, got INT"},
      {"[1 2]", "1:4: expected ], got INT"},
      {"f(a b)", "1:5: expected ), got IDENT"},
      {"{a 1}", "1:4: expected :, got INT"},
      {"(a", "1:2: expected ), got EOF"},
      {"match f(Point {}) { }", "1:15: expected ), got {"},
      {"match {}", "1:8: expected { after match expression, got EOF"},
      {"\"${x\"", "1:1: unterminated ${...} in string"},
      {"f\"{}\"", "1:4: expected expression, got EOF"},
      {"f\"{)}\"", "1:4: expected expression, got )"},
  };
  for (const Case& c : cases) EXPECT_EQ(Expr(c.src).errs, c.dump) << c.src;
}

// After a dot any word names a member: every keyword, as a field, a call, an
// assignment's target and a match pattern.
TEST(ParseExpr, KeywordsAsMemberNames) {
  for (int k = static_cast<int>(token::Kind::kFn); k <= static_cast<int>(token::Kind::kInterface); ++k) {
    const std::string w(token::String(static_cast<token::Kind>(k)));
    Parsed field = Expr("x." + w);
    EXPECT_EQ(field.dump, "(. x " + w + ")") << w;
    EXPECT_EQ(field.errs, "") << w;
    Parsed call = Expr("re." + w + "(p, s).y");
    EXPECT_EQ(call.dump, "(. (call (. re " + w + ") p s) y)") << w;
    EXPECT_EQ(call.errs, "") << w;
    testing::BodyResult body = ParseBody("m." + w + " = 1\nmatch v { E." + w + " {} }");
    EXPECT_EQ(body.dump, "(= (. m " + w + ") 1) (match v (arm (. E " + w + ") (block)))") << w;
    EXPECT_EQ(body.errs, "") << w;
  }
}

TEST(ParseExpr, PlaceholdersAfterErrors) {
  EXPECT_EQ(Expr("").dump, "null");
  EXPECT_EQ(Expr("a.1").dump, "a");
  EXPECT_EQ(Expr("\"a ${x} ${y\"").dump, "(fstr \"a \" x \" \")");
  EXPECT_EQ(Expr("f\"{}\"").dump, "(fstr null)");
  ExprResult r = ParseExpr("e.vorn", ")");
  ASSERT_EQ(r.expr->tag, ast::Tag::kBasicLit);
  auto* lit = static_cast<const ast::BasicLit*>(r.expr);
  EXPECT_EQ(lit->Kind, token::Kind::kNull);
  EXPECT_EQ(lit->Value, "null");
  EXPECT_EQ(lit->Pos(), (token::Pos{1, 1, 0}));
}

// Nodes and diagnostics inside an interpolation point into the file.
TEST(ParseExpr, InterpolationPositions) {
  const Case cases[] = {
      {"y := \"ab ${foo + 1}\"", "(let@2:1 y (fstr@2:6 \"ab \" (+@2:16 foo@2:12 1@2:18)))"},
      {"y := \"\\t\\\"${q}\"", "(let@2:1 y (fstr@2:6 \"\\t\\\"\" q@2:13))"},
      {"y := \"é${q}\"", "(let@2:1 y (fstr@2:6 \"é\" q@2:10))"},
      {"y := \"a $b\"", "(let@2:1 y (fstr@2:6 \"a \" b@2:6))"},
      {"y := f\"{{}}{a.b}\"", "(let@2:1 y (fstr@2:6 \"{}\" (.@2:14 a@2:13 b)))"},
      {"y := f\"é{f\\\"{qq}\\\"}\"", "(let@2:1 y (fstr@2:6 \"é\" (fstr@2:10 qq@2:14)))"},
  };
  for (const Case& c : cases) {
    auto r = ParseBody(c.src, {.positions = true});
    EXPECT_EQ(r.dump, c.dump) << c.src;
    EXPECT_EQ(r.errs, "") << c.src;
  }
  FileResult f = ParseFile("t.vorn", "fn main {\n  y := \"é${q}\"\n}");
  auto* let = static_cast<const ast::LetStmt*>(
      static_cast<const ast::FnDecl*>(f.file.Decls[0])->Body->Stmts[0]);
  auto* fs = static_cast<const ast::FStringExpr*>(let->Init);
  EXPECT_EQ(fs->Parts[1].Expr->Pos(), (token::Pos{2, 12, 22}));

  FileResult bad = ParseFile("t.vorn", "fn main {\n  y := \"${1 +}\"\n}");
  EXPECT_EQ(bad.errs.Error(),
            "t.vorn:2:14: error: expected expression, got EOF\n"
            "    y := \"${1 +}\"\n"
            "               ^");
}

}  // namespace
}  // namespace vorn::parse
