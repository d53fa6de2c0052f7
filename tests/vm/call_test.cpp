// Calls, frames, deferred calls, runtime errors, the depth limit and the call hook.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asm.h"
#include "runtime/errors.h"
#include "vm/vm.h"

namespace vorn::vm {
namespace {

using runtime::Env;
using runtime::Int;
using runtime::Str;
using testing::Asm;
using namespace compile;  // opcodes

// Puts kind and text into one string, such as "int:7", so a single comparison catches a wrong
// type, a wrong value or an unexpected error.
std::string Show(const Outcome& o) {
  if (!o.ok()) return "error:" + o.err->Message();
  return std::string(o.value.KindName()) + ":" + o.value.String();
}

// GoogleTest builds a new fixture for each test, so globals and log entries don't leak between
// tests. Within one test they persist from run to run.
class CallTest : public ::testing::Test {
 protected:
  // Each run gets a new machine over the same Env, so only globals carry over. The temporary
  // function reference lives until RunFunc has returned.
  Outcome Run(const Asm& a, std::vector<Value> args = {}) {
    VM vm(env_.get());
    return vm.RunFunc(a.Fn(env_.get()).get(), args);
  }
  // Binds a function of this Env as a global under its chunk's name.
  void Define(const Asm& a, Env* env = nullptr) {
    // The owner plays two parts: the name is bound in it, and the function is tied to it for its
    // own global lookups.
    Env* owner = env ? env : env_.get();
    owner->Set(a.chunk()->Name, a.FnValue(owner));
  }
  // A builtin that appends its name and arguments to log_.
  Value Logger(const std::string& name) {
    // The arity of -1 goes with a varying argument count; the tests call this with one and with
    // two arguments. The lambda keeps a pointer to the fixture, which must outlive the builtin.
    return runtime::MakeBuiltin(name, -1, [this, name](runtime::Args args) {
      std::string entry = name;
      for (const Value& a : args) entry += " " + a.String();
      log_.push_back(entry);
      return Outcome(runtime::Unit());
    });
  }

