/*
 * Checks type inference over whole scripts: what it reports, in which order, and which types it
 * records. Most tests list cases of source text, exact diagnostics and expected binding types, and
 * run them through ExpectCases, which parses and infers each source separately. The remaining
 * tests look at Globals, FnRet and Fields directly, or feed in trees with parse errors, very deep
 * types and concurrent calls. Mismatches are warnings and undefined names are errors, and
 * inference carries on after both, so one script can pin several diagnostics as well as the types
 * that follow them.
 */
#include "types/infer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "parse/parser.h"

namespace vorn::types {
namespace {

struct Inferred {
  Info info;
  std::vector<std::string> diags;  // printed form, without a file name
};

// Meant for sources that parse without errors; a test that needs a broken tree calls the parser
// itself. The empty file name leaves only line and column at the start of each printed diagnostic.
Inferred InferSource(const std::string& src) {
  auto r = parse::ParseFile("", src);
  EXPECT_FALSE(r.errs.HasErrors()) << r.errs.Error();
  Inferred out{Infer(r.file), {}};
  for (const auto& d : out.info.Diags) out.diags.push_back(d.String());
  return out;
}

// Returning a marker text instead of throwing lets a case state that a name must not be recorded,
// by expecting "<unbound>".
std::string TypeIn(const std::unordered_map<std::string, TypeRef>& m, const std::string& name) {
  auto it = m.find(name);
  return it == m.end() ? "<unbound>" : String(it->second);
}

// diags must match completely and in order, so an empty list asserts silence. bindings is only a
// partial check: names not listed there are not compared.
struct Case {
  std::string name;
  std::string src;
  std::vector<std::string> diags;
  std::map<std::string, std::string> bindings;  // name -> displayed type
};

void ExpectCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Adds the case name to each failure in this iteration, since the source lines reported are
    // the same for every case.
    SCOPED_TRACE(c.name);
    Inferred r = InferSource(c.src);
    EXPECT_EQ(r.diags, c.diags);
    for (const auto& [name, want] : c.bindings) {
      EXPECT_EQ(TypeIn(r.info.Bindings, name), want) << name;
    }
  }
}

TEST(Infer, LetBindings) {
  // A written type wins when the value fits it: y is float although its value is the int 1, and x
  // is int? although its value is null. On a mismatch the binding takes the value's type, so later
  // uses of x see str.
  ExpectCases({
      {"written type mismatch keeps the value type",
       "fn main() {\n  let x: int = \"s\"\n  let y: float = 1\n}",
       {"2:3: warning: cannot assign str to int (variable \"x\")"},
       {{"x", "str"}, {"y", "float"}}},
      {"colon forms",
       "fn main() {\n  a := 1\n  b: [int] = [1, 2]\n  mut c := \"s\"\n}",
       {},
       {{"a", "int"}, {"b", "[int]"}, {"c", "str"}}},
      {"optional written type takes null",
       "fn main() {\n  let x: int? = null\n}",
       {},
       {{"x", "int?"}}},
      {"written struct name resolves to the declaration",
       "type P {\n  x: int\n}\nfn main() {\n  let p: P = P { x: 1 }\n  q := p.x\n}",
       {},
       {{"p", "P"}, {"q", "int"}}},
  });
}

TEST(Infer, Assignments) {
  // Assignment checks the value against the type the local already has and does not change it:
  // after the warning for "s", n = 2 is silent because n is still int. A null start is special
  // only with mut, where the variable becomes any; plain w := null stays null. For index and
  // member targets the parts are still inferred, which is how the undefined k and q are found.
  ExpectCases({
      {"unknown target", "fn main() {\n  z = 1\n}", {"2:3: error: undefined name \"z\""}, {}},
      {"top-level function as target", "fn f() {}\nfn main() {\n  f = 1\n}", {}, {}},
      {"package as target", "fn main() {\n  fs = 1\n}", {}, {}},
      {"local keeps its type",
       "fn main() {\n  n := 1\n  n = \"s\"\n  n = 2\n}",
       {"3:3: warning: cannot assign str to int (\"n\")"},
       {{"n", "int"}}},
      {"int goes into a float local", "fn main() {\n  f := 1.5\n  f = 2\n}", {}, {}},
      {"a mut null placeholder takes any later value",
       "fn main() {\n  mut v := null\n  v = 3\n  v = \"s\"\n  w := null\n}",
       {},
       {{"v", "any"}, {"w", "null"}}},
      {"other targets are inferred for their diagnostics",
       "fn main() {\n  m := {}\n  m[k] = 1\n  q.x = 2\n}",
       {"3:5: error: undefined name \"k\"", "4:3: error: undefined name \"q\""},
       {}},
  });
}

