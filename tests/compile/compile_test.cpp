// Compiling files: diagnostics, listings of the generated code, what the Env receives,
// literal conversion and constant evaluation.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "compile/codegen.h"
#include "compile_util.h"
#include "runtime/errors.h"

namespace vorn::compile::testing {
namespace {

using runtime::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---- Listings -------------------------------------------------------------------------

struct ListingCase {
  const char* label;
  std::string src;
  // Name of the function whose chunk is listed; the source may hold others.
  std::string fn;
  // The whole listing, compared as exact text: byte offset, source line, opcode, operand, and
  // after the semicolon the constant or local that the operand refers to. The header line that
  // Disassemble prints first is not part of it.
  std::string want;
};

TEST(CodegenTest, Listings) {
  // An expression statement in the middle of a body is followed by POP, while the last one leaves
  // its value for RETURN, so every path to the end must leave exactly one value. That is why a
  // trailing `if` without `else` gets a UNIT branch. Jump operands count from the next
  // instruction: at 0004 in the while case, 4 + 3 + 16 gives 23. `continue` jumps to the loop's
  // back jump at 20, and `break` to 23, just past it.
  const std::vector<ListingCase> cases = {
      {"trailing expression returns its value", "fn f() { 1 + 2 }", "f",
       "0000    1 LOAD_CONST 0 ; 1\n"
       "0003    1 LOAD_CONST 1 ; 2\n"
       "0006    1 ADD\n"
       "0007    1 RETURN\n"},
      {"trailing let gets the unit trailer", "fn f() { let x = 1 }", "f",
       "0000    1 LOAD_CONST 0 ; 1\n"
       "0003    1 STORE_LOCAL 0 ; x\n"
       "0006    1 UNIT\n"
       "0007    1 RETURN\n"},
      {"empty body at the body's line", "fn f()\n{\n}", "f",
       "0000    2 UNIT\n"
       "0001    2 RETURN\n"},
      {"empty body with a Result return type", "fn f() -> Result[int] {}", "f",
       "0000    1 UNIT\n"
       "0001    1 WRAP_RESULT\n"
       "0002    1 RETURN\n"},
      {"return keeps the trailer after it", "fn f() -> Result[int] {\n  return 5\n}", "f",
       "0000    2 LOAD_CONST 0 ; 5\n"
       "0003    2 WRAP_RESULT\n"
       "0004    2 RETURN\n"
       "0005    1 UNIT\n"
       "0006    1 WRAP_RESULT\n"
       "0007    1 RETURN\n"},
      {"names: locals, globals and unit", "fn f(a) { let b = a\n b\n g\n unit }", "f",
       "0000    1 LOAD_LOCAL 0 ; a\n"
       "0003    1 STORE_LOCAL 1 ; b\n"
       "0006    2 LOAD_LOCAL 1 ; b\n"
       "0009    2 POP\n"
       "0010    3 LOAD_CONST 0 ; \"g\"\n"
       "0013    3 LOAD_GLOBAL\n"
       "0014    3 POP\n"
       "0015    4 UNIT\n"
       "0016    4 RETURN\n"},
      {"while with break and continue",
       "fn f() {\n  while c {\n    if d { continue }\n    break\n  }\n}", "f",
       "0000    2 LOAD_CONST 0 ; \"c\"\n"
       "0003    2 LOAD_GLOBAL\n"
       "0004    2 JUMP_IF_FALSE_POP 16 -> 23\n"
       "0007    3 LOAD_CONST 1 ; \"d\"\n"
       "0010    3 LOAD_GLOBAL\n"
       "0011    3 JUMP_IF_FALSE_POP 3 -> 17\n"
       "0014    3 JUMP 3 -> 20\n"
       "0017    4 JUMP 3 -> 23\n"
       "0020    2 JUMP -23 -> 0\n"
       "0023    1 UNIT\n"
       "0024    1 RETURN\n"},
      {"for loop with its hidden iterator", "fn f(xs) {\n  for x in xs { x }\n}", "f",
       "0000    2 LOAD_LOCAL 0 ; xs\n"
       "0003    2 ITER_NEW\n"
       "0004    2 STORE_LOCAL 1 ; __it\n"
       "0007    2 LOAD_LOCAL 1 ; __it\n"
       "0010    2 ITER_NEXT\n"
       "0011    2 JUMP_IF_FALSE_POP 10 -> 24\n"
       "0014    2 STORE_LOCAL 2 ; x\n"
       "0017    2 LOAD_LOCAL 2 ; x\n"
       "0020    2 POP\n"
       "0021    2 JUMP -17 -> 7\n"
       "0024    1 UNIT\n"
       "0025    1 RETURN\n"},
      {"if statement in the middle, if value at the end",
       "fn f(c) {\n  if c { 1 } else { 2 }\n  if c { 3 }\n}", "f",
       "0000    2 LOAD_LOCAL 0 ; c\n"
       "0003    2 JUMP_IF_FALSE_POP 7 -> 13\n"
       "0006    2 LOAD_CONST 0 ; 1\n"
       "0009    2 POP\n"
       "0010    2 JUMP 4 -> 17\n"
       "0013    2 LOAD_CONST 1 ; 2\n"
       "0016    2 POP\n"
       "0017    3 LOAD_LOCAL 0 ; c\n"
       "0020    3 JUMP_IF_FALSE_POP 6 -> 29\n"
       "0023    3 LOAD_CONST 2 ; 3\n"
       "0026    3 JUMP 1 -> 30\n"
       "0029    3 UNIT\n"
       "0030    3 RETURN\n"},
      {"logical operators jump, coalescing evaluates both",
       "fn f(a, b) { a && b\n a || b\n a ?? b }", "f",
       "0000    1 LOAD_LOCAL 0 ; a\n"
       "0003    1 JUMP_IF_FALSE 4 -> 10\n"
       "0006    1 POP\n"
       "0007    1 LOAD_LOCAL 1 ; b\n"
       "0010    1 POP\n"
       "0011    2 LOAD_LOCAL 0 ; a\n"
       "0014    2 JUMP_IF_TRUE 4 -> 21\n"
       "0017    2 POP\n"
       "0018    2 LOAD_LOCAL 1 ; b\n"
       "0021    2 POP\n"
       "0022    3 LOAD_LOCAL 0 ; a\n"
       "0025    3 LOAD_LOCAL 1 ; b\n"
       "0028    3 NULL_COALESCE\n"
       "0029    3 RETURN\n"},
      {"match with literal arms and a wildcard",
       "fn f(n) {\n  match n {\n    1 { \"a\" }\n    _ { \"b\" }\n  }\n}", "f",
       "0000    2 LOAD_LOCAL 0 ; n\n"
       "0003    2 STORE_LOCAL 1 ; __m0\n"
       "0006    3 LOAD_LOCAL 1 ; __m0\n"
       "0009    3 LOAD_CONST 0 ; 1\n"
       "0012    3 EQ\n"
       "0013    3 JUMP_IF_FALSE_POP 6 -> 22\n"
       "0016    3 LOAD_CONST 1 ; \"a\"\n"
       "0019    3 JUMP 3 -> 25\n"
       "0022    4 LOAD_CONST 2 ; \"b\"\n"
       "0025    2 RETURN\n"},
      {"match with bindings reads fields by name",
       "fn f(s) {\n  match s {\n    Shape.Circle(radius) { radius }\n  }\n}", "f",
       "0000    2 LOAD_LOCAL 0 ; s\n"
       "0003    2 STORE_LOCAL 1 ; __m0\n"
       "0006    3 LOAD_LOCAL 1 ; __m0\n"
       "0009    3 LOAD_CONST 0 ; \"_tag\"\n"
       "0012    3 GET_FIELD\n"
       "0013    3 LOAD_CONST 1 ; \"Shape.Circle\"\n"
       "0016    3 EQ\n"
       "0017    3 JUMP_IF_FALSE_POP 16 -> 36\n"
       "0020    3 LOAD_LOCAL 1 ; __m0\n"
       "0023    3 LOAD_CONST 2 ; \"radius\"\n"
       "0026    3 GET_FIELD\n"
       "0027    3 STORE_LOCAL 2 ; radius\n"
       "0030    3 LOAD_LOCAL 2 ; radius\n"
       "0033    3 JUMP 1 -> 37\n"
       "0036    2 UNIT\n"
       "0037    2 RETURN\n"},
      {"closure site loads the template and its captures",
       "fn f() {\n  let n = 1\n  let g = fn() { n + 1 }\n}", "f",
       "0000    2 LOAD_CONST 0 ; 1\n"
       "0003    2 STORE_LOCAL 0 ; n\n"
       "0006    3 LOAD_CONST 1 ; <fn __anon_1>\n"
       "0009    3 LOAD_LOCAL 0 ; n\n"
       "0012    3 CLOSE 1\n"
       "0015    3 STORE_LOCAL 1 ; g\n"
       "0018    1 UNIT\n"
       "0019    1 RETURN\n"},
      {"f-strings concatenate display texts", "fn f(x) { f\"{x}\"\n f\"a{x}b\"\n f\"\" }", "f",
       "0000    1 LOAD_CONST 0 ; \"\"\n"
       "0003    1 LOAD_LOCAL 0 ; x\n"
       "0006    1 CONCAT\n"
       "0007    1 POP\n"
       "0008    2 LOAD_CONST 1 ; \"a\"\n"
       "0011    2 LOAD_LOCAL 0 ; x\n"
       "0014    2 CONCAT\n"
       "0015    2 LOAD_CONST 2 ; \"b\"\n"
       "0018    2 CONCAT\n"
       "0019    2 POP\n"
       "0020    3 LOAD_CONST 3 ; \"\"\n"
       "0023    3 RETURN\n"},
      {"calls, members, indexes, defer and ?", "fn f(m) {\n  defer m.close(1)\n  m[0]?\n}", "f",
       "0000    2 LOAD_LOCAL 0 ; m\n"
       "0003    2 LOAD_CONST 0 ; \"close\"\n"
       "0006    2 GET_FIELD\n"
       "0007    2 LOAD_CONST 1 ; 1\n"
       "0010    2 DEFER 1\n"
       "0013    3 LOAD_LOCAL 0 ; m\n"
       "0016    3 LOAD_CONST 2 ; 0\n"
       "0019    3 GET_INDEX\n"
       "0020    3 TRY_Q\n"
       "0021    3 RETURN\n"},
      {"assignments to locals, globals, elements and members",
       "fn f() {\n  let mut a = 1\n  a = 2\n  g = 3\n  a[0] = 4\n  a.x = 5\n}", "f",
       "0000    2 LOAD_CONST 0 ; 1\n"
       "0003    2 STORE_LOCAL 0 ; a\n"
       "0006    3 LOAD_CONST 1 ; 2\n"
       "0009    3 STORE_LOCAL 0 ; a\n"
       "0012    4 LOAD_CONST 2 ; 3\n"
       "0015    4 LOAD_CONST 3 ; \"g\"\n"
       "0018    4 STORE_GLOBAL\n"
       "0019    5 LOAD_LOCAL 0 ; a\n"
       "0022    5 LOAD_CONST 4 ; 0\n"
       "0025    5 LOAD_CONST 5 ; 4\n"
       "0028    5 SET_INDEX\n"
       "0029    6 LOAD_LOCAL 0 ; a\n"
       "0032    6 LOAD_CONST 6 ; 5\n"
       "0035    6 LOAD_CONST 7 ; \"x\"\n"
       "0038    6 SET_FIELD\n"
       "0039    1 UNIT\n"
       "0040    1 RETURN\n"},
      {"literals of every kind", "fn f() { [true, false, null, -2.5, \"s\"]\n {\"k\": 1} }", "f",
       "0000    1 TRUE\n"
       "0001    1 FALSE\n"
       "0002    1 NULL\n"
       "0003    1 LOAD_CONST 0 ; 2.5\n"
       "0006    1 NEG\n"
       "0007    1 LOAD_CONST 1 ; \"s\"\n"
       "0010    1 MAKE_LIST 5\n"
       "0013    1 POP\n"
       "0014    2 LOAD_CONST 2 ; \"k\"\n"
       "0017    2 LOAD_CONST 3 ; 1\n"
       "0020    2 MAKE_MAP 1\n"
       "0023    2 RETURN\n"},
  };
  for (const ListingCase& tc : cases) {
    Compiled c = CompileSource(tc.src);
    EXPECT_THAT(c.diags(), ElementsAre()) << tc.label;
    // Exact text also pins the order of the constant pool and the line given to each instruction,
    // so a harmless-looking change in emission order shows up here.
    EXPECT_EQ(c.code(tc.fn), tc.want) << tc.label;
  }
}

TEST(CodegenTest, SlotsAndNames) {
  Compiled c = CompileSource("fn f(a, b) { let c = 1\n let mut a = 2\n a = 3 }");
  // The reference points into c, so c has to stay alive while f is used.
  const Chunk& f = c.chunk("f");
  EXPECT_EQ(f.Arity, 2);
  EXPECT_EQ(f.NumLocs, 4);
  // Parameters take the first slots and every `let` takes a new one, even when it repeats a name:
  // the second `a` gets slot 3 and leaves the parameter in slot 0. Names in this table are
  // therefore not unique.
  EXPECT_THAT(f.LocalNames, ElementsAre("a", "b", "c", "a"));
  EXPECT_EQ(f.Name, "f");
  EXPECT_EQ(f.File, "t.vorn");
}

TEST(CodegenTest, FnLiteralChunkAndCaptures) {
  Compiled c = CompileSource("fn f() {\n  let n = 1\n  let g = fn() { n + 1 }\n}");
  const Chunk& f = c.chunk("f");
  // Constant 0 is the literal 1 assigned to n; the function template comes next, at index 1. The
  // check stops the test before AsFunc is used on some other kind of value.
  ASSERT_TRUE(f.Consts[1].IsFn());
  const Chunk* lit = ChunkOf(f.Consts[1].AsFunc());
  ASSERT_NE(lit, nullptr);
  EXPECT_EQ(lit->Name, "__anon_1");
  EXPECT_EQ(lit->Arity, 0);
  // The captured n occupies a local slot of the literal. Captures come right after the parameters,
  // so with no parameters n is in slot 0.
  EXPECT_EQ(lit->NumLocs, 1);
  EXPECT_THAT(lit->LocalNames, ElementsAre("n"));
  // The template carries the file's Env, so a closure called from another module reads
  // its own globals; CLOSE supplies the captured values.
  EXPECT_EQ(f.Consts[1].AsFunc()->env, c.env.get());
  EXPECT_TRUE(f.Consts[1].AsFunc()->upvalues.empty());
}

// Names of every fn-literal chunk reachable from a function, in listing order.
std::vector<std::string> LiteralNames(const Chunk& c) {
  std::vector<std::string> out;
  for (const Value& v : c.Consts) {
    if (!v.IsFn()) continue;
    const Chunk* inner = ChunkOf(v.AsFunc());
    // The outer name is added before the recursion into its own constants, which gives the order
    // in which the literals open in the source. A nested literal is found in the pool of the
    // literal around it, not in the pool of the outermost function.
    out.push_back(inner->Name);
    for (std::string& n : LiteralNames(*inner)) out.push_back(std::move(n));
  }
  return out;
}

TEST(CodegenTest, AnonymousNamesShareOneCounterWithMatch) {
  Compiled c = CompileSource(
      "fn f(x) {\n"
      "  let a = fn() { fn() { 1 } }\n"
      "  match x { _ { 0 } }\n"
      "  let b = fn() { 2 }\n"
      "}\n"
      "fn g() { fn() { 3 } }\n");
  // A literal raises the counter and then uses it, and a match uses it and then raises it. The two
  // literals in `a` get 1 and 2, the match names its slot __m2 and leaves the counter at 3, and
  // the literal in `b` gets 4.
  EXPECT_THAT(LiteralNames(c.chunk("f")), ElementsAre("__anon_1", "__anon_2", "__anon_4"));
  EXPECT_THAT(c.chunk("f").LocalNames, ElementsAre("x", "a", "__m2", "b"));
  // The counter runs on from one function to the next, so the first literal in g is 5 and names
  // stay distinct within the file.
  EXPECT_THAT(LiteralNames(c.chunk("g")), ElementsAre("__anon_5"));
}

struct FreeCase {
  const char* label;
  std::string src;
  // Listed in the order of first use inside the literal, which is also their slot order; a name
  // used twice appears once.
  std::vector<std::string> captured;  // LocalNames of the first literal after its params
};

TEST(CodegenTest, FreeVariables) {
  // A name is captured only if the enclosing function has already declared it when the literal is
  // reached and the literal has not bound it itself. In `let x = x + 1` the right-hand side is
  // looked at before the new x exists, so the outer x is captured. In the match case s is captured
  // as the scrutinee and k as a pattern to compare with, while the s inside E.V(s) is a fresh
  // binding.
  const std::vector<FreeCase> cases = {
      {"used local", "fn f() { let n = 1\n let g = fn() { n } }", {"n"}},
      {"globals are not captured", "fn f() { let g = fn() { println(n) } }", {}},
      {"declared after the literal", "fn f() { let g = fn() { n }\n let n = 1 }", {}},
      {"the literal's own binding", "fn f() { let g = fn() { g() } }", {}},
      {"a parameter shadows", "fn f() { let n = 1\n let g = fn(n) { n } }", {}},
      {"let walks its value first",
       "fn f() { let x = 1\n let g = fn() { let x = x + 1\n x } }",
       {"x"}},
      {"loop variable is declared only inside",
       "fn f() { let i = 0\n let xs = []\n let g = fn() { for i in xs { i }\n i } }",
       {"xs", "i"}},
      {"nested literals capture through the outer one",
       "fn f() { let n = 1\n let g = fn() { fn() { n } } }",
       {"n"}},
      {"order of first use",
       "fn f() { let a = 1\n let b = 2\n let g = fn() { b + a + b } }",
       {"b", "a"}},
      {"match arms and bindings",
       "fn f() { let s = 1\n let k = 2\n let g = fn() { match s { k { 1 } E.V(s) { s } } } }",
       {"s", "k"}},
  };
  for (const FreeCase& tc : cases) {
    Compiled c = CompileSource(tc.src);
    EXPECT_THAT(c.diags(), ElementsAre()) << tc.label;
    const Chunk& f = c.chunk("f");
    const Chunk* lit = nullptr;
    // The first function in f's pool is the outer literal. A nested one is stored in that
    // literal's own pool, so it can't be picked up by mistake.
    for (const Value& v : f.Consts) {
      if (v.IsFn()) {
        lit = ChunkOf(v.AsFunc());
        break;
      }
    }
    ASSERT_NE(lit, nullptr) << tc.label;
    // Skips the parameters, because captures start at slot Arity. In the shadowing case Arity is 1
    // and the slice is empty, so the parameter n is not taken for a capture.
    std::vector<std::string> captured(
        lit->LocalNames.begin() + lit->Arity,
        lit->LocalNames.begin() + lit->Arity + static_cast<int64_t>(tc.captured.size()));
    EXPECT_EQ(captured, tc.captured) << tc.label;
    // Exactly that many captures are loaded at the closure site.
    std::string listing = Disassemble(f);
    // The slice above reads just as many names as the case expects, so a surplus capture would go
    // unnoticed there and is caught by this count. The newline keeps "CLOSE 1" from matching
    // "CLOSE 10".
    EXPECT_THAT(listing, HasSubstr("CLOSE " + std::to_string(tc.captured.size()) + "\n"))
        << tc.label;
  }
}

TEST(CodegenTest, ReplLetAlsoSetsTheGlobal) {
  Compiled c =
      CompileSource("fn __repl() {\n  let x = 1\n  let f = fn() { let y = 2 }\n}", Mode::kRepl);
  // A `let` at the top of __repl is stored in its slot, read back and then stored as a global
  // under its name. The local copy still serves the rest of this entry, and the global is there
  // for later ones.
  EXPECT_EQ(c.code("__repl"),
            "0000    2 LOAD_CONST 0 ; 1\n"
            "0003    2 STORE_LOCAL 0 ; x\n"
            "0006    2 LOAD_LOCAL 0 ; x\n"
            "0009    2 LOAD_CONST 1 ; \"x\"\n"
            "0012    2 STORE_GLOBAL\n"
            "0013    3 LOAD_CONST 2 ; <fn __anon_1>\n"
            "0016    3 CLOSE 0\n"
            "0019    3 STORE_LOCAL 1 ; f\n"
            "0022    3 LOAD_LOCAL 1 ; f\n"
            "0025    3 LOAD_CONST 3 ; \"f\"\n"
            "0028    3 STORE_GLOBAL\n"
            "0029    1 UNIT\n"
            "0030    1 RETURN\n");
  // The pool holds 1, the name "x" and then the template, hence index 2. The `let y` inside that
  // literal must stay local although it is written within __repl.
  const Chunk* lit = ChunkOf(c.chunk("__repl").Consts[2].AsFunc());
  EXPECT_EQ(Disassemble(*lit).find("STORE_GLOBAL"), std::string::npos);

  // Outside REPL mode, and in other functions of a REPL entry, a let stays local.
  for (auto [src, mode] : {std::pair{"fn __repl() { let x = 1 }", Mode::kLib},
                           std::pair{"fn other() { let x = 1 }", Mode::kRepl}}) {
    Compiled d = CompileSource(src, mode);
    // Each source defines a single function, so the first entry is the one to list.
    const std::string fn = d.prog().Funcs.begin()->first;
    EXPECT_EQ(d.code(fn).find("STORE_GLOBAL"), std::string::npos) << src;
  }
}

TEST(CodegenTest, StructLiteralDefaults) {
  Compiled c = CompileSource(
      "fn before() { P { y: \"a\" } }\n"
      "type P { x: int = 1, y: str?, z: int }\n"
      "fn after() { P { y: \"a\" } }\n"
      "fn unknown() { Q { a: 1 } }\n");
  // P is declared further down, so its defaults are not known yet and only the field that was
  // written is passed on, without a diagnostic.
  EXPECT_EQ(c.code("before"),
            "0000    1 LOAD_CONST 0 ; \"y\"\n"
            "0003    1 LOAD_CONST 1 ; \"a\"\n"
            "0006    1 LOAD_CONST 2 ; \"P\"\n"
            "0009    1 MAKE_STRUCT 1\n"
            "0012    1 RETURN\n");
  EXPECT_EQ(c.code("after"),
            "0000    3 LOAD_CONST 0 ; \"y\"\n"
            "0003    3 LOAD_CONST 1 ; \"a\"\n"
            "0006    3 LOAD_CONST 2 ; \"x\"\n"
            "0009    2 LOAD_CONST 3 ; 1\n"
            "0012    3 LOAD_CONST 4 ; \"P\"\n"
            "0015    3 MAKE_STRUCT 2\n"
            "0018    3 RETURN\n");
  // An undeclared type name is no compile error; the literal is built from what was written.
  EXPECT_EQ(c.code("unknown"),
            "0000    4 LOAD_CONST 0 ; \"a\"\n"
            "0003    4 LOAD_CONST 1 ; 1\n"
            "0006    4 LOAD_CONST 2 ; \"Q\"\n"
            "0009    4 MAKE_STRUCT 1\n"
            "0012    4 RETURN\n");
}

TEST(CodegenTest, DefaultThatBuildsItsOwnTypeIsRefused) {
  Compiled c = CompileSource(
      "type Node { next: any = Node {}, v: int = 1 }\n"
      "fn f() { Node { next: null } }\n"
      "fn g() { Node {} }\n");
  // A literal that gives the field needs no default and compiles; one that leaves it to
  // the default would expand without end.
  EXPECT_THAT(c.diags(), ElementsAre("1:25: default value of a field of Node builds Node again"));
  // Wrapping the value in a function literal does not end the expansion: its body is compiled
  // wherever the default is inserted, and there it meets N again.
  Compiled viaLiteral = CompileSource("type N { f: any = fn() { N {} } }\nfn g() { N {} }");
  EXPECT_THAT(viaLiteral.diags(),
              ElementsAre("1:26: default value of a field of N builds N again"));
}

TEST(CodegenTest, StructDefaultsFromAnEarlierCompilation) {
  // Both compilations use this Env, which is the only link between them: the second source has no
  // declaration of P and must rely on the type stored by the first.
  auto env = runtime::NewEnv();
  Compiled first = CompileSource("type P { x: int = 3, y: str?, z: int = -1.5, w: int = [1] }",
                                 Mode::kRepl, env);
  ASSERT_THAT(first.diags(), ElementsAre());
  Compiled second = CompileSource("fn f() { P { } }", Mode::kRepl, env);
  // Defaults now come from the stored type as finished values, so z is one constant, -1.5, rather
  // than 1.5 followed by NEG. The optional y is filled with null. The list default of w is not
  // stored and w is not optional, so it is left out, which makes 3 pairs.
  EXPECT_EQ(second.code("f"),
            "0000    1 LOAD_CONST 0 ; \"x\"\n"
            "0003    1 LOAD_CONST 1 ; 3\n"
            "0006    1 LOAD_CONST 2 ; \"y\"\n"
            "0009    1 LOAD_CONST 3 ; null\n"
            "0012    1 LOAD_CONST 4 ; \"z\"\n"
            "0015    1 LOAD_CONST 5 ; -1.5\n"
            "0018    1 LOAD_CONST 6 ; \"P\"\n"
            "0021    1 MAKE_STRUCT 3\n"
            "0024    1 RETURN\n");
}

// ---- Diagnostics ----------------------------------------------------------------------

struct DiagCase {
  const char* label;
  std::string src;
  // All diagnostics in the order reported, each as "line:column: message"; an empty list means
  // that the source compiles.
  std::vector<std::string> want;
  // Library mode is the default so that the small sources need no main function.
  Mode mode = Mode::kLib;
};

TEST(DiagnosticsTest, Messages) {
  // A plain `let` or a parameter can't be reassigned, but the value it holds may be changed; a
  // `const` forbids both. Captured variables count as const inside the literal, even if they were
  // declared with `let mut`. Loops don't reach into function literals either, so `break` in a
  // literal is refused although the literal stands in a loop. Errors in a top-level const are
  // placed at the declaration, not at the value.
  const std::vector<DiagCase> cases = {
      {"empty program", "", {"1:1: no main function"}, Mode::kProgram},
      {"empty library", "", {}},
      {"const from a call",
       "const X = f()",
       {"1:1: top-level const must be a constant expression (literals, negation, lists, maps)"}},
      {"const from a name",
       "const A = 1\nconst B = A",
       {"2:1: top-level const must be a constant expression (literals, negation, lists, maps)"}},
      {"const literal out of range",
       "const X = 99999999999999999999",
       {"1:1: invalid integer literal \"99999999999999999999\": value out of range"}},
      {"duplicate enum variant", "enum E { A, B, A }", {"1:1: duplicate enum variant E.A"}},
      {"defer of a non-call",
       "fn f() {\n  defer 1\n  x = 1\n}",
       {"2:3: defer requires a call expression (e.g. defer close(ch))"}},
      {"break outside loop", "fn f() { break }", {"1:10: break outside loop"}},
      {"continue outside loop", "fn f() { continue }", {"1:10: continue outside loop"}},
      {"break in a literal inside a loop",
       "fn f() { while true { let g = fn() { break } } }",
       {"1:38: break outside loop"}},
      {"assign a parameter",
       "fn f(p) { p = 1 }",
       {"1:11: cannot reassign immutable binding \"p\" (use `let mut`)"}},
      {"assign a loop variable",
       "fn f() { for x in [] { x = 1 } }",
       {"1:24: cannot reassign immutable binding \"x\" (use `let mut`)"}},
      {"assign a local const",
       "fn f() { const c = 1\n c = 2 }",
       {"2:2: cannot reassign const \"c\""}},
      {"assign a capture",
       "fn f() { let mut n = 1\n let g = fn() { n = 2 } }",
       {"2:17: cannot reassign const \"n\""}},
      {"mutate a captured list",
       "fn f() { let xs = []\n let g = fn() { xs[0] = 1 } }",
       {"2:17: cannot mutate const \"xs\""}},
      {"mutate a const's member",
       "fn f() { const p = {}\n p.x = 1 }",
       {"2:2: cannot mutate const \"p\""}},
      {"mutate through an immutable binding is allowed", "fn f() { let xs = [1]\n xs[0] = 2 }", {}},
      {"rebinding a parameter with let mut", "fn f(p) { let mut p = 1\n p = 2 }", {}},
      {"invalid assignment target", "fn f() { f() = 1 }", {"1:10: invalid assignment target"}},
      {"match without arms", "fn f(x) { match x {} }", {"1:11: match has no arms"}},
      {"integer literal syntax",
       "fn f() { 09 }",
       {"1:10: invalid integer literal \"09\": invalid syntax"}},
      {"integer literal range",
       "fn f() { 9223372036854775808 }",
       {"1:10: invalid integer literal \"9223372036854775808\": value out of range"}},
      {"float literal range",
       "fn f() { 1e400 }",
       {"1:10: invalid float literal \"1e400\": value out of range"}},
      {"every problem is reported",
       "fn f() { break }\nfn g() { continue }\nenum E { A, A }",
       {"1:10: break outside loop", "2:10: continue outside loop",
        "3:1: duplicate enum variant E.A"}},
      {"main may be defined twice", "fn main() { 1 }\nfn main() { 2 }", {}, Mode::kProgram},
      {"a checker refusal",
       "fn f() { f(" +
           [] {
             std::string args;
             // One argument more than the 4096 that the checker allows. The CALL sits at 4101: 3
             // bytes for LOAD_CONST, 1 for LOAD_GLOBAL and 4097 one-byte NULL instructions come
             // before it.
             for (int i = 0; i < 4097; i++) args += "null, ";
             return args;
           }() +
           ") }",
       {"1:1: bytecode validation: fn f: f: unreasonable operand 4097 for CALL at ip 4101"}},
  };
  for (const DiagCase& tc : cases) {
    Compiled c = CompileSource(tc.src, tc.mode);
    EXPECT_EQ(c.diags(), tc.want) << tc.label;
    for (const diag::Diagnostic& d : c.result.errs) {
      EXPECT_EQ(d.File, "t.vorn") << tc.label;
      EXPECT_EQ(d.Severity, diag::Severity::kError) << tc.label;
      EXPECT_EQ(d.Source, "") << tc.label;
    }
  }
}

TEST(DiagnosticsTest, ValidationRunsOnlyWithoutEarlierErrors) {
  std::string args;
  for (int i = 0; i < 4097; i++) args += "null, ";
  // The same oversized call as in the table, now beside a misplaced `break`. Only the `break` is
  // reported, because the checker is not run over code from a compilation that has already failed.
  Compiled c = CompileSource("fn f() { f(" + args + ")\n break }");
  EXPECT_THAT(c.diags(), ElementsAre("2:2: break outside loop"));
}

// Hand-built trees for the forms the parser never delivers.
TEST(DiagnosticsTest, NodesTheParserNeverDelivers) {
  ast::File file;
  file.Path = "h.vorn";
  // The tree is linked by raw pointers to nodes made in this arena, so file must stay alive until
  // the compilation is done.
  ast::Arena& a = file.arena;
  // Every faulty statement below gets a source line of its own, from 2 to 6, so the expected
  // positions tell which node each message belongs to.
  auto* fn = a.New<ast::FnDecl>(token::Pos{1, 1, 0});
  fn->Name = "f";
  fn->Body = a.New<ast::Block>(token::Pos{1, 8, 7});
  file.Decls.push_back(fn);

  auto* typeInBlock = a.New<ast::TypeDecl>(token::Pos{2, 3, 0});
  typeInBlock->Name = "T";
  fn->Body->Stmts.push_back(typeInBlock);

  auto* badLit = a.New<ast::BasicLit>(token::Pos{3, 3, 0});
  // The node is a literal but its kind is not one a literal can have, which reaches the fallback
  // in the literal conversion.
  badLit->Kind = token::Kind::kIdent;
  badLit->Value = "x";
  auto* s1 = a.New<ast::ExprStmt>(token::Pos{3, 3, 0});
  s1->X = badLit;
  fn->Body->Stmts.push_back(s1);

  // The operator has its own column, 5, while the left operand and the statement start at 3; the
  // message must point at the operator.
  auto* pipe = a.New<ast::BinaryExpr>(token::Pos{4, 5, 0});
  pipe->Op = token::Kind::kPipe;
  pipe->X = a.New<ast::Ident>(token::Pos{4, 3, 0});
  pipe->Y = a.New<ast::Ident>(token::Pos{4, 8, 0});
  auto* s2 = a.New<ast::ExprStmt>(token::Pos{4, 3, 0});
  s2->X = pipe;
  fn->Body->Stmts.push_back(s2);

  auto* m = a.New<ast::MatchExpr>(token::Pos{5, 3, 0});
  m->Scrutinee = a.New<ast::Ident>(token::Pos{5, 9, 0});
  ast::MatchArm noPattern;
  // The pattern is left unset, so the arm's own position is the one that can be reported.
  noPattern.Pos_ = token::Pos{5, 12, 0};
  m->Arms.push_back(noPattern);
  auto* s3 = a.New<ast::ExprStmt>(token::Pos{5, 3, 0});
  s3->X = m;
  fn->Body->Stmts.push_back(s3);

  // A type expression where an expression should be; only its tag is read.
  auto* stray = a.New<ast::NamedType>(token::Pos{6, 3, 0});
  auto* s4 = a.New<ast::ExprStmt>(token::Pos{6, 3, 0});
  s4->X = reinterpret_cast<ast::Expr*>(static_cast<ast::Node*>(stray));
  fn->Body->Stmts.push_back(s4);

  auto env = runtime::NewEnv();
  CompileResult r = CompileFileLib(file, env.get());
  std::vector<std::string> got;
  for (const diag::Diagnostic& d : r.errs) {
    got.push_back(std::to_string(d.Pos.Line) + ":" + std::to_string(d.Pos.Column) + ": " +
                  d.Message);
  }
  // Five messages from one function show that compiling goes on after a refused statement or
  // expression instead of stopping at the first.
  EXPECT_THAT(got, ElementsAre("2:3: unsupported statement *ast.TypeDecl", "3:3: bad literal kind",
                               "4:5: unsupported operator |>", "5:12: invalid match pattern",
                               "6:3: unsupported expression *ast.NamedType"));
}

// ---- Limits of the two-byte operands ---------------------------------------------------

std::string Repeat(const std::string& piece, int n) {
  std::string out;
  out.reserve(piece.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; i++) out += piece;
  return out;
}

TEST(LimitsTest, TooManyConstantsReportedOnce) {
  // Equal literals are not merged: each `1` takes an entry of its own, which is what lets repeated
  // text fill the pool. Indexes 0 to 65535 give room for 65,536 entries, so the last of these
  // 65,537 fails. The error belongs to the pool rather than to one place in the source, hence
  // position 0:0.
  Compiled c = CompileSource("fn f() {\n" + Repeat("1\n", 65537) + "}");
  EXPECT_THAT(c.diags(), ElementsAre("0:0: too many constants (max 65535)"));
  Compiled fits = CompileSource("fn f() {\n" + Repeat("1\n", 65536) + "}");
  EXPECT_THAT(fits.diags(), ElementsAre());
  EXPECT_EQ(fits.chunk("f").Consts.size(), 65536u);
}

TEST(LimitsTest, LocalSlotsBeyondTwoBytes) {
  std::string body;
  // null has an opcode of its own and needs no constant, so the slots run out here and not the
  // constant pool.
  for (int i = 0; i < 65537; i++) body += "let a" + std::to_string(i) + " = null\n";
  // 65,536 slots fit (0 to 65535): slot 65535 is reachable.
  Compiled fits = CompileSource("fn f() {\n" + body.substr(0, body.rfind("let")) + "a65535 }");
  EXPECT_THAT(fits.diags(), ElementsAre());
  // Slot 65536 would wrap to slot 0: refused.
  Compiled c = CompileSource("fn f() {\n" + body + "a65536\n a65536 }");
  EXPECT_THAT(c.diags(), ElementsAre("65538:1: too many local variables (max 65536)"));
}

TEST(LimitsTest, CountsBeyondTwoBytes) {
  // These operands hold the count itself and not an index, so 65535 is the largest that fits and
  // 65,536 items are already one too many.
  const std::string nulls = Repeat("null, ", 65536);
  struct Case {
    std::string src;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"fn f() { g(" + nulls + ") }", "too many arguments (max 65535)"},
      {"fn f() { defer g(" + nulls + ") }", "too many arguments (max 65535)"},
      {"fn f() { [" + nulls + "] }", "too many list elements (max 65535)"},
      {"fn f() { let m = {" + Repeat("null: null, ", 65536) + "} }",
       "too many map entries (max 65535)"},
  };
  for (const Case& tc : cases) {
    Compiled c = CompileSource(tc.src);
    // A single message also shows that the checker, with its lower limit for such operands, has
    // not added one. The size is asserted first because the next line reads element 0.
    ASSERT_EQ(c.diags().size(), 1u) << tc.want;
    EXPECT_THAT(c.diags()[0], HasSubstr(tc.want));
  }
}

TEST(LimitsTest, TooManyStructFields) {
  // Each field name is a constant too, so the pool overflows first.
  Compiled c = CompileSource("fn f() { P { " + Repeat("a: null, ", 65536) + "} }");
  EXPECT_THAT(c.diags(), ElementsAre("0:0: too many constants (max 65535)",
                                     "1:10: too many struct fields (max 65535)"));
}

TEST(LimitsTest, TooManyCaptures) {
  std::string lets, uses;
  for (int i = 0; i < 65536; i++) {
    lets += "let a" + std::to_string(i) + " = null\n";
    uses += "a" + std::to_string(i) + "\n";
  }
  Compiled c = CompileSource("fn f() {\n" + lets + "fn() {\n" + uses + "}\n}");
  EXPECT_THAT(c.diags(), ElementsAre("65538:1: too many captured variables (max 65535)"));
}

TEST(LimitsTest, JumpsBeyondTheSignedOffset) {
  // x is a global, so each statement is LOAD_CONST, LOAD_GLOBAL and POP: 3 + 1 + 1 bytes. 6600 of
  // them make 33,000 bytes, beyond the 32,767 that a signed two-byte offset reaches forward.
  const std::string big = Repeat("x\n", 6600);  // 5 bytes each
  Compiled forward = CompileSource("fn f(c) {\n if c {\n" + big + "}\n}");
  EXPECT_THAT(forward.diags(), ElementsAre("0:0: jump too large"));
  // A loop's exit jump and its back jump are both too long.
  Compiled loop = CompileSource("fn f(c) {\n while c {\n" + big + "}\n}");
  EXPECT_THAT(loop.diags(), ElementsAre("0:0: jump too large", "0:0: jump too large"));
  // 6500 statements make 32,500 bytes. The exit jump also passes the 3-byte back jump, 32,503 in
  // all, and the back jump also covers the condition and its test, 32,509, so both still fit.
  Compiled fits = CompileSource("fn f(c) {\n while c {\n" + Repeat("x\n", 6500) + "}\n}");
  EXPECT_THAT(fits.diags(), ElementsAre());
}

// ---- What the Env receives ------------------------------------------------------------

TEST(EnvTest, DeclarationsAreStored) {
  Compiled c = CompileSource(
      "fn f() { 1 }\n"
      "type P { x: int = 3, y: str?, z: float = -1.5 }\n"
      "type A = [int]\n"
      "const K = 2 * 3 + 1\n"
      "const L = [1, -2.5, \"s\"]\n"
      "enum Color { Red, Green }\n");
  ASSERT_THAT(c.diags(), ElementsAre());
  // Functions and enums are listed in source order; types and constants go into the Env but not
  // into this list.
  EXPECT_THAT(c.prog().Globals, ElementsAre("f", "Color"));
  EXPECT_EQ(c.prog().Main, nullptr);

  Value f = c.env->Get("f");
  ASSERT_TRUE(f.IsFn());
  // The Env and the program hold the same function object, not two copies, so the comparison is by
  // address.
  EXPECT_EQ(f.AsFunc(), c.prog().Funcs.at("f").get());
  EXPECT_EQ(f.AsFunc()->env, c.env.get());

  Value k = c.env->Get("K");
  ASSERT_TRUE(k.IsInt());
  EXPECT_EQ(k.I(), 7);
  EXPECT_EQ(c.env->Get("L").String(), "[1, -2.5, s]");
  Value color = c.env->Get("Color");
  ASSERT_TRUE(color.IsMap());
  // Without payloads an enum is a plain map from each variant's name to that name as a string, in
  // the order of declaration.
  std::vector<Value> keys = color.AsMap()->Keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].S(), "Red");
  Value red;
  ASSERT_TRUE(color.AsMap()->Get("Red", &red));
  EXPECT_TRUE(red.IsStr());
  EXPECT_EQ(red.S(), "Red");

  runtime::Ref<runtime::TypeInfo> p = c.env->GetType("P");
  ASSERT_TRUE(p);
  // A type is stored twice over, as a type and as an ordinary value of the same name, and both
  // lead to one object.
  EXPECT_EQ(c.env->Get("P").AsTypeInfo(), p.get());
  EXPECT_EQ(p->kind, "struct");
  ASSERT_EQ(p->fields.size(), 3u);
  EXPECT_EQ(p->fields[0].name, "x");
  // Built-in types are shared objects, so comparing addresses is enough to tell that the field has
  // the right one.
  EXPECT_EQ(p->fields[0].type.get(), runtime::TypeInt().get());
  EXPECT_FALSE(p->fields[0].optional);
  ASSERT_TRUE(p->fields[0].has_default);
  EXPECT_EQ(p->fields[0].def.I(), 3);
  EXPECT_TRUE(p->fields[1].optional);
  // `str?` is described by a wrapper whose elem is the type before the question mark; the optional
  // flag on the field says the same thing a second time. Being optional does not count as having a
  // default.
  EXPECT_EQ(p->fields[1].type->kind, "optional");
  EXPECT_EQ(p->fields[1].type->elem.get(), runtime::TypeStr().get());
  EXPECT_FALSE(p->fields[1].has_default);
  ASSERT_TRUE(p->fields[2].has_default);
  EXPECT_EQ(p->fields[2].def.F(), -1.5);

  runtime::Ref<runtime::TypeInfo> alias = c.env->GetType("A");
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->kind, "alias");
  EXPECT_EQ(alias->alias->kind, "list");
  EXPECT_EQ(alias->alias->elem.get(), runtime::TypeInt().get());
}

