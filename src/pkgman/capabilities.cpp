// Capability grants: the restricted packages, the profiles that stand for groups of them,
// and the expansion of a manifest's grants into one flat list.
#include <cctype>
#include <set>

#include "pkgman/pkgman.h"

namespace vorn::pkgman {

namespace {

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return std::string(s.substr(b, e - b));
}

}  // namespace

const std::vector<std::string>& RestrictedByDefault() {
  static const auto* names = new std::vector<std::string>{
      "sh",      "secrets", "cli",  "env",      "fs",         "http",    "llm",
      "ollama",  "vllm",    "web",  "archive",  "graphql",    "db",      "redis",
      "mongo",   "nats",    "amqp", "socket",   "email",      "pickle",  "sysinfo",
      "proc",    "netutil", "mcp",  "deepgram", "elevenlabs", "mlinfer", "accelerator",
      "cluster", "dns",     "tls",  "os",       "compress"};
  return *names;
}

const std::map<std::string, std::vector<std::string>>& Profiles() {
  static const auto* profiles = new std::map<std::string, std::vector<std::string>>{
      {"none", {}},
      {"io", {"fs", "archive"}},
      {"http", {"http"}},
      {"llm", {"llm", "ollama", "vllm"}},
      {"agent", {"llm", "ollama", "vllm", "http"}},
      {"data", {"db", "redis", "mongo", "nats", "amqp"}},
      {"net", {"socket", "email", "http"}},
      {"host",
       {"sh", "secrets", "cli", "env", "fs", "http", "socket", "email", "pickle", "archive"}},
      {"full", {"*"}},
  };
  return *profiles;
}

std::vector<std::string> ExpandCapabilities(const std::string& profile,
                                            const std::vector<std::string>& caps) {
  std::vector<std::string> out;
  std::set<std::string> emitted;
  auto add = [&](std::string_view entry) {
    std::string e = trim(entry);
    if (e.empty() || !emitted.insert(e).second) return;
    out.push_back(std::move(e));
  };
  auto addProfile = [&](std::string_view ref) {
    std::string r = trim(ref);
    if (!r.empty() && r[0] == '@') r.erase(0, 1);
    auto it = Profiles().find(r);
    if (it != Profiles().end()) {
      for (const std::string& p : it->second) add(p);
    } else if (!r.empty()) {
      add("@" + r);
    }
  };
  if (!profile.empty()) addProfile(profile);
  for (const std::string& c : caps) {
    std::string t = trim(c);
    if (t.empty()) continue;
    if (t[0] == '@') {
      addProfile(t);
    } else {
      add(t);
    }
  }
  return out;
}

std::vector<std::string> LoadCapabilities(const std::string& packageDir) {
  Manifest m;
  std::string err;
  if (!LoadManifest(packageDir, &m, &err)) return {};
  return ExpandCapabilities(m.capability_profile, m.capabilities);
}

compile::PackageHooks CompilerHooks() {
  compile::PackageHooks h;
  h.FindInstalledPackage = [](const std::string& projectDir, const std::string& name) {
    Installed found = FindInstalledPackage(projectDir, name);
    return compile::FoundPackage{found.dir, found.entry, found.err};
  };
  h.LoadCapabilities = [](const std::string& dir) { return LoadCapabilities(dir); };
  h.RestrictedByDefault = RestrictedByDefault();
  return h;
}

}  // namespace vorn::pkgman
