// The debug adapter: runs one script under the editor's control (launch, line
// breakpoints, stepping, stack, variables, evaluation) over length-prefixed JSON-RPC.
// The script runs on a thread of its own; its output travels as "output" events.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "jsonrpc/framing.h"
#include "runtime/env.h"

namespace vorn::dap {

// What the host supplies, so that a debugged script sees what a normal run gives it.
struct Host {
  // Required: the environment of a run of the script at the absolute `path`, writing
  // its output to the given streams (prelude, packages, call hook, `args`, project
  // directory).
  std::function<std::shared_ptr<runtime::Env>(const std::string& path,
                                              std::shared_ptr<runtime::OutStream> out,
                                              std::shared_ptr<runtime::OutStream> err)>
      MakeEnv;
  // Runs the script's entry on a thread fit for it; called directly when unset.
  std::function<runtime::Outcome(const std::function<runtime::Outcome()>&)> RunMain;
};

// The request loop. A clean end of input, "disconnect" and "terminate" end it without
// an error, stopping the program; any other framing failure or a failed write is
// returned.
jsonrpc::Error Run(jsonrpc::Reader& in, jsonrpc::Writer& out, const std::string& program, const Host& host);

// Run over the process's standard input and output. Standard output is kept for the
// protocol alone: anything else the process writes there goes to standard error.
jsonrpc::Error StartStdio(const std::string& program, const Host& host);

}  // namespace vorn::dap
