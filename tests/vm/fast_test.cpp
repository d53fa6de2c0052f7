// The fast loop over decoded chunks against the byte-level loop. Every program runs on
// both (a machine given a debugger state without a pause hook runs the byte-level loop
// and never pauses) and must print, return and fail the same way, at the same lines and
// with the same stack listings; each case also states what that is.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "asm.h"
#include "compile/compiler.h"
#include "parse/parser.h"
#include "vm/code.h"
#include "vm/vm.h"

namespace vorn::vm {
namespace {

using namespace compile;  // opcodes
using testing::Asm;

struct Ran {
  std::string out;    // what the program printed
  std::string err;    // the run's error text
  std::string value;  // display text of main's result

  std::string Text() const { return out + (err.empty() ? "" : "error: " + err); }
};

Ran RunProgram(const std::string& src, bool byteLoop) {
  Ran r;
  auto env = runtime::NewEnv();
  auto out = std::make_shared<runtime::StringStream>();
  env->Stdout = out;
  env->Stderr = out;
  InstallCallHook(env.get());
  parse::FileResult parsed = parse::ParseFile("t.vorn", src);
  if (parsed.errs.HasErrors()) {
    r.err = "parse: " + parsed.errs.Error();
    return r;
  }
  CompileResult compiled = CompileFile(parsed.file, env.get());
  if (compiled.errs.HasErrors()) {
    r.err = "compile: " + compiled.errs.Error();
    return r;
  }
  VM machine(env.get());
  if (byteLoop) machine.Debug = NewDebugState();
  Outcome o = machine.RunFunc(compiled.program.Main.get(), {});
  r.out = out->Contents();
  if (!o.ok()) r.err = o.err->Message();
  r.value = o.value.String();
  return r;
}

struct Case {
  const char* label;
  std::string src;
  std::string want;  // printed text, then "error: " and the error's text
};

void ExpectSameOnBothLoops(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const Ran fast = RunProgram(c.src, false);
    const Ran slow = RunProgram(c.src, true);
    EXPECT_EQ(fast.Text(), c.want) << c.label;
    EXPECT_EQ(slow.Text(), c.want) << c.label;
    EXPECT_EQ(fast.value, slow.value) << c.label;
  }
}

TEST(FastLoopTest, IntArithmeticInEveryOperandForm) {
  ExpectSameOnBothLoops({
      {"locals and constants",
       "fn f(a, b) {\n"
       "  println(a + b, a - b, a * b, a / b, a % b)\n"
       "  println(a + 1, a - 1, a * 3, a / 2, a % 4)\n"
       "  println(1 + a, 10 - a, (a + b) * (a - b))\n"
       "  let mut x = 0\n"
       "  x = a + b\n"
       "  println(x)\n"
       "  x = x * 7\n"
       "  println(x)\n"
       "  x = b - x\n"
       "  println(x)\n"
       "  x = x % 5\n"
       "  println(x)\n"
       "  x = (x + a) / b\n"
       "  println(x)\n"
       "}\n"
       "fn main() {\n  f(17, 5)\n  f(-17, 5)\n  f(7, -2)\n}",
       "22 12 85 3 2\n18 16 51 8 1\n18 -7 264\n22\n154\n-149\n-4\n2\n"
       "-12 -22 -85 -3 -2\n-16 -18 -51 -8 -1\n-16 27 264\n-12\n-84\n89\n4\n-2\n"
       "5 9 -14 -3 1\n8 6 21 3 3\n8 3 45\n5\n35\n-37\n-2\n-2\n"},
      {"wrapping and saturation",
       "fn main() {\n"
       "  let big = 9223372036854775807\n"
       "  let small = -big - 1\n"
       "  let one = 1\n"
       "  println(big + one, big + 1, small - one, small - 1)\n"
       "  println(big * 2, small * 2, big * -2, small / -1, small % -1, -small)\n"
       "  let mut x = big\n"
       "  x = x + 1\n"
       "  println(x)\n"
       "}",
       "-9223372036854775808 -9223372036854775808 -9223372036854775808 -9223372036854775808\n"
       "9223372036854775807 -9223372036854775808 -9223372036854775808 -9223372036854775808 0 "
       "-9223372036854775808\n"
       "-9223372036854775808\n"},
      {"division by zero from a local",
       "fn main() {\n  let z = 0\n  let n = 5\n  println(n / z)\n}",
       "error: t.vorn:4: division by zero"},
      {"modulo by zero into a local", "fn main() {\n  let z = 0\n  let mut n = 5\n  n = n % z\n}",
       "error: t.vorn:4: division by zero"},
      {"modulo of floats", "fn main() {\n  let x = 5.5\n  println(x % 2)\n}",
       "error: t.vorn:3: % requires ints"},
  });
}

TEST(FastLoopTest, FloatsStringsAndMixedOperands) {
  ExpectSameOnBothLoops({
      {"floats",
       "fn main() {\n"
       "  let x = 1.5\n"
       "  let y = 0.25\n"
       "  println(x + y, x - y, x * y, x / y, x + 1, 2 * x, x - 2)\n"
       "  let mut z = x\n"
       "  z = z * y\n"
       "  println(z)\n"
       "  println(x / 0.0)\n"
       "}",
       "1.75 1.25 0.375 6 2.5 3 -0.5\n0.375\nerror: t.vorn:8: division by zero"},
      {"strings join with anything",
       "fn main() {\n  let s = \"n=\"\n  let n = 5\n  let mut t = s + n\n  t = t + 1.5\n"
       "  println(t, n + s, s + s, s + [1])\n}",
       "n=51.5 5n= n=n= n=[1]\n"},
      {"text joined with ints, floats and long text",
       "fn main() {\n"
       "  let small = -9223372036854775807 - 1\n  let n = 42\n  let s = \"ab\"\n"
       "  let mut long = \"0123456789\"\n  let mut i = 0\n"
       "  while i < 5 {\n    long = long + long\n    i = i + 1\n  }\n"
       "  println(s + n, n + s, s + small, f\"{n}-{s}-{1.5}\", s + true, 0.5 + s)\n"
       "  println(len(long + n), len(f\"{long}{long}\"), (long + s)[320], f\"{n}\" == \"42\")\n"
       "}",
       "ab42 42ab ab-9223372036854775808 42-ab-1.5 abtrue 0.5ab\n322 640 a true\n"},
      {"numeric op on a list", "fn main() {\n  let l = [1]\n  let n = 2\n  println(n - l)\n}",
       "error: t.vorn:4: numeric op on int and list"},
      {"numeric op stored into a local", "fn main() {\n  let mut l = [1]\n  l = l * 2\n}",
       "error: t.vorn:3: numeric op on list and int"},
      // The operators first see floats, then every other kind, in each operand form and
      // with each destination: ints keep exact results and overflow as ints do, mixed
      // operands convert, strings join, and failures stay those of the operator.
      {"operators that saw floats, then other kinds",
       "fn ss(a, b) { a * (b + 0) }\n"
       "fn ll(a, b) {\n  let r = a - b\n  r\n}\n"
       "fn lr(a, b) { a + b }\n"
       "fn lk(a) { a * 2.0 }\n"
       "fn st(a, b) {\n  let mut r = 0\n  r = a / b\n  r\n}\n"
       "fn main() {\n"
       "  println(ss(1.5, 2.0), ll(1.5, 0.25), lr(0.5, 2.0), lk(0.5), st(1.0, 4.0))\n"
       "  println(ss(3, 4), ll(9007199254740993, 1), lr(9223372036854775805, 2), lk(3), "
       "st(7, 2))\n"
       "  println(ss(2, 0.5), ll(1, 0.5), lr(\"x\", 2), st(1.5, 2))\n"
       "  println(lk(\"y\"))\n"
       "}",
       "3 1.25 2.5 1 0.25\n12 9007199254740992 9223372036854775807 6 3\n1 0.5 x2 0.75\n"
       "error: t.vorn:7: numeric op on str and float\nstack:\n  t.vorn:7 in lk\n"
       "  t.vorn:17 in main"},
      {"a division that saw floats, then ints by zero",
       "fn st(a, b) {\n  let mut r = 0\n  r = a / b\n  r\n}\n"
       "fn main() {\n  println(st(1.0, 4.0), st(9, 2))\n  println(st(1, 0))\n}",
       "0.25 4\nerror: t.vorn:3: division by zero\nstack:\n  t.vorn:3 in st\n"
       "  t.vorn:8 in main"},
  });
}

TEST(FastLoopTest, ComparisonsAndJumps) {
  ExpectSameOnBothLoops({
      {"every comparison of ints, floats, NaN and strings",
       "fn cmp(a, b) {\n"
       "  println(a < b, a <= b, a > b, a >= b, a == b, a != b)\n"
       "  if a < b { print(\"lt \") }\n"
       "  if a <= b { print(\"le \") }\n"
       "  if a > b { print(\"gt \") }\n"
       "  if a >= b { print(\"ge \") }\n"
       "  if a == b { print(\"eq \") }\n"
       "  if a != b { print(\"ne \") }\n"
       "  println(\"\")\n"
       "}\n"
       "fn main() {\n"
       "  cmp(1, 2)\n  cmp(2, 2)\n  cmp(2.5, 1.5)\n  cmp(1, 1.0)\n  cmp(\"a\", \"b\")\n"
       "  let inf = 1e308 * 10.0\n"
       "  cmp(inf - inf, 1.0)\n"
       "}",
       "true true false false false true\nlt le ne \n"
       "false true false true true false\nle ge eq \n"
       "false false true true false true\ngt ge ne \n"
       "false true false true true false\nle ge eq \n"
       "true true false false false true\nlt le ne \n"
       "false true false true false true\nle ge ne \n"},
      {"comparisons with constants and stack operands",
       "fn main() {\n"
       "  let n = 3\n"
       "  println(n < 4, n > 4, n == 3, n != 3, n + 1 >= 4, n * 2 <= 5, null == null)\n"
       "  let mut i = 0\n"
       "  while i < 3 { i = i + 1 }\n"
       "  while i * 2 >= 1 { i = i - 1 }\n"
       "  println(i)\n"
       "}",
       "true false true false true false true\n0\n"},
      {"ordering different kinds",
       "fn main() {\n  let a = \"x\"\n  let b = 1\n  if a < b { println(1) }\n}",
       "error: t.vorn:4: cannot compare str and int"},
      {"truth of values in conditions",
       "fn t(v) { if v { \"yes\" } else { \"no\" } }\n"
       "fn main() {\n"
       "  println(t(0), t(1), t(\"\"), t(\"a\"), t([]), t([0]), t({}), t(null), t(unit), t(0.0))\n"
       "  println(1 && 0, 0 || 2, null ?? 5, 0 ?? 5, !0, !\"a\")\n"
       "}",
       "no yes no yes no yes no no no no\n0 2 5 0 true false\n"},
  });
}

// A loop's jump back to its test becomes the test itself, with the opposite comparison,
// and a counter's step by a constant runs the test after it inline: counts, steps of
// other sizes and signs, continue and break, the wrap at the largest int, counters that
// turn into floats or strs, and NaN on either side.
TEST(FastLoopTest, CountedLoopsTestedAtTheBottom) {
  ExpectSameOnBothLoops({
      {"counts, steps, continue and break",
       "fn count(lo, hi, step) {\n"
       "  mut i := lo\n  mut s := 0\n  mut k := 0\n"
       "  while i <= hi {\n    s = s + i\n    k = k + 1\n    i = i + step\n  }\n"
       "  println(k, s, i)\n"
       "}\n"
       "fn main() {\n"
       "  count(1, 10, 1)\n  count(1, 10, 3)\n  count(5, 1, 1)\n"
       "  mut j := 10\n  mut t := 0\n"
       "  while j > 0 {\n    t = t + j\n    j = j + -2\n  }\n"
       "  println(t, j)\n"
       "  mut c := 0\n  mut e := 0\n"
       "  while c != 7 {\n    c = c + 1\n    if c % 2 == 0 { continue }\n"
       "    if c == 5 { break }\n    e = e + c\n  }\n"
       "  println(c, e)\n"
       "}",
       "10 55 11\n4 22 13\n0 0 5\n30 0\n5 4\n"},
      {"the wrap at the largest int, a float counter and NaN",
       "fn main() {\n"
       "  mut big := 9223372036854775805\n  mut n := 0\n"
       "  while big != -9223372036854775807 {\n    n = n + 1\n    big = big + 1\n  }\n"
       "  println(n, big)\n"
       "  mut x := 0\n"
       "  while x < 3 {\n    x = x + 1\n    if x == 2 { x = 1.5 }\n  }\n"
       "  println(x)\n"
       "  let inf = 1e308 * 10.0\n  let nan = inf - inf\n"
       "  mut f := 0.0\n  mut m := 0\n"
       "  while f < nan {\n    m = m + 1\n  }\n"
       "  while nan >= f {\n    m = m + 1\n    f = nan\n    if m > 3 { break }\n  }\n"
       "  println(m)\n"
       "}",
       "4 -9223372036854775807\n3.5\n4\n"},
      {"a counter that turns into a str fails at the test's line",
       "fn main() {\n  mut i := 0\n  let s = \"a\"\n"
       "  while i <\n      3 {\n    i = i + 1\n    if i == 2 {\n      i = s\n    }\n  }\n}",
       "error: t.vorn:4: cannot compare str and int"},
      {"range, list and map loops with continue and break",
       "fn main() {\n"
       "  mut s := 0\n"
       "  for i in range(5) {\n    if i == 1 { continue }\n"
       "    for j in range(i, 4) {\n      if j == 3 { break }\n      s = s * 10 + j\n    }\n  }\n"
       "  println(s)\n"
       "  mut names := \"\"\n"
       "  for w in [\"a\", \"b\", \"c\"] {\n    names = names + w\n  }\n"
       "  for k in {\"x\": 1, \"y\": 2} {\n    names = names + k\n  }\n"
       "  println(names)\n"
       "  mut n := 0\n"
       "  for v in [1, 2, \"x\", 4] {\n    n = n + v * 2\n  }\n"
       "}",
       "122\nabcxy\nerror: t.vorn:21: numeric op on str and int"},
  });
}

// Arithmetic whose result a function returns at once is one instruction (the RETURN
// stays for jumps that lead to it): results of every kind, failures at their line, and
// deferred calls that run, or fail, on the way out.
TEST(FastLoopTest, ReturnedArithmetic) {
  const std::string decls =
      "fn add(a, b) { a + b }\n"
      "fn half(a) { a / 2 }\n"
      "fn modz(a) { a % 0 }\n"
      "fn withDefer(a) {\n  defer println(\"deferred\")\n  a * 3\n}\n"
      "fn branch(a) {\n  if a > 0 { a - 1 } else { a + 1 }\n}\n"
      "fn crash() { 1 / 0 }\n"
      "fn bad(a) {\n  defer crash()\n  a +\n    1\n}\n"
      "fn main() {\n"
      "  println(add(1, 2), add(1.5, 2), add(\"a\", 1), half(7), withDefer(4), branch(3),"
      " branch(-3))\n";
  const std::string shown = "deferred\n3 3.5 a1 3 12 2 -2\n";
  ExpectSameOnBothLoops({
      {"a failure in the arithmetic", decls + "  modz(5)\n}",
       shown + "error: t.vorn:3: division by zero\nstack:\n  t.vorn:3 in modz\n"
               "  t.vorn:19 in main"},
      {"a deferred call failing on the way out", decls + "  println(bad(1))\n}",
       shown + "error: t.vorn:11: division by zero"},
  });
}

TEST(FastLoopTest, CallsReturnsAndClosures) {
  ExpectSameOnBothLoops({
      {"extra arguments are dropped, missing ones fail",
       "fn two(a, b) { a + b }\n"
       "fn main() {\n  println(two(1, 2, 3))\n  println(two(1))\n}",
       "3\nerror: t.vorn:4: wrong number of arguments to two: have 1, want 2"},
      {"returns of locals, constants and unit",
       "fn pick(n) {\n  let x = n * 10\n  if n == 0 { return x }\n  if n == 1 { return \"one\" }\n"
       "  if n == 2 { return }\n  x\n}\n"
       "fn main() { println(pick(0), pick(1), pick(2), pick(3)) }",
       "0 one unit 30\n"},
      {"recursion and closures",
       "fn fib(n) { if n < 2 { n } else { fib(n - 1) + fib(n - 2) } }\n"
       "fn adder(k) { fn(x) { x + k } }\n"
       "fn main() {\n  let add3 = adder(3)\n  let mut acc = 0\n  let mut i = 0\n"
       "  while i < 5 {\n    acc = add3(acc) + fib(i)\n    i = i + 1\n  }\n  println(acc)\n}",
       "22\n"},
      {"an error deep in calls lists every frame",
       "fn inner(x) {\n  x / 0\n}\n"
       "fn middle(x) {\n  let y = inner(x)\n  y\n}\n"
       "fn main() {\n  middle(1)\n}",
       "error: t.vorn:2: division by zero\nstack:\n  t.vorn:2 in inner\n  t.vorn:5 in middle\n"
       "  t.vorn:9 in main"},
      {"calling a value that is not a function", "fn main() {\n  let x = 5\n  x(1)\n}",
       "error: t.vorn:3: cannot call int"},
      {"a builtin's error names the call's line", "fn main() {\n  let n = 1\n  push(n, 2)\n}",
       "error: t.vorn:3: push(list, item)"},
      {"functions and builtins called from locals, replaced between calls",
       "fn main() {\n"
       "  mut f := fn(x) { x + 1 }\n"
       "  size := len\n"
       "  mut acc := 0\n"
       "  for i in range(6) {\n"
       "    acc = f(acc) + size([i, i])\n"
       "    if i == 2 { f = fn(x) { x * 2 } }\n"
       "  }\n"
       "  g := fn(h) { h(3) }\n"
       "  println(acc, g(f), f(f(1)), size(\"abc\"))\n"
       "  mut x := 1\n"
       "  x = x(2)\n"
       "}",
       "86 6 4 3\nerror: t.vorn:12: cannot call int"},
      {"a local callee's error in its arguments",
       "fn main() {\n"
       "  f := fn(x) {\n    x / 0\n  }\n"
       "  println(f(1 + \"a\".len))\n"
       "}",
       "error: t.vorn:5: cannot get field on str"},
      {"a local callee's error in its body",
       "fn main() {\n  f := fn(x) {\n    x / 0\n  }\n  println(f(1))\n}",
       "error: t.vorn:3: division by zero\nstack:\n  t.vorn:3 in __anon_1\n  t.vorn:5 in main"},
  });
}

TEST(FastLoopTest, GlobalsLoopsDefersAndResults) {
  ExpectSameOnBothLoops({
      {"globals are read and assigned",
       "fn bump() { counter = counter + 1 }\n"
       "fn main() {\n  counter = 0\n  bump()\n  bump()\n  println(counter)\n  println(nope)\n}",
       "2\nerror: t.vorn:7: undefined name \"nope\""},
      {"a declared type read as a value", "type P { x: int }\nfn main() { println(P) }",
       "<type P>\n"},
      {"loops over lists, maps, strings and ranges",
       "fn main() {\n"
       "  let mut sum = 0\n"
       "  for x in [1, 2, 3] { sum = sum + x }\n"
       "  for k in {\"a\": 1, \"b\": 2} { print(k) }\n"
       "  for c in \"hé\" { print(c) }\n"
       "  for i in range(4) {\n    if i == 1 { continue }\n    if i == 3 { break }\n"
       "    sum = sum + i * 10\n  }\n"
       "  println(\"\", sum)\n"
       "  for v in 5 { }\n"
       "}",
       "abhé 26\nerror: t.vorn:12: cannot iterate int"},
      {"defers and the ? operator",
       "fn half(n) -> Result[int] {\n  defer print(\"d\")\n  if n % 2 == 1 { return Err(\"odd\") "
       "}\n"
       "  n / 2\n}\n"
       "fn quarter(n) -> Result[int] {\n  let h = half(n)?\n  half(h)\n}\n"
       "fn main() {\n  println(quarter(8))\n  let r = quarter(5)\n  println(r.error.at)\n"
       "  let x = 3?\n}",
       "ddOk(2)\ndt.vorn:7 in quarter\nerror: t.vorn:14: ? on non-Result (got int) \u2014 use "
       "Ok/Err or a fallible call"},
      {"fields of structs and maps",
       "type P { x: int, y: int }\n"
       "fn main() {\n  let p = P { x: 1, y: 2 }\n  p.x = p.x + p.y\n  let m = {\"k\": p}\n"
       "  println(m.k.x, m[\"k\"].y)\n  println(p.z)\n}",
       "3 2\nerror: t.vorn:7: no field \"z\" on P"},
  });
}

TEST(FastLoopTest, StructFieldsAndEqualityAcrossKinds) {
  ExpectSameOnBothLoops({
      {"one field site over structs whose fields lie in different orders",
       "type P { x: int, y: int }\n"
       "fn getx(p) { p.x }\n"
       "fn main() {\n"
       "  let a = P { x: 1, y: 2 }\n  let b = P { y: 3, x: 4 }\n  let m = {\"y\": 5, \"x\": 6}\n"
       "  println(getx(a), getx(b), getx(m), getx(a))\n"
       "  b.x = 7\n  b.z = 8\n  println(b, getx(b))\n"
       "  let s = Secret { value: 1 }\n  println(getx(s))\n"
       "}",
       "1 4 6 1\nP{y: 3, x: 7, z: 8} 7\nerror: t.vorn:2: Secret fields are sealed; use "
       "secrets.unwrap\nstack:\n  t.vorn:2 in getx\n  t.vorn:12 in main"},
      {"fields compared with null",
       "type N { next: N? }\n"
       "fn last(n) {\n  if n.next == null { n } else { last(n.next) }\n}\n"
       "fn has(n) { n.next != null }\n"
       "fn main() {\n"
       "  let chain = N { next: N { next: N {} } }\n"
       "  println(last(chain), has(chain), has(N {}), has({\"next\": 1}), has({\"next\": null}))\n"
       "  has(Secret { next: 1 })\n"
       "}",
       "N{next: null} true false true false\nerror: t.vorn:5: Secret fields are sealed; use "
       "secrets.unwrap\nstack:\n  t.vorn:5 in has\n  t.vorn:9 in main"},
      {"a missing field compared with null",
       "fn main() {\n  let m = {\"a\": 1}\n  println(m.b == null)\n}",
       "error: t.vorn:3: no key \"b\""},
      {"null checks of fields that decide a jump, also after the values moved",
       "type N { next: N?, v: int }\n"
       "fn count(n) {\n  mut c := 0\n  mut x := n\n"
       "  while x.next != null {\n    c = c + 1\n    x = x.next\n  }\n  c\n}\n"
       "fn kind(n) { if n.next == null { \"end\" } else { \"more\" } }\n"
       "fn main() {\n"
       "  chain := N { next: N { next: N { v: 3 }, v: 2 }, v: 1 }\n"
       "  println(count(chain), kind(chain), kind(chain.next.next), kind({\"next\": 0}))\n"
       "  chain.extra = 1\n  chain.next.w = 2\n"
       "  println(count(chain), kind(chain), kind(chain.next), chain.next.next.v)\n"
       "  chain.next.next.next = false\n"
       "  println(kind(chain.next.next))\n"
       "  println(kind({\"v\": 1}))\n"
       "}",
       "2 more end more\n2 more more 3\nmore\nerror: t.vorn:11: no key \"next\"\nstack:\n"
       "  t.vorn:11 in kind\n  t.vorn:20 in main"},
      {"literals of constants make a fresh struct each time",
       "type N { next: N?, tag: str }\n"
       "fn leaf() { N { tag: \"x\" } }\n"
       "fn main() {\n"
       "  a := leaf()\n  b := leaf()\n  a.tag = \"y\"\n  a.next = b\n  b.extra = true\n"
       "  println(a, leaf(), a == b, P { on: true, off: false, none: null, u: unit, f: 1.5 })\n"
       "}",
       "N{tag: y, next: N{tag: x, next: null, extra: true}} N{tag: x, next: null} false "
       "P{on: true, off: false, none: null, u: unit, f: 1.5}\n"},
      {"a repeated field in a literal",
       "fn main() {\n  let p = Q { a: 1, b: 2, a: 3 }\n  println(p, p.a)\n}",
       "Q{a: 3, b: 2, a: 3} 3\n"},
      {"equality across kinds",
       "type P { x: int }\n"
       "fn main() {\n"
       "  let p = P { x: 1 }\n  let q = P { x: 1 }\n  let n = null\n  let one = 1\n"
       "  println(p == n, p != n, n == null, one == 1.0, 1.5 != one, \"1\" == one, p == q)\n"
       "  println([1, [2]] == [1, [2]], {\"a\": 1} == {\"a\": 2}, unit == null)\n"
       "}",
       "false true true true true false true\ntrue false false\n"},
  });
}

// Field assignments to a local struct, calls taking a local as their first argument
// (push of a local list) and f-strings joined at once, against the byte loop.
TEST(FastLoopTest, LocalFieldSetsLocalArgumentsAndJoinedTexts) {
  ExpectSameOnBothLoops({
      {"fields of locals set in place, also when the value reassigns the local",
       "type P { x: int, y: float }\n"
       "fn main() {\n"
       "  mut p := P { x: 1, y: 2.0 }\n  q := P { x: 5, y: 6.0 }\n"
       "  p.x = if true { p = q\n 10 } else { 2 }\n"
       "  p.y = p.y * 2.0 + p.y\n  p.x = p.x + q.x * 2\n  println(p, q)\n"
       "  n := 3\n  n.x = p.x\n"
       "}",
       "P{x: 15, y: 18} P{x: 15, y: 18}\nerror: t.vorn:11: cannot set field on int"},
      {"push of a local list, its result dropped or kept, and on a map",
       "fn main() {\n"
       "  xs := []\n  push(xs, 1)\n  push(xs, f\"{len(xs)}\")\n  ys := push(xs, [2])\n"
       "  println(xs, ys, len(push(xs, null)))\n  m := {\"k\": 1}\n  push(m, 2)\n"
       "}",
       "[1, 1, [2], null] [1, 1, [2], null] 4\nerror: t.vorn:8: push(list, item)"},
      {"f-strings of one and of many parts of every kind",
       "type P { x: int }\n"
       "fn show(a, b) { f\"<{a}|{b}>\" }\n"
       "fn main() {\n"
       "  xs := [1, \"a\"]\n  p := P { x: 3 }\n"
       "  println(f\"{1}{2.5}{true}{null}{xs}-{p}\", f\"{p.x}\", f\"{2.0}\", f\"{xs}\")\n"
       "  println(show(1, \"b\"), show(xs, show(2, 3)), f\"a{show(4, 5)}b{p.x}c\")\n"
       "}",
       "12.5truenull[1, a]-P{x: 3} 3 2 [1, a]\n<1|b> <[1, a]|<2|3>> a<4|5>b3c\n"},
      {"f-strings of strs and ints only: non-ASCII parts, empty parts, many parts",
       "fn main() {\n"
       "  e := \"\"\n  w := \"h\u00e9\"\n  n := -12\n"
       "  a := f\"{w}{n}{e}|{e}{e}\"\n  b := f\"{n}{n}\"\n"
       "  c := f\"{1}{2}{3}{4}{5}{6}{7}{8}{9}{10}{11}{12}{13}{14}{15}{16}{17}{w}\"\n"
       "  println(a, len(a), a[1], b, len(b), c, len(c), c[26])\n"
       "}",
       "h\u00e9-12| 6 \u00e9 -12-12 6 1234567891011121314151617h\u00e9 27 \u00e9\n"},
  });
}

TEST(FastLoopTest, MapsThroughGrowthDeletesAndReuse) {
  ExpectSameOnBothLoops({
      {"insert, delete, reinsert and walk in order",
       "fn main() {\n"
       "  let m = {}\n"
       "  for i in range(200) { m[\"k\" + i] = i }\n"
       "  for i in range(200) { if i % 3 != 0 { delete(m, \"k\" + i) } }\n"
       "  for i in range(10) { m[\"n\" + i] = i * 2 }\n"
       "  m[\"k3\"] = 33\n"
       "  let mut sum = 0\n"
       "  for k in m { sum = sum + m[k] }\n"
       "  let ks = keys(m)\n"
       "  println(len(m), sum, ks[0], ks[1], ks[67], ks[70], m[\"k198\"], m[\"k199\"], m.n9)\n"
       "  for k in keys(m) { delete(m, k) }\n"
       "  m[\"again\"] = 1\n"
       "  println(m, len(m))\n"
       "}",
       "77 6753 k0 k3 n0 n3 198 null 18\n{\"again\": 1} 1\n"},
      {"one field site over maps whose entries move, copies and a missing key",
       "fn get(m) { m.b }\n"
       "fn main() {\n"
       "  mut m := {\"a\": 1, \"b\": 2}\n  x := {\"b\": 5}\n  c := deepcopy(m)\n"
       "  println(get(m), get(x), get(c))\n"
       "  delete(m, \"a\")\n  delete(m, \"b\")\n  m[\"z\"] = 7\n  m[\"b\"] = 3\n"
       "  println(get(m), get(x), get(c))\n"
       "  for i in range(40) { m[\"k\" + i] = i }\n  delete(m, \"b\")\n  m.b = 9\n"
       "  println(get(m), len(m))\n  delete(m, \"b\")\n  println(get(m))\n"
       "}",
       "2 5 2\n3 5 2\n9 42\nerror: t.vorn:1: no key \"b\"\nstack:\n  t.vorn:1 in get\n"
       "  t.vorn:17 in main"},
      {"fields of a global map read in a loop while its entries change and go",
       "fn main() {\n"
       "  g = {\"a\": 1, \"b\": 2}\n"
       "  mut s := 0\n"
       "  for i in range(60) {\n"
       "    s = s + g.b\n"
       "    if i == 20 { delete(g, \"a\") }\n"
       "    if i == 30 { delete(g, \"b\")\n g.b = 10 }\n"
       "    if i == 40 { for k in range(30) { g[\"k\" + k] = k } }\n"
       "    if i == 50 { g.b = 100 }\n"
       "  }\n"
       "  println(s, g.k29)\n  delete(g, \"b\")\n  println(g.b)\n"
       "}",
       "1162 29\nerror: t.vorn:14: no key \"b\""},
  });
}

TEST(FastLoopTest, ListIndexingAndIteration) {
  ExpectSameOnBothLoops({
      {"indexes of every kind",
       "fn main() {\n  let xs = [10, 20, 30]\n  let i = 2\n"
       "  println(xs[0], xs[i], xs[1.7], xs[\"1\"], [[1, 2]][0][1])\n  println(xs[-1])\n}",
       "10 30 20 20 2\nerror: t.vorn:5: index -1 out of range (list has 3 elements)"},
      {"a loop sees the items its list had when it began",
       "fn main() {\n  let xs = [1, 2, 3]\n"
       "  for x in xs {\n    push(xs, x * 10)\n    print(x, \"\")\n  }\n"
       "  for i in range(2) { push(xs, i) }\n"
       "  println(len(xs), xs[5], xs[7])\n}",
       "1 2 3 8 30 1\n"},
  });
}

// A loop's hidden iterator is a value like any other: handed to several tasks, each item
// still goes to exactly one of them.
TEST(FastLoopTest, LoopIteratorSharedByTasks) {
  ExpectSameOnBothLoops({
      {"four tasks drain one loop's iterator",
       "fn main() {\n  words := []\n"
       "  for i in range(20000) {\n    push(words, f\"w{i}\")\n  }\n"
       "  tasks := []\n"
       "  for w in words {\n    it := __it\n"
       "    for k in range(4) {\n"
       "      push(tasks, spawn(fn() {\n        mut n := 0\n        mut total := 0\n"
       "        for v in it {\n          n = n + 1\n          total = total + len(v)\n        }\n"
       "        return [n, total]\n      }))\n    }\n    break\n  }\n"
       "  mut n := 0\n  mut total := 0\n"
       "  for t in tasks {\n    r := t.await().unwrap()\n    n = n + r[0]\n"
       "    total = total + r[1]\n  }\n  println(n, total)\n}",
       "19999 108888\n"},
  });
}

TEST(FastLoopTest, LoopsOverRange) {
  ExpectSameOnBothLoops({
      {"bounds of every kind",
       "fn main() {\n"
       "  let mut s = \"\"\n"
       "  for i in range(3) { s = s + i }\n"
       "  for i in range(-2, 2) { s = s + i }\n"
       "  for i in range(5, 2) { s = s + \"never\" }\n"
       "  for i in range(1.9, \"3\") { s = s + i }\n"
       "  let r = range(2)\n"
       "  for i in r { push(r, i) }\n"
       "  println(s, r)\n"
       "  for i in range(9223372036854775806, 9223372036854775807) { println(i) }\n"
       "  for i in range(\"x\") { }\n"
       "}",
       "012-2-10112 [0, 1, 0, 1]\n9223372036854775806\nerror: t.vorn:11: cannot parse \"x\" "
       "as int: invalid syntax"},
      {"too large a range", "fn main() {\n  for i in range(0, 10000001) { }\n}",
       "error: t.vorn:2: range too large (10000001 elements, max 10000000)"},
      {"no arguments", "fn main() {\n  for i in range() { }\n}",
       "error: t.vorn:2: range(n) or range(start, end)"},
      {"a range of the script's own",
       "fn main() {\n  range = fn(n) { [n, n] }\n  for i in range(7) { print(i) }\n  println()\n}",
       "77\n"},
      {"int bounds at the size limit, a third argument ignored",
       "fn main() {\n"
       "  mut n := 0\n"
       "  for i in range(-10000000, 0) { n = n + 1 }\n"
       "  for i in range(2, 4, 99) { n = n + i }\n"
       "  println(n)\n"
       "}",
       "10000005\n"},
      {"int bounds a whole int64 apart",
       "fn main() {\n  for i in range(-9223372036854775807 - 1, 9223372036854775807) { }\n}",
       "error: t.vorn:2: range too large (18446744073709551615 elements, max 10000000)"},
      {"the loop's iterator walked by an inner loop too",
       "fn main() {\n"
       "  for i in range(10, 16) {\n"
       "    it := __it\n"
       "    for j in it { print(f\"{j},\") }\n"
       "    println(i)\n"
       "  }\n"
       "  for i in range(3) { f := fn() { __it }\n    for j in f() { print(j) }\n"
       "    println(i) }\n"
       "}",
       "11,12,13,14,15,10\n120\n"},
      {"iterators kept after their loops go on from where they stopped",
       "fn main() {\n"
       "  kept := []\n"
       "  for k in range(3) {\n"
       "    for j in range(10 * k, 10 * k + 3) {\n"
       "      push(kept, __it)\n"
       "      break\n"
       "    }\n"
       "  }\n"
       "  for it in kept { for x in it { print(f\"{x},\") } }\n"
       "  println()\n"
       "}",
       "1,2,11,12,21,22,\n"},
  });
}

// A Secret made by a literal has the same field names as other structs, yet a site that
// learned where their field lies still finds the Secret sealed, read or written by
// every form.
TEST(FastLoopTest, SecretsStaySealedAtSitesThatKnowTheirFields) {
  const std::string decls =
      "type Box {\n  value: int\n}\n"
      "fn peek(b) { b.value }\n"
      "fn peekStack(bs) { bs[0].value }\n"
      "fn isNull(b) { b.value == null }\n"
      "fn poke(b) { b.value = 7 }\n"
      "fn main() {\n"
      "  b := Box { value: 1 }\n"
      "  println(peek(b), peekStack([b]), isNull(b))\n"
      "  poke(b)\n"
      "  s := Secret { value: 2 }\n";
  const std::string shown = "1 1 false\n";
  const std::string sealed = "Secret fields are sealed; use secrets.unwrap";
  ExpectSameOnBothLoops({
      {"read in place", decls + "  peek(s)\n}",
       shown + "error: t.vorn:4: " + sealed + "\nstack:\n  t.vorn:4 in peek\n  t.vorn:13 in main"},
      {"read from the stack", decls + "  peekStack([s])\n}",
       shown + "error: t.vorn:5: " + sealed +
           "\nstack:\n  t.vorn:5 in peekStack\n  t.vorn:13 in main"},
      {"compared with null", decls + "  isNull(s)\n}",
       shown + "error: t.vorn:6: " + sealed + "\nstack:\n  t.vorn:6 in isNull\n  t.vorn:13 in main"},
      {"written", decls + "  poke(s)\n}",
       shown + "error: t.vorn:7: " + sealed + "\nstack:\n  t.vorn:7 in poke\n  t.vorn:13 in main"},
  });
}

TEST(FastLoopTest, StructCopiesAndAddedFields) {
  ExpectSameOnBothLoops({
      {"copies share nothing a later change can reach",
       "type P { x: int }\n"
       "fn main() {\n"
       "  let p = P { x: 1 }\n  let q = deepcopy(p)\n"
       "  q.x = 2\n  q.y = 3\n  p.z = 4\n"
       "  println(p, q, p == q)\n"
       "  let r = deepcopy(q)\n"
       "  println(r, r == q, r.y)\n"
       "}",
       "P{x: 1, z: 4} P{x: 2, y: 3} false\nP{x: 2, y: 3} true 3\n"},
  });
}

TEST(FastLoopTest, GlobalFunctionsReplacedWhileRunning) {
  ExpectSameOnBothLoops({
      {"a function that replaces itself keeps running to its end",
       "fn main() {\n"
       "  g = fn(n) { n }\n"
       "  let mut i = 0\n"
       "  while i < 40 {\n    g(i)\n    i = i + 1\n  }\n"
       "  g = fn(n) {\n    if n > 0 {\n      g = fn(m) { m * 100 }\n      n + g(n - 1)\n"
       "    } else {\n      0\n    }\n  }\n"
       "  println(g(3), g(3))\n"
       "  g = 5\n"
       "  println(g)\n"
       "  g()\n"
       "}",
       "203 300\n5\nerror: t.vorn:19: cannot call int"},
  });
}

// A member of a global map that a site only calls is lent from the machine's memo while
// the map keeps its version: members replaced (by the member itself while it runs,
// too), maps replaced, other members changed, a member that is no function.
TEST(FastLoopTest, CalledMembersOfGlobalMaps) {
  ExpectSameOnBothLoops({
      {"members replaced between and during calls",
       "fn run(n) {\n  mut s := 0\n  mut i := 0\n"
       "  while i < n {\n    s = s + pkg.f(i)\n    i = i + 1\n  }\n  s\n}\n"
       "fn main() {\n"
       "  pkg = {\"f\": fn(x) { x + 1 }}\n  println(run(40))\n"
       "  pkg.f = fn(x) { x * 2 }\n  println(run(40))\n"
       "  pkg = {\"f\": fn(x) { 1 }, \"g\": 2}\n  println(run(40))\n"
       "  pkg.g = 3\n  println(run(40))\n"
       "  pkg.f = fn(x) {\n    pkg.f = fn(y) { y * 3 }\n    x + 100\n  }\n  println(run(40))\n"
       "  pkg.f = 5\n  println(run(40))\n"
       "}",
       "820\n1560\n40\n40\n2440\nerror: t.vorn:5: cannot call int\nstack:\n"
       "  t.vorn:5 in run\n  t.vorn:25 in main"},
  });
}

// Runs fn(args) on a machine of its own on each of n threads at once: each one's int
// result, or -1 for a failed run.
std::vector<int64_t> RunOnThreads(runtime::Env* env, runtime::FuncObj* fn,
                                  const std::vector<Value>& args, size_t n) {
  std::vector<std::thread> threads;
  std::vector<int64_t> results(n, -1);
  for (size_t t = 0; t < n; ++t) {
    threads.emplace_back([&, t] {
      VM vm(env);
      Outcome o = vm.RunFunc(fn, args);
      results[t] = o.ok() ? o.value.I() : -1;
    });
  }
  for (std::thread& th : threads) th.join();
  return results;
}

// Machines on several threads call a global function while another thread keeps
// replacing it: each call runs one of the functions, and none is freed while it runs.
TEST(FastLoopTest, GlobalFunctionReplacedByAnotherThread) {
  auto env = runtime::NewEnv();
  InstallCallHook(env.get());
  parse::FileResult parsed =
      parse::ParseFile("t.vorn",
                       "fn one() { 1 }\nfn two() { 2 }\n"
                       "fn caller(n) {\n  let mut sum = 0\n  let mut i = 0\n"
                       "  while i < n {\n    sum = sum + f()\n    i = i + 1\n  }\n  sum\n}\n");
  ASSERT_FALSE(parsed.errs.HasErrors());
  CompileResult compiled = CompileFileLib(parsed.file, env.get());
  ASSERT_FALSE(compiled.errs.HasErrors());
  const Value one = runtime::Func(compiled.program.Funcs.at("one"));
  const Value two = runtime::Func(compiled.program.Funcs.at("two"));
  runtime::FuncObj* caller = compiled.program.Funcs.at("caller").get();
  env->Set("f", one);
  constexpr int64_t kCalls = 20000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; !done.load(); ++i) {
      // Fresh closures too, so that replaced functions are freed unless still held.
      env->Set("f", i % 3 == 0   ? one
                    : i % 3 == 1 ? two
                                 : runtime::Func(compiled.program.Funcs.at("one")));
    }
  });
  const std::vector<int64_t> sums = RunOnThreads(env.get(), caller, {runtime::Int(kCalls)}, 3);
  done.store(true);
  writer.join();
  for (int64_t sum : sums) {
    EXPECT_GE(sum, kCalls);
    EXPECT_LE(sum, 2 * kCalls);
  }
}