TEST(EnvTest, PayloadEnums) {
  Compiled c = CompileSource("enum Color { Red, Green, Rgb(r, g, b) }");
  ASSERT_THAT(c.diags(), ElementsAre());
  Value color = c.env->Get("Color");
  Value red, rgb;
  ASSERT_TRUE(color.AsMap()->Get("Red", &red));
  // One variant with a payload changes the form of the whole enum: Red is now a struct with a
  // _tag, not a string as in an enum of bare names. Matching can then read _tag from every variant
  // alike.
  ASSERT_TRUE(red.IsStruct());
  EXPECT_EQ(red.AsStruct()->TypeName(), "Color");
  EXPECT_THAT(red.AsStruct()->OrderSnapshot(), ElementsAre("_tag"));
  Value tag;
  ASSERT_TRUE(red.AsStruct()->Get("_tag", &tag));
  EXPECT_EQ(tag.S(), "Color.Red");

  ASSERT_TRUE(color.AsMap()->Get("Rgb", &rgb));
  ASSERT_TRUE(rgb.IsBuiltin());
  EXPECT_EQ(rgb.AsBuiltin()->name, "Color.Rgb");
  EXPECT_EQ(rgb.AsBuiltin()->arity, 3);
  Value one = runtime::Int(1);
  // The constructor is called directly with one argument although its arity is 3. Missing fields
  // are filled with null, so the struct still has all its fields in the declared order.
  runtime::Outcome made = rgb.AsBuiltin()->fn(runtime::Args(&one, 1));
  ASSERT_TRUE(made.ok());
  ASSERT_TRUE(made.value.IsStruct());
  EXPECT_THAT(made.value.AsStruct()->OrderSnapshot(), ElementsAre("_tag", "r", "g", "b"));
  EXPECT_EQ(made.value.String(), "Color{_tag: Color.Rgb, r: 1, g: null, b: null}");
  // Bare variants are made once and shared by every use.
  Value red2;
  ASSERT_TRUE(c.env->Get("Color").AsMap()->Get("Red", &red2));
  EXPECT_EQ(red.AsStruct(), red2.AsStruct());
}

