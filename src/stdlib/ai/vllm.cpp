// The `vllm` package: a vLLM server's base URL, health, served models and chat through
// its OpenAI-compatible API, and client objects bound to one server.
#include <string>
#include <utility>

#include "stdlib/ai/llm/llm.h"
#include "stdlib/ai/packages.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/common/secrets.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Env;
using runtime::Outcome;
using runtime::Value;

namespace {

constexpr std::chrono::seconds kModelsLimit{30};
constexpr size_t kCut = 200;

Value errVLLM(std::string_view msg) { return errRes(msg, "vllm"); }

// The base argument of health, list and connect, normalised; else the configured base.
ConnTarget baseArg(const Env* env, Args args) {
  ConnTarget b = args.empty() ? ConnTarget() : ConnTarget(args[0]);
  if (b.text().empty()) return ConnTarget(llm::vllmOpenAIBase(env));
  return ConnTarget(llm::normalizeVLLMBase(b.text()), b.secret());
}

std::string serverRoot(const std::string& base) {
  return base.ends_with("/v1") ? base.substr(0, base.size() - 3) : base;
}

Value defaultVLLMOpts(const Env* env) {
  Value m = runtime::NewMap();
  m.AsMap()->Set("base_url", runtime::Str(llm::vllmOpenAIBase(env)));
  m.AsMap()->Set("api_key", runtime::Str(llm::vllmAPIKey(env)));
  m.AsMap()->Set("model", runtime::Str(llm::vllmDefaultModel(env)));
  return m;
}

bool vllmListModels(const Env* env, const std::string& base, Value* ids, std::string* err) {
  std::string url = llm::trimSlashes(base) + "/models";
  std::string key = llm::vllmAPIKey(env);
  // An environment key goes only to a host the user trusts.
  if (std::string refusal = llm::guardLLMEnvKey(env, url, key); !refusal.empty()) {
    *err = std::move(refusal);
    return false;
  }
  return llm::modelNames(
      llm::localFetch(env, "GET", url, "", {{"Authorization", "Bearer " + key}}, kModelsLimit, kCut), "data", "id",
      ids, err);
}

Outcome listAt(const Env* env, const ConnTarget& base) {
  Value ids;
  std::string err;
  if (!vllmListModels(env, base.text(), &ids, &err)) return errVLLM(base.Scrub(err));
  return runtime::Ok(ids);
}

// The server is up when "/health" or, failing that, "/models" answers below 500. When
// both fail the Err holds the first ping's error or the second's.
Outcome healthAt(const Env* env, const ConnTarget& base, bool firstError) {
  std::string first = llm::localPing(env, serverRoot(base.text()) + "/health");
  if (first.empty()) return runtime::Ok(runtime::Bool(true));
  std::string second = llm::localPing(env, base.text() + "/models");
  if (second.empty()) return runtime::Ok(runtime::Bool(true));
  return errVLLM(base.Scrub(firstError ? first : second));
}

// Chat through the server; `base`, when given, replaces the options' base URL.
Outcome chat(const Env* env, Args args, const ConnTarget* base) {
  Value opts;
  std::string prompt, err;
  if (!llm::localChatArgs(args, defaultVLLMOpts(env), "vllm.chat(prompt|opts)", false, &opts, &prompt, &err)) {
    return errVLLM(err);
  }
  if (base != nullptr) {
    opts.AsMap()->Set("base_url",
                      base->secret() ? makeSecret(base->text()) : runtime::Str(base->text()));
  }
  llm::ChatResult r = llm::localChat(env, opts, prompt);
  if (!r.err.empty()) return errVLLM(r.err);
  return runtime::Ok(runtime::Str(r.text));
}

Value wrapVLLMClient(Env* env, const ConnTarget& base) {
  Value c = runtime::NewMap();
  c.AsMap()->Set("base_url", runtime::Str(base.shown()));
  c.AsMap()->Set("model", runtime::Str(llm::vllmDefaultModel(env)));
  c.AsMap()->Set("list", runtime::MakeBuiltin("vllm.list", 0, [env, base](Args) { return listAt(env, base); }));
  c.AsMap()->Set("chat", runtime::MakeBuiltin("vllm.chat", -1, [env, base](Args a) { return chat(env, a, &base); }));
  c.AsMap()->Set("health",
                 runtime::MakeBuiltin("vllm.health", 0, [env, base](Args) { return healthAt(env, base, true); }));
  return c;
}

Outcome connect(Env* env, Args args) {
  ConnTarget base = baseArg(env, args);
  Value ids;
  std::string err;
  if (vllmListModels(env, base.text(), &ids, &err) ||
      llm::localPing(env, serverRoot(base.text()) + "/health").empty()) {
    return runtime::Ok(wrapVLLMClient(env, base));
  }
  return errVLLM(base.Scrub(err));
}

}  // namespace

Value packageVLLM(Env* env) {
  Value m = pkg();
  set(m, "base", [env](Args) -> Outcome { return runtime::Str(llm::vllmOpenAIBase(env)); }, 0);
  set(m, "health", [env](Args a) { return healthAt(env, baseArg(env, a), false); }, 1);
  set(m, "list", [env](Args a) { return listAt(env, baseArg(env, a)); }, 1);
  set(m, "chat", [env](Args a) { return chat(env, a, nullptr); }, -1);
  set(m, "connect", [env](Args a) { return connect(env, a); }, 1);
  return m;
}

}  // namespace vorn::stdlib
