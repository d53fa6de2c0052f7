// Installing a project's dependency tree into "vendor" and "vorn.lock": everything is
// staged first and swapped in only when every package installed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#include "compile/compiler.h"
#include "pkgman/internal.h"
#include "pkgman/pkgman.h"
#include "runtime/package_names.h"
#include "runtime/quote.h"

namespace vorn::pkgman {

namespace fs = std::filesystem;

namespace {

bool isReserved(const std::string& name) {
  // Allocated once and deliberately not freed, so the set stays usable even while static objects
  // are being destroyed at exit.
  static const auto* prelude = new std::set<std::string>{
      "Ok",     "os",     "Err",    "all",     "any",      "map",      "pop",      "int",
      "len",    "send",   "unit",   "push",    "recv",     "find",     "keys",     "args",
      "each",   "Error",  "close",  "group",   "slice",    "spawn",    "print",    "range",
      "filter", "reduce", "values", "concat",  "delete",   "channel",  "par_map",  "println",
      "parallel", "try_recv", "contains", "flat_map", "select_recv"};
  return prelude->count(name) != 0 || runtime::IsPackageName(name);
}

// Uses lstat, so a dangling link counts as existing.
bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Follows links, unlike `exists`: a link to a directory passes here.
bool isDirectory(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Best effort: errors are dropped, and a path that does not exist is no error. Callers use it both
// to clear leftovers and to clean up after a failure.
void removeAll(const std::string& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

std::string mkdirAll(const std::string& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return "mkdir " + p + ": " + ec.message();
  return "";
}

// Copies the bytes only. New files are created with mode 0644 less the umask, so executable bits
// are not carried over.
std::string copyFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return "open " + from + ": " + errnoText(errno);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    std::string e = "open " + to + ": " + errnoText(errno);
    ::close(in);
    return e;
  }
  std::string err;
  char buf[65536];
  while (err.empty()) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = "read " + from + ": " + errnoText(errno);
    if (n <= 0) break;
    err = writeAll(out, buf, static_cast<size_t>(n), to);
  }
  ::close(in);
  // Some file systems report a failed write only at close, so its result counts, unless an earlier
  // error is already held.
  if (::close(out) != 0 && err.empty()) err = "close " + to + ": " + errnoText(errno);
  return err;
}

// Copies the tree below `src`, with `rel` as the position reached so far (empty at the root). It
// stops at the first error and leaves the partial copy for the caller to remove.
std::string copyTree(const std::string& src, const std::string& dst, const std::string& rel) {
  const std::string from = rel.empty() ? src : src + "/" + rel;
  std::vector<std::string> names;
  if (std::string err = sortedNames(from, &names); !err.empty()) return err;
  if (std::string err = mkdirAll(rel.empty() ? dst : dst + "/" + rel); !err.empty()) return err;
  for (const std::string& n : names) {
    const std::string childRel = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    if (::lstat((src + "/" + childRel).c_str(), &st) != 0) {
      return "lstat " + src + "/" + childRel + ": " + errnoText(errno);
    }
    if (S_ISLNK(st.st_mode)) return "refusing symlink in package: " + childRel;
    if (S_ISDIR(st.st_mode)) {
      // HashDir leaves out the same directories. A package's own "vendor" is not needed, since its
      // dependencies are installed beside it from its manifest.
      if (n == ".git" || n == "vendor") continue;
      if (std::string err = copyTree(src, dst, childRel); !err.empty()) return err;
    } else if (S_ISREG(st.st_mode)) {
      if (std::string err = copyFile(src + "/" + childRel, dst + "/" + childRel); !err.empty()) {
        return err;
      }
    } else {
      // Reading a FIFO would block the installation; devices and sockets are no content.
      return "refusing special file in package: " + childRel;
    }
  }
  return "";
}

// Whether the cleaned `path` is `root` or lies below it.
bool within(const std::string& root, const std::string& path) {
  const std::string r = compile::CleanPath(root);
  const std::string p = compile::CleanPath(path);
  // The added slash makes the prefix end at a path element: "/a/bc" is not within "/a/b". The root
  // "/" already ends in one.
  return p == r || startsWith(p, r == "/" ? r : r + "/");
}

// State shared by all steps of one installation. `seen` maps each import name to the identity of
// its source, and `lock` gains packages in the order they are installed, a parent before its
// dependencies.
struct Run {
  std::string projectDir;
  std::string stage;
  Lockfile lock;
  std::map<std::string, std::string> seen;
};

std::string installOneInto(const std::string& projectDir, const std::string& vendorRoot,
                           const std::string& name, const DepSpec& spec, LockedPkg* out);

// One step of the dependency walk. `confine`, when set, is the installed copy of a git
// or URL package that (directly or through its path packages) declared this dependency:
// a path dependency must then stay inside it.
std::string walk(Run* run, const std::string& name, const DepSpec& specIn,
                 const std::string& baseDir, const std::string& confine) {
  if (!validPackageName(name)) return "invalid dependency name " + runtime::QuoteString(name);
  // Nested dependencies pass through here as well, so no package in the tree can take the name of
  // a built-in.
  if (isReserved(name)) {
    return runtime::QuoteString(name) + " is reserved (stdlib or prelude) — choose another import name";
  }
  // The confinement test and the identity below both work on the resolved spec, so that paths
  // written relative to different packages can be compared.
  DepSpec spec = ResolveDepPaths(specIn, baseDir);
  if (!confine.empty() && !spec.path.empty() && !within(confine, spec.path)) {
    return name + ": path dependency " + spec.path +
           " lies outside the package that declares it (a package from git or a URL may "
           "only use paths inside itself)";
  }
  const std::string id = depIdentity(spec);
  // All packages share one flat "vendor", so a name can have one source only. The same identity
  // again is already dealt with; "git:R@v1" against "git:R@v2" is a conflict.
  if (auto it = run->seen.find(name); it != run->seen.end()) {
    if (it->second == id) return "";
    return "dependency conflict: " + runtime::QuoteString(name) + " required as " + it->second +
           " and as " + id + " (pin one source)";
  }
  // Recorded before the package and its dependencies are handled. If a needs b and b needs a, the
  // second visit to a finds this entry and returns, which ends the cycle.
  run->seen[name] = id;
  LockedPkg locked;
  if (std::string err = installOneInto(run->projectDir, run->stage, name, spec, &locked);
      !err.empty()) {
    return name + ": " + err;
  }
  run->lock.packages.push_back(locked);
  const std::string installed = run->stage + "/" + name;
  Manifest m;
  // A package whose manifest does not load is treated as having no dependencies; it stays
  // installed and locked.
  if (!LoadManifest(installed, &m).empty()) return "";
  const bool isPath = !spec.path.empty();
  // Relative paths in a path package start from its original directory, where its neighbours are,
  // not from the staged copy. A git or URL package has just the staged copy to start from.
  const std::string nestedBase = isPath ? spec.path : installed;
  // A path package passes on the limit it was given, so a git package cannot get outside itself by
  // way of a path package of its own. A git or URL package sets a new limit at its own copy.
  const std::string nestedConfine = isPath ? confine : installed;
  for (const auto& [dep, depSpec] : m.deps) {
    if (std::string err = walk(run, dep, depSpec, nestedBase, nestedConfine); !err.empty()) {
      return err;
    }
  }
  return "";
}

// Fills `staging` from the first source that is set, in the order path, git, URL, and describes it
// in `source` for the lock. depIdentity must keep the same order, or the conflict check would
// compare something other than what is fetched.
std::string fetchInto(const std::string& projectDir, const std::string& name, const DepSpec& spec,
                      const std::string& staging, std::string* source) {
  if (!spec.path.empty()) {
    std::string p = spec.path[0] == '/' ? spec.path : projectDir + "/" + spec.path;
    p = compile::CleanPath(p);
    if (!isDirectory(p)) return "path dep " + runtime::QuoteString(name) + " not a directory: " + p;
    if (std::string err = copyDir(p, staging); !err.empty()) return err;
    // Inside the project the source is recorded relative to it, which keeps the lock the same
    // wherever the project lies: with the project at /p, /p/libs/x gives "path:libs/x". A result
    // that starts with ".." or is empty falls back to the absolute path.
    std::error_code ec;
    fs::path rel = fs::relative(p, projectDir, ec);
    const std::string r = rel.string();
    *source = !ec && !r.empty() && !startsWith(r, "..") ? "path:" + r : "path:" + p;
    return "";
  }
  std::string cache;
  if (!spec.git.empty()) {
    if (std::string err = DefaultCacheDir(&cache); !err.empty()) return err;
    // The ref is part of the hashed key, so two tags of one repository have separate cache
    // entries.
    const std::string clone =
        cache + "/git/" + shortHash(spec.git + "@" + spec.tag + spec.branch);
    // Only a clone of a tag is reused, as tags are expected to stay put. A branch or the default
    // branch may have moved and is cloned afresh on each installation.
    const bool reuse = exists(clone + "/.git") && !spec.tag.empty() && spec.branch.empty();
    if (!reuse) {
      // Clone beside the cache entry and rename, so that a failed clone never stands in
      // the cache as a complete one.
      removeAll(clone);
      if (std::string err = mkdirAll(cache + "/git"); !err.empty()) return err;
      // The temporary directory lies in the same cache directory as the final entry, so the rename
      // stays within one file system. mkdtemp replaces the X's in place.
      std::string tmp = clone + ".tmp-XXXXXX";
      if (::mkdtemp(tmp.data()) == nullptr) return "mkdir " + tmp + ": " + errnoText(errno);
      std::string err = gitClone(spec.git, tmp + "/c", spec.tag, spec.branch);
      if (err.empty() && ::rename((tmp + "/c").c_str(), clone.c_str()) != 0) {
        err = "rename " + clone + ": " + errnoText(errno);
      }
      // Runs before the error is looked at, so the temporary directory goes on success and failure
      // alike.
      removeAll(tmp);
      if (!err.empty()) return err;
    }
    if (std::string err = copyDir(clone, staging); !err.empty()) return err;
    // The copy already leaves out a ".git" directory; this also removes a plain file of that name.
    removeAll(staging + "/.git");
    *source = "git:" + spec.git;
    if (!spec.tag.empty()) {
      *source += "@" + spec.tag;
    } else if (!spec.branch.empty()) {
      *source += "@" + spec.branch;
    }
    return "";
  }
  if (!spec.url.empty()) {
    if (std::string err = DefaultCacheDir(&cache); !err.empty()) return err;
    const std::string file = cache + "/url/" + shortHash(spec.url) + extOf(spec.url);
    // A URL is downloaded once; later installations use the cached file for as long as it exists.
    if (!exists(file)) {
      if (std::string err = mkdirAll(cache + "/url"); !err.empty()) return err;
      if (std::string err = download(spec.url, file); !err.empty()) return err;
    }
    if (std::string err = extractArchive(file, staging); !err.empty()) return err;
    *source = "url:" + spec.url;
    return "";
  }
  return "empty dependency spec for " + runtime::QuoteString(name) + " (use path, git, url, or " +
         DefaultGitHost() + "/org/repo@tag)";
}

// Installs one package as `vendorRoot`/`name`: fetch into a private staging directory, hash, check
// entry and version, then move into place. `dest` is not touched until all checks have passed, and
// `out` is set only on success.
std::string installOneInto(const std::string& projectDir, const std::string& vendorRoot,
                           const std::string& name, const DepSpec& spec, LockedPkg* out) {
  if (!validPackageName(name)) return "invalid dependency name " + runtime::QuoteString(name);
  if (std::string err = mkdirAll(vendorRoot); !err.empty()) return err;
  // Staging sits under `vendorRoot` so that the final move can be a plain rename. The hashed
  // process id keeps two processes apart.
  const std::string staging =
      vendorRoot + "/.staging-" + name + "-" + shortHash(std::to_string(::getpid()));
  removeAll(staging);
  if (std::string err = mkdirAll(staging); !err.empty()) return err;
  // Removes the staging directory on every return. After a successful rename there is nothing left
  // at that path, and the removal does nothing.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { removeAll(dir); }
  } cleanup{staging};