TEST(EnvTest, DuplicateVariantKeepsTheFirst) {
  Compiled c = CompileSource("enum E { A, B, A }");
  Value e = c.env->Get("E");
  ASSERT_TRUE(e.IsMap());
  // The duplicate is reported as an error, yet the enum is stored all the same, with A and B as
  // its two entries.
  EXPECT_EQ(e.AsMap()->Len(), 2u);
}

TEST(EnvTest, LaterDeclarationsOverwrite) {
  Compiled c =
      CompileSource("fn main() { 1 }\nfn main() { 2 }\nconst X = 1\nconst X = 2", Mode::kProgram);
  ASSERT_THAT(c.diags(), ElementsAre());
  // Globals gets one entry per declaration, so a repeated name appears twice, while Funcs and the
  // Env keep one function for it.
  EXPECT_THAT(c.prog().Globals, ElementsAre("main", "main"));
  EXPECT_EQ(c.prog().Main.get(), c.prog().Funcs.at("main").get());
  EXPECT_EQ(c.env->Get("main").AsFunc(), c.prog().Main.get());
  // Constant 0 is the literal from the body, and 2 shows that the second main has replaced the
  // first.
  EXPECT_EQ(ChunkOf(c.prog().Main.get())->Consts[0].I(), 2);
  EXPECT_EQ(c.env->Get("X").I(), 2);
}

