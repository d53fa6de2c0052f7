// The request envelope both servers read: "jsonrpc", "id" (kept as raw JSON), "method"
// and "params".
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vorn::jsonrpc {

// Arrays and objects nested deeper than this are refused, as the script JSON reader
// refuses them: copying or printing such a value would recurse once per level.
inline constexpr int kMaxDepth = 10000;

// The JSON-RPC code of a request that is valid JSON but cannot be served as sent.
inline constexpr int kInvalidRequest = -32600;

struct Request {
  bool hasID = false;     // false when the id is absent or the JSON null: a notification
  nlohmann::json id;      // as sent
  std::string method;
  nlohmann::json params;  // null when absent
  // Set when the body was refused for its depth. The id is then kept only when it is a
  // string or a number (null otherwise), so that a request's refusal can be answered.
  std::string error;
  // The body's other members (id and params moved out), for envelopes of another shape;
  // containers past the depth limit are left out.
  nlohmann::json message;
};

// False for a body that is not a JSON object of the envelope's shape, and for one
// nested deeper than kMaxDepth (then `error` says so).
bool DecodeRequest(std::string_view body, Request* out);

// A JSON-RPC error response.
nlohmann::json ErrorReply(const nlohmann::json& id, int code, const std::string& message);

}  // namespace vorn::jsonrpc
