// JSON text to plain data, as the GraphQL and inference clients read answers.
#pragma once

#include <string>
#include <string_view>

#include "stdlib/common/helpers.h"

namespace vorn::stdlib {

// The whole text as one JSON value, every number a 64-bit float; false with the
// decoder's message ("unexpected end of JSON input" for a blank text). The GraphQL
// client reads answers this way: text after the value is an error, and 2.0 comes back
// as 2 through goToValue.
bool DecodeJSON(std::string_view text, Plain* out, std::string* err);

}  // namespace vorn::stdlib
