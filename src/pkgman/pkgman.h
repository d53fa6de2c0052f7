// The package manager, as far as compiling needs it: reading a project or package
// manifest, finding an installed package's directory and entry script on the local
// search path, and expanding a package's capability grants. Nothing is downloaded here.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "compile/compiler.h"

namespace vorn::pkgman {

// The script packages a module of a named package may use only when its manifest grants
// them (33 names, in table order).
const std::vector<std::string>& RestrictedByDefault();

// Profile name -> the packages it grants, in order ("full" grants "*").
const std::map<std::string, std::vector<std::string>>& Profiles();

// One dependency of a manifest; only local path dependencies matter here.
struct DepSpec {
  std::string path;
  std::string git;
  std::string tag;
  std::string branch;
  std::string url;
  std::string version;
};

// The fields of "vorn.json" (or the legacy "kelt.json") that resolution reads.
struct Manifest {
  std::string name;
  std::string entry;
  std::vector<std::string> capabilities;
  std::string capability_profile;
  std::map<std::string, DepSpec> deps;
};

// `dir` is a project directory or the path of a manifest file. False with the reason.
bool LoadManifest(const std::string& dir, Manifest* out, std::string* err);

// The entry script of a package directory, or false with the reason.
bool FindPackageEntry(const std::string& dir, std::string* entry, std::string* err);

// "vendor" under the project, each non-empty element of VORN_PATH, "packages" under the
// project.
std::vector<std::string> ResolveSearchPaths(const std::string& projectDir);

struct Installed {
  std::string dir;
  std::string entry;
  std::string err;  // non-empty when not found
};

// Looks for `name` on the search path, then among the manifest's path dependencies.
Installed FindInstalledPackage(const std::string& projectDir, const std::string& name);

// The flat grant list of a profile plus capability entries, without repeats.
std::vector<std::string> ExpandCapabilities(const std::string& profile,
                                            const std::vector<std::string>& caps);
// The expanded grants of a package directory's manifest; empty when it cannot be read.
std::vector<std::string> LoadCapabilities(const std::string& packageDir);

// The hooks through which the compiler resolves named packages with this package manager.
compile::PackageHooks CompilerHooks();

}  // namespace vorn::pkgman
