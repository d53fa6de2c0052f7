// Finding an installed package: the local search path, then the project manifest's path
// dependencies. A package that is not there is reported, never fetched.
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "pkgman/pkgman.h"

namespace vorn::pkgman {

namespace fs = std::filesystem;

namespace {

bool isDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::string notFound(const std::string& name) {
  return "package " + diag::Quote(name) + " not found (run: vorn registry install " + name + ")";
}

}  // namespace

std::vector<std::string> ResolveSearchPaths(const std::string& projectDir) {
  std::vector<std::string> out;
  out.push_back((fs::path(projectDir) / "vendor").string());
  if (const char* vp = std::getenv("VORN_PATH")) {
    std::string_view rest = vp;
    while (true) {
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

Installed FindInstalledPackage(const std::string& projectDir, const std::string& name) {
  Installed r;
  // The name becomes a directory under every search path: refuse anything that could
  // step out of it ("..", absolute paths, backslashes, control characters).
  if (!compile::ValidPackageName(name)) {
    r.err = "invalid package name " + diag::Quote(name);
    return r;
  }
  std::string err;
  for (const std::string& d : ResolveSearchPaths(projectDir)) {
    fs::path dir = fs::path(d) / name;
    if (isDir(dir) && FindPackageEntry(dir.string(), &r.entry, &err)) {
      r.dir = dir.string();
      return r;
    }
  }
  Manifest m;
  if (LoadManifest(projectDir, &m, &err)) {
    auto it = m.deps.find(name);
    if (it != m.deps.end() && !it->second.path.empty()) {
      std::string path = it->second.path;
      if (path[0] != '/') path = compile::CleanPath(projectDir + "/" + path);
      if (!isDir(path)) {
        r.err = "declared dependency " + diag::Quote(name) + " path does not exist: " + path;
        return r;
      }
      if (!FindPackageEntry(path, &r.entry, &err)) {
        r.entry.clear();
        r.err = "declared dependency " + diag::Quote(name) + " has no valid package entry: " + err;
        return r;
      }
      r.dir = path;
      return r;
    }
  }
  r.entry.clear();
  r.err = notFound(name);
  return r;
}

}  // namespace vorn::pkgman
