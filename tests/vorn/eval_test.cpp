/*
 * Checks how an entry's text is classified as a program, an expression or statements, and what
 * evaluating such entries gives. The evaluation tests each create their own Captured context and
 * pass entries to its Eval, which returns an Outcome with a value and an error. Bindings and
 * captured output build up in that context, so the order of entries within a test matters.
 * Failures are told apart by the type of the error: diagnostics with positions, a plain runtime
 * message, or an exit signal.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_util.h"
#include "vorn/vorn.h"

namespace vorn {
namespace {

using runtime::Outcome;
using testing::Captured;

// Keywords must be whole words, so "fnord()" is no declaration. A lone let is not enough, but a fn
// at the start of the line after it is; the indented fn after "x" does not count.
TEST(Classifier, LooksLikeProgram) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"fn f() {}", true},
      {"  type P { x: int }", true},
      {"import json", true},
      {"use json", true},
      {"const X = 1", true},
      {"pub fn f() {}", true},
      {"let x = 1\nfn f() {}", true},
      {"fnord()", false},
      {"1 + 2", false},
      {"let x = 1", false},
      {"x\n fn f() {}", false},
  };
  for (const Case& c : cases) EXPECT_EQ(looksLikeProgram(c.text), c.want) << c.text;
}

// A statement keyword at the start of a later line also rules an expression out, as in "a\nlet b =
// 1", and so does := inside parentheses. Plain assignment such as "y = 3" still passes, and
// "letter" shows that let must be a whole word.
TEST(Classifier, IsLikelyExpr) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"1 + 2", true},          {"let x = 1", false},     {"let\tx = 1", false},
      {"mut x = 1", false},     {"if x { 1 }", false},    {"for x in xs {}", false},
      {"while true {}", false}, {"return 1", false},      {"say 1", false},
      {"x := 5", false},        {"f(x := 1)", false},     {"a\nb", true},
      {"a\nlet b = 1", false},  {"1\nif true {}", false}, {"y = 3", true},
      {"letter", true},         {"  x  ", true},
  };
  for (const Case& c : cases) EXPECT_EQ(isLikelyExpr(c.text), c.want) << c.text;
}

TEST(Eval, EmptyEntryIsUnit) {
  Captured c;
  for (const char* entry : {"", "   ", "\n\t "}) {
    Outcome o = c.ctx.Eval(entry);
    EXPECT_EQ(o.err, nullptr);
    EXPECT_TRUE(o.value.IsUnit()) << entry;
  }
}

TEST(Eval, ExpressionsAndStatementsShareTheEnvironment) {
  Captured c;
  // Steps build on each other: x is 5, so x * 2 gives 10 and sq(x) gives 25, and y holds sq(3),
  // which is 9. The last entry declares its own main, and its value is what main returns, 7 + 1.
  struct Step {
    const char* entry;
    const char* value;  // display text of the value, or nullptr for unit
  } steps[] = {
      {"1 + 2", "3"},  {"x := 5", nullptr},
      {"x * 2", "10"}, {"fn sq(n) {\n  return n * n\n}", nullptr},
      {"sq(x)", "25"}, {"let y = sq(3)", nullptr},
      {"y", "9"},      {"fn helper() { return 7 }\nfn main() { return helper() + 1 }", "8"},
  };
  for (const Step& s : steps) {
    Outcome o = c.ctx.Eval(s.entry);
    // The streamed message is evaluated only when the assertion fails, so a null err is not
    // dereferenced on success.
    ASSERT_EQ(o.err, nullptr) << s.entry << ": " << o.err->Message();
    if (s.value == nullptr) {
      EXPECT_TRUE(o.value.IsUnit() || o.value.IsNull()) << s.entry << " gave " << o.value.String();
    } else {
      EXPECT_EQ(o.value.String(), s.value) << s.entry;
    }
  }
  EXPECT_TRUE(c.ctx.Env()->Get("sq").IsFn());
  EXPECT_EQ(c.ctx.Env()->Get("x").String(), "5");
}

TEST(Eval, FunctionDeclarationGivesUnit) {
  Captured c;
  Outcome o = c.ctx.Eval("fn triple(n) { return n * 3 }");
  ASSERT_EQ(o.err, nullptr);
  EXPECT_TRUE(o.value.IsUnit());
  Outcome call = c.ctx.Eval("triple(4)");
  ASSERT_EQ(call.err, nullptr);
  EXPECT_EQ(call.value.I(), 12);
}

TEST(Eval, StatementBlocks) {
  Captured c;
  Outcome said = c.ctx.Eval("say \"hi\"");
  ASSERT_EQ(said.err, nullptr) << said.err->Message();
  Outcome block = c.ctx.Eval("say(1)\nif true { say(2) }");
  ASSERT_EQ(block.err, nullptr) << block.err->Message();
  // A block that returns nothing gives a value the REPL does not print.
  EXPECT_TRUE(block.value.IsNull() || block.value.IsUnit()) << block.value.KindName();
  // The captured output spans both entries: "hi" from the first, then 1 and 2 from the block.
  EXPECT_EQ(c.out->Contents(), "hi\n1\n2\n");
  // A return outside a function ends the entry and supplies its value, here 2 + 40.
  Outcome ret = c.ctx.Eval("let a = 2\nreturn a + 40");
  ASSERT_EQ(ret.err, nullptr);
  EXPECT_EQ(ret.value.I(), 42);
}

TEST(Eval, Failures) {
  Captured c;
  // Positions are the entry's own: its first line is line 1, whatever the wrapping.
  struct Case {
    // Columns count from 1. "1 +" is three characters long, so its error at column 4 lies just
    // past the end; in "y := 2 +* 3" the offending * is the ninth character.
    const char* entry;
    int line;
    int column;
  } cases[] = {
      {"1 +", 1, 4},
      {"let = 4", 1, 5},
      {"fn (", 1, 4},
      {"x := 1\ny := 2 +* 3", 2, 9},
      {"say(1)\nsay(2 +* 3)", 2, 8},
  };
  for (const Case& tc : cases) {
    Outcome o = c.ctx.Eval(tc.entry);
    ASSERT_NE(o.err, nullptr) << tc.entry;
    const DiagnosticsError* d = AsDiagnosticsError(o.err);
    ASSERT_NE(d, nullptr) << tc.entry << ": " << o.err->Message();
    EXPECT_EQ(d->List[0].Pos.Line, tc.line) << tc.entry << ": " << d->List.Error();
    EXPECT_EQ(d->List[0].Pos.Column, tc.column) << tc.entry << ": " << d->List.Error();
    EXPECT_EQ(d->List[0].File, "<repl>");
    // The quoted source line must be the user's text, free of the wrapper's own names.
    EXPECT_EQ(d->List[0].Source.find("__repl"), std::string::npos) << d->List.Error();
  }
  // Index 3 is out of range for a one-element list, which shows only when the entry runs. Such an
  // error carries no diagnostics list, just a message prefixed with the entry's name and line.
  Outcome runtimeErr = c.ctx.Eval("[1][3]");
  ASSERT_NE(runtimeErr.err, nullptr);
  EXPECT_EQ(AsDiagnosticsError(runtimeErr.err), nullptr);
  EXPECT_THAT(runtimeErr.err->Message(), ::testing::StartsWith("<repl>:1: "));
  runtimeErr = c.ctx.Eval("say(1)\n[1][3]");
  EXPECT_THAT(runtimeErr.err->Message(), ::testing::StartsWith("<repl>:2: "));
}

// Assignments run as they would in a script: to a `mut` binding of an earlier entry,
// but not to an immutable one.
TEST(Eval, AssignmentsToEarlierBindings) {
  Captured c;
  ASSERT_EQ(c.ctx.Eval("mut z := 1").err, nullptr);
  Outcome o = c.ctx.Eval("z = 5");
  ASSERT_EQ(o.err, nullptr) << o.err->Message();
  EXPECT_EQ(c.ctx.Eval("z").value.I(), 5);
  ASSERT_EQ(c.ctx.Eval("xs := [1, 2]").err, nullptr);
  // xs was bound without mut, yet assigning to one of its elements is accepted; rebinding the name
  // is what the immutable case below refuses.
  ASSERT_EQ(c.ctx.Eval("xs[0] = 9").err, nullptr);
  EXPECT_EQ(c.ctx.Eval("xs").value.String(), "[9, 2]");

  ASSERT_EQ(c.ctx.Eval("w := 1").err, nullptr);
  o = c.ctx.Eval("w = 2");
  ASSERT_NE(o.err, nullptr);
  EXPECT_EQ(o.err->Message(),
            "<repl>:1:1: error: cannot reassign immutable binding \"w\" (use `let mut`)\n"
            "  w = 2\n  ^");
  // The refused assignment leaves the old value in place.
  EXPECT_EQ(c.ctx.Eval("w").value.I(), 1);
  // Declared again as mut, it may change.
  ASSERT_EQ(c.ctx.Eval("mut w := 3").err, nullptr);
  ASSERT_EQ(c.ctx.Eval("w = 4").err, nullptr);
  EXPECT_EQ(c.ctx.Eval("w").value.I(), 4);
  // A failed entry binds nothing.
  ASSERT_NE(c.ctx.Eval("v := 1\nv = 2").err, nullptr);
  // Had the failed entry left v bound as immutable, this assignment would be refused just as "w =
  // 2" was.
  ASSERT_EQ(c.ctx.Eval("v = 7").err, nullptr);
}

TEST(Eval, ExitSignalIsNotMapped) {
  Captured c;
  Outcome o = c.ctx.Eval("cli.exit(3)");
  ASSERT_NE(o.err, nullptr);
  // The cast gives null for any other error type, so the next check proves the exit arrives as its
  // own type with the script's code intact.
  const auto* sig = dynamic_cast<const runtime::ExitSignal*>(o.err.get());
  ASSERT_NE(sig, nullptr);
  EXPECT_EQ(sig->Code, 3);
}

}  // namespace
}  // namespace vorn