// Machines on several threads call a member of a global map while another thread keeps
// replacing that member, with fresh functions too: each call runs one of them, and none
// is freed while a machine may still run it lent.
TEST(FastLoopTest, CalledMemberReplacedByAnotherThread) {
  auto env = runtime::NewEnv();
  InstallCallHook(env.get());
  parse::FileResult parsed =
      parse::ParseFile("t.vorn",
                       "fn one() { 1 }\nfn two() { 2 }\n"
                       "fn caller(n) {\n  let mut sum = 0\n  let mut i = 0\n"
                       "  while i < n {\n    sum = sum + pkg.f()\n    i = i + 1\n  }\n  sum\n}\n");
  ASSERT_FALSE(parsed.errs.HasErrors());
  CompileResult compiled = CompileFileLib(parsed.file, env.get());
  ASSERT_FALSE(compiled.errs.HasErrors());
  const Value one = runtime::Func(compiled.program.Funcs.at("one"));
  const Value two = runtime::Func(compiled.program.Funcs.at("two"));
  runtime::FuncObj* caller = compiled.program.Funcs.at("caller").get();
  const Value pkg = runtime::NewMap();
  pkg.AsMap()->Set("f", one);
  env->Set("pkg", pkg);
  constexpr int64_t kCalls = 20000;
  std::atomic<bool> done{false};
  // A new function object running two's code, freed once nothing holds it.
  auto fresh = [&] {
    const runtime::FuncObj* src = compiled.program.Funcs.at("two").get();
    runtime::Ref<runtime::FuncObj> f = runtime::MakeRef<runtime::FuncObj>();
    f->name = src->name;
    f->arity = src->arity;
    f->chunk = src->chunk;
    f->env = src->env;
    return runtime::Func(std::move(f));
  };
  std::thread writer([&] {
    for (int i = 0; !done.load(); ++i) {
      pkg.AsMap()->Set("f", i % 3 == 0 ? one : i % 3 == 1 ? two : fresh());
    }
  });
  const std::vector<int64_t> sums = RunOnThreads(env.get(), caller, {runtime::Int(kCalls)}, 3);
  done.store(true);
  writer.join();
  for (int64_t sum : sums) {
    EXPECT_GE(sum, kCalls);
    EXPECT_LE(sum, 2 * kCalls);
  }
}

