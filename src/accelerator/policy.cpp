// The load policy: off switch, path resolution, allow-list and SHA-256 pin, all read
// from the process environment at each call.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "accelerator/accelerator.h"

#include "runtime/quote.h"

namespace vorn::accelerator {

namespace internal {

// The text without surrounding white space.
std::string Trim(std::string_view s) {
  // The kept text is the half-open range [b, e): "  add " ends with b=2 and e=5. For all-blank
  // text the two meet and the result is empty.
  size_t b = 0;
  size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace internal

namespace {

namespace fs = std::filesystem;
using internal::Trim;

// An unset variable and an empty one look the same to callers.
std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string sysError(const std::string& path, int err) { return path + ": " + std::strerror(err); }

// Follows symbolic links and fails if the path does not exist. With a null buffer realpath
// allocates the result, hence the free. `*err` is written only on failure.
bool realPath(const std::string& path, std::string* out, int* err) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) {
    *err = errno;
    return false;
  }
  *out = r;
  std::free(r);
  return true;
}

// Does not resolve symbolic links. An empty result signals failure, and callers must test for it.
std::string absolute(std::string_view p) {
  std::error_code ec;
  fs::path a = fs::absolute(fs::path(p), ec);
  return ec ? std::string() : a.string();
}

// Works on the text alone, without touching the disk: "/opt/a/../b/" becomes "/opt/b". The size
// test keeps "/" from being emptied.
std::string cleaned(const std::string& p) {
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Takes its argument by value because separators are rewritten in place. "/a; /b,,/c" becomes "/a:
// /b::/c" and yields "/a", "/b" and "/c".
std::vector<std::string> splitPathList(std::string text) {
  for (char& c : text) {
    if (c == ';' || c == ',') c = ':';
  }
  std::vector<std::string> out;
  size_t start = 0;
  // `start` may equal the size, as after a trailing separator; that pass finds an empty piece,
  // drops it and ends the loop.
  while (start <= text.size()) {
    size_t end = text.find(':', start);
    if (end == std::string::npos) end = text.size();
    std::string piece = Trim(std::string_view(text).substr(start, end - start));
    if (!piece.empty()) out.push_back(piece);
    start = end + 1;
  }
  return out;
}

// An unset or blank list permits every path, but one made only of separators, such as ";,", is an
// error. Both sides are resolved before comparing, so an entry that links to a directory covers
// files under its target.
Status enforceAllowlist(const std::string& path) {
  std::string list = Trim(envText("VORN_ACCELERATOR_ALLOWLIST"));
  if (list.empty()) return {};
  std::vector<std::string> entries = splitPathList(list);
  if (entries.empty()) return "VORN_ACCELERATOR_ALLOWLIST is set but empty after parsing";
  std::string plugin = cleaned(path);
  int err = 0;
  std::string resolved;
  if (realPath(plugin, &resolved, &err)) plugin = resolved;
  for (const std::string& entry : entries) {
    std::string abs = absolute(entry);
    if (abs.empty()) continue;
    std::string e;
    // An entry that cannot be resolved is compared by its cleaned text instead.
    if (!realPath(abs, &e, &err)) e = cleaned(abs);
    struct stat st;
    if (::stat(e.c_str(), &st) != 0) {
      if (plugin == e) return {};
      continue;
    }
    if (plugin == e) return {};
    if (S_ISDIR(st.st_mode)) {
      // The closing slash stops the match at a path component: "/opt/acc" covers "/opt/acc/x.so"
      // but not "/opt/accel/x.so". For "/" a second slash would match nothing.
      std::string prefix = e.ends_with('/') ? e : e + "/";
      if (plugin.starts_with(prefix)) return {};
    }
  }
  return "accelerator plugin " + runtime::QuoteString(plugin) + " is outside VORN_ACCELERATOR_ALLOWLIST";
}

// Only ENOENT counts as having no sidecar. Other failures, such as a permission error, are
// returned and stop the load instead of passing as an absent pin.
Status readSidecar(const std::string& sidecar, bool* found, std::string* content) {
  int fd = ::open(sidecar.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      *found = false;
      return {};
    }
    return "read accelerator checksum sidecar: " + sysError(sidecar, errno);
  }
  *found = true;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return "read accelerator checksum sidecar: " + sysError(sidecar, e);
    }
    if (n == 0) break;
    content->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

// A pin in the environment wins, and the sidecar is then not read at all. With neither, the file
// passes unless a checksum is required.
Status enforceChecksum(const std::string& path) {
  std::string expected;
  std::string source;
  std::string pinned = Trim(envText("VORN_ACCELERATOR_CHECKSUM"));
  if (!pinned.empty()) {
    Status st = NormalizeHexChecksum(pinned, &expected);
    if (!st.empty()) return st;
    source = "VORN_ACCELERATOR_CHECKSUM";
  } else {
    std::string sidecar = path + ".sha256";
    bool found = false;
    std::string content;
    Status st = readSidecar(sidecar, &found, &content);
    if (!st.empty()) return st;
    if (found) {
      std::string text = Trim(content);
      if (text.empty()) return "accelerator checksum sidecar " + sidecar + " is empty";
      // Only the first word is used, so a line with the hash followed by a file name is accepted.
      size_t end = 0;
      while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
      st = NormalizeHexChecksum(text.substr(0, end), &expected);
      if (!st.empty()) return st;
      source = sidecar;
    }
  }
  bool required = EnvTruthy(std::getenv("VORN_ACCELERATOR_REQUIRE_CHECKSUM"));
  // NormalizeHexChecksum never succeeds with an empty string, so empty here means that no pin was
  // found.
  if (expected.empty()) {
    if (required) {
      return "accelerator checksum required (set VORN_ACCELERATOR_CHECKSUM or provide " + path +
             ".sha256)";
    }
    return {};
  }
  std::string got;
  Status st = FileSHA256(path, &got);
  if (!st.empty()) return st;
  // Plain comparison is enough because both sides are lower-case hex.
  if (got != expected) {
    return "accelerator plugin checksum mismatch (" + source + "): got " + got + ", want " +
           expected;
  }
  return {};
}

}  // namespace

// Accepts null so that getenv results can be passed directly. Case and surrounding blanks are
// ignored; other values, such as "2", are false.
bool EnvTruthy(const char* value) {
  if (value == nullptr) return false;
  std::string v = Trim(value);
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

Status NormalizeHexChecksum(std::string_view text, std::string* out) {
  std::string s = Trim(text);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // SHA-256 has 32 bytes, written as two digits each.
  if (s.size() != 64) return "accelerator checksum must be 64 hex characters";
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "encoding/hex: invalid byte: U+%04X '%c'",
                    static_cast<unsigned char>(c), c);
      return std::string("accelerator checksum is not valid hex: ") + buf;
    }
  }
  *out = s;
  return {};
}

