// The `ollama` package: an Ollama server's installed and running models, one-shot
// generation, model downloads, chat through its OpenAI-compatible endpoint and client
// objects bound to one server.
#include <algorithm>
#include <string>
#include <utility>

#include "stdlib/ai/llm/llm.h"
#include "stdlib/ai/packages.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/json.h"
#include "stdlib/common/package.h"
#include "stdlib/common/secrets.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Env;
using runtime::Outcome;
using runtime::Value;

namespace {

constexpr std::chrono::seconds kListLimit{30};
// Generation and pulls ask for one unstreamed reply, so their limits have to cover the model's
// whole run or the whole download, not just the first bytes.
constexpr std::chrono::seconds kGenerateLimit{300};
constexpr std::chrono::seconds kPullLimit{1800};
constexpr size_t kGetCut = 200;
constexpr size_t kPostCut = 300;

Value errOllama(std::string_view msg) { return errRes(msg, "ollama"); }

// The host argument of list and connect: its text without trailing "/", else the
// configured server. A Secret is unwrapped to connect.
ConnTarget hostArg(const Env* env, Args args) {
  // A missing argument and one with empty text end up the same here, and both fall back to the
  // configured server.
  ConnTarget h = args.empty() ? ConnTarget() : ConnTarget(args[0]);
  if (h.text().empty()) return ConnTarget(llm::ollamaNativeHost(env));
  // Trimming yields plain text, so the secret mark is handed on separately; without it a host
  // given as a Secret would turn into an ordinary one.
  return ConnTarget(llm::trimSlashes(h.text()), h.secret());
}

// A body that cannot be encoded comes back as a Fetched with err set and no request is sent, so
// callers have just the one err to check.
llm::Fetched postJSON(const Env* env, const std::string& url, const Value& body, std::chrono::milliseconds limit) {
  std::string bytes;
  llm::Fetched out;
  if (!jsonBytes(body, &bytes, &out.err)) return out;
  return llm::localFetch(env, "POST", url, std::move(bytes), {{"Content-Type", "application/json"}}, limit,
                         kPostCut);
}

Value defaultOllamaOpts(const Env* env) {
  Value m = runtime::NewMap();
  m.AsMap()->Set("base_url", runtime::Str(llm::ollamaOpenAIBase(env)));
  m.AsMap()->Set("api_key", runtime::Str(llm::kOllamaPlaceholderKey));
  m.AsMap()->Set("model", runtime::Str(llm::ollamaDefaultModel(env)));
  return m;
}

// The fetch result goes to modelNames without a look at its err here, so a failed request also has
// to surface through the bool and *err. Both listAt and connect rely on that.
bool ollamaTags(const Env* env, const std::string& host, Value* names, std::string* err) {
  return llm::modelNames(
      llm::localFetch(env, "GET", llm::trimSlashes(host) + "/api/tags", "", {}, kListLimit, kGetCut), "models",
      "name", names, err);
}

Outcome listAt(const Env* env, const ConnTarget& host) {
  Value names;
  std::string err;
  if (!ollamaTags(env, host.text(), &names, &err)) return errOllama(host.Scrub(err));
  return runtime::Ok(names);
}

// Chat through the server's OpenAI-compatible endpoint; `host`, when given, replaces
// the options' base URL.
Outcome chat(const Env* env, Args args, const ConnTarget* host) {
  Value opts;
  std::string prompt, err;
  if (!llm::localChatArgs(args, defaultOllamaOpts(env), "ollama.chat(prompt|opts)", true, &opts, &prompt, &err)) {
    return errOllama(err);
  }
  if (host != nullptr) {
    // The OpenAI-compatible routes sit under "/v1" of the native host, so a bound host of "h"
    // gives the base "h/v1".
    std::string base = llm::trimSlashes(host->text()) + "/v1";
    // This runs after localChatArgs has filled opts, so a client from connect stays with its own
    // server even when the script's options name another base_url. A base built from a secret host
    // is wrapped again, since the joined string has lost the mark.
    opts.AsMap()->Set("base_url", host->secret() ? makeSecret(base) : runtime::Str(base));
  }
  llm::ChatResult r = llm::localChat(env, opts, prompt);
  if (!r.err.empty()) return errOllama(r.err);
  return runtime::Ok(runtime::Str(r.text));
}

Outcome ps(const Env* env) {
  llm::Fetched f = llm::localFetch(env, "GET", llm::ollamaNativeHost(env) + "/api/ps", "", {}, kListLimit, kGetCut);
  if (!f.err.empty()) return errOllama(f.err);
  Value doc;
  std::string err;
  if (!jsonParse(f.body, &doc, &err)) return errOllama(err);
  // A JSON null counts as nothing running, so a script gets a map on every success and need not
  // test for null.
  if (doc.IsNull()) doc = runtime::NewMap();
  if (!doc.IsMap()) return errOllama("json: cannot unmarshal running models: not an object");
  return runtime::Ok(doc);
}

// The reply's text entry, which must be a string when present.
bool replyText(const Value& doc, std::string_view key, std::string* out, std::string* err) {
  // A missing or null entry returns true and leaves *out as it was, so callers start with an empty
  // string and read empty as absent. Any other type that is not a string fails.
  Value v;
  if (!mapGet(doc, key, &v) || v.IsNull()) return true;
  if (!v.IsStr()) {
    *err = "json: cannot unmarshal " + std::string(key) + ": not a string";
    return false;
  }
  *out = std::string(v.S());
  return true;
}

// Takes either one map with model, prompt and host, or positional arguments. Two or more mean
// model then prompt, with the rest ignored, and a single one is the prompt for the default model.
Outcome generate(const Env* env, Args args) {
  ConnTarget server(llm::ollamaNativeHost(env));
  std::string model = llm::ollamaDefaultModel(env), prompt;
  if (!args.empty() && args[0].IsMap()) {
    Value v;
    // Model and prompt are sent as request data, so a Secret in either is refused before anything
    // is turned into text.
    for (std::string_view key : {"model", "prompt"}) {
      if (mapGet(args[0], key, &v) && holdsSecret(v)) return secretAsData("ollama");
    }
    // The host may be a Secret, unlike the two keys above, because it only says where to connect;
    // the fetch error below is scrubbed for that reason.
    if (mapGet(args[0], "host", &v) && !v.IsNull()) server = ConnTarget(v);
    model = mapGetStr(args[0], "model", model);
    prompt = mapGetStr(args[0], "prompt", "");
  } else if (holdsSecret(args.first(std::min<size_t>(args.size(), 2)))) {
    // The min keeps first() within the arguments given, as asking a span for more than it holds is
    // undefined. With one argument it checks one, with five it checks the two that would be sent.
    return secretAsData("ollama");
  } else if (args.size() >= 2) {
    model = args[0].String();
    prompt = args[1].String();
  } else if (args.size() == 1) {
    prompt = args[0].String();
  }
  // Each call form ends up here, so a map without a prompt gets the same usage text as a call with
  // no arguments.
  if (prompt.empty()) return errOllama("ollama.generate(model, prompt) or {model, prompt}");
  Value body = runtime::NewMap();
  body.AsMap()->Set("model", runtime::Str(model));
  body.AsMap()->Set("prompt", runtime::Str(prompt));
  // The server streams a series of JSON objects unless told otherwise, and jsonParse below expects
  // a single document.
  body.AsMap()->Set("stream", runtime::Bool(false));
  llm::Fetched f = postJSON(env, server.text() + "/api/generate", body, kGenerateLimit);
  if (!f.err.empty()) return errOllama(server.Scrub(f.err));
  Value doc;
  std::string err, response, serverErr;
  if (!jsonParse(f.body, &doc, &err)) return errOllama(err);
  if (!doc.IsNull() && !doc.IsMap()) return errOllama("json: cannot unmarshal generate reply: not an object");
  if (!replyText(doc, "response", &response, &err) || !replyText(doc, "error", &serverErr, &err)) {
    return errOllama(err);
  }
  // An error entry wins over the response, even when the reply carries both.
  if (!serverErr.empty()) return errOllama(serverErr);
  return runtime::Ok(runtime::Str(response));
}

Outcome pull(const Env* env, Args args) {
  if (args.empty()) return errOllama("ollama.pull(model)");
  if (holdsSecret(args[0])) return secretAsData("ollama");
  Value body = runtime::NewMap();
  body.AsMap()->Set("name", runtime::Str(args[0].String()));
  body.AsMap()->Set("stream", runtime::Bool(false));
  llm::Fetched f = postJSON(env, llm::ollamaNativeHost(env) + "/api/pull", body, kPullLimit);
  if (!f.err.empty()) return errOllama(f.err);
  // A reply that does not decode says nothing against the pull.
  Value doc;
  std::string err, status, serverErr;
  // If either entry has the wrong type, both texts are dropped and the result is "ok". A reply
  // that is not JSON or not an object skips this block with both still empty and ends the same
  // way.
  if (jsonParse(f.body, &doc, &err) && doc.IsMap() &&
      !(replyText(doc, "status", &status, &err) && replyText(doc, "error", &serverErr, &err))) {
    status.clear();
    serverErr.clear();
  }
  if (!serverErr.empty()) return errOllama(serverErr);
  return runtime::Ok(runtime::Str(status.empty() ? "ok" : status));
}

// The closures hold their own copy of the host, so the client works after connect has returned,
// while env is a bare pointer that must outlive it. The script sees host.shown(); the calls use
// the real target.
Value wrapOllamaClient(Env* env, const ConnTarget& host) {
  Value c = runtime::NewMap();
  c.AsMap()->Set("host", runtime::Str(host.shown()));
  c.AsMap()->Set("model", runtime::Str(llm::ollamaDefaultModel(env)));
  c.AsMap()->Set("list", runtime::MakeBuiltin("ollama.list", 0, [env, host](Args) { return listAt(env, host); }));
  c.AsMap()->Set("chat",
                 runtime::MakeBuiltin("ollama.chat", -1, [env, host](Args a) { return chat(env, a, &host); }));
  return c;
}

Outcome connect(Env* env, Args args) {
  ConnTarget host = hostArg(env, args);
  Value names;
  std::string err;
  // The listing serves as a probe and its names are thrown away: a server that does not answer
  // gives an error here instead of a client that fails on first use.
  if (!ollamaTags(env, host.text(), &names, &err)) return errOllama(host.Scrub(err));
  return runtime::Ok(wrapOllamaClient(env, host));
}

}  // namespace

// The closures look up the configured host and base when called, not when the package is built.
// Passing nullptr to chat leaves the base URL to the options.
Value packageOllama(Env* env) {
  Value m = pkg();
  set(m, "host", [env](Args) -> Outcome { return runtime::Str(llm::ollamaNativeHost(env)); }, 0);
  set(m, "list", [env](Args a) { return listAt(env, hostArg(env, a)); }, 1);
  set(m, "ps", [env](Args) { return ps(env); }, 0);
  set(m, "chat", [env](Args a) { return chat(env, a, nullptr); }, -1);
  set(m, "generate", [env](Args a) { return generate(env, a); }, 2);
  set(m, "pull", [env](Args a) { return pull(env, a); }, 1);
  set(m, "connect", [env](Args a) { return connect(env, a); }, 1);
  set(m, "openai_base", [env](Args) -> Outcome { return runtime::Str(llm::ollamaOpenAIBase(env)); }, 0);
  return m;
}

}  // namespace vorn::stdlib