// Machines on several threads read a global map and its members while another thread
// keeps replacing it with fresh maps: each read finds one whole map, alive while read.
TEST(FastLoopTest, GlobalMapReplacedByAnotherThread) {
  auto env = runtime::NewEnv();
  InstallCallHook(env.get());
  parse::FileResult parsed = parse::ParseFile(
      "t.vorn",
      "fn reader(n) {\n  let mut bad = 0\n  let mut last = 0\n  let mut i = 0\n"
      "  while i < n {\n    m := g\n"
      "    if m.b != m.a + 1 || m.a < last || len(m.s) != 300 || g.a < 0 {\n"
      "      bad = bad + 1\n    }\n    last = m.a\n    i = i + 1\n  }\n  bad\n}\n");
  ASSERT_FALSE(parsed.errs.HasErrors());
  CompileResult compiled = CompileFileLib(parsed.file, env.get());
  ASSERT_FALSE(compiled.errs.HasErrors());
  runtime::FuncObj* reader = compiled.program.Funcs.at("reader").get();
  // The text is long enough to be allocated on its own, so the address sanitizer sees it
  // freed.
  auto version = [](int64_t i) {
    Value m = runtime::NewMap();
    m.AsMap()->Set("a", runtime::Int(i));
    m.AsMap()->Set("b", runtime::Int(i + 1));
    m.AsMap()->Set("s", runtime::Str(std::string(300, static_cast<char>('a' + i % 26))));
    return m;
  };
  env->Set("g", version(0));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int64_t i = 1; !done.load(); ++i) env->Set("g", version(i));
  });
  const std::vector<int64_t> bad = RunOnThreads(env.get(), reader, {runtime::Int(5000)}, 4);
  done.store(true);
  writer.join();
  for (int64_t b : bad) EXPECT_EQ(b, 0);
}

