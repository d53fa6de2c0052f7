// The path and tree members of the `fs` package: lexical path arithmetic, the working
// directory, listings, walks, wildcard matching, globbing and the tree copy.
#include "stdlib/files/fs_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "stdlib/files/fs_util.h"
#include "stdlib/common/helpers.h"

namespace vorn::stdlib::fspaths {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

constexpr char kKind[] = "fs";

Outcome fail(const std::string& msg) { return errRes(msg, kKind); }

// ---- Wildcards --------------------------------------------------------------------

struct Range {
  char32_t lo;
  char32_t hi;
};

// One step of a compiled pattern. `byte` has meaning for a literal, `negated` and `ranges` for a
// class. Literals are single bytes, so a multi-byte character in a pattern becomes several tokens.
struct Token {
  enum Type { kLiteral, kAny, kStar, kClass } type;
  char byte = 0;
  bool negated = false;
  std::vector<Range> ranges;
};

// One UTF-8 sequence at `s[*i]`; an invalid byte decodes as itself with `valid` false.
char32_t decodeRune(std::string_view s, size_t* i, bool* valid) {
  auto c = static_cast<unsigned char>(s[*i]);
  *valid = true;
  // The leading bits give the length; a stray continuation byte gives 0 and is handled as invalid.
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || *i + static_cast<size_t>(len) > s.size()) {
    *valid = false;
    // Only one byte is passed over, so decoding can resume at the next one and callers always
    // advance.
    ++*i;
    return c;
  }
  // The mask removes the length bits of the first byte, and each later byte adds six bits. For E2
  // 82 AC the length is 3, the first byte leaves 2, then 0x82, then 0x20AC.
  char32_t cp = len == 1 ? c : c & (0x7f >> len);
  for (int k = 1; k < len; ++k) {
    auto d = static_cast<unsigned char>(s[*i + static_cast<size_t>(k)]);
    if ((d & 0xc0) != 0x80) {
      *valid = false;
      ++*i;
      return c;
    }
    cp = cp << 6 | (d & 0x3f);
  }
  *i += static_cast<size_t>(len);
  return cp;
}

// A class member character, with "\" escaping the next one.
bool classChar(std::string_view p, size_t* i, char32_t* out) {
  // An unescaped "-" or "]" cannot be a member, which makes "[a-]" and "[]" malformed.
  if (*i >= p.size() || p[*i] == '-' || p[*i] == ']') return false;
  if (p[*i] == '\\') {
    ++*i;
    if (*i >= p.size()) return false;
  }
  bool valid;
  *out = decodeRune(p, i, &valid);
  return valid;
}

// The tokens of a pattern, or false when it is malformed.
bool compilePattern(std::string_view p, std::vector<Token>* out) {
  // On false, `out` may already hold the tokens before the fault, so it must not be used for
  // matching.
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    Token t;
    if (c == '*') {
      t.type = Token::kStar;
      ++i;
      while (i < p.size() && p[i] == '*') ++i;
    } else if (c == '?') {
      t.type = Token::kAny;
      ++i;
    } else if (c == '[') {
      t.type = Token::kClass;
      ++i;
      if (i < p.size() && p[i] == '^') {
        t.negated = true;
        ++i;
      }
      for (;;) {
        // The bracket closes the class only after at least one member. An unclosed class cannot
        // loop forever, because classChar fails at the end of the pattern.
        if (i < p.size() && p[i] == ']' && !t.ranges.empty()) {
          ++i;
          break;
        }
        Range r;
        if (!classChar(p, &i, &r.lo)) return false;
        // Without a "-" the range stays a single character. A range written backwards, such as
        // "z-a", is accepted and contains nothing.
        r.hi = r.lo;
        if (i < p.size() && p[i] == '-') {
          ++i;
          if (!classChar(p, &i, &r.hi)) return false;
        }
        t.ranges.push_back(r);
      }
    } else if (c == '\\') {
      if (i + 1 >= p.size()) return false;
      t.type = Token::kLiteral;
      // The escaped byte loses any special meaning, so "\*" matches just a star.
      t.byte = p[i + 1];
      i += 2;
    } else {
      t.type = Token::kLiteral;
      t.byte = c;
      ++i;
    }
    out->push_back(std::move(t));
  }
  return true;
}

