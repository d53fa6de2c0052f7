// Small services the data format packages share: whole-file reads and writes with the
// platform's error texts, trimming of Unicode white space and UTF-8 encoding.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/value.h"

namespace vorn::stdlib {

// "<op> <path>: <reason>", the reason being the platform's text for errnum in lower
// case ("open /x: no such file or directory").
std::string osErrorText(std::string_view op, std::string_view path, int errnum);

// Reads the whole file; false with the error text in *err.
bool readWholeFile(const std::string& path, std::string* out, std::string* err);

// Replaces the file at `path` with what `fill` writes into a descriptor, through a
// temporary file in the same directory and a rename, so a failure (a full disk) leaves
// the old file whole. A new file gets `newMode` (less the creation mask); an existing one
// keeps its mode and owner. A path naming a symbolic link replaces the link's target.
// Devices, pipes and directories that cannot be replaced are opened in place; so is a
// file whose directory takes no new names. No directory is made.
using FileFiller = std::function<bool(int fd, std::string* err)>;
bool replaceFile(const std::string& path, mode_t newMode, const FileFiller& fill, std::string* err);
// replaceFile with `data` as the content and 0644 for a new file.
bool writeWholeFile(const std::string& path, std::string_view data, std::string* err);
// Writes all of `data` to `fd`; `path` names the file in the message.
bool writeAllTo(int fd, std::string_view data, std::string_view path, std::string* err);
// A random unsigned 32-bit number for temporary names.
uint32_t randomNumber();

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
