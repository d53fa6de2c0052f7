#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "env_guard.h"
#include "fake_server.h"
#include "llmpack/llmpack.h"
#include "stdlib/web/http/client.h"

namespace vorn::llmpack {
namespace {

using llmtest::EnvGuard;
using llmtest::FakeServer;
using llmtest::Reply;
using llmtest::Request;

using Vars = std::vector<std::pair<const char*, std::string>>;

TEST(DetectProvider, Table) {
  struct Case {
    Vars vars;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "openai"},
      {{{"VORN_PROVIDER", "  OLLaMA \t"}}, "ollama"},
      {{{"LLM_PROVIDER", "Groq"}}, "groq"},
      {{{"VORN_PROVIDER", "vllm"}, {"LLM_PROVIDER", "anthropic"}}, "vllm"},
      {{{"VORN_PROVIDER", ""}, {"LLM_PROVIDER", "anthropic"}}, "anthropic"},
      {{{"ANTHROPIC_API_KEY", "a"}}, "anthropic"},
      {{{"ANTHROPIC_API_KEY", "a"}, {"OPENAI_API_KEY", "o"}}, "openai"},
      {{{"ANTHROPIC_API_KEY", "a"}, {"VORN_API_KEY", "v"}, {"OLLAMA_HOST", "h"}}, "ollama"},
      {{{"OLLAMA_BASE_URL", "http://x"}}, "ollama"},
      {{{"VLLM_HOST", "http://x"}}, "vllm"},
      {{{"OLLAMA_HOST", "h"}, {"VLLM_BASE_URL", "v"}}, "ollama"},
      {{{"OPENAI_BASE_URL", "http://127.0.0.1:8000/v1"}}, "vllm"},
      {{{"OPENAI_BASE_URL", "http://127.0.0.1:8000/v1"}, {"OPENAI_API_KEY", "k"}}, "openai"},
      {{{"LLM_BASE_URL", "http://my-OLLAMA-box/v1"}}, "ollama"},
      {{{"VORN_API_BASE", "http://127.0.0.1:11434"}}, "ollama"},
      {{{"VORN_API_BASE", "http://gpu/VLLM/v1"}}, "vllm"},
      {{{"OPENAI_BASE_URL", "https://api.example.com/v1"}, {"LLM_BASE_URL", "http://ollama"}},
       "openai"},
  };
  for (const Case& tc : cases) {
    EnvGuard env;
    std::string desc;
    for (const auto& [k, v] : tc.vars) {
      env.Set(k, v);
      desc += std::string(k) + "=" + v + " ";
    }
    EXPECT_EQ(DetectProvider(), tc.want) << desc;
  }
}

TEST(Bases, Table) {
  struct Case {
    Vars vars;
    std::string ollamaOpenAI, ollamaNative, vllm;
  };
  const std::vector<Case> cases = {
      {{}, "http://127.0.0.1:11434/v1", "http://127.0.0.1:11434", "http://127.0.0.1:8000/v1"},
      {{{"OLLAMA_BASE_URL", "http://o:1/api/"}},
       "http://o:1/v1",
       "http://o:1",
       "http://127.0.0.1:8000/v1"},
      {{{"OLLAMA_HOST", "http://o:1/v1//"}},
       "http://o:1/v1",
       "http://o:1",
       "http://127.0.0.1:8000/v1"},
      {{{"OLLAMA_HOST", "o:1"}}, "o:1/v1", "o:1", "http://127.0.0.1:8000/v1"},
      {{{"VLLM_BASE_URL", "http://g:9/v1/"}},
       "http://127.0.0.1:11434/v1",
       "http://127.0.0.1:11434",
       "http://g:9/v1"},
      {{{"VLLM_HOST", "http://g:9"}},
       "http://127.0.0.1:11434/v1",
       "http://127.0.0.1:11434",
       "http://g:9/v1"},
      // The shared base variables feed the OpenAI-compatible bases but not the native one.
      {{{"LLM_BASE_URL", "http://b:2/"}},
       "http://b:2/v1",
       "http://127.0.0.1:11434",
       "http://b:2/v1"},
  };
  for (const Case& tc : cases) {
    EnvGuard env;
    for (const auto& [k, v] : tc.vars) env.Set(k, v);
    EXPECT_EQ(OllamaOpenAIBase(), tc.ollamaOpenAI);
    EXPECT_EQ(OllamaNativeBase(), tc.ollamaNative);
    EXPECT_EQ(VLLMOpenAIBase(), tc.vllm);
  }
}

TEST(NewLLMClientFromEnv, Table) {
  struct Case {
    Vars vars;
    std::string provider, base, key, model;
  };
  const std::vector<Case> cases = {
      {{{"VORN_PROVIDER", "vllm"}}, "vllm", "http://127.0.0.1:8000/v1", "EMPTY", "default"},
      {{{"VORN_PROVIDER", "vllm"},
        {"OPENAI_API_KEY", "o"},
        {"VLLM_MODEL", "q"},
        {"VORN_MODEL", "v"}},
       "vllm",
       "http://127.0.0.1:8000/v1",
       "o",
       "q"},
      {{{"OLLAMA_HOST", "http://h:1/"}}, "ollama", "http://h:1/v1", "ollama", "llama3.2"},
      {{{"OLLAMA_HOST", "http://h:1"}, {"LLM_API_KEY", "l"}, {"OPENAI_MODEL", "om"}},
       "ollama",
       "http://h:1/v1",
       "l",
       "om"},
      {{{"ANTHROPIC_API_KEY", "a"}},
       "anthropic",
       "https://api.anthropic.com",
       "a",
       "claude-sonnet-4-20250514"},
      {{{"VORN_PROVIDER", "anthropic"},
        {"VORN_API_KEY", "v"},
        {"VORN_API_BASE", "http://p/"},
        {"LLM_MODEL", "c"}},
       "anthropic",
       "http://p",
       "v",
       "c"},
      {{{"OPENAI_API_KEY", "o"}}, "openai", "https://api.openai.com/v1", "o", "gpt-4o-mini"},
      {{{"VORN_PROVIDER", "Together"},
        {"LLM_API_KEY", "l"},
        {"LLM_BASE_URL", "http://t/v1/"},
        {"OPENAI_MODEL", "x"},
        {"VORN_MODEL", "y"}},
       "together",
       "http://t/v1",
       "l",
       "y"},
  };
  for (const Case& tc : cases) {
    EnvGuard env;
    for (const auto& [k, v] : tc.vars) env.Set(k, v);
    LLMClient c;
    ASSERT_EQ(NewLLMClientFromEnv(&c), nullptr) << tc.provider;
    EXPECT_EQ(c.Provider, tc.provider);
    EXPECT_EQ(c.BaseURL, tc.base);
    EXPECT_EQ(c.APIKey, tc.key);
    EXPECT_EQ(c.Model, tc.model);
    ASSERT_NE(c.HTTP, nullptr);
    EXPECT_EQ(c.HTTP->Timeout(), std::chrono::seconds(300));
  }
}

TEST(NewLLMClientFromEnv, MissingKeys) {
  {
    EnvGuard env;
    LLMClient c;
    HostErr err = NewLLMClientFromEnv(&c);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(
        err->Message(),
        "set OPENAI_API_KEY or ANTHROPIC_API_KEY, or use a local provider:\n\n"
        "  # Ollama\n  export VORN_PROVIDER=ollama\n  export OLLAMA_HOST=http://127.0.0.1:11434\n"
        "  export OLLAMA_MODEL=llama3.2\n\n  # vLLM\n  export VORN_PROVIDER=vllm\n"
        "  export VLLM_BASE_URL=http://127.0.0.1:8000/v1\n  export VLLM_MODEL=<served-model-id>\n\n"
        "  # Anthropic\n  export VORN_PROVIDER=anthropic\n  export ANTHROPIC_API_KEY=sk-ant-…\n");
  }
  {
    EnvGuard env;
    env.Set("VORN_PROVIDER", "anthropic");
    env.Set("OPENAI_API_KEY", "o");
    LLMClient c;
    HostErr err = NewLLMClientFromEnv(&c);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Message(), "set ANTHROPIC_API_KEY (or VORN_PROVIDER=openai|ollama|vllm)");
  }
}