TEST(Infer, FunctionResults) {
  // Two separate checks apply to a declared result: each return statement is compared at its own
  // position, and the type of the body's last statement is compared at the function's position. A
  // mismatched return in last place therefore warns twice. A trailing loop counts as unit even if
  // it contains a return, and a plain 1 is accepted where Result[int] is declared. The branches 1,
  // 2.5 and 3 join to float, which then fails against str.
  ExpectCases({
      {"body ends in the wrong type",
       "fn f() -> int {\n  \"s\"\n}",
       {"1:1: warning: function \"f\" returns str, declared int"},
       {}},
      {"plain value for a Result", "fn f() -> Result[int] {\n  1\n}", {}, {}},
      {"Ok value for a Result", "fn f() -> Result[int] {\n  Ok(1)\n}", {}, {}},
      {"loop at the end returns unit",
       "fn f() -> int {\n  while true {\n    return 1\n  }\n}",
       {"1:1: warning: function \"f\" returns unit, declared int"},
       {}},
      {"return of the wrong type warns twice when last",
       "fn f() -> int {\n  return \"s\"\n}",
       {"2:3: warning: return has type str, expected int",
        "1:1: warning: function \"f\" returns str, declared int"},
       {}},
      {"return inside nested blocks is checked",
       "fn f(c) -> int {\n  if c {\n    return 1.5\n  }\n  1\n}",
       {"3:5: warning: return has type float, expected int"},
       {}},
      {"bare return in a function without a result", "fn f() {\n  return\n}", {}, {}},
      {"if statement branches join",
       "fn f(c) -> str {\n  if c {\n    1\n  } else if c {\n    2.5\n  } else {\n    3\n  }\n}",
       {"1:1: warning: function \"f\" returns float, declared str"},
       {}},
  });
}

TEST(Infer, FunctionSignatures) {
  // Bodies are walked in source order, so what a call sees depends on position. later() and
  // earlier() give any inside a, which comes before them, while typed() gives int at once because
  // its result is written down. By the time after is walked, earlier has been inferred and the
  // same call gives int.
  Inferred r = InferSource(
      "fn a() {\n  x := later()\n  y := typed()\n  z := earlier()\n}\n"
      "fn earlier() { 1 }\n"
      "fn later() { 1 }\n"
      "fn typed() -> int { 1 }\n"
      "fn after() {\n  e := earlier()\n}\n"
      "fn rebinds(p, q: str) {\n  p := 1.5\n}\n"
      "fn branches(c) {\n  if c {\n    1\n  }\n}\n"
      "fn joined(c) {\n  if c {\n    1\n  } else {\n    2.5\n  }\n}\n");
  EXPECT_TRUE(r.diags.empty());
  EXPECT_EQ(TypeIn(r.info.Bindings, "x"), "any");
  EXPECT_EQ(TypeIn(r.info.Bindings, "y"), "int");
  EXPECT_EQ(TypeIn(r.info.Bindings, "z"), "any");
  EXPECT_EQ(TypeIn(r.info.Bindings, "e"), "int");
  EXPECT_EQ(TypeIn(r.info.FnRet, "earlier"), "int");
  EXPECT_EQ(TypeIn(r.info.FnRet, "a"), "unit");
  // An if without an else may produce no value, so its int branch does not make the function
  // return int.
  EXPECT_EQ(TypeIn(r.info.FnRet, "branches"), "any");
  EXPECT_EQ(TypeIn(r.info.FnRet, "joined"), "float");
  EXPECT_EQ(TypeIn(r.info.Globals, "typed"), "fn() -> int");
  // Rebinding the untyped parameter p inside the body shows up in the recorded signature, where p
  // is float instead of any.
  EXPECT_EQ(TypeIn(r.info.Globals, "rebinds"), "fn(float, str) -> unit");
  EXPECT_EQ(TypeIn(r.info.Globals, "earlier"), "fn() -> int");
}