  // Holds the Env alive while machines, functions and builtins work with the raw pointer.
  std::shared_ptr<Env> env_ = std::make_shared<Env>();
  std::vector<std::string> log_;
};

TEST_F(CallTest, ScriptFunctionsAndArity) {
  Asm f("f", 2, 2);
  f.Load(0).Load(1).Op(OP_SUB).Ret();
  Define(f);
  Asm main("main");
  // f takes two parameters but gets three arguments. The extra 99 is dropped and the result is 10
  // - 3 = 7. Too few arguments, as below, are an error at the line of the call.
  main.Line(5).LoadGlobal("f").Int(10).Int(3).Int(99).Call(3).Ret();
  EXPECT_EQ(Show(Run(main)), "int:7");

  Asm shortCall("main");
  shortCall.Line(6).LoadGlobal("f").Int(10).Call(1).Ret();
  EXPECT_EQ(Show(Run(shortCall)),
            "error:main.vorn:6: wrong number of arguments to f: have 1, want 2");

  // RunFunc reports the same as a plain error, with no location.
  VM vm(env_.get());
  Outcome o = vm.RunFunc(f.Fn(env_.get()).get(), std::vector<Value>{Int(1)});
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(AsRuntimeError(o.err), nullptr);
  EXPECT_EQ(o.err->Message(), "wrong number of arguments to f: have 1, want 2");

  // The chunk is named "f", but the message takes its name from the function object, which has
  // none, and so falls back to <fn>.
  auto anon = runtime::MakeRef<runtime::FuncObj>();
  anon->arity = 1;
  anon->chunk = runtime::Ref<runtime::Object>(f.chunk());
  EXPECT_EQ(Show(vm.RunFunc(anon.get(), {})),
            "error:wrong number of arguments to <fn>: have 0, want 1");
}

// A function without a chunk, one whose chunk is some other object, and a null function all end in
// the same error instead of being run.
TEST_F(CallTest, InvalidChunk) {
  VM vm(env_.get());
  auto fn = runtime::MakeRef<runtime::FuncObj>();
  EXPECT_EQ(Show(vm.RunFunc(fn.get(), {})), "error:invalid function chunk");
  fn->chunk = runtime::Ref<runtime::Object>(new runtime::ListObj());
  EXPECT_EQ(Show(vm.RunFunc(fn.get(), {})), "error:invalid function chunk");
  EXPECT_EQ(Show(vm.RunFunc(nullptr, {})), "error:invalid function chunk");
}

// The callee is neither unwrapped nor looked up: a Result holding an int is reported as a Result,
// and the string "f" as a str.
TEST_F(CallTest, CannotCall) {
  struct Case {
    Value callee;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Int(1), "cannot call int"},
      {runtime::Ok(Int(1)), "cannot call Result"},
      {Value(), "cannot call null"},
      {Str("f"), "cannot call str"},
  };
  for (const auto& c : cases) {
    Asm main("main");
    main.Const(c.callee).Call(0).Ret();
    EXPECT_EQ(Show(Run(main)), "error:main.vorn:1: " + c.want);
  }
}

TEST_F(CallTest, BuiltinsGetTheirArgumentsAndErrors) {
  env_->Set("log", Logger("log"));
  // Declared with arity 1 but called with no arguments below. The expected text is the builtin's
  // own error, so the machine leaves the argument count of builtins to them.
  env_->Set("fail", runtime::MakeBuiltin("fail", 1, [](runtime::Args) {
              return Outcome(runtime::MakeError("push(list, item)"));
            }));
  Asm main("main");
  main.LoadGlobal("log").Int(1).Str("two").Call(2).Op(OP_POP);
  // A builtin has no frame of its own, so its error is placed at the calling line, here 3.
  main.Line(3).LoadGlobal("fail").Call(0).Ret();
  Outcome o = Run(main);
  EXPECT_EQ(log_, std::vector<std::string>{"log 1 two"});
  EXPECT_EQ(Show(o), "error:main.vorn:3: push(list, item)");
}

TEST_F(CallTest, StackListing) {
  // divide fails at line 7, called from main at line 12.
  Asm divide("divide", 2, 2);
  divide.Line(7).Load(0).Load(1).Op(OP_DIV).Ret();
  Define(divide);
  Asm main("main");
  main.Line(12).LoadGlobal("divide").Int(1).Int(0).Call(2).Ret();
  Outcome o = Run(main);
  // The innermost frame gives the location in the first line and also opens the listing, followed
  // by its caller.
  EXPECT_EQ(Show(o),
            "error:main.vorn:7: division by zero\nstack:\n  main.vorn:7 in divide\n"
            "  main.vorn:12 in main");
  const RuntimeError* re = AsRuntimeError(o.err);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Msg, "division by zero");
  ASSERT_EQ(re->Stack.size(), 2u);
}

TEST(RuntimeErrorTest, Layout) {
  struct Case {
    std::vector<FrameLoc> stack;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "boom"},
      {{{"a.vorn", "f", 3}}, "a.vorn:3: boom"},
      {{{"", "f", 3}}, "line 3: boom"},
      {{{"a.vorn", "f", 0}}, "boom"},
      {{{"a.vorn", "f", 3}, {"", "", 0}, {"b.vorn", "", 4}, {"", "g", 2}},
       "a.vorn:3: boom\nstack:\n  a.vorn:3 in f\n  \n  b.vorn:4 \n  2 in g"},
  };
  for (const auto& c : cases) EXPECT_EQ(RuntimeError("boom", c.stack).Error(), c.want);
}

TEST_F(CallTest, DefersRunLastFirst) {
  env_->Set("log", Logger("log"));
  Asm f("f");
  // OP_DEFER expects the callee and its arguments on the stack, as OP_CALL does, and its operand
  // is the argument count.
  for (const char* name : {"f", "g", "h"}) f.LoadGlobal("log").Str(name).Op(OP_DEFER, 1);
  f.LoadGlobal("log").Str("body").Call(1).Op(OP_POP).Int(5).Ret();
  Define(f);
  Asm main("main");
  // The "after" entry comes last in the log, which shows that f's deferred calls finish before its
  // caller continues. f's 5 stays on the stack beneath that call and becomes main's result.
  main.LoadGlobal("f").Call(0).LoadGlobal("log").Str("after").Call(1).Op(OP_POP).Ret();
  EXPECT_EQ(Show(Run(main)), "int:5");
  EXPECT_EQ(log_, (std::vector<std::string>{"log body", "log h", "log g", "log f", "log after"}));
}

