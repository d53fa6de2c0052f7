// The process's standard streams for the commands that print through iostreams, set up
// the first time one is asked for. Including <iostream> instead would set up the
// streams and the locale they need at every start of the executable, for every command
// and every script, whether it prints that way or not.
#pragma once

#include <istream>
#include <ostream>

namespace vorn {

std::ostream& StdOut();
std::ostream& StdErr();
std::istream& StdIn();

}  // namespace vorn
