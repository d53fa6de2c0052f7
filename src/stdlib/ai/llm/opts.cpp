// Provider settings: the options map every llm request starts from, the provider
// detection, option merging and the guard that keeps environment keys on trusted hosts.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "netsafe/url.h"
#include "runtime/quote.h"
#include "stdlib/ai/llm/llm.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/secrets.h"

namespace vorn::stdlib::llm {

using runtime::Env;
using runtime::Value;

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 127 are where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

namespace {

bool anySet(const Env* env, std::initializer_list<std::string_view> names) {
  std::string v;
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return envSet(env, n, &v); });
}

// An empty key stays a plain string, so that only a real key is wrapped as a secret.
Value keyValue(const std::string& key) { return key.empty() ? runtime::Str("") : makeSecret(key); }

}  // namespace

// Treats a variable set to the empty string as unset, so OLLAMA_HOST="" does not select a server.
// On false, *out should not be used.
bool envSet(const Env* env, std::string_view name, std::string* out) {
  return getenv(env, name, out) && !out->empty();
}

std::string firstSet(const Env* env, std::initializer_list<std::string_view> names, std::string_view def) {
  std::string v;
  for (std::string_view n : names) {
    if (envSet(env, n, &v)) return v;
  }
  return std::string(def);
}

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Tries the evidence from strongest to weakest: an explicit provider, which keys are set, which
// server variables are set, then hints inside the base URL. The first match wins, so reordering
// the tests changes which provider existing setups get.
std::string detectLLMProvider(const Env* env) {
  std::string v;
  if (envSet(env, "VORN_PROVIDER", &v) || envSet(env, "LLM_PROVIDER", &v)) return lowerASCII(v);
  // An Anthropic key decides only when it stands alone. With OPENAI_API_KEY set as well, detection
  // goes on to the server variables and may end at "openai".
  if (anySet(env, {"ANTHROPIC_API_KEY"}) && !anySet(env, {"OPENAI_API_KEY", "VORN_API_KEY"})) return "anthropic";
  if (anySet(env, {"OLLAMA_HOST", "OLLAMA_BASE_URL"})) return "ollama";
  if (anySet(env, {"VLLM_BASE_URL", "VLLM_HOST"})) return "vllm";
  std::string base;
  // The result is not needed: when neither variable is set, the base stays empty, matches no hint
  // and leads to "openai".
  if (!envSet(env, "LLM_BASE_URL", &base)) getenv(env, "OPENAI_BASE_URL", &base);
  base = lowerASCII(base);
  if (base.find("ollama") != std::string::npos || base.find("127.0.0.1:11434") != std::string::npos) return "ollama";
  if (base.find("vllm") != std::string::npos || base.find("127.0.0.1:8000") != std::string::npos) return "vllm";
  if (base.find("anthropic") != std::string::npos) return "anthropic";
  return "openai";
}

// Produces the map that mergeOpts later lays a caller's options over. A missing key is no error
// here; it is stored as an empty string.
Value defaultLLMOpts(const Env* env) {
  std::string provider = detectLLMProvider(env);
  std::string base, key, model;
  if (provider == "anthropic") {
    base = firstSet(env, {"ANTHROPIC_BASE_URL", "VORN_API_BASE"}, kAnthropicBase);
    key = firstSet(env, {"ANTHROPIC_API_KEY", "VORN_API_KEY"}, "");
    model = firstSet(env, {"ANTHROPIC_MODEL", "VORN_MODEL", "LLM_MODEL"}, "claude-sonnet-4-20250514");
  } else if (provider == "ollama") {
    base = ollamaOpenAIBase(env);
    key = firstSet(env, {"OLLAMA_API_KEY"}, kOllamaPlaceholderKey);
    model = ollamaDefaultModel(env);
  } else if (provider == "vllm") {
    base = vllmOpenAIBase(env);
    key = vllmAPIKey(env);
    model = vllmDefaultModel(env);
  } else {
    // A base URL set on the environment object beats the variables.
    base = env != nullptr && !env->LLMBaseURL.empty()
               ? env->LLMBaseURL
               : firstSet(env, {"LLM_BASE_URL", "OPENAI_BASE_URL", "VORN_API_BASE"}, kOpenAIBase);
    key = firstSet(env, {"LLM_API_KEY", "VORN_API_KEY", "OPENAI_API_KEY"}, "");
    model = firstSet(env, {"VORN_MODEL", "OPENAI_MODEL", "LLM_MODEL"}, kDefaultModel);
  }
  Value m = runtime::NewMap();
  // Without trailing slashes, a path such as "/chat/completions" can be appended without doubling
  // the slash.
  m.AsMap()->Set("base_url", runtime::Str(trimSlashes(base)));
  m.AsMap()->Set("api_key", keyValue(key));
  m.AsMap()->Set("model", runtime::Str(model));
  m.AsMap()->Set("provider", runtime::Str(provider));
  return m;
}

