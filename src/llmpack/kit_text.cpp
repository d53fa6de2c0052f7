#include "llmpack/kit_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "stdlib/common/json.h"

namespace vorn::llmpack {

namespace {

runtime::HostErr fileErr(const char* op, const std::string& path, int code) {
  return runtime::MakeError(std::string(op) + " " + path + ": " + std::strerror(code));
}

}  // namespace

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string JSONQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  stdlib::jsonAppendString(s, &out);
  return out;
}

runtime::HostErr WriteFileMode(const std::string& path, std::string_view data, unsigned mode,
                               bool exact) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fileErr("open", path, errno);
  if (exact && ::fchmod(fd, mode) != 0) {
    int code = errno;
    ::close(fd);
    return fileErr("chmod", path, code);
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return fileErr("write", path, code);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fileErr("close", path, errno);
  return nullptr;
}

runtime::HostErr MakeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return fileErr("mkdir", part, errno);
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fileErr("mkdir", path, errno);
  if (!S_ISDIR(st.st_mode)) return fileErr("mkdir", path, ENOTDIR);
  return nullptr;
}

}  // namespace vorn::llmpack
