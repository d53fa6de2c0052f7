// Provider detection from the process environment, the base URLs of local Ollama and
// vLLM servers, and the small probes the commands and the readiness report use.
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <nlohmann/json.hpp>

#include "llmpack/json_read.h"
#include "llmpack/kit_text.h"
#include "llmpack/llmpack.h"
#include "stdlib/web/http/client.h"

namespace vorn::llmpack {

namespace {

using json = nlohmann::json;

constexpr std::string_view kOllamaDefault = "http://127.0.0.1:11434";
constexpr std::string_view kVLLMDefault = "http://127.0.0.1:8000/v1";
constexpr std::string_view kOpenAIEndpoint = "https://api.openai.com/v1";
constexpr std::string_view kAnthropicEndpoint = "https://api.anthropic.com";

constexpr std::chrono::seconds kClientTimeout{300};
constexpr std::chrono::seconds kListTimeout{15};
constexpr std::chrono::seconds kPingTimeout{3};
// Model lists and Ollama's answers are small; a server sending more is refused.
constexpr size_t kMaxListBody = size_t{8} << 20;
constexpr std::string_view kListing = "listing";

// A variable counts as set only when it is set and not empty.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

bool isSet(const char* name) { return !env(name).empty(); }

std::string firstEnv(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (std::string v = env(n); !v.empty()) return v;
  }
  return "";
}

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string dropSuffix(std::string s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.resize(s.size() - suffix.size());
  return s;
}

std::string hostPortOf(std::string_view url) {
  if (url.starts_with("https://")) url.remove_prefix(8);
  if (url.starts_with("http://")) url.remove_prefix(7);
  return std::string(url.substr(0, url.find('/')));
}

bool urlLooksLike(const std::string& base, std::string_view def, std::string_view word) {
  if (!word.empty() && base.find(word) != std::string::npos) return true;
  std::string hp = LowerASCII(hostPortOf(def));
  return !hp.empty() && base.find(hp) != std::string::npos;
}

std::shared_ptr<httpc::Client> newClient(std::chrono::seconds timeout) {
  return std::make_shared<httpc::Client>(timeout, httpc::Guard::kOff);
}

// A GET with a fresh client, the body read under the listing cap. False with *err set on a
// transport failure or an oversize body.
bool get(const std::string& url, const std::string& key, std::chrono::seconds timeout,
         std::string_view what, httpc::Response* resp, HostErr* err) {
  httpc::Request req;
  req.url = url;
  if (!key.empty()) req.headers.emplace_back("Authorization", "Bearer " + key);
  req.max_body = kMaxListBody;
  *resp = newClient(timeout)->Do(req);
  if (resp->too_large) {
    *err = runtime::MakeError(std::string(what) + " response too large (max " +
                              std::to_string(kMaxListBody) + " bytes)");
    return false;
  }
  if (!resp->ok()) {
    *err = runtime::MakeError(resp->error);
    return false;
  }
  return true;
}

bool ollamaGET(const std::string& url, std::string* body, HostErr* err) {
  httpc::Response resp;
  if (!get(url, "", kListTimeout, "ollama", &resp, err)) return false;
  if (resp.status >= 300) {
    *err = runtime::MakeError("ollama HTTP " + std::to_string(resp.status) + ": " +
                              Truncate(resp.body, 200));
    return false;
  }
  *body = std::move(resp.body);
  return true;
}

// The objects of the array `key` of a listing reply.
bool decodeList(const std::string& body, const char* key, std::vector<json>* out, HostErr* err) {
  json doc;
  return DecodeObject(body, kListing, &doc, err) && ObjectElements(doc, key, kListing, out, err);
}

std::string ollamaListBase(const std::string& base) {
  std::string b = base.empty() ? OllamaNativeBase() : base;
  return dropSuffix(trimSlashes(b), "/v1");
}

std::string guidance() {
  return "set OPENAI_API_KEY or ANTHROPIC_API_KEY, or use a local provider:\n\n"
         "  # Ollama\n"
         "  export VORN_PROVIDER=ollama\n"
         "  export OLLAMA_HOST=" +
         std::string(kOllamaDefault) +
         "\n"
         "  export OLLAMA_MODEL=llama3.2\n\n"
         "  # vLLM\n"
         "  export VORN_PROVIDER=vllm\n"
         "  export VLLM_BASE_URL=" +
         std::string(kVLLMDefault) +
         "\n"
         "  export VLLM_MODEL=<served-model-id>\n\n"
         "  # Anthropic\n"
         "  export VORN_PROVIDER=anthropic\n"
         "  export ANTHROPIC_API_KEY=sk-ant-…\n";
}

std::string orDefault(std::string v, std::string_view def) {
  return v.empty() ? std::string(def) : v;
}

}  // namespace