  // The version asked for in the spec goes into the lock, with the tag as second choice; the
  // manifest may replace it below.
  std::string version = !spec.version.empty() ? spec.version : spec.tag;
  std::string source;
  if (std::string err = fetchInto(projectDir, name, spec, staging, &source); !err.empty()) {
    return err;
  }
  std::string sum;
  if (std::string err = HashDir(staging, &sum); !err.empty()) return err;
  std::string entry;
  // The entry itself is not used here; the call makes a package without one fail before it is
  // moved into place.
  if (std::string err = FindPackageEntry(staging, &entry); !err.empty()) return err;
  Manifest m;
  if (LoadManifest(staging, &m).empty()) {
    if (!m.version.empty()) {
      const std::string c = trim(spec.version);
      // The manifest's version is tested only against a constraint in the spec. A tag is not
      // compared with it.
      if (!c.empty() && looksLikeVersionConstraint(c) && !MatchConstraint(m.version, c)) {
        return "package " + runtime::QuoteString(name) + " version " + m.version +
               " does not satisfy constraint " + c;
      }
      // The lock should name a definite version, so a range or a blank gives way to the
      // manifest's: "^1.2" with a manifest at 1.4.0 is recorded as "1.4.0". A tag such as "v1.4"
      // stays as written.
      if (version.empty() || startsWith(version, "^") || startsWith(version, "~") ||
          startsWith(version, ">=")) {
        version = m.version;
      }
    }
  }
  const std::string dest = vendorRoot + "/" + name;
  // Renaming a directory onto one that is not empty fails, so the old one has to go first.
  removeAll(dest);
  if (::rename(staging.c_str(), dest.c_str()) != 0) {
    // When the rename is not possible the tree is copied, and `cleanup` then removes the staged
    // original.
    if (std::string err = copyDir(staging, dest); !err.empty()) return err;
  }
  *out = LockedPkg{name, source, version, sum, "vendor/" + name};
  return "";
}

}  // namespace

