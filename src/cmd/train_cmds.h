// The `train`, `prompt` and `teach` commands: the command-line front of the training
// kit. Each takes the words after the command word and gives the exit code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn::cmd {

int cmdTrain(std::string_view word, const std::vector<std::string>& args);
int cmdPrompt(std::string_view word, const std::vector<std::string>& args);

}  // namespace vorn::cmd
