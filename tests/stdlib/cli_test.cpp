/*
 * Exercises the exit, die and ok builtins that packageCLI puts in a map. Each test calls a member
 * through the fixture, which has swapped the environment's output streams for in-memory ones, then
 * checks the exit signal carried in the outcome's err and the text that reached either stream.
 */
#include <gtest/gtest.h>

#include <memory>

#include "stdlib/pkg.h"

namespace vorn::stdlib {
namespace {

using runtime::Value;

struct CliFixture : ::testing::Test {
  void SetUp() override {
    env = runtime::NewEnv();
    out = std::make_shared<runtime::StringStream>();
    err = std::make_shared<runtime::StringStream>();
    env->Stdout = out;
    env->Stderr = err;
    cli = packageCLI(env.get());
  }
  runtime::Outcome Call(const char* member, std::vector<Value> args) {
    Value fn;
    EXPECT_TRUE(cli.AsMap()->Get(member, &fn)) << member;
    return fn.AsBuiltin()->fn(args);
  }
  std::shared_ptr<runtime::Env> env;
  std::shared_ptr<runtime::StringStream> out;
  std::shared_ptr<runtime::StringStream> err;
  Value cli;
};

// Gives null when the outcome carries some other error or none. The pointer refers into the
// outcome, so it must not outlive it or be kept across a reassignment.
const runtime::ExitSignal* AsExit(const runtime::Outcome& o) {
  return dynamic_cast<const runtime::ExitSignal*>(o.err.get());
}

TEST_F(CliFixture, MembersInOrder) {
  std::vector<std::string> names;
  for (const Value& k : cli.AsMap()->Keys()) names.emplace_back(k.S());
  EXPECT_EQ(names, (std::vector<std::string>{"exit", "die", "ok"}));
  for (const char* m : {"exit", "die", "ok"}) {
    Value fn;
    ASSERT_TRUE(cli.AsMap()->Get(m, &fn));
    EXPECT_EQ(fn.AsBuiltin()->arity, 1) << m;
    EXPECT_EQ(fn.AsBuiltin()->name, m);
  }
}

// Numeric text is parsed and a float loses its fraction, so 2.9 exits with 2; unparsable text, a
// bool or no argument gives 0.
TEST_F(CliFixture, ExitCodes) {
  struct Case {
    std::vector<Value> args;
    int64_t code;
  } cases[] = {
      {{runtime::Str("3")}, 3}, {{runtime::Float(2.9)}, 2}, {{runtime::Str("x")}, 0}, {{}, 0},
      {{runtime::Int(-4)}, -4}, {{runtime::Bool(true)}, 0},
  };
  for (const Case& c : cases) {
    runtime::Outcome o = Call("exit", c.args);
    const runtime::ExitSignal* sig = AsExit(o);
    ASSERT_NE(sig, nullptr);
    EXPECT_EQ(sig->Code, c.code);
    EXPECT_EQ(sig->Msg, "");
    EXPECT_TRUE(o.value.IsNull());
  }
  EXPECT_EQ(out->Contents(), "");
  EXPECT_EQ(err->Contents(), "");
}

TEST_F(CliFixture, DieWritesToStderr) {
  runtime::Outcome o = Call("die", {});
  ASSERT_NE(AsExit(o), nullptr);
  EXPECT_EQ(AsExit(o)->Code, 1);
  EXPECT_EQ(AsExit(o)->Msg, "error");
  o = Call("die", {runtime::List({runtime::Int(1)})});
  EXPECT_EQ(AsExit(o)->Msg, "[1]");
  // The stream accumulates, so it holds the lines of both calls.
  EXPECT_EQ(err->Contents(), "error\n[1]\n");
  EXPECT_EQ(out->Contents(), "");
}

// Three calls leave just one line, since a missing or empty message prints nothing. Unlike die, ok
// leaves the signal's Msg empty even when it printed text.
TEST_F(CliFixture, OkWritesNonEmptyMessageToStdout) {
  for (auto args : {std::vector<Value>{}, std::vector<Value>{runtime::Str("")},
                    std::vector<Value>{runtime::Str("done")}}) {
    runtime::Outcome o = Call("ok", args);
    ASSERT_NE(AsExit(o), nullptr);
    EXPECT_EQ(AsExit(o)->Code, 0);
    EXPECT_EQ(AsExit(o)->Msg, "");
  }
  EXPECT_EQ(out->Contents(), "done\n");
  EXPECT_EQ(err->Contents(), "");
}

}  // namespace
}  // namespace vorn::stdlib
