// The `fs` package: whole-file reading and writing, appending, atomic replacement, copy
// and move, directories, temporary files, links, status, permissions and times. The
// path and tree members live in fs_paths.cpp.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/common/secrets.h"
#include "stdlib/files/fs_paths.h"
#include "stdlib/files/fs_util.h"
#include "stdlib/files/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

constexpr char kKind[] = "fs";

// Both helpers fix the shape of a result: failures carry the package's kind, and members with
// nothing to return answer an Ok around unit.
Outcome fail(const std::string& msg) { return errRes(msg, kKind); }
Outcome okUnit() { return runtime::Ok(runtime::Unit()); }

// Shared by read and read_bytes, which differ just in the usage text shown when the path is
// absent.
Outcome readMember(Args a, const char* usage) {
  if (a.empty()) return fail(usage);
  std::string out;
  std::string err;
  if (!fsutil::readFile(a[0].String(), &out, &err)) return fail(err);
  return runtime::Ok(runtime::Str(out));
}

Outcome writeMember(Args a, const char* usage) {
  if (a.size() < 2) return fail(usage);
  // Both the path and the text are checked, and before anything touches the disk, so a refused
  // call leaves no directory or file behind.
  if (holdsSecret(a.first(2))) return secretAsData(kKind);
  std::string path = a[0].String();
  // The result is not looked at here: if the parent directory could not be made, the write below
  // fails and its message is the one reported.
  fsutil::makeParent(path);
  std::string err;
  if (!fsutil::replaceWith(path, a[1].String(), &err)) return fail(err);
  return okUnit();
}

Outcome append(Args a) {
  if (a.size() < 2) return fail("fs.append(path, text)");
  if (holdsSecret(a.first(2))) return secretAsData(kKind);
  std::string path = a[0].String();
  // O_APPEND makes the kernel place each write at the current end of the file, so other writers'
  // data is not overwritten. A missing file is created, but unlike write, a missing parent
  // directory is not.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(fsutil::pathError("open", path, errno));
  std::string err;
  bool ok = fsutil::writeAll(fd, a[1].String(), path, &err);
  ::close(fd);
  return ok ? okUnit() : fail(err);
}

// On false, `st` may be left unfilled, so callers must test the result before they read any field.
// The path is followed through links.
bool statOf(Args a, struct stat* st) {
  return !a.empty() && ::stat(a[0].String().c_str(), st) == 0;
}

Outcome mkdirMember(Args a) {
  if (a.empty()) return fail("fs.mkdir(path)");
  std::string err;
  if (!fsutil::mkdirAll(a[0].String(), 0755, &err)) return fail(err);
  return okUnit();
}

// Tries the path as a file first and as an empty directory second, so no separate status call is
// needed and nothing can change between a check and the removal.
Outcome removeMember(Args a) {
  if (a.empty()) return fail("fs.remove(path)");
  std::string path = a[0].String();
  if (::unlink(path.c_str()) == 0) return okUnit();
  int e = errno;
  if (::rmdir(path.c_str()) == 0) return okUnit();
  // Two calls have failed and one reason must be chosen. ENOTDIR from rmdir just says the path is
  // no directory, so the error of unlink is the telling one, such as EACCES for a file in a
  // protected directory. Otherwise rmdir knows better: a directory with contents reports that it
  // is not empty.
  if (errno != ENOTDIR) e = errno;
  return fail(fsutil::pathError("remove", path, e));
}

// Removes everything below and including `path`, never following links.
bool removeTree(const std::string& path, std::string* err) {
  struct stat st;
  // lstat describes a link itself, so a link to a directory falls through to unlink below and its
  // target stays untouched.
  if (::lstat(path.c_str(), &st) != 0) {
    // A path that is already gone counts as removed, here and at the rmdir and unlink below, so
    // another process deleting the same tree does not turn the call into a failure.
    if (errno == ENOENT) return true;
    return *err = fsutil::pathError("lstat", path, errno), false;
  }
  if (S_ISDIR(st.st_mode)) {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return *err = fsutil::pathError("open", path, errno), false;
    // The names are collected and the directory closed before anything is deleted. Removing
    // entries while readdir is running may change what it returns, and an open handle per level
    // would use up descriptors in a deep tree.
    std::vector<std::string> names;
    while (dirent* de = ::readdir(d)) {
      std::string n = de->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    for (const std::string& n : names) {
      // The first failure stops the removal; what was deleted before it stays deleted.
      if (!removeTree(path + "/" + n, err)) return false;
    }
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
      return *err = fsutil::pathError("remove", path, errno), false;
    }
    return true;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return *err = fsutil::pathError("remove", path, errno), false;
  }
  return true;
}

