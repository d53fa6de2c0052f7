// The `os` package: the process environment and identity, path arithmetic and the
// basic file operations. Reads and writes the process environment only (never the
// host's overlay); failures are Err results of kind "os" in the form "op path: text".
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "stdlib/common/helpers.h"
#include "stdlib/common/osenv.h"
#include "stdlib/common/package.h"
#include "stdlib/common/secrets.h"
#include "stdlib/os/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

// Works on the text alone and never looks at the file system, so ".." cancels the element before
// it even if that is a symbolic link. "/a/./b//../c" becomes "/a/c", and "a/.." becomes ".". The
// result is never empty.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    // Empty elements come from doubled or trailing slashes and mean nothing, as does ".".
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // Only a real name can be cancelled. A ".." already kept stays, so "../../x" comes out
      // unchanged.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        // A relative path may climb above its start, so the ".." is kept. For a rooted path it is
        // dropped, since the parent of "/" is "/".
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out += parts[k];
  }
  // Only a relative path whose elements all cancelled out ends up empty here.
  return out.empty() ? "." : out;
}

namespace {

constexpr const char* kKind = "os";

Outcome failure(std::string message) { return errRes(message, kKind); }

// Trailing slashes are ignored: "/a/b/" gives "b" and "///" gives "/". Nothing is cleaned, so
// "x/.." gives "..", which removeTree relies on to refuse such paths.
std::string pathBase(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// The slash is kept in the slice so that the parent of "/a" is "/" and not empty. A trailing slash
// counts as a separator: "a/b/" gives "a/b", not "a".
std::string pathDir(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(p.substr(0, slash + 1));
}

// Scans back from the end and stops at a slash, so a dot in a directory name does not count:
// "dir.d/file" gives an empty str. "a.tar.gz" gives ".gz", and ".profile" is all extension.
std::string pathExt(std::string_view p) {
  for (size_t i = p.size(); i > 0; --i) {
    if (p[i - 1] == '/') break;
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

// Device and inode together identify a file. stat follows links, so a link and its target count as
// the same; if either path cannot be read the answer is false.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa{};
  struct stat sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

// The working directory, preferring PWD when it is absolute and names the same place.
bool workingDir(std::string* out, int* err) {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE only says that the buffer is too small, so it doubles and tries again; any other
    // error is final.
    if (errno != ERANGE) {
      *err = errno;
      return false;
    }
    buf.resize(buf.size() * 2);
  }
  std::string sys = buf.data();
  std::string pwd;
  // PWD can keep the symbolic links the user went through, which getcwd resolves away. It is only
  // text, though, and os.chdir does not update it, so it must still lead to the same directory.
  if (processGetenv("PWD", &pwd) && !pwd.empty() && pwd[0] == '/' && sameFile(pwd, sys)) {
    *out = pwd;
  } else {
    *out = sys;
  }
  return true;
}

namespace {

// Returns an empty string only when the working directory cannot be found, with the reason in
// `err`; cleanPath never gives an empty result, so callers can test for that. An empty `p` gives
// the working directory.
std::string absolutePath(const std::string& p, int* err) {
  if (!p.empty() && p[0] == '/') return cleanPath(p);
  std::string wd;
  if (!workingDir(&wd, err)) return "";
  return cleanPath(wd + "/" + p);
}

// Whether `dir` is `p` itself or lies below it.
bool within(const std::string& dir, const std::string& p) {
  // Needs its own case: the test below expects a slash right after the prefix, and "/" already
  // ends in one.
  if (p == "/") return true;
  // The slash test keeps "/home/bobby" from counting as below "/home/bob". Both paths must be
  // cleaned beforehand, as a trailing slash would defeat the comparison.
  return dir == p || (dir.size() > p.size() && dir.compare(0, p.size(), p) == 0 && dir[p.size()] == '/');
}

// The path with every directory above its last element resolved through symbolic links
// (the last element itself is removed, not followed).
std::string resolvedParent(const std::string& abs) {
  std::string dir = pathDir(abs);
  char buf[PATH_MAX];
  // When the parent cannot be resolved, for instance because it does not exist, the path comes
  // back as it was.
  if (::realpath(dir.c_str(), buf) == nullptr) return abs;
  // If /tmp/l links to /home, "/tmp/l/bob" becomes "/home/bob", which protectedTree can then match
  // against the home directory.
  return cleanPath(std::string(buf) + "/" + pathBase(abs));
}

// Trees that must never be removed: the root, the home directory, and the working
// directory with every directory above it, however the path spells them.
bool protectedTree(const std::string& given) {
  // Catches the empty path, "." and "/" before any lookup; any other one-character path is refused
  // as well.
  if (given.size() < 2 || given == "..") return true;
  int err = 0;
  std::string abs = absolutePath(given, &err);
  // Without a working directory a relative path cannot be judged, so it counts as protected.
  if (abs.empty()) return true;
  // The path is tested both as spelled and with its parent links resolved, since either form may
  // match a kept directory.
  std::vector<std::string> candidates = {abs, resolvedParent(abs)};
  std::vector<std::string> keep;
  std::string wd;
  if (workingDir(&wd, &err)) keep.push_back(cleanPath(wd));
  char buf[PATH_MAX];
  // workingDir may have answered with the PWD spelling, so the resolved spelling from getcwd is
  // kept beside it.
  if (::getcwd(buf, sizeof(buf)) != nullptr) keep.push_back(cleanPath(buf));
  std::string home;
  if (processGetenv("HOME", &home) && !home.empty()) {
    keep.push_back(cleanPath(home));
    // HOME may itself run through links. Its resolved form is added when realpath succeeds, and
    // the plain form is kept either way.
    if (::realpath(home.c_str(), buf) != nullptr) keep.push_back(cleanPath(buf));
  }
  for (const std::string& c : candidates) {
    if (c == "/") return true;
    for (const std::string& k : keep) {
      // The question is whether the kept directory lies inside the candidate, not the reverse.
      // With home at /home/bob, removing /home or /home/bob is refused, while /home/bob/tmp may
      // go.
      if (within(k, c)) return true;
    }
  }
  return false;
}

// Removes `name` under `dirfd` and everything below it without following links;
// records the first failure and goes on with the rest.
void removeAt(int dirfd, const std::string& name, const std::string& shown, std::string* first) {
  // Trying unlink first removes files and links directly, without following a link. An entry that
  // has already vanished counts as removed.
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return;
  int unlinkErr = errno;
  // These two codes are how unlink answers for a directory: Linux gives EISDIR, POSIX names EPERM.
  // Any other code is a real failure.
  if (unlinkErr != EISDIR && unlinkErr != EPERM) {
    if (first->empty()) *first = pathError("remove", shown, unlinkErr);
    return;
  }
  // Opening relative to `dirfd` with O_NOFOLLOW keeps the walk inside the tree: if the name has
  // become a link in the meantime, the open fails instead of leading elsewhere.
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Not a directory after all: the unlink's refusal is the one that tells.
    if (first->empty()) *first = pathError("remove", shown, errno == ENOTDIR ? unlinkErr : errno);
    return;
  }
  // On success the stream owns `fd`, and closing the stream closes it. Only when this call fails
  // must `fd` be closed by hand.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    if (first->empty()) *first = pathError("remove", shown, errno);
    return;
  }
  // All names are read before any is removed, because what readdir returns for a directory that
  // changes during the scan is not fully specified.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  // The stream stays open through the recursion, as its descriptor is the base for the children.
  // Each level of depth therefore holds one descriptor.
  for (const std::string& n : names) removeAt(::dirfd(d), n, shown + "/" + n, first);
  ::closedir(d);
  // A child that could not be removed makes this fail as not empty, but `first` already holds the
  // child's error and is not overwritten.
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first->empty()) {
    *first = pathError("remove", shown, errno);
  }
}

Outcome removeTree(const std::string& path) {
  // The guard runs before anything is touched, and its refusal has a fixed text without the path.
  if (protectedTree(path)) {
    return failure("refusing to remove_tree on root or current directory");
  }
  std::string base = pathBase(path);
  // A last element of "." or "..", as in "x/..", names a directory through another one and is
  // rejected as invalid.
  if (base == "." || base == "..") return failure(pathError("remove", path, EINVAL));
  struct stat st{};
  // lstat looks at the link itself, so a dangling link is still found and removed. A path that
  // does not exist is a success, not an error.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return runtime::Ok(Value());
    return failure(pathError("remove", path, errno));
  }
  std::string first;
  // AT_FDCWD makes a relative path start at the working directory; for an absolute path it has no
  // effect.
  removeAt(AT_FDCWD, path, path, &first);
  if (!first.empty()) return failure(first);
  return runtime::Ok(Value());
}

