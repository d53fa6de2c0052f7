// The request envelope both servers read: "jsonrpc", "id" (kept as raw JSON), "method"
// and "params".
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vorn::jsonrpc {

struct Request {
  bool hasID = false;     // false when the id is absent or the JSON null: a notification
  nlohmann::json id;      // as sent
  std::string method;
  nlohmann::json params;  // null when absent
};

// False for a body that is not a JSON object of the envelope's shape.
bool DecodeRequest(std::string_view body, Request* out);

}  // namespace vorn::jsonrpc