Status FileSHA256(const std::string& path, std::string* hex) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "open accelerator plugin for checksum: " + sysError(path, errno);
  // The context frees itself on every return, but `fd` does not and is closed by hand on each
  // path.
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return "hash accelerator plugin: digest unavailable";
  }
  // Reading in 64 KiB blocks keeps memory use independent of the file size.
  std::vector<unsigned char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return "hash accelerator plugin: " + sysError(path, e);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char kHex[] = "0123456789abcdef";
  hex->clear();
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0xAF gives "af".
    hex->push_back(kHex[md[i] >> 4]);
    hex->push_back(kHex[md[i] & 15]);
  }
  return {};
}

Status Load(std::string_view path, std::unique_ptr<Plugin>* out) {
  // Cleared before any check, so the caller holds no earlier plugin after a failure.
  out->reset();
  if (Trim(path).empty()) return "accelerator plugin path is required";
  if (EnvTruthy(std::getenv("VORN_ACCELERATOR_DISABLE"))) {
    return "accelerator plugins are disabled (VORN_ACCELERATOR_DISABLE=1)";
  }
  std::string p(path);
  std::string abs = absolute(p);
  std::string resolved;
  int err = 0;
  // absolute() drops its error code, so EINVAL stands in for it.
  if (abs.empty()) return "resolve accelerator plugin: " + sysError(p, EINVAL);
  // Later steps use the resolved path, so for a linked plugin the sidecar is looked up beside the
  // link's target.
  if (!realPath(abs, &resolved, &err)) return "resolve accelerator plugin: " + sysError(abs, err);
  struct stat st;
  if (::stat(resolved.c_str(), &st) != 0) {
    return "stat accelerator plugin: " + sysError(resolved, errno);
  }
  if (S_ISDIR(st.st_mode)) return "accelerator plugin path must name a shared library";
  // Runs before the checksum, so a file outside the list is never opened for hashing.
  Status s = enforceAllowlist(resolved);
  if (!s.empty()) return s;
  s = enforceChecksum(resolved);
  if (!s.empty()) return s;
  return std::string(kErrUnavailable) + ": " + resolved;
}

}  // namespace vorn::accelerator