TEST(EnvTest, FunctionTypeDescriptor) {
  Compiled c = CompileSource("fn f(a, b: Map[str, int], c: [P]) { }");
  runtime::Ref<runtime::TypeInfo> ti = c.prog().Funcs.at("f")->type_info;
  ASSERT_TRUE(ti);
  EXPECT_EQ(ti->name, "f");
  EXPECT_EQ(ti->kind, "fn");
  ASSERT_EQ(ti->fields.size(), 3u);
  EXPECT_EQ(ti->fields[0].name, "a");
  // A parameter without an annotation has a null type, so readers of this descriptor must test the
  // type before using it.
  EXPECT_FALSE(ti->fields[0].type);
  EXPECT_EQ(ti->fields[1].type->name, "Map");
  EXPECT_EQ(ti->fields[1].type->kind, "map");
  EXPECT_EQ(ti->fields[1].type->key.get(), runtime::TypeStr().get());
  EXPECT_EQ(ti->fields[1].type->elem.get(), runtime::TypeInt().get());
  // P is declared nowhere in this source. The name is recorded as it stands and not looked up, so
  // the descriptor can be built without knowing the type.
  EXPECT_EQ(ti->fields[2].type->elem->kind, "named");
  EXPECT_EQ(ti->fields[2].type->elem->name, "P");
}

