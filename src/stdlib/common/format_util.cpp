/*
 * Reads and writes whole files through raw descriptors and handles UTF-8 text for the format
 * packages. writeWholeFile wraps writeAllTo in a filler and hands it to replaceFile, which chooses
 * between a temporary file that is renamed into place and a direct rewrite by fillInPlace. File
 * functions return false and put a message built by osErrorText in *err, so errno must be read
 * before another call can change it. The trimming functions share spaceAt, which decodes one
 * character at a time, and return views into the caller's string.
 */
#include "stdlib/common/format_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include "runtime/iter.h"
#include "stdlib/common/helpers.h"

namespace vorn::stdlib {

std::string osErrorText(std::string_view op, std::string_view path, int errnum) {
  std::string reason = std::strerror(errnum);
  // The cast matters because tolower is undefined for negative values, which a byte above 0x7F
  // would be where char is signed.
  for (char& c : reason) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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
  // Cleared only once the file is open, so a failed open leaves *out alone, while a failed read
  // leaves the part read so far.
  out->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the call is not a failure; the read is simply tried again.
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

bool writeAllTo(int fd, std::string_view data, std::string_view path, std::string* err) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = osErrorText("write", path, errno);
      return false;
    }
    // write may accept fewer bytes than offered, so the loop goes on with the rest until none is
    // left.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

uint32_t randomNumber() {
  uint32_t v = 0;
  std::string ignored;
  // The generator below is just the fallback for when secureRandom fails; it is seeded once per
  // thread.
  if (secureRandom(&v, sizeof v, &ignored)) return v;
  // Made on first use, not zeroed in every thread's storage at its start.
  static thread_local std::unique_ptr<std::mt19937> gen;
  if (gen == nullptr) gen = std::make_unique<std::mt19937>(std::random_device{}());
  return static_cast<uint32_t>((*gen)());
}

namespace {

// Opens path but names shown in messages, so a user sees the path they gave and not a resolved
// link. The file is truncated before fill runs, so a failure midway loses the old content.
bool fillInPlace(const std::string& path, const std::string& shown, mode_t mode, const FileFiller& fill,
                 std::string* err) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return *err = osErrorText("open", shown, errno), false;
  std::string werr;
  bool ok = fill(fd, &werr);
  // Some file systems report a failed write only at close, so it counts as a failure, but it does
  // not replace an earlier error from fill.
  if (::close(fd) != 0 && ok) {
    werr = osErrorText("close", shown, errno);
    ok = false;
  }
  if (!ok) *err = werr;
  return ok;
}

}  // namespace

bool replaceFile(const std::string& path, mode_t newMode, const FileFiller& fill, std::string* err) {
  std::string target = path;
  struct stat st;
  // lstat looks at the link itself; the stat below then overwrites st with the target's data, so
  // the mode and owner restored later are those of the real file.
  bool exists = ::lstat(path.c_str(), &st) == 0;
  if (exists && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::stat(path.c_str(), &st) != 0 || ::realpath(path.c_str(), resolved) == nullptr) {
      // A dangling link: writing through it creates its target, as an open would.
      return fillInPlace(path, path, newMode, fill, err);
    }
    target = resolved;
  }
  // Renaming over a device or pipe would put a regular file in its place, so these are written
  // directly.
  if (exists && !S_ISREG(st.st_mode)) return fillInPlace(target, path, newMode, fill, err);
  if (exists) {
    // The caller must be able to write the file itself, not only its directory.
    int probe = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (probe < 0) return *err = osErrorText("open", path, errno), false;
    ::close(probe);
  }
  const size_t slash = target.rfind('/');
  // The temporary file shares the target's directory because rename cannot cross file systems.
  // "/a/b.txt" gives "/a/", and a bare name gives "", the current directory.
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string tmp;
  int fd = -1;
  for (int tries = 0; tries < 100 && fd < 0; ++tries) {
    tmp = dir + ".vorn-tmp-" + std::to_string(randomNumber());
    // O_EXCL refuses a name already taken, and only that failure leads to another try. For an
    // existing file the copy starts as 0600, so nobody else can read the content before the old
    // mode is set.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : newMode);
    if (fd < 0 && errno != EEXIST) break;
  }
  // A directory that takes no new names still lets an existing file be rewritten.
  if (fd < 0) return fillInPlace(target, path, newMode, fill, err);
  std::string werr;
  bool ok = fill(fd, &werr);
  if (ok && exists) {
    // The mask drops the file type bits of st_mode and keeps the permission, set-id and sticky
    // bits.
    if (::fchmod(fd, st.st_mode & 07777) != 0) {
      werr = osErrorText("chmod", path, errno);
      ok = false;
    }
    // Keeping the owner is best effort: only a privileged process may give files away.
    if (ok && ::fchown(fd, st.st_uid, st.st_gid) != 0) errno = 0;
  }
  if (::close(fd) != 0 && ok) {
    werr = osErrorText("close", path, errno);
    ok = false;
  }
  // The rename comes last, after the content is written and closed, so a reader finds either the
  // old file or the complete new one.
  if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) {
    werr = osErrorText("rename", path, errno);
    ok = false;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    *err = werr;
  }
  return ok;
}

bool writeWholeFile(const std::string& path, std::string_view data, std::string* err) {
  return replaceFile(path, 0644, [&](int fd, std::string* e) { return writeAllTo(fd, data, path, e); }, err);
}

// The lead byte tells the length and each further byte carries six bits. U+20AC takes the
// three-byte branch and becomes E2 82 AC.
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
  // A length of 1 with the replacement character marks an invalid byte, which is not white space
  // and so stops the trimming.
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
      // The decoded length must equal the distance to the end, so that the space is the last
      // character exactly. U+3000, bytes E3 80 80, fails at 2, where a continuation byte comes
      // first, and matches at 3.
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
