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

// Tests of the debugger hook run small hand-assembled programs on a VM that shares one debug state
// with the test. Breakpoints and step mode go into that state before a run; at each pause the VM
// calls OnPause, and the default hook appends "file:line func" to a list and keeps the latest
// locals. The expected list of pauses is then compared with the recorded one. State, globals and
// recordings outlive a run, so a test that runs more than once resets what it compares. A test
// that installs its own OnPause must do its own recording.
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
    // Holds for failed and cancelled runs too: Paused is true only while the hook is being called.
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
  EXPECT_EQ(d->Step, StepKind::kIn);
  EXPECT_TRUE(d->LastStack.empty());
  EXPECT_FALSE(d->OnPause);
  EXPECT_EQ(d->Failure, nullptr);
}

TEST_F(DebugTest, StepModePausesOncePerLine) {
  debug_->StepMode = true;
  Asm main("main");
  main.Line(1).Int(1).Int(2).Line(2).Op(OP_ADD).Op(OP_NULL).Op(OP_POP).Line(3).Ret();
  EXPECT_EQ(Run(main).value.I(), 3);
  // Before each line's first instruction, never twice on a line.
  EXPECT_EQ(pauses_,
            (std::vector<std::string>{"main.vorn:1 main", "main.vorn:2 main", "main.vorn:3 main"}));
}

// while i < 3 { i = i + 1 } with the condition on line 1 and the body on line 2; the
// loop's jump back carries line 1.
Asm Loop() {
  Asm main("main", 0, 1);
  main.Line(1).Int(0).Store(0);
  int top = main.Here();
  main.Load(0).Int(3).Op(OP_LT);
  int exit = main.Jump(OP_JUMP_IF_FALSE_POP);
  main.Line(2).Load(0).Int(1).Op(OP_ADD).Store(0);
  main.Line(1).JumpBack(OP_JUMP, top);
  main.Patch(exit);
  main.Line(3).Load(0).Ret();
  return main;
}

TEST_F(DebugTest, LoopPassesPauseAgain) {
  debug_->Breakpoints.Add("main.vorn:2");
  EXPECT_EQ(Run(Loop()).value.I(), 3);
  EXPECT_EQ(pauses_.size(), 3u);

  // Stepping shows the condition once per pass, not again for the jump back to it.
  pauses_.clear();
  // Clearing the set leaves stepping as the only cause of the pauses that follow.
  debug_->Breakpoints.Replace({});
  debug_->StepMode = true;
  EXPECT_EQ(Run(Loop()).value.I(), 3);
  std::vector<std::string> lines;
  // "main.vorn:" is 10 characters long, so index 10 is the line number. This works only for lines
  // of one digit.
  for (const std::string& p : pauses_) lines.push_back(p.substr(10, 1));
  EXPECT_EQ(lines, (std::vector<std::string>{"1", "2", "1", "2", "1", "2", "1", "3"}));
}

TEST_F(DebugTest, ALoopOnOneLinePausesOncePerPass) {
  debug_->Breakpoints.Add("main.vorn:5");
  Asm main("main", 0, 1);
  main.Line(5).Int(0).Store(0);
  int top = main.Here();
  main.Load(0).Int(3).Op(OP_LT);
  int exit = main.Jump(OP_JUMP_IF_FALSE_POP);
  main.Load(0).Int(1).Op(OP_ADD).Store(0).JumpBack(OP_JUMP, top);
  main.Patch(exit);
  main.Load(0).Ret();
  EXPECT_EQ(Run(main).value.I(), 3);
  // Entering the line, then each of the three jumps back to the condition.
  EXPECT_EQ(pauses_.size(), 4u);
}

TEST_F(DebugTest, BreakpointByBaseNamePausesBeforeTheLine) {
  Asm main("main", 0, 2, "/src/app/main.vorn");
  main.chunk()->LocalNames = {"x", "y"};
  main.Line(1).Int(1).Store(0);
  main.Line(2).Load(0).Int(1).Op(OP_ADD).Store(0).Int(5).Store(1);
  main.Line(3).Load(0).Ret();
  // The breakpoint gives only the base name while the chunk's file is a full path; the two match,
  // and the recorded pause shows the full path.
  debug_->Breakpoints.Add("main.vorn:2");
  EXPECT_EQ(Run(main).value.I(), 2);
  EXPECT_EQ(pauses_, std::vector<std::string>{"/src/app/main.vorn:2 main"});
  // Nothing of line 2 has run: x is 1, and y, never stored yet, is not shown.
  ASSERT_EQ(locals_.size(), 1u);
  EXPECT_EQ(locals_["x"].String(), "1");
  ASSERT_EQ(debug_->LastStack.size(), 1u);
  EXPECT_EQ(debug_->LastStack[0].Line, 2);
  EXPECT_EQ(debug_->Cause, PauseCause::kBreakpoint);
}

