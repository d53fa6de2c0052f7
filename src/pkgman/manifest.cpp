// Manifests, dependency specifications, lock files, package names, contained paths and
// package entry scripts.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <system_error>

#include "pkgman/internal.h"
#include "pkgman/pkgman.h"
#include "runtime/quote.h"

namespace vorn::pkgman {

namespace fs = std::filesystem;
using nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal reads as many characters from `b` as `a` has. The
  // casts matter because std::tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The member `key` of an object, matched exactly first and then without regard to case.
const json* member(const json& obj, std::string_view key) {
  auto exact = obj.find(std::string(key));
  if (exact != obj.end()) return &*exact;
  // Objects of this json type iterate in sorted key order, so among several case variants the
  // first in byte order wins: "NAME" before "Name". The result points into `obj` and is valid only
  // as long as that is.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

// A wrong JSON type fails the whole read, with the decoder-style reason.
struct Reader {
  // Held by reference, so the parsed document must outlive the Reader.
  const json& obj;
  // Holds the first failure. Once it is set, later reads do nothing, which lets callers read a run
  // of fields and test `err` once at the end.
  std::string err;

  void str(std::string_view key, std::string* out) {
    const json* v = member(obj, key);
    // An absent or null member is no error and leaves `*out` with the value it already had.
    if (!err.empty() || v == nullptr || v->is_null()) return;
    if (!v->is_string()) {
      err = "cannot read " + std::string(v->type_name()) + " into field " + std::string(key) +
            " of type string";
      return;
    }
    *out = v->get<std::string>();
  }
  void strs(std::string_view key, std::vector<std::string>* out) {
    const json* v = member(obj, key);
    if (!err.empty() || v == nullptr || v->is_null()) return;
    if (!v->is_array()) {
      err = "cannot read " + std::string(v->type_name()) + " into field " + std::string(key) +
            " of type list";
      return;
    }
    // Items are appended as they are read, so a bad item leaves a partial list behind.
    // LoadManifest avoids exposing that by reading into a local Manifest.
    out->clear();
    for (const json& e : *v) {
      if (!e.is_string()) {
        err = "cannot read " + std::string(e.type_name()) + " into an item of field " +
              std::string(key) + " of type string";
        return;
      }
      out->push_back(e.get<std::string>());
    }
  }
};

// A dependency is either a string in the short form, handed to ParseDepString, or an object with
// explicit fields. Null gives an empty spec; a number, list or boolean is an error.
std::string readDep(const json& v, DepSpec* out) {
  *out = DepSpec{};
  if (v.is_null()) return "";
  if (v.is_string()) {
    *out = ParseDepString(v.get<std::string>());
    return "";
  }
  if (!v.is_object()) return "cannot read " + std::string(v.type_name()) + " into a dependency";
  Reader r{v, ""};
  r.str("path", &out->path);
  r.str("git", &out->git);
  r.str("tag", &out->tag);
  r.str("branch", &out->branch);
  r.str("url", &out->url);
  r.str("version", &out->version);
  return r.err;
}

// Follows symlinks and accepts anything that exists and is not a directory.
bool isFile(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Encodes with two-space indentation and a final line feed, writing "<", ">" and "&" as
// \u escapes.
std::string encode(const ojson& doc) {
  // The `false` keeps non-ASCII text as it is, and the replace handler puts U+FFFD in place of
  // invalid UTF-8, where the default handler would throw.
  return escapeHTMLInJSON(doc.dump(2, ' ', false, json::error_handler_t::replace)) + '\n';
}

// Writes the fields that are set, in this fixed order. `raw` is left out, so a dependency read
// from a short string is saved as an object with the fields parsed from it.
ojson depJSON(const DepSpec& d) {
  ojson o = ojson::object();
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) o[k] = v;
  };
  put("path", d.path);
  put("git", d.git);
  put("tag", d.tag);
  put("branch", d.branch);
  put("url", d.url);
  put("version", d.version);
  return o;
}

}  // namespace

std::string DefaultGitHost() {
  const char* h = std::getenv("VORN_GIT_HOST");
  // An empty variable counts as unset, so the host is never an empty string.
  return h != nullptr && *h != '\0' ? std::string(h) : std::string("github.com");
}

