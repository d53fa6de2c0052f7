// The script-level error record ("Error" structs carried in Err results) and the
// functions that build, wrap, locate and read it.
#pragma once

#include <string>
#include <string_view>

#include "runtime/value.h"

namespace vorn::runtime {

Value NewError(std::string_view message, std::string_view kind);
Value NewErrorCode(std::string_view message, std::string_view kind, Value code);
Value WrapError(const Value& cause, std::string_view context);
Value ErrorWithLocation(const Value& err, std::string_view at);
std::string ErrorMessage(const Value& v);
bool IsError(const Value& v);

}  // namespace vorn::runtime
