#include "stdlib/common/secrets.h"

namespace vorn::stdlib {

using runtime::Value;

Value makeSecret(std::string_view text) {
  return runtime::Struct("Secret", {{"value", runtime::Str(text)}}, {"value"});
}

std::string SecretString(const Value& v) {
  if (v.IsStruct() && v.AsStruct()->IsSecret()) {
    Value inner;
    if (v.AsStruct()->Get("value", &inner)) return inner.String();
  }
  return v.String();
}

}  // namespace vorn::stdlib