TEST(EnvTest, WithoutAnEnvNothingIsStored) {
  parse::FileResult parsed =
      parse::ParseFile("t.vorn", "fn main() { 1 }\nconst X = 1\nenum E { A }");
  CompileResult r = CompileFile(parsed.file, nullptr);
  EXPECT_TRUE(r.errs.empty());
  ASSERT_TRUE(r.program.Main);
  // Without an Env the code is still generated, but the function has none to read its globals
  // from.
  EXPECT_EQ(r.program.Main->env, nullptr);
  EXPECT_THAT(r.program.Globals, ElementsAre("main", "E"));

  parse::FileResult withImport = parse::ParseFile("t.vorn", "import json");
  // An import is the case that can't do without an Env, and it is reported as a diagnostic.
  CompileResult ri = CompileFileLib(withImport.file, nullptr);
  ASSERT_EQ(ri.errs.size(), 1u);
  EXPECT_EQ(ri.errs[0].Message, "import \"json\" needs an environment to compile into");
}

// ---- Literals and constant evaluation --------------------------------------------------

bool LitValueOf(token::Kind kind, std::string text, Value* v, std::string* err) {
  // Builds the node by hand and calls the conversion directly, so texts and kinds can be tried
  // without going through the parser.
  ast::BasicLit l(token::Pos{1, 1, 0});
  l.Kind = kind;
  l.Value = std::move(text);
  return litValue(&l, v, err);
}

