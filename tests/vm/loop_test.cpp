// The instruction loop, opcode by opcode, on hand-assembled chunks.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "asm.h"
#include "runtime/errors.h"
#include "vm/vm.h"

namespace vorn::vm {
namespace {

using compile::Op;
using runtime::Env;
using runtime::Int;
using runtime::Str;
using testing::Asm;
using namespace compile;  // opcodes

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Folds value and failure into one string so a table can state both in the same column. The kind
// prefix keeps look-alikes apart: the integer 1 gives "int:1" and the string "1" gives "str:1".
std::string Show(const Outcome& o) {
  if (!o.ok()) return "error:" + o.err->Message();
  return std::string(o.value.KindName()) + ":" + o.value.String();
}

// Each test gets a fresh fixture, so globals never leak from one test to another. Within a test
// every Run uses the same env_, so a global stored by one Eval is still there for the next, and
// some tests depend on that order.
class LoopTest : public ::testing::Test {
 protected:
  // The VM is built anew for each run, so only env_ carries state from one run to the next. The
  // function made by Fn is a temporary that lives until the end of the full expression, and so
  // through the whole RunFunc call.
  Outcome Run(const Asm& a, std::vector<Value> args = {}) {
    VM vm(env_.get());
    return vm.RunFunc(a.Fn(env_.get()).get(), args);
  }
  // Runs `body` as the code of a main function with `locals` slots, then RETURN.
  Outcome Eval(const std::function<void(Asm&)>& body, int locals = 0) {
    // The second argument is the number of parameters, the third the number of local slots. A body
    // that uses Store or Load must ask for enough slots, or the run fails with a "local index"
    // error.
    Asm a("main", 0, locals);
    body(a);
    // The body only has to leave its result on top of the stack, since this RETURN hands it back.
    // A jump patched at the very end of the body also lands here.
    a.Ret();
    return Run(a);
  }
  // The message of the runtime error of a failed run (without location).
  std::string Msg(const Outcome& o) {
    // A failure need not be a runtime error: a cancelled context produces another kind, for which
    // AsRuntimeError gives null. The fallback text then shows what really happened when the
    // comparison fails.
    const RuntimeError* re = o.ok() ? nullptr : AsRuntimeError(o.err);
    return re ? re->Msg : "not a runtime error: " + Show(o);
  }

