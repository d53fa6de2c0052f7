// Lenient readers of the JSON replies of model servers: a member that is absent or null
// reads as empty, one of another type is a decoding failure.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "runtime/value.h"

namespace vorn::llmpack {

// Parses a reply body that must be a JSON object; false with *err naming `what`.
bool DecodeObject(const std::string& body, std::string_view what, nlohmann::json* out,
                  runtime::HostErr* err);
// The member `key` when present and not null; null also when it has another type than
// `want`, with *err set then.
const nlohmann::json* Member(const nlohmann::json& obj, const char* key,
                             nlohmann::json::value_t want, std::string_view what,
                             runtime::HostErr* err);
// A text member into *out (empty when absent); false with *err on another type.
bool TextMember(const nlohmann::json& obj, const char* key, std::string_view what, std::string* out,
                runtime::HostErr* err);
// An integer member into *out (0 when absent); false with *err on another type.
bool IntMember(const nlohmann::json& obj, const char* key, std::string_view what, int64_t* out,
               runtime::HostErr* err);
// Every element of an array member must be an object (null reads as an empty one);
// false with *err otherwise.
bool ObjectElements(const nlohmann::json& obj, const char* key, std::string_view what,
                    std::vector<nlohmann::json>* out, runtime::HostErr* err);

}  // namespace vorn::llmpack
