// The script package table and registration: every standard package's name paired
// with the builder of its value, `Register` binding the packages into an environment,
// and the lookups (`Names`, `PackageMembers`, `IsPackage`) that tools ask of the table.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/env.h"
#include "runtime/value.h"

namespace vorn::stdlib {

// Settings of `Register`, taken from the host's options.
struct Options {
  std::shared_ptr<runtime::HttpClient> HTTPClient;
  // Replaces the process environment for the packages when set.
  std::shared_ptr<std::map<std::string, std::string>> Environ;
  // Kept as the environment had it when empty.
  std::string LLMBaseURL;
};

// One package's builder. Builders that need the environment keep the `Env*` in their
// builtins (the environment's globals own the package, so they never outlive it).
using EnvBuilder = runtime::Value (*)(runtime::Env* env);
using PlainBuilder = runtime::Value (*)();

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

// The toolchain's version as the library reports it to peers; "0.0.0" until the host
// sets it. Process-wide.
std::string ToolchainVersion();
void SetToolchainVersion(std::string_view version);

// Binds the global list operations into `env` (listops.cpp); called by `Register` first.
void installListOps(runtime::Env* env);

// The two steps of every builder: a new empty package map, then one member at a time
// (name, function, declared arity; -1 for any number).
runtime::Value pkg();
void set(const runtime::Value& pkgMap, std::string name, runtime::Builtin fn, int arity);

// Builders of the packages in this build.
runtime::Value packageCLI(runtime::Env* env);
runtime::Value packageMath();
runtime::Value packageDecimal();
runtime::Value packageJSON();
runtime::Value packageJSONL(runtime::Env* env);
runtime::Value packageCSV();
runtime::Value packageINI();
runtime::Value packageTOML();
runtime::Value packageYAML();
runtime::Value packageXML();
runtime::Value packageStr();
runtime::Value packageRe();
runtime::Value packageLog(runtime::Env* env);
runtime::Value packageFunctools(runtime::Env* env);
runtime::Value packagePipe(runtime::Env* env);
runtime::Value packageIter();
runtime::Value packageBisect();
runtime::Value packageCopy();
runtime::Value packageCollections();
runtime::Value packageRandom();
runtime::Value packageUUID();
runtime::Value packageTraceback();
runtime::Value packageDifflib();
runtime::Value packageHeap();
runtime::Value packageTime(runtime::Env* env);
runtime::Value packageTest();
runtime::Value packageBase64();
runtime::Value packageEncoding();
runtime::Value packageFS();
runtime::Value packageIO(runtime::Env* env);
runtime::Value packageCompress();
runtime::Value packageCrypto();
runtime::Value packageArchive();
runtime::Value packageHTML();
runtime::Value packageMIME();
runtime::Value packageBinstruct();
runtime::Value packagePickle();
runtime::Value packageEmail(runtime::Env* env);
runtime::Value packageDB(runtime::Env* env);
runtime::Value packageMigrate(runtime::Env* env);
runtime::Value packageRedis(runtime::Env* env);
runtime::Value packageCluster(runtime::Env* env);
runtime::Value packageNATS(runtime::Env* env);
runtime::Value packageAMQP(runtime::Env* env);
runtime::Value packageMongo(runtime::Env* env);
runtime::Value packageSecrets(runtime::Env* env);
runtime::Value packageEnv(runtime::Env* env);
runtime::Value packageShlex();
runtime::Value packageOS();
runtime::Value packageProc();
runtime::Value packageSH(runtime::Env* env);
runtime::Value packagePlatform();
runtime::Value packageSysinfo();
runtime::Value packageSignal(runtime::Env* env);
runtime::Value packageRatelimit();
runtime::Value packageGovernor(runtime::Env* env);
runtime::Value packageSupervisor(runtime::Env* env);
runtime::Value packageTensor();
runtime::Value packageAccelerator();
runtime::Value packageTable(runtime::Env* env);
runtime::Value packageMetrics();
runtime::Value packageDataset();
runtime::Value packageViz(runtime::Env* env);
runtime::Value packageHTTP(runtime::Env* env);
runtime::Value packageURL();
runtime::Value packageGraphQL(runtime::Env* env);
runtime::Value packageWS(runtime::Env* env);
runtime::Value packageIP();
runtime::Value packageSocket(runtime::Env* env);
runtime::Value packageNetutil(runtime::Env* env);
runtime::Value packageDNS();
runtime::Value packagePcap();
runtime::Value packageTLS();
runtime::Value packageWeb(runtime::Env* env);
runtime::Value packageWebRTC(runtime::Env* env);
runtime::Value packageLLM(runtime::Env* env);
runtime::Value packageMLInfer(runtime::Env* env);
runtime::Value packageDeepgram(runtime::Env* env);
runtime::Value packageElevenLabs(runtime::Env* env);
runtime::Value packageOllama(runtime::Env* env);
runtime::Value packageVLLM(runtime::Env* env);
runtime::Value packageTokenizer();
runtime::Value packageMCP(runtime::Env* env);

}  // namespace vorn::stdlib