TEST(Infer, SameNameInTwoFunctionsKeepsTheLast) {
  // Bindings is one flat map for the whole file, with later entries replacing earlier ones. Cases
  // that check several types therefore need distinct variable names.
  Inferred r = InferSource("fn a() {\n  v := 1\n}\nfn b() {\n  v := \"s\"\n}");
  EXPECT_EQ(TypeIn(r.info.Bindings, "v"), "str");
}

TEST(Infer, QuestionMark) {
  // The check looks at the enclosing declared function, even from inside a function literal that
  // declares no result itself. Without a declared result, `?` is allowed. The error points at the
  // `?`, and the value is still unwrapped to int, so one misuse does not spoil the types after it.
  // On an operand that isn't a Result, `?` gives any without a report.
  ExpectCases({
      {"in a function returning int",
       "fn f() -> int {\n  x := int.parse(\"1\")?\n  x\n}",
       {"2:22: error: `?` only allowed in functions returning Result (got int)"},
       {{"x", "int"}}},
      {"without a declared result", "fn g() {\n  y := int.parse(\"1\")?\n}", {}, {{"y", "int"}}},
      {"in a Result function",
       "fn h() -> Result[int] {\n  v := int.parse(\"2\")?\n  Ok(v)\n}",
       {},
       {{"v", "int"}}},
      {"operand that is not a Result", "fn k() {\n  w := 5?\n}", {}, {{"w", "any"}}},
      {"a literal is judged by its enclosing function",
       "fn f() -> int {\n  g := fn() { int.parse(\"1\")? }\n  1\n}",
       {"2:29: error: `?` only allowed in functions returning Result (got int)"},
       {{"g", "fn() -> int"}}},
  });
}

TEST(Infer, Literals) {
  // Elements are joined pairwise: int with float gives float, null with int gives int?, and int
  // with str gives any. Empty lists and maps have nothing to join and hold any. Names inside an
  // interpolated string are reported at their own position in it, so in the last case column 11 is
  // where nope starts.
  ExpectCases(
      {{"lists and maps",
        "fn main() {\n  a := [1, 2.5]\n  b := [1, \"s\"]\n  c := []\n  d := [null, 1]\n"
        "  m := {\"k\": 1}\n  e := {}\n  n := {\"a\": 1, \"b\": 2.5}\n  o := {\"a\": 1, \"b\": "
        "\"s\"}\n"
        "  s := \"v=${a}\"\n  r := `raw`\n  t := true\n  z := null\n  u := ()\n  f := 1.5\n}",
        {},
        {{"a", "[float]"},
         {"b", "[any]"},
         {"c", "[any]"},
         {"d", "[int?]"},
         {"m", "Map[str,int]"},
         {"e", "Map[str,any]"},
         {"n", "Map[str,float]"},
         {"o", "Map[str,any]"},
         {"s", "str"},
         {"r", "str"},
         {"t", "bool"},
         {"z", "null"},
         {"u", "unit"},
         {"f", "float"}}},
       {"interpolated names are looked up",
        "fn main() {\n  s := \"${nope}\"\n}",
        {"2:11: error: undefined name \"nope\""},
        {{"s", "str"}}}});
}

TEST(Infer, Operators) {
  ExpectCases(
      {{"binary and unary",
        "fn main() {\n  a := 1 + \"s\"\n  b := 1 - 2.0\n  c := 1 < 2\n  d := \"a\" - 1\n"
        "  e := !1\n  f := -2.5\n  g := 1 && 2\n  h := 6 % 4\n  i := \"a\" + \"b\"\n}",
        {},
        {{"a", "str"},
         {"b", "float"},
         {"c", "bool"},
         {"d", "any"},
         {"e", "bool"},
         {"f", "float"},
         {"g", "bool"},
         {"h", "int"},
         {"i", "str"}}},
       {"coalescing",
        "fn f(a: int?, s: str) {\n  x := a ?? 1\n  y := s ?? 1\n  z := env.get(\"X\") ?? \"d\"\n}",
        {},
        {{"x", "int"}, {"y", "any"}, {"z", "str"}}}});
}

