// The one JSON encoding of script values and the one way JSON text is read back,
// shared by the json and jsonl packages, the response makers and the network clients.
#pragma once

#include <string>
#include <string_view>

#include "runtime/value.h"

namespace vorn::stdlib {

// Compact JSON of `v`: object members in ascending byte order of their keys, HTML-safe
// string escapes, shortest float digits. Fails only on a NaN or infinite float, with
// "json: unsupported value: NaN|+Inf|-Inf" in *err (and *out left partial).
bool jsonBytes(const runtime::Value& v, std::string* out, std::string* err);
// The same encoding under the name the response makers use.
bool jsonMarshal(const runtime::Value& v, std::string* out, std::string* err);
// The indented form: the compact text laid out with `indent` once per nesting level.
bool jsonIndentBytes(const runtime::Value& v, std::string_view indent, std::string* out,
                     std::string* err);

// Reads the first JSON value of `text` (what follows it is not looked at). Integer
// literals within 64 bits become ints, every other number a float; nesting is bounded
// at 10,000 levels. On failure *err holds the reader's message ("EOF", "unexpected
// EOF", "invalid character 'x' looking for beginning of value", ...).
bool jsonParse(std::string_view text, runtime::Value* out, std::string* err);

// Reads `text` as exactly one JSON value with nothing but white space after it, as
// jsonParse reads it.
bool jsonParseWhole(std::string_view text, runtime::Value* out);

// Appends `s` as a JSON string literal with the encoder's escapes.
void jsonAppendString(std::string_view s, std::string* out);

}  // namespace vorn::stdlib
