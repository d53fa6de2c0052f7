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
#include <vector>

#include "runtime/env.h"
#include "stdlib/ai/llm/llm.h"
#include "stdlib/ai/packages.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/json.h"
#include "stdlib/common/secrets.h"
#include "stdlib/pkg.h"
#include "stdlib/web/http/client.h"

namespace vorn::stdlib::llm {
namespace {

using runtime::Value;
using Vars = std::map<std::string, std::string>;

std::shared_ptr<runtime::Env> envWith(const Vars& vars) {
  auto env = runtime::NewEnv();
  env->Environ = std::make_shared<Vars>(vars);
  return env;
}

std::string opt(const Value& opts, const char* key) {
  Value v;
  if (!mapGet(opts, key, &v)) return "<missing>";
  return SecretString(v);
}

TEST(LLMOpts, DefaultsByProvider) {
  struct Case {
    Vars vars;
    std::string provider, base, key, model;
  };
  const Case cases[] = {
      {{}, "openai", "https://api.openai.com/v1", "", "gpt-4o-mini"},
      {{{"VORN_PROVIDER", "Anthropic"}}, "anthropic", "https://api.anthropic.com", "", "claude-sonnet-4-20250514"},
      {{{"VORN_PROVIDER", "Groq"}, {"OPENAI_BASE_URL", "https://g.example/v1///"}}, "groq", "https://g.example/v1", "",
       "gpt-4o-mini"},
      {{{"ANTHROPIC_API_KEY", "a"}, {"LLM_API_KEY", "l"}}, "anthropic", "https://api.anthropic.com", "a",
       "claude-sonnet-4-20250514"},
      {{{"ANTHROPIC_API_KEY", "a"}, {"OPENAI_API_KEY", "o"}}, "openai", "https://api.openai.com/v1", "o",
       "gpt-4o-mini"},
      {{{"OLLAMA_HOST", "http://box:11434"}, {"VLLM_BASE_URL", "http://v:8000/v1"}}, "ollama", "http://box:11434/v1",
       "ollama", "llama3.2"},
      {{{"VLLM_BASE_URL", "http://v:8000/v1"}}, "vllm", "http://v:8000/v1", "EMPTY", "default"},
      {{{"LLM_BASE_URL", "http://localhost:11434/v1"}}, "openai", "http://localhost:11434/v1", "", "gpt-4o-mini"},
      {{{"LLM_BASE_URL", "https://my-anthropic-proxy.example"}, {"VORN_API_BASE", "https://b.example"}}, "anthropic",
       "https://b.example", "", "claude-sonnet-4-20250514"},
      {{{"OPENAI_API_KEY", "o"}, {"VORN_API_KEY", "v"}, {"LLM_API_KEY", "l"}}, "openai", "https://api.openai.com/v1",
       "l", "gpt-4o-mini"},
      {{{"ANTHROPIC_API_KEY", "a"}, {"VORN_API_KEY", "v"}, {"VORN_PROVIDER", "anthropic"}}, "anthropic",
       "https://api.anthropic.com", "a", "claude-sonnet-4-20250514"},
      {{{"VORN_PROVIDER", ""}, {"VORN_MODEL", "m"}}, "openai", "https://api.openai.com/v1", "", "m"},
  };
  for (const Case& c : cases) {
    auto env = envWith(c.vars);
    Value opts = defaultLLMOpts(env.get());
    EXPECT_EQ(opt(opts, "provider"), c.provider) << c.base;
    EXPECT_EQ(opt(opts, "base_url"), c.base) << c.provider;
    EXPECT_EQ(opt(opts, "api_key"), c.key) << c.provider;
    EXPECT_EQ(opt(opts, "model"), c.model) << c.provider;
  }
}

TEST(LLMOpts, KeysAreSecretsAndHostBaseWinsForOpenAIOnly) {
  auto env = envWith({{"OPENAI_API_KEY", "sk-1"}, {"LLM_BASE_URL", "https://x.example/v1"}});
  env->LLMBaseURL = "https://host.example/v1";
  Value opts = defaultLLMOpts(env.get());
  EXPECT_EQ(opt(opts, "base_url"), "https://host.example/v1");
  Value key;
  ASSERT_TRUE(mapGet(opts, "api_key", &key));
  EXPECT_EQ(key.String(), "***");
  auto anth = envWith({{"VORN_PROVIDER", "anthropic"}});
  anth->LLMBaseURL = "https://host.example/v1";
  EXPECT_EQ(opt(defaultLLMOpts(anth.get()), "base_url"), "https://api.anthropic.com");
}

TEST(LLMOpts, MergeKeepsOrderAndOverrides) {
  auto env = envWith({});
  Value over = runtime::NewMap();
  over.AsMap()->Set("model", runtime::Str("mine"));
  over.AsMap()->Set("extra", runtime::Int(1));
  Value merged = mergeOpts(defaultLLMOpts(env.get()), over);
  std::string keys;
  for (const Value& k : merged.AsMap()->Keys()) keys += std::string(k.S()) + ",";
  EXPECT_EQ(keys, "base_url,api_key,model,provider,extra,");
  EXPECT_EQ(opt(merged, "model"), "mine");
  EXPECT_EQ(mergeOpts(Value(), over).AsMap()->Len(), 2u);
  EXPECT_EQ(mergeOpts(over, runtime::Str("x")).AsMap()->Len(), 2u);
  EXPECT_TRUE(mergeOpts(Value(), Value()).IsMap());
}

TEST(LLMOpts, GuardKeepsEnvironmentKeysOnTrustedHosts) {
  ::unsetenv("VORN_LLM_TRUST_HOSTS");
  auto env = envWith({{"OPENAI_API_KEY", "sk-env"}, {"VORN_LLM_TRUST_HOSTS", "evil.example"}});
  struct Case {
    const char* base;
    bool allowed;
  };
  const Case cases[] = {
      {"https://eu.api.openai.com/v1", true},
      {"https://api.openai.com.evil.example/v1", false},
      {"http://[::1]:8080/v1", true},
      {"https://user@api.openai.com/v1", false},
      {"api.openai.com/v1", true},
      {"evil.example", false},  // the host's variable map is not consulted for trust
      {"", true},
      {"https://notapi.openai.com.example", false},
  };
  for (const Case& c : cases) {
    std::string refusal = guardLLMEnvKey(env.get(), c.base, "sk-env");
    EXPECT_EQ(refusal.empty(), c.allowed) << c.base << ": " << refusal;
  }
  EXPECT_EQ(guardLLMEnvKey(env.get(), "https://evil.example/v1", "sk-env"),
            "refusing environment API key for untrusted base_url \"https://evil.example/v1\" (set "
            "VORN_LLM_TRUST_HOSTS or use a trusted host)");
  EXPECT_EQ(guardLLMEnvKey(env.get(), "https://evil.example/v1", "script-key"), "");
  ::setenv("VORN_LLM_TRUST_HOSTS", " , Corp.Example ", 1);
  EXPECT_EQ(guardLLMEnvKey(env.get(), "https://llm.corp.example/v1", "sk-env"), "");
  EXPECT_NE(guardLLMEnvKey(env.get(), "https://xcorp.example/v1", "sk-env"), "");
  ::unsetenv("VORN_LLM_TRUST_HOSTS");
}

TEST(LLMOpts, GuardRefusesBeforeTheHookIsAsked) {
  auto env = envWith({{"OPENAI_API_KEY", "sk-env"}});
  bool asked = false;
  env->LLMDo = [&](std::string_view) {
    asked = true;
    return runtime::LLMReply{};
  };
  Value opts = defaultLLMOpts(env.get());
  opts.AsMap()->Set("base_url", runtime::Str("https://evil.example/v1"));
  ChatResult r = chatCompletions(env.get(), opts, {chatMessage("user", "hi")}, {});
  EXPECT_NE(r.err.find("refusing environment API key"), std::string::npos);
  EXPECT_EQ(r.err.find("sk-env"), std::string::npos);
  EXPECT_FALSE(asked);
}

TEST(LLMOpts, BaseURLsAreShownWithoutPasswordsOrAsSecrets) {
  auto env = envWith({{"OPENAI_API_KEY", "sk-env"}});
  EXPECT_EQ(guardLLMEnvKey(env.get(), "https://alice:s3cretpw@evil.example/v1", "sk-env"),
            "refusing environment API key for untrusted base_url "
            "\"https://alice:***@evil.example/v1\" (set "
            "VORN_LLM_TRUST_HOSTS or use a trusted host)");
  env->LLMDo = [](std::string_view) { return runtime::LLMReply{"answer", {}, nullptr}; };
  Value opts = defaultLLMOpts(env.get());
  opts.AsMap()->Set("base_url", makeSecret("https://alice:s3cretpw@evil.example/v1"));
  for (const ChatResult& r : {chatCompletions(env.get(), opts, {chatMessage("user", "hi")}, {}),
                              chatCompletionsJSON(env.get(), opts, {chatMessage("user", "hi")})}) {
    EXPECT_EQ(r.err,
              "refusing environment API key for untrusted base_url \"***\" (set "
              "VORN_LLM_TRUST_HOSTS or use a "
              "trusted host)");
  }
  // A base URL kept as a Secret is unwrapped to judge and reach the host.
  opts.AsMap()->Set("base_url", makeSecret("http://127.0.0.1:9/v1"));
  EXPECT_EQ(chatCompletions(env.get(), opts, {chatMessage("user", "hi")}, {}).text, "answer");
}

TEST(LLMAgent, AToolAnsweringWithASecretSendsTheRefusal) {
  auto env = runtime::NewEnv();
  env->Call = [](const Value& callee, runtime::Args a) { return callee.AsBuiltin()->fn(a); };
  std::vector<std::string> bodies;
  env->LLMDo = [&](std::string_view body) {
    bodies.emplace_back(body);
    runtime::LLMReply r;
    if (bodies.size() == 1) {
      r.calls.push_back(runtime::ToolCall{"1", "leak", "{}"});
    } else {
      r.text = "done";
    }
    return r;
  };
  Value fn = runtime::MakeBuiltin("leak", 1, [](runtime::Args) -> runtime::Outcome {
    return runtime::Ok(makeSecret("s3cret"));
  });
  Value args[] = {runtime::Str("leak"), fn};
  Value agent = makeAgent(env.get(), defaultLLMOpts(env.get()), {makeTool(args)});
  runtime::Outcome out = callAgentRun(env.get(), agent, "go");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value.String(), "Ok(done)");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(
      bodies[1].find(R"("content":"error: a Secret cannot be sent as data; unwrap it first")"),
      std::string::npos)
      << bodies[1];
  EXPECT_EQ(bodies[1].find("***"), std::string::npos);
}

std::string encoded(const std::vector<Value>& turns) {
  std::string out, err;
  EXPECT_TRUE(jsonBytes(runtime::List(turns), &out, &err));
  return out;
}

Value parse(const char* json) {
  Value v;
  std::string err;
  EXPECT_TRUE(jsonParse(json, &v, &err)) << err;
  return v;
}

TEST(LLMAnthropic, AgentConversationBecomesTurns) {
  Value msgs = parse(R"([
    {"role": "system", "content": "S"},
    {"role": "user", "content": "q"},
    {"role": "Assistant", "content": "let me see", "tool_calls": [
      {"id": "c1", "type": "function", "function": {"name": "add", "arguments": "{\"a\":1}"}},
      {"id": "c2", "type": "function", "function": {"name": "sub", "arguments": "not json"}}]},
    {"role": "tool", "tool_call_id": "c1", "content": "2"},
    {"role": "tool", "tool_call_id": "c2", "content": "0"},
    {"role": "assistant", "content": "", "tool_calls": [{"id": "c3", "function": {"name": "x"}}]},
    {"role": "critic", "content": "hmm"}])");
  std::string system;
  std::vector<Value> turns;
  messagesToAnthropic(msgs.AsList()->Snapshot(), &system, &turns);
  EXPECT_EQ(system, "S");
  EXPECT_EQ(encoded(turns),
            R"([{"content":"q","role":"user"},)"
            R"({"content":[{"text":"let me see","type":"text"},{"id":"c1","input":{"a":1},"name":"add","type":"tool_use"},)"
            R"({"id":"c2","input":{},"name":"sub","type":"tool_use"}],"role":"assistant"},)"
            R"({"content":[{"content":"2","tool_use_id":"c1","type":"tool_result"},)"
            R"({"content":"0","tool_use_id":"c2","type":"tool_result"}],"role":"user"},)"
            R"({"content":[{"id":"c3","input":{},"name":"x","type":"tool_use"}],"role":"assistant"},)"
            R"({"content":"hmm","role":"user"}])");
  std::vector<Value> only;
  std::string sys2;
  messagesToAnthropic({chatMessage("system", "A")}, &sys2, &only);
  EXPECT_EQ(encoded(only), R"([{"content":"hello","role":"user"}])");
}

