// The pieces of the `llm` package shared between its sources: provider settings, the
// chat requests (OpenAI-compatible and Anthropic), streaming and the agent loop.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/env.h"
#include "runtime/value.h"
#include "stdlib/common/secrets.h"

namespace vorn::stdlib::llm {

inline constexpr std::string_view kOpenAIBase = "https://api.openai.com/v1";
inline constexpr std::string_view kAnthropicBase = "https://api.anthropic.com";
inline constexpr std::string_view kDefaultModel = "gpt-4o-mini";

// Chat messages and tool records are script maps; host errors are texts.
struct ChatResult {
  std::string text;
  std::vector<runtime::ToolCall> calls;
  std::string err;  // empty on success
};

// ---- Provider settings ----
runtime::Value defaultLLMOpts(const runtime::Env* env);
std::string detectLLMProvider(const runtime::Env* env);
runtime::Value mergeOpts(const runtime::Value& base, const runtime::Value& over);
// The `base_url` option, `def` when absent or null; a Secret is unwrapped to connect.
ConnTarget baseURLOf(const runtime::Value& opts, std::string_view def);
// Whether a call's arguments hold a Secret where it would be sent as part of the
// conversation: anywhere but the `api_key` and `base_url` options, which deliver
// credentials.
bool conversationHoldsSecret(runtime::Args args);
// Empty, or the refusal of an environment key for an untrusted base URL.
std::string guardLLMEnvKey(const runtime::Env* env, std::string_view base, std::string_view key);
bool llmBaseTrustedForEnvKey(std::string_view base);
bool llmBaseHostname(std::string_view base, std::string* host);
bool hostMatchesTrusted(std::string_view host, std::string_view allowed);
// ASCII lower case, and the text without surrounding ASCII white space.
std::string lowerASCII(std::string_view s);
std::string trimSpace(std::string_view s);
// A variable that is present and not empty.
bool envSet(const runtime::Env* env, std::string_view name, std::string* out);
// The first of `names` that is set, else `def`.
std::string firstSet(const runtime::Env* env, std::initializer_list<std::string_view> names,
                     std::string_view def);

// ---- Local model servers ----
// Where an Ollama or vLLM server is, its default model and (vLLM) the key it expects,
// read from the environment at each call.
inline constexpr std::string_view kOllamaPlaceholderKey = "ollama";
inline constexpr std::string_view kVLLMPlaceholderKey = "EMPTY";
std::string ollamaNativeHost(const runtime::Env* env);
// Without trailing "/", then without a final "/v1", then without a final "/api".
std::string normalizeOllamaHost(std::string_view host);
std::string ollamaOpenAIBase(const runtime::Env* env);
std::string ollamaDefaultModel(const runtime::Env* env);
std::string vllmOpenAIBase(const runtime::Env* env);
// Without trailing "/", ending in "/v1".
std::string normalizeVLLMBase(std::string_view base);
std::string vllmDefaultModel(const runtime::Env* env);
std::string vllmAPIKey(const runtime::Env* env);

// The requests both local-server packages make. A GET or POST through the
// environment's client (else a guarded client with `ownLimit`, made for the call) whose
// reply body, at most 32 MiB, is the result below status 300; above, the error is
// "HTTP %d: %s" with the trimmed body cut at `cut` bytes.
struct Fetched {
  std::string body;
  std::string err;  // empty on success
};
Fetched localFetch(const runtime::Env* env, std::string_view method, const std::string& url, std::string body,
                   std::vector<std::pair<std::string, std::string>> headers, std::chrono::milliseconds ownLimit,
                   size_t cut);
// Empty when the server answered below 500; the reply body is not read.
std::string localPing(const runtime::Env* env, const std::string& url);
// The names of a listing reply {listKey: [{itemKey: name}, ...]} as a list of strings in
// reply order, empty names left out; false with *err when the request failed or the
// reply does not decode.
bool modelNames(const Fetched& reply, std::string_view listKey, std::string_view itemKey, runtime::Value* names,
                std::string* err);
// The chat call forms (prompt, opts?) or (opts) over `base` options; with
// `emptyPromptUsesMessage` an empty `prompt` entry gives way to `message`, otherwise
// only an absent or null one does.
bool localChatArgs(runtime::Args args, const runtime::Value& base, std::string_view usage,
                   bool emptyPromptUsesMessage, runtime::Value* opts, std::string* prompt, std::string* err);
// One chat request: the options' `system` text, if any, then the prompt as the user.
ChatResult localChat(const runtime::Env* env, const runtime::Value& opts, std::string_view prompt);

// ---- Chat ----
// Reads the call forms of chat, stream, stream_text and extract; false with *err.
bool parseChatMessages(const runtime::Env* env, runtime::Args args, runtime::Value* opts,
                       std::vector<runtime::Value>* msgs, std::string* err);
bool listToChatMessages(const runtime::Value& list, std::vector<runtime::Value>* msgs,
                        std::string* err);
runtime::Value chatMessage(std::string_view role, std::string_view content);
ChatResult chatCompletions(const runtime::Env* env, const runtime::Value& opts,
                           const std::vector<runtime::Value>& msgs,
                           const std::vector<runtime::Value>& tools);
ChatResult chatCompletionsJSON(const runtime::Env* env, const runtime::Value& opts,
                               const std::vector<runtime::Value>& msgs);
ChatResult parseChatResponse(std::string_view body);
std::string stripFences(std::string_view text);
// "text" or "text..." with the first `n` bytes.
std::string excerpt(std::string_view text, size_t n);
// The base URL with every trailing "/" removed.
std::string trimSlashes(std::string_view s);
// The Anthropic URL of a base URL.
std::string anthropicURL(std::string_view base);

// ---- Anthropic ----
ChatResult chatAnthropic(const runtime::Env* env, std::string_view base, std::string_view key,
                         std::string_view model, const std::vector<runtime::Value>& msgs,
                         const std::vector<runtime::Value>& tools);
void messagesToAnthropic(const std::vector<runtime::Value>& msgs, std::string* system,
                         std::vector<runtime::Value>* turns);
std::vector<runtime::Value> openaiToolsToAnthropic(const std::vector<runtime::Value>& tools);
ChatResult parseAnthropicResponse(std::string_view body);

// ---- Streaming ----
// The iterator value, or false with *err.
bool chatStreamIter(runtime::Env* env, const runtime::Value& opts,
                    const std::vector<runtime::Value>& msgs, runtime::Value* iter, std::string* err);
// Reader and hook tasks still running (for tests that check none is left behind).
int streamTasksRunning();

// ---- Tools and agents ----
runtime::Value makeTool(runtime::Args args);
bool parseAgentArgs(const runtime::Env* env, runtime::Args args, runtime::Value* opts,
                    std::vector<runtime::Value>* tools, std::string* err);
runtime::Value makeAgent(runtime::Env* env, const runtime::Value& opts, std::vector<runtime::Value> tools);
runtime::Outcome callAgentRun(runtime::Env* env, const runtime::Value& agent, std::string_view prompt);
runtime::Outcome callVornFn(runtime::Env* env, const runtime::Value& fn, std::vector<runtime::Value> args);

}  // namespace vorn::stdlib::llm
