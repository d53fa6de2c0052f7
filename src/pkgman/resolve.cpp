// Finding an installed package: the local search path, the project manifest's path
// dependencies, then a fetch from a git host for names shaped like a repository path.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "pkgman/internal.h"
#include "pkgman/pkgman.h"
#include "pkgman/registry.h"
#include "runtime/quote.h"
#include "stdlib/common/secrets.h"

namespace vorn::pkgman {

namespace fs = std::filesystem;

namespace {

// A missing or unreadable path simply counts as no directory: the error_code overload returns
// false instead of throwing.
bool isDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::string notFound(const std::string& name) {
  return "package " + runtime::QuoteString(name) + " not found (run: vorn registry install " + name + ")";
}

// Step 1 of resolution: the first search-path directory holding `name` with an entry.
bool searchInstalled(const std::string& projectDir, const std::string& name, Installed* r) {
  // The first hit wins, but a directory without a usable entry does not end the search, so a
  // broken copy in vendor can be passed over for a good one further down the list.
  // FindPackageEntry signals success with an empty string.
  for (const std::string& d : ResolveSearchPaths(projectDir)) {
    fs::path dir = fs::path(d) / name;
    if (isDir(dir) && FindPackageEntry(dir.string(), &r->entry).empty()) {
      r->dir = dir.string();
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> ResolveSearchPaths(const std::string& projectDir) {
  std::vector<std::string> out;
  // The order of this list is the precedence: vendor, then VORN_PATH from left to right, then
  // packages. Because searchInstalled stops at its first hit, reordering changes which copy of a
  // package is used.
  out.push_back((fs::path(projectDir) / "vendor").string());
  if (const char* vp = std::getenv("VORN_PATH")) {
    std::string_view rest = vp;
    while (true) {
      // Empty segments are dropped, so "a::b:" yields "a" and "b". On the last segment colon is
      // npos, which makes substr take the whole rest and then ends the loop.
      size_t colon = rest.find(':');
      std::string_view part = rest.substr(0, colon);
      if (!part.empty()) out.emplace_back(part);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  out.push_back((fs::path(projectDir) / "packages").string());
  return out;
}

// Works from local to remote, so a fetch is tried only when neither the search path nor the
// manifest settles the name. On success dir and entry are set and err is empty; on failure err is
// set and entry is empty.
Installed FindInstalledPackage(const std::string& projectDir, const std::string& name,
                               bool autoFetch) {
  Installed r;
  // The name becomes a directory under every search path: refuse anything that could
  // step out of it ("..", absolute paths, backslashes, control characters).
  if (!compile::ValidPackageName(name)) {
    r.err = "invalid package name " + runtime::QuoteString(name);
    return r;
  }
  if (searchInstalled(projectDir, name, &r)) return r;
  Manifest m;
  // A manifest that cannot be loaded is not an error at this point; the lookup just moves on to
  // fetching.
  if (LoadManifest(projectDir, &m).empty()) {
    auto it = m.deps.find(name);
    if (it != m.deps.end() && !it->second.path.empty()) {
      std::string path = it->second.path;
      // A relative path is taken from the project directory, not from the working directory of the
      // process: project "/p" with path "../lib" becomes "/p/../lib" before cleaning.
      if (path[0] != '/') path = compile::CleanPath(projectDir + "/" + path);
      // A declared path dependency is final. If its directory or entry is missing, the error goes
      // back to the caller and nothing is fetched in its place.
      if (!isDir(path)) {
        r.err = "declared dependency " + runtime::QuoteString(name) + " path does not exist: " + path;
        return r;
      }
      if (std::string err = FindPackageEntry(path, &r.entry); !err.empty()) {
        r.entry.clear();
        r.err = "declared dependency " + runtime::QuoteString(name) + " has no valid package entry: " + err;
        return r;
      }
      r.dir = path;
      return r;
    }
  }
  const char* noFetch = std::getenv("VORN_NO_AUTO_FETCH");
  // Just the exact value "1" switches fetching off. It overrides the caller's argument and covers
  // both the git and the registry step.
  if (noFetch != nullptr && std::string_view(noFetch) == "1") autoFetch = false;
  if (autoFetch &&
      name.find('/') != std::string::npos && name.find('.') != std::string::npos) {
    std::string fetchErr;
    // The fetched package sits in vendor under its last path segment, so "host.tld/owner/repo/sub"
    // is looked up as "sub". A failed fetch is not reported; control falls through to the
    // registry.
    if (AutoFetchFromGit(projectDir, name, &fetchErr) &&
        searchInstalled(projectDir, name.substr(name.rfind('/') + 1), &r)) {
      return r;
    }
  }
  if (autoFetch) {
    std::string fetchErr;
    if (AutoFetchFromRegistry(projectDir, name, &fetchErr) &&
        searchInstalled(projectDir, name, &r)) {
      return r;
    }
  }
  r.entry.clear();
  r.err = notFound(name);
  return r;
}

// Works in two stages: clone the repository into the user's cache, then copy the wanted directory
// from there into the project's vendor directory. Both stages build under a temporary name and
// rename at the end.
bool AutoFetchFromGit(const std::string& projectDir, const std::string& importPath,
                      std::string* err) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t slash = importPath.find('/', start);
    parts.push_back(importPath.substr(start, slash == std::string::npos ? slash : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  const std::string invalid = "invalid git import path: " + importPath;
  // Host, owner and repository are the minimum. The last segment is checked here because it
  // becomes the directory name in vendor.
  if (parts.size() < 3 || !validPackageName(parts.back())) {
    *err = invalid;
    return false;
  }
  // Segments after the third select a directory inside the clone. Empty, "." and ".." segments are
  // refused so that the copy source stays below the clone directory.
  for (size_t i = 3; i < parts.size(); i++) {
    if (parts[i] == ".." || parts[i].empty() || parts[i] == ".") {
      *err = invalid;
      return false;
    }
  }
  const std::string& host = parts[0];
  const std::string& owner = parts[1];
  std::string repo = parts[2];
  std::string ref;
  if (size_t at = repo.find('@'); at != std::string::npos && at >= 1) {
    ref = repo.substr(at + 1);
    repo = repo.substr(0, at);
  }
  // Host and owner become parts of paths and of the clone URL: refuse what would step
  // out of them.
  for (const std::string& p : {host, owner, repo}) {
    if (!validPackageName(p)) {
      *err = invalid;
      return false;
    }
  }
  const std::string cloneURL = "https://" + host + "/" + owner + "/" + repo + ".git";
  const std::string dest = (fs::path(projectDir) / "vendor" / parts.back()).string();
  if (isDir(dest)) return true;
  std::string cache;
  if (std::string e = DefaultCacheDir(&cache); !e.empty()) {
    *err = e;
    return false;
  }
  const std::string cloneDir = (fs::path(cache) / "git" / (host + "_" + owner + "_" + repo)).string();
  std::error_code ec;
  if (!fs::exists(cloneDir, ec)) {
    // Clone beside the cache entry and rename, so that a failed clone leaves nothing that
    // a later run would take for a complete one.
    fs::create_directories(fs::path(cloneDir).parent_path(), ec);
    std::string tmp = cloneDir + ".tmp-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in the string itself, so tmp holds the real name
    // afterwards. The clone goes into the child "c", which is moved out before the wrapper
    // directory is removed.
    if (::mkdtemp(tmp.data()) == nullptr) {
      *err = "create temp dir for " + cloneDir + ": " + errnoText(errno);
      return false;
    }
    if (std::string e = gitClone(cloneURL, tmp + "/c", ref, ""); !e.empty()) {
      fs::remove_all(tmp, ec);
      *err = "git clone " + cloneURL + ": " + e;
      return false;
    }
    fs::rename(tmp + "/c", cloneDir, ec);
    fs::remove_all(tmp, ec);
    if (ec && !fs::exists(cloneDir)) {
      *err = "rename " + cloneDir + ": " + ec.message();
      return false;
    }
  }
  fs::path src = cloneDir;
  for (size_t i = 3; i < parts.size(); i++) src /= parts[i];
  // Staging inside vendor keeps the final rename within one directory, so a half-copied package
  // never appears under its real name. mkdtemp creates the directory with mode 0700, which is why
  // it is opened to 0755 after the rename.
  std::string stage = (fs::path(projectDir) / "vendor" / (".fetch-" + parts.back() + "-XXXXXX")).string();
  fs::create_directories(fs::path(stage).parent_path(), ec);
  if (::mkdtemp(stage.data()) == nullptr) {
    *err = "create temp dir in vendor: " + errnoText(errno);
    return false;
  }
  if (std::string e = copyDir(src.string(), stage); !e.empty()) {
    fs::remove_all(stage, ec);
    *err = e;
    return false;
  }
  fs::rename(stage, dest, ec);
  if (ec) {
    fs::remove_all(stage, ec);
    *err = "rename " + dest + ": " + ec.message();
    return false;
  }
  ::chmod(dest.c_str(), 0755);
  std::fprintf(stderr, "auto-installed %s from %s\n", parts.back().c_str(),
               stdlib::redactURL(cloneURL).c_str());
  return true;
}

}  // namespace vorn::pkgman