Outcome removeAll(Args a) {
  if (a.empty()) return fail("fs.remove_all(path)");
  std::string path = a[0].String();
  // An empty path succeeds without doing anything.
  if (path.empty()) return okUnit();
  // A path that is "." or ends in "/." is refused up front, since rmdir rejects such a name, and
  // by then the contents would already be gone.
  if (path == "." || path.ends_with("/.")) return fail(fsutil::pathError("RemoveAll", path, EINVAL));
  std::string err;
  if (!removeTree(path, &err)) return fail(err);
  return okUnit();
}

Outcome lines(Args a) {
  if (a.empty()) return fail("fs.lines(path)");
  std::string text;
  std::string err;
  if (!fsutil::readFile(a[0].String(), &text, &err)) return fail(err);
  text = normalizeNewlines(text);
  // Just one final newline is dropped, as it ends the last line and does not start another.
  // "a\n\nb\n" becomes "a\n\nb" and gives "a", "" and "b".
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<Value> out;
  // Without this test the loop would turn an empty text into a list of one empty string; it gives
  // an empty list.
  if (!text.empty()) {
    size_t i = 0;
    for (;;) {
      size_t j = text.find('\n', i);
      // No newline is left, so the rest of the text is the last line.
      if (j == std::string::npos) {
        out.push_back(runtime::Str(std::string_view(text).substr(i)));
        break;
      }
      out.push_back(runtime::Str(std::string_view(text).substr(i, j - i)));
      i = j + 1;
    }
  }
  return runtime::Ok(runtime::List(std::move(out)));
}

Outcome copy(Args a) {
  if (a.size() < 2) return fail("fs.copy(src, dst)");
  std::string data;
  std::string err;
  // The source is read whole before the destination is touched, so a missing source creates no
  // directories. The contents are held in memory, and the permissions of the source are not passed
  // on.
  if (!fsutil::readFile(a[0].String(), &data, &err)) return fail(err);
  std::string dst = a[1].String();
  fsutil::makeParent(dst);
  if (!fsutil::replaceWith(dst, data, &err)) return fail(err);
  return okUnit();
}

std::string tempDirectory() {
  const char* t = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  return t != nullptr && *t != '\0' ? t : "/tmp";
}

