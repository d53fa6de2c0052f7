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

// The packages this build contains, in the table's order (a row out of order is still
// found, by a search).
constexpr PackageRow kBuilt[] = {
    {"env", packageEnv, nullptr},
    {"json", nullptr, packageJSON},
    {"jsonl", packageJSONL, nullptr},
    {"table", packageTable, nullptr},
    {"pipe", packagePipe, nullptr},
    {"fs", nullptr, packageFS},
    {"http", packageHTTP, nullptr},
    {"web", packageWeb, nullptr},
    {"ws", packageWS, nullptr},
    {"webrtc", packageWebRTC, nullptr},
    {"viz", packageViz, nullptr},
    {"cli", packageCLI, nullptr},
    {"sh", packageSH, nullptr},
    {"shlex", nullptr, packageShlex},
    {"signal", packageSignal, nullptr},
    {"binstruct", nullptr, packageBinstruct},
    {"difflib", nullptr, packageDifflib},
    {"copy", nullptr, packageCopy},
    {"functools", packageFunctools, nullptr},
    {"traceback", nullptr, packageTraceback},
    {"io", packageIO, nullptr},
    {"str", nullptr, packageStr},
    {"csv", nullptr, packageCSV},
    {"time", packageTime, nullptr},
    {"math", nullptr, packageMath},
    {"random", nullptr, packageRandom},
    {"uuid", nullptr, packageUUID},
    {"base64", nullptr, packageBase64},
    {"url", nullptr, packageURL},
    {"archive", nullptr, packageArchive},
    {"decimal", nullptr, packageDecimal},
    {"xml", nullptr, packageXML},
    {"html", nullptr, packageHTML},
    {"ini", nullptr, packageINI},
    {"toml", nullptr, packageTOML},
    {"yaml", nullptr, packageYAML},
    {"mime", nullptr, packageMIME},
    {"email", packageEmail, nullptr},
    {"socket", packageSocket, nullptr},
    {"pickle", nullptr, packagePickle},
    {"iter", nullptr, packageIter},
    {"collections", nullptr, packageCollections},
    {"platform", nullptr, packagePlatform},
    {"ip", nullptr, packageIP},
    {"bisect", nullptr, packageBisect},
    {"heap", nullptr, packageHeap},
    {"db", packageDB, nullptr},
    {"redis", packageRedis, nullptr},
    {"nats", packageNATS, nullptr},
    {"amqp", packageAMQP, nullptr},
    {"mongo", packageMongo, nullptr},
    {"graphql", packageGraphQL, nullptr},
    {"pcap", nullptr, packagePcap},
    {"tokenizer", nullptr, packageTokenizer},
    {"metrics", nullptr, packageMetrics},
    {"dataset", nullptr, packageDataset},
    {"ratelimit", nullptr, packageRatelimit},
    {"migrate", packageMigrate, nullptr},
    {"log", packageLog, nullptr},
    {"crypto", nullptr, packageCrypto},
    {"re", nullptr, packageRe},
    {"test", nullptr, packageTest},
    {"secrets", packageSecrets, nullptr},
    {"llm", packageLLM, nullptr},
    {"ollama", packageOllama, nullptr},
    {"vllm", packageVLLM, nullptr},
    {"governor", packageGovernor, nullptr},
    {"cluster", packageCluster, nullptr},
    {"supervisor", packageSupervisor, nullptr},
    {"mcp", packageMCP, nullptr},
    {"deepgram", packageDeepgram, nullptr},
    {"mlinfer", packageMLInfer, nullptr},
    {"accelerator", nullptr, packageAccelerator},
    {"tensor", nullptr, packageTensor},
    {"elevenlabs", packageElevenLabs, nullptr},
    {"sysinfo", nullptr, packageSysinfo},
    {"proc", nullptr, packageProc},
    {"netutil", packageNetutil, nullptr},
    {"encoding", nullptr, packageEncoding},
    {"compress", nullptr, packageCompress},
    {"dns", nullptr, packageDNS},
    {"tls", nullptr, packageTLS},
    {"os", nullptr, packageOS},
};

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
    const auto& names = runtime::PackageTableNames();
    std::vector<PackageRow> rows;
    rows.reserve(names.size());
    const PackageRow* next = std::begin(kBuilt);
    for (const std::string& name : names) {
      const PackageRow* built =
          next != std::end(kBuilt) && next->name == name
              ? next
              : std::find_if(std::begin(kBuilt), std::end(kBuilt),
                             [&](const PackageRow& r) { return r.name == name; });
      PackageRow row;
      if (built != std::end(kBuilt)) {
        row = *built;
        next = built + 1;
      }
      row.name = name;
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
  std::vector<std::pair<std::string_view, Env::LazyBuild>> builds;
  builds.reserve(PackageTable().size());
  for (const PackageRow& row : PackageTable()) {
    if (!row.Available()) continue;
    builds.emplace_back(row.name, [row = &row, env] {
      Value pkg = row->Build(env);
      runtime::MakeReadOnly(pkg, "package " + runtime::QuoteString(row->name));
      return pkg;
    });
  }
  env->SetSharedLazy(builds);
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
