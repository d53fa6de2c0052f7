// The kit's chat client: one synchronous request per call to an OpenAI-compatible
// chat-completions server or to the Anthropic Messages service.
#include <chrono>
#include <nlohmann/json.hpp>

#include "llmpack/json_read.h"
#include "llmpack/kit_text.h"
#include "llmpack/llmpack.h"
#include "stdlib/common/helpers.h"
#include "stdlib/web/http/client.h"

namespace vorn::llmpack {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// The largest reply body read whole (32 MiB).
constexpr size_t kMaxReply = size_t{32} << 20;
// Applies only to the HTTP client that Chat creates itself; one supplied by the caller keeps its
// own settings.
constexpr std::chrono::seconds kDefaultChatTimeout{120};

constexpr std::string_view kWhat = "chat reply";

// The request body's text; invalid UTF-8 in a turn is sent as U+FFFD.
std::string encode(const ordered_json& body) {
  // -1 asks for compact output and false leaves non-ASCII text as UTF-8. The library's default
  // handler would throw on invalid UTF-8 instead of replacing it.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Performs the request with the reply read whole under the size cap; false with *err set
// on a transport failure or an oversize reply.
bool post(LLMClient& c, const std::string& url, std::string body,
          std::vector<std::pair<std::string, std::string>> headers, httpc::Response* resp,
          HostErr* err) {
  httpc::Request req;
  req.method = "POST";
  req.url = url;
  req.body = std::move(body);
  req.headers = std::move(headers);
  req.max_body = kMaxReply;
  *resp = c.HTTP->Do(req);
  // Tested before ok() so that an oversize reply gets the message naming the limit, 33554432
  // bytes.
  if (resp->too_large) {
    *err =
        runtime::MakeError("LLM response too large (max " + std::to_string(kMaxReply) + " bytes)");
    return false;
  }
  if (!resp->ok()) {
    *err = runtime::MakeError(resp->error);
    return false;
  }
  // True means a reply arrived, not that the server accepted the request: both callers still have
  // to test the status.
  return true;
}

// A reply that names an error: true with *err set to the provider's message alone (or to
// the decoding failure of the error member).
bool providerError(const json& doc, HostErr* err) {
  // A null pointer without an error means the member is absent, so *err has to be looked at first.
  const json* e = Member(doc, "error", json::value_t::object, kWhat, err);
  if (*err) return true;
  if (e == nullptr) return false;
  std::string msg;
  if (TextMember(*e, "message", kWhat, &msg, err)) *err = runtime::MakeError(msg);
  return true;
}

// Returns the first choice's text. An empty result is not proof of failure, since that choice may
// have no content; callers must test *err. The path is appended to BaseURL as it stands, so the
// base should carry its version prefix and no trailing slash.
std::string chatOpenAICompat(LLMClient& c, const std::vector<ChatMessage>& msgs, HostErr* err) {
  ordered_json body;
  // Set up as an array so that an empty msgs list is sent as [] and not as null.
  body["messages"] = ordered_json::array();
  for (const ChatMessage& m : msgs) {
    body["messages"].push_back({{"role", m.Role}, {"content", m.Content}});
  }
  body["model"] = c.Model;
  body["temperature"] = 0.2;
  httpc::Response resp;
  if (!post(c, c.BaseURL + "/chat/completions", encode(body),
            {{"Authorization", "Bearer " + c.APIKey}, {"Content-Type", "application/json"}}, &resp,
            err)) {
    return "";
  }
  // Comes before decoding because an error page need not be JSON; the first 400 bytes of the body
  // go into the message as they are.
  if (resp.status >= 300) {
    *err = runtime::MakeError("chat HTTP " + std::to_string(resp.status) + ": " +
                              Truncate(resp.body, 400));
    return "";
  }
  json doc;
  std::vector<json> choices;
  if (!DecodeObject(resp.body, kWhat, &doc, err) ||
      !ObjectElements(doc, "choices", kWhat, &choices, err)) {
    return "";
  }
  // Every choice is decoded, as the reply's shape is checked whole.
  std::vector<std::string> contents;
  for (const json& choice : choices) {
    const json* message = Member(choice, "message", json::value_t::object, kWhat, err);
    if (*err) return "";
    std::string content;
    // A choice without a message still adds an empty string, so the emptiness test below is about
    // the number of choices, not their text.
    if (message != nullptr && !TextMember(*message, "content", kWhat, &content, err)) return "";
    contents.push_back(std::move(content));
  }
  // Checked before the empty list so that the provider's own message wins over the general one.
  if (providerError(doc, err)) return "";
  if (contents.empty()) {
    *err = runtime::MakeError("empty chat response");
    return "";
  }
  return contents.front();
}

// Accepts a base with or without the version or the full path: one ending in "/v1/" gives
// "/v1/messages", one that already contains "/messages" is kept apart from trailing slashes, and a
// bare host gets "/v1/messages".
std::string anthropicURL(const std::string& base) {
  std::string u = base;
  while (!u.empty() && u.back() == '/') u.pop_back();
  if (u.ends_with("/v1")) return u + "/messages";
  if (u.find("/messages") != std::string::npos) return u;
  return u + "/v1/messages";
}

// The system text and the turns of the Anthropic protocol.
void splitSystem(const std::vector<ChatMessage>& msgs, std::string* system,
                 std::vector<ChatMessage>* turns) {
  // System messages are gathered from anywhere in the list and joined by newlines: system A, a
  // user turn, then system B gives "A\nB" and one turn. A role other than system or assistant is
  // sent as user.
  for (const ChatMessage& m : msgs) {
    std::string role = LowerASCII(m.Role);
    if (role == "system") {
      if (!system->empty()) system->push_back('\n');
      system->append(m.Content);
      continue;
    }
    turns->push_back({role == "assistant" ? "assistant" : "user", m.Content});
  }
  if (turns->empty()) turns->push_back({"user", "hello"});
}

std::string parseAnthropicMessages(const std::string& body, HostErr* err) {
  json doc;
  std::vector<json> blocks;
  if (!DecodeObject(body, kWhat, &doc, err) ||
      !ObjectElements(doc, "content", kWhat, &blocks, err)) {
    return "";
  }
  std::string text;
  for (const json& block : blocks) {
    std::string type, piece;
    if (!TextMember(block, "type", kWhat, &type, err) ||
        !TextMember(block, "text", kWhat, &piece, err)) {
      return "";
    }
    // Pieces are joined without a separator, and a block with no type counts as text. Other blocks
    // add nothing, but their two members must still decode.
    if (type.empty() || type == "text") text += piece;
  }
  if (providerError(doc, err)) return "";
  text = TrimSpace(text);
  if (text.empty()) *err = runtime::MakeError("empty anthropic response");
  return text;
}

std::string chatAnthropic(LLMClient& c, const std::vector<ChatMessage>& msgs, HostErr* err) {
  std::string system;
  std::vector<ChatMessage> turns;
  splitSystem(msgs, &system, &turns);
  ordered_json body;
  // The Messages protocol requires this field; it caps the length of the generated reply.
  body["max_tokens"] = 4096;
  body["messages"] = ordered_json::array();
  for (const ChatMessage& t : turns) {
    body["messages"].push_back({{"content", t.Content}, {"role", t.Role}});
  }
  body["model"] = c.Model;
  // System text travels as a top-level field rather than as a turn, and is left out when empty.
  if (!system.empty()) body["system"] = system;
  httpc::Response resp;
  if (!post(c, anthropicURL(c.BaseURL), encode(body),
            {{"Content-Type", "application/json"},
             {"x-api-key", c.APIKey},
             {"anthropic-version", "2023-06-01"}},
            &resp, err)) {
    return "";
  }
  if (resp.status >= 300) {
    *err = runtime::MakeError("anthropic HTTP " + std::to_string(resp.status) + ": " +
                              Truncate(resp.body, 400));
    return "";
  }
  return parseAnthropicMessages(resp.body, err);
}

// The text after `marker`'s first occurrence up to the next fence, trimmed; false when
// the marker or the closing fence is missing.
bool fencedBlock(std::string_view s, std::string_view marker, std::string* out) {
  constexpr std::string_view kFence = "```";
  size_t at = s.find(marker);
  if (at == std::string_view::npos) return false;
  std::string_view rest = s.substr(at + marker.size());
  if (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
  size_t end = rest.find(kFence);
  // An unclosed block leaves *out untouched, and the caller goes on to its next marker.
  if (end == std::string_view::npos) return false;
  *out = TrimSpace(rest.substr(0, end));
  return true;
}

}  // namespace

std::string LLMClient::Chat(const std::vector<ChatMessage>& msgs, HostErr* err) {
  *err = nullptr;
  if (HTTP == nullptr) {
    // Created on the first call and kept in the client, so later calls reuse it.
    HTTP = std::make_shared<httpc::Client>(kDefaultChatTimeout, httpc::Guard::kOff);
  }
  // Either the provider name or the word anywhere in the base URL selects the Anthropic protocol,
  // in either letter case.
  if (LowerASCII(Provider) == "anthropic" ||
      LowerASCII(BaseURL).find("anthropic") != std::string::npos) {
    return chatAnthropic(*this, msgs, err);
  }
  return chatOpenAICompat(*this, msgs, err);
}

std::string ExtractVornCode(const std::string& reply) {
  std::string s = TrimSpace(reply);
  std::string code;
  // The bare fence has to come last: it matches the named fences too and would leave the word vorn
  // at the head of the code. This order also prefers a vorn block over an earlier block in another
  // language. Without a closed fence, the whole trimmed reply is returned as the code.
  for (std::string_view marker : {"```vorn", "```kelt", "```"}) {
    if (fencedBlock(s, marker, &code)) return code;
  }
  return s;
}

std::string TrimSpace(std::string_view s) { return std::string(stdlib::trimWhiteSpace(s)); }

// n counts bytes and the ellipsis is added on top: a 500-byte body cut at 400 comes back as 403
// bytes in UTF-8.
std::string Truncate(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(0, n)) + "…";
}

}  // namespace vorn::llmpack