// A field site's remembered entry of a map that another thread keeps changing: entries
// are added and deleted around the ones read, so they move when the map is compacted, and
// another key is deleted and made again. Readers see one of their values, nothing else.
TEST(FastLoopTest, MapEntriesMovedByAnotherThread) {
  auto env = runtime::NewEnv();
  InstallCallHook(env.get());
  parse::FileResult parsed = parse::ParseFile(
      "t.vorn",
      "fn reader(m, n) {\n  let mut bad = 0\n  let mut i = 0\n"
      "  while i < n {\n    if m.a < 0 || len(m.s) != 300 { bad = bad + 1 }\n    i = i + 1\n"
      "  }\n  bad\n}\n");
  ASSERT_FALSE(parsed.errs.HasErrors());
  CompileResult compiled = CompileFileLib(parsed.file, env.get());
  ASSERT_FALSE(compiled.errs.HasErrors());
  runtime::FuncObj* reader = compiled.program.Funcs.at("reader").get();
  Value m = runtime::NewMap();
  m.AsMap()->Set("a", runtime::Int(0));
  m.AsMap()->Set("s", runtime::Str(std::string(300, 'x')));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    runtime::MapObj* map = m.AsMap();
    for (int64_t i = 1; !done.load(); ++i) {
      for (int k = 0; k < 40; ++k) map->Set("pad" + std::to_string(k), runtime::Int(k));
      for (int k = 0; k < 40; ++k) map->Delete("pad" + std::to_string(k));
      map->Set("a", runtime::Int(i));
      // A fresh text that the address sanitizer sees freed when it is replaced.
      map->Set("s", runtime::Str(std::string(300, static_cast<char>('a' + i % 26))));
      // Keys made again take new objects, at the places others had.
      map->Delete("t");
      map->Set("t", runtime::Int(i));
    }
  });
  const std::vector<int64_t> bad = RunOnThreads(env.get(), reader, {m, runtime::Int(20000)}, 4);
  done.store(true);
  writer.join();
  for (int64_t b : bad) EXPECT_EQ(b, 0);
}