Reply body(std::string text, int status = 200) { return Reply{status, std::move(text), {}, false}; }

TEST(ListOpenAIModels, IdsAndKey) {
  FakeServer s([](const Request&) {
    return body(R"({"data":[{"id":"a"},{"id":""},{"object":"model"},{"id":"b"}]})");
  });
  std::vector<std::string> ids;
  ASSERT_EQ(ListOpenAIModels(s.url() + "/v1//", "", &ids), nullptr);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(ListOpenAIModels(s.url() + "/v1", "sek", &ids), nullptr);
  ASSERT_EQ(s.requests().size(), 2u);
  EXPECT_EQ(s.requests()[0].path, "/v1/models");
  EXPECT_FALSE(s.requests()[0].Has("authorization"));
  EXPECT_EQ(s.requests()[1].Header("authorization"), "Bearer sek");
}

TEST(ListOpenAIModels, Errors) {
  std::string big(300, 'z');
  FakeServer s([&](const Request&) { return body(big, 503); });
  std::vector<std::string> ids;
  HostErr err = ListOpenAIModels(s.url(), "", &ids);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "models HTTP 503: " + big.substr(0, 200) + "…");
  FakeServer huge([](const Request&) { return body(std::string((size_t{8} << 20) + 1, ' ')); });
  err = ListOpenAIModels(huge.url(), "", &ids);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "models response too large (max 8388608 bytes)");
}

