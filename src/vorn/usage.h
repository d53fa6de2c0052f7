// The usage texts of the `vorn` commands: what `vorn CMD --help` and `vorn help CMD`
// print, and what a command shows when its arguments are missing.
#pragma once

#include <string>
#include <string_view>

namespace vorn {

// The usage of a command word, or of one of its subcommands when `sub` names one (an
// unknown `sub` gives the command's own usage). Aliases are resolved ("deps" is
// "list", "registry get" is "registry install"). Lines are joined by "\n", with no
// final newline. Empty when `command` is no command word.
std::string CommandUsage(std::string_view command, std::string_view sub = "");

// Whether `vorn COMMAND SUB` has a usage of its own, apart from COMMAND's.
bool HasSubcommandUsage(std::string_view command, std::string_view sub);

}  // namespace vorn