std::string copyDir(const std::string& src, const std::string& dst) {
  struct stat st;
  if (::lstat(src.c_str(), &st) != 0) return "lstat " + src + ": " + errnoText(errno);
  // copyTree examines the entries below the root but not the root, so a link there has to be
  // refused here.
  if (S_ISLNK(st.st_mode)) return "refusing symlink in package: .";
  return copyTree(src, dst, "");
}

// Reduces a spec to the text by which `walk` decides whether two requirements mean the same
// source. A tag goes before a branch, as in gitClone, and with neither the ref is "HEAD":
// repository R at tag v1 gives "git:R@v1".
std::string depIdentity(const DepSpec& spec) {
  if (!spec.path.empty()) return "path:" + compile::CleanPath(spec.path);
  if (!spec.git.empty()) {
    std::string ref = !spec.tag.empty() ? spec.tag : !spec.branch.empty() ? spec.branch : "HEAD";
    return "git:" + spec.git + "@" + ref;
  }
  if (!spec.url.empty()) return "url:" + spec.url;
  return "empty";
}

namespace {

// The project's manifest as it stood before a change, to put back when the change fails.
struct ManifestBackup {
  bool existed = false;
  std::string text;
};

// Undoes SaveManifest: the old text is written back, or the file is removed if there was none. The
// result is not reported, since the caller is already returning the first error.
void restoreManifest(const std::string& projectDir, const ManifestBackup& b) {
  const std::string path = projectDir + "/vorn.json";
  if (b.existed) {
    WriteFileAtomic(path, b.text, 0644);
  } else {
    ::unlink(path.c_str());
  }
}

// Installs the dependencies of `m` into a staging directory and swaps it in as "vendor",
// then saves the lock file. With `newManifest` set, `m` becomes the project's manifest
// too, written only once every dependency installed, and put back as it was when the
// swap or the lock fails: a failed change leaves the project as it was.
std::string installManifest(const std::string& projectDir, const Manifest& m, bool newManifest,
                            Lockfile* out) {
  Run run;
  run.projectDir = projectDir;
  // The stage lies in the project directory, beside "vendor", so that the swap is a rename within
  // one file system. What an interrupted run left there is cleared first, or it would end up in
  // the new "vendor".
  run.stage = projectDir + "/.vorn-vendor-stage";
  removeAll(run.stage);
  if (std::string err = mkdirAll(run.stage); !err.empty()) return err;
  // The project's own dependencies start with no confinement, so their paths may lead outside the
  // project. With no dependencies at all the stage stays empty, and an empty "vendor" replaces the
  // old one.
  for (const auto& [name, spec] : m.deps) {
    if (std::string err = walk(&run, name, spec, projectDir, ""); !err.empty()) {
      removeAll(run.stage);
      return err;
    }
  }
  ManifestBackup oldManifest;
  if (newManifest) {
    // The old text has to be read before SaveManifest overwrites it.
    oldManifest.existed =
        readFileText(projectDir + "/vorn.json", &oldManifest.text).empty();
    // SaveManifest takes a pointer to a manifest it may change, while `m` is const here.
    Manifest copy = m;
    if (std::string err = SaveManifest(projectDir, &copy); !err.empty()) {
      removeAll(run.stage);
      return err;
    }
  }
  auto undoManifest = [&] {
    if (newManifest) restoreManifest(projectDir, oldManifest);
  };
  const std::string vendor = projectDir + "/vendor";
  const std::string backup = projectDir + "/.vorn-vendor-bak";
  // An old backup would make the rename below fail, because a directory cannot be renamed onto one
  // that is not empty.
  removeAll(backup);
  const bool hadVendor = exists(vendor);
  if (hadVendor && ::rename(vendor.c_str(), backup.c_str()) != 0) {
    std::string err = "vendor swap (backup): " + errnoText(errno);
    removeAll(run.stage);
    undoManifest();
    return err;
  }
  if (::rename(run.stage.c_str(), vendor.c_str()) != 0) {
    std::string err = "vendor swap: " + errnoText(errno);
    // The old "vendor" is at the backup path at this point; moving it back restores the state
    // before the swap.
    if (hadVendor) ::rename(backup.c_str(), vendor.c_str());
    removeAll(run.stage);
    undoManifest();
    return err;
  }
  if (std::string err = SaveLock(projectDir, &run.lock); !err.empty()) {
    // The new "vendor" is in place already, so it must be removed before the backup can return to
    // its name. Keeping it would leave packages on disk that the lock does not describe.
    removeAll(vendor);
    if (hadVendor) ::rename(backup.c_str(), vendor.c_str());
    undoManifest();
    return err;
  }
  // The backup is given up only after the lock is saved, as every earlier failure still needs it.
  removeAll(backup);
  if (out != nullptr) *out = run.lock;
  return "";
}

}  // namespace