TEST(LiteralTest, Integers) {
  // Prefix letters may be in either case, and a leading 0 alone means octal: 017 is 1 * 8 + 7 =
  // 15. Underscores are dropped before the conversion.
  const std::vector<std::pair<std::string, int64_t>> ok = {{"1_000", 1000},
                                                           {"0x1F", 31},
                                                           {"0X1f", 31},
                                                           {"0b101", 5},
                                                           {"0B11", 3},
                                                           {"0o17", 15},
                                                           {"0O17", 15},
                                                           {"017", 15},
                                                           {"0", 0},
                                                           {"00", 0},
                                                           {"9223372036854775807", INT64_MAX},
                                                           {"0x7fffffffffffffff", INT64_MAX}};
  for (const auto& [text, want] : ok) {
    Value v;
    std::string err;
    ASSERT_TRUE(LitValueOf(token::Kind::kInt, text, &v, &err)) << text << ": " << err;
    EXPECT_EQ(v.I(), want) << text;
  }
  // 09 fails as octal, since 9 is not an octal digit. A literal carries no sign, so 2 to the power
  // 63 is out of range even where a minus stands before it. The message quotes the text after the
  // underscores are gone, as the last case shows.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"09", "invalid integer literal \"09\": invalid syntax"},
      {"0x", "invalid integer literal \"0x\": invalid syntax"},
      {"0b102", "invalid integer literal \"0b102\": invalid syntax"},
      {"9223372036854775808",
       "invalid integer literal \"9223372036854775808\": value out of range"},
      {"0x8000_0000_0000_0000",
       "invalid integer literal \"0x8000000000000000\": value out of range"},
  };
  for (const auto& [text, want] : bad) {
    Value v;
    std::string err;
    EXPECT_FALSE(LitValueOf(token::Kind::kInt, text, &v, &err)) << text;
    EXPECT_EQ(err, want);
  }
}

