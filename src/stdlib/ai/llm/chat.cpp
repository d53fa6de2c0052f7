// Chat requests: reading the call forms into messages, the OpenAI-compatible request
// and JSON mode, the Anthropic Messages mapping, and reading both kinds of reply.
#include <cctype>
#include <memory>
#include <string>
#include <utility>

#include "stdlib/common/helpers.h"
#include "stdlib/web/http/client.h"
#include "stdlib/common/json.h"
#include "stdlib/ai/llm/llm.h"
#include "stdlib/common/secrets.h"

namespace vorn::stdlib::llm {

using runtime::Args;
using runtime::Env;
using runtime::Value;

namespace {

// The entry when present and not null.
bool present(const Value& m, std::string_view key, Value* out) { return mapGet(m, key, out) && !out->IsNull(); }

// The role is compared exactly, so "System" does not count here, although messagesToAnthropic
// lowercases roles.
bool hasSystem(const std::vector<Value>& msgs) {
  for (const Value& m : msgs) {
    if (mapGetStr(m, "role", "") == "system") return true;
  }
  return false;
}

// A system message already in the conversation wins over the system option, wherever it stands in
// the list.
void prependSystem(const Value& opts, std::vector<Value>* msgs) {
  std::string sys = mapGetStr(opts, "system", "");
  if (!sys.empty() && !hasSystem(*msgs)) msgs->insert(msgs->begin(), chatMessage("system", sys));
}

Value mapOf(std::initializer_list<std::pair<std::string_view, Value>> kv) {
  Value m = runtime::NewMap();
  for (const auto& [k, v] : kv) m.AsMap()->Set(k, v);
  return m;
}

// Empty when api_key is absent or null; sendOpenAI then leaves out the Authorization header.
std::string keyOf(const Value& opts) {
  Value k;
  return mapGet(opts, "api_key", &k) && !k.IsNull() ? SecretString(k) : "";
}

// A set err means the exchange itself failed and status is still 0. An HTTP error reply leaves err
// empty, so callers test err first and status second.
struct Posted {
  std::string err;
  long status = 0;
  std::string body;
};

// POSTs a JSON body through the environment's client (a guarded one with a 120 s
// limit when it has none), keeping at most kMaxBody bytes of the reply.
Posted postJSON(const Env* env, const std::string& url, std::string body,
                std::vector<std::pair<std::string, std::string>> headers) {
  std::shared_ptr<httpc::Client> client;
  // A client of another type fails the cast and is treated like a missing one.
  if (env != nullptr) client = std::dynamic_pointer_cast<httpc::Client>(env->HTTPClient);
  if (!client) {
    // Created on first use and shared by later calls. C++ makes this initialisation safe when
    // several threads arrive together, as can happen when tools running side by side make chat
    // requests.
    static const std::shared_ptr<httpc::Client> kChatClient = httpc::SafeHTTPClient(std::chrono::seconds(120));
    client = kChatClient;
  }
  httpc::Request req;
  req.method = "POST";
  req.url = url;
  req.body = std::move(body);
  req.headers = std::move(headers);
  req.ctx = env != nullptr ? env->GetContext() : nullptr;
  Posted out;
  req.on_body = [&out](std::string_view piece) {
    // The body never grows past kMaxBody, so this subtraction cannot wrap. With 10 bytes of room a
    // 25-byte piece adds its first 10 and returns false; a piece of exactly 10 fits and returns
    // true.
    size_t room = httpc::kMaxBody - out.body.size();
    out.body.append(piece.substr(0, room));
    return piece.size() <= room;
  };
  httpc::Response resp = client->Do(req);
  if (!resp.ok()) {
    out.err = resp.error;
    return out;
  }
  out.status = resp.status;
  // Falls back to the response's own body when on_body collected nothing.
  if (out.body.empty()) out.body = std::move(resp.body);
  return out;
}

// The hook stands in for the HTTP exchange: it gets the encoded request and gives back text and
// calls already separated, so no reply parser runs.
ChatResult fromHook(const Env* env, const std::string& body) {
  runtime::LLMReply r = env->LLMDo(body);
  ChatResult out;
  if (r.err) {
    out.err = r.err->Message();
    return out;
  }
  out.text = std::move(r.text);
  out.calls = std::move(r.calls);
  return out;
}

ChatResult fail(std::string msg) {
  ChatResult r;
  r.err = std::move(msg);
  return r;
}

// The OpenAI-compatible request with a body built already.
ChatResult sendOpenAI(const Env* env, std::string_view base, const std::string& key, const std::string& body,
                      bool* rejected) {
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
  if (!key.empty()) headers.emplace_back("Authorization", "Bearer " + key);
  Posted p = postJSON(env, trimSlashes(base) + "/chat/completions", body, std::move(headers));
  if (!p.err.empty()) return fail(p.err);
  if (p.status >= 300) {
    // Set only when the server answered with status 300 or above. Connection failures and
    // unreadable replies leave it alone, so completionsJSON does not retry after those.
    if (rejected != nullptr) *rejected = true;
    return fail("llm http " + std::to_string(p.status) + ": " + excerpt(p.body, 200));
  }
  return parseChatResponse(p.body);
}

bool encode(const Value& v, std::string* out, std::string* err) { return jsonBytes(v, out, err); }

const char* kTypeErr = "json: cannot unmarshal reply: unexpected field type";

}  // namespace

Value chatMessage(std::string_view role, std::string_view content) {
  return mapOf({{"role", runtime::Str(role)}, {"content", runtime::Str(content)}});
}

std::string excerpt(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  return std::string(text.substr(0, n)) + "...";
}

// Tolerates the usual ways of writing a base: "host/v1/" gives "host/v1/messages", "host" gives
// "host/v1/messages", and a base already containing "/messages" is kept apart from its trailing
// slashes.
std::string anthropicURL(std::string_view base) {
  std::string b = trimSlashes(base);
  if (b.ends_with("/v1")) return b + "/messages";
  if (b.find("/messages") != std::string::npos) return b;
  return b + "/v1/messages";
}

// Reduces every item to a role and a content text; other entries of a message map are not carried
// over. Messages read before a bad item stay in *msgs, so the caller must not use it after false.
bool listToChatMessages(const Value& list, std::vector<Value>* msgs, std::string* err) {
  if (!list.IsList()) {
    *err = "messages must be a list";
    return false;
  }
  std::vector<Value> items = list.AsList()->Snapshot();
  if (items.empty()) {
    *err = "messages list is empty";
    return false;
  }
  for (size_t i = 0; i < items.size(); ++i) {
    const Value& it = items[i];
    // A list item that is not a map is taken as something the user said.
    if (!it.IsMap()) {
      msgs->push_back(chatMessage("user", it.String()));
      continue;
    }
    Value v;
    std::string role = present(it, "role", &v) ? v.String() : "user";
    std::string content;
    // text is consulted only when content is absent or null. A content that is present but empty
    // does not give way to it, so {content: "", text: "hi"} counts as missing content for a user
    // message.
    if (present(it, "content", &v) || present(it, "text", &v)) content = v.String();
    // An assistant message may be empty, since a turn that only called tools has no text.
    if (content.empty() && role != "assistant") {
      *err = "messages[" + std::to_string(i) + "] missing content";
      return false;
    }
    msgs->push_back(chatMessage(role, content));
  }
  return true;
}

bool parseChatMessages(const Env* env, Args args, Value* opts, std::vector<Value>* msgs, std::string* err) {
  if (args.empty()) {
    *err = "llm.chat needs a prompt or messages";
    return false;
  }
  // Checked before any value is turned into text, because everything read below may be sent to the
  // provider.
  if (conversationHoldsSecret(args)) {
    *err = kSecretAsData;
    return false;
  }
  Value defaults = defaultLLMOpts(env);
  const Value& first = args[0];
  if (first.IsList()) {
    *opts = args.size() > 1 && args[1].IsMap() ? mergeOpts(defaults, args[1]) : defaults;
    if (!listToChatMessages(first, msgs, err)) return false;
    prependSystem(*opts, msgs);
    return true;
  }
  // In the map form one map carries both the options and the conversation. A messages list takes
  // precedence over prompt, and prompt over message.
  if (first.IsMap()) {
    *opts = mergeOpts(defaults, first);
    Value v;
    if (mapGet(first, "messages", &v) && v.IsList()) return listToChatMessages(v, msgs, err);
    std::string text;
    if (present(first, "prompt", &v) || present(first, "message", &v)) text = v.String();
    if (text.empty()) {
      *err = "llm.chat map needs prompt or messages";
      return false;
    }
    msgs->push_back(chatMessage("user", text));
    prependSystem(*opts, msgs);
    return true;
  }
  *opts = args.size() > 1 && args[1].IsMap() ? mergeOpts(defaults, args[1]) : defaults;
  msgs->push_back(chatMessage("user", first.String()));
  prependSystem(*opts, msgs);
  return true;
}

namespace {

// Picks the wire format and sends one request. The encoded body goes to the environment's hook
// when there is one, otherwise over HTTP; either way the caller gets the same ChatResult.
ChatResult completions(const Env* env, const Value& opts, const std::string& base,
                       const std::vector<Value>& msgs, const std::vector<Value>& tools) {
  std::string key = keyOf(opts);
  // The key is checked against the base URL before any body is built or sent, so a refusal costs
  // no request.
  if (std::string refusal = guardLLMEnvKey(env, base, key); !refusal.empty()) return fail(refusal);
  std::string model = mapGetStr(opts, "model", kDefaultModel);
  // Either the provider option or a base URL containing "anthropic" in any letter case selects the
  // Messages API.
  if (mapGetStr(opts, "provider", "") == "anthropic" || lowerASCII(base).find("anthropic") != std::string::npos) {
    return chatAnthropic(env, base, key, model, msgs, tools);
  }
  Value body = mapOf({{"messages", runtime::List(msgs)}, {"model", runtime::Str(model)}});
  // The tools entry is left out rather than sent as an empty list.
  if (!tools.empty()) body.AsMap()->Set("tools", runtime::List(tools));
  std::string bytes, err;
  if (!encode(body, &bytes, &err)) return fail(err);
  if (env != nullptr && env->LLMDo) return fromHook(env, bytes);
  return sendOpenAI(env, base, key, bytes, nullptr);
}

// Asks for a JSON object through response_format. Not every compatible server knows that field, so
// an HTTP rejection leads to a second, plain request.
ChatResult completionsJSON(const Env* env, const Value& opts, const std::string& base,
                           const std::vector<Value>& msgs) {
  std::string key = keyOf(opts);
  if (std::string refusal = guardLLMEnvKey(env, base, key); !refusal.empty()) return fail(refusal);
  std::string model = mapGetStr(opts, "model", kDefaultModel);
  Value body = mapOf({{"messages", runtime::List(msgs)},
                      {"model", runtime::Str(model)},
                      {"response_format", mapOf({{"type", runtime::Str("json_object")}})}});
  std::string bytes, err;
  if (!encode(body, &bytes, &err)) return fail(err);
  if (env != nullptr && env->LLMDo) return fromHook(env, bytes);
  bool rejected = false;
  ChatResult r = sendOpenAI(env, base, key, bytes, &rejected);
  // The retry drops response_format and goes through completions, which also chooses between the
  // two wire formats. Its outcome, error included, replaces the first one.
  if (rejected) return completions(env, opts, base, msgs, {});
  return r;
}

}  // namespace

// The base URL can come from a Secret, and error texts may quote it, so they pass through Scrub on
// the way out. Calling completions directly would skip that step.
ChatResult chatCompletions(const Env* env, const Value& opts, const std::vector<Value>& msgs,
                           const std::vector<Value>& tools) {
  ConnTarget base = baseURLOf(opts, kOpenAIBase);
  ChatResult r = completions(env, opts, base.text(), msgs, tools);
  r.err = base.Scrub(r.err);
  return r;
}

ChatResult chatCompletionsJSON(const Env* env, const Value& opts, const std::vector<Value>& msgs) {
  ConnTarget base = baseURLOf(opts, kOpenAIBase);
  ChatResult r = completionsJSON(env, opts, base.text(), msgs);
  r.err = base.Scrub(r.err);
  return r;
}

ChatResult parseChatResponse(std::string_view body) {
  Value doc;
  std::string err;
  if (!jsonParse(body, &doc, &err)) return fail(err);
  if (!doc.IsMap()) return fail(kTypeErr);
  Value e;
  // A null error entry counts as absent, so replies that carry "error": null are read as normal
  // ones.
  if (present(doc, "error", &e)) {
    if (!e.IsMap()) return fail(kTypeErr);
    return fail(mapGetStr(e, "message", ""));
  }
  Value choices;
  if (present(doc, "choices", &choices) && !choices.IsList()) return fail(kTypeErr);
  // An absent or null choices entry leaves the value null, which is tested before AsList is used.
  if (choices.IsNull() || choices.AsList()->Len() == 0) return fail("empty llm response");
  // Only the first choice is read; further ones are ignored.
  Value first = choices.AsList()->Snapshot()[0];
  ChatResult out;
  Value msg, content, calls;
  // A choice without a message is not an error: the result has empty text and no calls.
  if (!present(first, "message", &msg)) return out;
  // Null content is normal when the model only calls tools, so it leaves the text empty. Content
  // of another type than string is refused.
  if (present(msg, "content", &content)) {
    if (!content.IsStr()) return fail(kTypeErr);
    out.text = std::string(content.S());
  }
  if (present(msg, "tool_calls", &calls)) {
    if (!calls.IsList()) return fail(kTypeErr);
    for (const Value& c : calls.AsList()->Snapshot()) {
      Value fn;
      mapGet(c, "function", &fn);
      // Arguments stay JSON text here; callTool parses them when the tool is run.
      out.calls.push_back(runtime::ToolCall{mapGetStr(c, "id", ""), mapGetStr(fn, "name", ""),
                                            mapGetStr(fn, "arguments", "")});
    }
  }
  return out;
}

// Models often wrap JSON in a Markdown code fence. Text that does not start with a fence is
// returned trimmed and otherwise unchanged, even if a fence appears later in it.
std::string stripFences(std::string_view text) {
  std::string t = trimSpace(text);
  if (!t.starts_with("```")) return t;
  // The longer openings come first: the bare fence also matches "```json" and would leave the word
  // json in front of the data.
  for (std::string_view p : {"```json", "```JSON", "```"}) {
    if (t.starts_with(p)) t.erase(0, p.size());
  }
  // Cuts at the last fence, which also drops any remark the model wrote after it. A reply with no
  // closing fence keeps its whole remaining text.
  if (size_t last = t.rfind("```"); last != std::string::npos) t.erase(last);
  return trimSpace(t);
}

// ---- Anthropic ----

void messagesToAnthropic(const std::vector<Value>& msgs, std::string* system, std::vector<Value>* turns) {
  // Tool results wait here so that neighbouring ones share one user turn, as the Messages API
  // expects all results of an assistant turn together. An assistant message with two calls
  // followed by two tool messages thus gives two turns, not three.
  std::vector<Value> pending;
  auto flush = [&] {
    if (pending.empty()) return;
    turns->push_back(mapOf({{"role", runtime::Str("user")}, {"content", runtime::List(std::move(pending))}}));
    // A moved-from vector has no promised contents, so it is cleared before it collects the next
    // group.
    pending.clear();
  };
  for (const Value& m : msgs) {
    Value v;
    std::string role = mapGet(m, "role", &v) && v.IsStr() ? lowerASCII(v.S()) : "";
    std::string content = mapGet(m, "content", &v) ? (v.IsStr() ? std::string(v.S()) : v.String()) : "";
    if (role == "tool") {
      Value id;
      std::string callID = mapGet(m, "tool_call_id", &id) && id.IsStr() ? std::string(id.S()) : "";
      pending.push_back(mapOf({{"type", runtime::Str("tool_result")},
                               {"tool_use_id", runtime::Str(callID)},
                               {"content", runtime::Str(content)}}));
    } else if (role == "system") {
      // Several system messages are joined by line breaks: "a" and "b" become "a\nb". Pending
      // results are not flushed here, so a system message between two tool results does not split
      // their turn.
      if (!system->empty()) *system += "\n";
      *system += content;
    } else if (role == "assistant") {
      // Results gathered so far belong to the previous assistant turn and have to come before this
      // one.
      flush();
      Value calls;
      if (mapGet(m, "tool_calls", &calls) && calls.IsList() && calls.AsList()->Len() > 0) {
        std::vector<Value> blocks;
        // Text goes ahead of the calls, and an empty text makes no block.
        if (!content.empty()) blocks.push_back(mapOf({{"type", runtime::Str("text")}, {"text", runtime::Str(content)}}));
        for (const Value& c : calls.AsList()->Snapshot()) {
          Value fn, input;
          mapGet(c, "function", &fn);
          std::string args = mapGetStr(fn, "arguments", ""), perr;
          // The API takes input as a JSON object rather than as text, so empty or unparsable
          // arguments are replaced by an empty object.
          if (args.empty() || !jsonParse(args, &input, &perr)) input = runtime::NewMap();
          blocks.push_back(mapOf({{"type", runtime::Str("tool_use")},
                                  {"id", runtime::Str(mapGetStr(c, "id", ""))},
                                  {"name", runtime::Str(mapGetStr(fn, "name", ""))},
                                  {"input", input}}));
        }
        turns->push_back(mapOf({{"role", runtime::Str("assistant")}, {"content", runtime::List(std::move(blocks))}}));
      } else {
        turns->push_back(chatMessage("assistant", content));
      }
    } else {
      // Every remaining role, including a missing or unknown one, is sent as user.
      flush();
      turns->push_back(chatMessage("user", content));
    }
  }
  // A conversation usually ends with tool results during an agent run; without this last flush
  // they would be lost.
  flush();
  // The Messages API needs at least one message, and a conversation made only of system messages
  // leaves none.
  if (turns->empty()) turns->push_back(chatMessage("user", "hello"));
}

std::vector<Value> openaiToolsToAnthropic(const std::vector<Value>& tools) {
  std::vector<Value> out;
  for (const Value& t : tools) {
    Value name, schema, fn;
    // A tool already in Anthropic form passes through unchanged. A record matching neither form is
    // left out.
    if (mapGet(t, "name", &name) && name.IsStr() && mapGet(t, "input_schema", &schema)) {
      out.push_back(t);
    } else if (mapGet(t, "function", &fn) && fn.IsMap()) {
      Value params, desc, fname;
      // input_schema is required, so a function without parameters gets an object schema with no
      // properties.
      if (!mapGet(fn, "parameters", &params)) {
        params = mapOf({{"type", runtime::Str("object")}, {"properties", runtime::NewMap()}});
      }
      mapGet(fn, "name", &fname);
      mapGet(fn, "description", &desc);
      out.push_back(mapOf({{"name", fname}, {"description", desc}, {"input_schema", params}}));
    }
  }
  return out;
}

ChatResult chatAnthropic(const Env* env, std::string_view base, std::string_view key, std::string_view model,
                         const std::vector<Value>& msgs, const std::vector<Value>& tools) {
  // completions has made this check already, but the function can also be called directly.
  if (std::string refusal = guardLLMEnvKey(env, base, key); !refusal.empty()) return fail(refusal);
  std::string system;
  std::vector<Value> turns;
  messagesToAnthropic(msgs, &system, &turns);
  // max_tokens is mandatory in the Messages API, unlike in the OpenAI-compatible body.
  Value body = mapOf({{"max_tokens", runtime::Int(4096)},
                      {"messages", runtime::List(std::move(turns))},
                      {"model", runtime::Str(model)}});
  // The system text is a top-level field here because turns only have the roles user and
  // assistant.
  if (!system.empty()) body.AsMap()->Set("system", runtime::Str(system));
  if (!tools.empty()) body.AsMap()->Set("tools", runtime::List(openaiToolsToAnthropic(tools)));
  std::string bytes, err;
  if (!encode(body, &bytes, &err)) return fail(err);
  // The hook receives the body in Anthropic form on this path, so it has to cope with both
  // formats.
  if (env != nullptr && env->LLMDo) return fromHook(env, bytes);
  Posted p = postJSON(env, anthropicURL(base), bytes,
                      {{"Content-Type", "application/json"},
                       {"x-api-key", std::string(key)},
                       {"anthropic-version", "2023-06-01"}});
  if (!p.err.empty()) return fail(p.err);
  if (p.status >= 300) return fail("anthropic http " + std::to_string(p.status) + ": " + excerpt(p.body, 200));
  return parseAnthropicResponse(p.body);
}

// Brings an Anthropic reply into the same ChatResult as parseChatResponse, so runAgent need not
// know which provider answered. Text blocks are joined without a separator, and block types other
// than text and tool_use are skipped.
ChatResult parseAnthropicResponse(std::string_view body) {
  Value doc;
  std::string err;
  if (!jsonParse(body, &doc, &err)) return fail(err);
  if (!doc.IsMap()) return fail(kTypeErr);
  Value e, content;
  if (present(doc, "error", &e)) return fail(mapGetStr(e, "message", ""));
  ChatResult out;
  if (present(doc, "content", &content) && content.IsList()) {
    for (const Value& b : content.AsList()->Snapshot()) {
      std::string type = mapGetStr(b, "type", "");
      if (type == "text" || type.empty()) {
        out.text += mapGetStr(b, "text", "");
      } else if (type == "tool_use") {
        std::string name = mapGetStr(b, "name", "");
        std::string id = mapGetStr(b, "id", "");
        // The id links a call to its result in the next request, so a missing one is derived from
        // the name: a call to "add" gets "tool_add".
        if (id.empty()) id = "tool_" + name;
        Value input;
        std::string args;
        // Input arrives as JSON and is encoded back to text, the form ToolCall carries. Absent,
        // null or unencodable input becomes an empty object.
        if (!present(b, "input", &input) || !encode(input, &args, &err)) args = "{}";
        out.calls.push_back(runtime::ToolCall{id, name, args});
      }
    }
  }
  out.text = trimSpace(out.text);
  // Tested after trimming, so a reply of white space alone with no tool call is an error, while a
  // call without text is a valid answer.
  if (out.text.empty() && out.calls.empty()) return fail("empty anthropic response");
  return out;
}

}  // namespace vorn::stdlib::llm