  std::shared_ptr<Env> env_ = std::make_shared<Env>();
};

// One table row: `body` leaves a value on the stack, `want` is that value or the error in the
// format of Show, and `name` identifies the row when it fails.
struct ExprCase {
  const char* name;
  std::function<void(Asm&)> body;
  std::string want;
};

TEST_F(LoopTest, Expressions) {
  const double nan = std::nan("");
  auto bin = [](Value a, Value b, Op op) {
    // Captures by value because the parameters of `bin` are gone by the time Eval calls the
    // lambda. The left operand is pushed first, so OP_SUB computes a - b with b on top of the
    // stack.
    return [a, b, op](Asm& x) { x.Const(a).Const(b).Op(op); };
  };
  // Overflow depends on the operator. Addition wraps, so kMax + 1 gives kMin. Subtraction and
  // multiplication stop at the limits, so kMin - 1 stays kMin and 2^32 * 2^32 gives kMax. Division
  // truncates toward zero: -7 / 2 is -3 with remainder -1. With NaN, < and > are false while <=
  // and >= are true, which fits a comparison that reports NaN as equal.
  const std::vector<ExprCase> cases = {
      {"true", [](Asm& a) { a.Op(OP_TRUE); }, "bool:true"},
      {"false", [](Asm& a) { a.Op(OP_FALSE); }, "bool:false"},
      {"null", [](Asm& a) { a.Op(OP_NULL); }, "null:null"},
      {"unit", [](Asm& a) { a.Op(OP_UNIT); }, "unit:unit"},
      {"pop", [](Asm& a) { a.Int(1).Int(2).Op(OP_POP); }, "int:1"},
      {"add", bin(Int(2), Int(3), OP_ADD), "int:5"},
      {"add wraps", bin(Int(kMax), Int(1), OP_ADD), "int:" + std::to_string(kMin)},
      {"add floats", bin(runtime::Float(0.5), runtime::Float(0.25), OP_ADD), "float:0.75"},
      {"add str", bin(Str("n="), Int(5), OP_ADD), "str:n=5"},
      {"sub exact", bin(Int((int64_t{1} << 53) + 1), Int(0), OP_SUB),
       "int:" + std::to_string((int64_t{1} << 53) + 1)},
      {"sub saturates", bin(Int(kMin), Int(1), OP_SUB), "int:" + std::to_string(kMin)},
      {"sub floats", bin(runtime::Float(1), runtime::Float(0.25), OP_SUB), "float:0.75"},
      {"mul saturates", bin(Int(int64_t{1} << 32), Int(int64_t{1} << 32), OP_MUL),
       "int:" + std::to_string(kMax)},
      {"mul mixed", bin(Int(3), runtime::Float(0.5), OP_MUL), "float:1.5"},
      {"mul bad", bin(Str("a"), Int(3), OP_MUL), "error:main.vorn:1: numeric op on str and int"},
      {"div", bin(Int(-7), Int(2), OP_DIV), "int:-3"},
      {"div min", bin(Int(kMin), Int(-1), OP_DIV), "int:" + std::to_string(kMin)},
      {"div zero", bin(Int(1), Int(0), OP_DIV), "error:main.vorn:1: division by zero"},
      {"mod", bin(Int(-7), Int(2), OP_MOD), "int:-1"},
      {"mod neg", bin(Int(7), Int(-2), OP_MOD), "int:1"},
      {"mod min", bin(Int(kMin), Int(-1), OP_MOD), "int:0"},
      {"mod zero", bin(Int(5), Int(0), OP_MOD), "error:main.vorn:1: division by zero"},
      {"mod float", bin(runtime::Float(5), Int(2), OP_MOD), "error:main.vorn:1: % requires ints"},
      {"mod str", bin(Str("a"), Int(0), OP_MOD), "error:main.vorn:1: % requires ints"},
      {"neg min", [](Asm& a) { a.Int(kMin).Op(OP_NEG); }, "int:" + std::to_string(kMin)},
      {"neg float", [](Asm& a) { a.Const(runtime::Float(2.5)).Op(OP_NEG); }, "float:-2.5"},
      {"neg str", [](Asm& a) { a.Str("x").Op(OP_NEG); }, "error:main.vorn:1: unary - on str"},
      {"not", [](Asm& a) { a.Str("").Op(OP_NOT); }, "bool:true"},
      {"not err", [](Asm& a) { a.Const(runtime::Err(Int(1))).Op(OP_NOT); }, "bool:true"},
      {"eq int float", bin(Int(1), runtime::Float(1.0), OP_EQ), "bool:true"},
      {"eq null unit", bin(Value(), runtime::Unit(), OP_EQ), "bool:false"},
      {"neq", bin(Str("a"), Str("b"), OP_NEQ), "bool:true"},
      {"lt", bin(Int(1), runtime::Float(1.5), OP_LT), "bool:true"},
      {"lt exact", bin(Int(kMax - 1), Int(kMax), OP_LT), "bool:true"},
      {"lte", bin(Int(2), Int(2), OP_LTE), "bool:true"},
      {"gt str", bin(Str("a"), Str("Z"), OP_GT), "bool:true"},
      {"gte", bin(Int(1), Int(2), OP_GTE), "bool:false"},
      {"lt nan", bin(runtime::Float(nan), Int(1), OP_LT), "bool:false"},
      {"gt nan", bin(runtime::Float(nan), Int(1), OP_GT), "bool:false"},
      {"lte nan", bin(runtime::Float(nan), Int(1), OP_LTE), "bool:true"},
      {"gte nan", bin(Int(1), runtime::Float(nan), OP_GTE), "bool:true"},
      {"lt bad", bin(Str("1"), Int(2), OP_LT), "error:main.vorn:1: cannot compare str and int"},
      {"coalesce null", bin(Value(), Int(5), OP_NULL_COALESCE), "int:5"},
      {"coalesce unit", bin(runtime::Unit(), Int(5), OP_NULL_COALESCE), "unit:unit"},
      {"coalesce zero", bin(Int(0), Int(5), OP_NULL_COALESCE), "int:0"},
      {"concat", bin(Str("a"), Int(3), OP_CONCAT), "str:a3"},
      {"concat strs", bin(Str("ab"), Str("cd"), OP_CONCAT), "str:abcd"},
      {"concat list", bin(Str(""), runtime::List({Int(1)}), OP_CONCAT), "str:[1]"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and each row gets its
  // own VM, so a broken row cannot disturb the next one.
  for (const auto& c : cases) EXPECT_EQ(Show(Eval(c.body)), c.want) << c.name;
}

TEST_F(LoopTest, Jumps) {
  // JUMP_IF_FALSE and JUMP_IF_TRUE leave the tested value; the _POP forms drop it.
  auto branch = [](Op op, Value v) {
    return [op, v](Asm& a) {
      // The 100 below the tested value makes the stack effect visible. For a truthy 5,
      // JUMP_IF_FALSE does not jump and keeps the 5, so the addition gives 6. The _POP form drops
      // the 5 first and gives 100 + 1 = 101.
      a.Int(100).Const(v);
      // The target of a forward jump is not known yet. Jump returns a handle, and Patch later
      // points the jump at whatever is emitted next, so a taken branch skips the addition.
      int j = a.Jump(op);
      a.Int(1).Op(OP_ADD);
      a.Patch(j);
    };
  };
  // The "jump 0" row shows that the operand counts from the end of the jump instruction: offset 0
  // simply goes on, and 4 * 2 gives 8. In "jump over" the multiplication is skipped and 4 remains.
  const std::vector<ExprCase> cases = {
      {"if-false falsy", branch(OP_JUMP_IF_FALSE, Int(0)), "int:0"},
      {"if-false truthy", branch(OP_JUMP_IF_FALSE, Int(5)), "int:6"},
      {"if-true truthy", branch(OP_JUMP_IF_TRUE, Int(5)), "int:5"},
      {"if-true falsy", branch(OP_JUMP_IF_TRUE, Int(0)), "int:1"},
      {"if-false-pop falsy", branch(OP_JUMP_IF_FALSE_POP, Value()), "int:100"},
      {"if-false-pop truthy", branch(OP_JUMP_IF_FALSE_POP, Int(5)), "int:101"},
      {"if-true-pop truthy", branch(OP_JUMP_IF_TRUE_POP, Str("x")), "int:100"},
      {"if-true-pop falsy", branch(OP_JUMP_IF_TRUE_POP, Str("")), "int:101"},
      {"jump 0", [](Asm& a) { a.Int(4).Op(OP_JUMP, 0).Int(2).Op(OP_MUL); }, "int:8"},
      {"jump over",
       [](Asm& a) {
         a.Int(4);
         int j = a.Jump(OP_JUMP);
         a.Int(2).Op(OP_MUL);
         a.Patch(j);
       },
       "int:4"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(Eval(c.body)), c.want) << c.name;
}

TEST_F(LoopTest, LoopSumsWithLocalsAndBackJump) {
  // sum = 0; i = 1; while i <= 100 { sum = sum + i; i = i + 1 }; return sum
  Outcome o = Eval(
      [](Asm& a) {
        a.Int(0).Store(0).Int(1).Store(1);
        // Marks the start of the condition, not of the body, so that i <= 100 is evaluated again
        // on each pass. The last pass adds 100 and sets i to 101, which ends the loop with 5050.
        int top = a.Here();
        a.Load(1).Int(100).Op(OP_LTE);
        // The _POP form removes the condition on both paths. With the plain form the tested value
        // would stay behind, and the stack would grow by one on each pass.
        int exit = a.Jump(OP_JUMP_IF_FALSE_POP);
        a.Load(0).Load(1).Op(OP_ADD).Store(0);
        a.Load(1).Int(1).Op(OP_ADD).Store(1);
        a.JumpBack(OP_JUMP, top);
        a.Patch(exit);
        a.Load(0);
      },
      2);
  EXPECT_EQ(Show(o), "int:5050");
}

TEST_F(LoopTest, Literals) {
  // The operand of MAKE_MAP counts pairs, so 3 takes six values from the stack. MAKE_STRUCT counts
  // fields in the same way and expects the type name on top of them.
  const std::vector<ExprCase> cases = {
      {"list", [](Asm& a) { a.Str("a").Op(OP_NULL).Int(1).Op(OP_MAKE_LIST, 3); },
       "list:[a, null, 1]"},
      {"empty list", [](Asm& a) { a.Op(OP_MAKE_LIST, 0); }, "list:[]"},
      {"map", [](Asm& a) { a.Str("b").Int(2).Str("a").Int(1).Op(OP_MAKE_MAP, 2); },
       "map:{\"b\": 2, \"a\": 1}"},
      // int 1 and str "1" are one key: first position, last value.
      {"map keys by display",
       [](Asm& a) {
         a.Int(1).Str("first").Str("z").Int(0).Str("1").Str("second").Op(OP_MAKE_MAP, 3);
       },
       "map:{\"1\": second, \"z\": 0}"},
      {"struct",
       [](Asm& a) { a.Str("x").Int(1).Str("y").Int(2).Str("Point").Op(OP_MAKE_STRUCT, 2); },
       "struct:Point{x: 1, y: 2}"},
      {"struct repeats",
       [](Asm& a) { a.Str("x").Int(1).Str("x").Int(2).Str("P").Op(OP_MAKE_STRUCT, 2); },
       "struct:P{x: 2, x: 2}"},
      {"struct unnamed", [](Asm& a) { a.Str("x").Int(1).Str("").Op(OP_MAKE_STRUCT, 1); },
       "struct:struct{x: 1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(Eval(c.body)), c.want) << c.name;
}

// The printed struct lists the repeated field twice with the same value. Reading the field
// confirms that the second value replaced the first.
TEST_F(LoopTest, RepeatedStructFieldHoldsLastValue) {
  Outcome o = Eval([](Asm& a) {
    a.Str("x").Int(1).Str("x").Int(2).Str("P").Op(OP_MAKE_STRUCT, 2);
    a.Str("x").Op(OP_GET_FIELD);
  });
  EXPECT_EQ(Show(o), "int:2");
}

TEST_F(LoopTest, IndexAndFieldInstructions) {
  const std::vector<ExprCase> cases = {
      {"get index", [](Asm& a) { a.Int(10).Int(20).Op(OP_MAKE_LIST, 2).Int(1).Op(OP_GET_INDEX); },
       "int:20"},
      {"set index",
       [](Asm& a) {
         a.Int(10).Int(20).Op(OP_MAKE_LIST, 2).Store(0);
         // SET_INDEX takes the list, the index and the value in that order. Loading slot 0 again
         // shows that the write reached the list held in the slot and not a copy of it.
         a.Load(0).Int(0).Str("x").Op(OP_SET_INDEX).Load(0);
       },
       "list:[x, 20]"},
      {"bad index", [](Asm& a) { a.Int(10).Op(OP_MAKE_LIST, 1).Int(-1).Op(OP_GET_INDEX); },
       "error:main.vorn:1: index -1 out of range (list has 1 elements)"},
      {"set index str", [](Asm& a) { a.Str("abc").Int(0).Str("x").Op(OP_SET_INDEX).Op(OP_UNIT); },
       "error:main.vorn:1: cannot set index on str"},
      {"map get missing", [](Asm& a) { a.Op(OP_MAKE_MAP, 0).Str("k").Op(OP_GET_INDEX); },
       "null:null"},
      {"map field missing", [](Asm& a) { a.Op(OP_MAKE_MAP, 0).Str("k").Op(OP_GET_FIELD); },
       "error:main.vorn:1: no key \"k\""},
      {"set field",
       [](Asm& a) {
         a.Str("x").Int(1).Str("P").Op(OP_MAKE_STRUCT, 1).Store(0);
         // The operand order differs from SET_INDEX: here the value comes before the field name,
         // which must be on top. A name the struct was not built with is added after the existing
         // fields.
         a.Load(0).Int(7).Str("extra").Op(OP_SET_FIELD).Load(0);
       },
       "struct:P{x: 1, extra: 7}"},
      {"secret",
       [](Asm& a) {
         // Building the struct is allowed; the read is what fails. The type name alone decides
         // this, so nothing else has to mark the struct as sealed.
         a.Str("value").Str("pw").Str("Secret").Op(OP_MAKE_STRUCT, 1).Str("value").Op(OP_GET_FIELD);
       },
       "error:main.vorn:1: Secret fields are sealed; use secrets.unwrap"},
      {"result member", [](Asm& a) { a.Const(runtime::Ok(Int(5))).Str("is_ok").Op(OP_GET_FIELD); },
       "bool:true"},
      {"result call",
       [](Asm& a) {
         // GET_FIELD on a Result returns a callable that already knows its Result. Call(1)
         // therefore passes only the fallback 3.
         a.Const(runtime::Err(runtime::NewError("boom", "io"))).Str("unwrap_or").Op(OP_GET_FIELD);
         a.Int(3).Call(1);
       },
       "int:3"},
      {"result unwrap err",
       [](Asm& a) {
         // Unwrapping an Err turns its message into a failure of the whole run, with the location
         // of the call in front of it.
         a.Const(runtime::Err(runtime::NewError("boom", "io"))).Str("unwrap").Op(OP_GET_FIELD);
         a.Call(0);
       },
       "error:main.vorn:1: boom"},
  };
  // Some rows keep their container in slot 0, so the whole table runs with one local slot. The
  // rows that do not need it are unaffected.
  for (const auto& c : cases) EXPECT_EQ(Show(Eval(c.body, 1)), c.want) << c.name;
}

TEST_F(LoopTest, ListConstantIsSharedBetweenLoads) {
  Value list = runtime::List({});
  // The list is still empty, so writing to index 0 must fail: SET_INDEX replaces existing elements
  // and never appends.
  Outcome o = Eval([&](Asm& a) {
    int k = a.AddConst(list);
    a.Op(OP_LOAD_CONST, k).Int(0).Str("pushed").Op(OP_SET_INDEX);
  });
  EXPECT_EQ(Show(o), "error:main.vorn:1: index 0 out of range (list has 0 elements)");
  // Growing the list from the host is enough to make the same write succeed, because the constant
  // refers to this very list. The second load and the host's own handle must both see the change;
  // a copy made on loading would still show 1.
  list.AsList()->Push(Int(1));
  o = Eval([&](Asm& a) {
    int k = a.AddConst(list);
    a.Op(OP_LOAD_CONST, k).Int(0).Str("changed").Op(OP_SET_INDEX);
    a.Op(OP_LOAD_CONST, k);
  });
  EXPECT_EQ(Show(o), "list:[changed]");
  EXPECT_EQ(list.String(), "[changed]");
}

TEST_F(LoopTest, Globals) {
  // The steps below build on each other through env_ and show the lookup order. "Point" first
  // resolves to the type, then to the shared value 1, which hides the type, and at last to the
  // stored value 2, which hides both.
  env_->SetType("Point", runtime::MakeRef<runtime::TypeInfo>("Point", "struct"));
  EXPECT_EQ(Show(Eval([](Asm& a) { a.LoadGlobal("x"); })),
            "error:main.vorn:1: undefined name \"x\"");
  EXPECT_EQ(Show(Eval([](Asm& a) { a.Int(4).StoreGlobal("x").LoadGlobal("x"); })), "int:4");
  // Reads the variable from the host side, which shows that STORE_GLOBAL writes to the environment
  // and not just to the VM that ran the code.
  EXPECT_EQ(Show(Value(env_->Get("x"))), "int:4");
  EXPECT_EQ(Show(Eval([](Asm& a) { a.LoadGlobal("Point"); })), "TypeInfo:<type Point>");
  env_->SetShared("Point", Int(1));
  EXPECT_EQ(Show(Eval([](Asm& a) { a.LoadGlobal("Point"); })), "int:1");
  EXPECT_EQ(Show(Eval([](Asm& a) { a.Int(2).StoreGlobal("Point").LoadGlobal("Point"); })), "int:2");
  EXPECT_EQ(Show(Value(env_->Get("Point"))), "int:2");
}

TEST_F(LoopTest, GlobalCacheSeesLaterChanges) {
  // One machine reads the same name constant repeatedly while a builtin rebinds it.
  env_->Set("g", Int(1));
  env_->Set("bump", runtime::MakeBuiltin("bump", 0, [this](runtime::Args) {
              env_->Set("g", Int(env_->Get("g").I() + 10));
              return Outcome(runtime::Unit());
            }));
  Asm a("main", 0, 1);
  // Both loads of "g" use this one constant index. A lookup remembered per name constant would
  // thus be hit by the second load, which is the situation under test.
  int name = a.AddConst(Str("g"));
  a.Op(OP_LOAD_CONST, name).Op(OP_LOAD_GLOBAL).Store(0);
  a.LoadGlobal("bump").Call(0).Op(OP_POP);
  // The first load put 1 in slot 0, then bump raised g to 11, so the sum is 1 + 11 = 12. A stale
  // second read would give 2.
  a.Load(0).Op(OP_LOAD_CONST, name).Op(OP_LOAD_GLOBAL).Op(OP_ADD).Ret();
  EXPECT_EQ(Show(Run(a)), "int:12");
  // Removing the variable must make the name undefined again, even though earlier loads found it.
  env_->Delete("g");
  EXPECT_EQ(Show(Eval([&](Asm& b) { b.LoadGlobal("g"); })),
            "error:main.vorn:1: undefined name \"g\"");
}

TEST_F(LoopTest, TryOperator) {
  EXPECT_EQ(Show(Eval([](Asm& a) { a.Const(runtime::Ok(Int(3))).Op(OP_TRY_Q); })), "int:3");
  EXPECT_EQ(Show(Eval([](Asm& a) { a.Int(3).Op(OP_TRY_Q); })),
            "error:main.vorn:1: ? on non-Result (got int) \u2014 use Ok/Err or a fallible call");

  // Kept in a variable so that the test can look at the same record after the run and tell whether
  // `?` wrote the location into it or into a copy.
  Value cause = runtime::NewError("boom", "io");
  Asm a("main");
  a.Const(runtime::Err(cause)).Line(4).Op(OP_TRY_Q).Line(5).Int(1).Ret();
  Outcome o = Run(a);
  // An Err passed on by `?` is an ordinary return value and not a failed run, so the outcome is ok
  // and carries a Result.
  ASSERT_TRUE(o.ok()) << Show(o);
  ASSERT_TRUE(o.value.IsResult() && !o.value.AsResult()->ok);
  Value at;
  o.value.AsResult()->err.AsStruct()->Get("at", &at);
  EXPECT_EQ(at.String(), "main.vorn:4 in main");
  Value original;
  cause.AsStruct()->Get("at", &original);
  EXPECT_TRUE(original.IsNull()) << "the Err's record itself is not changed";

  // A located error keeps its first location; a non-record payload passes unchanged.
  Value located = runtime::ErrorWithLocation(cause, "lib.vorn:9 in f");
  o = Eval([&](Asm& b) { b.Const(runtime::Err(located)).Op(OP_TRY_Q); });
  o.value.AsResult()->err.AsStruct()->Get("at", &at);
  EXPECT_EQ(at.String(), "lib.vorn:9 in f");
  // A plain string has no field that could hold a location, so the payload must come back exactly
  // as it was.
  EXPECT_EQ(Show(Eval([](Asm& b) { b.Const(runtime::Err(Str("plain"))).Op(OP_TRY_Q); })),
            "Result:Err(plain)");

  // Without a file no location is recorded.
  Asm nofile("main", 0, 0, "");
  nofile.Const(runtime::Err(cause)).Op(OP_TRY_Q).Ret();
  o = Run(nofile);
  o.value.AsResult()->err.AsStruct()->Get("at", &at);
  EXPECT_TRUE(at.IsNull());
}

TEST_F(LoopTest, TryLeavesOnlyTheCurrentFrame) {
  // f() returns the Err through ?, main goes on and sees it as a value.
  Asm f("f");
  // The Int(1) after TRY_Q is reached only if `?` fails to leave f. The call would then yield an
  // integer, and reading is_err from it would be an error.
  f.Line(3).Const(runtime::Err(runtime::NewError("bad", ""))).Op(OP_TRY_Q).Int(1).Ret();
  env_->Set("f", f.FnValue(env_.get()));
  // If `?` left main as well, the outcome would be the Err itself. Getting "bool:true" proves that
  // main went on and inspected it.
  Outcome o = Eval([](Asm& a) { a.LoadGlobal("f").Call(0).Str("is_err").Op(OP_GET_FIELD); });
  EXPECT_EQ(Show(o), "bool:true");
}

TEST_F(LoopTest, WrapResult) {
  // An error record becomes an Err, a Result stays as it is instead of being wrapped twice, and
  // other values become Ok. The last row shows that being a struct is not enough to count as an
  // error.
  const std::vector<ExprCase> cases = {
      {"error record",
       [](Asm& a) {
         a.Const(runtime::NewError("x", "")).Op(OP_WRAP_RESULT).Str("is_err").Op(OP_GET_FIELD);
       },
       "bool:true"},
      {"ok stays", [](Asm& a) { a.Const(runtime::Ok(Int(1))).Op(OP_WRAP_RESULT); }, "Result:Ok(1)"},
      {"null", [](Asm& a) { a.Op(OP_NULL).Op(OP_WRAP_RESULT); }, "Result:Ok(null)"},
      {"unit", [](Asm& a) { a.Op(OP_UNIT).Op(OP_WRAP_RESULT); }, "Result:Ok(unit)"},
      {"other struct", [](Asm& a) { a.Str("P").Op(OP_MAKE_STRUCT, 0).Op(OP_WRAP_RESULT); },
       "Result:Ok(P{})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(Eval(c.body)), c.want) << c.name;
}

TEST_F(LoopTest, Iteration) {
  // for x in subject { acc = acc + x } with acc in slot 0 and the iterator in slot 1.
  auto loop = [](std::function<void(Asm&)> subject, Value start) {
    return [subject, start](Asm& a) {
      a.Const(start).Store(0);
      subject(a);
      a.Op(OP_ITER_NEW).Store(1);
      int top = a.Here();
      // ITER_NEXT leaves the element with true on top of it, or only false at the end. The jump
      // consumes the flag, so Store(2) finds the element on top. For the list [1, 2, 3] starting
      // from 0, acc becomes 1, 3 and then 6.
      a.Load(1).Op(OP_ITER_NEXT);
      int exit = a.Jump(OP_JUMP_IF_FALSE_POP);
      a.Store(2).Load(0).Load(2).Op(OP_ADD).Store(0);
      a.JumpBack(OP_JUMP, top);
      a.Patch(exit);
      a.Load(0);
    };
  };
  auto run = [&](std::function<void(Asm&)> subject, Value start) {
    return Show(Eval(loop(subject, start), 3));
  };
  EXPECT_EQ(run([](Asm& a) { a.Int(1).Int(2).Int(3).Op(OP_MAKE_LIST, 3); }, Int(0)), "int:6");
  EXPECT_EQ(run([](Asm& a) { a.Str("h\xC3\xA9llo"); }, Str("")), "str:h\xC3\xA9llo");
  // Iterating a map yields its keys in insertion order: "z" was added first, so joining gives "za"
  // rather than "az".
  EXPECT_EQ(run([](Asm& a) { a.Str("z").Int(1).Str("a").Int(2).Op(OP_MAKE_MAP, 2); }, Str("")),
            "str:za");
  // A subject that cannot be iterated fails at ITER_NEW, before the loop body runs.
  EXPECT_EQ(run([](Asm& a) { a.Int(5); }, Int(0)), "error:main.vorn:1: cannot iterate int");
  EXPECT_EQ(run([](Asm& a) { a.Op(OP_NULL); }, Int(0)), "error:main.vorn:1: cannot iterate null");

  // ITER_NEXT on an exhausted iterator leaves only false.
  Outcome o = Eval(
      [](Asm& a) { a.Op(OP_MAKE_LIST, 0).Op(OP_ITER_NEW).Op(OP_ITER_NEXT).Op(OP_MAKE_LIST, 1); });
  EXPECT_EQ(Show(o), "list:[false]");
}

TEST_F(LoopTest, ClosuresCaptureCopies) {
  // The template returns its captured slot (slot 0: no parameters).
  Asm inner("__anon_1", 0, 1);
  inner.Load(0).Ret();
  Outcome o = Eval(
      [&](Asm& a) {
        a.Int(1).Op(OP_MAKE_LIST, 1).Store(0);
        // CLOSE takes one captured value from above the function template and produces a new
        // callable. The captured list must be copied at this point for the result to be [1] beside
        // [99].
        a.Const(inner.FnValue(env_.get())).Load(0).Op(OP_CLOSE, 1).Store(1);
        // Changing the captured list afterwards does not reach the closure.
        a.Load(0).Int(0).Int(99).Op(OP_SET_INDEX);
        a.Load(1).Call(0).Load(0).Op(OP_MAKE_LIST, 2);
      },
      2);
  EXPECT_EQ(Show(o), "list:[[1], [99]]");

  Value builtin = runtime::MakeBuiltin("b", 0, [](runtime::Args) { return Outcome(Value()); });
  // A builtin can be called but has no slots to fill, so CLOSE refuses it even with nothing to
  // capture.
  EXPECT_EQ(Show(Eval([&](Asm& a) { a.Const(builtin).Op(OP_CLOSE, 0); })),
            "error:main.vorn:1: CLOSE expects function");
}

TEST_F(LoopTest, ClosureSlotsFollowParameters) {
  // fn(a, b) capturing c: slots a, b, c; extra arguments are dropped.
  Asm inner("__anon_1", 2, 4);
  // Of the four slots, two are parameters and one is the capture. Slot 3 is never written and must
  // read as null.
  inner.Load(0).Load(1).Load(2).Load(3).Op(OP_MAKE_LIST, 4).Ret();
  Outcome o = Eval([&](Asm& a) {
    a.Const(inner.FnValue(env_.get())).Str("c").Op(OP_CLOSE, 1);
    // The third argument has no parameter. If it were stored anyway, it would land in slot 2 and
    // overwrite the captured "c".
    a.Int(1).Int(2).Int(3).Call(3);
  });
  EXPECT_EQ(Show(o), "list:[1, 2, c, null]");
}

TEST_F(LoopTest, EmptyBodiesReturnUnit) {
  EXPECT_EQ(Show(Eval([](Asm&) {})), "unit:unit");
  // Run adds no RETURN, unlike Eval, so execution really reaches the end of the code. The 1 left
  // on the stack is not taken as a result.
  Asm past("main");
  past.Int(1);  // runs past the end of its code
  EXPECT_EQ(Show(Run(past)), "unit:unit");
  Asm empty("main");
  EXPECT_EQ(Show(Run(empty)), "unit:unit");
}

TEST_F(LoopTest, FaultsOfMalformedCode) {
  struct Case {
    const char* name;
    std::function<void(Asm&)> code;
    int locals;
    std::string want;
  };
  // The expected ip values follow from the encoding. A constant load takes three bytes, one opcode
  // and two operand bytes, so AND after two of them sits at ip 6. In "truncated", NULL is at 0 and
  // LOAD_CONST at 1, so the operand starts at 2 and lacks a byte. A bare POP on an empty stack is
  // a fault, while ADD and CALL read a missing operand as null and then complain about its type.
  const std::vector<Case> cases = {
      {"and", [](Asm& a) { a.Int(1).Int(2).Bytes({OP_AND}); }, 0, "unknown opcode AND at ip 6"},
      {"or", [](Asm& a) { a.Bytes({OP_OR}); }, 0, "unknown opcode OR at ip 0"},
      {"200", [](Asm& a) { a.Bytes({200}); }, 0, "unknown opcode ? at ip 0"},
      {"const range", [](Asm& a) { a.Op(OP_LOAD_CONST, 3); }, 0, "const index 3 out of range"},
      {"local range", [](Asm& a) { a.Load(1); }, 1, "local index 1 out of range"},
      {"store range", [](Asm& a) { a.Store(0); }, 0, "local index 0 out of range"},
      {"truncated",
       [](Asm& a) {
         a.Op(OP_NULL).Bytes({OP_LOAD_CONST, 0});
       },
       0, "truncated operand at ip 2"},
      {"truncated jump", [](Asm& a) { a.Bytes({OP_JUMP}); }, 0, "truncated operand at ip 1"},
      {"underflow", [](Asm& a) { a.Op(OP_POP); }, 0, "stack underflow"},
      {"underflow add", [](Asm& a) { a.Int(1).Op(OP_ADD); }, 0, "numeric op on null and int"},
      {"call empty", [](Asm& a) { a.Call(0); }, 0, "cannot call null"},
      {"jump before start", [](Asm& a) { a.JumpBack(OP_JUMP, -4); }, 0,
       "jump target -4 out of range"},
  };
  for (const auto& c : cases) {
    // The code is run exactly as written, with no RETURN appended. An extra byte would complete
    // the operand in the "truncated" row and change the fault.
    Asm a("main", 0, c.locals);
    c.code(a);
    EXPECT_EQ(Msg(Run(a)), c.want) << c.name;
  }
}

TEST_F(LoopTest, UnderflowDoesNotReachTheCallersValues) {
  // The callee pops more than it pushed; the caller's working values stay intact.
  Asm f("f");
  f.Op(OP_POP).Op(OP_UNIT).Ret();
  env_->Set("f", f.FnValue(env_.get()));
  Value kept = runtime::List({});
  // `kept` lies on the caller's stack during the call. If the POP in f could reach it, f would
  // return unit and the run would succeed, so the fault shows that each frame has its own lower
  // bound.
  Outcome o = Eval([&](Asm& a) { a.Const(kept).LoadGlobal("f").Call(0); });
  EXPECT_EQ(Msg(o), "stack underflow");
}

TEST_F(LoopTest, ContextEndsTheRun) {
  auto ctx = runtime::Context::WithCancel();
  env_->SetContext(ctx);
  // Cancelled before the run starts, so the builtin must not be called even once.
  ctx->Cancel();
  int calls = 0;
  env_->Set("tick", runtime::MakeBuiltin("tick", 0, [&](runtime::Args) {
              ++calls;
              return Outcome(Value());
            }));
  Outcome o = Eval([](Asm& a) { a.LoadGlobal("tick").Call(0); });
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.err->Message(), "context canceled");
  // Cancellation is not a runtime error of the program: it has its own error kind, and its message
  // has no location in front.
  EXPECT_EQ(AsRuntimeError(o.err), nullptr);
  EXPECT_EQ(calls, 0);

  // Cancelled while running: an endless loop stops at the next instruction.
  auto live = runtime::Context::WithCancel();
  env_->SetContext(live);
  env_->Set("stop", runtime::MakeBuiltin("stop", 0, [&](runtime::Args) {
              // The loop has no exit of its own, so cancellation is the only way out. Cancelling
              // in the fifth call must prevent a sixth, which the exact count below checks.
              if (++calls == 5) live->Cancel();
              return Outcome(Value());
            }));
  calls = 0;
  o = Eval([](Asm& a) {
    int top = a.Here();
    a.LoadGlobal("stop").Call(0).Op(OP_POP);
    a.JumpBack(OP_JUMP, top);
  });
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.err->Message(), "context canceled");
  EXPECT_EQ(calls, 5);
}

}  // namespace
}  // namespace vorn::vm