TEST(Infer, Indexing) {
  // Indexing a map gives the plain value type, not an optional one, and indexing a string gives
  // str. Indexing something that isn't a container is any, with no diagnostic.
  ExpectCases({{"by container kind",
                "fn main() {\n  l := [1][0]\n  m := {\"a\": \"b\"}[\"a\"]\n  s := \"abc\"[0]\n"
                "  x := 5[0]\n  o := [[1]][0][0]\n}",
                {},
                {{"l", "int"}, {"m", "str"}, {"s", "str"}, {"x", "any"}, {"o", "int"}}}});
}

TEST(Infer, Match) {
  // In a join, any gives way to a known type: the arms x, which is any, and 0 together make r int.
  // Pattern variables go out of scope after their arm, hence the error for the trailing x, yet
  // Bindings keeps their entries because it records names regardless of scope. A match without
  // arms has type unit.
  ExpectCases({
      {"arms join",
       "fn f(v) {\n  r := match v {\n    1 { 1 }\n    _ { 2.5 }\n  }\n}",
       {},
       {{"r", "float"}}},
      {"unknown name pattern",
       "fn f(v) {\n  r := match v {\n    Foo { 1 }\n    _ { 2 }\n  }\n}",
       {"3:5: error: undefined name \"Foo\""},
       {{"r", "int"}}},
      {"bindings are any and local to their arm",
       "fn f(v) {\n  r := match v {\n    Ok(x) { x }\n    Err(e) { 0 }\n  }\n  x\n}",
       {"6:3: error: undefined name \"x\""},
       {{"r", "int"}, {"x", "any"}, {"e", "any"}}},
      {"no arms", "fn f(v) {\n  r := match v {}\n}", {}, {{"r", "unit"}}},
      {"enum variant pattern",
       "enum Color { Red, Green }\nfn f(c) {\n  r := match c {\n    Color.Red { \"r\" }\n"
       "    _ { \"o\" }\n  }\n}",
       {},
       {{"r", "str"}}},
  });
}

TEST(Infer, IfExpressions) {
  // A missing else counts as unit: joined with int it gives any for y, and joined with unit it
  // stays unit for u. For w, the inner if without an else is any, and joining that with the outer
  // 2.5 leaves float.
  ExpectCases(
      {{"joins and the missing else",
        "fn f(c, d) {\n  x := if c { 1 } else { \"s\" }\n  y := if c { 1 }\n"
        "  z := if c { 1 } else if d { 2 } else { 3 }\n  w := if c { 2.5 } else if d { 1 }\n"
        "  u := if c { () }\n}",
        {},
        {{"x", "any"}, {"y", "any"}, {"z", "int"}, {"w", "float"}, {"u", "unit"}}}});
}

TEST(Infer, Loops) {
  // Only lists pass an element type on to the loop variable, and range(3) counts because its
  // result is [int]. Iterating over a string or a map gives any.
  ExpectCases({{"loop variables",
                "fn main() {\n  for i in [1, 2] {\n    j := i\n  }\n  for ch in \"abc\" {}\n"
                "  for k in {\"a\": 1} {}\n  for n in range(3) {}\n}",
                {},
                {{"i", "int"}, {"j", "int"}, {"ch", "any"}, {"k", "any"}, {"n", "int"}}},
               {"loop variable does not leak",
                "fn main() {\n  for i in [1] {}\n  i\n}",
                {"3:3: error: undefined name \"i\""},
                {}}});
}