std::string DetectProvider() {
  if (std::string p = firstEnv({"VORN_PROVIDER", "LLM_PROVIDER"}); !p.empty()) {
    return LowerASCII(TrimSpace(p));
  }
  bool openAIKey = isSet("OPENAI_API_KEY") || isSet("VORN_API_KEY");
  if (isSet("ANTHROPIC_API_KEY") && !openAIKey) return "anthropic";
  if (isSet("OLLAMA_HOST") || isSet("OLLAMA_BASE_URL")) return "ollama";
  if (isSet("VLLM_BASE_URL") || isSet("VLLM_HOST")) return "vllm";
  std::string base = LowerASCII(firstEnv({"OPENAI_BASE_URL", "VORN_API_BASE", "LLM_BASE_URL"}));
  if (urlLooksLike(base, kOllamaDefault, "ollama")) return "ollama";
  if (urlLooksLike(base, kVLLMDefault, "vllm")) return openAIKey ? "openai" : "vllm";
  return "openai";
}

std::string OllamaOpenAIBase() {
  std::string b = trimSlashes(
      orDefault(firstEnv({"OLLAMA_HOST", "OLLAMA_BASE_URL", "VORN_API_BASE", "LLM_BASE_URL"}),
                kOllamaDefault));
  if (b.ends_with("/v1")) return b;
  return dropSuffix(b, "/api") + "/v1";
}

std::string OllamaNativeBase() {
  std::string b =
      trimSlashes(orDefault(firstEnv({"OLLAMA_HOST", "OLLAMA_BASE_URL"}), kOllamaDefault));
  return dropSuffix(dropSuffix(b, "/v1"), "/api");
}

std::string VLLMOpenAIBase() {
  std::string b = trimSlashes(orDefault(
      firstEnv({"VLLM_BASE_URL", "VLLM_HOST", "VORN_API_BASE", "LLM_BASE_URL"}), kVLLMDefault));
  return b.ends_with("/v1") ? b : b + "/v1";
}

HostErr NewLLMClientFromEnv(LLMClient* out) {
  std::string provider = DetectProvider();
  std::string base, key, model;
  if (provider == "vllm") {
    base = VLLMOpenAIBase();
    key = orDefault(firstEnv({"VLLM_API_KEY", "OPENAI_API_KEY", "VORN_API_KEY", "LLM_API_KEY"}),
                    kVLLMPlaceholderKey);
    model =
        orDefault(firstEnv({"VLLM_MODEL", "VORN_MODEL", "LLM_MODEL", "OPENAI_MODEL"}), "default");
  } else if (provider == "ollama") {
    base = OllamaOpenAIBase();
    key = orDefault(firstEnv({"OLLAMA_API_KEY", "OPENAI_API_KEY", "VORN_API_KEY", "LLM_API_KEY"}),
                    kOllamaPlaceholderKey);
    model = orDefault(firstEnv({"OLLAMA_MODEL", "VORN_MODEL", "LLM_MODEL", "OPENAI_MODEL"}),
                      "llama3.2");
  } else if (provider == "anthropic") {
    base = orDefault(firstEnv({"ANTHROPIC_BASE_URL", "VORN_API_BASE"}), kAnthropicEndpoint);
    key = firstEnv({"ANTHROPIC_API_KEY", "VORN_API_KEY"});
    if (key.empty()) {
      return runtime::MakeError("set ANTHROPIC_API_KEY (or VORN_PROVIDER=openai|ollama|vllm)");
    }
    model = orDefault(firstEnv({"ANTHROPIC_MODEL", "VORN_MODEL", "LLM_MODEL"}),
                      "claude-sonnet-4-20250514");
  } else {
    base =
        orDefault(firstEnv({"OPENAI_BASE_URL", "VORN_API_BASE", "LLM_BASE_URL"}), kOpenAIEndpoint);
    key = firstEnv({"OPENAI_API_KEY", "VORN_API_KEY", "LLM_API_KEY"});
    if (key.empty()) return runtime::MakeError(guidance());
    model = orDefault(firstEnv({"VORN_MODEL", "OPENAI_MODEL", "LLM_MODEL"}), "gpt-4o-mini");
  }
  out->BaseURL = trimSlashes(base);
  out->APIKey = key;
  out->Model = model;
  out->Provider = provider;
  out->HTTP = newClient(kClientTimeout);
  return nullptr;
}

