// The MCP server over standard input and output: one request per line, one reply line
// per request. Only the tools the script registered are ever called, and only with
// arguments that fit the schema it declared. A line that cannot be read as a request
// (not JSON, not a request object, too long) is answered with a JSON-RPC error carrying
// the request's id whenever it can still be found, so the client waiting on it learns
// why instead of hanging, and serving goes on.
#include <string>
#include <utility>
#include <vector>

#include "stdlib/ai/llm/llm.h"
#include "stdlib/ai/mcp/mcp.h"
#include "stdlib/ai/packages.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/common/secrets.h"

namespace vorn::stdlib::mcp {

using runtime::Env;
using runtime::Outcome;
using runtime::Value;

namespace {

Value initializeResult() {
  return mapOf({{"capabilities", mapOf({{"tools", runtime::NewMap()}})},
                {"protocolVersion", runtime::Str(kProtocolVersion)},
                {"serverInfo", mapOf({{"name", runtime::Str("vorn")},
                                      {"version", runtime::Str(ToolchainVersion())}})}});
}

Value toolsResult(const std::vector<ToolDef>& tools) {
  std::vector<Value> list;
  for (const ToolDef& t : tools) {
    list.push_back(mapOf({{"description", runtime::Str(t.desc)},
                          {"inputSchema", t.inputSchema},
                          {"name", runtime::Str(t.name)}}));
  }
  return mapOf({{"tools", runtime::List(std::move(list))}});
}

// The text a tool's outcome shows the client, and whether it is a failure.
std::string outcomeText(const Outcome& r, bool* failed) {
  *failed = true;
  if (!r.ok()) return "error: " + r.err->Message();
  const Value& v = r.value;
  if (v.IsResult() && !v.AsResult()->ok) {
    const Value& e = v.AsResult()->err;
    Value msg;
    if (e.IsStruct() && e.AsStruct()->Get("message", &msg)) return msg.String();
    return e.String();
  }
  // What a tool answers is sent to the client: a Secret in it is refused, not sent as "***".
  if (holdsSecret(v)) return std::string(kSecretAsData);
  *failed = false;
  if (v.IsResult()) return v.AsResult()->val.String();
  return v.String();
}

std::string callTool(Env* env, const std::vector<ToolDef>& tools, const Value& id,
                     const Value& params) {
  Value nameVal;
  const std::string name =
      mapGet(params, "name", &nameVal) && nameVal.IsStr() ? std::string(nameVal.S()) : "";
  const ToolDef* tool = nullptr;
  for (const ToolDef& t : tools) {
    if (t.name == name) {
      tool = &t;
      break;
    }
  }
  if (tool == nullptr) return encodeError(id, kInvalidParams, "unknown tool: " + name);
  Value args;
  mapGet(params, "arguments", &args);
  if (args.IsNull()) args = runtime::NewMap();
  const std::string invalid = "invalid arguments for tool \"" + name + "\": ";
  if (!args.IsMap()) {
    return encodeError(id, kInvalidParams,
                       invalid + "arguments must be an object, got " + jsonKind(args));
  }
  args = goToValue(valueToGo(args));
  if (std::string why = checkArguments(tool->inputSchema, args); !why.empty()) {
    return encodeError(id, kInvalidParams, invalid + why);
  }
  bool failed = false;
  const std::string text = outcomeText(llm::callVornFn(env, tool->fn, {args}), &failed);
  Value result = mapOf(
      {{"content",
        runtime::List({mapOf({{"text", runtime::Str(text)}, {"type", runtime::Str("text")}})})}});
  if (failed) result.AsMap()->Set("isError", runtime::Bool(true));
  return encodeResult(id, result);
}

// ---- Schema checks --------------------------------------------------------------------

// Arguments have been through goToValue, so every whole number within 64 bits is an int.
bool hasType(const Value& v, std::string_view type) {
  if (type == "integer") return v.IsInt();
  return jsonKind(v) == type;
}

std::string argName(const std::string& path) { return "argument \"" + path + "\""; }

std::string checkValue(const Value& schema, const Value& v, const std::string& path);

// The members an object must have and the schemas of those it may have.
std::string checkObject(const Value& schema, const Value& obj, const std::string& path) {
  Value required;
  if (mapGet(schema, "required", &required) && required.IsList()) {
    for (const Value& r : required.AsList()->Snapshot()) {
      if (!r.IsStr() || obj.AsMap()->Has(r.S())) continue;
      const std::string member =
          path.empty() ? std::string(r.S()) : path + "." + std::string(r.S());
      return "missing required " + argName(member);
    }
  }
  Value props;
  if (!mapGet(schema, "properties", &props) || !props.IsMap()) return "";
  for (const auto& [key, item] : obj.AsMap()->Entries()) {
    Value sub;
    if (!props.AsMap()->Get(key.S(), &sub)) continue;
    const std::string member =
        path.empty() ? std::string(key.S()) : path + "." + std::string(key.S());
    if (std::string why = checkValue(sub, item, member); !why.empty()) return why;
  }
  return "";
}

std::string checkValue(const Value& schema, const Value& v, const std::string& path) {
  if (!schema.IsMap()) return "";
  Value type;
  if (mapGet(schema, "type", &type)) {
    std::vector<Value> types = type.IsList() ? type.AsList()->Snapshot() : std::vector<Value>{type};
    bool match = types.empty();
    std::string want;
    for (const Value& t : types) {
      if (!t.IsStr()) {
        match = true;  // a schema we cannot read constrains nothing
        break;
      }
      if (hasType(v, t.S())) match = true;
      want += (want.empty() ? "" : " or ") + std::string(t.S());
    }
    if (!match) return argName(path) + " must be " + want + ", got " + jsonKind(v);
  }
  if (v.IsMap()) return checkObject(schema, v, path);
  Value items;
  if (v.IsList() && mapGet(schema, "items", &items)) {
    std::vector<Value> list = v.AsList()->Snapshot();
    for (size_t i = 0; i < list.size(); ++i) {
      if (std::string why = checkValue(items, list[i], path + "[" + std::to_string(i) + "]");
          !why.empty()) {
        return why;
      }
    }
  }
  return "";
}

// The id a reply may echo: a string or a number; anything else cannot be echoed.
bool validID(const Value& id) { return id.IsNull() || id.IsStr() || id.IsNumber(); }

}  // namespace

std::string checkArguments(const Value& schema, const Value& args) {
  if (!schema.IsMap()) return "";
  return checkObject(schema, args, "");
}

std::string handleLine(Env* env, const std::vector<ToolDef>& tools, std::string_view line) {
  if (isBlank(line)) return "";
  Value req;
  std::string err;
  if (!parseJSON(line, &req, &err)) {
    IDScanner scan;
    scan.Feed(line);
    return encodeError(scan.ID(), kParseError, "parse error: " + err);
  }
  if (!req.IsMap()) {
    return encodeError(Value(), kInvalidRequest,
                       "invalid request: want an object, got " + jsonKind(req));
  }
  Value id;
  const bool hasIDMember = mapGet(req, "id", &id);
  if (!validID(id)) {
    return encodeError(Value(), kInvalidRequest,
                       "invalid request: id must be a string or a number, got " + jsonKind(id));
  }
  Value method;
  if (!mapGet(req, "method", &method)) {
    // A reply to a request of ours: this server sends none, and a reply is never answered.
    if (req.AsMap()->Has("result") || req.AsMap()->Has("error")) return "";
    return encodeError(id, kInvalidRequest, "invalid request: missing method");
  }
  if (!method.IsStr()) {
    return encodeError(id, kInvalidRequest,
                       "invalid request: method must be a string, got " + jsonKind(method));
  }
  const bool notification = !hasIDMember || id.IsNull();
  Value params;
  mapGet(req, "params", &params);
  std::string reply;
  const std::string_view m = method.S();
  if (m == "initialize") {
    reply = encodeResult(id, initializeResult());
  } else if (m == "tools/list") {
    reply = encodeResult(id, toolsResult(tools));
  } else if (m == "tools/call") {
    reply = callTool(env, tools, id, params);
  } else if (m == "ping") {
    reply = encodeResult(id, runtime::NewMap());
  } else if (m == "notifications/initialized") {
    return "";
  } else {
    reply = encodeError(id, kMethodNotFound, "method not found: " + std::string(m));
  }
  return notification ? "" : reply;
}

void serve(Env* env, const std::vector<ToolDef>& tools, int in, int out) {
  jsonrpc::Reader reader = jsonrpc::Reader::FromFd(in);
  const auto never = std::chrono::steady_clock::time_point::max();
  bool more = true;
  while (more) {
    std::string line;
    bool overlong = false;
    // An over-long line is read to its end as it arrives, keeping nothing but its id.
    IDScanner scan;
    while (true) {
      jsonrpc::Error err;
      jsonrpc::Reader::LineStatus st = reader.ReadLine(&line, &err);
      if (line.size() > kMaxServerLine) overlong = true;
      if (overlong) {
        scan.Feed(line);
        line.clear();
      }
      if (st == jsonrpc::Reader::LineStatus::kFull) continue;
      if (st == jsonrpc::Reader::LineStatus::kError) more = false;
      break;
    }
    std::string reply;
    if (overlong) {
      reply = encodeError(
          scan.ID(), kParseError,
          "parse error: request line exceeds " + std::to_string(kMaxServerLine) + " bytes");
    } else if (!line.empty()) {
      reply = handleLine(env, tools, line);
    }
    if (reply.empty()) continue;
    std::string werr;
    if (!writeAll(out, reply + "\n", never, &werr)) return;
  }
}

}  // namespace vorn::stdlib::mcp