TEST(Infer, ScopesAndLookup) {
  // `:=` inside a block makes a new variable, so b reads the outer x and is int while a, inside
  // the block, is str. The type of x itself is left unchecked because both bindings share one
  // entry in the flat map.
  ExpectCases({
      {"block bindings stay inside",
       "fn f() {\n  if true {\n    inner := 1\n  }\n  {\n    other := 2\n  }\n"
       "  while false {\n    w := 3\n  }\n  inner\n  other\n  w\n}",
       {"11:3: error: undefined name \"inner\"", "12:3: error: undefined name \"other\"",
        "13:3: error: undefined name \"w\""},
       {}},
      {"a rebinding inside a block shadows only there",
       "fn f() {\n  x := 1\n  if true {\n    x := \"s\"\n    a := x\n  }\n  b := x\n}",
       {},
       {{"a", "str"}, {"b", "int"}}},
      {"local shadows a global, type names resolve",
       "type P {\n  x: int\n}\nfn f() {\n  len := \"s\"\n  a := len\n  b := float\n  c := P\n}",
       {},
       {{"a", "str"}, {"b", "float"}, {"c", "P"}}},
      {"parameters are locals",
       "fn f(a: int, b) {\n  x := a\n  y := b\n}",
       {},
       {{"x", "int"}, {"y", "any"}}},
      {"defer is inferred",
       "fn f() {\n  defer nope()\n}",
       {"2:9: error: undefined name \"nope\""},
       {}},
  });
}

TEST(Infer, Constants) {
  // Constants follow the same rule as let, keeping the value's type after a mismatch, but they are
  // not recorded in Bindings, hence "<unbound>" for K. Their types are checked through a variable
  // that reads them.
  ExpectCases({
      {"statement const",
       "fn f() {\n  const K: int = \"s\"\n  k := K\n  const J = 2.5\n  j := J\n}",
       {"2:3: warning: const \"K\": str is not int"},
       {{"k", "str"}, {"j", "float"}, {"K", "<unbound>"}}},
      {"top-level constants are globals",
       "const LIMIT = 10\nconst NAME: str = \"x\"\nconst RATE: float = 1\n"
       "fn main() {\n  n := LIMIT\n  s := NAME\n  r := RATE\n}",
       {},
       {{"n", "int"}, {"s", "str"}, {"r", "float"}}},
      {"top-level const with a mismatched type",
       "const BAD: int = \"s\"\nfn main() {\n  b := BAD\n}",
       {"1:1: warning: const \"BAD\": str is not int"},
       {{"b", "str"}}},
  });
}

TEST(Infer, StructLiterals) {
  const std::string decl = "type P {\n  x: int\n  y: int = 0\n  z: str?\n}\n";
  // A field given with the wrong type still counts as present, so the second case has no
  // missing-field warning. Several missing fields are listed in declaration order, b before a, not
  // alphabetically. A literal of an undeclared type keeps that name as its type, and its field
  // values are still inferred, which is how nope is found.
  ExpectCases({
      {"missing field",
       decl + "fn main() {\n  a := P {}\n}",
       {"7:8: warning: missing field \"x\" on P"},
       {{"a", "P"}}},
      {"wrong field type and unknown field, nothing missing",
       decl + "fn main() {\n  b := P { x: \"s\", w: 1 }\n}",
       {"7:12: warning: field \"x\": have str, want int",
        "7:20: warning: type P has no field \"w\""},
       {{"b", "P"}}},
      {"complete literal",
       decl + "fn main() {\n  c := P { x: 1, y: 2, z: null }\n}",
       {},
       {{"c", "P"}}},
      {"undeclared name",
       "fn main() {\n  d := Q { a: nope }\n}",
       {"2:15: error: undefined name \"nope\""},
       {{"d", "Q"}}},
      {"missing fields follow declaration order",
       "type R {\n  b: int\n  a: str\n}\nfn main() {\n  r := R {}\n}",
       {"6:8: warning: missing field \"b\" on R", "6:8: warning: missing field \"a\" on R"},
       {{"r", "R"}}},
  });
}

