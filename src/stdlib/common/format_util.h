// Small services the data format packages share: whole-file reads and writes with the
// platform's error texts, trimming of Unicode white space and UTF-8 encoding.
#pragma once

#include <string>
#include <string_view>

#include "runtime/value.h"

namespace vorn::stdlib {

// "<op> <path>: <reason>", the reason being the platform's text for errnum with a
// lower-case first letter ("open /x: no such file or directory").
std::string osErrorText(std::string_view op, std::string_view path, int errnum);

// Reads the whole file; false with the error text in *err.
bool readWholeFile(const std::string& path, std::string* out, std::string* err);
// Creates (mode 0644 before the umask) or truncates the file and writes `data` to it;
// no directory is made.
bool writeWholeFile(const std::string& path, std::string_view data, std::string* err);

// Appends the UTF-8 encoding of a code point (at most U+10FFFF).
void appendUtf8(char32_t cp, std::string* out);

// `s` without leading and trailing Unicode white space.
std::string_view trimUnicodeSpace(std::string_view s);
// `s` without leading Unicode white space.
std::string_view trimLeftUnicodeSpace(std::string_view s);

// The argument at index i, or null when the call has fewer arguments.
runtime::Value optArg(runtime::Args args, size_t i);

// The display text of a value; a str's own bytes without a copy through String().
std::string displayText(const runtime::Value& v);

}  // namespace vorn::stdlib
