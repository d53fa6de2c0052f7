// File-system routines shared by the `fs`, `archive`, `crypto` and `pickle` packages:
// the lexical path rules, the platform's failure texts ("op path: reason"), directory
// creation with parents, and whole-file reading and replacing.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "stdlib/common/format_util.h"

namespace vorn::stdlib::fsutil {

// The system's reason for errno `e`, in lower case ("no such file or directory").
std::string reason(int e);
// "op path: reason".
std::string pathError(std::string_view op, std::string_view path, int e);
// "op old new: reason".
std::string linkError(std::string_view op, std::string_view oldPath, std::string_view newPath,
                      int e);

// Lexical path rules: "/" is the only separator and nothing touches the disk.
std::string norm(std::string_view path);
std::string baseOf(std::string_view path);
std::string dirOf(std::string_view path);
std::string extOf(std::string_view path);
// Non-empty parts joined with "/" and normalised; "" when every part is empty.
std::string join(const std::vector<std::string>& parts);
std::string join2(std::string_view a, std::string_view b);

// Creates `path` and its missing parents with `mode`; an existing directory is success.
bool mkdirAll(const std::string& path, mode_t mode, std::string* err);
// Creates the directory part of `path` (0o755) unless it is "" or "."; failures ignored.
void makeParent(const std::string& path);

// The whole content of a file.
bool readFile(const std::string& path, std::string* out, std::string* err);

// Whole files are written and replaced the one way the format packages write theirs
// (stdlib/common/format_util.h): a temporary file and a rename.
using Filler = FileFiller;
using ::vorn::stdlib::randomNumber;
using ::vorn::stdlib::replaceFile;
inline bool writeAll(int fd, std::string_view data, const std::string& path, std::string* err) {
  return writeAllTo(fd, data, path, err);
}
inline bool replaceWith(const std::string& path, std::string_view data, std::string* err) {
  return writeWholeFile(path, data, err);
}

}  // namespace vorn::stdlib::fsutil