TEST(Infer, MemberAccess) {
  const std::string decl = "type P {\n  x: int\n}\n";
  // Only a struct with known fields can warn about a missing member, and the warning points at the
  // dot; a map gives any silently. Field types resolve regardless of declaration order: l.later.k
  // is str although M is declared after L. Names that are keywords elsewhere, such as type, for
  // and match, are accepted after a dot.
  ExpectCases({
      {"struct fields",
       decl + "fn f(p: P, m: Map[str,int]) {\n  a := p.q\n  b := m.q\n  c := p.x\n}",
       {"5:9: warning: type P has no field \"q\""},
       {{"a", "any"}, {"b", "any"}, {"c", "int"}}},
      {"calling a member a struct lacks still warns",
       decl + "fn f(p: P) {\n  a := p.go()\n}",
       {"5:9: warning: type P has no field \"go\""},
       {{"a", "any"}}},
      {"struct declared earlier lends its fields",
       decl + "type L {\n  p: P\n  later: M\n}\ntype M {\n  k: str\n}\n"
              "fn f(l: L) {\n  a := l.p.x\n  b := l.later.k\n}",
       {},
       {{"a", "int"}, {"b", "str"}}},
      {"package member without a call", "fn f() {\n  u := str.upper\n}", {}, {{"u", "any"}}},
      {"keyword-named members",
       decl + "fn f(p: P, m: Map[str,int]) {\n  a := re.match(\"b\", \"abc\")\n  b := m.type\n  c := m.for\n"
              "  d := p.match\n  m.in = 2\n}",
       {"8:9: warning: type P has no field \"match\""},
       {{"a", "any"}, {"b", "any"}, {"c", "any"}, {"d", "any"}}},
  });
}

TEST(Infer, Calls) {
  // A trailing untyped parameter makes the argument count a minimum, so f(1) and h with five
  // arguments pass, while g, whose only parameter is typed, accepts exactly one. Ok takes its
  // payload type from the first argument and ignores the rest. A call with a wrong argument still
  // has its declared result type, as b shows in the pipe case, where the warning sits on the `|>`.
  ExpectCases({
      {"arity",
       "fn f(a: int, b) {}\nfn g(a: int) {}\nfn h(a, b) {}\n"
       "fn main() {\n  f()\n  g(1, 2)\n  h(1, 2, 3, 4, 5)\n  f(1)\n}",
       {"5:4: warning: wrong number of arguments: have 0, want at least 1",
        "6:4: warning: wrong number of arguments: have 2, want 1"},
       {}},
      {"argument types",
       "fn f(a: int, b: [str], c: float) {}\nfn main() {\n  f(\"s\", [1], 2)\n}",
       {"3:4: warning: argument 1: have str, want int",
        "3:4: warning: argument 2: have [int], want [str]"},
       {}},
      {"Ok and Err",
       "fn main() {\n  a := Ok(1)\n  b := Err(\"x\")\n  c := Ok()\n  d := Ok(1, 2)\n}",
       {},
       {{"a", "Result[int]"}, {"b", "Result[any]"}, {"c", "Result[any]"}, {"d", "Result[int]"}}},
      {"calling what is not a function",
       "fn main() {\n  n := 1\n  a := n(2)\n  b := fn(x: int) -> str { \"s\" }(1)\n}",
       {},
       {{"a", "any"}, {"b", "str"}}},
      {"pipe prepends the argument",
       "fn twice(x: int) -> int { x * 2 }\nfn main() {\n  a := 1 |> twice\n  b := \"s\" |> "
       "twice\n}",
       {"4:12: warning: argument 1: have str, want int"},
       {{"a", "int"}, {"b", "int"}}},
      {"say is println", "fn main() {\n  say \"a\"\n  say(1, 2, 3)\n}", {}, {}},
  });
}

TEST(Infer, FunctionLiterals) {
  // A literal's parameters are not recorded in Bindings, so x stays unbound. A declared result
  // stays in the type even when the body contradicts it, as for h, which warns once at the return
  // and not a second time at the function as a named one does. In g, x is any and x + 1 is int.
  ExpectCases({{"types and parameter scope",
                "fn main() {\n  f := fn(x: int) -> str { \"s\" }\n  g := fn(x) { x + 1 }\n"
                "  h := fn() -> int { return \"s\" }\n}",
                {"4:22: warning: return has type str, expected int"},
                {{"f", "fn(int) -> str"},
                 {"g", "fn(any) -> int"},
                 {"h", "fn() -> int"},
                 {"x", "<unbound>"}}},
               {"literal sees enclosing locals",
                "fn main() {\n  n := 1\n  f := fn() { n }\n}",
                {},
                {{"f", "fn() -> int"}}}});
}

