// The script library's front: the package table, every standard package's name paired
// with the builder of its value from its group (core, os, files, web, ai, stores, net,
// data), `Register` binding the packages into an environment, and the lookups (`Names`,
// `PackageMembers`, `IsPackage`) that tools ask of the table.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/env.h"
#include "runtime/value.h"
#include "stdlib/common/package.h"

namespace vorn::stdlib {

// Settings of `Register`, taken from the host's options.
struct Options {
  std::shared_ptr<runtime::HttpClient> HTTPClient;
  // Replaces the process environment for the packages when set.
  std::shared_ptr<std::map<std::string, std::string>> Environ;
  // Kept as the environment had it when empty.
  std::string LLMBaseURL;
};

// A row of the package table. A standard package that is not part of this build keeps
// its place with neither builder set: it is a package name, but nothing is bound.
struct PackageRow {
  std::string_view name;
  EnvBuilder build_env = nullptr;
  PlainBuilder build = nullptr;
  bool Available() const { return build_env != nullptr || build != nullptr; }
  runtime::Value Build(runtime::Env* env) const;
};

// The table in its fixed order, one row per standard package name.
const std::vector<PackageRow>& PackageTable();

// Prepares `env` for scripts: stores the host services, installs the global list
// operations and binds every available package as a host-shared global, replacing any
// earlier value of that name. Each call makes fresh package values; each is built when
// its name is first looked up (once, also when threads race), not before.
void Register(runtime::Env* env, const Options& opts);

// The standard package names, sorted by bytes.
std::vector<std::string> Names();
// The member names of one package, sorted by bytes; empty for a name that is no
// package or a package that is not part of this build.
std::vector<std::string> PackageMembers(std::string_view name);
bool IsPackage(std::string_view name);
// Whether a standard package is part of this build (an import of one that is not
// fails at compile time).
bool IsPackageAvailable(std::string_view name);

}  // namespace vorn::stdlib
