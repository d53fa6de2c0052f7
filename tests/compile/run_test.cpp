// Compile-and-run: small programs, one per construct, compiled and run on the virtual
// machine, with the output they print and the error they end with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compile_util.h"
#include "vm/vm.h"

namespace vorn::compile::testing {
namespace {

using ::testing::HasSubstr;

// When diags is set the other fields stay empty. After a run, out keeps what was printed before a
// failure, so out and err can both be set.
struct RunResult {
  std::string diags;  // compile diagnostics; the program did not run when set
  std::string out;    // what it printed
  std::string err;    // the run's error text
  std::string value;  // display text of main's result
};

// Parses, compiles and runs src in an environment of its own, so no globals pass from one call to
// the next. path is the name that shows up in diagnostics and stack lines, as in "t.vorn:2";
// PathModules passes the path of a file on disk, because its relative imports are found from
// there.
RunResult RunProgram(const std::string& src, const std::string& path = "t.vorn") {
  RunResult r;
  auto env = runtime::NewEnv();
  auto out = std::make_shared<runtime::StringStream>();
  // Both streams are one object, so normal and error output land in out in the order they were
  // written.
  env->Stdout = out;
  env->Stderr = out;
  vm::InstallCallHook(env.get());
  parse::FileResult parsed = parse::ParseFile(path, src);
  // Parsing and compiling each return early on errors, so the compiler gets no broken tree and the
  // machine no broken program.
  if (parsed.errs.HasErrors()) {
    r.diags = parsed.errs.Error();
    return r;
  }
  CompileResult compiled = CompileFile(parsed.file, env.get());
  if (compiled.errs.HasErrors()) {
    r.diags = compiled.errs.Error();
    return r;
  }
  vm::VM machine(env.get());
  // The machine gets a raw pointer into compiled, which therefore has to stay in scope until the
  // run is over.
  runtime::Outcome o = machine.RunFunc(compiled.program.Main.get(), {});
  // Read before the outcome is looked at, so a program that fails halfway still reports its
  // output. PathModules relies on this: it prints four lines and then fails.
  r.out = out->Contents();
  if (!o.ok()) r.err = o.err->Message();
  r.value = o.value.String();
  return r;
}

// An empty err means the run must succeed. One line of err is looked for inside the error text; an
// err with a line break must equal the whole text.
struct RunCase {
  const char* label;
  std::string src;
  std::string out;
  std::string err = "";
};

// Runs each program in a fresh environment and compares diagnostics, output and error. The label
// is attached to each check, since a failure would otherwise not tell which row it came from.
TEST(RunTest, Constructs) {
  const std::vector<RunCase> cases = {
      {"arithmetic and precedence",
       "fn main() {\n  println(1 + 2 * 3)\n  println(7 / 2)\n  println(-7 % 2)\n"
       "  println(\"n=\" + 5)\n}",
       "7\n3\n-1\nn=5\n"},
      {"recursion through the global name",
       "fn fib(n) { if n < 2 { n } else { fib(n - 1) + fib(n - 2) } }\n"
       "fn main() { println(fib(20)) }",
       "6765\n"},
      {"closures capture copies",
       "fn main() {\n"
       "  let mut n = 1\n"
       "  let xs = [1]\n"
       "  let f = fn() { push(xs, 2)\n len(xs) + n }\n"
       "  n = 10\n"
       "  println(f())\n"
       "  println(f())\n"
       "  println(len(xs))\n"
       "}",
       "3\n4\n1\n"},
      {"each closure made from a literal starts afresh",
       "fn main() {\n"
       "  let xs = []\n"
       "  let mk = fn() { fn() { push(xs, 1)\n len(xs) } }\n"
       "  let a = mk()\n"
       "  let b = mk()\n"
       "  a()\n"
       "  println(a())\n"
       "  println(b())\n"
       "}",
       "2\n1\n"},
      {"nested closures take captures through the outer one",
       "fn main() {\n  let n = 5\n  let outer = fn(d) { fn() { n + d } }\n  println(outer(2)())\n}",
       "7\n"},
      {"a literal bound by let sees itself only as a global",
       "fn main() {\n  let f = fn(n) { if n == 0 { 0 } else { f(n - 1) } }\n  f(1)\n}", "",
       "undefined name \"f\""},
      {"if as a value and as a statement",
       "fn pick(c) { if c { \"yes\" } else if false { \"never\" } else { \"no\" } }\n"
       "fn main() {\n  println(pick(true))\n  println(pick(false))\n"
       "  let v = if false { 1 }\n  println(v)\n  if true { println(\"stmt\") }\n}",
       "yes\nno\nunit\nstmt\n"},
      {"while with break and continue",
       "fn main() {\n  let mut i = 0\n  let mut sum = 0\n  while true {\n    i = i + 1\n"
       "    if i > 10 { break }\n    if i % 2 == 0 { continue }\n    sum = sum + i\n  }\n"
       "  println(sum)\n}",
       "25\n"},
      {"for over lists, maps and strings",
       "fn main() {\n  for x in [1, 2] { print(x) }\n  for k in {\"a\": 1, \"b\": 2} { print(k) }\n"
       "  for c in \"hé\" { print(c) }\n  for e in [] { print(\"never\") }\n  println(\"\")\n"
       "  println(x)\n}",
       "12abhé\n2\n"},
      {"loop variable before the loop stored anything",
       "fn main() {\n  for x in [] { }\n  println(x)\n}", "null\n"},
      {"for with continue and break",
       "fn main() {\n  for x in [1, 2, 3, 4, 5] {\n    if x == 2 { continue }\n"
       "    if x == 4 { break }\n    print(x)\n  }\n  println(\"\")\n}",
       "13\n"},
      {"match on values",
       "fn m(n) { match n { 1 { \"one\" } 2 { \"two\" } _ { \"many\" } } }\n"
       "fn partial(n) { match n { 1 { \"one\" } 2 { \"two\" } } }\n"
       "fn main() {\n  println(m(2))\n  println(m(5))\n  println(partial(5))\n"
       "  println(match \"s\" { \"s\" { \"str\" } _ { \"other\" } })\n}",
       "two\nmany\nunit\nstr\n"},
      {"arms after a wildcard are never tested",
       "fn main() { println(match 3 { 1 { \"a\" } _ { \"w\" } boom() { \"b\" } }) }", "w\n"},
      {"enums without payloads",
       "enum Color { Red, Green }\n"
       "fn name(c) { match c { Color.Red { \"red\" } Color.Green { \"green\" } } }\n"
       "fn main() {\n  println(Color.Red)\n  println(name(Color.Green))\n}",
       "Red\ngreen\n"},
      {"enums with payloads",
       "enum Shape { Circle(radius), Rect(w, h), Empty }\n"
       "fn area(s) {\n  match s {\n    Shape.Circle(radius) { radius * radius * 3 }\n"
       "    Shape.Rect(w, h) { w * h }\n    Shape.Empty { 0 }\n  }\n}\n"
       "fn main() {\n  println(area(Shape.Circle(2)))\n  println(area(Shape.Rect(2, 5)))\n"
       "  println(area(Shape.Empty))\n  println(Shape.Rect(1))\n}",
       "12\n10\n0\nShape{_tag: Shape.Rect, w: 1, h: null}\n"},
      {"a binding must name the variant's field",
       "enum Shape { Circle(radius) }\n"
       "fn main() { match Shape.Circle(2) { Shape.Circle(r) { r } } }",
       "", "no field \"r\" on Shape"},
      {"match over Results",
       "fn check(r) {\n  match r {\n    Ok(v) { f\"ok {v}\" }\n    Err(e) { f\"err {e.message}\" "
       "}\n  }\n}\n"
       "fn main() {\n  println(check(Ok(3)))\n  println(check(Err(\"bad\")))\n"
       "  println(check(7))\n}",
       "ok 3\nerr bad\nunit\n"},
      {"defers run last first, with arguments taken at the defer",
       "fn work() {\n  let mut x = 1\n  defer println(\"first\", x)\n  x = 2\n"
       "  defer println(\"second\", x)\n  println(\"body\")\n}\n"
       "fn main() {\n  work()\n  println(\"after\")\n}",
       "body\nsecond 2\nfirst 1\nafter\n"},
      {"? passes Ok payloads and returns Errs",
       "fn half(n) -> Result[int] {\n  if n % 2 == 1 { return Err(\"odd\") }\n  n / 2\n}\n"
       "fn quarter(n) -> Result[int] {\n  let h = half(n)?\n  half(h)\n}\n"
       "fn main() {\n  println(quarter(8))\n  println(quarter(6).error.at)\n  let r = quarter(5)\n "
       " println(r.is_err)\n"
       "  println(r.error.message)\n  println(r.error.at)\n}",
       "Ok(2)\nnull\ntrue\nodd\nt.vorn:6 in quarter\n"},
      {"Result return types wrap every return",
       "fn a() -> Result[int] { 5 }\n"
       "fn b() -> Result[int] { Error { message: \"no\", kind: \"x\" } }\n"
       "fn c() -> Result[int] { Ok(1) }\n"
       "fn d() -> Result[int] { return }\n"
       "fn main() {\n  println(a())\n  println(b().is_err)\n  println(c())\n  println(d())\n}",
       "Ok(5)\ntrue\nOk(1)\nOk(unit)\n"},
      {"constants and their folding",
       "const K = 2 * 3 + 1\nconst NEG = -5\nconst L = [1, -2.5, \"s\"]\n"
       "const BIG = 9223372036854775807 * 2\nconst M = {1_000: \"thousand\", \"a\": 1, \"a\": 2}\n"
       "fn main() {\n  println(K)\n  println(NEG)\n  println(L)\n"
       "  println(BIG == 9223372036854775807 * 2)\n  println(M[1000])\n  println(M.a)\n}",
       "7\n-5\n[1, -2.5, s]\ntrue\nthousand\n2\n"},
      {"structs with defaults",
       "type P { x: int = 1, y: str?, tags: [str] = [] }\n"
       "fn main() {\n  let a = P { y: \"a\" }\n  println(a)\n  let b = P {}\n  push(b.tags, "
       "\"t\")\n"
       "  println(P {}.tags)\n  println(Q { z: 1 })\n  a.x = 5\n  println(a.x)\n}",
       "P{y: a, x: 1, tags: []}\n[]\nQ{z: 1}\n5\n"},
      {"f-strings and interpolated strings",
       "fn main() {\n  let x = 3\n  let name = \"vorn\"\n  println(f\"{x}\")\n"
       "  println(f\"a{x}b{x + 1}\")\n  println(\"hi $name, ${x * 2}\")\n  println(f\"\")\n}",
       "3\na3b4\nhi vorn, 6\n\n"},
      {"short-circuit and coalescing",
       "fn side() { println(\"side\")\n 9 }\n"
       "fn main() {\n  println(0 && boom())\n  println(false || \"a\")\n  println(null ?? side())\n"
       "  println(1 ?? side())\n}",
       "0\na\nside\n9\nside\n1\n"},
      {"assigning globals and reading types",
       "type T { a: int }\n"
       "fn set() { counter = 5 }\n"
       "fn main() {\n  set()\n  println(counter)\n  println(type_of(T))\n}",
       "5\ntype\n"},
      {"runtime errors carry the call stack",
       "fn divide(a, b) {\n  a / b\n}\nfn main() {\n  divide(1, 0)\n}", "",
       "t.vorn:2: division by zero\nstack:\n  t.vorn:2 in divide\n  t.vorn:5 in main"},
  };
  for (const RunCase& tc : cases) {
    RunResult r = RunProgram(tc.src);
    // Checked first because a program that did not compile also has empty out and err, and would
    // look like one that ran and printed nothing.
    EXPECT_EQ(r.diags, "") << tc.label;
    EXPECT_EQ(r.out, tc.out) << tc.label;
    // The division by zero row takes this branch: its position, message and both stack lines must
    // match to the letter.
    if (tc.err.find('\n') != std::string::npos) {
      EXPECT_EQ(r.err, tc.err) << tc.label;
    } else if (tc.err.empty()) {
      // Needs a branch of its own, because a substring match against an empty string accepts any
      // error text.
      EXPECT_EQ(r.err, "") << tc.label;
    } else {
      // A substring is enough here, as the full text also carries the position in front and the
      // call stack behind.
      EXPECT_THAT(r.err, HasSubstr(tc.err)) << tc.label;
    }
  }
}

// The ? on an Err makes main return it as an ordinary value. The run therefore counts as a success
// with an empty err, and the Err is seen in the display text of the result; the 1 after it is not
// reached.
TEST(RunTest, MainReturningAnErr) {
  RunResult r = RunProgram("fn main() -> Result[int] {\n  let x = Err(\"boom\")?\n  1\n}");
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.value, HasSubstr("Err("));
  EXPECT_THAT(r.value, HasSubstr("boom"));
}

// The position 3:3 is the x of the assignment, on the third line after two spaces of indent. The
// whole text is compared, so a second diagnostic would fail the test too.
TEST(RunTest, CompileErrorsStopTheRun) {
  RunResult r = RunProgram("fn main() {\n  let x = 1\n  x = 2\n  println(\"never\")\n}");
  EXPECT_EQ(r.diags, "t.vorn:3:3: error: cannot reassign immutable binding \"x\" (use `let mut`)");
  EXPECT_EQ(r.out, "");
}

// Imports two modules from disk, one of which imports the other. The file greet-util.vorn is
// reached as greet_util, with the hyphen turned into an underscore to give a usable name.
TEST(RunTest, PathModules) {
  TempDir dir;
  dir.Write("lib/greet-util.vorn",
            "const GREETING = \"hi\"\n"
            "enum Mood { Happy, Sad }\n"
            "pub fn greet(n) { f\"{GREETING} {n}\" }\n"
            "pub fn shout(n) { println(greet(n) + \"!\")\n Mood.Happy }\n");
  // This "./" is resolved from lib, where counter.vorn lies, and not from the directory of
  // main.vorn.
  dir.Write("lib/counter.vorn",
            "import \"./greet-util.vorn\" as g\n"
            "pub fn twice(n) { [g.greet(n), g.greet(n)] }\n");
  const std::string src =
      "import \"./lib/greet-util.vorn\"\n"
      "import \"./lib/counter.vorn\"\n"
      "fn main() {\n"
      "  println(greet_util.greet(\"bob\"))\n"
      "  println(greet_util.shout(\"amy\"))\n"
      "  println(counter.twice(\"x\"))\n"
      "  println(GREETING)\n"
      "}\n";
  // The same text is written to disk and handed to the parser; the path Write gives back anchors
  // the imports.
  RunResult r = RunProgram(src, dir.Write("main.vorn", src));
  EXPECT_EQ(r.diags, "");
  // Module functions read their own module's constants and enums; the importer sees only
  // the exports.
  EXPECT_EQ(r.out, "hi bob\nhi amy!\nHappy\n[hi x, hi x]\n");
  // The name fails when its println runs, not when main.vorn is compiled, which is why diags is
  // empty and the four earlier lines are in the output.
  EXPECT_THAT(r.err, HasSubstr("undefined name \"GREETING\""));
}

// Runs two entries one after the other, as an interactive session does. The parsed file, compiled
// program and machine are dropped after each pass, so env alone can carry the variable a and the
// type P over to the second entry.
TEST(RunTest, ReplEntriesShareGlobalsAndTypes) {
  auto env = runtime::NewEnv();
  auto out = std::make_shared<runtime::StringStream>();
  env->Stdout = out;
  vm::InstallCallHook(env.get());
  const std::vector<std::string> entries = {
      "type P { x: int = 4 }\nfn __repl() { let a = 2 }",
      "fn __repl() { println(a + 1)\n println(P {}) }",
  };
  for (const std::string& src : entries) {
    parse::FileResult parsed = parse::ParseFile("<repl>", src);
    ASSERT_FALSE(parsed.errs.HasErrors()) << parsed.errs.Error();
    // Compiled in REPL mode, the let inside the first __repl leaves a behind as a global. The
    // second entry reads it and prints 2 + 1 = 3, then a P whose x has the default 4.
    CompileResult c = CompileFileREPL(parsed.file, env.get());
    ASSERT_TRUE(c.errs.empty()) << c.errs.Error();
    vm::VM machine(env.get());
    // The entries have no main, so the function is looked up by name; at throws when it is absent,
    // which fails the test.
    runtime::Outcome o = machine.RunFunc(c.program.Funcs.at("__repl").get(), {});
    ASSERT_TRUE(o.ok()) << o.err->Message();
  }
  EXPECT_EQ(out->Contents(), "3\nP{x: 4}\n");
}

}  // namespace
}  // namespace vorn::compile::testing