std::string readFileText(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "open " + path + ": " + errnoText(errno);
  return readAllAndClose(fd, path, out);
}

// Takes ownership of `fd` and closes it whether or not reading succeeds. `*out` changes only on
// success.
std::string readAllAndClose(int fd, const std::string& path, std::string* out) {
  std::string text;
  char buf[65536];
  std::string err;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; that is a retry, not an error. A
    // result of 0 is the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = "read " + path + ": " + errnoText(errno);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (err.empty()) *out = std::move(text);
  return err;
}

// write may accept fewer bytes than asked, so the loop goes on from `off`: if 4096 of 10000 bytes
// are taken, the next call offers the remaining 5904. `path` is used only in the message.
std::string writeAll(int fd, const char* data, size_t n, const std::string& path) {
  for (size_t off = 0; off < n;) {
    ssize_t w = ::write(fd, data + off, n - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return "write " + path + ": " + errnoText(errno);
    off += static_cast<size_t>(w);
  }
  return "";
}

std::string joinStrings(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

std::string sortedNames(const std::string& dir, std::vector<std::string>* names) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return "open " + dir + ": " + errnoText(errno);
  names->clear();
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names->push_back(std::move(n));
  }
  ::closedir(d);
  // readdir gives no useful order, so sorting is what makes the result repeatable.
  std::sort(names->begin(), names->end());
  return "";
}

// Lowercases the first letter so that the text reads well after a "open path: " prefix.
std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Writes a temporary file and renames it over `path`, so a reader sees either the old content or
// the new and not a half-written file. If any step fails, the old file stays in place and the
// temporary one is removed.
std::string WriteFileAtomic(const std::string& path, std::string_view data, int mode) {
  fs::path target(path);
  // The temporary file goes in the target's own directory because rename cannot move a file across
  // file systems.
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string base = target.filename().string();
  std::string tmpl = (dir / ("." + base + "-XXXXXX")).string();
  if (base == "vorn.lock") tmpl = (dir / ".vorn-lock-XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return "create temp file in " + dir.string() + ": " + errnoText(errno);
  std::string err;
  // mkstemp creates the file with mode 0600. fchmod sets the exact mode asked for, unaffected by
  // the umask, and does so before any data is written.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) err = "chmod " + tmpl + ": " + errnoText(errno);
  if (err.empty()) err = writeAll(fd, data.data(), data.size(), tmpl);
  // The descriptor is closed even after an earlier error, but the first error is the one kept. A
  // failed close counts as a failure, since some file systems report write errors only then.
  if (::close(fd) != 0 && err.empty()) err = "close " + tmpl + ": " + errnoText(errno);
  if (err.empty() && ::rename(tmpl.c_str(), path.c_str()) != 0) {
    err = "rename " + tmpl + " " + path + ": " + errnoText(errno);
  }
  if (!err.empty()) ::unlink(tmpl.c_str());
  return err;
}

DepSpec ParseDepString(std::string_view text) {
  DepSpec d;
  std::string s = trim(text);
  if (s.empty()) return d;
  d.raw = s;
  // Paths are recognised only by these prefixes, so a bare "libs/json" goes on to be read as owner
  // and repository.
  if (startsWith(s, "./") || startsWith(s, "../") || startsWith(s, "/")) {
    d.path = s;
    return d;
  }
  if (startsWith(s, "http://") || startsWith(s, "https://")) {
    (endsWith(s, ".git") ? d.git : d.url) = s;
    return d;
  }
  std::string repo = s;
  std::string ref;
  size_t at = s.rfind('@');
  // An "@" in first position does not separate a ref, because nothing would be left for the
  // repository.
  if (at != std::string::npos && at >= 1) {
    repo = s.substr(0, at);
    ref = s.substr(at + 1);
  }
  const std::string host = DefaultGitHost();
  // http and https texts have already returned above, so this branch serves other schemes.
  if (repo.find("://") != std::string::npos) {
    d.git = repo;
  } else if (std::count(repo.begin(), repo.end(), '/') == 1) {
    d.git = "https://" + host + "/" + repo + ".git";
  } else if (startsWith(repo, host + "/")) {
    d.git = "https://" + repo + ".git";
  } else {
    d.git = repo;
  }
  d.tag = ref;
  d.version = ref;
  return d;
}

// Makes a relative path dependency relative to `baseDir`. Absolute paths and specs without a path
// come back unchanged.
DepSpec ResolveDepPaths(DepSpec spec, const std::string& baseDir) {
  if (!spec.path.empty() && spec.path[0] != '/') {
    spec.path = compile::CleanPath(baseDir + "/" + spec.path);
  }
  return spec;
}

std::string LoadManifest(const std::string& dir, Manifest* out) {
  fs::path file;
  // `dir` may also be the path of the manifest file itself. Otherwise vorn.json is preferred, and
  // kelt.json is tried only if stat fails on the first.
  if (endsWith(dir, "vorn.json") || endsWith(dir, "kelt.json")) {
    file = dir;
  } else {
    file = fs::path(dir) / "vorn.json";
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) file = fs::path(dir) / "kelt.json";
  }
  std::string text;
  if (std::string err = readFileText(file.string(), &text); !err.empty()) return err;
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return "vorn.json: invalid JSON";
  if (!doc.is_object()) return "vorn.json: cannot read " + std::string(doc.type_name()) +
                               " into a manifest";
  // Everything is read into this local value and moved to `out` at the end, so a failed load
  // leaves the caller's manifest alone.
  Manifest m;
  Reader r{doc, ""};
  r.str("name", &m.name);
  r.str("version", &m.version);
  r.str("description", &m.description);
  r.str("type", &m.type);
  r.str("entry", &m.entry);
  r.strs("exports", &m.exports);
  r.str("license", &m.license);
  r.strs("authors", &m.authors);
  r.str("repository", &m.repository);
  r.strs("keywords", &m.keywords);
  r.strs("capabilities", &m.capabilities);
  r.str("capability_profile", &m.capability_profile);
  r.str("maturity", &m.maturity);
  if (!r.err.empty()) return "vorn.json: " + r.err;
  // Null or missing deps mean no dependencies. Unlike field names, dependency names are taken as
  // written, with their case.
  if (const json* deps = member(doc, "deps"); deps != nullptr && !deps->is_null()) {
    if (!deps->is_object()) return "vorn.json: cannot read deps of type " +
                                   std::string(deps->type_name());
    for (auto it = deps->begin(); it != deps->end(); ++it) {
      if (std::string err = readDep(it.value(), &m.deps[it.key()]); !err.empty()) {
        return "vorn.json: " + err;
      }
    }
  }
  *out = std::move(m);
  return "";
}