// Creates missing parents first by recursion, each with the same `perm`. A directory that already
// exists is a success and keeps its mode.
Outcome makeDirs(const std::string& path, mode_t perm) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return runtime::Ok(Value());
    return failure(pathError("mkdir", path, ENOTDIR));
  }
  std::string parent = pathDir(path);
  // The recursion ends at "." or "/", or when pathDir no longer shortens the path.
  if (parent != path && parent != "." && parent != "/") {
    Outcome up = makeDirs(parent, perm);
    // Only an Err stops the work; it names the parent that failed rather than the full path.
    if (up.value.IsResult() && !up.value.AsResult()->ok) return up;
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    // Saved because the stat that follows may overwrite errno.
    int e = errno;
    // The directory may exist by now, made by another process or by the recursion itself: for "a/"
    // the parent is "a", so the second mkdir finds it in place.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return runtime::Ok(Value());
    }
    return failure(pathError("mkdir", path, e));
  }
  return runtime::Ok(Value());
}

// Type and special-bit letters come first, then nine permission characters. A directory with 0755
// gives "drwxr-xr-x", a sticky one with 01777 gives "dtrwxrwxrwx", and a character device gets
// both "D" and "c", so the length varies.
std::string modeText(mode_t m) {
  std::string out;
  if (S_ISDIR(m)) out += 'd';
  if (S_ISBLK(m) || S_ISCHR(m)) out += 'D';
  if (S_ISFIFO(m)) out += 'p';
  if (S_ISSOCK(m)) out += 'S';
  if (m & S_ISUID) out += 'u';
  if (m & S_ISGID) out += 'g';
  if (S_ISCHR(m)) out += 'c';
  if (m & S_ISVTX) out += 't';
  // The dash stands in only when no letter was added: a plain file with 0644 gives "-rw-r--r--", a
  // setuid one with 04755 gives "urwxr-xr-x".
  if (out.empty()) out = "-";
  static constexpr char kRWX[] = "rwxrwxrwx";
  // Goes from the owner's read bit (bit 8) down to the others' execute bit (bit 0), in step with
  // the letters.
  for (int i = 0; i < 9; ++i) out += (m & (1u << (8 - i))) ? kRWX[i] : '-';
  return out;
}

