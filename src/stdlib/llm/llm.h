// The pieces of the `llm` package shared between its sources: provider settings, the
// chat requests (OpenAI-compatible and Anthropic), streaming and the agent loop.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/env.h"
#include "runtime/value.h"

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
