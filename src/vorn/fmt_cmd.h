// The fmt command: rewrites script files in the formatter's canonical layout or,
// with --check, lists the files that would change. Files that do not parse only
// lose trailing white space; a file is written only when its text changes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/value.h"

namespace vorn {

// Formats every ".vorn"/".kelt" file named in `paths` or found under the
// directories among them (skipping "vendor", ".git" and "node_modules"), in order.
// `rewritten` counts the files written, also those written before an error.
runtime::HostErr FmtFiles(const std::vector<std::string>& paths, int* rewritten);

// The same walk, writing nothing: `changed` lists the files whose formatting would
// change them, with the paths as named or as found by the walk.
runtime::HostErr FmtCheck(const std::vector<std::string>& paths, std::vector<std::string>* changed);

// The clean-up for text that does not parse: line ends made "\n", trailing spaces
// and tabs removed from every line, empty lines at the end dropped, and one final
// newline when anything is left.
std::string formatWhitespace(std::string_view src);

// The command: "--check"/"-c" selects check mode, every other word is a path.
// Gives 2 without a path, 1 on an error or when check mode finds files to change.
int cmdFmt(const std::vector<std::string>& args);

}  // namespace vorn