std::string localRFC3339(time_t t) {
  tm lt{};
  ::localtime_r(&t, &lt);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &lt);
  std::string out = buf;
  long off = lt.tm_gmtoff;
  // A zero offset is written as "Z", never as "+00:00".
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first so that the division and remainder work on a positive number:
  // -12600 seconds gives 3 hours and 30 minutes, printed as "-03:30".
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof(buf), "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  return out + buf;
}

// Reads a chmod mode: an int or float as the number, a str as octal digits.
bool parseMode(const Value& v, uint32_t* out) {
  // A number is taken by value, not by its digits: the int 493 and the str "755" mean the same
  // mode, while the int 755 does not.
  if (v.IsInt() || v.IsFloat()) {
    int64_t n = 0;
    std::string err;
    runtime::AsInt(v, &n, &err);
    *out = static_cast<uint32_t>(n);
    return true;
  }
  if (!v.IsStr() || v.S().empty()) return false;
  uint64_t n = 0;
  for (char c : v.S()) {
    // Only octal digits pass, so "0755" is accepted but "0o755" is not.
    if (c < '0' || c > '7') return false;
    n = n * 8 + static_cast<uint64_t>(c - '0');
    // Testing after each digit stops a long string before the 64-bit sum can overflow, and keeps
    // the result within 32 bits.
    if (n > 0xFFFFFFFFull) return false;
  }
  *out = static_cast<uint32_t>(n);
  return true;
}

