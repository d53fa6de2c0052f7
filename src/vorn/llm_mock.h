// The built-in mock model: the LLM hook that the test and benchmark runners give
// scripts when the host supplies none, so that they never reach a real service.
#pragma once

#include <string_view>

#include "runtime/env.h"

namespace vorn {

// Answers an LLM request body: one tool call when tools are offered and no tool
// result has come back yet (weather, add, read_file or note, the first whose name
// occurs in the body), else a fixed text ("ok from mock model", or a small JSON
// object when JSON output was asked for). Keeps no state and never fails.
runtime::LLMReply defaultEvalLLMMock(std::string_view body);

}  // namespace vorn