std::string tempName(const std::string& dir, const std::string& pattern) {
  std::string digits = std::to_string(fsutil::randomNumber());
  std::string name = pattern;
  // The number takes the place of the last star, or goes at the end if there is none: with 42,
  // "a*b*c" gives "a*b42c" and "log" gives "log42".
  size_t star = name.rfind('*');
  if (star == std::string::npos) {
    name += digits;
  } else {
    name.replace(star, 1, digits);
  }
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// Creates a temporary object by `make` (false with errno set on failure).
template <typename Make>
Outcome makeTemp(Args a, const char* op, Make make) {
  std::string pattern = a.empty() ? "" : a[0].String();
  if (pattern.empty()) pattern = "vorn-";
  // A separator in the pattern could lead the name out of the temporary directory.
  if (pattern.find('/') != std::string::npos) {
    return fail(std::string(op) + " " + pattern + ": pattern contains path separator");
  }
  std::string dir = tempDirectory();
  // A fresh random number is drawn on each try, and the bound keeps the loop from running forever
  // if names keep clashing.
  for (int tries = 0; tries < 10000; ++tries) {
    std::string path = tempName(dir, pattern);
    if (make(path)) return runtime::Ok(runtime::Str(path));
    // `make` must fail with EEXIST when the name is taken, since that is the one error worth
    // another try. It must also leave errno as its failing call set it, because errno is read
    // here.
    if (errno != EEXIST) return fail(fsutil::pathError(op, path, errno));
  }
  return fail(fsutil::pathError(op, tempName(dir, pattern), EEXIST));
}

Outcome writeAtomic(Args a) {
  if (a.size() < 2) return fail("fs.write_atomic(path, text)");
  if (holdsSecret(a.first(2))) return secretAsData(kKind);
  std::string path = a[0].String();
  // The temporary file goes in the target's own directory because rename works only within one
  // filesystem. The text is written in full there and then renamed over the target, so a reader of
  // the path sees the old contents or the new, not a part.
  std::string dir = fsutil::dirOf(path);
  std::string err;
  if (!fsutil::mkdirAll(dir, 0755, &err)) return fail(err);
  std::string tmp;
  int fd = -1;
  for (int tries = 0; tries < 10000 && fd < 0; ++tries) {
    tmp = tempName(dir, ".vorn-atomic-*");
    // O_EXCL makes open fail if the name exists, so a file belonging to someone else is never
    // opened or overwritten. The loop then tries another name.
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return fail(fsutil::pathError("open", tmp, errno));
  }
  if (fd < 0) return fail(fsutil::pathError("open", tmp, EEXIST));
  std::string text = a[1].String();
  if (!fsutil::writeAll(fd, text, tmp, &err)) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(err);
  }
  // Some filesystems report a failed write as late as close, so a failure here must stop the
  // rename.
  if (::close(fd) != 0) {
    // errno is saved first because unlink may overwrite it. The same is done after the rename.
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(fsutil::pathError("close", tmp, e));
  }
  if (::rename(tmp.c_str(), path.c_str()) == 0) return okUnit();
  int e = errno;
  // When the rename is refused, the text is read back from the temporary file, which is then
  // removed in either case, and written by replaceWith. The rename error is reported only if the
  // reading back fails.
  std::string back;
  bool readBack = fsutil::readFile(tmp, &back, &err);
  ::unlink(tmp.c_str());
  if (!readBack) return fail(fsutil::linkError("rename", tmp, path, e));
  if (!fsutil::replaceWith(path, back, &err)) return fail(err);
  return okUnit();
}

