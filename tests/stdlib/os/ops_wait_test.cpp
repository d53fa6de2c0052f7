// Blocking members of the operations packages give up when the run's context ends, so
// no thread stays blocked after a run.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "runtime/env.h"
#include "runtime/value.h"
#include "stdlib/os/packages.h"
#include "stdlib/pkg.h"

namespace vorn::stdlib {
namespace {

using runtime::Value;

Value member(const Value& m, std::string_view name) {
  Value v;
  EXPECT_TRUE(m.AsMap()->Get(name, &v)) << name;
  return v;
}

runtime::Outcome call(const Value& fn, std::vector<Value> args = {}) {
  return fn.AsBuiltin()->fn(runtime::Args(args));
}

// Runs `body` under a context that is cancelled after 100ms; it must return soon after,
// with what it returned.
runtime::Outcome endsWithContext(std::function<runtime::Outcome()> body) {
  auto ctx = runtime::Context::WithCancel();
  auto result = std::async(std::launch::async, [ctx, body] {
    runtime::ThreadContext scope(ctx);
    return body();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ctx->Cancel();
  EXPECT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  return result.get();
}

TEST(OpsWait, MailboxReceiveEndsWithTheRun) {
  auto env = runtime::NewEnv();
  Value sup = packageSupervisor(env.get());
  Value proc = call(member(sup, "process"), {runtime::Int(0)}).value;
  Value recv = member(proc, "recv");
  // An Err result like the mailbox's other failures, not an error that ends the script.
  runtime::Outcome o = endsWithContext([recv] { return call(recv, {runtime::Int(600)}); });
  ASSERT_TRUE(o.ok()) << o.err->Message();
  ASSERT_TRUE(o.value.IsResult());
  EXPECT_EQ(o.value.String(),
            "Err(Error{message: context canceled, kind: supervisor, code: null, cause: null, at: null})");
}

TEST(OpsWait, RateLimitWaitEndsWithTheRun) {
  Value rl = call(member(packageRatelimit(), "new"), {runtime::Int(1), runtime::Str("hour")}).value;
  ASSERT_TRUE(call(member(rl, "acquire")).value.B());
  Value wait = member(rl, "wait");
  runtime::Outcome o = endsWithContext([wait] { return call(wait); });
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.err->Message(), "context canceled");
}

}  // namespace
}  // namespace vorn::stdlib
