// Local model servers: where the Ollama and vLLM servers are, their default models and
// the vLLM key (the provider defaults of `llm` resolve them here too), and the requests
// the `ollama` and `vllm` packages share.
#include <memory>
#include <string>
#include <utility>

#include "stdlib/common/helpers.h"
#include "stdlib/web/http/client.h"
#include "stdlib/common/json.h"
#include "stdlib/ai/llm/llm.h"

namespace vorn::stdlib::llm {

using runtime::Args;
using runtime::Env;
using runtime::Value;

namespace {

// The environment's client, else a guarded one with `limit` made for this call.
std::shared_ptr<httpc::Client> clientFor(const Env* env, std::chrono::milliseconds limit) {
  if (env != nullptr) {
    // The cast gives null when no client is set or it is of another type, and the fallback below
    // takes over. `limit` has no effect when the environment brings its own client.
    if (auto c = std::dynamic_pointer_cast<httpc::Client>(env->HTTPClient)) return c;
  }
  return httpc::SafeHTTPClient(limit);
}

std::shared_ptr<runtime::Context> contextOf(const Env* env) {
  return env != nullptr ? env->GetContext() : nullptr;
}

// Callers must rule out null first: whatever is not matched by the tests falls through to
// "number".
const char* jsonKind(const Value& v) {
  if (v.IsStr()) return "string";
  if (v.IsList()) return "array";
  if (v.IsMap()) return "object";
  if (v.IsBool()) return "bool";
  return "number";
}

// A list found where the field "name" should hold a string gives "json: cannot unmarshal array
// into field name".
std::string cannotUnmarshal(const Value& v, std::string_view field) {
  return std::string("json: cannot unmarshal ") + jsonKind(v) + " into field " + std::string(field);
}

}  // namespace

std::string normalizeOllamaHost(std::string_view host) {
  std::string h = trimSlashes(host);
  // Trailing slashes have to be gone by now, or "/v1/" would not match the suffix.
  if (h.ends_with("/v1")) h.resize(h.size() - 3);
  if (h.ends_with("/api")) h.resize(h.size() - 4);
  return h;
}

std::string ollamaNativeHost(const Env* env) {
  std::string v;
  if (envSet(env, "OLLAMA_HOST", &v) || envSet(env, "OLLAMA_BASE_URL", &v)) return normalizeOllamaHost(v);
  return "http://127.0.0.1:11434";
}

std::string ollamaOpenAIBase(const Env* env) { return ollamaNativeHost(env) + "/v1"; }

std::string ollamaDefaultModel(const Env* env) {
  return firstSet(env, {"OLLAMA_MODEL", "VORN_MODEL", "LLM_MODEL"}, "llama3.2");
}

std::string normalizeVLLMBase(std::string_view base) {
  std::string b = trimSlashes(base);
  return b.ends_with("/v1") ? b : b + "/v1";
}

std::string vllmOpenAIBase(const Env* env) {
  std::string v;
  if (envSet(env, "VLLM_BASE_URL", &v) || envSet(env, "VLLM_HOST", &v)) return normalizeVLLMBase(v);
  std::string provider;
  // The general VORN_API_BASE may belong to another provider, so it counts here only when
  // VORN_PROVIDER names vllm, in whatever letter case.
  if (envSet(env, "VORN_API_BASE", &v) && envSet(env, "VORN_PROVIDER", &provider) && lowerASCII(provider) == "vllm") {
    return normalizeVLLMBase(v);
  }
  return "http://127.0.0.1:8000/v1";
}

std::string vllmDefaultModel(const Env* env) {
  return firstSet(env, {"VLLM_MODEL", "VORN_MODEL", "LLM_MODEL"}, "default");
}

// May return the OpenAI key, so a request to a remote server has to pass guardLLMEnvKey before
// this key is sent.
std::string vllmAPIKey(const Env* env) {
  return firstSet(env, {"VLLM_API_KEY", "OPENAI_API_KEY"}, kVLLMPlaceholderKey);
}

// Reports failure through `err` and leaves `body` empty then, so callers test `err` first.
// `ownLimit` applies only when the environment has no client of its own.
Fetched localFetch(const Env* env, std::string_view method, const std::string& url, std::string body,
                   std::vector<std::pair<std::string, std::string>> headers, std::chrono::milliseconds ownLimit,
                   size_t cut) {
  httpc::Request req;
  req.method = std::string(method);
  req.url = url;
  req.body = std::move(body);
  req.headers = std::move(headers);
  req.ctx = contextOf(env);
  httpc::Response resp = clientFor(env, ownLimit)->Do(req);
  Fetched out;
  if (!resp.ok()) {
    out.err = resp.error;
  } else if (resp.status >= 300) {
    std::string text = trimSpace(resp.body);
    // With a cut of 5, a 404 whose body is "model not found" gives "HTTP 404: model…". The
    // ellipsis comes on top of the cut.
    if (text.size() > cut) text = text.substr(0, cut) + "\u2026";
    out.err = "HTTP " + std::to_string(resp.status) + ": " + text;
  } else {
    out.body = std::move(resp.body);
  }
  return out;
}

// Returns an empty string when the server answers, else the reason it counts as down.
std::string localPing(const Env* env, const std::string& url) {
  httpc::Request req;
  req.url = url;
  req.ctx = contextOf(env);
  // Refusing the first piece ends the download, since the status is enough to tell that the server
  // is up.
  req.on_body = [](std::string_view) { return false; };
  httpc::Response resp = clientFor(env, std::chrono::seconds(3))->Do(req);
  if (!resp.ok()) return resp.error;
  // Statuses below 500, such as 401 or 404, still prove that a server is listening.
  if (resp.status >= 500) return "HTTP " + std::to_string(resp.status);
  return "";
}

// Collects the string under `itemKey` from each entry of the list under `listKey`. Names gather in
// `out` first, so *names is written only on success.
bool modelNames(const Fetched& reply, std::string_view listKey, std::string_view itemKey, Value* names,
                std::string* err) {
  if (!reply.err.empty()) {
    *err = reply.err;
    return false;
  }
  Value doc;
  if (!jsonParse(reply.body, &doc, err)) return false;
  std::vector<Value> out;
  Value list;
  if (!doc.IsNull() && !doc.IsMap()) {
    *err = cannotUnmarshal(doc, "reply");
    return false;
  }
  // A missing or null list is not an error and gives an empty result; a value of another type is
  // one.
  if (mapGet(doc, listKey, &list) && !list.IsNull() && !list.IsList()) {
    *err = cannotUnmarshal(list, listKey);
    return false;
  }
  for (const Value& item : list.IsList() ? list.AsList()->Snapshot() : std::vector<Value>{}) {
    Value name;
    if (!item.IsNull() && !item.IsMap()) {
      *err = cannotUnmarshal(item, std::string(listKey) + " entry");
      return false;
    }
    // Entries without a name are skipped, but a name of the wrong type fails the whole reply.
    if (!mapGet(item, itemKey, &name) || name.IsNull()) continue;
    if (!name.IsStr()) {
      *err = cannotUnmarshal(name, itemKey);
      return false;
    }
    if (!name.S().empty()) out.push_back(name);
  }
  *names = runtime::List(std::move(out));
  return true;
}

// Accepts either one options map that carries the prompt, or a prompt followed by an optional
// options map. Only the map form insists on a non-empty prompt.
bool localChatArgs(Args args, const Value& base, std::string_view usage, bool emptyPromptUsesMessage, Value* opts,
                   std::string* prompt, std::string* err) {
  if (args.empty()) {
    *err = std::string(usage);
    return false;
  }
  if (conversationHoldsSecret(args)) {
    *err = kSecretAsData;
    return false;
  }
  if (args[0].IsMap()) {
    *opts = mergeOpts(base, args[0]);
    Value p;
    bool hasPrompt = mapGet(args[0], "prompt", &p) && !p.IsNull();
    *prompt = hasPrompt ? p.String() : "";
    // With the flag set, {prompt: "", message: "hi"} uses "hi". Without it only a missing or null
    // prompt falls back to the message, so the same map fails with "opts need prompt".
    if (emptyPromptUsesMessage ? prompt->empty() : !hasPrompt) *prompt = mapGetStr(args[0], "message", "");
    if (prompt->empty()) {
      *err = "opts need prompt";
      return false;
    }
    return true;
  }
  *prompt = args[0].String();
  *opts = args.size() > 1 && args[1].IsMap() ? mergeOpts(base, args[1]) : base;
  return true;
}

// A single exchange with no history: an optional system message, then the prompt.
ChatResult localChat(const Env* env, const Value& opts, std::string_view prompt) {
  std::vector<Value> msgs;
  if (std::string sys = mapGetStr(opts, "system", ""); !sys.empty()) msgs.push_back(chatMessage("system", sys));
  msgs.push_back(chatMessage("user", prompt));
  ChatResult r = chatCompletions(env, opts, msgs, {});
  // These chats offer no way to run tools, so callers get a result without calls.
  r.calls.clear();
  return r;
}

}  // namespace vorn::stdlib::llm
