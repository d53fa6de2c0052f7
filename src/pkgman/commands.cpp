// The operations behind `init`, `get`, `install`, `list` and `mod pack`; each prints its
// results on standard output and returns its failure.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "pkgman/internal.h"
#include "pkgman/pkgman.h"

namespace vorn::pkgman {

namespace fs = std::filesystem;

namespace {

// Hands back a given directory exactly as it came, unchecked; an empty one becomes the current
// working directory. Success is the empty string, and on failure `out` keeps its old value.
std::string resolveDir(const std::string& dir, std::string* out) {
  if (!dir.empty()) {
    *out = dir;
    return "";
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return "getwd: " + ec.message();
  *out = cwd.string();
  return "";
}

void print(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

std::string deriveName(std::string s) {
  if (endsWith(s, "/")) s.pop_back();
  if (endsWith(s, ".git")) s.resize(s.size() - 4);
  // An "@" in first position is part of the name, not the start of a version: "@scope/x" stays
  // whole, while "@scope/x@v2" is cut at its second "@".
  if (size_t at = s.rfind('@'); at != std::string::npos && s.find('@', 1) != std::string::npos) {
    s.resize(at);
  }
  std::string last = s.substr(s.rfind('/') == std::string::npos ? 0 : s.rfind('/') + 1);
  if (endsWith(last, ".vorn")) last.resize(last.size() - 5);
  // Specs such as "../" leave no usable element, so a fixed name stands in.
  if (last.empty() || last == "." || last == "..") return "dep";
  for (char& c : last) {
    if (c == '-') c = '_';
  }
  return last;
}

}  // namespace

std::string PkgInit(const std::string& dirIn, const std::string& name) {
  std::string dir;
  (void)resolveDir(dirIn, &dir);
  return Init(dir, name);
}

std::string PkgGet(const std::string& dirIn, const std::string& nameIn, const std::string& source) {
  std::string dir;
  if (std::string err = resolveDir(dirIn, &dir); !err.empty()) return err;
  std::string name = nameIn;
  std::string spec = source;
  // With one argument, that argument is the spec and the name is derived from it.
  if (spec.empty()) {
    spec = name;
    name = deriveName(spec);
  }
  return AddDep(dir, name, spec);
}

std::string PkgInstall(const std::string& dirIn) {
  std::string dir;
  if (std::string err = resolveDir(dirIn, &dir); !err.empty()) return err;
  Lockfile lock;
  if (std::string err = InstallAll(dir, &lock); !err.empty()) return err;
  // The count covers the whole dependency tree, since nested packages are put in the lock as well.
  print("installed " + std::to_string(lock.packages.size()) + " package(s)\n");
  for (const LockedPkg& p : lock.packages) {
    // Twenty characters hold the "sha256:" prefix and the first 13 hex digits.
    print("  " + p.name + "  " + p.dir + "  " + p.sum.substr(0, 20) + "…\n");
  }
  return "";
}

std::string PkgList(const std::string& dirIn) {
  std::string dir;
  if (std::string err = resolveDir(dirIn, &dir); !err.empty()) return err;
  Manifest m;
  if (std::string err = LoadManifest(dir, &m); !err.empty()) return err;
  Lockfile lock;
  // A lock that cannot be loaded counts as empty, so the listing still works and shows each
  // dependency as not installed.
  if (!LoadLock(dir, &lock).empty()) lock = Lockfile{};
  if (m.deps.empty()) {
    print("(no dependencies)\n");
    return "";
  }
  for (const auto& [name, spec] : m.deps) {
    const LockedPkg* found = nullptr;
    for (const LockedPkg& p : lock.packages) {
      if (p.name == name) found = &p;
    }
    if (found != nullptr) {
      print(name + "\t" + found->source + "\t" + found->dir + "\n");
    } else {
      print(name + "\t(not installed — run vorn install)\n");
    }
  }
  return "";
}

std::string ModPack(const std::string& dirIn, const std::string& outIn) {
  std::string dir;
  (void)resolveDir(dirIn, &dir);
  ValidateReport r;
  if (std::string err = ValidatePackage(dir, &r); !err.empty()) return err;
  std::string out = outIn;
  // The report's name and version make up the default file name: "util" without a version gives
  // "util-0.0.0.vornpkg.zip", relative to the working directory rather than to the package.
  if (out.empty()) out = r.Name + "-" + (r.Version.empty() ? "0.0.0" : r.Version) + ".vornpkg.zip";
  if (std::string err = PackArchive(dir, out); !err.empty()) return err;
  std::error_code ec;
  fs::path abs = fs::absolute(out, ec);
  print("packed " + (ec ? out : abs.string()) + "\n");
  return "";
}

}  // namespace vorn::pkgman
