// Secret records as host code makes and opens them.
#pragma once

#include <string>
#include <string_view>

#include "runtime/value.h"

namespace vorn::stdlib {

// A new Secret record holding `text`.
runtime::Value makeSecret(std::string_view text);

// The text of a Secret record, or the display form of any other value ("***" for a
// Secret that has no value field). Never fails.
std::string SecretString(const runtime::Value& v);

}  // namespace vorn::stdlib
