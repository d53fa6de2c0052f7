// The run command: runs a script file from the command line and turns the way it ended
// into the process exit code; with --watch, reruns it whenever a script under its
// directory changes. Also `mcp serve`, which runs a script that serves the Model
// Context Protocol on the process's standard streams.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/env.h"

namespace vorn {

// Where a command and the scripts it runs write; the process's own streams when absent.
struct CommandIO {
  std::shared_ptr<runtime::OutStream> Stdout;
  std::shared_ptr<runtime::OutStream> Stderr;
};

// The words after `run`: a script path and its arguments, "--watch"/"-w" anywhere.
int cmdRun(const std::vector<std::string>& words, const CommandIO& io = {});
// Runs the script once. The script's `args` is the path as typed and the words after
// it, one "--" right after the path left out.
int cmdRunOnce(const std::vector<std::string>& words, const CommandIO& io = {});

struct WatchOptions {
  CommandIO IO;
  std::chrono::milliseconds Interval{500};
  // Polls before the loop returns; 0 for no limit.
  int64_t MaxPolls = 0;
  // Ends the loop at its next check when set.
  const std::atomic<bool>* Stop = nullptr;
  // Called after each poll (and its run, if any) with the poll's number from 0.
  std::function<void(int64_t poll)> AfterPoll;
};
// Polls the script's directory tree and reruns the script after any ".vorn" file in it
// (outside "vendor", ".git" and "node_modules") got a newer modification time. Returns
// 1 when the path cannot be resolved; otherwise only when stopped or out of polls (0).
int cmdRunWatch(const std::vector<std::string>& words, const WatchOptions& opts = {});

// Runs the script at `path` with default options. A silent exit is success; any other
// failure is "mcp serve PATH: " and the run's error.
runtime::HostErr MCPServe(const std::string& path);

}  // namespace vorn