TEST(Infer, Declarations) {
  // A package is named by its alias if it has one, otherwise by the last path segment without one
  // trailing ".vorn". So "dir/long.vorn.vorn" gives long.vorn, and ".vorn" alone keeps its name
  // because nothing would be left.
  Inferred r = InferSource(
      "use \"lib/textutil.vorn\"\nuse \".vorn\"\nuse json as j\nuse \"a/b.vorn\" as bb\n"
      "use \"x/abcde\"\nuse \"dir/long.vorn.vorn\"\n"
      "enum Color { Red, Green }\nenum Shape { Circle(r), Dot }\n"
      "type Ints = [int]\ntype S = struct { a: int }\ntype Empty {}\n"
      "type Named = Ints\n"
      "fn main() {}\n");
  // gtest evaluates the streamed message only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(r.diags.empty()) << r.diags.front();
  const auto& g = r.info.Globals;
  EXPECT_EQ(TypeIn(g, "textutil"), "package:textutil");
  EXPECT_EQ(TypeIn(g, ".vorn"), "package:.vorn");
  EXPECT_EQ(TypeIn(g, "j"), "package:j");
  EXPECT_EQ(TypeIn(g, "bb"), "package:bb");
  EXPECT_EQ(TypeIn(g, "abcde"), "package:abcde");
  EXPECT_EQ(TypeIn(g, "long.vorn"), "package:long.vorn");
  // An enum whose variants carry no data is typed as a map from str to str. One payload variant,
  // as in Shape, makes it a named type instead.
  EXPECT_EQ(TypeIn(g, "Color"), "Map[str,str]");
  EXPECT_EQ(TypeIn(g, "Shape"), "Shape");
  EXPECT_EQ(TypeIn(g, "Ints"), "[int]");
  EXPECT_EQ(TypeIn(g, "S"), "struct");
  EXPECT_EQ(TypeIn(g, "Empty"), "Empty");
  // An alias of another alias keeps that alias's name and is not expanded further to [int].
  EXPECT_EQ(TypeIn(g, "Named"), "Ints");
  EXPECT_EQ(TypeIn(g, "main"), "fn() -> unit");
  EXPECT_FALSE(g.at("Empty")->Fields);
}

TEST(Infer, DeclarationReplacesAPreludeName) {
  // The prelude's map expects a list first, so map(1) would draw a warning if the declaration had
  // not fully replaced it.
  Inferred r = InferSource("fn map(x: int) -> str { \"s\" }\nfn main() {\n  a := map(1)\n}");
  EXPECT_TRUE(r.diags.empty());
  EXPECT_EQ(TypeIn(r.info.Bindings, "a"), "str");
  EXPECT_EQ(TypeIn(r.info.Globals, "map"), "fn(int) -> str");
}

TEST(Infer, StructDefaults) {
  Inferred r = InferSource(
      "type Q {\n  n: int = \"s\"\n  f: float = 1\n  o: str? = null\n  u: int = nope\n}");
  // The defaults for f and o pass because an int fits float and null fits an optional. The
  // undefined name in u gives just its own error, with no type mismatch on top.
  EXPECT_EQ(r.diags, (std::vector<std::string>{
                         "2:3: warning: default for field \"n\": have str, want int",
                         "5:12: error: undefined name \"nope\"",
                     }));
  ASSERT_TRUE(r.info.Globals.at("Q")->Fields);
  // The default for n counts as present although its type is wrong, so literals of Q may still
  // leave n out.
  EXPECT_TRUE(r.info.Globals.at("Q")->HasDefault("n"));
  EXPECT_FALSE(r.info.Globals.at("Q")->HasDefault("missing"));
}

TEST(Infer, DiagnosticsCarryTheFileAndComeInWalkOrder) {
  // b is declared before a, so sorting by function name would give a different order from walking
  // the source.
  auto parsed = parse::ParseFile(
      "dir/t.vorn", "type Q {\n  n: int = \"s\"\n}\nfn b() {\n  y\n}\nfn a() {\n  x\n}");
  Info info = Infer(parsed.file);
  ASSERT_EQ(info.Diags.size(), 3u);
  EXPECT_EQ(info.Diags[0].String(),
            "dir/t.vorn:2:3: warning: default for field \"n\": have str, want int");
  EXPECT_EQ(info.Diags[1].String(), "dir/t.vorn:5:3: error: undefined name \"y\"");
  EXPECT_EQ(info.Diags[2].String(), "dir/t.vorn:8:3: error: undefined name \"x\"");
  // Warnings alone are not errors; the two undefined names make this true.
  EXPECT_TRUE(info.Diags.HasErrors());
  // Check must report the same as Infer, file name and order included.
  EXPECT_EQ(Check(parsed.file).Error(), info.Diags.Error());
}

