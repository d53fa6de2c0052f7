// The decoding of json_plain.h, on nlohmann::json.
#include "stdlib/common/json_plain.h"

#include <nlohmann/json.hpp>

namespace vorn::stdlib {

namespace {

// Recurses once per nesting level, so arrays and objects are rebuilt from the inside out.
Plain toPlain(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return Plain::Null();
    case nlohmann::json::value_t::boolean:
      return Plain::Bool(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Plain::F64(static_cast<double>(j.get<int64_t>()));
    case nlohmann::json::value_t::number_unsigned:
      // A double holds integers exactly only up to 2^53, so larger ones are rounded:
      // 9007199254740993 becomes 9007199254740992.
      return Plain::F64(static_cast<double>(j.get<uint64_t>()));
    case nlohmann::json::value_t::number_float:
      return Plain::F64(j.get<double>());
    case nlohmann::json::value_t::string:
      return Plain::Text(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      Plain::List items;
      items.reserve(j.size());
      for (const auto& e : j) items.push_back(toPlain(e));
      return Plain::ListOf(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      Plain::Map m;
      for (const auto& [k, v] : j.items()) m[k] = toPlain(v);
      return Plain::MapOf(std::move(m));
    }
    default:
      return Plain::Null();
  }
}

// nlohmann's message without its "[json.exception...] " prefix.
std::string reason(const std::exception& e) {
  // The view points into the exception's own text, so the result is copied into a string before
  // returning. "[json.exception.parse_error.101] parse error" yields "parse error"; a message
  // without the bracket stays whole.
  std::string_view w = e.what();
  if (size_t close = w.find("] "); w.substr(0, 1) == "[" && close != std::string_view::npos) {
    w.remove_prefix(close + 2);
  }
  return std::string(w);
}

// True for an empty text as well, since nothing is found there either. The four characters are the
// white space JSON itself allows.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

// *out is assigned only after both parsing and conversion succeed, so a failure leaves the
// caller's value as it was.
bool DecodeJSON(std::string_view text, Plain* out, std::string* err) {
  if (blank(text)) {
    *err = "unexpected end of JSON input";
    return false;
  }
  try {
    *out = toPlain(nlohmann::json::parse(text));
    return true;
  } catch (const std::exception& e) {
    *err = reason(e);
    return false;
  }
}

}  // namespace vorn::stdlib