TEST_F(CallTest, DeferredArgumentsAreFixedWhenRegistered) {
  env_->Set("log", Logger("log"));
  Asm main("main", 0, 1);
  main.Int(1).Store(0);
  // Slot 0 still holds 1 when the call is registered. Storing 2 afterwards changes what main
  // returns but not what gets logged.
  main.LoadGlobal("log").Load(0).Op(OP_DEFER, 1);
  main.Int(2).Store(0).Load(0).Ret();
  EXPECT_EQ(Show(Run(main)), "int:2");
  EXPECT_EQ(log_, std::vector<std::string>{"log 1"});
}

TEST_F(CallTest, FailingDeferStopsTheRest) {
  env_->Set("log", Logger("log"));
  env_->Set("boom", runtime::MakeBuiltin("boom", 0, [](runtime::Args) {
              return Outcome(runtime::MakeError("deferred failure"));
            }));
  Asm f("f");
  f.Line(2).LoadGlobal("log").Str("f").Op(OP_DEFER, 1);
  f.Line(3).LoadGlobal("boom").Op(OP_DEFER, 0);
  f.Line(4).LoadGlobal("log").Str("h").Op(OP_DEFER, 1);
  f.Line(5).Op(OP_UNIT).Ret();
  Define(f);
  Asm main("main");
  main.Line(9).LoadGlobal("f").Call(0).Op(OP_POP);
  main.LoadGlobal("log").Str("caller went on").Call(1).Ret();
  Outcome o = Run(main);
  EXPECT_EQ(
      Show(o),
      "error:main.vorn:5: deferred failure\nstack:\n  main.vorn:5 in f\n  main.vorn:9 in main");
  EXPECT_EQ(log_, std::vector<std::string>{"log h"});
}

TEST_F(CallTest, DeferredScriptFunctionRunsOnFreshMachine) {
  env_->Set("log", Logger("log"));
  Asm cleanup("cleanup", 1, 1);
  cleanup.LoadGlobal("log").Str("cleanup").Load(0).Call(2).Ret();
  Define(cleanup);
  Asm main("main");
  main.LoadGlobal("cleanup").Int(7).Op(OP_DEFER, 1);
  // OP_TRY_Q on an Err returns from main at once, so this checks that an early return runs
  // deferred calls too. The Err itself remains the result.
  main.Const(runtime::Err(runtime::NewError("e", ""))).Op(OP_TRY_Q).Ret();
  Outcome o = Run(main);
  // "Result:Err" is ten characters long; the rest of the text, which depends on the error, is left
  // out of the comparison.
  EXPECT_EQ(Show(o).substr(0, 10), "Result:Err");
  EXPECT_EQ(log_, std::vector<std::string>{"log cleanup 7"});

  Asm bad("main");
  bad.Line(2).Int(3).Op(OP_DEFER, 0).Line(3).Op(OP_UNIT).Ret();
  EXPECT_EQ(Show(Run(bad)), "error:main.vorn:3: defer: cannot call int");
}

