// JSON text to plain data for the GraphQL client.
#pragma once

#include <string>
#include <string_view>

#include "stdlib/helpers.h"

namespace vorn::httpc {

// The whole text as one JSON value, every number a 64-bit float; false with the
// decoder's message ("unexpected end of JSON input" for a blank text). The GraphQL
// client reads answers this way: text after the value is an error, and 2.0 comes back
// as 2 through goToValue.
bool DecodeJSON(std::string_view text, stdlib::Plain* out, std::string* err);

}  // namespace vorn::httpc