// Builds the document from `m` alone, so members that Manifest does not model are not carried over
// from an existing file. Empty fields are omitted, and the ordered JSON type keeps the members in
// the order of these calls. The result always goes to vorn.json, even if kelt.json was loaded.
std::string SaveManifest(const std::string& dir, Manifest* m) {
  ojson o = ojson::object();
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) o[k] = v;
  };
  auto putList = [&](const char* k, const std::vector<std::string>& v) {
    if (!v.empty()) o[k] = v;
  };
  put("name", m->name);
  put("version", m->version);
  put("description", m->description);
  put("type", m->type);
  put("entry", m->entry);
  putList("exports", m->exports);
  put("license", m->license);
  putList("authors", m->authors);
  put("repository", m->repository);
  putList("keywords", m->keywords);
  putList("capabilities", m->capabilities);
  put("capability_profile", m->capability_profile);
  put("maturity", m->maturity);
  if (!m->deps.empty()) {
    ojson deps = ojson::object();
    for (const auto& [name, spec] : m->deps) deps[name] = depJSON(spec);
    o["deps"] = std::move(deps);
  }
  return WriteFileAtomic((fs::path(dir) / "vorn.json").string(), encode(o), 0644);
}

std::string Init(const std::string& dir, std::string name) {
  // Without a name the last component of the directory is used: "/work/demo" gives "demo".
  if (name.empty()) name = fs::path(compile::CleanPath(dir)).filename().string();
  struct stat st;
  // lstat sees a dangling symlink as existing too, so Init refuses instead of letting the rename
  // replace the link.
  if (::lstat((fs::path(dir) / "vorn.json").c_str(), &st) == 0) return "vorn.json already exists";
  Manifest m;
  m.name = name;
  m.version = "0.1.0";
  return SaveManifest(dir, &m);
}