// Positions reachable in `name` after each token, as a set simulation (no backtracking).
bool matchTokens(const std::vector<Token>& toks, std::string_view name) {
  // Index n means that n bytes of the name are consumed, so there is one slot more than there are
  // bytes. For "a*c" and "abc" the reachable sets are {1} after "a", {1, 2, 3} after the star and
  // {3} after "c", which is the full length, so the name matches.
  std::vector<char> cur(name.size() + 1, 0);
  std::vector<char> next(name.size() + 1, 0);
  cur[0] = 1;
  for (const Token& t : toks) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (size_t pos = 0; pos <= name.size(); ++pos) {
      if (!cur[pos]) continue;
      switch (t.type) {
        case Token::kLiteral:
          if (pos < name.size() && name[pos] == t.byte) next[pos + 1] = any = 1;
          break;
        case Token::kStar: {
          size_t q = pos;
          // A star may match nothing, so the current position stays reachable. Further ones are
          // added a whole character at a time, up to the next slash, which a star does not cross.
          next[q] = any = 1;
          while (q < name.size() && name[q] != '/') {
            bool valid;
            decodeRune(name, &q, &valid);
            next[q] = 1;
          }
          break;
        }
        case Token::kAny:
          if (pos < name.size() && name[pos] != '/') {
            size_t q = pos;
            bool valid;
            decodeRune(name, &q, &valid);
            next[q] = any = 1;
          }
          break;
        case Token::kClass:
          if (pos < name.size()) {
            size_t q = pos;
            bool valid;
            char32_t cp = decodeRune(name, &q, &valid);
            bool in = false;
            for (const Range& r : t.ranges) in = in || (cp >= r.lo && cp <= r.hi);
            // The character is taken if it lies in a range of a plain class, or in none of a
            // negated one.
            if (in != t.negated) next[q] = any = 1;
          }
          break;
      }
    }
    // No position is left, so later tokens cannot match either.
    if (!any) return false;
    cur.swap(next);
  }
  // The whole name must be consumed; a match of its beginning is not enough.
  return cur[name.size()] != 0;
}

// The backslash counts too: a pattern with an escape must go through the matcher, as its text is
// not the name on disk.
bool hasMeta(std::string_view p) { return p.find_first_of("*?[\\") != std::string_view::npos; }

// Names in a directory, sorted by bytes; false with errno set when it cannot be read.
bool readNames(const std::string& dir, std::vector<std::string>* names) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // must be zero before the loop.
  errno = 0;
  while (dirent* de = ::readdir(d)) {
    std::string n = de->d_name;
    if (n != "." && n != "..") names->push_back(std::move(n));
  }
  // closedir may change errno, which callers use for their message, so it is kept across the call.
  int e = errno;
  ::closedir(d);
  errno = e;
  if (e != 0) return false;
  std::sort(names->begin(), names->end());
  return true;
}

// Adds the matching entries of one directory. A path that is missing, unreadable or no directory
// adds nothing and is no error. Names with a leading dot get no special treatment, so "*" finds
// them too.
void globIn(const std::string& dir, const std::vector<Token>& toks, std::vector<std::string>* out) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::vector<std::string> names;
  if (!readNames(dir, &names)) return;
  for (const std::string& n : names) {
    if (matchTokens(toks, n)) out->push_back(fsutil::join2(dir, n));
  }
}

bool globPattern(const std::string& pattern, int depth, std::vector<std::string>* out) {
  if (depth > 10000) return false;
  std::vector<Token> toks;
  // The whole pattern is compiled first so that a syntax error is reported even if no directory is
  // found to search. These tokens are not used for matching.
  if (!compilePattern(pattern, &toks)) return false;
  if (!hasMeta(pattern)) {
    struct stat st;
    // Without wildcards the pattern is a plain path, listed if it exists. lstat lets a dangling
    // link count.
    if (::lstat(pattern.c_str(), &st) == 0) out->push_back(pattern);
    return true;
  }
  size_t slash = pattern.rfind('/');
  std::string dir = slash == std::string::npos ? "" : pattern.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  if (dir.empty()) {
    // A pattern without a slash searches the current directory. For others the trailing slash is
    // cut off, except for the root, which would become empty.
    dir = ".";
  } else if (dir != "/") {
    dir.pop_back();
  }
  std::vector<Token> fileToks;
  compilePattern(file, &fileToks);
  if (!hasMeta(dir)) {
    globIn(dir, fileToks, out);
    return true;
  }
  std::vector<std::string> dirs;
  if (!globPattern(dir, depth + 1, &dirs)) return false;
  for (const std::string& d : dirs) globIn(d, fileToks, out);
  return true;
}

// ---- Walks ------------------------------------------------------------------------

struct WalkEntry {
  std::string path;
  struct stat st;
};

