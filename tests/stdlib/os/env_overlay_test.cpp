// The env and secrets packages under a host overlay: reads see only the overlay, writes
// reach both the overlay and the process environment.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/env.h"
#include "runtime/value.h"
#include "stdlib/common/secrets.h"
#include "stdlib/os/packages.h"
#include "stdlib/pkg.h"

namespace vorn::stdlib {
namespace {

using runtime::Value;

runtime::Outcome call(const Value& pkgMap, std::string_view name, std::vector<Value> args = {}) {
  Value fn;
  EXPECT_TRUE(pkgMap.AsMap()->Get(name, &fn)) << name;
  return fn.AsBuiltin()->fn(runtime::Args(args));
}

// Puts one variable in the process alone and two in the overlay alone, so that a result shows
// which of them was read. overlay_ and env_->Environ are the same map, through which tests see
// what the packages write.
class Overlay : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VORN_OVERLAY_PROCESS_ONLY", "from-process", 1);
    env_ = runtime::NewEnv();
    overlay_ = std::make_shared<std::map<std::string, std::string>>();
    (*overlay_)["ONLY_IN_OVERLAY"] = "o";
    (*overlay_)["API_KEY"] = "k-123";
    env_->Environ = overlay_;
  }
  // Process variables outlast a test, so the written one is removed here too, in case its test
  // ended before unsetting it.
  void TearDown() override {
    ::unsetenv("VORN_OVERLAY_PROCESS_ONLY");
    ::unsetenv("VORN_OVERLAY_WRITTEN");
  }
  std::shared_ptr<runtime::Env> env_;
  std::shared_ptr<std::map<std::string, std::string>> overlay_;
};

TEST_F(Overlay, ReadsSeeOnlyTheOverlay) {
  Value env = packageEnv(env_.get());
  EXPECT_TRUE(call(env, "get", {runtime::Str("VORN_OVERLAY_PROCESS_ONLY")}).value.IsNull());
  EXPECT_EQ(call(env, "get", {runtime::Str("ONLY_IN_OVERLAY")}).value.String(), "o");
  // Names come in sorted order, and a process variable leaking in would change the list.
  EXPECT_EQ(call(env, "keys").value.String(), "[API_KEY, ONLY_IN_OVERLAY]");
  Value secrets = packageSecrets(env_.get());
  EXPECT_TRUE(call(secrets, "get", {runtime::Str("VORN_OVERLAY_PROCESS_ONLY")}).value.IsNull());
  // For a missing name get gives null, while require gives an Err result.
  EXPECT_EQ(call(secrets, "require", {runtime::Str("VORN_OVERLAY_PROCESS_ONLY")}).value.String(),
            "Err(Error{message: missing secret VORN_OVERLAY_PROCESS_ONLY, kind: secrets, code: null, "
            "cause: null, at: null})");
  Value key = call(secrets, "get", {runtime::Str("API_KEY")}).value;
  // A secret prints masked; SecretString gives its text.
  EXPECT_EQ(key.String(), "***");
  EXPECT_EQ(SecretString(key), "k-123");
}

TEST_F(Overlay, WritesReachBoth) {
  Value env = packageEnv(env_.get());
  call(env, "set", {runtime::Str("VORN_OVERLAY_WRITTEN"), runtime::Int(5)});
  // The integer is stored as its text. Indexing adds an empty entry for a missing name, so the
  // comparison still fails if nothing was written.
  EXPECT_EQ((*overlay_)["VORN_OVERLAY_WRITTEN"], "5");
  ASSERT_NE(::getenv("VORN_OVERLAY_WRITTEN"), nullptr);
  EXPECT_STREQ(::getenv("VORN_OVERLAY_WRITTEN"), "5");
  call(env, "unset", {runtime::Str("VORN_OVERLAY_WRITTEN")});
  // Uses count because indexing would itself create the entry.
  EXPECT_EQ(overlay_->count("VORN_OVERLAY_WRITTEN"), 0u);
  EXPECT_EQ(::getenv("VORN_OVERLAY_WRITTEN"), nullptr);
  // The platform refuses an empty name; the overlay keeps it all the same.
  call(env, "set", {runtime::Str(""), runtime::Str("x")});
  EXPECT_EQ((*overlay_)[""], "x");
}

}  // namespace
}  // namespace vorn::stdlib