// Machines on several threads compare a global struct's field with null while another
// machine keeps setting it to fresh structs and to null, adds fields (which moves the
// values to a heap block) and replaces the struct: every comparison sees one of the
// values, and none reads a freed one.
TEST(FastLoopTest, FieldNullChecksWhileAnotherThreadWrites) {
  auto env = runtime::NewEnv();
  InstallCallHook(env.get());
  parse::FileResult parsed = parse::ParseFile(
      "t.vorn",
      "type N { next: N? }\n"
      "fn fresh() { N { next: null } }\n"
      "fn reader(n) {\n  mut nulls := 0\n  mut i := 0\n"
      "  while i < n {\n    s := g\n"
      "    if s.next == null {\n      nulls = nulls + 1\n    }\n"
      "    some := s.next != null\n"
      "    if !some {\n      nulls = nulls + 1\n    }\n"
      "    i = i + 1\n  }\n  nulls\n}\n"
      "fn writer(rounds) {\n  mut i := 0\n"
      "  while i < rounds {\n    s := fresh()\n    g = s\n    mut j := 0\n"
      "    while j < 40 {\n"
      "      s.next = if j % 2 == 0 { N { next: N { next: null } } } else { null }\n"
      "      j = j + 1\n    }\n"
      "    s.extra = i\n    s.next = N { next: null }\n    i = i + 1\n  }\n  i\n}\n");
  ASSERT_FALSE(parsed.errs.HasErrors());
  CompileResult compiled = CompileFileLib(parsed.file, env.get());
  ASSERT_FALSE(compiled.errs.HasErrors());
  runtime::FuncObj* reader = compiled.program.Funcs.at("reader").get();
  runtime::FuncObj* writer = compiled.program.Funcs.at("writer").get();
  // The first struct the readers see comes from the same literal as the writer's, so
  // that their sites read its fields without the lock.
  Outcome first = VM(env.get()).RunFunc(compiled.program.Funcs.at("fresh").get(), {});
  ASSERT_TRUE(first.ok());
  env->Set("g", first.value);
  constexpr int64_t kReads = 20000;
  Outcome written;
  std::thread writing([&] {
    VM vm(env.get());
    const std::vector<Value> args = {runtime::Int(2000)};
    written = vm.RunFunc(writer, args);
  });
  const std::vector<int64_t> nulls = RunOnThreads(env.get(), reader, {runtime::Int(kReads)}, 3);
  writing.join();
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written.value.I(), 2000);
  for (int64_t n : nulls) {
    EXPECT_GE(n, 0);
    EXPECT_LE(n, 2 * kReads);
  }
}