// Pre-order, byte order, links not followed; the first failure ends the walk.
bool walkTree(const std::string& path, const struct stat& st, std::vector<WalkEntry>* out,
              std::string* err) {
  // The names are read before the entry is added, so a directory that cannot be opened fails the
  // walk without being listed.
  std::vector<std::string> names;
  if (S_ISDIR(st.st_mode) && !readNames(path, &names)) {
    *err = fsutil::pathError("open", path, errno);
    return false;
  }
  out->push_back({path, st});
  for (const std::string& n : names) {
    std::string child = fsutil::join2(path, n);
    struct stat cst;
    if (::lstat(child.c_str(), &cst) != 0) return *err = fsutil::pathError("lstat", child, errno), false;
    if (!walkTree(child, cst, out, err)) return false;
  }
  return true;
}

bool walkRoot(const std::string& root, std::vector<WalkEntry>* out, std::string* err) {
  struct stat st;
  // As lstat is used, a root that is itself a link gives one entry and is not entered.
  if (::lstat(root.c_str(), &st) != 0) return *err = fsutil::pathError("lstat", root, errno), false;
  return walkTree(root, st, out, err);
}

// ---- Tree copy --------------------------------------------------------------------

bool copyFile(const std::string& src, const std::string& dst, mode_t mode, std::string* err) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return *err = fsutil::pathError("open", src, errno), false;
  fsutil::makeParent(dst);
  // replaceFile supplies the descriptor to write to, and the callback fills it from `in` in pieces
  // of 64 KiB, so the file need not fit in memory. The callback returns true only at the end of
  // the input.
  bool ok = fsutil::replaceFile(dst, mode & 0777, [&](int out, std::string* e) {
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0) {
        // A signal interrupted the read before any data arrived, so it is simply repeated.
        if (errno == EINTR) continue;
        *e = fsutil::pathError("read", src, errno);
        return false;
      }
      if (n == 0) return true;
      if (!fsutil::writeAll(out, std::string_view(buf, static_cast<size_t>(n)), dst, e)) return false;
    }
  }, err);
  ::close(in);
  return ok;
}

bool copyTreeRec(const std::string& src, const std::string& dst, std::string* err) {
  struct stat st;
  // stat follows links, so a source given as a link to a directory is copied as that directory. A
  // source that is a plain file is copied as one file.
  if (::stat(src.c_str(), &st) != 0) return *err = fsutil::pathError("stat", src, errno), false;
  if (!S_ISDIR(st.st_mode)) return copyFile(src, dst, st.st_mode, err);
  // An existing destination is merged into: nothing in it is removed, and files of the same name
  // are replaced.
  if (!fsutil::mkdirAll(dst, st.st_mode & 0777, err)) return false;
  std::vector<std::string> names;
  if (!readNames(src, &names)) return *err = fsutil::pathError("open", src, errno), false;
  for (const std::string& n : names) {
    std::string s = fsutil::join2(src, n);
    std::string d = fsutil::join2(dst, n);
    struct stat lst;
    if (::lstat(s.c_str(), &lst) != 0) return *err = fsutil::pathError("lstat", s, errno), false;
    // Entries are judged by lstat, so a link to a directory is not descended into, and a link that
    // points back up the tree cannot cause endless recursion.
    if (S_ISDIR(lst.st_mode)) {
      if (!copyTreeRec(s, d, err)) return false;
    } else if (!copyFile(s, d, lst.st_mode, err)) {
      return false;
    }
  }
  return true;
}

// Whether `dst`, or the nearest existing directory above it, is `src` or lies below it:
// the copy would then meet its own output.
bool insideSource(const std::string& src, const std::string& dst) {
  struct stat s;
  // The answer is false for an unreadable source because copyTreeRec then meets the same error and
  // reports it.
  if (::stat(src.c_str(), &s) != 0) return false;
  char buf[PATH_MAX];
  std::string probe = dst;
  // realpath fails for paths that do not exist, so the probe climbs until it finds one that does.
  // With source /a and destination /a/x/y, where x is missing, it stops at /a.
  while (::realpath(probe.c_str(), buf) == nullptr) {
    std::string parent = fsutil::dirOf(probe);
    if (parent == probe) return false;
    probe = parent;
  }
  std::string at = buf;
  // The path is now absolute and free of links, so each step up is a true parent. Device and inode
  // are compared, not text, so another spelling of the source is recognised as well.
  for (;;) {
    struct stat d;
    if (::stat(at.c_str(), &d) == 0 && d.st_dev == s.st_dev && d.st_ino == s.st_ino) return true;
    if (at == "/") return false;
    at = fsutil::dirOf(at);
  }
}