// Shared by rename, replace and move. A destination that is a file is replaced, as rename(2) does.
bool renamePaths(const std::string& from, const std::string& to, std::string* err) {
  struct stat dst;
  if (::lstat(to.c_str(), &dst) == 0 && S_ISDIR(dst.st_mode)) {
    // rename(2) would replace an empty directory; the package never does.
    struct stat src;
    if (::lstat(from.c_str(), &src) != 0) return *err = fsutil::linkError("rename", from, to, errno), false;
    // An existing directory is accepted as destination only if it is the source itself under
    // another spelling, as when "Docs" becomes "docs" on a filesystem that ignores case. Identical
    // strings are refused.
    if (from == to || src.st_dev != dst.st_dev || src.st_ino != dst.st_ino) {
      return *err = fsutil::linkError("rename", from, to, EEXIST), false;
    }
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return *err = fsutil::linkError("rename", from, to, errno), false;
  return true;
}

Outcome renameMember(Args a, const char* usage) {
  if (a.size() < 2) return fail(usage);
  std::string err;
  if (!renamePaths(a[0].String(), a[1].String(), &err)) return fail(err);
  return okUnit();
}

// The name comes from the path as given, so for a link it is the link's name, while the other
// fields describe whatever the caller's status call looked at. The time is in whole seconds, and
// the mode holds just the permission bits.
Value statMap(const std::string& path, const struct stat& st) {
  Value m = runtime::NewMap();
  auto* map = m.AsMap();
  map->Set("name", runtime::Str(fsutil::baseOf(path)));
  map->Set("size", runtime::Int(st.st_size));
  map->Set("mtime", runtime::Int(st.st_mtim.tv_sec));
  map->Set("mode", runtime::Int(st.st_mode & 0777));
  map->Set("is_dir", runtime::Bool(S_ISDIR(st.st_mode)));
  map->Set("is_file", runtime::Bool(S_ISREG(st.st_mode)));
  return m;
}

Outcome statMember(Args a) {
  if (a.empty()) return fail("fs.stat(path)");
  std::string path = a[0].String();
  struct stat st;
  // stat follows links, so a dangling link is an error here although is_link answers true for it.
  if (::stat(path.c_str(), &st) != 0) return fail(fsutil::pathError("stat", path, errno));
  return runtime::Ok(statMap(path, st));
}

Outcome chmodMember(Args a) {
  if (a.size() < 2) return fail("fs.chmod(path, mode)");
  int64_t mode = 0;
  if (!runtime::AsInt(a[1], &mode, nullptr)) return fail("fs.chmod: mode must be int");
  std::string path = a[0].String();
  // The mask drops bits above the permissions, such as set-user-ID: 04755 is applied as 0755.
  if (::chmod(path.c_str(), static_cast<mode_t>(mode & 0777)) != 0) {
    return fail(fsutil::pathError("chmod", path, errno));
  }
  return okUnit();
}

Outcome sizeMember(Args a) {
  if (a.empty()) return fail("fs.size(path)");
  std::string path = a[0].String();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(fsutil::pathError("stat", path, errno));
  return runtime::Ok(runtime::Int(st.st_size));
}

Outcome move(Args a) {
  if (a.size() < 2) return fail("fs.move(src, dst)");
  std::string src = a[0].String();
  std::string dst = a[1].String();
  std::string err;
  // A rename is tried first, as it moves directories too and copies no data. After any failure,
  // such as a destination on another filesystem, the file is copied instead, and the reason of the
  // failed rename is replaced by that of a later step.
  if (renamePaths(src, dst, &err)) return okUnit();
  std::string data;
  if (!fsutil::readFile(src, &data, &err)) return fail(err);
  fsutil::makeParent(dst);
  if (!fsutil::replaceWith(dst, data, &err)) return fail(err);
  // The source goes last, so a failed read or write leaves it in place. If this step fails, both
  // copies exist.
  if (::unlink(src.c_str()) != 0) return fail(fsutil::pathError("remove", src, errno));
  return okUnit();
}

Outcome touch(Args a) {
  if (a.empty()) return fail("fs.touch(path)");
  std::string path = a[0].String();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    fsutil::makeParent(path);
    // There is no O_TRUNC, so a file that another process creates after the stat keeps its
    // contents.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return fail(fsutil::pathError("open", path, errno));
    ::close(fd);
    return okUnit();
  }
  // Null times set both the access and the modification time to now.
  if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) != 0) {
    return fail(fsutil::pathError("chtimes", path, errno));
  }
  return okUnit();
}

Outcome readlinkMember(Args a) {
  if (a.empty()) return fail("fs.readlink(path)");
  std::string path = a[0].String();
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return fail(fsutil::pathError("readlink", path, errno));
    // readlink cuts a long target short without an error, so a result that fills the buffer may be
    // incomplete. Only a shorter one is accepted: a target of 256 bytes fills the first buffer and
    // is read again with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return runtime::Ok(runtime::Str(buf));
    }
    buf.resize(buf.size() * 2);
  }
}

