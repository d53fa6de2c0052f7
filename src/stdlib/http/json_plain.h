// JSON text to plain data for the HTTP-facing packages.
#pragma once

#include <string>
#include <string_view>

#include "stdlib/helpers.h"

namespace vorn::httpc {

enum class JSONNumbers {
  kExact,   // integers stay ints, other numbers keep their text (1.0 stays a float)
  kFloats,  // every number a 64-bit float
};

// The first JSON value of the text (anything after it ignored); false with the decoder's
// message ("EOF" for a blank text).
bool DecodeFirstJSON(std::string_view text, JSONNumbers numbers, stdlib::Plain* out, std::string* err);
// The whole text as one JSON value; false with the decoder's message ("unexpected end
// of JSON input" for a blank text).
bool DecodeJSON(std::string_view text, JSONNumbers numbers, stdlib::Plain* out, std::string* err);

}  // namespace vorn::httpc