struct ReturnCase {
  const char* name;
  bool sameEnv;
  bool builtin;
};

TEST_F(DebugTest, ReturningToTheLineDoesNotPauseAgain) {
  auto other = std::make_shared<Env>();
  const std::vector<ReturnCase> cases = {
      {"same env", true, false},
      {"other env", false, false},
      {"builtin", false, true},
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
    debug_->Breakpoints.Replace({"main.vorn:2"});
    ASSERT_TRUE(Run(main).ok()) << c.name;
    EXPECT_EQ(pauses_, std::vector<std::string>{"main.vorn:2 main"}) << c.name;
  }
}

TEST_F(DebugTest, StepInOverAndOut) {
  // main calls f on line 2; f runs lines 10 and 11.
  Asm f("f");
  f.Line(10).Op(OP_NULL).Op(OP_POP).Line(11).Op(OP_UNIT).Ret();
  env_->Set("f", f.FnValue(env_.get()));
  Asm main("main");
  main.Line(1).Op(OP_NULL).Op(OP_POP);
  main.Line(2).LoadGlobal("f").Call(0).Op(OP_POP);
  main.Line(3).Op(OP_UNIT).Ret();
  struct Case {
    const char* name;
    std::vector<StepKind> steps;  // the step chosen at each pause
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"in",
       {StepKind::kIn, StepKind::kIn, StepKind::kIn, StepKind::kIn, StepKind::kIn},
       {"1", "2", "10", "11", "3"}},
      {"over", {StepKind::kOver, StepKind::kOver, StepKind::kOver}, {"1", "2", "3"}},
      // Out of f stops back on the line that called it, before the rest of that line.
      {"out",
       {StepKind::kIn, StepKind::kIn, StepKind::kOut, StepKind::kIn},
       {"1", "2", "10", "2", "3"}},
      // Over the last line of f goes on in main.
      {"over the end",
       {StepKind::kIn, StepKind::kIn, StepKind::kOver, StepKind::kOver, StepKind::kOver},
       {"1", "2", "10", "11", "3"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    // The hook leaves Step at the previous case's last choice, so both settings are put back for
    // every case to start alike.
    debug_->StepMode = true;
    debug_->Step = StepKind::kIn;
    debug_->OnPause = [&](const FrameLoc& loc, const Locals&) {
      EXPECT_EQ(debug_->Cause, PauseCause::kStep);
      // The size is read before the push, so pause k takes steps[k]. Once the steps run out, the
      // last one stays in force: "out" has four steps and five pauses.
      if (lines.size() < c.steps.size()) debug_->Step = c.steps[lines.size()];
      lines.push_back(std::to_string(loc.Line));
    };
    ASSERT_TRUE(Run(main).ok()) << c.name;
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

TEST_F(DebugTest, StepOverStopsAtABreakpointInTheCall) {
  Asm f("f");
  f.Line(10).Op(OP_NULL).Op(OP_POP).Line(11).Op(OP_UNIT).Ret();
  env_->Set("f", f.FnValue(env_.get()));
  Asm main("main");
  main.Line(1).LoadGlobal("f").Call(0).Op(OP_POP);
  main.Line(2).Op(OP_UNIT).Ret();
  debug_->Breakpoints.Add("main.vorn:11");
  debug_->StepMode = true;
  debug_->Step = StepKind::kOver;
  std::vector<std::string> seen;
  debug_->OnPause = [&](const FrameLoc& loc, const Locals&) {
    seen.push_back(std::to_string(loc.Line) +
                   (debug_->Cause == PauseCause::kBreakpoint ? " bp" : " step"));
  };
  ASSERT_TRUE(Run(main).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"1 step", "11 bp", "2 step"}));
}

TEST_F(DebugTest, LocalsAppearOnceStored) {
  debug_->StepMode = true;
  std::vector<size_t> sizes;
  debug_->OnPause = [&](const FrameLoc&, const Locals& locals) {
    sizes.push_back(locals.size());
    locals_ = locals;
  };
  Asm main("main", 0, 3);
  main.chunk()->LocalNames = {"a", "a"};
  main.Line(1)
      .Int(1)
      .Store(0)
      .Line(2)
      .Op(OP_NULL)
      .Store(1)
      .Line(3)
      .Int(3)
      .Store(2)
      .Line(4)
      .Op(OP_UNIT)
      .Ret();
  ASSERT_TRUE(Run(main).ok());
  EXPECT_EQ(sizes, (std::vector<size_t>{0, 1, 1, 2}));
  // A later slot of the same name wins, a null once stored is shown, and a slot with no
  // name is named by its number.
  ASSERT_EQ(locals_.size(), 2u);
  EXPECT_TRUE(locals_["a"].IsNull());
  EXPECT_EQ(locals_["local_2"].String(), "3");
}

TEST_F(DebugTest, ParametersAndCapturesAreShownFromTheStart) {
  Asm f("f", 1, 3);
  f.chunk()->LocalNames = {"p", "cap", "later"};
  f.Line(10).Int(1).Store(2).Line(11).Op(OP_UNIT).Ret();
  runtime::Ref<runtime::FuncObj> fn = f.Fn(env_.get());
  fn->upvalues.push_back(Int(7));
  env_->Set("f", runtime::Func(fn));
  debug_->Breakpoints.Add("main.vorn:10");
  Asm main("main");
  main.Line(1).LoadGlobal("f").Int(5).Call(1).Ret();
  ASSERT_TRUE(Run(main).ok());
  ASSERT_EQ(pauses_.size(), 1u);
  ASSERT_EQ(locals_.size(), 2u);
  EXPECT_EQ(locals_["p"].String(), "5");
  EXPECT_EQ(locals_["cap"].String(), "7");
}

TEST_F(DebugTest, HookCanStopDebugging) {
  debug_->StepMode = true;
  debug_->OnPause = [this](const FrameLoc& loc, const Locals&) {
    pauses_.push_back(std::to_string(loc.Line));
    debug_->StepMode = false;
    debug_->OnPause = [](const FrameLoc&, const Locals&) {};
  };
  debug_->Breakpoints.Add("main.vorn:2");
  Asm main("main");
  main.Line(1).Int(1).Line(2).Int(2).Op(OP_ADD).Ret();
  EXPECT_EQ(Run(main).value.I(), 3);
  EXPECT_EQ(pauses_, std::vector<std::string>{"1"});
}

TEST_F(DebugTest, AFailedRunStopsAtTheFailingLine) {
  Asm main("main", 0, 1);
  main.chunk()->LocalNames = {"x"};
  main.Line(1).Int(4).Store(0);
  // No breakpoint or step mode is set, so the builtin's error on this line is the only cause for a
  // pause.
  main.Line(2).Load(0).LoadGlobal("boom").Call(0).Op(OP_ADD).Ret();
  env_->Set("boom", runtime::MakeBuiltin("boom", 0, [](runtime::Args) {
              return Outcome(runtime::MakeError("went wrong"));
            }));
  HostErr seen;
  debug_->OnPause = [&](const FrameLoc& loc, const Locals& locals) {
    pauses_.push_back(std::to_string(loc.Line));
    EXPECT_EQ(debug_->Cause, PauseCause::kFailure);
    // Kept here because Failure is null again once the run has ended.
    seen = debug_->Failure;
    locals_ = locals;
    ASSERT_EQ(debug_->LastStack.size(), 1u);
    EXPECT_EQ(debug_->LastStack[0].Line, 2);
  };
  Outcome o = Run(main);
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(pauses_, std::vector<std::string>{"2"});
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->Message(), o.err->Message());
  EXPECT_EQ(debug_->Failure, nullptr);
  EXPECT_EQ(locals_["x"].String(), "4");

  // Ending by an exit, or by the run's cancellation, is no failure to stop at.
  pauses_.clear();
  env_->Set("boom", runtime::MakeBuiltin("boom", 0, [](runtime::Args) {
              return Outcome(std::make_shared<runtime::ExitSignal>(3, ""));
            }));
  EXPECT_FALSE(Run(main).ok());
  auto ctx = runtime::Context::WithCancel();
  env_->SetContext(ctx);
  env_->Set("boom", runtime::MakeBuiltin("boom", 0, [ctx](runtime::Args) {
              // The builtin itself succeeds; the run fails because its context is cancelled.
              ctx->Cancel();
              return Outcome(runtime::Unit());
            }));
  EXPECT_FALSE(Run(main).ok());
  EXPECT_TRUE(pauses_.empty());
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
  // An outer frame reports the line of the call it is waiting in.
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
    // Without the cancel the loop would never end and Run would not return.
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
  // Joined before the assertion below, because ASSERT returns from the test on failure and
  // destroying a joinable std::thread terminates the process.
  editor.join();
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.err->Message(), "context canceled");
  EXPECT_EQ(pauses_, std::vector<std::string>{"5"});
}

}  // namespace
}  // namespace vorn::vm