// On failure `ok` is false and the returned string is the error message, not a path, so callers
// must check the flag first.
std::string workingDir(bool* ok) {
  *ok = true;
  const char* pwd = std::getenv("PWD");
  if (pwd != nullptr && pwd[0] == '/') {
    struct stat a;
    struct stat b;
    // PWD keeps the path as the user reached it, links included, but it may be stale. It is used
    // only if it names the same directory as "."; otherwise getcwd decides.
    if (::stat(pwd, &a) == 0 && ::stat(".", &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
      return pwd;
    }
  }
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) {
    *ok = false;
    return "getwd: " + fsutil::reason(errno);
  }
  return buf;
}

std::string arg(Args a, size_t i) { return i < a.size() ? a[i].String() : ""; }

}  // namespace

Outcome stem(Args a) {
  if (a.empty()) return runtime::Str("");
  std::string b = fsutil::baseOf(a[0].String());
  // The extension is cut off by its length, which relies on extOf returning a tail of its
  // argument. with_suffix and splitext depend on the same rule.
  return runtime::Str(b.substr(0, b.size() - fsutil::extOf(b).size()));
}

Outcome withSuffix(Args a) {
  if (a.size() < 2) return runtime::Str("");
  std::string p = a[0].String();
  std::string suffix = a[1].String();
  // "md" and ".md" mean the same; an empty suffix just removes the extension.
  if (!suffix.empty() && suffix[0] != '.') suffix = "." + suffix;
  return runtime::Str(p.substr(0, p.size() - fsutil::extOf(p).size()) + suffix);
}

Outcome parents(Args a) {
  std::vector<std::string> out;
  if (!a.empty()) {
    std::string cur = fsutil::norm(a[0].String());
    // An empty path has no parents, whatever norm makes of it.
    if (a[0].String().empty()) cur = "";
    while (!cur.empty()) {
      std::string d = fsutil::dirOf(cur);
      // A path that is its own parent ends the climb. The results run from the nearest parent
      // outwards: "/a/b" gives "/a" and then "/".
      if (d == cur) break;
      out.push_back(d);
      if (d == "/" || d == ".") break;
      cur = d;
    }
  }
  return strList(out);
}

Outcome list(Args a) {
  std::string dir = a.empty() ? "." : a[0].String();
  std::vector<std::string> names;
  // The entries are bare names, not joined to the directory.
  if (!readNames(dir, &names)) return fail(fsutil::pathError("open", dir, errno));
  return runtime::Ok(strList(names));
}

Outcome join(Args a) {
  std::vector<std::string> parts;
  for (const Value& v : a) parts.push_back(v.String());
  return runtime::Str(fsutil::join(parts));
}

Outcome cwd(Args) {
  bool ok;
  std::string d = workingDir(&ok);
  if (!ok) return fail(d);
  return runtime::Str(d);
}

Outcome abs(Args a) {
  if (a.empty()) return fail("fs.abs(path)");
  std::string p = a[0].String();
  // An absolute path needs no working directory, so it succeeds even if that directory cannot be
  // determined.
  if (!p.empty() && p[0] == '/') return runtime::Ok(runtime::Str(fsutil::norm(p)));
  bool ok;
  std::string d = workingDir(&ok);
  if (!ok) return fail(d);
  return runtime::Ok(runtime::Str(fsutil::join2(d, p)));
}

Outcome base(Args a) { return runtime::Str(a.empty() ? "" : fsutil::baseOf(a[0].String())); }
Outcome dir(Args a) { return runtime::Str(a.empty() ? "" : fsutil::dirOf(a[0].String())); }
Outcome ext(Args a) { return runtime::Str(a.empty() ? "" : fsutil::extOf(a[0].String())); }

Outcome glob(Args a) {
  if (a.empty()) return fail("fs.glob(pattern)");
  std::vector<std::string> out;
  // A pattern that nests too deeply gets this message as well, since globPattern returns false for
  // both.
  if (!globPattern(a[0].String(), 0, &out)) return fail("syntax error in pattern");
  return runtime::Ok(strList(out));
}

Outcome walk(Args a) {
  if (a.empty()) return fail("fs.walk(root)");
  std::vector<WalkEntry> entries;
  std::string err;
  // Entries gathered before a failure are dropped; the result is the full walk or an error.
  if (!walkRoot(a[0].String(), &entries, &err)) return fail(err);
  std::vector<Value> out;
  out.reserve(entries.size());
  for (const WalkEntry& e : entries) {
    Value m = runtime::NewMap();
    m.AsMap()->Set("path", runtime::Str(e.path));
    m.AsMap()->Set("name", runtime::Str(fsutil::baseOf(e.path)));
    m.AsMap()->Set("size", runtime::Int(e.st.st_size));
    m.AsMap()->Set("is_dir", runtime::Bool(S_ISDIR(e.st.st_mode)));
    m.AsMap()->Set("is_file", runtime::Bool(S_ISREG(e.st.st_mode)));
    out.push_back(m);
  }
  return runtime::Ok(runtime::List(std::move(out)));
}