TEST(Infer, TreesWithParseErrorsAreWalked) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      // The placeholder body of `fn f(a b)` holds the statement `b`.
      {"fn f(a b) {}", {"1:8: error: undefined name \"b\""}},
      {"fn", {}},
      {"type", {}},
      {"const", {}},
      {"enum", {}},
      {"use", {}},
      {"fn f() {\n  let\n  for\n  x := \n  if {\n}", {}},
      {"fn f() { match x { -1 { } } }", {"1:16: error: undefined name \"x\""}},
      {"type T { x: }\nfn g() { T { x: } }", {}},
      {"fn f() -> { return 1 + }", {}},
  };
  // The parser is called directly because errors are expected here. Inference must get through the
  // partial tree and report only problems in the code that was actually read, without adding
  // complaints about the gaps.
  for (const auto& [src, want] : cases) {
    auto parsed = parse::ParseFile("", src);
    EXPECT_TRUE(parsed.errs.HasErrors()) << src;
    Info info = Infer(parsed.file);
    std::vector<std::string> got;
    for (const auto& d : info.Diags) got.push_back(d.String());
    EXPECT_EQ(got, want) << src;
  }
}

// Each `let` wraps the previous binding one level deeper; the depth cut keeps
// the types, and every walk over them, bounded.
TEST(Infer, LongBindingChainsStayBounded) {
  std::string src = "fn main() {\n  v0 := [1]\n";
  // Four times the limit makes the chain pass the cut more than once, so depth must also stay
  // bounded after it has started growing again.
  const int n = 4 * kMaxDepth;
  for (int i = 1; i < n; ++i) {
    src += "  v" + std::to_string(i) + " := [v" + std::to_string(i - 1) + "]\n";
  }
  // Comparing the last binding with the first makes inference handle operands from both ends of
  // the chain.
  src += "  w := v" + std::to_string(n - 1) + " == v0\n}\n";
  Inferred r = InferSource(src);
  EXPECT_TRUE(r.diags.empty());
  for (const auto& [name, t] : r.info.Bindings) EXPECT_LE(t->Depth, kMaxDepth) << name;
  // v0 is [int] (depth 2); v(k) is one deeper until the cut drops the element to any.
  const int cut = kMaxDepth - 1;
  EXPECT_EQ(TypeIn(r.info.Bindings, "v" + std::to_string(cut)), "[any]");
  EXPECT_EQ(r.info.Bindings.at("v" + std::to_string(cut - 1))->Depth, kMaxDepth);
  EXPECT_EQ(TypeIn(r.info.Bindings, "w"), "bool");
}

// Inference shares nothing between calls, so one tree may be inferred on
// several threads at once (run under the thread sanitizer build too).
TEST(Infer, ConcurrentCallsAgree) {
  auto parsed = parse::ParseFile(
      "", "type P {\n  x: int\n}\nfn f(p: P) -> int {\n  a := str.upper(\"s\")\n  p.y\n  nope\n}");
  const std::string want = Infer(parsed.file).Diags.Error();
  // An empty result would let every thread agree without showing anything, so the script is chosen
  // to produce diagnostics.
  ASSERT_FALSE(want.empty());
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  // The vector gets its size before any thread starts, so its elements don't move. Capturing out
  // by reference binds to the element itself, which gives each thread its own slot and makes
  // locking unnecessary.
  for (auto& out : got) {
    threads.emplace_back([&parsed, &out] {
      for (int i = 0; i < 20; ++i) out = Infer(parsed.file).Diags.Error();
    });
  }
  // All threads must be joined before got is read, and before parsed, which they use by reference,
  // goes out of scope.
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace vorn::types
