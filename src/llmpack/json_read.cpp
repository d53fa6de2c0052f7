#include "llmpack/json_read.h"

namespace vorn::llmpack {

using json = nlohmann::json;

namespace {

bool refuse(std::string_view what, const std::string& why, runtime::HostErr* err) {
  *err = runtime::MakeError("cannot decode " + std::string(what) + ": " + why);
  return false;
}

}  // namespace

bool DecodeObject(const std::string& body, std::string_view what, json* out,
                  runtime::HostErr* err) {
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return refuse(what, "invalid JSON", err);
  if (!doc.is_object()) {
    return refuse(what, "JSON " + std::string(doc.type_name()) + " where an object was expected",
                  err);
  }
  *out = std::move(doc);
  return true;
}

const json* Member(const json& obj, const char* key, json::value_t want, std::string_view what,
                   runtime::HostErr* err) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  bool fits = it->type() == want || (want == json::value_t::number_integer &&
                                     it->type() == json::value_t::number_unsigned);
  if (!fits) {
    refuse(what, std::string(key) + " is a JSON " + it->type_name(), err);
    return nullptr;
  }
  return &*it;
}

bool TextMember(const json& obj, const char* key, std::string_view what, std::string* out,
                runtime::HostErr* err) {
  const json* v = Member(obj, key, json::value_t::string, what, err);
  if (*err) return false;
  *out = v == nullptr ? "" : v->get<std::string>();
  return true;
}

bool IntMember(const json& obj, const char* key, std::string_view what, int64_t* out,
               runtime::HostErr* err) {
  const json* v = Member(obj, key, json::value_t::number_integer, what, err);
  if (*err) return false;
  *out = v == nullptr ? 0 : v->get<int64_t>();
  return true;
}

bool ObjectElements(const json& obj, const char* key, std::string_view what, std::vector<json>* out,
                    runtime::HostErr* err) {
  const json* arr = Member(obj, key, json::value_t::array, what, err);
  if (*err) return false;
  if (arr == nullptr) return true;
  for (const json& el : *arr) {
    if (!el.is_object() && !el.is_null()) {
      return refuse(what, "an entry of " + std::string(key) + " is a JSON " + el.type_name(), err);
    }
    out->push_back(el.is_null() ? json::object() : el);
  }
  return true;
}

}  // namespace vorn::llmpack
