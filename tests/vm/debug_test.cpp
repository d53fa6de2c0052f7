// The debugger hook: step mode, breakpoints, locals, and changes from other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asm.h"
#include "vm/vm.h"

namespace vorn::vm {
namespace {

using runtime::Env;
using runtime::Int;
using testing::Asm;
using namespace compile;  // opcodes

class DebugTest : public ::testing::Test {
 protected:
  DebugTest() {
    debug_->OnPause = [this](const FrameLoc& loc, const Locals& locals) {
      EXPECT_TRUE(debug_->Paused.load());
      pauses_.push_back(loc.File + ":" + std::to_string(loc.Line) + " " + loc.Func);
      locals_ = locals;
    };
  }
  Outcome Run(const Asm& a) {
    VM vm(env_.get());
    vm.Debug = debug_;
    Outcome o = vm.RunFunc(a.Fn(env_.get()).get(), {});
    EXPECT_FALSE(debug_->Paused.load());
    return o;
  }

  std::shared_ptr<Env> env_ = std::make_shared<Env>();
  std::shared_ptr<DebugState> debug_ = NewDebugState();
  std::vector<std::string> pauses_;
  Locals locals_;
};

TEST_F(DebugTest, NewStateIsEmpty) {
  auto d = NewDebugState();
  EXPECT_TRUE(d->Breakpoints.Snapshot()->empty());
  EXPECT_FALSE(d->StepMode.load());
  EXPECT_FALSE(d->Paused.load());
  EXPECT_TRUE(d->SkipBP.empty());
  EXPECT_TRUE(d->LastStack.empty());
  EXPECT_FALSE(d->OnPause);
}

TEST_F(DebugTest, StepModePausesBeforeEveryInstruction) {
  debug_->StepMode = true;
  Asm main("main");
  main.Line(1).Int(1).Int(2).Line(2).Op(OP_ADD).Line(3).Ret();
  EXPECT_EQ(Run(main).value.I(), 3);
  // The location is that of the byte before the next opcode: line 0 at the start.
  EXPECT_EQ(pauses_, (std::vector<std::string>{"main.vorn:0 main", "main.vorn:1 main",
                                               "main.vorn:1 main", "main.vorn:2 main"}));
  EXPECT_EQ(debug_->SkipBP, "main.vorn:2");
}

TEST_F(DebugTest, BreakpointByBaseNamePausesOncePerVisit) {
  Asm main("main", 0, 2, "/src/app/main.vorn");
  main.chunk()->LocalNames = {"x", "y"};
  main.Line(1).Int(1).Store(0);
  main.Line(2).Load(0).Int(1).Op(OP_ADD).Store(0);
  main.Line(3).Load(0).Ret();
  debug_->Breakpoints.Add("main.vorn:2");
  EXPECT_EQ(Run(main).value.I(), 2);
  EXPECT_EQ(pauses_, std::vector<std::string>{"/src/app/main.vorn:2 main"});
  // Paused after the line's first instruction ran: x is 1, y still null.
  EXPECT_EQ(locals_.size(), 2u);
  EXPECT_EQ(locals_["x"].String(), "1");
  EXPECT_TRUE(locals_["y"].IsNull());
  // Cleared once the machine moved on to line 3.
  EXPECT_TRUE(debug_->SkipBP.empty());
  ASSERT_EQ(debug_->LastStack.size(), 1u);
  EXPECT_EQ(debug_->LastStack[0].Line, 2);
}

TEST_F(DebugTest, LoopPassesPauseAgain) {
  // while i < 3 { i = i + 1 } with the body on line 2.
  Asm main("main", 0, 1);
  main.Line(1).Int(0).Store(0);
  int top = main.Here();
  main.Load(0).Int(3).Op(OP_LT);
  int exit = main.Jump(OP_JUMP_IF_FALSE_POP);
  main.Line(2).Load(0).Int(1).Op(OP_ADD).Store(0);
  main.Line(1).JumpBack(OP_JUMP, top);
  main.Patch(exit);
  main.Line(3).Load(0).Ret();
  debug_->Breakpoints.Add("main.vorn:2");
  EXPECT_EQ(Run(main).value.I(), 3);
  EXPECT_EQ(pauses_.size(), 3u);
}

struct ReturnCase {
  const char* name;
  bool sameEnv;
  bool builtin;
  size_t pauses;
};

TEST_F(DebugTest, ReturningToTheLinePausesAgainOnlyForSameEnvFunctions) {
  auto other = std::make_shared<Env>();
  const std::vector<ReturnCase> cases = {
      {"same env", true, false, 2},
      {"other env", false, false, 1},
      {"builtin", false, true, 1},
  };
  for (const auto& c : cases) {
    Asm f("f");
    f.Line(10).Op(OP_UNIT).Ret();
    Value callee = c.builtin ? runtime::MakeBuiltin(
                                   "f", 0, [](runtime::Args) { return Outcome(runtime::Unit()); })
                             : f.FnValue(c.sameEnv ? env_.get() : other.get());
    env_->Set("f", callee);
    Asm main("main");
    main.Line(1).Op(OP_NULL).Op(OP_POP);
    main.Line(2).LoadGlobal("f").Call(0).Op(OP_POP);
    main.Line(3).Op(OP_UNIT).Ret();
    pauses_.clear();
    debug_->SkipBP.clear();
    debug_->Breakpoints.Replace({"main.vorn:2"});
    ASSERT_TRUE(Run(main).ok()) << c.name;
    EXPECT_EQ(pauses_.size(), c.pauses) << c.name;
  }
}

TEST_F(DebugTest, LocalNamesFallBackAndLaterSlotsWin) {
  debug_->StepMode = true;
  Asm main("main", 0, 3);
  main.chunk()->LocalNames = {"a", "a"};
  main.Int(1).Store(0).Int(2).Store(1).Int(3).Store(2).Op(OP_UNIT).Ret();
  ASSERT_TRUE(Run(main).ok());
  ASSERT_EQ(locals_.size(), 2u);
  EXPECT_EQ(locals_["a"].String(), "2");
  EXPECT_EQ(locals_["local_2"].String(), "3");
}

TEST_F(DebugTest, HookCanStopDebugging) {
  debug_->StepMode = true;
  debug_->OnPause = [this](const FrameLoc& loc, const Locals&) {
    pauses_.push_back(std::to_string(loc.Line));
    debug_->StepMode = false;
    debug_->OnPause = [](const FrameLoc&, const Locals&) {};
  };
  debug_->Breakpoints.Add("main.vorn:1");
  Asm main("main");
  main.Line(1).Int(1).Int(2).Op(OP_ADD).Ret();
  EXPECT_EQ(Run(main).value.I(), 3);
  EXPECT_EQ(pauses_, std::vector<std::string>{"0"});
}

TEST_F(DebugTest, StackAtPauseListsInnermostFirst) {
  Asm f("f", 0, 0, "lib.vorn");
  f.Line(7).Op(OP_NULL).Op(OP_POP).Op(OP_UNIT).Ret();
  env_->Set("f", f.FnValue(env_.get()));
  debug_->Breakpoints.Add("lib.vorn:7");
  Asm main("main");
  main.Line(4).LoadGlobal("f").Call(0).Ret();
  ASSERT_TRUE(Run(main).ok());
  ASSERT_EQ(debug_->LastStack.size(), 2u);
  EXPECT_EQ(debug_->LastStack[0].Func, "f");
  EXPECT_EQ(debug_->LastStack[0].Line, 7);
  EXPECT_EQ(debug_->LastStack[1].Func, "main");
  EXPECT_EQ(debug_->LastStack[1].Line, 4);
}

TEST_F(DebugTest, BreakpointsChangedFromAnotherThread) {
  // An endless loop on line 5; another thread keeps editing the breakpoint set and
  // finally adds line 5. The pause ends the run by cancelling its context.
  auto ctx = runtime::Context::WithCancel();
  env_->SetContext(ctx);
  std::atomic<bool> paused{false};
  debug_->OnPause = [&](const FrameLoc& loc, const Locals&) {
    pauses_.push_back(std::to_string(loc.Line));
    paused = true;
    ctx->Cancel();
  };
  std::thread editor([&] {
    for (int i = 0; i < 2000 && !paused; ++i) {
      debug_->Breakpoints.Add("main.vorn:" + std::to_string(100 + i));
      if (i % 2 == 1) debug_->Breakpoints.Remove("main.vorn:" + std::to_string(99 + i));
    }
    debug_->Breakpoints.Add("main.vorn:5");
  });
  Asm main("main");
  int top = main.Here();
  main.Line(5).Op(OP_NULL).Op(OP_POP).JumpBack(OP_JUMP, top);
  Outcome o = Run(main);
  editor.join();
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.err->Message(), "context canceled");
  EXPECT_EQ(pauses_, std::vector<std::string>{"5"});
}

}  // namespace
}  // namespace vorn::vm
