// What the test and benchmark runners share: finding their files, compiling one file
// into a context of its own without requiring `main`, choosing the functions to run,
// and running one of them on a fresh machine.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/env.h"
#include "runtime/value.h"
#include "vorn/vorn.h"

namespace vorn {

// Whether the base name of `path` is a script name (".vorn", or ".kelt" once ".vorn"
// is stripped) whose stem ends in `suffix` or begins with `prefix`.
bool HasRunnerStem(std::string_view path, std::string_view prefix, std::string_view suffix);

// The files among `paths` that `accept` takes: files named directly, and files found
// under directories walked in byte order (directories named in `skip` are not
// entered, the named ones included). Absolute paths, each once, sorted. The error is
// that of a path that cannot be examined or of the walk.
runtime::HostErr DiscoverFiles(const std::vector<std::string>& paths,
                               bool (*accept)(std::string_view path),
                               std::initializer_list<std::string_view> skip,
                               std::vector<std::string>* files);

// `path` made absolute, or unchanged when that fails.
std::string AbsoluteOrSame(const std::string& path);
// `path` relative to the working directory, or unchanged when that fails.
std::string RelativeToCwd(const std::string& path);

// A decimal integer at the start of `text`: an optional sign, then digits; what
// follows is ignored. False when there are no digits or the number is out of range.
bool LeadingInt(std::string_view text, int64_t* out);

// `s` without the ASCII white space around it.
std::string_view TrimSpace(std::string_view s);

// `text` split at every "\n" (a text without one is one line; a final "\n" leaves an
// empty last line).
std::vector<std::string_view> SplitLines(std::string_view text);

// `text` padded with spaces to `width` characters (counted as code points), on the
// left or, with `left` set, after it.
std::string Pad(std::string_view text, size_t width, bool left = false);

// One script file compiled into a fresh context, ready to have its functions run.
struct ScriptFile {
  Context ctx;
  std::map<std::string, runtime::Ref<runtime::FuncObj>> funcs;  // every function by name
};

// Parses `source` (the file `path`) and compiles it, `main` not required, into a
// context made by New from `opts`; `prepare` sees the environment before compiling.
// Fails with "parse: ..." or "compile: ..." and the diagnostic list.
runtime::HostErr LoadScriptFile(const std::string& path, std::string_view source,
                                const Options& opts,
                                const std::function<void(runtime::Env*)>& prepare,
                                ScriptFile* out);

// The names of the file's functions that begin with `prefix`, take no parameters and
// contain `filter` (when it is not empty), in byte order.
std::vector<std::string> SelectFuncs(const ScriptFile& file, std::string_view prefix,
                                     std::string_view filter);

// Runs `fn` with no arguments on a fresh machine over `env`, on a thread with a large
// stack, and waits for it.
runtime::Outcome RunScriptFunc(runtime::Env* env, runtime::FuncObj* fn);

}  // namespace vorn