// Machines on several threads write ints and floats into a global struct's fields,
// which go in without the struct's lock, while another writes strs into the same field
// under it, one keeps replacing the struct and adding a field to it (which moves its
// values out of line), and readers read the field: every read is an int, a float or one
// of the strs, whole and alive. A plain write racing with a str's write into the same
// field may overwrite the str without releasing it; the strs are made where the leak
// checker does not count them.
TEST(FastLoopTest, PlainFieldWritesRaceWithObjectWrites) {
  auto env = runtime::NewEnv();
  InstallCallHook(env.get());
  parse::FileResult parsed = parse::ParseFile(
      "t.vorn",
      "type S {\n  x: float\n  y: int\n}\n"
      "fn fresh() { S { x: 0.0, y: 0 } }\n"
      "fn plain(n) {\n  mut i := 0\n"
      "  while i < n {\n    s := g\n    s.x = i * 0.5\n    s.y = i\n    s.x = i\n"
      "    i = i + 1\n  }\n  i\n}\n"
      "fn objects(n) {\n  mut i := 0\n"
      "  while i < n {\n    s := g\n    s.x = strs[i % 4]\n    s.x = 2.5\n    i = i + 1\n"
      "  }\n  i\n}\n"
      "fn grow(n) {\n  mut i := 0\n"
      "  while i < n {\n    s := fresh()\n    g = s\n    mut j := 0\n"
      "    while j < 50 {\n      j = j + 1\n    }\n    s.extra = i\n    i = i + 1\n  }\n  i\n}\n"
      "fn reader(n) {\n  mut bad := 0\n  mut i := 0\n"
      "  while i < n {\n    v := g.x\n    t := type_of(v)\n"
      "    if t == \"str\" {\n      if len(v) != 3 {\n        bad = bad + 1\n      }\n"
      "    } else if t != \"int\" && t != \"float\" {\n      bad = bad + 1\n    }\n"
      "    i = i + 1\n  }\n  bad\n}\n");
  ASSERT_FALSE(parsed.errs.HasErrors());
  CompileResult compiled = CompileFileLib(parsed.file, env.get());
  ASSERT_FALSE(compiled.errs.HasErrors());
  {
#if defined(__SANITIZE_ADDRESS__)
    __lsan::ScopedDisabler uncounted;
#endif
    env->Set("strs", runtime::List({runtime::Str("abc"), runtime::Str("def"),
                                    runtime::Str("ghi"), runtime::Str("jkl")}));
  }
  Outcome first = VM(env.get()).RunFunc(compiled.program.Funcs.at("fresh").get(), {});
  ASSERT_TRUE(first.ok());
  env->Set("g", first.value);
  constexpr int64_t kRounds = 100000;
  std::atomic<int> waiting{6};
  auto run = [&](const char* fn, int64_t n, int64_t* out) {
    VM vm(env.get());
    // All start together.
    waiting.fetch_sub(1);
    while (waiting.load() > 0) std::this_thread::yield();
    const std::vector<Value> args = {runtime::Int(n)};
    Outcome o = vm.RunFunc(compiled.program.Funcs.at(fn).get(), args);
    *out = o.ok() ? o.value.I() : -1;
  };
  int64_t plain1 = 0, plain2 = 0, objects = 0, grown = 0, bad1 = -1, bad2 = -1;
  std::vector<std::thread> threads;
  threads.emplace_back(run, "plain", kRounds, &plain1);
  threads.emplace_back(run, "plain", kRounds, &plain2);
  threads.emplace_back(run, "objects", kRounds, &objects);
  threads.emplace_back(run, "grow", kRounds / 20, &grown);
  threads.emplace_back(run, "reader", kRounds, &bad1);
  threads.emplace_back(run, "reader", kRounds, &bad2);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(plain1, kRounds);
  EXPECT_EQ(plain2, kRounds);
  EXPECT_EQ(objects, kRounds);
  EXPECT_EQ(grown, kRounds / 20);
  EXPECT_EQ(bad1, 0);
  EXPECT_EQ(bad2, 0);
}

