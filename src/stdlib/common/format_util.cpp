#include "stdlib/common/format_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "runtime/iter.h"
#include "stdlib/common/helpers.h"

namespace vorn::stdlib {

std::string osErrorText(std::string_view op, std::string_view path, int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string out(op);
  out.push_back(' ');
  out.append(path);
  out.append(": ");
  out.append(reason);
  return out;
}

bool readWholeFile(const std::string& path, std::string* out, std::string* err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = osErrorText("open", path, errno);
    return false;
  }
  out->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = osErrorText("read", path, errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

bool writeWholeFile(const std::string& path, std::string_view data, std::string* err) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *err = osErrorText("open", path, errno);
    return false;
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = osErrorText("write", path, errno);
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    *err = osErrorText("close", path, errno);
    return false;
  }
  return true;
}

void appendUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// The length of the white space character that starts s[i], or 0.
size_t spaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return isWhiteSpace(c) ? 1 : 0;
  char32_t cp = 0;
  size_t n = runtime::DecodeUtf8(s, i, &cp);
  if (cp == runtime::kReplacementChar && n == 1) return 0;
  return isWhiteSpace(cp) ? n : 0;
}

}  // namespace

std::string_view trimLeftUnicodeSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = spaceAt(s, i);
    if (n == 0) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trimUnicodeSpace(std::string_view s) {
  s = trimLeftUnicodeSpace(s);
  // Walk back over whole characters: a space ends in an ASCII byte or is one of the
  // multi-byte spaces whose encodings are 2 or 3 bytes long.
  while (!s.empty()) {
    size_t end = s.size();
    if (static_cast<unsigned char>(s[end - 1]) < 0x80) {
      if (!isWhiteSpace(static_cast<unsigned char>(s[end - 1]))) break;
      s.remove_suffix(1);
      continue;
    }
    size_t cut = 0;
    for (size_t len = 2; len <= 3 && len <= end; ++len) {
      if (spaceAt(s, end - len) == len) {
        cut = len;
        break;
      }
    }
    if (cut == 0) break;
    s.remove_suffix(cut);
  }
  return s;
}

runtime::Value optArg(runtime::Args args, size_t i) {
  return i < args.size() ? args[i] : runtime::Value();
}

std::string displayText(const runtime::Value& v) {
  if (v.IsStr()) return std::string(v.S());
  return v.String();
}

}  // namespace vorn::stdlib
