// The package table. Its rows follow the standard name list of the runtime (the one
// list the compiler, inference and tools read), so a package keeps its place whether
// or not it is part of this build; `Register` builds the available ones in table order.
#include "stdlib/pkg.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "netsafe/netsafe.h"
#include "runtime/package_names.h"
#include "stdlib/ai/packages.h"
#include "stdlib/common/osenv.h"
#include "stdlib/core/packages.h"
#include "stdlib/data/packages.h"
#include "stdlib/files/packages.h"
#include "stdlib/net/packages.h"
#include "stdlib/os/packages.h"
#include "stdlib/stores/packages.h"
#include "stdlib/web/http/client.h"
#include "stdlib/web/packages.h"

namespace vorn::stdlib {

using runtime::Env;
using runtime::Value;

namespace {

struct Builders {
  EnvBuilder build_env = nullptr;
  PlainBuilder build = nullptr;
};

// The builders of the packages this build contains, by package name.
const std::unordered_map<std::string_view, Builders>& builtPackages() {
  static const std::unordered_map<std::string_view, Builders> kBuilt = {
      {"cli", {packageCLI, nullptr}},
      {"math", {nullptr, packageMath}},
      {"decimal", {nullptr, packageDecimal}},
      {"json", {nullptr, packageJSON}},
      {"jsonl", {packageJSONL, nullptr}},
      {"csv", {nullptr, packageCSV}},
      {"ini", {nullptr, packageINI}},
      {"toml", {nullptr, packageTOML}},
      {"yaml", {nullptr, packageYAML}},
      {"xml", {nullptr, packageXML}},
      {"str", {nullptr, packageStr}},
      {"re", {nullptr, packageRe}},
      {"copy", {nullptr, packageCopy}},
      {"bisect", {nullptr, packageBisect}},
      {"heap", {nullptr, packageHeap}},
      {"iter", {nullptr, packageIter}},
      {"functools", {packageFunctools, nullptr}},
      {"collections", {nullptr, packageCollections}},
      {"random", {nullptr, packageRandom}},
      {"uuid", {nullptr, packageUUID}},
      {"log", {packageLog, nullptr}},
      {"pipe", {packagePipe, nullptr}},
      {"traceback", {nullptr, packageTraceback}},
      {"difflib", {nullptr, packageDifflib}},
      {"time", {packageTime, nullptr}},
      {"web", {packageWeb, nullptr}},
      {"webrtc", {packageWebRTC, nullptr}},
      {"test", {nullptr, packageTest}},
      {"base64", {nullptr, packageBase64}},
      {"encoding", {nullptr, packageEncoding}},
      {"fs", {nullptr, packageFS}},
      {"io", {packageIO, nullptr}},
      {"compress", {nullptr, packageCompress}},
      {"crypto", {nullptr, packageCrypto}},
      {"archive", {nullptr, packageArchive}},
      {"html", {nullptr, packageHTML}},
      {"mime", {nullptr, packageMIME}},
      {"binstruct", {nullptr, packageBinstruct}},
      {"pickle", {nullptr, packagePickle}},
      {"email", {packageEmail, nullptr}},
      {"db", {packageDB, nullptr}},
      {"migrate", {packageMigrate, nullptr}},
      {"redis", {packageRedis, nullptr}},
      {"cluster", {packageCluster, nullptr}},
      {"nats", {packageNATS, nullptr}},
      {"amqp", {packageAMQP, nullptr}},
      {"mongo", {packageMongo, nullptr}},
      {"secrets", {packageSecrets, nullptr}},
      {"env", {packageEnv, nullptr}},
      {"shlex", {nullptr, packageShlex}},
      {"os", {nullptr, packageOS}},
      {"sh", {packageSH, nullptr}},
      {"platform", {nullptr, packagePlatform}},
      {"proc", {nullptr, packageProc}},
      {"sysinfo", {nullptr, packageSysinfo}},
      {"signal", {packageSignal, nullptr}},
      {"ratelimit", {nullptr, packageRatelimit}},
      {"governor", {packageGovernor, nullptr}},
      {"supervisor", {packageSupervisor, nullptr}},
      {"tensor", {nullptr, packageTensor}},
      {"accelerator", {nullptr, packageAccelerator}},
      {"table", {packageTable, nullptr}},
      {"metrics", {nullptr, packageMetrics}},
      {"dataset", {nullptr, packageDataset}},
      {"viz", {packageViz, nullptr}},
      {"http", {packageHTTP, nullptr}},
      {"url", {nullptr, packageURL}},
      {"graphql", {packageGraphQL, nullptr}},
      {"ws", {packageWS, nullptr}},
      {"llm", {packageLLM, nullptr}},
      {"mlinfer", {packageMLInfer, nullptr}},
      {"deepgram", {packageDeepgram, nullptr}},
      {"elevenlabs", {packageElevenLabs, nullptr}},
      {"ollama", {packageOllama, nullptr}},
      {"vllm", {packageVLLM, nullptr}},
      {"tokenizer", {nullptr, packageTokenizer}},
      {"mcp", {packageMCP, nullptr}},
      {"ip", {nullptr, packageIP}},
      {"socket", {packageSocket, nullptr}},
      {"netutil", {packageNetutil, nullptr}},
      {"dns", {nullptr, packageDNS}},
      {"pcap", {nullptr, packagePcap}},
      {"tls", {nullptr, packageTLS}},
  };
  return kBuilt;
}

const PackageRow* findRow(std::string_view name) {
  static const std::unordered_map<std::string_view, const PackageRow*> kByName = [] {
    std::unordered_map<std::string_view, const PackageRow*> m;
    for (const PackageRow& r : PackageTable()) m.emplace(r.name, &r);
    return m;
  }();
  auto it = kByName.find(name);
  return it == kByName.end() ? nullptr : it->second;
}

}  // namespace

Value PackageRow::Build(Env* env) const {
  if (build_env != nullptr) return build_env(env);
  if (build != nullptr) return build();
  return Value();
}

const std::vector<PackageRow>& PackageTable() {
  static const std::vector<PackageRow> kTable = [] {
    std::vector<PackageRow> rows;
    const auto& built = builtPackages();
    for (const std::string& name : runtime::PackageTableNames()) {
      PackageRow row;
      row.name = name;
      auto it = built.find(name);
      if (it != built.end()) {
        row.build_env = it->second.build_env;
        row.build = it->second.build;
      }
      rows.push_back(row);
    }
    return rows;
  }();
  return kTable;
}

void Register(Env* env, const Options& opts) {
  netsafe::SetEnvReader(processGetenv);
  // Each registration without a client of the host's gets its own guarded client.
  env->HTTPClient = opts.HTTPClient ? opts.HTTPClient : httpc::SafeHTTPClient(std::chrono::seconds(30));
  env->Environ = opts.Environ;
  if (!opts.LLMBaseURL.empty()) env->LLMBaseURL = opts.LLMBaseURL;
  installListOps(env);
  // Each package is built the first time the environment (or a module receiving it)
  // looks its name up, so start-up pays only for the packages a script uses. Every
  // module sees the same package, so no script may change it.
  for (const PackageRow& row : PackageTable()) {
    if (!row.Available()) continue;
    env->SetSharedLazy(row.name, [row = &row, env] {
      Value pkg = row->Build(env);
      runtime::MakeReadOnly(pkg, "package " + runtime::QuoteString(row->name));
      return pkg;
    });
  }
}

std::vector<std::string> Names() { return runtime::PackageNamesSorted(); }

std::vector<std::string> PackageMembers(std::string_view name) {
  const PackageRow* row = findRow(name);
  if (row == nullptr || !row->Available()) return {};
  std::shared_ptr<Env> scratch = runtime::NewEnv();
  Value v = row->Build(scratch.get());
  if (!v.IsMap()) return {};
  std::vector<std::string> out;
  for (const Value& k : v.AsMap()->Keys()) out.emplace_back(k.S());
  std::sort(out.begin(), out.end());
  return out;
}

bool IsPackage(std::string_view name) { return runtime::IsPackageName(name); }

bool IsPackageAvailable(std::string_view name) {
  const PackageRow* row = findRow(name);
  return row != nullptr && row->Available();
}

}  // namespace vorn::stdlib