Outcome rel(Args a) {
  if (a.empty()) return fail("fs.rel(path, base?)");
  std::string target = a[0].String();
  std::string basePath = arg(a, 1);
  if (basePath.empty()) basePath = ".";
  std::string t = fsutil::norm(target);
  std::string b = fsutil::norm(basePath);
  if (t == b) return runtime::Ok(runtime::Str("."));
  std::string cant = "Rel: can't make " + target + " relative to " + basePath;
  // One absolute and one relative path have no common starting point without the working
  // directory, which this lexical function does not consult.
  if ((t[0] == '/') != (b[0] == '/')) return fail(cant);
  auto split = [](const std::string& p) {
    std::vector<std::string> els;
    // "." stands for no components, so a path relative to it keeps all of its own.
    if (p == ".") return els;
    size_t i = p[0] == '/' ? 1 : 0;
    while (i < p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string::npos) j = p.size();
      els.push_back(p.substr(i, j - i));
      i = j + 1;
    }
    return els;
  };
  std::vector<std::string> te = split(t);
  std::vector<std::string> be = split(b);
  size_t k = 0;
  while (k < te.size() && k < be.size() && te[k] == be[k]) ++k;
  // Stepping back out of a ".." would need the name of the directory it left, which the text does
  // not give.
  if (k < be.size() && be[k] == "..") return fail(cant);
  std::string out;
  // One ".." for each base component past the common part, then the rest of the target: "/a/b/c"
  // relative to "/a/d" shares "a" and gives "../b/c".
  for (size_t i = k; i < be.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = k; i < te.size(); ++i) {
    if (!out.empty()) out += '/';
    out += te[i];
  }
  return runtime::Ok(runtime::Str(out));
}

Outcome splitext(Args a) {
  std::string p = arg(a, 0);
  std::string e = fsutil::extOf(p);
  // Joining the two parts gives back the path unchanged.
  return runtime::List({runtime::Str(p.substr(0, p.size() - e.size())), runtime::Str(e)});
}

Outcome norm(Args a) { return runtime::Str(a.empty() ? "" : fsutil::norm(a[0].String())); }

Outcome expanduser(Args a) {
  if (a.empty()) return runtime::Str("");
  std::string p = a[0].String();
  // Other users' forms such as "~name" are returned as they are, and so is any path when HOME is
  // unset or empty.
  if (!(p == "~" || p.starts_with("~/") || p.starts_with("~\\"))) return runtime::Str(p);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return runtime::Str(p);
  if (p == "~") return runtime::Str(home);
  return runtime::Str(fsutil::join2(home, p.substr(2)));
}

Outcome copyTree(Args a) {
  if (a.size() < 2) return fail("fs.copy_tree(src, dst)");
  std::string src = a[0].String();
  std::string dst = a[1].String();
  // This must come before anything is created; otherwise the copy would list its own output as
  // source and keep growing.
  if (insideSource(src, dst)) {
    return fail("fs.copy_tree: destination " + dst + " is the source " + src + " or inside it");
  }
  std::string err;
  if (!copyTreeRec(src, dst, &err)) return fail(err);
  return runtime::Ok(runtime::Unit());
}

Outcome fnmatch(Args a) {
  if (a.size() < 2) return runtime::Bool(false);
  std::vector<Token> toks;
  // The pattern is the second argument. A malformed one answers false and not an error, unlike
  // glob.
  if (!compilePattern(a[1].String(), &toks)) return runtime::Bool(false);
  return runtime::Bool(matchTokens(toks, a[0].String()));
}

Outcome rglob(Args a) {
  if (a.size() < 2) return fail("fs.rglob(root, pattern)");
  std::vector<Token> toks;
  // A malformed pattern is not an error here: it gives an empty list, but only after the walk, so
  // an unreadable root still fails.
  bool valid = compilePattern(a[1].String(), &toks);
  std::vector<WalkEntry> entries;
  std::string err;
  if (!walkRoot(a[0].String(), &entries, &err)) return fail(err);
  std::vector<std::string> out;
  if (valid) {
    for (const WalkEntry& e : entries) {
      // Only the last component is matched, at any depth. The root is the first entry of the walk,
      // so it can be in the result too.
      if (matchTokens(toks, fsutil::baseOf(e.path))) out.push_back(e.path);
    }
  }
  return runtime::Ok(strList(out));
}

}  // namespace vorn::stdlib::fspaths
