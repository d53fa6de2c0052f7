// The commands of the code-generation kit that talk to model servers: `gen` writes a
// script with an LLM, `ollama` and `vllm` inspect and try local model servers. Each
// takes the words after its command word and gives the exit code: 0 success, 1 an
// error (printed), 2 a usage error.
#pragma once

#include <string>
#include <vector>

namespace vorn::cmd {

int cmdGen(const std::vector<std::string>& args);
int cmdOllama(const std::vector<std::string>& args);
int cmdVLLM(const std::vector<std::string>& args);

}  // namespace vorn::cmd
