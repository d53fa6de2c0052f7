// Statements, the if forms, loops and match.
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

// Newlines do not end a statement. `return` followed by `say` on the next line takes `say` as its
// value and leaves "x" as a statement of its own, and `a` followed by `(b)` on the next line is
// one call. `say` has no node of its own: it dumps as a call of println, with or without
// parentheses. In a match, the scrutinee "$x" is interpolated while the pattern "$y" stays a plain
// literal.
TEST(ParseStmt, Shapes) {
  // Several rows settle what a brace means. At the start of a statement `{ name: 1 }` is a map,
  // but `{ x := 1 }` and `{}` are blocks. After the name in `match Point {}` the brace opens the
  // arms and does not make a struct literal.
  const Case cases[] = {
      {"x := 1", "(let x 1)"},
      {"x: int = 1", "(let x :int 1)"},
      {"x: int := 1", "(let x :int 1)"},
      {"let x = 1", "(let x 1)"},
      {"let x := 2", "(let x 2)"},
      {"let mut x: int := 1", "(let mut x :int 1)"},
      {"mut x := 1", "(let mut x 1)"},
      {"mut y: str = \"a\"", "(let mut y :str \"a\")"},
      {"const K: int = 3", "(const K :int 3)"},
      {"a.b[0] = f(x)", "(= (index (. a b) 0) (call f x))"},
      {"{\"k\": 1}[\"k\"] = 2", "(= (index (map (\"k\" 1)) \"k\") 2)"},
      {"{ x := 1 }", "(block (let x 1))"},
      {"{ name: 1 }", "(map (name 1))"},
      {"{ \"a\": 1, }", "(map (\"a\" 1))"},
      {"{}", "(block)"},
      {"say \"hi\"", "(call println \"hi\")"},
      {"say(\"hi\")", "(call println \"hi\")"},
      {"say(a, b,)", "(call println a b)"},
      {"say x + 1", "(call println (+ x 1))"},
      {"return", "(return)"},
      {"return 1", "(return 1)"},
      {"return\nsay \"x\"", "(return say) \"x\""},
      {"break continue", "(break) (continue)"},
      {"defer close(f)", "(defer (call close f))"},
      {"defer x", "(defer x)"},
      {"if a { b }", "(if a (block b))"},
      {"if a { b } else if c { d } else { e }", "(if a (block b) (if c (block d) (block e)))"},
      {"while x < 3 { x = x + 1 }", "(while (< x 3) (block (= x (+ x 1))))"},
      {"for x in items { say x }", "(for x items (block (call println x)))"},
      {"for i in range(3) {}", "(for i (call range 3) (block))"},
      {"for i in a.b {}", "(for i (. a b) (block))"},
      {"x := if c { 1 } else { 2 }", "(let x (if-expr c (block 1) (block 2)))"},
      {"y := if a { 1 } else if b { 2 }", "(let y (if-expr a (block 1) (if-expr b (block 2))))"},
      {"f(x) g(y)", "(call f x) (call g y)"},
      {"a\n(b)", "(call a b)"},
      {"match c { Color.Red {} \"s\" {} _ {} }",
       "(match c (arm (. Color Red) (block)) (arm \"s\" (block)) (arm _ (block)))"},
      {"match r { Ok(v) { v } Err(e) { 0 } }",
       "(match r (arm Ok (bind v) (block v)) (arm Err (bind e) (block 0)))"},
      {"match s { A.B.C(x, y,) {} D(p q) {} }",
       "(match s (arm (. (. A B) C) (bind x y) (block)) (arm D (bind p q) (block)))"},
      {"match x { 1 {} 2.5 {} `r` {} true {} false {} null {} }",
       "(match x (arm 1 (block)) (arm 2.5 (block)) (arm `r` (block)) (arm true (block)) "
       "(arm false (block)) (arm null (block)))"},
      {"match \"$x\" { \"$y\" {} }", "(match (fstr x) (arm \"$y\" (block)))"},
      {"match x {}", "(match x)"},
      {"match Point {}", "(match Point)"},
      {"v := match x { _ { 1 } }", "(let v (match x (arm _ (block 1))))"},
  };
  for (const Case& c : cases) {
    auto r = ParseBody(c.src);
    EXPECT_EQ(r.dump, c.dump) << c.src;
    // Checked as well as the dump, because the parser also returns a tree for wrong input, so a
    // matching dump alone would not show that the source was accepted.
    EXPECT_EQ(r.errs, "") << c.src;
  }
}