std::string LoadLock(const std::string& dir, Lockfile* out) {
  *out = Lockfile{};
  std::string path = (fs::path(dir) / "vorn.lock").string();
  struct stat st;
  // Only a missing file counts as an empty lock. Other stat failures go on to readFileText, which
  // reports the reason.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return "";
  std::string text;
  if (std::string err = readFileText(path, &text); !err.empty()) return err;
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return "vorn.lock: invalid JSON";
  if (!doc.is_object()) return "vorn.lock: cannot read " + std::string(doc.type_name()) +
                               " into a lock file";
  if (const json* v = member(doc, "version"); v != nullptr && !v->is_null()) {
    if (!v->is_number_integer()) return "vorn.lock: cannot read version of type " +
                                        std::string(v->type_name());
    out->version = v->get<int64_t>();
  }
  if (out->version == 0) out->version = 1;
  const json* pkgs = member(doc, "packages");
  // SaveLock writes null for an empty list, so null has to be accepted here.
  if (pkgs == nullptr || pkgs->is_null()) return "";
  if (!pkgs->is_array()) return "vorn.lock: cannot read packages of type " +
                                std::string(pkgs->type_name());
  for (const json& p : *pkgs) {
    if (!p.is_object()) return "vorn.lock: cannot read " + std::string(p.type_name()) +
                               " into a locked package";
    LockedPkg lp;
    Reader r{p, ""};
    r.str("name", &lp.name);
    r.str("source", &lp.source);
    r.str("version", &lp.version);
    r.str("sum", &lp.sum);
    r.str("dir", &lp.dir);
    if (!r.err.empty()) return "vorn.lock: " + r.err;
    out->packages.push_back(std::move(lp));
  }
  return "";
}

// Changes the caller's lock as well: it sets the version to 1 and sorts the packages by name, so
// the file does not depend on the order in which they were added.
std::string SaveLock(const std::string& dir, Lockfile* lock) {
  lock->version = 1;
  std::sort(lock->packages.begin(), lock->packages.end(),
            [](const LockedPkg& a, const LockedPkg& b) { return a.name < b.name; });
  ojson o = ojson::object();
  o["version"] = 1;
  if (lock->packages.empty()) {
    o["packages"] = nullptr;
  } else {
    ojson list = ojson::array();
    for (const LockedPkg& p : lock->packages) {
      ojson e = ojson::object();
      e["name"] = p.name;
      e["source"] = p.source;
      // Only the version may be left out; the other fields are written even when empty.
      if (!p.version.empty()) e["version"] = p.version;
      e["sum"] = p.sum;
      e["dir"] = p.dir;
      list.push_back(std::move(e));
    }
    o["packages"] = std::move(list);
  }
  return WriteFileAtomic((fs::path(dir) / "vorn.lock").string(), encode(o), 0644);
}

std::string DefaultCacheDir(std::string* out) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "$HOME is not defined";
  *out = (fs::path(home) / ".vorn" / "cache").string();
  return "";
}

