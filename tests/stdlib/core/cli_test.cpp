#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "stdlib/core/packages.h"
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

const runtime::ExitSignal* AsExit(const runtime::Outcome& o) {
  return dynamic_cast<const runtime::ExitSignal*>(o.err.get());
}

TEST_F(CliFixture, MembersInOrder) {
  std::vector<std::string> names;
  for (const Value& k : cli.AsMap()->Keys()) names.emplace_back(k.S());
  EXPECT_EQ(names, (std::vector<std::string>{"args", "argv", "prog", "parse", "flag", "has",
                                             "usage", "exit", "die", "ok", "prompt"}));
  const std::pair<const char*, int> arities[] = {
      {"args", 0},  {"argv", 0}, {"prog", 0}, {"parse", 1}, {"flag", 3},   {"has", 1},
      {"usage", 1}, {"exit", 1}, {"die", 1},  {"ok", 1},    {"prompt", 1},
  };
  for (const auto& [m, arity] : arities) {
    Value fn;
    ASSERT_TRUE(cli.AsMap()->Get(m, &fn));
    EXPECT_EQ(fn.AsBuiltin()->arity, arity) << m;
    EXPECT_EQ(fn.AsBuiltin()->name, m);
  }
}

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
  EXPECT_EQ(err->Contents(), "error\n[1]\n");
  EXPECT_EQ(out->Contents(), "");
}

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

// Puts `input` on the process's standard input for the fixture's lifetime.
class StdinFrom {
 public:
  explicit StdinFrom(const std::string& input) {
    saved_ = ::dup(STDIN_FILENO);
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
  }
  ~StdinFrom() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

std::string OkText(const runtime::Outcome& o) {
  EXPECT_TRUE(o.ok());
  EXPECT_TRUE(o.value.IsResult());
  if (!o.value.IsResult() || !o.value.AsResult()->ok) return "<not Ok: " + o.value.String() + ">";
  return o.value.AsResult()->val.String();
}

TEST_F(CliFixture, PromptReadsOneLineEach) {
  StdinFrom in("abc\r\na\nb\nlast");
  EXPECT_EQ(OkText(Call("prompt", {runtime::Str("name? ")})), "abc");
  EXPECT_EQ(OkText(Call("prompt", {})), "a");
  EXPECT_EQ(OkText(Call("prompt", {runtime::Str("")})), "b");
  EXPECT_EQ(OkText(Call("prompt", {})), "last");
  runtime::Outcome end = Call("prompt", {});
  ASSERT_TRUE(end.value.IsResult());
  EXPECT_FALSE(end.value.AsResult()->ok);
  EXPECT_EQ(end.value.String(),
            "Err(Error{message: EOF, kind: cli, code: null, cause: null, at: null})");
  EXPECT_EQ(err->Contents(), "name? ");
  EXPECT_EQ(out->Contents(), "");
}

TEST_F(CliFixture, PromptLeavesTheRestOfTheInput) {
  StdinFrom in("one\ntwo\n");
  EXPECT_EQ(OkText(Call("prompt", {})), "one");
  char rest[8] = {};
  EXPECT_EQ(::read(STDIN_FILENO, rest, sizeof rest), 4);
  EXPECT_EQ(std::string(rest), "two\n");
}

}  // namespace
}  // namespace vorn::stdlib