// When `ok` is false only `err` is filled in.
struct UserRecord {
  bool ok = false;
  std::string err;
  std::string username, name, home, uid, gid;
};

// The lookup runs once, on first use, and C++ makes that initialization thread-safe. The result, a
// failure included, is kept for the life of the process, so the reference stays valid.
const UserRecord& currentUser() {
  static const UserRecord rec = [] {
    UserRecord r;
    uid_t uid = ::getuid();
    Account a;
    if (!accountOf(uid, &a)) {
      r.err = "user: unknown userid " + std::to_string(uid);
      return r;
    }
    r.ok = true;
    r.username = a.name;
    // Only the part before the first comma is the name: "Build User,Room 5" gives "Build User".
    // Without a comma, find returns npos and the whole field is taken.
    r.name = a.gecos.substr(0, a.gecos.find(','));
    r.home = a.home;
    r.uid = std::to_string(a.uid);
    r.gid = std::to_string(a.gid);
    return r;
  }();
  return rec;
}

// Splits the kernel's record of the command line, where each argument ends in a NUL. The program
// name comes first, and an unreadable file gives an empty list.
std::vector<std::string> processArgs() {
  std::string text;
  int err = 0;
  std::vector<std::string> out;
  if (!readFile("/proc/self/cmdline", &text, &err)) return out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nul = text.find('\0', start);
    // Covers a last argument without its closing NUL.
    if (nul == std::string::npos) nul = text.size();
    // Two NULs in a row give an empty string, so empty arguments keep their position.
    out.push_back(text.substr(start, nul - start));
    start = nul + 1;
  }
  return out;
}

Value strMap(std::initializer_list<std::pair<const char*, Value>> entries) {
  Value m = runtime::NewMap();
  for (const auto& [k, v] : entries) m.AsMap()->Set(k, v);
  return m;
}

}  // namespace

