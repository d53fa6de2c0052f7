// The line debugger and the profiler of the command line: `vorn debug FILE` runs a
// script under the machine's debugger hook and reads commands at every stop; `vorn
// profile FILE` runs it with the coverage set on and lists the functions it entered.
#pragma once

#include <string>

#include "runtime/env.h"

namespace vorn {

// Runs the script at `path` under the debugger, reading commands from the file
// descriptor `in` and writing to `out`. The error is that of reading, parsing or
// compiling the script; a script that fails at run time still gives none. The "quit"
// command ends the process.
runtime::HostErr RunDebug(const std::string& path, int in, runtime::OutStream& out);

// Runs the script at `path` with coverage on and prints the functions it called on the
// process's standard output. The error is the run's.
runtime::HostErr RunProfile(const std::string& path);

}  // namespace vorn