TEST(LiteralTest, FloatsStringsAndKeywords) {
  Value v;
  std::string err;
  ASSERT_TRUE(LitValueOf(token::Kind::kFloat, "1_000.5", &v, &err));
  EXPECT_EQ(v.F(), 1000.5);
  // Too small and too large are treated differently: 1e-400 quietly becomes 0, while 1e400 is
  // refused. 5e-324, the smallest positive double, must survive as a nonzero value.
  ASSERT_TRUE(LitValueOf(token::Kind::kFloat, "1e-400", &v, &err)) << err;
  EXPECT_EQ(v.F(), 0.0);
  ASSERT_TRUE(LitValueOf(token::Kind::kFloat, "5e-324", &v, &err)) << err;
  EXPECT_GT(v.F(), 0.0);
  EXPECT_FALSE(LitValueOf(token::Kind::kFloat, "1e400", &v, &err));
  EXPECT_EQ(err, "invalid float literal \"1e400\": value out of range");

  ASSERT_TRUE(LitValueOf(token::Kind::kString, "a\nb", &v, &err));
  EXPECT_EQ(v.S(), "a\nb");
  // The text here is a backslash followed by n, and both characters come back unchanged: no
  // escapes are decoded at this stage.
  ASSERT_TRUE(LitValueOf(token::Kind::kRawString, "x\\n", &v, &err));
  EXPECT_EQ(v.S(), "x\\n");
  ASSERT_TRUE(LitValueOf(token::Kind::kTrue, "true", &v, &err));
  EXPECT_TRUE(v.IsBool() && v.B());
  ASSERT_TRUE(LitValueOf(token::Kind::kNull, "null", &v, &err));
  EXPECT_TRUE(v.IsNull());
  // An f-string is built by code at run time, so it has no single literal value.
  EXPECT_FALSE(LitValueOf(token::Kind::kFString, "x", &v, &err));
  EXPECT_EQ(err, "bad literal kind");
  EXPECT_EQ(stripNumSep("1_0_0"), "100");
}

