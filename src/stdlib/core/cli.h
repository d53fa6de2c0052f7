// What the `cli` members share with the declared argument parser (cli_parse.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/env.h"
#include "runtime/value.h"

namespace vorn::stdlib {

// The full argument list, program name first: the display form of each item of the
// environment's global "args"; empty when it is missing or no list.
std::vector<std::string> argvStrings(const runtime::Env* env);
// The full list without the program name.
std::vector<std::string> argvVector(const runtime::Env* env);

// Whether an argument is --name, -name, --name=..., or (for a one-byte name) a bundle
// of short switches holding it.
bool flagPresent(const std::vector<std::string>& args, std::string_view name);

// A flag's text converted to the kind of its default: bool and int are read, every
// other kind gives the text as a str.
runtime::Value coerceFlag(std::string_view text, const runtime::Value& def);

// Ok of the result map of the declared flags, positional arguments and command, or Err
// of kind "cli".
runtime::Value cliParse(const runtime::Env* env, const runtime::Value& spec);
// The generated usage text of a specification.
std::string defaultUsage(const runtime::Env* env, const runtime::Value& spec);

}  // namespace vorn::stdlib
