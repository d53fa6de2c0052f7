// The directory content hash recorded in "vorn.lock" and the check of "vendor" against it.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "pkgman/internal.h"
#include "pkgman/pkgman.h"
#include "runtime/quote.h"

namespace vorn::pkgman {

namespace fs = std::filesystem;

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Writes two digits per byte, high half first: 0xaf becomes "af", and 0x05 keeps its zero as "05".
std::string hexOf(const unsigned char* d, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; i++) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 15];
  }
  return out;
}

// Collects the files below `dir` (relative paths), refusing links and special files.
std::string collect(const std::string& root, const std::string& rel, std::vector<std::string>* out) {
  const std::string path = rel.empty() ? root : root + "/" + rel;
  std::vector<std::string> names;
  if (std::string err = sortedNames(path, &names); !err.empty()) return err;
  for (const std::string& n : names) {
    const std::string childRel = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    if (::lstat((root + "/" + childRel).c_str(), &st) != 0) {
      return "lstat " + root + "/" + childRel + ": " + errnoText(errno);
    }
    if (S_ISLNK(st.st_mode)) return "symlink not allowed in package tree: " + childRel;
    if (S_ISDIR(st.st_mode)) {
      // Directories with these names are left out at every depth, as copyTree in install.cpp does
      // too. The two rules must agree, or a tree and its copy would hash differently.
      if (n == ".git" || n == "vendor") continue;
      if (std::string err = collect(root, childRel, out); !err.empty()) return err;
      continue;
    }
    // A FIFO would block every run that verifies the lock; devices and sockets have no
    // content to hash.
    if (!S_ISREG(st.st_mode)) return "unsupported file type in package tree: " + childRel;
    out->push_back(childRel);
  }
  return "";
}

// Adds one file to the running digest as its relative path, a newline, its size, a newline and its
// bytes. Five bytes in "a.vorn" are preceded by "a.vorn\n5\n", so a rename changes the sum as
// surely as an edit, and the size marks where the content ends.
std::string feedFile(EVP_MD_CTX* ctx, const std::string& path, const std::string& rel) {
  // The entry may have changed since `collect` looked at it. O_NOFOLLOW refuses a link in its
  // place, and O_NONBLOCK keeps the open of a FIFO from waiting for a writer, so that the fstat
  // check below can reject it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "open " + path + ": " + errnoText(errno);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return "unsupported file type in package tree: " + rel;
  }
  std::string content;
  if (std::string err = readAllAndClose(fd, path, &content); !err.empty()) return err;
  // The size is that of the bytes actually read, so header and content agree even if the file grew
  // after fstat.
  std::string head = rel + "\n" + std::to_string(content.size()) + "\n";
  EVP_DigestUpdate(ctx, head.data(), head.size());
  EVP_DigestUpdate(ctx, content.data(), content.size());
  return "";
}

std::string shortSum(const std::string& s) {
  if (s.size() <= 20) return s;
  return s.substr(0, 20) + "…";
}

}  // namespace

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hexOf(md, len);
}

// Sixteen hex digits, or 64 bits, keep the names of cache entries and staging directories short.
std::string shortHash(std::string_view text) { return sha256Hex(text).substr(0, 16); }

// Hashes paths and contents of the regular files below `dir`. Permissions, times and empty
// directories do not count, so a copy with other modes has the same sum. `sum` is set only on
// success.
std::string HashDir(const std::string& dir, std::string* sum) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return "lstat " + dir + ": " + errnoText(errno);
  // `collect` checks the entries inside the root but not the root itself, hence this separate
  // test.
  if (S_ISLNK(st.st_mode)) return "symlink not allowed in package tree: .";
  std::vector<std::string> files;
  if (std::string err = collect(dir, "", &files); !err.empty()) return err;
  // The walk's order is not the order of full paths. It yields "a/b" before "a.txt", because "a"
  // sorts first among the names, whereas "." precedes "/" in byte order. Sorting here fixes the
  // order the sum depends on; changing it would invalidate the recorded sums.
  std::sort(files.begin(), files.end());
  MdCtx ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  for (const std::string& rel : files) {
    if (std::string err = feedFile(ctx.get(), dir + "/" + rel, rel); !err.empty()) return err;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  *sum = "sha256:" + hexOf(md, len);
  return "";
}

// Recomputes the sum of each locked package and stops at the first that differs or cannot be
// hashed. Files or directories in "vendor" that no lock entry names are not looked at.
std::string VerifyLock(const std::string& projectDir) {
  Lockfile lock;
  if (std::string err = LoadLock(projectDir, &lock); !err.empty()) return err;
  for (const LockedPkg& p : lock.packages) {
    // The name is about to become part of a path, so it has to be checked before that.
    if (!validPackageName(p.name)) {
      return "vendor integrity: invalid package name " + runtime::QuoteString(p.name);
    }
    const std::string expected = compile::CleanPath(projectDir + "/vendor/" + p.name);
    std::string target = expected;
    if (!p.dir.empty()) {
      if (std::string err = safeJoin(projectDir, p.dir, &target); !err.empty()) {
        return "vendor integrity: invalid path for " + p.name + ": " + err;
      }
      // A recorded directory must come down to the package's own place under "vendor"; the lock
      // cannot direct the check to some other tree.
      if (compile::CleanPath(target) != expected) {
        return "vendor integrity: package " + p.name + " points outside vendor/" + p.name;
      }
    }
    std::string sum;
    if (std::string err = HashDir(target, &sum); !err.empty()) {
      return "vendor integrity: " + p.name + ": " + err;
    }
    // An entry without a sum skips the comparison, but its tree has been hashed by now, so a
    // missing directory or a link in it still fails.
    if (!p.sum.empty() && p.sum != sum) {
      return "vendor integrity: " + p.name + " sum mismatch (vorn.lock has " + shortSum(p.sum) +
             ", disk " + shortSum(sum) + ") — re-run: vorn install";
    }
  }
  return "";
}

}  // namespace vorn::pkgman