TEST(ParseStmt, LetFlags) {
  FileResult r = ParseFile("t.vorn", "fn f { let mut x: int := 1\n y := 2 }");
  auto* body = static_cast<const ast::FnDecl*>(r.file.Decls[0])->Body;
  // Must be fatal, since the lines below index both statements.
  ASSERT_EQ(body->Stmts.size(), 2u);
  auto* a = static_cast<const ast::LetStmt*>(body->Stmts[0]);
  EXPECT_TRUE(a->Mut);
  ASSERT_NE(a->Type, nullptr);
  // With `let` the statement is positioned at the keyword, column 8, and not at `mut` or the name.
  EXPECT_EQ(a->Pos().Column, 8);
  auto* b = static_cast<const ast::LetStmt*>(body->Stmts[1]);
  EXPECT_FALSE(b->Mut);
  EXPECT_EQ(b->Type, nullptr);
  EXPECT_EQ(b->Pos(), (token::Pos{2, 2, 28}));
}

// Postfix nodes sit at their operator, not at their start: in `a.b[0]` the field is at the dot,
// 2:2, and the index at the bracket, 2:4. An assignment is at its target, not at `=`. In a match
// pattern the field is at the member name instead, so `A.B` starting at column 11 gives 2:13. The
// loop variable of a for prints without a position.
TEST(ParseStmt, Positions) {
  const Case cases[] = {
      {"a.b[0] = f(x)", "(=@2:1 (index@2:4 (.@2:2 a@2:1 b) 0@2:5) (call@2:11 f@2:10 x@2:12))"},
      {"say \"hi\"", "(call@2:1 println@2:1 \"hi\"@2:5)"},
      {"if f() {} else if g() {} else {}",
       "(if@2:1 (call@2:5 f@2:4) (block@2:8) (if@2:16 (call@2:20 g@2:19) (block@2:23) "
       "(block@2:31)))"},
      {"for x in xs {}", "(for@2:1 x xs@2:10 (block@2:13))"},
      {"match c { A.B(v) {} 1 {} }",
       "(match@2:1 c@2:7 (arm@2:11 (.@2:13 A@2:11 B) (bind v) (block@2:18)) "
       "(arm@2:21 1@2:21 (block@2:23)))"},
  };
  for (const Case& c : cases) {
    auto r = ParseBody(c.src, {.positions = true});
    EXPECT_EQ(r.dump, c.dump) << c.src;
    EXPECT_EQ(r.errs, "") << c.src;
  }
  // The ExprStmt of a say is at the keyword too.
  FileResult f = ParseFile("t.vorn", "fn m {\n  say 1 }");
  auto* s = static_cast<const ast::FnDecl*>(f.file.Decls[0])->Body->Stmts[0];
  EXPECT_EQ(s->tag, ast::Tag::kExprStmt);
  EXPECT_EQ(s->Pos(), (token::Pos{2, 3, 9}));
}

// errs holds the whole list as Messages renders it, in order and joined by newlines, so an
// additional follow-up error fails the case too.
struct ErrCase {
  const char* src;
  const char* dump;
  const char* errs;
};

