// What the inference and speech packages share: the service endpoints as the host sets
// them, one HTTP client for their one-shot requests, reply decoding and option reading.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/value.h"
#include "stdlib/common/helpers.h"
#include "stdlib/web/http/client.h"

namespace vorn::stdlib::inference {

// The base URL of a hosted service: the process environment variable `var` when set
// and not empty, else `fallback`, without trailing "/". The setting belongs to the
// host, so a script's environment overlay cannot move where the keys are sent.
std::string serviceBase(std::string_view var, std::string_view fallback);

// The WebSocket URL of an HTTP base: "https" becomes "wss", "http" becomes "ws".
std::string webSocketBase(std::string_view httpBase);

// Text escaped as one query component.
std::string queryText(std::string_view s);

// The guarded client of the one-shot requests; each request brings its own deadline.
std::shared_ptr<httpc::Client> serviceClient();

// Sets a header under its canonical name, replacing an earlier value.
void setHeader(std::vector<std::pair<std::string, std::string>>* headers, std::string_view name,
               std::string value);

// The whole text as one JSON value (numbers as floats), nesting bounded like the json
// package's reader so a hostile reply cannot exhaust the stack; false with the reason.
bool decodeReply(std::string_view text, Plain* out, std::string* err);

// A member of a plain object; null when absent or when `obj` is no object.
const Plain* plainMember(const Plain& obj, std::string_view key);
// The member as a text; `def` when absent or not a text.
std::string plainText(const Plain& obj, std::string_view key, std::string_view def);

// A boolean option: true when absent, else true only for the boolean true.
bool optionFlag(const runtime::Value& opts, std::string_view key);

}  // namespace vorn::stdlib::inference