// Requires a name that is a single path component. As in validateKeyName, the explicit length 3
// keeps the NUL byte in the searched set.
bool validPackageName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Turns the name of an archive entry into a path below `dest`, or returns an error. The checks
// compare path text and do not resolve symlinks. `*out` is set only on success.
std::string safeJoin(const std::string& dest, std::string_view nameIn, std::string* out) {
  const std::string q = runtime::QuoteString(nameIn);
  if (nameIn.empty()) return "empty archive path";
  std::string name(nameIn);
  // Done before the checks so that "..\x" is split and refused just like "../x". The messages
  // still quote the original name.
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.find('\0') != std::string::npos) return "illegal path (null byte): " + q;
  if (name[0] == '/') return "illegal absolute path in archive: " + q;
  if (name.size() >= 2 && name[1] == ':') return "illegal drive path in archive: " + q;
  std::vector<std::string> elems;
  size_t start = 0;
  // Splits at slashes. For "a/b", size 3, it takes "a" with start 0, then "b" with start 2, and
  // stops at start 4. Empty and "." elements are dropped, so "a/./b//c" gives a, b and c.
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    std::string e = name.substr(start, slash - start);
    // Any ".." element is refused, even in a name such as "a/../b" that would stay inside `dest`.
    if (e == "..") return "illegal path traversal in archive: " + q;
    if (!e.empty() && e != ".") elems.push_back(std::move(e));
    start = slash + 1;
  }
  if (elems.empty()) return "empty archive path after clean: " + q;
  std::string cleanDest = compile::CleanPath(dest);
  std::string target = cleanDest;
  for (const std::string& e : elems) target += "/" + e;
  target = compile::CleanPath(target);
  // The closing slash keeps a sibling with the same beginning out: without it "/tmp/pkg" would
  // pass as lying under "/tmp/pk". The root already ends in a slash and must not get a second one.
  const std::string prefix = cleanDest == "/" ? "/" : cleanDest + "/";
  if (target != cleanDest && !startsWith(target, prefix)) {
    return "illegal path escapes dest: " + q;
  }
  *out = target;
  return "";
}

// Looks for the script in three stages: the manifest's entry, then a list of usual names, then a
// lone script in the directory. A manifest that cannot be loaded is treated as absent. A declared
// entry is final: if it is outside or missing, that is an error and no other name is tried.
std::string FindPackageEntry(const std::string& dir, std::string* entry) {
  Manifest m;
  const bool haveManifest = LoadManifest(dir, &m).empty();
  if (haveManifest && !m.entry.empty()) {
    // An entry outside the package would run files that no lock hash covers.
    const std::string root = compile::CleanPath(dir);
    const std::string p = compile::CleanPath(root + "/" + m.entry);
    if (m.entry[0] == '/' || !startsWith(p, root == "/" ? root : root + "/")) {
      return "vorn.json entry " + runtime::QuoteString(m.entry) + " lies outside the package " + dir;
    }
    if (!isFile(p)) return "vorn.json entry " + runtime::QuoteString(m.entry) + " not found in " + dir;
    *entry = p;
    return "";
  }
  std::vector<std::string> names;
  if (haveManifest && !m.name.empty()) {
    // Names built from the manifest come before the general ones, so a package named "json" with
    // both json.vorn and lib.vorn starts from json.vorn.
    names = {m.name + ".vorn", "src/" + m.name + ".vorn", m.name + ".kelt",
             "src/" + m.name + ".kelt"};
  }
  const std::string last = fs::path(compile::CleanPath(dir)).filename().string();
  // The extension is the outer loop, so every .vorn name in this group is tried before any .kelt
  // name.
  for (const char* ext : {".vorn", ".kelt"}) {
    for (const std::string& n : {std::string("lib"), std::string("mod"), std::string("index"),
                                 last, std::string("src/lib"), std::string("src/mod")}) {
      names.push_back(n + ext);
    }
  }
  for (const std::string& n : names) {
    fs::path p = fs::path(dir) / n;
    if (isFile(p)) {
      *entry = compile::CleanPath(p.string());
      return "";
    }
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return "open " + dir + ": " + ec.message();
  std::string found;
  int count = 0;
  for (const fs::directory_entry& e : it) {
    std::string name = e.path().filename().string();
    if (e.is_directory(ec) || !(endsWith(name, ".vorn") || endsWith(name, ".kelt"))) continue;
    found = name;
    count++;
  }
  // Directory order is unspecified, so with two or more scripts the pick would be arbitrary; only
  // a single candidate is accepted.
  if (count == 1) {
    *entry = compile::CleanPath((fs::path(dir) / found).string());
    return "";
  }
  return "no package entry in " + dir + " (want lib.vorn)";
}

// Works on finished JSON text. These three characters can occur there only inside strings, so
// replacing them keeps the document valid, and a parser reads back the same values. Bytes of
// multi-byte UTF-8 characters never equal them.
std::string escapeHTMLInJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace vorn::pkgman