TEST(Ollama, TagsAndPS) {
  FakeServer s([](const Request& r) {
    if (r.path == "/api/tags")
      return body(R"({"models":[{"name":"llama3.2"},{"name":""},{"name":"qwen"}]})");
    if (r.path == "/api/ps") {
      return body(R"({"models":[{"name":"a","size":10,"size_vram":7},{"name":"","size":3}]})");
    }
    return body("no", 404);
  });
  std::vector<std::string> names;
  ASSERT_EQ(OllamaListTags(s.url() + "/v1/", &names), nullptr);
  EXPECT_EQ(names, (std::vector<std::string>{"llama3.2", "qwen"}));
  std::vector<OllamaRunningModel> ps;
  ASSERT_EQ(OllamaPS(s.url(), &ps), nullptr);
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(ps[0].Name, "a");
  EXPECT_EQ(ps[0].Size, 10);
  EXPECT_EQ(ps[0].VRAMb, 7);
  EXPECT_EQ(ps[1].Name, "");
  EXPECT_EQ(ps[1].VRAMb, 0);
  ASSERT_EQ(s.requests()[0].path, "/api/tags");

  EnvGuard env;
  env.Set("OLLAMA_HOST", s.url() + "/api");
  ASSERT_EQ(OllamaListTags("", &names), nullptr);
  EXPECT_EQ(s.requests().back().path, "/api/tags");
}

TEST(Ollama, BaseWithoutSchemeFailsInTheClient) {
  FakeServer s([](const Request&) { return body(R"({"models":[]})"); });
  std::string hostPort = s.url().substr(std::string("http://").size());
  for (const std::string& host :
       {hostPort, "localhost:" + hostPort.substr(hostPort.find(':') + 1)}) {
    EnvGuard env;
    env.Set("OLLAMA_HOST", host);
    EXPECT_EQ(OllamaNativeBase(), host);
    std::vector<std::string> names;
    HostErr err = OllamaListTags("", &names);
    ASSERT_NE(err, nullptr) << host;
    EXPECT_NE(err->Message(), "") << host;
  }
  EXPECT_TRUE(s.requests().empty());
}

TEST(Ollama, Errors) {
  std::string big(250, 'e');
  FakeServer s([&](const Request&) { return body(big, 500); });
  std::vector<std::string> names;
  HostErr err = OllamaListTags(s.url(), &names);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "ollama HTTP 500: " + big.substr(0, 200) + "…");
  FakeServer bad([](const Request&) { return body(R"({"models":[{"name":7}]})"); });
  EXPECT_NE(OllamaListTags(bad.url(), &names), nullptr);
  FakeServer huge([](const Request&) { return body(std::string((size_t{8} << 20) + 1, ' ')); });
  std::vector<OllamaRunningModel> ps;
  err = OllamaPS(huge.url(), &ps);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "ollama response too large (max 8388608 bytes)");
}

