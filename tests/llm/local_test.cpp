#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <string>

#include "runtime/env.h"
#include "stdlib/helpers.h"
#include "stdlib/llm/llm.h"

namespace vorn::stdlib::llm {
namespace {

using runtime::Value;
using Vars = std::map<std::string, std::string>;

std::shared_ptr<runtime::Env> envWith(const Vars& vars) {
  auto env = runtime::NewEnv();
  env->Environ = std::make_shared<Vars>(vars);
  return env;
}

TEST(LocalServers, Normalisation) {
  const std::pair<const char*, const char*> ollama[] = {
      {"http://h:1", "http://h:1"},          {"http://h:1/v1//", "http://h:1"},
      {"http://h:1/api", "http://h:1"},      {"http://h:1/api/v1", "http://h:1"},
      {"http://h:1/v1/api", "http://h:1/v1"}, {"http://h:1//api", "http://h:1/"},
      {"h:1", "h:1"},                        {"", ""},
  };
  for (const auto& [in, want] : ollama) EXPECT_EQ(normalizeOllamaHost(in), want) << in;
  const std::pair<const char*, const char*> vllm[] = {
      {"http://h:1", "http://h:1/v1"},         {"http://h:1/v1/", "http://h:1/v1"},
      {"http://h:1/x", "http://h:1/x/v1"},     {"http://h:1/v1/v1", "http://h:1/v1/v1"},
      {"h:1", "h:1/v1"},
  };
  for (const auto& [in, want] : vllm) EXPECT_EQ(normalizeVLLMBase(in), want) << in;
}

// A variable map of the host's hides the process environment entirely.
TEST(LocalServers, HostVariablesHideTheProcessEnvironment) {
  setenv("OLLAMA_HOST", "http://proc:1", 1);
  setenv("VLLM_BASE_URL", "http://proc:2", 1);
  setenv("VLLM_API_KEY", "proc-key", 1);
  auto hidden = envWith({{"OLLAMA_MODEL", "m"}});
  EXPECT_EQ(ollamaNativeHost(hidden.get()), "http://127.0.0.1:11434");
  EXPECT_EQ(ollamaDefaultModel(hidden.get()), "m");
  EXPECT_EQ(vllmOpenAIBase(hidden.get()), "http://127.0.0.1:8000/v1");
  EXPECT_EQ(vllmAPIKey(hidden.get()), "EMPTY");
  auto process = runtime::NewEnv();
  EXPECT_EQ(ollamaNativeHost(process.get()), "http://proc:1");
  EXPECT_EQ(vllmOpenAIBase(process.get()), "http://proc:2/v1");
  EXPECT_EQ(vllmAPIKey(process.get()), "proc-key");
  unsetenv("OLLAMA_HOST");
  unsetenv("VLLM_BASE_URL");
  unsetenv("VLLM_API_KEY");
}

// The llm provider defaults resolve local servers the same way.
TEST(LocalServers, ProviderDefaultsUseTheSameAddresses) {
  struct Case {
    Vars vars;
    std::string provider, base;
  };
  const Case cases[] = {
      {{{"OLLAMA_HOST", "http://box:11434/api/"}}, "ollama", "http://box:11434/v1"},
      {{{"OLLAMA_BASE_URL", "http://box:11434/v1"}}, "ollama", "http://box:11434/v1"},
      {{{"VLLM_HOST", "http://v:8000"}}, "vllm", "http://v:8000/v1"},
      {{{"VORN_PROVIDER", "vLLM"}, {"VORN_API_BASE", "http://api:9/serve/"}}, "vllm", "http://api:9/serve/v1"},
      {{{"LLM_PROVIDER", "vllm"}, {"VORN_API_BASE", "http://api:9"}}, "vllm", "http://127.0.0.1:8000/v1"},
  };
  for (const Case& c : cases) {
    auto env = envWith(c.vars);
    Value opts = defaultLLMOpts(env.get());
    EXPECT_EQ(mapGetStr(opts, "provider", ""), c.provider) << c.base;
    EXPECT_EQ(mapGetStr(opts, "base_url", ""), c.base) << c.provider;
  }
}

}  // namespace
}  // namespace vorn::stdlib::llm
