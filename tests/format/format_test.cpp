// Golden tests: each source in, the one canonical layout out.
#include "format/format.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "parse/parser.h"

namespace vorn::format {
namespace {

// Table-driven checks of the formatter. A row holds a source and the exact text expected for it,
// and one parameterised body formats the row's input, compares, then formats the result again to
// see that it no longer changes. The rows sit in one table per area of the syntax, and each table
// is instantiated under its own prefix. The FileTest cases at the end skip Source and hand File a
// tree, parsed or built by hand, to reach the options and the incomplete trees that no source text
// produces.
struct Golden {
  // Becomes the last part of the test's name, so it has to be unique within its table and use only
  // letters, digits and underscores.
  const char* name;
  // Both views point into string literals, which live as long as the program, so rows can be
  // copied freely. A literal's view ends at its first NUL byte, which is why the Nul row spells a
  // backslash and a zero instead of holding the byte itself.
  std::string_view in;
  std::string_view out;
};

// googletest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Golden. Without it a failing row would be shown as a dump of its bytes.
void PrintTo(const Golden& g, std::ostream* os) { *os << g.name; }

// Holds no state of its own; it gives the instantiations below a common suite, so that a row runs
// under a name such as Decls/GoldenTest.Formats/Empty.
class GoldenTest : public testing::TestWithParam<Golden> {};

TEST_P(GoldenTest, Formats) {
  const Golden& g = GetParam();
  SourceResult r = Source("t.vorn", g.in);
  // Fatal, because the checks after it read r.text, and the streamed parser or formatter errors
  // tell why a row was refused.
  ASSERT_TRUE(r.ok()) << r.errs.Error();
  // Not fatal, so a row with a wrong layout still gets its second pass, and one run shows both
  // kinds of failure.
  EXPECT_EQ(r.text, g.out);
  // Feeds back the text just produced and not g.out, so stability is judged on the formatter's
  // real output even where that differs from the expected layout.
  SourceResult again = Source("t.vorn", r.text);
  ASSERT_TRUE(again.ok()) << again.errs.Error();
  EXPECT_EQ(again.text, r.text) << "not idempotent";
}

// Files and declarations.
const Golden kDecls[] = {
    {"Empty", "", ""},
    {"OnlyBlanks", " \n\t\n", ""},
    {"MainWithParens", "fn main() {}", "fn main {}\n\n"},
    {"TwoFunctions", "fn a() {}\nfn b() {}", "fn a {}\n\n\nfn b {}\n\n"},
    {"ImportKeyword", "import json", "use json\n\n"},
    {"ImportGroup", "use { a \"lib/b\" as b2 }", "use a\n\n\nuse \"lib/b\" as b2\n\n"},
    {"ImportRawPath", "use `lib\\x` as x", "use \"lib\\\\x\" as x\n\n"},
    {"ImportAlias", "use  http   as h", "use http as h\n\n"},
    {"PubFnParams", "pub fn add(a: int, b: int) -> int { return a + b }",
     "pub fn add(a: int, b: int) -> int {\n    return a + b\n}\n\n"},
    {"ParamsWithoutTypes", "fn f(a, b,) {}", "fn f(a, b) {}\n\n"},
    {"ReturnTypeNoParams", "fn f -> int { 1 }", "fn f -> int { 1 }\n\n"},
    {"TypeAlias", "type Id = int", "type Id = int\n\n"},
    {"PubTypeFields", "pub type Point { x: int, y: int = 0 }",
     "pub type Point {\n    x: int\n    y: int = 0\n}\n\n"},
    {"TypeNoFields", "type E {}", "type E {\n}\n\n"},
    {"Const", "const Max: int = 10", "const Max: int = 10\n\n"},
    {"ConstUntyped", "const Name = \"n\"", "const Name = \"n\"\n\n"},
    {"EnumEmpty", "enum E {}", "enum E {}\n\n"},
    {"EnumPayload", "pub enum Shape { Circle(r), Rect(w h), Dot }",
     "pub enum Shape { Circle(r), Rect(w, h), Dot }\n\n"},
    {"EnumEightVariants", "enum E { A B C D E F G H }", "enum E { A, B, C, D, E, F, G, H }\n\n"},
    {"EnumNineVariants", "enum E { A B C D E F G H I }",
     "enum E {\n    A,\n    B,\n    C,\n    D,\n    E,\n    F,\n    G,\n    H,\n    I\n}\n\n"},
    // 1 + 8 + 7 * (7 + 2) = 72.
    {"EnumWidth72", "enum E { Aaaaaaa Bbbbbbb Ccccccc Ddddddd Eeeeeee Fffffff Ggggggg }",
     "enum E { Aaaaaaa, Bbbbbbb, Ccccccc, Ddddddd, Eeeeeee, Fffffff, Ggggggg }\n\n"},
    {"EnumWidth73", "enum E { Aaaaaaa Bbbbbbb Ccccccc Ddddddd Eeeeeee Fffffff Gggggggg }",
     "enum E {\n    Aaaaaaa,\n    Bbbbbbb,\n    Ccccccc,\n    Ddddddd,\n    Eeeeeee,\n"
     "    Fffffff,\n    Gggggggg\n}\n\n"},
    // The estimate counts names only, not payload fields.
    {"EnumPayloadNotCounted",
     "enum E { Aaaaaaa(xxxxxxxxxx, yyyyyyyyyy) Bbbbbbb Ccccccc Ddddddd Eeeeeee Fffffff Ggggggg }",
     "enum E { Aaaaaaa(xxxxxxxxxx, yyyyyyyyyy), Bbbbbbb, Ccccccc, Ddddddd, Eeeeeee, Fffffff, "
     "Ggggggg }\n\n"},
};
// A declaration ends in two newlines and one more goes between neighbours, so TwoFunctions expects
// three newlines between a and b and two at the end. An enum has two separate limits for staying
// on one line. Nine variants break however short they are, while eight fit. The width estimate
// adds the enum's name, 8 for "enum " and " { ", and each variant's name plus 2: seven names of
// seven letters give 72 and stay, and one more letter gives 73 and breaks. Unlike lists, a broken
// enum has no comma after its last variant.
INSTANTIATE_TEST_SUITE_P(Decls, GoldenTest, testing::ValuesIn(kDecls),
                         [](const auto& info) { return info.param.name; });

// Written types.
const Golden kTypes[] = {
    {"MapOfLists", "type T = Map[str, [int]]", "type T = Map[str, [int]]\n\n"},
    {"OptionalMap", "type T = Map[str,[int]]?", "type T = Map[str, [int]]?\n\n"},
    {"BareResult", "fn f(x: Result) {}", "fn f(x: Result[any]) {}\n\n"},
    {"Result", "fn f -> Result[int] { Ok(1) }", "fn f -> Result[int] { Ok(1) }\n\n"},
    {"StructType", "type P = struct { a: int b: str = \"x\" }",
     "type P = struct {a: int, b: str = \"x\"}\n\n"},
    {"FnType", "type F = fn(int, [str]) -> bool?", "type F = fn(int, [str]) -> bool?\n\n"},
    {"FnTypeNoResult", "type F = fn()", "type F = fn()\n\n"},
};
// Types are respelled as well as spaced: a bare Result gains its implied argument and becomes
// Result[any], and the fields of a struct type, which need no commas in the source, are joined by
// them on one line. A function type without a result prints no arrow, so fn() comes back
// unchanged.
INSTANTIATE_TEST_SUITE_P(Types, GoldenTest, testing::ValuesIn(kTypes),
                         [](const auto& info) { return info.param.name; });

// Blocks and statements.
const Golden kStmts[] = {
    {"LetForms", "fn f() { let x = 1\n let mut y: int = 2\n z: int = 3\n mut w := 4 }",
     "fn f {\n    x := 1\n    mut y: int := 2\n    z: int := 3\n    mut w := 4\n}\n\n"},
    {"SayAmongOthers", "fn main() { x := 1\n say \"hi\"\n say(x, 2) }",
     "fn main {\n    x := 1\n    say(\"hi\")\n    say(x, 2)\n}\n\n"},
    {"SayAlone", "fn main() { say \"hi\" }", "fn main { println(\"hi\") }\n\n"},
    {"AssignAndReturn", "fn f(a) { a.b[0] = g(a)\n return }",
     "fn f(a) {\n    a.b[0] = g(a)\n    return\n}\n\n"},
    {"ReturnValue", "fn f { return 1 + 2 }", "fn f {\n    return 1 + 2\n}\n\n"},
    {"Defer", "fn f { defer close(h)\n work() }", "fn f {\n    defer close(h)\n    work()\n}\n\n"},
    {"BreakContinue", "fn f { while true { break\n continue } }",
     "fn f {\n    while true {\n        break\n        continue\n    }\n}\n\n"},
    {"IfElseChain", "fn f(x) { if x < 0 { a() } else if x == 0 { b() } else { c() } }",
     "fn f(x) {\n    if x < 0 { a() } else if x == 0 { b() } else { c() }\n}\n\n"},
    {"For", "fn f(xs) { for x in xs { say x } }",
     "fn f(xs) {\n    for x in xs { println(x) }\n}\n\n"},
    {"ForCall", "fn f { for i in range(3) { g(i) } }",
     "fn f {\n    for i in range(3) { g(i) }\n}\n\n"},
    {"NestedBlock", "fn f { { x := 1 }\n{} }",
     "fn f {\n    {\n        x := 1\n    }\n    {}\n}\n\n"},
    {"NestedSimpleBlock", "fn f { { g() } }", "fn f {\n    { g() }\n}\n\n"},
    {"ConstInBlock", "fn f { const k = 2\n g(k) }", "fn f {\n    const k = 2\n    g(k)\n}\n\n"},
    {"MapStatement", "fn f { {\"a\": 1}[\"a\"] = 2 }", "fn f {\n    {\"a\": 1}[\"a\"] = 2\n}\n\n"},
    {"MapExprStatement", "fn f { {\"a\": 1}.len() }", "fn f { {\"a\": 1}.len() }\n\n"},
    {"FuncLitStatement", "fn f { fn(x) { x } }", "fn f {\n    fn(x) { x }\n}\n\n"},
    {"MatchStatement", "fn f(c) { match c { Color.Red { 1 } \"s\" { 2 } _ { 3 } } }",
     "fn f(c) {\n    match c {\n        Color.Red { 1 }\n        \"s\" { 2 }\n        _ { 3 }\n    "
     "}\n}\n\n"},
    {"MatchBindings",
     "fn area(s) -> float { match s { Circle(r) { r * r } Rect(w, h) { w * h } } }",
     "fn area(s) -> float {\n    match s {\n        Circle(r) { r * r }\n        Rect(w, h) { w * "
     "h }\n"
     "    }\n}\n\n"},
    {"MatchNoArms", "fn f(x) { match x {} }", "fn f(x) {\n    match x {\n    }\n}\n\n"},
    {"IfExpression", "fn f(c) { x := if c { 1 } else { 2 } }",
     "fn f(c) {\n    x := if c { 1 } else { 2 }\n}\n\n"},
};
// A body stays on one line when its only statement is something like a call or a plain expression;
// a return, a binding or a while breaks it even when alone. The spelling of say depends on the
// same choice: alone in a one-line body it becomes println("hi"), among other statements it stays
// say("hi"). Bindings lose let and take :=, with mut and the written type kept, while const keeps
// its =. MapStatement and NestedBlock pin down that a statement starting with a brace may be a map
// or a block.
INSTANTIATE_TEST_SUITE_P(Stmts, GoldenTest, testing::ValuesIn(kStmts),
                         [](const auto& info) { return info.param.name; });

// Expressions, precedence and collections.
const Golden kExprs[] = {
    {"KeepsNeededParens", "const a = (x + y) * z", "const a = (x + y) * z\n\n"},
    {"DropsParens", "const a = (x * y) + z", "const a = x * y + z\n\n"},
    {"RightAssoc", "const a = x - (y - z)", "const a = x - (y - z)\n\n"},
    {"LeftAssoc", "const a = (x - y) - z", "const a = x - y - z\n\n"},
    {"CoalesceInOr", "const a = (x ?? y) || z", "const a = (x ?? y) || z\n\n"},
    {"OrInCoalesce", "const a = x ?? y || z", "const a = x ?? y || z\n\n"},
    {"EqualityInCompare", "const a = (x == y) < z", "const a = (x == y) < z\n\n"},
    {"NegSum", "const a = -(x + y)", "const a = -(x + y)\n\n"},
    {"NegMethod", "const a = (-x).abs()", "const a = (-x).abs()\n\n"},
    {"NegField", "const a = -x.y", "const a = -x.y\n\n"},
    {"DoubleNeg", "const a = - -x", "const a = --x\n\n"},
    {"NotCall", "const a = !f()?", "const a = !f()?\n\n"},
    {"Pipe", "const a = x |> f(1) |> g", "const a = g(f(x, 1))\n\n"},
    {"Unit", "const a = ()", "const a = unit\n\n"},
    {"Postfix", "const a = f(x).y[0]?", "const a = f(x).y[0]?\n\n"},
    {"DoubleQuestion", "const a = (x?)?", "const a = x? ?\n\n"},
    {"Literals", "const a = [1_000, 0x_FF, 1e-3, true, false, null, `r\\aw`]",
     "const a = [\n    1_000,\n    0x_FF,\n    1e-3,\n    true,\n    false,\n    null,\n    "
     "`r\\aw`,\n]\n\n"},
    {"ListFive", "const a = [1, 2, 3, 4, 5]", "const a = [1, 2, 3, 4, 5]\n\n"},
    {"ListSix", "const a = [1,2,3,4,5,6]",
     "const a = [\n    1,\n    2,\n    3,\n    4,\n    5,\n    6,\n]\n\n"},
    {"ListEmpty", "const a = [ ]", "const a = []\n\n"},
    // 2 + 5 * (12 + 2) = 72.
    {"ListWidth72",
     "const a = [aaaaaaaaaaaa, bbbbbbbbbbbb, cccccccccccc, dddddddddddd, eeeeeeeeeeee]",
     "const a = [aaaaaaaaaaaa, bbbbbbbbbbbb, cccccccccccc, dddddddddddd, eeeeeeeeeeee]\n\n"},
    {"ListWidth73",
     "const a = [aaaaaaaaaaaa, bbbbbbbbbbbb, cccccccccccc, dddddddddddd, eeeeeeeeeeeee]",
     "const a = [\n    aaaaaaaaaaaa,\n    bbbbbbbbbbbb,\n    cccccccccccc,\n    dddddddddddd,\n"
     "    eeeeeeeeeeeee,\n]\n\n"},
    {"ListOfComplex", "const a = [[1]]", "const a = [\n    [1],\n]\n\n"},
    {"MapTwo", "const m = {a: 1, \"b\": 2}", "const m = {a: 1, \"b\": 2}\n\n"},
    {"MapThree", "const m = {a: 1, b: 2, c: 3}",
     "const m = {\n    a: 1,\n    b: 2,\n    c: 3,\n}\n\n"},
    {"MapListValue", "const m = {a: [1], b: 2}", "const m = {\n    a: [1],\n    b: 2,\n}\n\n"},
    {"MapEmpty", "const m = {}", "const m = {}\n\n"},
    // 2 + 2 * (1 + 24 + 4) = 60.
    {"MapWidth60", "const m = {a: bbbbbbbbbbbbbbbbbbbbbbbb, c: dddddddddddddddddddddddd}",
     "const m = {a: bbbbbbbbbbbbbbbbbbbbbbbb, c: dddddddddddddddddddddddd}\n\n"},
    {"MapWidth61", "const m = {a: bbbbbbbbbbbbbbbbbbbbbbbb, c: ddddddddddddddddddddddddd}",
     "const m = {\n    a: bbbbbbbbbbbbbbbbbbbbbbbb,\n    c: ddddddddddddddddddddddddd,\n}\n\n"},
    {"MapExprKey", "const m = {1 + 2: x}", "const m = {1 + 2: x}\n\n"},
    {"StructTwo", "const p = Point { x: 1, y: 2, }", "const p = Point{x: 1, y: 2}\n\n"},
    {"StructThree", "const p = P { x: 1, y: 2, z: 3 }",
     "const p = P{\n    x: 1,\n    y: 2,\n    z: 3,\n}\n\n"},
    {"StructComplexField", "const p = P { xs: [1] }", "const p = P{\n    xs: [1],\n}\n\n"},
    {"StructEmpty", "const p = P {}", "const p = P{}\n\n"},
    {"FuncLit", "const f = fn { 1 }", "const f = fn() { 1 }\n\n"},
    {"FuncLitTyped", "const f = fn(a: int, b) -> int { a }",
     "const f = fn(a: int, b) -> int { a }\n\n"},
    {"FuncLitBody", "const f = fn(x) { y := x\n y }",
     "const f = fn(x) {\n    y := x\n    y\n}\n\n"},
    {"MatchExpr", "const v = match x { 1 { \"one\" } _ { \"many\" } }",
     "const v = match x {\n    1 { \"one\" }\n    _ { \"many\" }\n}\n\n"},
    {"IfExprChain", "const v = if a { 1 } else if b { 2 } else { 3 }",
     "const v = if a { 1 } else if b { 2 } else { 3 }\n\n"},
};
INSTANTIATE_TEST_SUITE_P(Exprs, GoldenTest, testing::ValuesIn(kExprs),
                         [](const auto& info) { return info.param.name; });

// String literals and interpolation.
const Golden kStrings[] = {
    {"Escapes", "const s = \"a\\\"b\\\\c\\td\\r\\n\"", "const s = \"a\\\"b\\\\c\\td\\r\\n\"\n\n"},
    {"Nul", "const s = \"a\\0b\"", "const s = \"a\\0b\"\n\n"},
    {"BraceEscapes", "const s = \"\\{x\\}\"", "const s = \"{x}\"\n\n"},
    {"UnknownEscapeKept", "const s = \"\\q\"", "const s = \"\\\\q\"\n\n"},
    {"NonAscii", "const s = \"größe ✓\"", "const s = \"größe ✓\"\n\n"},
    {"DollarName", "const s = \"total: $n items\"", "const s = \"total: $n items\"\n\n"},
    {"DollarExpr", "const s = \"${a + b}\"", "const s = \"${a + b}\"\n\n"},
    {"DollarLiteral", "const s = \"cost: $5 for $item\"", "const s = \"cost: $$5 for $item\"\n\n"},
    {"PlainDollar", "const s = \"50$\"", "const s = \"50$\"\n\n"},
    {"FStringName", "const s = f\"x={x}\"", "const s = \"x=$x\"\n\n"},
    {"FStringExpr", "const s = f\"{a + b}\"", "const s = \"${a + b}\"\n\n"},
    {"FStringNameBeforeLetter", "const s = f\"{name}s\"", "const s = \"${name}s\"\n\n"},
    {"FStringDollarBeforeInterp", "const s = f\"price: ${p}\"", "const s = \"price: $$$p\"\n\n"},
    {"FStringOnlyDollarDigit", "const s = f\"$5\"", "const s = \"$5\"\n\n"},
    {"FStringOnlyDollarName", "const s = f\"$x\"", "const s = \"$$x\"\n\n"},
    {"FStringNoInterpolation", "const s = f\"plain\"", "const s = \"plain\"\n\n"},
    {"FStringDoubledBraces", "const s = f\"{{x}} = {x}\"", "const s = \"{x} = $x\"\n\n"},
    {"FStringTab", "const s = f\"a\\tb{c}\"", "const s = \"a\\tb$c\"\n\n"},
    {"NonAsciiName", "const s = f\"{größe}\"", "const s = \"${größe}\"\n\n"},
    // The lexer resolves the outer string's escapes before the interpolation
    // is read, so quotes inside it stay escaped.
    {"QuotesInInterpolation", "const s = \"${m[\\\"k\\\"]}\"", "const s = \"${m[\\\"k\\\"]}\"\n\n"},
    {"EscapeInInterpolation", "const s = f\"{g(\\\"a\\\\tb\\\")}\"",
     "const s = \"${g(\\\"a\\\\tb\\\")}\"\n\n"},
    {"NestedInterpolation", "const s = \"${f(\\\"in $x\\\")}\"",
     "const s = \"${f(\\\"in $x\\\")}\"\n\n"},
};
// All f-strings come out as plain strings with dollar interpolation. A name is written $x, but
// gets braces where the following letter would join it: {name}s must become ${name}s, since $names
// is another name. A literal dollar is doubled only where needed. "$5" alone stays, the same text
// beside an interpolation becomes $$5, and a literal $x becomes $$x so that it is not read as a
// name. In FStringDollarBeforeInterp, the first two dollars are the literal one and the third
// starts $p.
INSTANTIATE_TEST_SUITE_P(Strings, GoldenTest, testing::ValuesIn(kStrings),
                         [](const auto& info) { return info.param.name; });

// Where the canonical text would read back as another tree, the printer keeps
// or adds what the tree lost.
const Golden kReadBack[] = {
    {"IfParenCond", "fn f(ready) { if (ready) {} }", "fn f(ready) {\n    if (ready) {}\n}\n\n"},
    {"IfParenCondNotNeeded", "fn f(ready) { if (ready) { go() } }",
     "fn f(ready) {\n    if ready { go() }\n}\n\n"},
    {"WhileParenCond", "fn f(a, b) { while (a && b) {} }",
     "fn f(a, b) {\n    while (a && b) {}\n}\n\n"},
    {"IfTypedBinding", "fn f(ok) { if (ok) { x: int = 1\n g(x) } }",
     "fn f(ok) {\n    if (ok) {\n        x: int := 1\n        g(x)\n    }\n}\n\n"},
    {"ForNameNotWrapped", "fn f(xs) { for x in xs {} }", "fn f(xs) {\n    for x in xs {}\n}\n\n"},
    {"ForExprWrapped", "fn f(a, b) { for x in (a ?? b) {} }",
     "fn f(a, b) {\n    for x in (a ?? b) {}\n}\n\n"},
    {"IfExprCond", "const v = if (c) {} else { 1 }", "const v = if (c) {} else { 1 }\n\n"},
    {"NameBeforeEmptyBlock", "fn f(x) { y := (x)\n {} }", "fn f(x) {\n    y := (x)\n    {}\n}\n\n"},
    {"NameBeforeMap", "fn f(x) { g := (x)\n {a: 1}.len() }",
     "fn f(x) {\n    g := (x)\n    {a: 1}.len()\n}\n\n"},
    {"EmptyMapStatement", "fn f { ({}).len() }", "fn f { ({}.len()) }\n\n"},
    {"IfExprStatement", "fn f(c) { (if c { 1 } else { 2 }).g() }",
     "fn f(c) { (if c { 1 } else { 2 }.g()) }\n\n"},
    {"IfExprAloneStatement", "fn f(c) { (if c { 1 } else { 2 })\n g() }",
     "fn f(c) {\n    (if c { 1 } else { 2 })\n    g()\n}\n\n"},
    {"SayValueCalled", "fn f { (say)(\"x\") }", "fn f { (say(\"x\")) }\n\n"},
    {"BlockStatementString", "fn f { { (\"a\") } }", "fn f {\n    { (\"a\") }\n}\n\n"},
    {"BlockStatementTypedLet", "fn f { { let x: int = 1\n g(x) } }",
     "fn f {\n    {\n        let x: int := 1\n        g(x)\n    }\n}\n\n"},
    {"LastNameProtected", "fn f(x) { y := 1\n a[0] <= 1 - (x)\n {} }",
     "fn f(x) {\n    y := 1\n    a[0] <= 1 - (x)\n    {}\n}\n\n"},
    {"NameAfterFunctionLiteral", "fn f(x) { y := fn() { a()\n b() } + (x)\n {} }",
     "fn f(x) {\n    y := fn() {\n        a()\n        b()\n    } + (x)\n    {}\n}\n\n"},
    {"NestedPipes", "fn f(x) { y := 1\n x |> -a |> [g][0] }",
     "fn f(x) {\n    y := 1\n    x |> -a |> [g][0]\n}\n\n"},
    {"StructLiteralIterable", "fn f { for x in (P{a: 1}.all()) {} }",
     "fn f {\n    for x in (P{a: 1}.all()) {}\n}\n\n"},
    {"PipeKeptAfterExpression", "fn f(x) { y := 1\n x |> (a + b).g }",
     "fn f(x) {\n    y := 1\n    x |> (a + b).g\n}\n\n"},
    {"PipeToCallKept", "fn f(x) { y := 1\n x |> [g][0](2) }",
     "fn f(x) {\n    y := 1\n    x |> [g][0](2)\n}\n\n"},
    {"PipeToCallResult", "fn f(x) { y := 1\n x |> [g][0](1)() }",
     "fn f(x) {\n    y := 1\n    x |> [g][0](1)()\n}\n\n"},
    {"PipeFirstStatement", "fn f(x) { x |> (a + b).g }", "fn f(x) { (a + b).g(x) }\n\n"},
};
// Two readings cause most of these rows. A name followed by {} or by {x: reads as a struct
// literal, even across a line break, so if (ready) {} keeps its parentheses while if ready { go()
// } can drop them. A line starting with (, [ or - continues the expression before it, so after y
// := 1 the pipe form x |> (a + b).g is kept; as the first statement in PipeFirstStatement it turns
// into the ordinary call (a + b).g(x). A change to the printer's parentheses has to keep both
// members of each such pair.
INSTANTIATE_TEST_SUITE_P(ReadBack, GoldenTest, testing::ValuesIn(kReadBack),
                         [](const auto& info) { return info.param.name; });

TEST(FileTest, DefaultIndentIsFourSpaces) {
  // Two statements are needed here, because a body with a single call would stay on one line and
  // show no indent.
  parse::FileResult r = parse::ParseFile("t.vorn", "fn f { a()\n b() }");
  ASSERT_FALSE(r.errs.HasErrors());
  EXPECT_EQ(File(r.file), "fn f {\n    a()\n    b()\n}\n\n");
}

TEST(FileTest, CustomIndent) {
  // The nested if puts the calls at depth two, so the expected text proves that the indent string
  // is repeated once for each level.
  parse::FileResult r = parse::ParseFile("t.vorn", "fn f { if c { a()\n b() } }");
  ASSERT_FALSE(r.errs.HasErrors());
  EXPECT_EQ(File(r.file, {.Indent = "\t", .Source = {}}), "fn f {\n\tif c {\n\t\ta()\n\t\tb()\n\t}\n}\n\n");
}

TEST(FileTest, WithoutSourceCommentsAreNotPrinted) {
  std::string_view src = "// head\nfn f {}\n";
  parse::FileResult r = parse::ParseFile("t.vorn", src);
  ASSERT_FALSE(r.errs.HasErrors());
  EXPECT_EQ(File(r.file), "fn f {}\n\n");
  // Same tree as the line before, and only the Source option differs. Comments are printed with
  // the help of the source text, so it has to be the very text the tree was parsed from.
  EXPECT_EQ(File(r.file, {.Indent = {}, .Source = src}), "// head\nfn f {}\n\n");
}

TEST(FileTest, UnknownStatementRecordIsNamed) {
  // A declaration record placed among statements is no statement the printer
  // knows; it names it instead of failing.
  parse::FileResult r = parse::ParseFile("t.vorn", "fn f { a() }");
  ASSERT_FALSE(r.errs.HasErrors());
  // The cast is unchecked and relies on the source above holding a single declaration, a function.
  auto* fn = static_cast<ast::FnDecl*>(r.file.Decls[0]);
  // Allocated from the file's own arena, so the added record lives exactly as long as the tree
  // that points to it.
  fn->Body->Stmts.push_back(r.file.arena.New<ast::EnumDecl>(token::Pos{}));
  // On its own a() would keep the body on one line; the second record breaks it, and the
  // placeholder is a comment that carries the record's type name.
  EXPECT_EQ(File(r.file), "fn f {\n    a()\n    /* stmt EnumDecl */\n}\n\n");
}

TEST(FileTest, MissingPartsPrintNothing) {
  // Built without the parser, which is the way to get a function with no body and a constant with
  // no value. The nodes belong to f.arena, so f must outlive each use of them.
  ast::File f;
  auto* fn = f.arena.New<ast::FnDecl>(token::Pos{});
  fn->Name = "f";
  // The parameter gets a name but no type, so it prints as a bare x with no colon.
  auto* p = f.arena.New<ast::Param>(token::Pos{});
  p->Name = "x";
  fn->Params.push_back(p);
  f.Decls.push_back(fn);
  auto* c = f.arena.New<ast::ConstDecl>(token::Pos{});
  c->Name = "k";
  f.Decls.push_back(c);
  // The unset body prints as {}, and the unset value leaves the space after the equals sign in
  // place, so that trailing space belongs to the expected text.
  EXPECT_EQ(File(f), "fn f(x) {}\n\n\nconst k = \n\n");
}

}  // namespace
}  // namespace vorn::format