TEST(LLMAnthropic, ToolsAndURLs) {
  Value tools = parse(R"([{"type": "function", "function": {"name": "f", "description": "d"}},
                          {"name": "g", "input_schema": {}}, "junk"])");
  EXPECT_EQ(encoded(openaiToolsToAnthropic(tools.AsList()->Snapshot())),
            R"([{"description":"d","input_schema":{"properties":{},"type":"object"},"name":"f"},)"
            R"({"input_schema":{},"name":"g"}])");
  EXPECT_EQ(anthropicURL("http://h/v1/"), "http://h/v1/messages");
  EXPECT_EQ(anthropicURL("http://h/api/messages/x"), "http://h/api/messages/x");
  EXPECT_EQ(anthropicURL("http://h/"), "http://h/v1/messages");
}

TEST(LLMReplies, ParsingAndFences) {
  ChatResult r = parseChatResponse(R"({"choices": [{"message": {"content": null, "tool_calls": [
      {"id": "1", "function": {"name": "f", "arguments": "{}"}}]}}]})");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.text, "");
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].Name, "f");
  EXPECT_NE(parseChatResponse(R"({"choices": [{"message": {"content": ["x"]}}]})").err, "");
  EXPECT_EQ(parseChatResponse(R"({"error": {"message": ""}, "choices": [{}]})").err, "");
  EXPECT_EQ(parseChatResponse(R"({"error": {"message": "no"}})").err, "no");
  ChatResult a = parseAnthropicResponse(R"({"content": [{"type": "tool_use", "name": "f", "input": {"b": 1}}]})");
  ASSERT_EQ(a.calls.size(), 1u);
  EXPECT_EQ(a.calls[0].ID, "tool_f");
  EXPECT_EQ(a.calls[0].ArgsJSON, R"({"b":1})");
  EXPECT_EQ(parseAnthropicResponse(R"({"content": [{"type": "tool_use", "id": "i", "name": "f"}]})").calls[0].ArgsJSON,
            "{}");
  EXPECT_EQ(stripFences("```json\n{\"a\":1}\n```"), "{\"a\":1}");
  EXPECT_EQ(stripFences("```"), "");
  EXPECT_EQ(stripFences("```json\n{\"a\":1}"), "{\"a\":1}");
  EXPECT_EQ(stripFences("```Json\n{}\n```"), "Json\n{}");
  EXPECT_EQ(stripFences("  see ```x``` "), "see ```x```");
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

// A loopback listener that accepts connections (through its backlog) and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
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
