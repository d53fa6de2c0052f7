// The package manager: project manifests and lock files, versions, installing
// dependencies into "vendor", finding named packages for the compiler, capability
// grants, package validation and packing, scaffolding and the package commands.
// Every operation returns its failure as text (empty: success); callers print it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "compile/compiler.h"

namespace vorn::pkgman {

// ---- Manifest and lock file ----------------------------------------------------------

// One dependency. `raw` is the trimmed short-form text; it is never written.
struct DepSpec {
  std::string path;
  std::string git;
  std::string tag;
  std::string branch;
  std::string url;
  std::string version;
  std::string raw;
};

// "vorn.json" (or the legacy "kelt.json"), its fields in written order.
struct Manifest {
  std::string name;
  std::string version;
  std::string description;
  std::string type;
  std::string entry;
  std::vector<std::string> exports;
  std::string license;
  std::vector<std::string> authors;
  std::string repository;
  std::vector<std::string> keywords;
  std::vector<std::string> capabilities;
  std::string capability_profile;
  std::string maturity;
  std::map<std::string, DepSpec> deps;
};

struct LockedPkg {
  std::string name;
  std::string source;
  std::string version;
  std::string sum;
  std::string dir;
};

struct Lockfile {
  int64_t version = 1;
  std::vector<LockedPkg> packages;
};

// The host name the short form "owner/repo" refers to: VORN_GIT_HOST, else github.com.
std::string DefaultGitHost();

// `dir` is a project directory or the path of a manifest file.
std::string LoadManifest(const std::string& dir, Manifest* out);
std::string SaveManifest(const std::string& dir, Manifest* m);
std::string Init(const std::string& dir, std::string name);
DepSpec ParseDepString(std::string_view text);
DepSpec ResolveDepPaths(DepSpec spec, const std::string& baseDir);
std::string LoadLock(const std::string& dir, Lockfile* out);
std::string SaveLock(const std::string& dir, Lockfile* lock);
// "sha256:" and 64 hex digits over the package files (symbolic links and special files
// refused; ".git" and "vendor" below the root skipped).
std::string HashDir(const std::string& dir, std::string* sum);
std::string DefaultCacheDir(std::string* out);
std::string FindPackageEntry(const std::string& dir, std::string* entry);
bool validPackageName(std::string_view name);
std::string safeJoin(const std::string& dest, std::string_view name, std::string* out);
// Whether the vendored packages still match "vorn.lock"; the first mismatch otherwise.
std::string VerifyLock(const std::string& projectDir);

// Writes `data` to `path` through a temporary file in the same directory and a rename.
std::string WriteFileAtomic(const std::string& path, std::string_view data, int mode);

// ---- Versions ------------------------------------------------------------------------

std::string ParseSemver(std::string_view text, int64_t* major, int64_t* minor, int64_t* patch);
bool MatchConstraint(std::string_view version, std::string_view constraint);
bool looksLikeVersionConstraint(std::string_view text);

// ---- Installation and sources ------------------------------------------------------------

std::string InstallAll(const std::string& projectDir, Lockfile* out);
std::string AddDep(const std::string& projectDir, const std::string& name,
                   const std::string& specStr);
std::string AddDepPathVersion(const std::string& projectDir, const std::string& name,
                              const std::string& pathSpec, const std::string& version);
std::string depIdentity(const DepSpec& spec);
std::string shortHash(std::string_view text);
std::string copyDir(const std::string& src, const std::string& dst);
std::string gitSafeArg(std::string_view kind, std::string_view value);
std::string gitClone(const std::string& repo, const std::string& dest, const std::string& tag,
                     const std::string& branch);
// Stores the body of a GET of `url` as the file `dest` (complete or not at all).
std::string download(const std::string& url, const std::string& dest);
std::string extOf(std::string_view url);
std::string extractArchive(const std::string& archive, const std::string& dest);
std::string flattenSingleRoot(const std::string& dest);
std::string zipDir(const std::string& dir, const std::string& outPath,
                   const std::vector<std::string>& skip);

// ---- Import resolution -----------------------------------------------------------------

std::vector<std::string> ResolveSearchPaths(const std::string& projectDir);

struct Installed {
  std::string dir;
  std::string entry;
  std::string err;  // non-empty when not found
};

// Without `autoFetch` (or with VORN_NO_AUTO_FETCH=1) a package that is not installed is
// reported as not found instead of being fetched.
Installed FindInstalledPackage(const std::string& projectDir, const std::string& name,
                               bool autoFetch = true);
// Clones host/owner/repo[@ref][/sub...] and installs it under "vendor"; false when
// nothing was fetched.
bool AutoFetchFromGit(const std::string& projectDir, const std::string& importPath,
                      std::string* err);

// ---- Capabilities ----------------------------------------------------------------------

const std::vector<std::string>& RestrictedByDefault();
const std::map<std::string, std::vector<std::string>>& Profiles();
std::vector<std::string> ExpandCapabilities(const std::string& profile,
                                            const std::vector<std::string>& caps);
std::vector<std::string> LoadCapabilities(const std::string& packageDir);
bool Allows(const std::vector<std::string>& caps, std::string_view pkg);
bool IsKnownCapability(std::string_view name);
bool IsProfile(std::string_view name);
std::vector<std::string> ProfileNames();
void ValidateCapabilities(const std::vector<std::string>& caps, std::vector<std::string>* errs,
                          std::vector<std::string>* warns);
void ValidateCapabilityProfile(const std::string& profile, std::vector<std::string>* warns);
bool validPkgName(std::string_view name);
bool validVersion(std::string_view version);
// What a named package's module may use of one standard package under `caps`.
compile::PackageAccess AccessFor(const std::vector<std::string>& caps, std::string_view pkg);

// The hooks through which the compiler resolves named packages with this package manager.
compile::PackageHooks CompilerHooks();

// ---- Validation, packing, scaffolding, catalog -------------------------------------------

struct ValidateReport {
  std::string Dir;
  std::string Name;
  std::string Version;
  std::string Entry;
  std::vector<std::string> Exports;
  std::vector<std::string> Declared;
  std::vector<std::string> Deps;
  std::vector<std::string> Files;
  bool OK = true;
  std::vector<std::string> Errors;
  std::vector<std::string> Warnings;
};

std::string ValidatePackage(const std::string& dir, ValidateReport* out);
std::string FormatValidate(const ValidateReport& r);
bool isTestVorn(std::string_view base);
std::string PackArchive(const std::string& dir, const std::string& outPath);

struct ScaffoldOptions {
  std::string Dir;
  std::string Name;
  std::string Kind;
  bool Force = false;
};
std::string Scaffold(const ScaffoldOptions& opts, std::string* root);

struct CatalogEntry {
  std::string Name;
  std::string Path;
  std::string Version;
  std::string Summary;
};

struct PackageCatalog {
  std::string Name;
  std::string Description;
  std::vector<CatalogEntry> Packages;
};

// VORN_CATALOG_URL, then VORN_PACKAGES, then "packages/index.json" in `start` and up to 11
// of its parents.
std::string FindCatalog(const std::string& start, std::string* indexPath, PackageCatalog* out);
std::string LoadCatalog(const std::string& path, PackageCatalog* out);
std::vector<CatalogEntry> SearchCatalog(const PackageCatalog& c, std::string_view query);
std::string FindCatalogEntry(const PackageCatalog& c, std::string_view name, CatalogEntry* out);
std::string ResolveCatalogPath(const std::string& indexPath, const std::string& entryPath);
std::string catalogSpec(const std::string& indexPath, const std::string& entryPath);
void ParseCatalogGetSpec(std::string_view spec, std::string* name, std::string* constraint);
std::string CheckCatalogConstraint(const CatalogEntry& e, std::string_view constraint);
std::string FormatCatalogFilter(const std::string& indexPath, const PackageCatalog& c,
                                std::string_view query);
std::string FormatCatalogEntry(const std::string& indexPath, const CatalogEntry& e);

// ---- Commands (print on standard output) --------------------------------------------------

std::string PkgInit(const std::string& dir, const std::string& name);
std::string PkgGet(const std::string& dir, const std::string& name, const std::string& source);
std::string PkgInstall(const std::string& dir);
std::string PkgList(const std::string& dir);
std::string ModPack(const std::string& dir, const std::string& out);
std::string CatalogList(const std::string& start, const std::vector<std::string>& query);
std::string CatalogInfo(const std::string& start, const std::string& name);
std::string CatalogGet(const std::string& appDir, const std::string& spec);

}  // namespace vorn::pkgman