Outcome symlinkMember(Args a) {
  if (a.size() < 2) return fail("fs.symlink(target, link)");
  std::string target = a[0].String();
  std::string link = a[1].String();
  int rc;
  do {
    // The target is stored as given and need not exist; a relative one is later resolved from the
    // directory of the link.
    rc = ::symlink(target.c_str(), link.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(fsutil::linkError("symlink", target, link, errno));
  return okUnit();
}

}  // namespace

// Builds the table of members. Those whose work is lexical or covers a tree come from fspaths;
// pairs such as read and read_bytes share one function and differ in their usage text.
Value packageFS() {
  Value p = pkg();
  set(p, "read", [](Args a) { return readMember(a, "fs.read needs path"); }, 1);
  set(p, "write", [](Args a) { return writeMember(a, "fs.write needs path and text"); }, 2);
  set(p, "stem", fspaths::stem, 1);
  set(p, "read_bytes", [](Args a) { return readMember(a, "fs.read_bytes(path)"); }, 1);
  set(p, "write_bytes", [](Args a) { return writeMember(a, "fs.write_bytes(path, data)"); }, 2);
  set(p, "with_suffix", fspaths::withSuffix, 2);
  set(p, "parents", fspaths::parents, 1);
  set(p, "append", append, 2);
  set(p, "exists", [](Args a) -> Outcome {
    struct stat st;
    return runtime::Bool(statOf(a, &st));
  }, 1);
  set(p, "is_dir", [](Args a) -> Outcome {
    struct stat st;
    // The order matters: the mode is read only after statOf has filled `st`.
    return runtime::Bool(statOf(a, &st) && S_ISDIR(st.st_mode));
  }, 1);
  set(p, "is_file", [](Args a) -> Outcome {
    struct stat st;
    return runtime::Bool(statOf(a, &st) && !S_ISDIR(st.st_mode));
  }, 1);
  set(p, "list", fspaths::list, 1);
  set(p, "mkdir", mkdirMember, 1);
  set(p, "remove", removeMember, 1);
  set(p, "remove_all", removeAll, 1);
  set(p, "join", fspaths::join, -1);
  set(p, "cwd", fspaths::cwd, 0);
  set(p, "abs", fspaths::abs, 1);
  set(p, "base", fspaths::base, 1);
  set(p, "dir", fspaths::dir, 1);
  set(p, "ext", fspaths::ext, 1);
  set(p, "glob", fspaths::glob, 1);
  set(p, "lines", lines, 1);
  set(p, "copy", copy, 2);
  set(p, "temp_dir", [](Args a) {
    // mkdir fails with EEXIST on a taken name, which is what makeTemp's retry relies on. Mode 0700
    // keeps other users out.
    return makeTemp(a, "mkdirtemp", [](const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0; });
  }, 1);
  set(p, "temp_file", [](Args a) {
    return makeTemp(a, "createtemp", [](const std::string& path) {
      // O_EXCL gives the same guarantee for files. The descriptor is closed at once, as the caller
      // receives just the path.
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return false;
      ::close(fd);
      return true;
    });
  }, 1);
  set(p, "write_atomic", writeAtomic, 2);
  set(p, "replace", [](Args a) { return renameMember(a, "fs.replace(old, new)"); }, 2);
  set(p, "rename", [](Args a) { return renameMember(a, "fs.rename(old, new)"); }, 2);
  set(p, "stat", statMember, 1);
  set(p, "chmod", chmodMember, 2);
  set(p, "size", sizeMember, 1);
  set(p, "walk", fspaths::walk, 1);
  set(p, "rel", fspaths::rel, 2);
  set(p, "splitext", fspaths::splitext, 1);
  set(p, "norm", fspaths::norm, 1);
  set(p, "expanduser", fspaths::expanduser, 1);
  set(p, "move", move, 2);
  set(p, "copy_tree", fspaths::copyTree, 2);
  set(p, "touch", touch, 1);
  set(p, "is_link", [](Args a) -> Outcome {
    struct stat st;
    // This must be lstat, since stat would follow the link and never report one.
    return runtime::Bool(!a.empty() && ::lstat(a[0].String().c_str(), &st) == 0 && S_ISLNK(st.st_mode));
  }, 1);
  set(p, "readlink", readlinkMember, 1);
  set(p, "symlink", symlinkMember, 2);
  set(p, "fnmatch", fspaths::fnmatch, 2);
  set(p, "rglob", fspaths::rglob, 2);
  set(p, "samefile", [](Args a) -> Outcome {
    struct stat x;
    struct stat y;
    if (a.size() < 2 || ::stat(a[0].String().c_str(), &x) != 0 || ::stat(a[1].String().c_str(), &y) != 0) {
      return runtime::Bool(false);
    }
    // Inode numbers are unique only within a device, so both must agree. Links are followed, so a
    // link and its target count as the same file.
    return runtime::Bool(x.st_dev == y.st_dev && x.st_ino == y.st_ino);
  }, 2);
  return p;
}

}  // namespace vorn::stdlib