// Every statement message, provoked in the body of `fn main` (body at line 2).
TEST(ParseStmt, Messages) {
  // The dumps show how the parser recovers. In `mut x = 1` the `=` is not accepted as `:=`, so the
  // let ends without a value, the `=` becomes a null placeholder and 1 a separate statement. In
  // `if ready {} else {}` the words `ready {}` are read as a struct literal, so the then block is
  // missing and an empty one stands in. In `while running {} x` the same reading puts `x` into the
  // loop body, whose closing brace is then the one meant for main; hence the second error at the
  // end of input.
  const ErrCase cases[] = {
      {"x: int", "(let x :int)", "3:1: expected := after type"},
      {"x: int 5", "(let x :int) 5", "2:8: expected := after type"},
      {"mut x = 1", "(let mut x) null 1",
       "2:7: expected :=\n2:7: expected expression, got ="},
      {"mut 1", "(let mut \"\") 1", "2:5: expected name before :="},
      {"let 1", "(let \"\") 1", "2:5: expected name after let"},
      {"let mut", "(let mut \"\")", "3:1: expected name after let"},
      {"let x 1", "(let x 1)", "2:7: expected = or :="},
      {"for 1", "(for) 1", "2:5: expected loop variable"},
      {"if ready {} else {}", "(if (struct ready) (block) (block))",
       "2:13: expected { before else (missing closing brace?)\n"
       "2:13: expected } before else (missing closing brace?)"},
      {"while running {} x", "(while (struct running) (block x))",
       "2:18: expected {, got IDENT\n3:2: expected }, got EOF"},
      {"match n { -1 { } }", "(match n (arm <nil> (block)))",
       "2:11: match pattern must be a literal, name, field, or _"},
      {"match {}", "(match (map))", "3:1: expected { after match expression, got }"},
      {"match x { A 1 }", "(match x (arm A <nil>) (arm 1 <nil>))",
       "2:13: expected { after match pattern\n2:15: expected { after match pattern"},
      {"match x { A. {} }", "(match x (arm A (block)))",
       "2:14: expected field name in match pattern"},
      {"match x { A(b, 1) {} }", "(match x (arm A (bind b) <nil>) (arm 1 <nil>) (arm <nil> (block)))",
       "2:16: expected binding name in match pattern\n2:16: expected ), got INT\n"
       "2:16: expected { after match pattern\n2:17: expected { after match pattern\n"
       "2:17: match pattern must be a literal, name, field, or _"},
      {"say (a), b", "(call println a) null b", "2:8: expected expression, got ,"},
      {"x := try", "(let x null)", "2:6: expected expression, got try"},
  };
  for (const ErrCase& c : cases) {
    auto r = ParseBody(c.src);
    EXPECT_EQ(r.dump, c.dump) << c.src;
    EXPECT_EQ(r.errs, c.errs) << c.src;
  }
}

TEST(ParseStmt, UnclosedMatch) {
  FileResult r = ParseFile("t.vorn", "fn main { match x { a {} ");
  // Both errors share a position: one is for the match, one for the function body. The last `}` is
  // at column 24 and the end of input is reported right behind it, at 25, before the trailing
  // blank.
  EXPECT_EQ(Messages(r.errs), "1:25: expected } to close match\n1:25: expected }, got EOF");
  EXPECT_EQ(ast::Dump(r.file), "(fn main (params) (block (match x (arm a (block)))))\n");
}

TEST(ParseStmt, ForWithTwoVariablesReportsTheMissingInFirst) {
  auto r = ParseBody("for k, v in m {}");
  ASSERT_FALSE(r.errs.empty());
  // Only the first message is fixed here; what recovery adds after it is left open. With a single
  // message find returns npos and substr yields the whole text.
  EXPECT_EQ(r.errs.substr(0, r.errs.find('\n')), "2:6: expected in, got ,");
}

TEST(ParseStmt, MatchArmFields) {
  FileResult r = ParseFile("t.vorn", "fn f { match c { Shape.Circle(r) {} _ {} } }");
  // A match used as a statement is wrapped in an ExprStmt, so the MatchExpr is one step further
  // down.
  auto* stmt = static_cast<const ast::ExprStmt*>(
      static_cast<const ast::FnDecl*>(r.file.Decls[0])->Body->Stmts[0]);
  ASSERT_EQ(stmt->X->tag, ast::Tag::kMatchExpr);
  auto* m = static_cast<const ast::MatchExpr*>(stmt->X);
  ASSERT_EQ(m->Arms.size(), 2u);
  const ast::MatchArm& a = m->Arms[0];
  EXPECT_FALSE(a.IsWildcard);
  // Fatal, because the static_cast after it is valid only for this tag.
  ASSERT_EQ(a.Pattern->tag, ast::Tag::kFieldExpr);
  auto* fe = static_cast<const ast::FieldExpr*>(a.Pattern);
  EXPECT_EQ(fe->Name, "Circle");
  // `Shape` starts at column 18 and the dot is at 23. An ordinary field expression would be placed
  // at the dot.
  EXPECT_EQ(fe->Pos().Column, 24);  // the member's name in a pattern
  EXPECT_EQ(a.Bindings, std::vector<std::string>{"r"});
  EXPECT_TRUE(m->Arms[1].IsWildcard);
  // The wildcard arm is known by its flag and has no pattern node, so code that reads Pattern has
  // to test IsWildcard or null first.
  EXPECT_EQ(m->Arms[1].Pattern, nullptr);
}

}  // namespace
}  // namespace vorn::parse