TEST_F(CallTest, ExitSignalPassesThroughUnchanged) {
  // The test keeps its own reference so that it can check for the very same object coming out, not
  // merely an error with equal text.
  auto signal = std::make_shared<runtime::ExitSignal>(3, "bye");
  env_->Set("log", Logger("log"));
  env_->Set("exit", runtime::MakeBuiltin("exit", 1, [signal](runtime::Args) {
              return Outcome(runtime::HostErr(signal));
            }));
  Asm f("f");
  f.LoadGlobal("log").Str("deferred").Op(OP_DEFER, 1);
  f.LoadGlobal("exit").Call(0).Ret();
  Define(f);
  Asm main("main");
  main.LoadGlobal("log").Str("main deferred").Op(OP_DEFER, 1);
  main.LoadGlobal("f").Call(0).Ret();
  Outcome o = Run(main);
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.err.get(), signal.get());
  // An exit skips the deferred calls of both f and main, unlike an ordinary return or an early one
  // through OP_TRY_Q.
  EXPECT_TRUE(log_.empty());

  // Also out of a deferred call and out of a nested machine.
  Asm viaDefer("main");
  viaDefer.LoadGlobal("exit").Op(OP_DEFER, 0).Op(OP_UNIT).Ret();
  EXPECT_EQ(Run(viaDefer).err.get(), signal.get());
  auto other = std::make_shared<Env>();
  Asm g("g");
  // g belongs to another Env, where no global "exit" is set, so the builtin is embedded as a
  // constant.
  g.Const(env_->Get("exit")).Call(0).Ret();
  env_->Set("g", g.FnValue(other.get()));
  Asm viaNested("main");
  viaNested.LoadGlobal("g").Call(0).Ret();
  EXPECT_EQ(Run(viaNested).err.get(), signal.get());
}

TEST_F(CallTest, OtherEnvironmentRunsOnNestedMachine) {
  auto module = std::make_shared<Env>();
  // Only the module's Env has this name, so reading it proves that the function uses its own
  // globals and not those of its caller.
  module->Set("secret", Str("module global"));
  Asm get("get");
  get.LoadGlobal("secret").Ret();
  env_->Set("get", get.FnValue(module.get()));
  Asm main("main");
  main.LoadGlobal("get").Call(0).Ret();
  EXPECT_EQ(Show(Run(main)), "str:module global");

  // An error inside lists the module's frames first, then the importer's.
  Asm inner("inner", 0, 0, "lib.vorn");
  // inner fails in the same Env as outer, while main lives in another, so the expected stack joins
  // frames across that boundary.
  inner.Line(3).LoadGlobal("missing").Ret();
  module->Set("inner", inner.FnValue(module.get()));
  Asm outer("outer", 0, 0, "lib.vorn");
  outer.Line(8).LoadGlobal("inner").Call(0).Ret();
  env_->Set("outer", outer.FnValue(module.get()));
  Asm caller("main");
  caller.Line(4).LoadGlobal("outer").Call(0).Ret();
  EXPECT_EQ(Show(Run(caller)),
            "error:lib.vorn:3: undefined name \"missing\"\nstack:\n  lib.vorn:3 in inner\n"
            "  lib.vorn:8 in outer\n  main.vorn:4 in main");
}

// A function called twice is listed once, and one without a file appears under its bare name. The
// nameless function leaves no entry, and neither does main, which RunFunc starts directly.
TEST_F(CallTest, Coverage) {
  env_->Coverage = std::make_shared<runtime::CoverageSet>();
  Asm f("f");
  f.Op(OP_UNIT).Ret();
  Define(f);
  Asm nofile("g", 0, 0, "");
  nofile.Op(OP_UNIT).Ret();
  Define(nofile);
  Asm anon("", 0, 0);
  anon.Op(OP_UNIT).Ret();
  Asm main("main");
  main.LoadGlobal("f").Call(0).LoadGlobal("f").Call(0).LoadGlobal("g").Call(0);
  main.Const(anon.FnValue(env_.get())).Call(0).Ret();
  ASSERT_TRUE(Run(main).ok());
  EXPECT_EQ(env_->Coverage->Keys(), (std::vector<std::string>{"g", "main.vorn:f"}));
}

// rec(n): n > 0 ? next(n - 1) : 0, optionally through the builtin `via` in between.
Asm Recursion(const char* via, const char* next = "rec") {
  Asm rec("rec", 1, 1);
  rec.Load(0).Int(0).Op(OP_GT);
  int base = rec.Jump(OP_JUMP_IF_FALSE_POP);
  if (via != nullptr) rec.LoadGlobal(via);
  // With a builtin in between, the stack holds via, next and n - 1, so via receives two arguments;
  // otherwise next receives one. The return follows the call, so each level keeps its frame until
  // the deeper ones finish.
  rec.LoadGlobal(next).Load(0).Int(1).Op(OP_SUB).Call(via != nullptr ? 2 : 1).Ret();
  // The jump taken when n > 0 is false lands here, on the code that returns 0.
  rec.Patch(base);
  rec.Int(0).Ret();
  return rec;
}

