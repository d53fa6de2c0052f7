/*
 * Runs TrainChat against a local fake chat server and checks the whole exchange: the request it
 * sends, the script on stdout, the verdict on stderr and the returned error. The fake server must
 * exist before the environment is set, because its URL goes into OPENAI_BASE_URL. A null HostErr
 * means success; a failed validation is both printed and returned.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "env_guard.h"
#include "fake_server.h"
#include "llmpack/llmpack.h"

namespace vorn::llmpack {
namespace {

using llmtest::EnvGuard;
using llmtest::FakeServer;
using llmtest::Reply;
using llmtest::Request;

// A prompt of only white space counts as blank, so " \n" is replaced by the default request. The
// reply's code fence is stripped before the script is printed.
TEST(TrainChat, BlankPromptAsksForHelloWorld) {
  FakeServer s([](const Request&) {
    return llmtest::ChatReply("```vorn\nfn main { say(\"hello, vorn\") }\n```");
  });
  EnvGuard env;
  env.Set("OPENAI_BASE_URL", s.url());
  env.Set("OPENAI_API_KEY", "k");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  HostErr err = TrainChat(" \n", "tuned");
  // Fetching the captured text also ends the capture, so this comes before the expectations and
  // their failure messages reach the real stdout.
  std::string out = testing::internal::GetCapturedStdout();
  std::string errText = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(out, "fn main { say(\"hello, vorn\") }\n");
  EXPECT_EQ(errText, "---\nvalidation: ok\n");
  ASSERT_EQ(s.requests().size(), 1u);
  nlohmann::json body = nlohmann::json::parse(s.requests()[0].body);
  EXPECT_EQ(body["model"], "tuned");
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["content"], SystemCard());
  EXPECT_EQ(body["messages"][1]["content"],
            "Write a Vorn script that prints hello, vorn\n\nComplete Vorn program only.");
}

TEST(TrainChat, InvalidScriptIsReportedAndReturned) {
  FakeServer s([](const Request&) { return llmtest::ChatReply("say(1)"); });
  EnvGuard env;
  env.Set("OPENAI_BASE_URL", s.url());
  env.Set("OPENAI_API_KEY", "k");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  HostErr err = TrainChat("add numbers", "");
  std::string out = testing::internal::GetCapturedStdout();
  std::string errText = testing::internal::GetCapturedStderr();
  // A fatal assertion, because the next line dereferences err.
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "missing fn main");
  // The script is printed even though it fails validation.
  EXPECT_EQ(out, "say(1)\n");
  EXPECT_EQ(errText, "---\nvalidation: missing fn main\n");
  EXPECT_EQ(nlohmann::json::parse(s.requests()[0].body)["messages"][1]["content"],
            "add numbers\n\nComplete Vorn program only.");
}

TEST(TrainChat, ProviderErrorComesFirst) {
  EnvGuard env;
  env.Set("VORN_PROVIDER", "anthropic");
  HostErr err = TrainChat("x", "");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "set ANTHROPIC_API_KEY (or VORN_PROVIDER=openai|ollama|vllm)");
}

}  // namespace
}  // namespace vorn::llmpack
