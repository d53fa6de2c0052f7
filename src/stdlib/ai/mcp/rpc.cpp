// The JSON-RPC 2.0 records of the MCP client and server: envelopes written with their
// members in a fixed order around compact JSON whose objects are sorted by key.
#include <string>
#include <utility>
#include <vector>

#include "stdlib/ai/mcp/mcp.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/json.h"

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

std::string envelope(const Value& id) {
  std::string out = "{\"jsonrpc\":\"2.0\"";
  if (!id.IsNull()) out += ",\"id\":" + json(id);
  return out;
}

// Longer member names cannot be "id", however escaped; longer ids are not taken.
constexpr size_t kMaxKey = 64;
constexpr size_t kMaxID = 256;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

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
  std::string out = envelope(id);
  out += ",\"method\":";
  jsonAppendString(method, &out);
  if (!params.IsNull()) out += ",\"params\":" + json(params);
  out += '}';
  return out;
}

std::string encodeResult(const Value& id, const Value& result) {
  std::string out = envelope(id);
  if (!result.IsNull()) out += ",\"result\":" + json(result);
  out += '}';
  return out;
}

std::string encodeError(const Value& id, int code, std::string_view message) {
  std::string out = envelope(id);
  out += ",\"error\":{\"code\":" + std::to_string(code) + ",\"message\":";
  jsonAppendString(message, &out);
  out += "}}";
  return out;
}

void IDScanner::Feed(std::string_view piece) {
  for (char c : piece) {
    if (phase_ == Phase::kStop) return;
    Byte(c);
  }
}

Value IDScanner::ID() const {
  if (!id_.IsNull() || phase_ != Phase::kScalar || !keyIsID_ || inString_) return id_;
  // The input ended right after a bare id.
  Value v;
  std::string err;
  if (parseJSON(value_, &v, &err) && (v.IsStr() || v.IsNumber())) return v;
  return Value();
}

void IDScanner::EndValue() {
  if (!keyIsID_) {
    phase_ = Phase::kAfter;
    return;
  }
  Value v;
  std::string err;
  if (parseJSON(value_, &v, &err) && (v.IsStr() || v.IsNumber())) id_ = v;
  phase_ = Phase::kStop;
}

void IDScanner::Byte(char c) {
  if (inString_) {
    if (depth_ == 1 && phase_ == Phase::kKey && key_.size() <= kMaxKey) key_ += c;
    if (depth_ == 1 && phase_ == Phase::kScalar && keyIsID_) {
      value_ += c;
      if (value_.size() > kMaxID) keyIsID_ = false;
    }
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      inString_ = false;
      if (depth_ != 1) return;
      if (phase_ == Phase::kKey) {
        Value name;
        std::string err;
        keyIsID_ = key_.size() <= kMaxKey && parseJSON(key_, &name, &err) && name.IsStr() &&
                   name.S() == "id";
        phase_ = Phase::kColon;
      } else if (phase_ == Phase::kScalar) {
        EndValue();
      }
    }
    return;
  }
  if (depth_ > 1) {
    if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if ((c == '}' || c == ']') && --depth_ == 1) {
      phase_ = Phase::kAfter;
    }
    return;
  }
  const bool space = isSpace(c);
  switch (phase_) {
    case Phase::kStart:
      if (space) return;
      depth_ = 1;
      phase_ = c == '{' ? Phase::kKey : Phase::kStop;
      return;
    case Phase::kKey:
      if (space) return;
      if (c != '"') {
        phase_ = Phase::kStop;
        return;
      }
      inString_ = true;
      key_ = "\"";
      return;
    case Phase::kColon:
      if (space) return;
      phase_ = c == ':' ? Phase::kValue : Phase::kStop;
      return;
    case Phase::kValue:
      if (space) return;
      if (c == '{' || c == '[') {
        // An object or a list is no id; any other member's is skipped whole.
        depth_ = 2;
        phase_ = keyIsID_ ? Phase::kStop : Phase::kAfter;
        return;
      }
      inString_ = c == '"';
      value_ = keyIsID_ ? std::string(1, c) : "";
      phase_ = Phase::kScalar;
      return;
    case Phase::kScalar:  // a bare value: a number, true, false or null
      if (c == ',' || c == '}' || space) {
        EndValue();
        if (phase_ == Phase::kStop) return;
        if (c == ',') phase_ = Phase::kKey;
        if (c == '}') phase_ = Phase::kStop;
        return;
      }
      if (keyIsID_) {
        value_ += c;
        if (value_.size() > kMaxID) keyIsID_ = false;
      }
      return;
    case Phase::kAfter:
      if (space) return;
      phase_ = c == ',' ? Phase::kKey : Phase::kStop;
      return;
    case Phase::kStop:
      return;
  }
}

bool sameID(const Value& got, int64_t want) {
  if (got.IsInt()) return got.I() == want;
  if (got.IsFloat()) return got.F() == static_cast<double>(want);
  return false;
}

Incoming classify(const Value& record, int64_t id) {
  Value got;
  const bool hasID = mapGet(record, "id", &got) && !got.IsNull();
  if (record.AsMap()->Has("method")) return hasID ? Incoming::kServerRequest : Incoming::kOther;
  if (hasID) return sameID(got, id) ? Incoming::kReply : Incoming::kOther;
  // One request is outstanding at a time, so an error without an id is about it.
  return record.AsMap()->Has("error") ? Incoming::kReply : Incoming::kOther;
}

std::string answerServerRequest(const Value& request) {
  Value id;
  mapGet(request, "id", &id);
  const std::string method = mapGetStr(request, "method", "");
  if (method == "ping") return encodeResult(id, runtime::NewMap());
  return encodeError(id, kMethodNotFound, "method not found: " + method);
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