HostErr ListOpenAIModels(const std::string& base, const std::string& key,
                         std::vector<std::string>* ids) {
  httpc::Response resp;
  HostErr err;
  if (!get(trimSlashes(base) + "/models", key, kListTimeout, "models", &resp, &err)) return err;
  if (resp.status >= 300) {
    return runtime::MakeError("models HTTP " + std::to_string(resp.status) + ": " +
                              Truncate(resp.body, 200));
  }
  std::vector<json> entries;
  if (!decodeList(resp.body, "data", &entries, &err)) return err;
  ids->clear();
  for (const json& el : entries) {
    std::string id;
    if (!TextMember(el, "id", kListing, &id, &err)) return err;
    if (!id.empty()) ids->push_back(std::move(id));
  }
  return nullptr;
}

HostErr OllamaListTags(const std::string& base, std::vector<std::string>* names) {
  std::string body;
  HostErr err;
  if (!ollamaGET(ollamaListBase(base) + "/api/tags", &body, &err)) return err;
  std::vector<json> entries;
  if (!decodeList(body, "models", &entries, &err)) return err;
  names->clear();
  for (const json& el : entries) {
    std::string name;
    if (!TextMember(el, "name", kListing, &name, &err)) return err;
    if (!name.empty()) names->push_back(std::move(name));
  }
  return nullptr;
}

HostErr OllamaPS(const std::string& base, std::vector<OllamaRunningModel>* models) {
  std::string body;
  HostErr err;
  if (!ollamaGET(ollamaListBase(base) + "/api/ps", &body, &err)) return err;
  std::vector<json> entries;
  if (!decodeList(body, "models", &entries, &err)) return err;
  models->clear();
  for (const json& el : entries) {
    OllamaRunningModel m;
    if (!TextMember(el, "name", kListing, &m.Name, &err) ||
        !IntMember(el, "size", kListing, &m.Size, &err) ||
        !IntMember(el, "size_vram", kListing, &m.VRAMb, &err)) {
      return err;
    }
    models->push_back(std::move(m));
  }
  return nullptr;
}

HostErr PingURL(const std::string& url) {
  httpc::Request req;
  req.url = url;
  // Only the status matters: the transfer stops at the first piece of the body.
  req.on_body = [](std::string_view) { return false; };
  httpc::Response resp = newClient(kPingTimeout)->Do(req);
  if (!resp.ok()) return runtime::MakeError(resp.error);
  if (resp.status >= 500) return runtime::MakeError("HTTP " + std::to_string(resp.status));
  return nullptr;
}

void ProviderStatus(std::string* provider, std::string* detail, bool* ready) {
  std::string p = DetectProvider();
  if (p == "ollama") {
    *provider = "ollama";
    std::string base = OllamaNativeBase();
    if (HostErr err = PingURL(base)) {
      *detail = base + " — unreachable (" + err->Message() + ")";
      *ready = false;
      return;
    }
    std::vector<std::string> names;
    *ready = true;
    if (HostErr err = OllamaListTags(base, &names)) {
      *detail = base + " — up, tags: " + err->Message();
      return;
    }
    *detail = base + " — " + std::to_string(names.size()) + " model(s)";
    return;
  }
  if (p == "anthropic") {
    *provider = "anthropic";
    *ready = isSet("ANTHROPIC_API_KEY") || isSet("VORN_API_KEY");
    *detail = *ready ? "API key set" : "no ANTHROPIC_API_KEY";
    return;
  }
  if (p == "vllm") {
    *provider = "vllm";
    std::string base = VLLMOpenAIBase();
    if (!PingURL(base + "/models")) {
      *detail = base + " — reachable";
      *ready = true;
    } else if (PingURL(dropSuffix(base, "/v1") + "/health")) {
      *detail = base + " — unreachable";
      *ready = false;
    } else {
      *detail = base + " — health ok";
      *ready = true;
    }
    return;
  }
  *provider = "openai";
  *ready = isSet("OPENAI_API_KEY") || isSet("VORN_API_KEY");
  *detail = *ready ? "API key set" : "no API key (set VORN_PROVIDER=ollama|vllm|anthropic)";
}

}  // namespace vorn::llmpack
