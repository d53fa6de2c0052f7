#include "stdlib/files/fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>

#include "stdlib/common/helpers.h"

namespace vorn::stdlib::fsutil {

std::string reason(int e) {
  std::string r = std::strerror(e);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

std::string pathError(std::string_view op, std::string_view path, int e) {
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  out += reason(e);
  return out;
}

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
  return norm(path.substr(0, i + 1));
}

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
    if (!mkdirAll(trimmed.substr(0, i), mode, err)) return false;
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    int e = errno;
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
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out->reserve(static_cast<size_t>(st.st_size));
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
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

bool writeAll(int fd, std::string_view data, const std::string& path, std::string* err) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = pathError("write", path, errno);
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

uint32_t randomNumber() {
  uint32_t v = 0;
  std::string ignored;
  if (secureRandom(&v, sizeof v, &ignored)) return v;
  static thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint32_t>(gen());
}

namespace {

bool fillInPlace(const std::string& path, const std::string& shown, mode_t mode,
                 const Filler& fill, std::string* err) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return *err = pathError("open", shown, errno), false;
  std::string werr;
  bool ok = fill(fd, &werr);
  if (::close(fd) != 0 && ok) {
    werr = pathError("close", shown, errno);
    ok = false;
  }
  if (!ok) *err = werr;
  return ok;
}

}  // namespace

bool replaceFile(const std::string& path, mode_t newMode, const Filler& fill, std::string* err) {
  std::string target = path;
  struct stat st;
  bool exists = ::lstat(path.c_str(), &st) == 0;
  if (exists && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::stat(path.c_str(), &st) != 0 || ::realpath(path.c_str(), resolved) == nullptr) {
      // A dangling link: writing through it creates its target, as an open would.
      return fillInPlace(path, path, newMode, fill, err);
    }
    target = resolved;
  }
  if (exists && !S_ISREG(st.st_mode)) return fillInPlace(target, path, newMode, fill, err);
  if (exists) {
    // The caller must be able to write the file itself, not only its directory.
    int probe = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (probe < 0) return *err = pathError("open", path, errno), false;
    ::close(probe);
  }
  std::string dir = dirOf(target);
  std::string tmp;
  int fd = -1;
  for (int tries = 0; tries < 100 && fd < 0; ++tries) {
    tmp = join2(dir, ".vorn-tmp-" + std::to_string(randomNumber()));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : newMode);
    if (fd < 0 && errno != EEXIST) break;
  }
  // A directory that takes no new names still lets an existing file be rewritten.
  if (fd < 0) return fillInPlace(target, path, newMode, fill, err);
  std::string werr;
  bool ok = fill(fd, &werr);
  if (ok && exists) {
    if (::fchmod(fd, st.st_mode & 07777) != 0) {
      werr = pathError("chmod", path, errno);
      ok = false;
    }
    // Keeping the owner is best effort: only a privileged process may give files away.
    if (ok && ::fchown(fd, st.st_uid, st.st_gid) != 0) errno = 0;
  }
  if (::close(fd) != 0 && ok) {
    werr = pathError("close", path, errno);
    ok = false;
  }
  if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) {
    werr = pathError("rename", path, errno);
    ok = false;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    *err = werr;
  }
  return ok;
}

bool replaceWith(const std::string& path, std::string_view data, std::string* err) {
  return replaceFile(path, 0644, [&](int fd, std::string* e) { return writeAll(fd, data, path, e); },
                     err);
}

}  // namespace vorn::stdlib::fsutil