// The lambdas capture nothing: what setenv or chdir changes belongs to the process, so the change
// shows through every package value made here.
Value packageOS() {
  Value m = pkg();
  set(
      m, "getenv",
      [](Args args) -> Outcome {
        if (args.empty()) return failure("os.getenv(key)");
        std::string v;
        // An unset variable gives an empty Value rather than an Err, so a script can tell it from
        // one set to "".
        if (!processGetenv(args[0].String(), &v)) return Value();
        return runtime::Str(v);
      },
      1);
  set(
      m, "setenv",
      [](Args args) -> Outcome {
        if (args.size() < 2) return failure("os.setenv(key, val)");
        // Both key and value are checked, before String() turns them into text. The argument count
        // must be tested first, because subspan needs two elements.
        if (holdsSecret(args.subspan(0, 2))) return secretAsData("os");
        std::string err;
        if (!setProcessEnv(args[0].String(), args[1].String(), &err)) {
          return failure("setenv: " + err);
        }
        return runtime::Ok(Value());
      },
      2);
  set(
      m, "unsetenv",
      [](Args args) -> Outcome {
        if (args.empty()) return failure("os.unsetenv(key)");
        std::string err;
        // The error text is dropped, so unsetenv returns Ok whatever the platform says.
        unsetProcessEnv(args[0].String(), &err);
        return runtime::Ok(Value());
      },
      1);
  set(
      m, "environ",
      [](Args) -> Outcome {
        Value out = runtime::NewMap();
        for (const std::string& e : processEnviron()) {
          size_t eq = e.find('=');
          // An entry without "=" is kept under its full text with an empty value, where env.keys
          // skips it.
          if (eq == std::string::npos) {
            out.AsMap()->Set(e, runtime::Str(""));
          } else {
            out.AsMap()->Set(std::string_view(e).substr(0, eq), runtime::Str(e.substr(eq + 1)));
          }
        }
        return out;
      },
      0);
  set(
      m, "cwd",
      [](Args) -> Outcome {
        std::string wd;
        int err = 0;
        if (!workingDir(&wd, &err)) return failure("getwd: " + errnoText(err));
        return runtime::Str(wd);
      },
      0);
  set(
      m, "chdir",
      [](Args args) -> Outcome {
        if (args.empty()) return failure("os.chdir(path)");
        std::string p = args[0].String();
        // Changes the directory for the whole process, and with it the meaning of every relative
        // path used afterwards. PWD is left alone; workingDir allows for that.
        if (::chdir(p.c_str()) != 0) return failure(pathError("chdir", p, errno));
        return runtime::Ok(Value());
      },
      1);
  set(
      m, "hostname",
      [](Args) -> Outcome {
        std::string name;
        std::string err;
        if (!hostName(&name, &err)) return failure("hostname: " + err);
        return runtime::Str(name);
      },
      0);
  set(m, "pid", [](Args) -> Outcome { return runtime::Int(::getpid()); }, 0);
  set(m, "ppid", [](Args) -> Outcome { return runtime::Int(::getppid()); }, 0);
  set(m, "uid", [](Args) -> Outcome { return runtime::Int(::getuid()); }, 0);
  set(m, "gid", [](Args) -> Outcome { return runtime::Int(::getgid()); }, 0);
  set(
      m, "user",
      [](Args) -> Outcome {
        const UserRecord& u = currentUser();
        if (!u.ok) return failure(u.err);
        return runtime::Ok(strMap({{"username", runtime::Str(u.username)},
                                   {"name", runtime::Str(u.name)},
                                   {"home", runtime::Str(u.home)},
                                   {"uid", runtime::Str(u.uid)},
                                   {"gid", runtime::Str(u.gid)}}));
      },
      0);
  set(
      m, "home",
      [](Args) -> Outcome {
        std::string h;
        // There is no fallback to the account entry here, unlike env.home; an empty HOME counts as
        // undefined.
        if (!processGetenv("HOME", &h) || h.empty()) return failure("$HOME is not defined");
        return runtime::Str(h);
      },
      0);
  set(
      m, "temp_dir",
      [](Args) -> Outcome {
        std::string t;
        if (!processGetenv("TMPDIR", &t) || t.empty()) t = "/tmp";
        return runtime::Str(t);
      },
      0);
  set(
      m, "args",
      [](Args) -> Outcome {
        std::vector<Value> out;
        for (const std::string& a : processArgs()) out.push_back(runtime::Str(a));
        return runtime::List(std::move(out));
      },
      0);
  set(
      m, "platform",
      [](Args) -> Outcome {
        return strMap({{"os", runtime::Str(buildOS())},
                       {"arch", runtime::Str(buildArch())},
                       {"num_cpu", runtime::Int(cpuCount())}});
      },
      0);
  set(
      m, "path_join",
      [](Args args) -> Outcome {
        std::string joined;
        for (const Value& a : args) {
          std::string part = a.String();
          // Without this skip, joining "" and "b" after another part would only add a stray slash,
          // and a list of empty parts could not be told from "." below.
          if (part.empty()) continue;
          if (!joined.empty()) joined.push_back('/');
          joined += part;
        }
        // Cleaning the joined text resolves ".." across parts: "a" and "../b" give "b". An
        // absolute later part does not restart the path, so "a" and "/b" give "a/b".
        return runtime::Str(joined.empty() ? "" : cleanPath(joined));
      },
      -1);
  set(
      m, "path_dir",
      [](Args args) -> Outcome {
        if (args.empty()) return failure("os.path_dir(path)");
        return runtime::Str(pathDir(args[0].String()));
      },
      1);
  set(
      m, "path_base",
      [](Args args) -> Outcome {
        if (args.empty()) return failure("os.path_base(path)");
        return runtime::Str(pathBase(args[0].String()));
      },
      1);
  set(
      m, "path_ext",
      [](Args args) -> Outcome {
        if (args.empty()) return failure("os.path_ext(path)");
        return runtime::Str(pathExt(args[0].String()));
      },
      1);
  set(
      m, "path_abs",
      [](Args args) -> Outcome {
        if (args.empty()) return failure("os.path_abs(path)");
        int err = 0;
        std::string abs = absolutePath(args[0].String(), &err);
        if (abs.empty()) return failure("getwd: " + errnoText(err));
        return runtime::Ok(runtime::Str(abs));
      },
      1);
  set(
      m, "path_exists",
      [](Args args) -> Outcome {
        if (args.empty()) return failure("os.path_exists(path)");
        struct stat st{};
        // stat follows links, so a dangling link counts as missing, as does a path that cannot be
        // reached for lack of permission.
        return runtime::Bool(::stat(args[0].String().c_str(), &st) == 0);
      },
      1);
  set(
      m, "mkdir",
      [](Args args) -> Outcome {
        if (args.empty()) return failure("os.mkdir(path, perm?)");
        int64_t perm = 0755;
        std::string err;
        // Resets the default in case the failed conversion wrote to `perm`.
        if (args.size() >= 2 && !runtime::AsInt(args[1], &perm, &err)) perm = 0755;
        // The mask never grants write to group or others: 0777 becomes 0755, while 0700 stays. The
        // process umask can narrow the mode further.
        return makeDirs(args[0].String(), static_cast<mode_t>(perm & 0755));
      },
      1);
  set(
      m, "remove",
      [](Args args) -> Outcome {
        if (args.empty()) return failure("os.remove(path)");
        std::string p = args[0].String();
        // unlink handles files and links, rmdir an empty directory. Nothing below a directory is
        // removed here; remove_tree does that.
        if (::unlink(p.c_str()) == 0) return runtime::Ok(Value());
        // Kept because rmdir overwrites errno. For a file that unlink refused, rmdir answers
        // ENOTDIR and this saved code is reported; for a directory with content, rmdir's own code
        // is.
        int e = errno;
        if (::rmdir(p.c_str()) == 0) return runtime::Ok(Value());
        // rmdir's error is the telling one for a directory, unlink's for anything else.
        if (errno != ENOTDIR) e = errno;
        return failure(pathError("remove", p, e));
      },
      1);
  set(
      m, "remove_tree",
      [](Args args) -> Outcome {
        if (args.empty()) return failure("os.remove_tree(path)");
        return removeTree(args[0].String());
      },
      1);
  set(
      m, "rename",
      [](Args args) -> Outcome {
        if (args.size() < 2) return failure("os.rename(old, new)");
        std::string from = args[0].String();
        std::string to = args[1].String();
        std::string both = from + " " + to;
        struct stat dst{};
        // On its own, rename would replace an empty directory, so any existing directory at the
        // target is refused first. The sameFile test still lets a directory be renamed to another
        // spelling of itself.
        if (::stat(to.c_str(), &dst) == 0 && S_ISDIR(dst.st_mode) && !sameFile(from, to)) {
          return failure(pathError("rename", both, EEXIST));
        }
        // A file already at the target is replaced without an error.
        if (::rename(from.c_str(), to.c_str()) != 0) return failure(pathError("rename", both, errno));
        return runtime::Ok(Value());
      },
      2);
  set(
      m, "stat",
      [](Args args) -> Outcome {
        if (args.empty()) return failure("os.stat(path)");
        std::string p = args[0].String();
        struct stat st{};
        // Follows links, so size, mode and time are those of the target, while the name below
        // comes from the path as given.
        if (::stat(p.c_str(), &st) != 0) return failure(pathError("stat", p, errno));
        return runtime::Ok(strMap({{"name", runtime::Str(pathBase(p))},
                                   {"size", runtime::Int(st.st_size)},
                                   {"is_dir", runtime::Bool(S_ISDIR(st.st_mode))},
                                   {"mode", runtime::Str(modeText(st.st_mode))},
                                   {"mod_time", runtime::Str(localRFC3339(st.st_mtime))}}));
      },
      1);
  set(
      m, "chmod",
      [](Args args) -> Outcome {
        if (args.size() < 2) return failure("os.chmod(path, mode)");
        uint32_t mode = 0;
        if (!parseMode(args[1], &mode)) return failure("invalid mode");
        std::string p = args[0].String();
        // The mask drops the setuid, setgid and sticky bits, so "4755" is applied as 0755.
        if (::chmod(p.c_str(), static_cast<mode_t>(mode & 0777)) != 0) {
          return failure(pathError("chmod", p, errno));
        }
        return runtime::Ok(Value());
      },
      2);
  set(m, "separator", [](Args) -> Outcome { return runtime::Str("/"); }, 0);
  return m;
}

}  // namespace vorn::stdlib
