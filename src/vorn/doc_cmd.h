// The doc command: the exported functions ("pub fn" lines) of script files with the
// comment lines written directly above them, file by file.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "runtime/env.h"

namespace vorn {

// Documents every file among `paths` (the current directory when empty): files as
// named, and the ".vorn" files other than "_test.vorn" under directories. The error is
// that of a path that cannot be examined; nothing is written then.
runtime::HostErr Doc(const std::vector<std::string>& paths, std::ostream& out);

// Documents one file; writes nothing for a file that cannot be read, does not parse or
// exports nothing.
void docFile(const std::string& path, std::ostream& out);

}  // namespace vorn