// Copies into a new map, so neither input changes. `over` comes second and wins on shared keys;
// nested maps are replaced whole, not merged.
Value mergeOpts(const Value& base, const Value& over) {
  Value out = runtime::NewMap();
  for (const Value* src : {&base, &over}) {
    if (!src->IsMap()) continue;
    for (const Value& k : src->AsMap()->Keys()) {
      Value v;
      if (src->AsMap()->Get(k.S(), &v)) out.AsMap()->Set(k, v);
    }
  }
  return out;
}

// Accepts the host itself or a subdomain of it. The dot test is what rejects lookalikes: against
// "example.com", "api.example.com" has '.' at index 3 and matches, while "badexample.com" has 'd'
// at index 2 and does not.
bool hostMatchesTrusted(std::string_view host, std::string_view allowed) {
  std::string h = lowerASCII(trimSpace(host)), a = lowerASCII(trimSpace(allowed));
  if (h.empty() || a.empty()) return false;
  return h == a || (h.size() > a.size() && h.ends_with(a) && h[h.size() - a.size() - 1] == '.');
}

bool llmBaseHostname(std::string_view base, std::string* host) {
  std::string text = trimSpace(base);
  if (text.empty()) return false;
  // The parser gets a scheme when none was written, so "api.openai.com/v1" yields the host
  // "api.openai.com".
  if (text.find("://") == std::string::npos) text = "https://" + text;
  netsafe::URL u;
  std::string err;
  if (!netsafe::ParseURL(text, &u, &err) || u.host.empty() || u.has_user) return false;
  *host = lowerASCII(u.Hostname());
  return !host->empty();
}

// Decides whether a key from the environment may go to this base. An empty base counts as trusted,
// while a non-empty one that cannot be parsed does not.
bool llmBaseTrustedForEnvKey(std::string_view base) {
  std::string host;
  if (!llmBaseHostname(base, &host)) return trimSpace(base).empty();
  std::string openaiHost, anthropicHost;
  llmBaseHostname(kOpenAIBase, &openaiHost);
  llmBaseHostname(kAnthropicBase, &anthropicHost);
  for (std::string_view entry : {std::string_view(openaiHost), std::string_view(anthropicHost),
                                 std::string_view("127.0.0.1"), std::string_view("localhost"),
                                 std::string_view("::1")}) {
    if (hostMatchesTrusted(host, entry)) return true;
  }
  // Read straight from the process, whereas the provider settings are looked up through `env`.
  const char* trust = std::getenv("VORN_LLM_TRUST_HOSTS");
  if (trust == nullptr) return false;
  std::string_view rest(trust);
  // Takes one comma-separated entry per round; blank entries are skipped. "a.com, b.com" is tested
  // as "a.com" and then, with the space trimmed, as "b.com".
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string item = lowerASCII(trimSpace(rest.substr(0, comma)));
    if (!item.empty() && hostMatchesTrusted(host, item)) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

ConnTarget baseURLOf(const Value& opts, std::string_view def) {
  Value v;
  if (!mapGet(opts, "base_url", &v) || v.IsNull()) return ConnTarget(std::string(def));
  return ConnTarget(v);
}

// Finds secrets about to be sent as conversation text.
bool conversationHoldsSecret(runtime::Args args) {
  for (const Value& a : args) {
    if (!a.IsMap()) {
      if (holdsSecret(a)) return true;
      continue;
    }
    for (const auto& [k, v] : a.AsMap()->Entries()) {
      // Only these two top-level options may hold a secret, because they configure the connection
      // and are not part of the messages.
      if (k.S() != "api_key" && k.S() != "base_url" && holdsSecret(v)) return true;
    }
  }
  return false;
}

// Returns the refusal text, or an empty string when the key may be sent. A key that matches none
// of the listed variables passes for whatever host, since the caller supplied it for that purpose.
std::string guardLLMEnvKey(const Env* env, std::string_view base, std::string_view key) {
  if (key.empty() || llmBaseTrustedForEnvKey(base)) return "";
  for (std::string_view name : {"OPENAI_API_KEY", "VORN_API_KEY", "LLM_API_KEY", "ANTHROPIC_API_KEY",
                                "VLLM_API_KEY", "OLLAMA_API_KEY"}) {
    std::string v;
    // Compares values, not origins, so an environment key is caught even when the script copied it
    // into "api_key" itself.
    if (envSet(env, name, &v) && v == key) {
      return "refusing environment API key for untrusted base_url " +
             runtime::QuoteString(redactURL(base)) +
             " (set VORN_LLM_TRUST_HOSTS or use a trusted host)";
    }
  }
  return "";
}

}  // namespace vorn::stdlib::llm
