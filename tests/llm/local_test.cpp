/*
 * Checks how the ollama and vllm code takes its addresses, model and key from environment
 * variables, and how its requests end when a server stays silent. The address tests build an
 * environment through envWith and compare strings, so they need no network. The request test
 * points both packages at a SilentServer, calls their members through callMember and reads the
 * failure with errText.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "runtime/env.h"
#include "stdlib/helpers.h"
#include "stdlib/http/client.h"
#include "stdlib/llm/llm.h"
#include "stdlib/pkg.h"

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
  // Trailing slashes go first, then one /v1, then one /api. So /api/v1 loses both parts, while
  // /v1/api keeps its /v1, which was not last when it was looked for. A slash uncovered by the
  // final cut stays, as in //api.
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
  // Only OLLAMA_MODEL is in the map, so the other lookups must give built-in defaults instead of
  // the values set above.
  auto hidden = envWith({{"OLLAMA_MODEL", "m"}});
  EXPECT_EQ(ollamaNativeHost(hidden.get()), "http://127.0.0.1:11434");
  EXPECT_EQ(ollamaDefaultModel(hidden.get()), "m");
  EXPECT_EQ(vllmOpenAIBase(hidden.get()), "http://127.0.0.1:8000/v1");
  EXPECT_EQ(vllmAPIKey(hidden.get()), "EMPTY");
  auto process = runtime::NewEnv();
  EXPECT_EQ(ollamaNativeHost(process.get()), "http://proc:1");
  EXPECT_EQ(vllmOpenAIBase(process.get()), "http://proc:2/v1");
  EXPECT_EQ(vllmAPIKey(process.get()), "proc-key");
  // These variables belong to the whole test process and would reach later tests. EXPECT rather
  // than ASSERT above lets control come here after a mismatch.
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
  // VORN_API_BASE counts beside VORN_PROVIDER but not beside LLM_PROVIDER, where the vllm default
  // address is used. The provider name comes out in lower case.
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

// A loopback listener that accepts connections (through its backlog) and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port was left at zero, so bind picks a free one and getsockname reads it back for the
    // URL. The kernel completes connections waiting in the backlog, so no accept is needed.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen on the loopback address";
      return;
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~SilentServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& url() const { return url_; }

 private:
  int fd_ = -1;
  std::string url_;
};

runtime::Outcome callMember(const Value& pkg, const char* name, std::vector<Value> args) {
  Value fn;
  EXPECT_TRUE(pkg.AsMap()->Get(name, &fn)) << name;
  return fn.AsBuiltin()->Call(runtime::Args(args.data(), args.size()));
}

// Gives a marker text for a host error, a value that is not a Result, or an ok Result; the
// searches in the test below then find nothing and fail.
std::string errText(const runtime::Outcome& o) {
  if (o.err != nullptr || !o.value.IsResult() || o.value.AsResult()->ok) return "<no Err result>";
  Value msg;
  o.value.AsResult()->err.AsStruct()->Get("message", &msg);
  return msg.String();
}

// Generate and pull take the environment's client as it is, with its own limit, and
// give up with the environment's context.
TEST(LocalServers, NativeRequestsUseTheEnvironmentClientAndContext) {
  SilentServer server;
  auto env = envWith({{"OLLAMA_HOST", server.url()}, {"VLLM_BASE_URL", server.url()}});
  env->HTTPClient = httpc::SafeHTTPClient(std::chrono::milliseconds(300));
  Value ollama = packageOllama(env.get());
  EXPECT_NE(errText(callMember(ollama, "pull", {runtime::Str("m")})).find("Client.Timeout exceeded"),
            std::string::npos);
  EXPECT_NE(errText(callMember(ollama, "generate", {runtime::Str("p")})).find("Client.Timeout exceeded"),
            std::string::npos);

  // With 60 seconds allowed, the client's limit can't be what ends the next calls; the cancelled
  // context must. The ollama package was built before this context was set, so its list call also
  // shows that the environment is read at call time.
  env->HTTPClient = httpc::SafeHTTPClient(std::chrono::seconds(60));
  auto ctx = runtime::Context::WithCancel();
  ctx->Cancel();
  env->SetContext(ctx);
  Value vllm = packageVLLM(env.get());
  EXPECT_NE(errText(callMember(vllm, "list", {})).find("context canceled"), std::string::npos);
  EXPECT_NE(errText(callMember(ollama, "list", {})).find("context canceled"), std::string::npos);
}

}  // namespace
}  // namespace vorn::stdlib::llm