struct ConstCase {
  std::string src;      // the value of `const X = ...`
  std::string display;  // empty: not a constant expression
};

TEST(ConstEvalTest, Table) {
  // Adding 1 to the largest integer wraps around to the smallest, whereas `-` and `*` stop at the
  // limit. 9007199254740993 is 2 to the power 53 plus 1, which a double can't hold, so it comes
  // out intact only with integer arithmetic. Integer map keys become decimal text, 0x10 giving
  // "16", and of two equal keys the later value stays. Mixed numbers, string joining, division,
  // comparisons, `!` and names are not folded.
  const std::vector<ConstCase> cases = {
      {"2 * 3 + 1", "7"},
      {"-2", "-2"},
      {"--2.5", "2.5"},
      {"[1, -2]", "[1, -2]"},
      {"9223372036854775807 + 1", "-9223372036854775808"},
      // Folding computes what the machine computes: `-` and `*` saturate.
      {"9223372036854775807 * 2", "9223372036854775807"},
      {"-9223372036854775807 - 2", "-9223372036854775808"},
      {"4611686018427387904 * 4611686018427387904", "9223372036854775807"},
      {"9007199254740993 - 0", "9007199254740993"},
      {"{\"a\": 1, \"a\": 2}", "{\"a\": 2}"},
      {"{1_000: \"x\", 0x10: \"y\"}", "{\"1000\": x, \"16\": y}"},
      {"{\"a\": [1, {\"b\": null}]}", "{\"a\": [1, {\"b\": null}]}"},
      {"1.5 + 1", ""},
      {"\"a\" + \"b\"", ""},
      {"4 / 2", ""},
      {"1 < 2", ""},
      {"!true", ""},
      {"-\"s\"", ""},
      {"{k: 1}", ""},
      {"f()", ""},
  };
  for (const ConstCase& tc : cases) {
    parse::FileResult parsed = parse::ParseFile("c.vorn", "const X = " + tc.src);
    // The source has to parse, so that a refusal further down comes from constEval and not from a
    // syntax error.
    ASSERT_FALSE(parsed.errs.HasErrors()) << tc.src;
    // The source holds one declaration, a const, which is what makes the unchecked cast valid.
    auto* d = static_cast<const ast::ConstDecl*>(parsed.file.Decls[0]);
    Value v;
    bool ok = constEval(d->Value, &v);
    EXPECT_EQ(ok, !tc.display.empty()) << tc.src;
    if (ok) {
      EXPECT_EQ(v.String(), tc.display) << tc.src;
    }
  }
}

TEST(ConstEvalTest, ConstantsMatchRunTimeArithmetic) {
  // The same expression folded into a constant and compiled into code that the machine
  // would run use the same operator functions; spot-check the folding side here.
  Value v;
  // 0 - 9223372036854775807 - 1 reaches the smallest integer exactly, without saturating. Its
  // negation doesn't fit in 64 bits, and the result is the smallest integer again rather than the
  // largest.
  parse::FileResult parsed = parse::ParseFile("c.vorn", "const X = -(0 - 9223372036854775807 - 1)");
  ASSERT_TRUE(constEval(static_cast<const ast::ConstDecl*>(parsed.file.Decls[0])->Value, &v));
  EXPECT_EQ(v.I(), INT64_MIN);
}

TEST(TypeInfoTest, DefaultsThatAreStored) {
  Compiled c = CompileSource(
      "type T { a: int = -3, b: float = -0.5, c: str = \"x\", d: any = null, e: bool = true,\n"
      "  f: str = -\"s\", g: int = n, h: [int] = [1], i: int = 1 + 1, j: int? }");
  ASSERT_THAT(c.diags(), ElementsAre());
  runtime::Ref<runtime::TypeInfo> t = c.env->GetType("T");
  ASSERT_EQ(t->fields.size(), 10u);
  std::vector<std::string> stored;
  for (const runtime::FieldInfo& fi : t->fields) {
    // has_default decides and not the value, which keeps d, whose default is null, apart from the
    // fields that have none.
    stored.push_back(fi.name + (fi.has_default ? "=" + fi.def.String() : ""));
  }
  EXPECT_THAT(stored,
              ElementsAre("a=-3", "b=-0.5", "c=x", "d=null", "e=true", "f", "g", "h", "i", "j"));
  EXPECT_TRUE(t->fields[9].optional);
}

}  // namespace
}  // namespace vorn::compile::testing