// Readers read the plain fields of a struct, held in a local, without the lock while
// another thread adds a field to it, which moves its values out of line: they read the
// fields' values, never what the move leaves behind. Each round the writer starts over
// with a fresh struct, since only its first move goes from the inline slots.
TEST(FastLoopTest, PlainFieldReadsWhileValuesMoveOutOfLine) {
  auto env = runtime::NewEnv();
  InstallCallHook(env.get());
  parse::FileResult parsed = parse::ParseFile(
      "t.vorn",
      "type S {\n  x: float\n  y: int\n}\n"
      "fn fresh() { S { x: 1.5, y: 7 } }\n"
      "fn grow(n) {\n  mut i := 0\n"
      "  while i < n {\n    s := fresh()\n    g = s\n    mut j := 0\n"
      "    while j < 4 {\n      j = j + 1\n    }\n    s.extra = i\n    i = i + 1\n  }\n  i\n}\n"
      "fn reader(n) {\n  mut bad := 0\n  mut i := 0\n"
      "  while i < n {\n    s := g\n    mut k := 0\n"
      "    while k < 8 {\n"
      "      if s.x != 1.5 {\n        bad = bad + 1\n      }\n"
      "      if s.y != 7 {\n        bad = bad + 1\n      }\n"
      "      k = k + 1\n    }\n    i = i + 1\n  }\n  bad\n}\n");
  ASSERT_FALSE(parsed.errs.HasErrors());
  CompileResult compiled = CompileFileLib(parsed.file, env.get());
  ASSERT_FALSE(compiled.errs.HasErrors());
  Outcome first = VM(env.get()).RunFunc(compiled.program.Funcs.at("fresh").get(), {});
  ASSERT_TRUE(first.ok());
  env->Set("g", first.value);
  constexpr int64_t kRounds = 50000;
  Outcome grown;
  std::thread growing([&] {
    VM vm(env.get());
    const std::vector<Value> args = {runtime::Int(kRounds)};
    grown = vm.RunFunc(compiled.program.Funcs.at("grow").get(), args);
  });
  const std::vector<int64_t> bad = RunOnThreads(
      env.get(), compiled.program.Funcs.at("reader").get(), {runtime::Int(kRounds)}, 3);
  growing.join();
  ASSERT_TRUE(grown.ok());
  EXPECT_EQ(grown.value.I(), kRounds);
  for (int64_t b : bad) EXPECT_EQ(b, 0);
}

// Calls into other environments run on machines this thread keeps for reuse; each
// reads its own environment's globals however the machines are shared out.
TEST(FastLoopTest, CallsIntoOtherEnvironmentsReadTheirOwnGlobals) {
  auto main = std::make_shared<runtime::Env>();
  auto a = std::make_shared<runtime::Env>();
  auto b = std::make_shared<runtime::Env>();
  InstallCallHook(main.get());
  Asm get("get");
  get.LoadGlobal("g").Ret();
  a->Set("g", runtime::Int(1));
  b->Set("g", runtime::Int(10));
  main->Set("fromA", get.FnValue(a.get()));
  main->Set("fromB", get.FnValue(b.get()));
  // sum = 0; i = 0; while i < 50 { sum = sum + fromA() + fromB(); i = i + 1 }; sum
  Asm loop("main", 0, 2);
  loop.Int(0).Store(0).Int(0).Store(1);
  const int top = loop.Here();
  loop.Load(1).Int(50).Op(OP_LT);
  const int exit = loop.Jump(OP_JUMP_IF_FALSE_POP);
  loop.Load(0).LoadGlobal("fromA").Call(0).Op(OP_ADD).LoadGlobal("fromB").Call(0).Op(OP_ADD);
  loop.Store(0).Load(1).Int(1).Op(OP_ADD).Store(1).JumpBack(OP_JUMP, top);
  loop.Patch(exit);
  loop.Load(0).Ret();
  for (int round = 0; round < 3; ++round) {
    a->Set("g", runtime::Int(1 + round));
    VM vm(main.get());
    EXPECT_EQ(vm.RunFunc(loop.Fn(main.get()).get(), {}).value.I(), 50 * (1 + round + 10));
  }
}

TEST(FastLoopTest, EndlessRecursionEndsAtTheFrameLimit) {
  const std::string src = "fn down(n) { down(n + 1) }\nfn main() {\n  down(0)\n}";
  const Ran fast = RunProgram(src, false);
  const Ran slow = RunProgram(src, true);
  EXPECT_EQ(fast.err, slow.err);
  const std::string head = "t.vorn:1: stack overflow: call depth exceeds 10000 frames\nstack:\n";
  EXPECT_EQ(fast.err.substr(0, head.size()), head);
  // 10,000 frames: main and 9,999 of down.
  EXPECT_EQ(std::count(fast.err.begin(), fast.err.end(), '\n'), 10001);
  EXPECT_TRUE(fast.err.ends_with("  t.vorn:1 in down\n  t.vorn:3 in main"));
}