TEST_F(CallTest, FrameLimitCountsActiveFrames) {
  Asm rec = Recursion(nullptr);
  Define(rec);
  auto depth = [&](int n) {
    Asm main("main");
    main.LoadGlobal("rec").Int(n).Call(1).Ret();
    return Run(main);
  };
  // main plus 9,999 frames of rec is the limit exactly.
  EXPECT_EQ(Show(depth(9998)), "int:0");
  Outcome o = depth(9999);
  const RuntimeError* re = AsRuntimeError(o.err);
  ASSERT_NE(re, nullptr) << Show(o);
  EXPECT_EQ(re->Msg, "stack overflow: call depth exceeds 10000 frames");
  // The frame that was refused is not listed, so the stack holds exactly the 10,000 active ones.
  EXPECT_EQ(re->Stack.size(), 10000u);
  // The machine and the thread recover: the next run is fine.
  EXPECT_EQ(Show(depth(100)), "int:0");
}

TEST_F(CallTest, FrameLimitCoversNestedMachines) {
  // rec (of this Env) calls hop (of another Env), which calls rec again: every call
  // runs on a nested machine.
  auto module = std::make_shared<Env>();
  Asm rec = Recursion(nullptr, "hop");
  Asm hop("hop", 1, 1);
  hop.LoadGlobal("rec").Load(0).Call(1).Ret();
  env_->Set("rec", rec.FnValue(env_.get()));
  env_->Set("hop", hop.FnValue(module.get()));
  // hop looks up rec in the module's Env, so the name must be bound there as well. The function
  // itself still belongs to env_, which makes the call cross back.
  module->Set("rec", rec.FnValue(env_.get()));
  auto depth = [&](int n) {
    Asm main("main");
    main.LoadGlobal("rec").Int(n).Call(1).Ret();
    return Run(main);
  };
  EXPECT_EQ(Show(depth(100)), "int:0");
  // The count has to carry over from machine to machine: if each nested one began at zero, the
  // limit would not stop this recursion.
  Outcome o = depth(1000000);
  const RuntimeError* re = AsRuntimeError(o.err);
  ASSERT_NE(re, nullptr) << Show(o);
  EXPECT_EQ(re->Msg, "stack overflow: call depth exceeds 10000 frames");
}

TEST_F(CallTest, FrameLimitCoversCallHookCallbacks) {
  // rec(n) calls again(rec, n - 1), a builtin that calls back through the hook.
  InstallCallHook(env_.get());
  Env* env = env_.get();
  // The builtin is stored in the Env it calls through, so it captures a raw pointer; an owning one
  // would form a cycle. args[0] is the function to call and the rest are its arguments.
  env_->Set("again", runtime::MakeBuiltin("again", 2, [env](runtime::Args args) {
              return env->Call(args[0], args.subspan(1));
            }));
  Define(Recursion("again"));
  Asm main("main");
  main.LoadGlobal("rec").Int(1000000).Call(1).Ret();
  Outcome o = Run(main);
  const RuntimeError* re = AsRuntimeError(o.err);
  ASSERT_NE(re, nullptr) << Show(o);
  EXPECT_EQ(re->Msg, "stack overflow: call depth exceeds 10000 frames");

  // A shallow recursion through the hook works and returns its value.
  Asm shallow("main");
  shallow.LoadGlobal("rec").Int(50).Call(1).Ret();
  EXPECT_EQ(Show(Run(shallow)), "int:0");
}

