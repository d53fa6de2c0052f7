// The check command: parses and type-checks script files without running them,
// prints the inferred types on request, and fails when a file does not parse or
// type-check or, in strict mode, when inference warned.
#pragma once

#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/value.h"

namespace vorn {

// Checks every file named in `paths` and every ".vorn"/".kelt" file under the
// directories among them (skipping "vendor" and ".git"), writing one line per file:
// results on `out`, diagnostics and failures on `err`. Strict mode is also on when
// VORN_STRICT or KELT_STRICT is "1". Null when every file passed; else the first
// failure prefixed by its path, "no paths" or "no .vorn files".
runtime::HostErr CheckPathsOpts(const std::vector<std::string>& paths, bool showTypes, bool strict,
                                std::ostream& out, std::ostream& err);

// CheckPathsOpts on the process's streams, its error printed: 1 on error, else 0.
int cmdCheckPaths(const std::vector<std::string>& paths, bool showTypes, bool strict);

// Visits every non-directory entry under `root`, depth first with the entries of
// each directory in byte order of their names; symbolic links are visited, never
// entered. Directories whose name is in `skip` are not entered, `root` included.
// The first error, of the walk or of `visit`, ends it and is returned.
runtime::HostErr WalkTree(const std::string& root, std::initializer_list<std::string_view> skip,
                          const std::function<runtime::HostErr(const std::string& path)>& visit);

// Whether the name ends in ".vorn" or ".kelt".
bool IsScriptPath(std::string_view path);

}  // namespace vorn