// Code whose stack depth differs between two paths cannot be decoded; it still runs,
// on the byte-level loop, exactly as written.
TEST(FastLoopTest, UndecodableCodeRunsOnTheByteLoop) {
  auto env = std::make_shared<runtime::Env>();
  Asm a("main", 1, 1);
  a.Int(7).Load(0);
  const int skip = a.Jump(OP_JUMP_IF_FALSE_POP);
  a.Int(8);  // one more value on this path only
  a.Patch(skip);
  a.Ret();
  EXPECT_FALSE(CodeFor(a.chunk())->fast);
  auto fn = a.Fn(env.get());
  const std::vector<Value> yes = {runtime::Bool(true)}, no = {runtime::Bool(false)};
  VM vm(env.get());
  EXPECT_EQ(vm.RunFunc(fn.get(), yes).value.String(), "8");
  VM vm2(env.get());
  EXPECT_EQ(vm2.RunFunc(fn.get(), no).value.String(), "7");
}

// A fast caller hands the run to the byte-level loop when it calls such code, and the
// caller's frame then continues there.
TEST(FastLoopTest, CallIntoUndecodableCodeContinuesOnTheByteLoop) {
  auto env = std::make_shared<runtime::Env>();
  Asm callee("odd", 0, 0);
  callee.Op(OP_POP);  // underflow: "stack underflow" after the instruction
  callee.Int(1).Ret();
  EXPECT_FALSE(CodeFor(callee.chunk())->fast);
  env->Set("odd", callee.FnValue(env.get()));
  Asm main("main", 0, 1);
  main.Line(3).LoadGlobal("odd").Call(0).Store(0).Load(0).Ret();
  EXPECT_TRUE(CodeFor(main.chunk())->fast);
  VM vm(env.get());
  Outcome o = vm.RunFunc(main.Fn(env.get()).get(), {});
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.err->Message(),
            "main.vorn:1: stack underflow\nstack:\n  main.vorn:1 in odd\n"
            "  main.vorn:3 in main");
}

bool HasOp(const Code* code, FastOp op) {
  return std::any_of(code->insts.begin(), code->insts.end(),
                     [op](const Inst& in) { return OpOf(&in) == op; });
}

// An operator that finds two floats goes on trying floats first; one that only ever saw
// ints, or an int and a float, stays as it was.
TEST(FastLoopTest, OperatorsThatSawFloatsTryFloatsFirst) {
  auto env = runtime::NewEnv();
  InstallCallHook(env.get());
  parse::FileResult parsed = parse::ParseFile(
      "t.vorn", "fn mul(a, b) { a * b }\nfn add(a, b) { a + b }\nfn sub(a, b) { a - b }\n");
  ASSERT_FALSE(parsed.errs.HasErrors());
  CompileResult compiled = CompileFileLib(parsed.file, env.get());
  ASSERT_FALSE(compiled.errs.HasErrors());
  auto run = [&](const char* fn, Value a, Value b) {
    const std::vector<Value> args = {a, b};
    return VM(env.get()).RunFunc(compiled.program.Funcs.at(fn).get(), args).value.String();
  };
  EXPECT_EQ(run("mul", runtime::Float(1.5), runtime::Float(2.0)), "3");
  EXPECT_EQ(run("mul", runtime::Int(6), runtime::Int(7)), "42");
  EXPECT_EQ(run("add", runtime::Int(6), runtime::Int(7)), "13");
  EXPECT_EQ(run("sub", runtime::Int(1), runtime::Float(0.5)), "0.5");
  auto code = [&](const char* fn) {
    return CodeFor(compile::ChunkOf(compiled.program.Funcs.at(fn).get()));
  };
  EXPECT_TRUE(HasOp(code("mul"), F_MUL_LL_RET_F));
  EXPECT_TRUE(HasOp(code("add"), F_ADD_LL_RET));
  EXPECT_TRUE(HasOp(code("sub"), F_SUB_LL_RET));
  EXPECT_FALSE(HasOp(code("sub"), F_SUB_LL_RET_F));
}

// A function lent from a local waits for its call while the callee of an earlier call runs
// on the byte-level loop, which then makes that later call too.
TEST(FastLoopTest, LentCalleesWaitingWhenTheByteLoopTakesOver) {
  auto env = std::make_shared<runtime::Env>();
  Asm odd("odd", 0, 0);  // the paths meet at the RETURN with different depths
  odd.Int(1).Op(OP_TRUE);
  const int skip = odd.Jump(OP_JUMP_IF_FALSE_POP);
  odd.Int(2);
  odd.Patch(skip);
  odd.Ret();
  EXPECT_FALSE(CodeFor(odd.chunk())->fast);
  env->Set("odd", odd.FnValue(env.get()));
  Asm twice("twice", 1, 1);
  twice.Load(0).Int(2).Op(OP_MUL).Ret();
  env->Set("twice", twice.FnValue(env.get()));
  Asm main("main", 0, 1);
  main.Line(3).LoadGlobal("twice").Store(0).Load(0).LoadGlobal("odd").Call(0).Call(1).Ret();
  const Code* code = CodeFor(main.chunk());
  EXPECT_TRUE(code->fast);
  EXPECT_TRUE(HasOp(code, F_LOCAL_CALLEE));
  VM vm(env.get());
  Outcome o = vm.RunFunc(main.Fn(env.get()).get(), {});
  ASSERT_TRUE(o.ok()) << o.err->Message();
  EXPECT_EQ(o.value.String(), "4");
}

// Struct and map literals whose names are constants read by nothing else take them from
// the decoded form; a name that is also read elsewhere, or that differs between paths,
// is pushed and read as written.
TEST(FastLoopTest, LiteralsTakeConstantNamesOnlyWhenNothingElseReadsThem) {
  auto env = std::make_shared<runtime::Env>();
  auto run = [&](const Asm& a, std::vector<Value> args = {}) {
    VM vm(env.get());
    return vm.RunFunc(a.Fn(env.get()).get(), args).value.String();
  };
  Asm plain("main");
  plain.Str("x").Int(1).Str("y").Int(2).Str("x").Int(3).Str("T").Op(OP_MAKE_STRUCT, 3);
  plain.Str("k").Int(4).Op(OP_MAKE_MAP, 1).Op(OP_MAKE_LIST, 2).Ret();
  // Its values are constants too: one instruction makes it.
  EXPECT_TRUE(HasOp(CodeFor(plain.chunk()), F_MAKE_STRUCT_KC));
  EXPECT_TRUE(HasOp(CodeFor(plain.chunk()), F_MAKE_MAP_K));
  EXPECT_EQ(run(plain), "[T{x: 3, y: 2, x: 3}, {\"k\": 4}]");

  Asm computed("main", 1, 1);
  computed.Str("x").Load(0).Str("y").Int(2).Str("T").Op(OP_MAKE_STRUCT, 2).Ret();
  EXPECT_TRUE(HasOp(CodeFor(computed.chunk()), F_MAKE_STRUCT_K));
  EXPECT_FALSE(HasOp(CodeFor(computed.chunk()), F_MAKE_STRUCT_KC));
  EXPECT_EQ(run(computed, {runtime::Int(7)}), "T{x: 7, y: 2}");

  Asm peeked("main");
  peeked.Str("x").Op(OP_JUMP_IF_FALSE, 0).Int(1).Str("T").Op(OP_MAKE_STRUCT, 1).Ret();
  EXPECT_TRUE(CodeFor(peeked.chunk())->fast);
  EXPECT_FALSE(HasOp(CodeFor(peeked.chunk()), F_MAKE_STRUCT_K));
  EXPECT_EQ(run(peeked), "T{x: 1}");

  Asm branches("main", 1, 1);
  branches.Load(0);
  const int other = branches.Jump(OP_JUMP_IF_FALSE_POP);
  branches.Str("a");
  const int join = branches.Jump(OP_JUMP);
  branches.Patch(other);
  branches.Str("b");
  branches.Patch(join);
  branches.Int(1).Str("T").Op(OP_MAKE_STRUCT, 1).Ret();
  EXPECT_FALSE(HasOp(CodeFor(branches.chunk()), F_MAKE_STRUCT_K));
  EXPECT_EQ(run(branches, {runtime::Bool(true)}), "T{a: 1}");
  EXPECT_EQ(run(branches, {runtime::Bool(false)}), "T{b: 1}");
}

// Sites cache global cells per Env: a chunk run in two environments reads each one's own.
TEST(FastLoopTest, GlobalSitesKeepEnvironmentsApart) {
  Asm a("main");
  a.LoadGlobal("g").Ret();
  auto first = std::make_shared<runtime::Env>();
  auto second = std::make_shared<runtime::Env>();
  first->Set("g", runtime::Int(1));
  second->Set("g", runtime::Int(2));
  for (int round = 0; round < 2; ++round) {
    VM one(first.get());
    EXPECT_EQ(one.RunFunc(a.Fn().get(), {}).value.String(), "1");
    VM two(second.get());
    EXPECT_EQ(two.RunFunc(a.Fn().get(), {}).value.String(), "2");
  }
}

}  // namespace
}  // namespace vorn::vm
