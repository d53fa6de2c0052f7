// `outdated` and `upgrade`: locked packages against the registry's newest versions.
#include <cstdio>
#include <filesystem>
#include <map>

#include "pkgman/internal.h"
#include "pkgman/pkgman.h"
#include "pkgman/registry.h"

namespace vorn::pkgman {

namespace {

void out(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// Reduces the index to one version per name. Replacing only on a strictly greater version means
// that the first of several equal entries is kept.
std::map<std::string, std::string> newestVersions(const RegistryIndex& idx) {
  std::map<std::string, std::string> newest;
  for (const RegistryPackage& p : idx.Packages) {
    auto it = newest.find(p.Name);
    if (it == newest.end() || compareVersionStrings(p.Version, it->second) > 0) {
      newest[p.Name] = p.Version;
    }
  }
  return newest;
}

// A package came from the registry when it is locked as the path dependency on its own
// directory in "vendor", which is how `registry install` records it.
bool fromRegistry(const LockedPkg& p) { return p.source == "path:vendor/" + p.name; }

}  // namespace

// Reads up to three numeric parts, and whatever is absent or not a number stays 0. "v1.10.3-rc1"
// gives {1, 10, 3} and "1.2" gives {1, 2, 0}.
std::array<int64_t, 3> parseVer(std::string_view s) {
  std::array<int64_t, 3> v{0, 0, 0};
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  for (int i = 0; i < 3; i++) {
    size_t dot = i < 2 ? s.find('.') : std::string_view::npos;
    std::string_view part = s.substr(0, dot);
    // Cutting at the first dash drops a pre-release suffix, so "1.2.3-rc1" and "1.2.3" compare as
    // equal.
    part = part.substr(0, part.find('-'));
    size_t k = 0;
    bool neg = false;
    if (k < part.size() && (part[k] == '+' || part[k] == '-')) neg = part[k++] == '-';
    int64_t n = 0;
    bool any = false;
    // The bound on n prevents overflow: a value below 2^58, times ten plus a digit, still fits in
    // int64_t. Further digits of an overlong number are ignored.
    for (; k < part.size() && part[k] >= '0' && part[k] <= '9' && n < (int64_t{1} << 58); k++) {
      n = n * 10 + (part[k] - '0');
      any = true;
    }
    if (any) v[i] = neg ? -n : n;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return v;
}

// Arrays compare element by element as numbers, so "1.10.0" ranks above "1.9.0", which a plain
// string comparison would get wrong.
int compareVersionStrings(std::string_view a, std::string_view b) {
  auto x = parseVer(a);
  auto y = parseVer(b);
  if (x < y) return -1;
  return x == y ? 0 : 1;
}

// Read-only report that changes neither the lock nor the installed packages. Unlike
// UpgradePackages, it looks at locked packages from every source, as long as their name is in the
// index.
std::string PkgOutdated(const std::string& dir) {
  Lockfile lock;
  if (!LoadLock(dir, &lock).empty() || lock.packages.empty()) {
    out("(no installed packages)\n");
    return "";
  }
  RegistryIndex idx;
  if (std::string err = FetchIndex(RegistryURL(), &idx); !err.empty()) return "registry: " + err;
  std::map<std::string, std::string> newest;
  for (const RegistryPackage& p : idx.Packages) {
    auto it = newest.find(p.Name);
    if (it == newest.end() || VersionGreater(p.Version, it->second)) newest[p.Name] = p.Version;
  }
  bool printed = false;
  for (const LockedPkg& p : lock.packages) {
    // Without a locked version there is nothing to compare, so the package is left out of the
    // report.
    if (p.version.empty()) continue;
    auto it = newest.find(p.name);
    // Skips names the registry does not have, equal versions, and locked versions that are already
    // ahead of the registry.
    if (it == newest.end() || it->second == p.version || !VersionGreater(it->second, p.version)) {
      continue;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%-20s ", p.name.c_str());
    out(buf + p.version + " → " + StripControl(it->second) + "\n");
    printed = true;
  }
  if (!printed) out("all packages up to date\n");
  return "";
}

// Collects the candidates first, prints the plan, then reinstalls them one at a time and saves the
// lock once at the end. An empty result means success; a failed package does not stop the ones
// after it.
std::string UpgradePackages(const std::string& projectDir) {
  Lockfile lock;
  std::error_code ec;
  if (!std::filesystem::exists(projectDir + "/vorn.lock", ec)) {
    return "no vorn.lock found — run vorn install first";
  }
  if (std::string err = LoadLock(projectDir, &lock); !err.empty()) return "parse vorn.lock: " + err;
  if (lock.packages.empty()) {
    out("no packages to upgrade\n");
    return "";
  }
  const std::string base = RegistryURL();
  out("checking " + base + " for updates ...\n");
  RegistryIndex idx;
  if (std::string err = FetchIndex(base, &idx); !err.empty()) return "fetch registry: " + err;
  const std::map<std::string, std::string> newest = newestVersions(idx);
  struct Candidate {
    // An index into lock.packages, so the upgrade loop can update that lock entry in place. The
    // list must not be reordered or shortened between collecting and upgrading.
    size_t at;
    std::string from;
    std::string to;
  };
  std::vector<Candidate> cands;
  for (size_t i = 0; i < lock.packages.size(); i++) {
    const LockedPkg& p = lock.packages[i];
    // Packages from git or from other paths are left alone, even if the registry has a newer
    // package of the same name.
    if (!fromRegistry(p)) continue;
    auto it = newest.find(p.name);
    if (it != newest.end() && compareVersionStrings(it->second, p.version) > 0) {
      cands.push_back({i, p.version, it->second});
    }
  }
  char buf[64];
  if (cands.empty()) {
    out("all packages are up to date\n");
    for (const LockedPkg& p : lock.packages) {
      // Names are padded to 16 columns, and snprintf cuts very long ones to fit the buffer instead
      // of overrunning it.
      std::snprintf(buf, sizeof buf, "  %-16s ", p.name.c_str());
      out(buf + p.version + " (current)\n");
    }
    return "";
  }
  out("\n" + std::to_string(cands.size()) + " package(s) to upgrade:\n");
  for (const Candidate& c : cands) {
    std::snprintf(buf, sizeof buf, "  %-16s ", lock.packages[c.at].name.c_str());
    out(buf + c.from + " → " + StripControl(c.to) + "\n");
  }
  out("\n");
  int failed = 0;
  for (const Candidate& c : cands) {
    LockedPkg& p = lock.packages[c.at];
    out("upgrading " + p.name + " ...\n");
    // Stdout is buffered, so without this flush the progress line could show up after the
    // install's own messages on stderr.
    std::fflush(stdout);
    std::string err = RegistryInstall(projectDir, p.name);
    if (err.empty()) {
      // Keep the lock in step with the reinstalled directory so the next run passes
      // the lock check.
      Manifest m;
      err = LoadManifest(projectDir, &m);
      // The lock entry's version changes only after the install, the manifest read and the hash
      // have all succeeded. If one of them fails, the old version stays in the lock and the next
      // run offers the upgrade again.
      if (err.empty()) err = HashDir(projectDir + "/vendor/" + p.name, &p.sum);
      if (err.empty()) p.version = m.deps[p.name].version;
    }
    if (!err.empty()) {
      std::fflush(stdout);
      std::fprintf(stderr, "  error: %s\n", err.c_str());
      failed++;
    }
  }
  // Saved even when some packages failed, so that the successful upgrades are recorded. The
  // failures are reported afterwards through the return value.
  if (std::string err = SaveLock(projectDir, &lock); !err.empty()) return err;
  out("\ndone\n");
  if (failed > 0) return std::to_string(failed) + " package(s) failed to upgrade";
  return "";
}

}  // namespace vorn::pkgman
