// The JSON-RPC 2.0 records of the MCP client and server: envelopes written with their
// members in a fixed order around compact JSON whose objects are sorted by key.
#include <string>
#include <utility>
#include <vector>

#include "stdlib/common/json.h"
#include "stdlib/ai/mcp/mcp.h"

namespace vorn::stdlib::mcp {

using runtime::Value;

namespace {

// Values given to the encoder here are plain data read from JSON or built by this
// package, so the only failure, a NaN or infinite float, cannot reach it from a
// record; it is written as null rather than breaking the line.
std::string json(const Value& v) {
  std::string out;
  std::string err;
  if (!jsonBytes(v, &out, &err)) return "null";
  return out;
}

std::string envelope(const Value& id, bool writeNullID) {
  std::string out = "{\"jsonrpc\":\"2.0\"";
  if (!id.IsNull() || writeNullID) out += ",\"id\":" + json(id);
  return out;
}

}  // namespace

Value mapOf(std::initializer_list<std::pair<std::string_view, Value>> entries) {
  Value m = runtime::NewMap();
  for (const auto& [k, v] : entries) m.AsMap()->Set(k, v);
  return m;
}

std::string jsonKind(const Value& v) {
  switch (v.kind()) {
    case runtime::Kind::Null:
      return "null";
    case runtime::Kind::Bool:
      return "boolean";
    case runtime::Kind::Int:
    case runtime::Kind::Float:
      return "number";
    case runtime::Kind::Str:
      return "string";
    case runtime::Kind::List:
      return "array";
    case runtime::Kind::Map:
      return "object";
    default:
      return v.KindName();
  }
}

std::string encodeRequest(const Value& id, std::string_view method, const Value& params) {
  std::string out = envelope(id, false);
  out += ",\"method\":";
  jsonAppendString(method, &out);
  if (!params.IsNull()) out += ",\"params\":" + json(params);
  out += '}';
  return out;
}

std::string encodeResult(const Value& id, const Value& result) {
  std::string out = envelope(id, true);
  if (!result.IsNull()) out += ",\"result\":" + json(result);
  out += '}';
  return out;
}

std::string encodeError(const Value& id, int code, std::string_view message) {
  std::string out = envelope(id, true);
  out += ",\"error\":{\"code\":" + std::to_string(code) + ",\"message\":";
  jsonAppendString(message, &out);
  out += "}}";
  return out;
}

bool parseJSON(std::string_view text, Value* out, std::string* err) {
  if (!jsonParse(text, out, err)) return false;
  if (!jsonParseWhole(text, out)) {
    *err = "invalid character after top-level value";
    return false;
  }
  return true;
}

bool decodeRecord(std::string_view text, Value* out, std::string* err) {
  Value v;
  if (!parseJSON(text, &v, err)) return false;
  if (!v.IsMap()) {
    *err = "json: cannot unmarshal " + jsonKind(v) + " into a JSON-RPC record";
    return false;
  }
  *out = std::move(v);
  return true;
}

}  // namespace vorn::stdlib::mcp
