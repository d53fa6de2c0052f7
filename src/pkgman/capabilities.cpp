// Capability grants: the restricted packages, the profiles that stand for groups of them,
// and the expansion of a manifest's grants into one flat list.
#include <algorithm>
#include <cctype>
#include <set>

#include "pkgman/internal.h"
#include "pkgman/pkgman.h"

namespace vorn::pkgman {


// Turns the grant strings of a manifest into a decision about each package. ExpandCapabilities
// flattens profiles into package names, and the resulting list is what Allows and AccessFor
// consult. Those two differ on a name found in no table: Allows lets it through, while AccessFor
// withholds it unless it is granted by name or by "*". The tables are built on first use and never
// freed, so references to them stay valid until exit. The validators only append messages and
// leave the consequences to their caller, and CompilerHooks passes the lookups to the compiler as
// callbacks.
const std::vector<std::string>& RestrictedByDefault() {
  static const auto* names = new std::vector<std::string>{
      "sh",      "secrets", "cli",  "env",      "fs",         "http",    "llm",
      "ollama",  "vllm",    "web",  "archive",  "graphql",    "db",      "redis",
      "mongo",   "nats",    "amqp", "socket",   "email",      "pickle",  "sysinfo",
      "proc",    "netutil", "mcp",  "deepgram", "elevenlabs", "mlinfer", "accelerator",
      "cluster", "dns",     "tls",  "os",       "compress"};
  return *names;
}

// "none" is listed with no packages so that it counts as a known profile that grants nothing.
// "full" yields "*", which the checks below accept for any package.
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

// The profile's packages come first, then caps in their given order, and repeats are dropped.
// Profile "io" with caps "fs", "@llm", "sh" gives fs, archive, llm, ollama, vllm, sh.
std::vector<std::string> ExpandCapabilities(const std::string& profile,
                                            const std::vector<std::string>& caps) {
  std::vector<std::string> out;
  std::set<std::string> emitted;
  auto add = [&](std::string_view entry) {
    std::string e = trim(entry);
    // insert reports whether the entry is new, so the set removes duplicates while the vector
    // keeps the order of first appearance.
    if (e.empty() || !emitted.insert(e).second) return;
    out.push_back(std::move(e));
  };
  auto addProfile = [&](std::string_view ref) {
    std::string r = trim(ref);
    // The "@" is optional here, so the profile argument may be "io" or "@io".
    if (!r.empty() && r[0] == '@') r.erase(0, 1);
    auto it = Profiles().find(r);
    if (it != Profiles().end()) {
      for (const std::string& p : it->second) add(p);
    } else if (!r.empty()) {
      // An unknown profile stays in the list under its "@" name, which matches none of the
      // packages in the tables and so opens none of them.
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
  // A manifest that cannot be loaded yields no grants, and the reason is dropped; callers cannot
  // tell it from a manifest that asks for nothing.
  if (!LoadManifest(packageDir, &m).empty()) return {};
  return ExpandCapabilities(m.capability_profile, m.capabilities);
}

// Without a matching grant only the restricted names are refused: with an empty list "json" passes
// and "fs" does not.
bool Allows(const std::vector<std::string>& caps, std::string_view pkg) {
  for (const std::string& c : caps) {
    if (c == "*" || c == pkg) return true;
  }
  const auto& r = RestrictedByDefault();
  return std::find(r.begin(), r.end(), pkg) == r.end();
}

// Known means that a grant by this name has an entry in the restricted list. "json" is not known
// in this sense, although Allows lets it through.
bool IsKnownCapability(std::string_view name) {
  const auto& r = RestrictedByDefault();
  return name == "*" || std::find(r.begin(), r.end(), name) != r.end();
}

bool IsProfile(std::string_view name) {
  if (startsWith(name, "@")) name.remove_prefix(1);
  return Profiles().count(std::string(name)) != 0;
}

std::vector<std::string> ProfileNames() {
  std::vector<std::string> out;
  for (const auto& [name, pkgs] : Profiles()) out.push_back(name);
  return out;
}

// Only an empty entry is an error. Unknown names become warnings, so a manifest naming a package
// that is not in the tables can still be accepted.
void ValidateCapabilities(const std::vector<std::string>& caps, std::vector<std::string>* errs,
                          std::vector<std::string>* warns) {
  std::vector<std::string> known = RestrictedByDefault();
  known.push_back("*");
  const std::string knownList = joinStrings(known, ",");
  const std::string profileList = joinStrings(ProfileNames(), ",");
  for (const std::string& c : caps) {
    if (c.empty()) {
      errs->push_back("empty capability entry");
    } else if (c[0] == '@') {
      if (!IsProfile(c.substr(1))) {
        warns->push_back("unknown capability profile @" + c.substr(1) + " (known: " + profileList +
                         ")");
      }
    } else if (IsKnownCapability(c)) {
      // "http" and "llm" are both packages and profiles. Testing packages first lets them pass
      // silently, while "io", a profile only, gets the hint below.
      continue;
    } else if (Profiles().count(c) != 0) {
      warns->push_back("capability " + c + " looks like a profile — use @" + c +
                       " or \"capability_profile\": \"" + c + "\"");
    } else {
      warns->push_back("unknown capability " + c + " (known restricted: " + knownList +
                       "; profiles: @" + joinStrings(ProfileNames(), ",@") + ")");
    }
  }
}

void ValidateCapabilityProfile(const std::string& profile, std::vector<std::string>* warns) {
  // An empty profile means none was chosen and needs no warning.
  if (profile.empty() || IsProfile(profile)) return;
  warns->push_back("unknown capability_profile " + profile + " (known: " +
                   joinStrings(ProfileNames(), ",") + ")");
}

// A lowercase ASCII letter, then lowercase letters, digits or underscores: "my_pkg2" passes, while
// "2fa", "My" and "a-b" fail. The explicit ranges keep the result independent of the locale.
bool validPkgName(std::string_view name) {
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Three dotted groups of digits, optionally followed by "-" and a suffix of letters, digits and
// dots. "1.2.3-rc.1" passes; "1.2", "v1.2.3", "1.2.3-" and "1.2.3+b" fail.
bool validVersion(std::string_view v) {
  // Moves the index past a run of digits and fails on an empty run, which is what rejects "1..3".
  auto digits = [&](size_t* i) {
    size_t start = *i;
    while (*i < v.size() && v[*i] >= '0' && v[*i] <= '9') (*i)++;
    return *i > start;
  };
  size_t i = 0;
  for (int g = 0; g < 3; g++) {
    if (g > 0) {
      if (i >= v.size() || v[i] != '.') return false;
      i++;
    }
    if (!digits(&i)) return false;
  }
  if (i == v.size()) return true;
  if (v[i] != '-' || i + 1 == v.size()) return false;
  return std::all_of(v.begin() + static_cast<std::ptrdiff_t>(i) + 1, v.end(), [](char c) {
    // The cast is required: isalnum is undefined for negative char values, which bytes above 127
    // can be.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.';
  });
}

namespace {

// What a named package may use without grants: only what reaches nothing outside the
// process. A package missing from both tables below is withheld until it is classified.
const std::set<std::string, std::less<>>& kPurePackages() {
  // The transparent comparator std::less<> lets a string_view be looked up without building a
  // std::string.
  static const auto* names = new std::set<std::string, std::less<>>{
      "base64",  "binstruct", "bisect",     "collections", "copy",      "decimal",
      "difflib", "encoding",  "functools",  "governor",    "heap",      "html",
      "io",      "ip",        "iter",       "json",        "log",       "math",
      "metrics", "mime",      "pipe",       "random",      "ratelimit", "re",
      "shlex",   "str",       "supervisor", "table",       "tensor",    "test",
      "time",    "tokenizer", "traceback",  "url",         "uuid",      "xml"};
  return *names;
}

struct Gated {
  std::string grant;                 // the grant covering what is withheld
  std::vector<std::string> members;  // empty: the whole package
};

// Packages outside the restricted 33 that reach files, the network or the process's
// host, and the grant that covers them.
const std::map<std::string, Gated, std::less<>>& kGatedPackages() {
  // A filled member list withholds just those functions: without "fs", csv loses read and write
  // and the rest stays usable. An empty list, as for dataset, withholds the package as a whole.
  static const auto* gated = new std::map<std::string, Gated, std::less<>>{
      {"crypto", {"fs", {"file_hash"}}},
      {"csv", {"fs", {"read", "write"}}},
      {"jsonl", {"fs", {"read", "write", "append"}}},
      {"yaml", {"fs", {"load", "save"}}},
      {"toml", {"fs", {"load", "save"}}},
      {"ini", {"fs", {"load", "save"}}},
      {"viz", {"fs", {"save"}}},
      {"pcap", {"fs", {"read", "write"}}},
      {"migrate", {"fs", {"create"}}},
      {"dataset", {"fs", {}}},
      {"ws", {"http", {"connect"}}},
      {"webrtc", {"http", {}}},
      {"signal", {"proc", {}}},
      {"platform", {"sysinfo", {}}},
  };
  return *gated;
}

// Stricter than Allows: a name absent from caps is refused even when it is not a restricted one.
bool grants(const std::vector<std::string>& caps, std::string_view name) {
  return std::any_of(caps.begin(), caps.end(),
                     [&](const std::string& c) { return c == "*" || c == name; });
}

}  // namespace

// The untouched default result means full access; otherwise either withheldBy or deniedMembers is
// filled, not both. With only "http" granted, "json" and "ws" are open, "csv" has read and write
// denied under "fs", and "sh" is withheld under its own name.
compile::PackageAccess AccessFor(const std::vector<std::string>& caps, std::string_view pkg) {
  compile::PackageAccess a;
  if (kPurePackages().count(pkg) != 0) return a;
  auto it = kGatedPackages().find(pkg);
  if (it == kGatedPackages().end()) {
    // One of the restricted 33, or a package not yet classified: only its own grant.
    if (!grants(caps, pkg)) a.withheldBy = std::string(pkg);
    return a;
  }
  // The covering grant counts here, not the package's own name: granting "csv" does not open its
  // file functions, granting "fs" does.
  if (grants(caps, it->second.grant)) return a;
  if (it->second.members.empty()) {
    a.withheldBy = it->second.grant;
    return a;
  }
  for (const std::string& m : it->second.members) a.deniedMembers.emplace_back(m, it->second.grant);
  return a;
}

// The callbacks capture nothing, so the returned hooks can outlive this call and be copied freely.
compile::PackageHooks CompilerHooks() {
  compile::PackageHooks h;
  h.FindInstalledPackage = [](const std::string& projectDir, const std::string& name) {
    // Copies the result into the compiler's own struct, so its interface does not depend on the
    // Installed type.
    Installed found = FindInstalledPackage(projectDir, name);
    return compile::FoundPackage{found.dir, found.entry, found.err};
  };
  h.LoadCapabilities = [](const std::string& dir) { return LoadCapabilities(dir); };
  h.Access = [](const std::vector<std::string>& caps, std::string_view pkg) {
    return AccessFor(caps, pkg);
  };
  return h;
}

}  // namespace vorn::pkgman