// Installs from the manifest as it stands, without rewriting it. `out` may be null, and is filled
// only when the whole installation succeeded.
std::string InstallAll(const std::string& projectDir, Lockfile* out) {
  Manifest m;
  if (std::string err = LoadManifest(projectDir, &m); !err.empty()) {
    return "no vorn.json — run: vorn init (" + err + ")";
  }
  return installManifest(projectDir, m, false, out);
}

std::string AddDepPathVersion(const std::string& projectDir, const std::string& name,
                              const std::string& pathSpec, const std::string& version) {
  Manifest m;
  if (!LoadManifest(projectDir, &m).empty()) {
    // A project without a manifest gets the one `init` would write, with the dependency.
    struct stat st;
    // A manifest that is there but did not load ends the operation here; going on would replace
    // the user's file with a fresh one.
    if (::lstat((projectDir + "/vorn.json").c_str(), &st) == 0) return "vorn.json already exists";
    m = Manifest{};
    // The last element of the project path serves as the name: "/work/app" gives "app".
    m.name = fs::path(compile::CleanPath(projectDir)).filename().string();
    m.version = "0.1.0";
  }
  if (name.empty()) return "dependency name required";
  if (!validPackageName(name)) return "invalid dependency name " + runtime::QuoteString(name);
  DepSpec spec = ParseDepString(pathSpec);
  // An explicit version overrides one found in the spec; an empty one leaves the spec as parsed.
  if (!version.empty()) spec.version = version;
  // An existing dependency of the same name is replaced. The change is in memory only until
  // installManifest has staged every package.
  m.deps[name] = spec;
  return installManifest(projectDir, m, true, nullptr);
}

std::string AddDep(const std::string& projectDir, const std::string& name,
                   const std::string& specStr) {
  return AddDepPathVersion(projectDir, name, specStr, "");
}

}  // namespace vorn::pkgman