TEST(PingURL, StatusRule) {
  int status = 404;
  FakeServer s([&](const Request&) { return body(std::string(1 << 20, 'p'), status); });
  EXPECT_EQ(PingURL(s.url() + "/health"), nullptr);
  status = 499;
  EXPECT_EQ(PingURL(s.url()), nullptr);
  status = 500;
  HostErr err = PingURL(s.url());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "HTTP 500");
  FakeServer gone([](const Request&) { return Reply{200, "", {}, true}; });
  err = PingURL(gone.url());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message().rfind("Get \"" + gone.url() + "\": ", 0), 0u);
}

struct Status {
  std::string name, detail;
  bool ready = false;
};

Status status() {
  Status s;
  ProviderStatus(&s.name, &s.detail, &s.ready);
  return s;
}

TEST(ProviderStatus, KeyedProviders) {
  struct Case {
    Vars vars;
    std::string name, detail;
    bool ready;
  };
  const std::vector<Case> cases = {
      {{}, "openai", "no API key (set VORN_PROVIDER=ollama|vllm|anthropic)", false},
      {{{"VORN_PROVIDER", "groq"}, {"VORN_API_KEY", "v"}}, "openai", "API key set", true},
      {{{"VORN_PROVIDER", "groq"}, {"LLM_API_KEY", "l"}},
       "openai",
       "no API key (set VORN_PROVIDER=ollama|vllm|anthropic)",
       false},
      {{{"ANTHROPIC_API_KEY", "a"}}, "anthropic", "API key set", true},
      {{{"VORN_PROVIDER", "anthropic"}}, "anthropic", "no ANTHROPIC_API_KEY", false},
  };
  for (const Case& tc : cases) {
    EnvGuard env;
    for (const auto& [k, v] : tc.vars) env.Set(k, v);
    Status s = status();
    EXPECT_EQ(s.name, tc.name);
    EXPECT_EQ(s.detail, tc.detail);
    EXPECT_EQ(s.ready, tc.ready);
  }
}

TEST(ProviderStatus, Ollama) {
  int tagsStatus = 200;
  FakeServer s([&](const Request& r) {
    if (r.path == "/api/tags") return body(R"({"models":[{"name":"a"},{"name":"b"}]})", tagsStatus);
    return body("Ollama is running");
  });
  EnvGuard env;
  env.Set("OLLAMA_HOST", s.url());
  Status st = status();
  EXPECT_EQ(st.name, "ollama");
  EXPECT_EQ(st.detail, s.url() + " — 2 model(s)");
  EXPECT_TRUE(st.ready);
  tagsStatus = 500;
  st = status();
  EXPECT_EQ(
      st.detail,
      s.url() + " — up, tags: ollama HTTP 500: {\"models\":[{\"name\":\"a\"},{\"name\":\"b\"}]}");
  EXPECT_TRUE(st.ready);
  FakeServer gone([](const Request&) { return Reply{200, "", {}, true}; });
  env.Set("OLLAMA_HOST", gone.url());
  st = status();
  EXPECT_EQ(st.detail.rfind(gone.url() + " — unreachable (Get \"" + gone.url() + "\": ", 0), 0u)
      << st.detail;
  EXPECT_FALSE(st.ready);
}

TEST(ProviderStatus, VLLM) {
  int modelsStatus = 200, healthStatus = 200;
  FakeServer s([&](const Request& r) {
    if (r.path == "/v1/models") return body("{}", modelsStatus);
    if (r.path == "/health") return body("", healthStatus);
    return body("", 599);
  });
  EnvGuard env;
  env.Set("VLLM_BASE_URL", s.url() + "/v1");
  Status st = status();
  EXPECT_EQ(st.name, "vllm");
  EXPECT_EQ(st.detail, s.url() + "/v1 — reachable");
  EXPECT_TRUE(st.ready);
  modelsStatus = 502;
  st = status();
  EXPECT_EQ(st.detail, s.url() + "/v1 — health ok");
  EXPECT_TRUE(st.ready);
  healthStatus = 503;
  st = status();
  EXPECT_EQ(st.detail, s.url() + "/v1 — unreachable");
  EXPECT_FALSE(st.ready);
}

}  // namespace
}  // namespace vorn::llmpack