TEST_F(CallTest, FrameLimitOnSmallThreadStack) {
  // A thread with a 512 KiB stack still ends deep hook recursion with the error.
  InstallCallHook(env_.get());
  Env* env = env_.get();
  env_->Set("again", runtime::MakeBuiltin("again", 2, [env](runtime::Args args) {
              return env->Call(args[0], args.subspan(1));
            }));
  Define(Recursion("again"));
  Asm main("main");
  main.LoadGlobal("rec").Int(1000000).Call(1).Ret();
  std::string msg;
  // pthread_create takes a plain function and one pointer, so the captured state travels as a
  // std::function behind that pointer.
  std::function<void()> body = [&] {
    Outcome o = Run(main);
    const RuntimeError* re = AsRuntimeError(o.err);
    // If no runtime error comes back, the outcome's text is stored instead, so that the final
    // comparison shows what happened.
    msg = re ? re->Msg : Show(o);
  };
  // std::thread offers no way to choose a stack size, hence the direct use of pthreads.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* p) -> void* {
                  (*static_cast<std::function<void()>*>(p))();
                  return nullptr;
                },
                &body),
            0);
  // body and msg are locals of this test that the thread uses, so it must finish before msg is
  // read or the test returns.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(msg, "stack overflow: call depth exceeds 10000 frames");
}

TEST_F(CallTest, CallHook) {
  auto module = std::make_shared<Env>();
  module->Set("x", Str("module x"));
  env_->Set("x", Str("host x"));
  Asm own("own");
  own.LoadGlobal("x").Ret();
  Asm add("add", 2, 2);
  add.Load(0).Load(1).Op(OP_ADD).Ret();

  // A function tied to an Env reads that Env's x. The next one is tied to none and falls back to
  // the Env passed to CallValue.
  EXPECT_EQ(Show(CallValue(env_.get(), own.FnValue(module.get()), {})), "str:module x");
  EXPECT_EQ(Show(CallValue(env_.get(), own.FnValue(nullptr), {})), "str:host x");
  std::vector<Value> args = {Int(2), Int(3)};
  EXPECT_EQ(Show(CallValue(env_.get(), add.FnValue(), args)), "int:5");
  // With no calling frame, the arity error carries no file or line, just as with RunFunc.
  EXPECT_EQ(Show(CallValue(env_.get(), add.FnValue(), std::vector<Value>{Int(2)})),
            "error:wrong number of arguments to add: have 1, want 2");
  Value twice =
      runtime::MakeBuiltin("twice", 1, [](runtime::Args a) { return Outcome(Int(a[0].I() * 2)); });
  EXPECT_EQ(Show(CallValue(env_.get(), twice, std::vector<Value>{Int(4)})), "int:8");
  EXPECT_EQ(Show(CallValue(env_.get(), Int(1), {})), "error:not callable");

  InstallCallHook(env_.get());
  // Calling an empty hook would throw, so the test stops here if none was installed.
  ASSERT_TRUE(env_->Call);
  EXPECT_EQ(Show(env_->Call(own.FnValue(), {})), "str:host x");
}

TEST_F(CallTest, ErrorFromACallbackKeepsItsOwnStack) {
  // A builtin runs a failing script function through the hook and returns its error:
  // the error keeps the stack it was first given.
  InstallCallHook(env_.get());
  Env* env = env_.get();
  env_->Set("callit", runtime::MakeBuiltin("callit", 1, [env](runtime::Args args) {
              return env->Call(args[0], {});
            }));
  Asm bad("bad", 0, 0, "lib.vorn");
  bad.Line(3).Int(1).Int(0).Op(OP_DIV).Ret();
  Define(bad);
  Asm main("main");
  main.Line(9).LoadGlobal("callit").LoadGlobal("bad").Call(1).Ret();
  EXPECT_EQ(Show(Run(main)), "error:lib.vorn:3: division by zero");
}

TEST_F(CallTest, CallHookFromManyThreads) {
  InstallCallHook(env_.get());
  Asm add("add", 2, 2);
  add.Load(0).Load(1).Op(OP_ADD).Ret();
  Value fn = add.FnValue(env_.get());
  std::vector<std::thread> threads;
  // Sized before the threads start, so each can write its own element without the storage moving.
  std::vector<int64_t> sums(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        std::vector<Value> args = {Int(sums[t]), Int(1)};
        sums[t] = env_->Call(fn, args).value.I();
      }
    });
  }
  // All threads are joined before the sums are read and before the locals they refer to go away.
  // Each sum grew by 1 in 1,000 calls, starting from 0.
  for (auto& t : threads) t.join();
  for (int64_t s : sums) EXPECT_EQ(s, 1000);
}

}  // namespace
}  // namespace vorn::vm
