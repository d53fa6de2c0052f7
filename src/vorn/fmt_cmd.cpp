#include "vorn/fmt_cmd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "format/format.h"
#include "parse/parser.h"
#include "vorn/check.h"
#include "vorn/vorn.h"
#include "vorn/usage.h"

namespace vorn {
namespace {

using runtime::HostErr;
using runtime::MakeError;

HostErr ErrnoError(std::string_view op, const std::string& path, int err) {
  return MakeError(std::string(op) + " " + path + ": " + std::strerror(err));
}

// The file's text in the canonical layout. Text that does not parse gets the
// white-space clean-up; text that parses but that the formatter cannot reprint
// without loss is an error, so that nothing of it is ever overwritten.
HostErr Formatted(const std::string& path, const std::string& src, std::string* result) {
  format::SourceResult r = format::Source(path, src);
  if (r.ok()) {
    *result = std::move(r.text);
  } else if (parse::ParseFile(path, src).errs.HasErrors()) {
    *result = formatWhitespace(src);
  } else {
    return MakeError(r.errs.Error());
  }
  if (!result->empty() && result->back() != '\n') result->push_back('\n');
  return nullptr;
}

// Whether formatting changes the script at `path`; names without a script
// extension are left alone unread.
HostErr Prepare(const std::string& path, bool* changes, std::string* result) {
  *changes = false;
  if (!IsScriptPath(path)) return nullptr;
  std::string src;
  if (HostErr err = ReadFileText(path, &src)) return err;
  if (HostErr err = Formatted(path, src, result)) return err;
  *changes = *result != src;
  return nullptr;
}

HostErr WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return MakeError(std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

// Rewrites the file itself, so it keeps its inode and with it every other name, its
// owner and its mode. The text is complete in memory before the first byte is written.
HostErr WriteInPlace(const std::string& path, const std::string& target, std::string_view data) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path, errno);
  HostErr err = WriteAll(fd, data);
  if (!err && ::ftruncate(fd, static_cast<off_t>(data.size())) != 0) {
    err = MakeError(std::strerror(errno));
  }
  if (!err && ::fsync(fd) != 0) err = MakeError(std::strerror(errno));
  if (::close(fd) != 0 && !err) err = MakeError(std::strerror(errno));
  if (err) return MakeError("write " + path + ": " + err->Message());
  return nullptr;
}

// Replaces the file's contents by way of a temporary file in its directory and a
// rename, so that a failure at any point leaves the old text whole. The new file
// keeps the old one's permission bits (and owner, where allowed); a symbolic link
// stays a link, its target is what gets replaced. A file the user may not write
// is refused, as an in-place write would be. A rename would split a file with other
// hard links from them, and a directory may refuse new files while the file itself
// is writable: such files are written in place.
HostErr Replace(const std::string& path, std::string_view data) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (real == nullptr) return ErrnoError("open", path, errno);
  std::string target = real.get();
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) return ErrnoError("stat", path, errno);
  if (::access(target.c_str(), W_OK) != 0) return ErrnoError("open", path, errno);
  if (st.st_nlink > 1) return WriteInPlace(path, target, data);

  std::string tmp = target.substr(0, target.rfind('/') + 1) + ".fmt-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0 && (errno == EACCES || errno == EPERM)) return WriteInPlace(path, target, data);
  if (fd < 0) return ErrnoError("write", path, errno);
  HostErr err = WriteAll(fd, data);
  if (!err && ::fchmod(fd, st.st_mode & 07777) != 0) err = MakeError(std::strerror(errno));
  if (!err && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    // Keeping the owner needs privileges we may lack; the text matters more.
    [[maybe_unused]] int kept_owner = ::fchown(fd, st.st_uid, st.st_gid);
  }
  if (!err && ::fsync(fd) != 0) err = MakeError(std::strerror(errno));
  if (::close(fd) != 0 && !err) err = MakeError(std::strerror(errno));
  if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) err = MakeError(std::strerror(errno));
  if (err) {
    ::unlink(tmp.c_str());
    return MakeError("write " + path + ": " + err->Message());
  }
  return nullptr;
}

HostErr fmtOne(const std::string& path, int* rewritten) {
  bool changes = false;
  std::string result;
  if (HostErr err = Prepare(path, &changes, &result)) return err;
  if (!changes) return nullptr;
  if (HostErr err = Replace(path, result)) return err;
  (*rewritten)++;
  return nullptr;
}

HostErr fmtWouldChange(const std::string& path, std::vector<std::string>* changed) {
  bool changes = false;
  std::string result;
  if (HostErr err = Prepare(path, &changes, &result)) return err;
  if (changes) changed->push_back(path);
  return nullptr;
}

// Runs `one` on every path given and on every file under the directories among them.
HostErr Traverse(const std::vector<std::string>& paths,
                 const std::function<HostErr(const std::string&)>& one) {
  for (const std::string& p : paths) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return ErrnoError("stat", p, errno);
    HostErr err =
        S_ISDIR(st.st_mode) ? WalkTree(p, {"vendor", ".git", "node_modules"}, one) : one(p);
    if (err) return err;
  }
  return nullptr;
}

void PrintLine(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fputc('\n', f);
}

}  // namespace

std::string formatWhitespace(std::string_view src) {
  std::string out;
  out.reserve(src.size() + 1);
  // The length of `out` up to the end of its last line that holds text.
  size_t keep = 0;
  size_t line_start = 0;
  for (size_t i = 0; i <= src.size(); i++) {
    bool end = i == src.size();
    if (!end && src[i] != '\n' && src[i] != '\r') continue;
    std::string_view line = src.substr(line_start, i - line_start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    out.append(line);
    if (!line.empty()) keep = out.size();
    if (end) break;
    out.push_back('\n');
    if (src[i] == '\r' && i + 1 < src.size() && src[i + 1] == '\n') i++;
    line_start = i + 1;
  }
  out.resize(keep);
  if (!out.empty()) out.push_back('\n');
  return out;
}

HostErr FmtFiles(const std::vector<std::string>& paths, int* rewritten) {
  *rewritten = 0;
  return Traverse(paths, [rewritten](const std::string& p) { return fmtOne(p, rewritten); });
}

HostErr FmtCheck(const std::vector<std::string>& paths, std::vector<std::string>* changed) {
  changed->clear();
  return Traverse(paths, [changed](const std::string& p) { return fmtWouldChange(p, changed); });
}

int cmdFmt(const std::vector<std::string>& args) {
  bool check = false;
  std::vector<std::string> paths;
  for (const std::string& a : args) {
    if (a == "--check" || a == "-c") {
      check = true;
    } else {
      paths.push_back(a);
    }
  }
  if (paths.empty()) {
    PrintLine(stderr, CommandUsage("fmt"));
    return 2;
  }
  if (check) {
    std::vector<std::string> changed;
    if (HostErr err = FmtCheck(paths, &changed)) {
      PrintLine(stderr, err->Message());
      return 1;
    }
    if (changed.empty()) {
      PrintLine(stdout, "all files formatted");
      return 0;
    }
    for (const std::string& p : changed) PrintLine(stdout, p);
    std::fflush(stdout);
    PrintLine(stderr, std::to_string(changed.size()) + " file(s) need formatting");
    return 1;
  }
  int rewritten = 0;
  HostErr err = FmtFiles(paths, &rewritten);
  if (err) {
    PrintLine(stderr, err->Message());
    return 1;
  }
  PrintLine(stdout, rewritten > 0 ? "formatted " + std::to_string(rewritten) + " file(s)"
                                  : "already formatted");
  return 0;
}

}  // namespace vorn
