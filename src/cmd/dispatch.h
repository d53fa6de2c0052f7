// The `vorn` command line: turns the process arguments into one of the
// toolchain's commands (a command word, a script named directly, an application
// packed into the executable) and gives the process exit code.
#ifndef VORN_CMD_DISPATCH_H_
#define VORN_CMD_DISPATCH_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::cmd {

// The text of `vorn help`, ending in a newline.
extern const std::string_view kHelpText;

// Runs the command named by `args` (the process arguments without the program
// name), printing on the process's standard streams; gives the exit code.
int run(const std::vector<std::string>& args);

// The suggestion line for a commonly tried word that is not a command, if any.
std::optional<std::string> suggestionFor(std::string_view word);

}  // namespace vorn::cmd

#endif  // VORN_CMD_DISPATCH_H_
