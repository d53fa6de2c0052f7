/*
 * Path handling in two layers: text functions that clean and split a path, and functions that make
 * system calls to create directories or read a file. norm is the base of the first layer, since
 * dirOf, join and, through it, join2 finish with it, while baseOf and extOf only scan the text.
 * makeParent links the layers by handing dirOf's result to mkdirAll. mkdirAll and readFile return
 * false on failure and put a message built from an errno value in *err.
 */
#include "stdlib/files/fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

namespace vorn::stdlib::fsutil {

std::string reason(int e) {
  std::string r = std::strerror(e);
  // tolower is only defined for unsigned char values and EOF, so a negative char has to be
  // converted first.
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

std::string pathError(std::string_view op, std::string_view path, int e) { return osErrorText(op, path, e); }

std::string linkError(std::string_view op, std::string_view oldPath, std::string_view newPath,
                      int e) {
  std::string out(op);
  out += ' ';
  out += oldPath;
  out += ' ';
  out += newPath;
  out += ": ";
  out += reason(e);
  return out;
}

std::string norm(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." elements of a relative path
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // Only a real name can be cancelled; the leading ".." elements counted in dotdots must stay.
      // "a/../../b" pushes a, pops it, keeps the second ".." and ends as "../b". Under a root the
      // surplus ".." is dropped, so "/../b" becomes "/b".
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string baseOf(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t i = path.rfind('/');
  return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

std::string dirOf(std::string_view path) {
  size_t i = path.rfind('/');
  if (i == std::string_view::npos) return ".";
  // The slash is kept in the slice so that "/x" yields "/", not an empty path; norm removes it
  // elsewhere, as in "a/b" to "a".
  return norm(path.substr(0, i + 1));
}

// Scans backwards for the last dot of the last element: "a.tar.gz" gives ".gz", "a.d/b" gives ""
// and ".rc" gives ".rc".
std::string extOf(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  bool any = false;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (any) out += '/';
    out += p;
    any = true;
  }
  // A later part with a leading slash does not restart the path: "a" and "/b" make "a//b", which
  // norm reduces to "a/b".
  return any ? norm(out) : "";
}

std::string join2(std::string_view a, std::string_view b) {
  return join({std::string(a), std::string(b)});
}

bool mkdirAll(const std::string& path, mode_t mode, std::string* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    *err = pathError("mkdir", path, ENOTDIR);
    return false;
  }
  // Parents first, from the longest existing prefix down.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t i = trimmed.rfind('/');
  if (i != std::string::npos && i > 0) {
    // mkdir creates just the last element, so the parent must exist first. The recursion ends at
    // an existing directory or when no parent is left to split off.
    if (!mkdirAll(trimmed.substr(0, i), mode, err)) return false;
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    int e = errno;
    // Another process may have created the directory since the stat above, which still counts as
    // success.
    if (::lstat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    *err = pathError("mkdir", path, e);
    return false;
  }
  return true;
}

void makeParent(const std::string& path) {
  std::string d = dirOf(path);
  if (d.empty() || d == ".") return;
  std::string ignored;
  mkdirAll(d, 0755, &ignored);
}

bool readFile(const std::string& path, std::string* out, std::string* err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return *err = pathError("open", path, errno), false;
  out->clear();
  struct stat st;
  // The size is only a hint for reserving memory; the loop below reads until read returns 0, so a
  // file that grows or reports size 0 is still read to its end.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out->reserve(static_cast<size_t>(st.st_size));
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
      int e = errno;
      ::close(fd);
      *err = pathError("read", path, e);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace vorn::stdlib::fsutil
