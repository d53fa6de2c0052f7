/*
 * Prints two plain-text reports for people: one on the machine and toolchain, partly produced by
 * an embedded script, and one checking the provider, project and package setup. Both draw mainly
 * on environment variables, where an empty value counts as unset and the order of names in a
 * lookup is their precedence. Findings do not become failures: the first report returns 0 even
 * when its script fails, and the second marks trouble with a dash in the status column. The C++
 * side writes through C stdio, so its buffer is flushed around the script run to keep the sections
 * in order.
 */
#include "vorn/ops_cmd.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pkgman/pkgman.h"
#include "pkgman/registry.h"
#include "stdlib/common/secrets.h"
#include "stdlib/pkg.h"
#include "stdlib/web/http/client.h"
#include "vorn/vorn.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// The registry the package manager uses when VORN_REGISTRY is unset.
constexpr std::string_view kOpenAIBase = "https://api.openai.com/v1";
// The status of a row that is not "ok". It is one character but three bytes in UTF-8, which is why
// columns are padded with PadChars and not by byte count.
constexpr std::string_view kDash = "—";

// The host runtime this toolchain is built on, as shown by info and doctor.
std::string RuntimeVersion() {
#if defined(__clang__)
  // Clang defines __VERSION__ as well, so its own macro has to be tested first.
  return "clang " __clang_version__;
#else
  return "gcc " __VERSION__;
#endif
}

// Takes the length from the view, so the text needs no terminating NUL. It shares stdout's buffer
// with printf, and the two can be mixed without losing order.
void Out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// A variable that is present and not empty.
bool Env(std::string_view name, std::string* out) {
  // getenv needs a NUL-terminated name, which a view does not promise, hence the copy.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr || *v == '\0') return false;
  *out = v;
  return true;
}

// Gives the value of the first name that is set and not empty, so callers list names by
// precedence. An empty result means none was.
std::string FirstEnv(std::initializer_list<std::string_view> names) {
  std::string v;
  for (std::string_view n : names) {
    if (Env(n, &v)) return v;
  }
  return "";
}

// `text` padded with spaces to `width` characters (UTF-8 code points, not bytes).
std::string PadChars(std::string_view text, size_t width) {
  size_t chars = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). A dash of three bytes
  // counts as 1 and gets 7 spaces at width 8.
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  std::string out(text);
  // The test also prevents unsigned wraparound in the subtraction; text wider than the column is
  // kept whole.
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

// ---- info -------------------------------------------------------------------------------

constexpr std::string_view kInfoScript = R"(fn main() {
    mem := sysinfo.memory()?
    disk := sysinfo.disk("/")?
    up := sysinfo.uptime()?
    load := sysinfo.loadavg()?
    ifaces := sysinfo.net_interfaces()?
    say("== Memory ==")
    say("  total       ${mem.total} bytes")
    say("  used        ${mem.used} bytes")
    say("  available   ${mem.available} bytes")
    say("  percent     ${mem.percent}%")
    say("")
    say("== Disk (/) ==")
    say("  total       ${disk.total} bytes")
    say("  used        ${disk.used} bytes")
    say("  free        ${disk.free} bytes")
    say("  percent     ${disk.percent}%")
    say("")
    say("== Uptime ==")
    say("  seconds     ${up.seconds}")
    say("  human       ${up.human}")
    say("")
    say("== Load ==")
    say("  1m 5m 15m   ${load}")
    say("")
    say("== Network Interfaces ==")
    for i in ifaces {
        if i.up {
            addrs := str.join(i.addrs, ", ")
            say("  ${i.name}  mac=${i.mac}  mtu=${i.mtu}  $addrs")
        }
    }
    return Ok(true)
}
)";

// The number of threads of this process, from /proc; at least 1.
int LiveThreads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // Skips the 8 characters of "Threads:"; atoi passes over the blanks that follow. If /proc
    // cannot be read the loop does not run and the result is 1.
    if (line.rfind("Threads:", 0) == 0) return std::max(1, std::atoi(line.c_str() + 8));
  }
  return 1;
}

// Stands in for the script's sections when cmdInfo could not run it.
void PrintRuntimeSection() {
  struct mallinfo2 mi = ::mallinfo2();
  constexpr size_t kMiB = 1048576;
  std::printf("== Runtime ==\n");
  // Blocks obtained by mmap (hblkhd) lie outside the arenas, so they are added to both figures.
  // Division rounds down: 1.9 MiB prints as 1.
  std::printf("  heap_alloc  %zu MB\n", (mi.uordblks + mi.hblkhd) / kMiB);
  std::printf("  heap_sys    %zu MB\n", (mi.arena + mi.hblkhd) / kMiB);
  std::printf("  threads     %d\n", LiveThreads());
}

// The local time as RFC 3339 ("2026-01-02T03:04:05+01:00", "Z" for UTC).
std::string RFC3339Now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char zone[32];
  // Works on the absolute offset so that the remainder is not negative. For -12600 seconds: sign
  // "-", 12600 / 3600 = 3 hours, 1800 / 60 = 30 minutes, giving "-03:30".
  long a = off < 0 ? -off : off;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return std::string(buf) + zone;
}

// ---- doctor -----------------------------------------------------------------------------

void Row(std::string_view label, std::string_view status, std::string_view detail) {
  Out("  " + PadChars(label, 14) + " " + PadChars(status, 8) + " " + std::string(detail) + "\n");
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// Which LLM provider the environment selects.
std::string DetectProvider() {
  // An explicit choice beats all detection and is returned even if unknown; " Ollama " becomes
  // "ollama".
  std::string v = Lower(Trim(FirstEnv({"VORN_PROVIDER", "LLM_PROVIDER"})));
  if (!v.empty()) return v;
  std::string tmp;
  // Either key counts as an OpenAI key. It outranks an Anthropic key and, further down, the guess
  // of vllm from a base URL, but not the Ollama or vLLM variables.
  bool openaiKey = Env("OPENAI_API_KEY", &tmp) || Env("VORN_API_KEY", &tmp);
  if (Env("ANTHROPIC_API_KEY", &tmp) && !openaiKey) return "anthropic";
  if (Env("OLLAMA_HOST", &tmp) || Env("OLLAMA_BASE_URL", &tmp)) return "ollama";
  if (Env("VLLM_BASE_URL", &tmp) || Env("VLLM_HOST", &tmp)) return "vllm";
  std::string base = Lower(FirstEnv({"OPENAI_BASE_URL", "VORN_API_BASE", "LLM_BASE_URL"}));
  // With no provider variable set, the base URL is searched for a product name or a local address
  // with port.
  if (Contains(base, "ollama") || Contains(base, "127.0.0.1:11434") ||
      Contains(base, "localhost:11434")) {
    return "ollama";
  }
  if ((Contains(base, "vllm") || Contains(base, "127.0.0.1:8000") ||
       Contains(base, "localhost:8000")) &&
      !openaiKey) {
    return "vllm";
  }
  return "openai";
}

// Removes every trailing slash, so that the suffix tests in the callers see the last path segment.
std::string TrimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string OllamaOpenAIBase() {
  std::string b = FirstEnv({"OLLAMA_HOST", "OLLAMA_BASE_URL", "VORN_API_BASE", "LLM_BASE_URL"});
  if (b.empty()) b = "http://127.0.0.1:11434";
  b = TrimSlash(b);
  if (b.ends_with("/v1")) return b;
  if (b.ends_with("/api")) b.resize(b.size() - 4);
  return b + "/v1";
}

std::string VLLMOpenAIBase() {
  std::string b = FirstEnv({"VLLM_BASE_URL", "VLLM_HOST", "VORN_API_BASE", "LLM_BASE_URL"});
  if (b.empty()) b = "http://127.0.0.1:8000/v1";
  b = TrimSlash(b);
  return b.ends_with("/v1") ? b : b + "/v1";
}

struct ProviderState {
  std::string name;
  std::string detail;
  // For ollama and vllm this means a server answered; for the hosted providers just that a key is
  // set, as no request is sent to them.
  bool ready = false;
};

// The provider line: local servers are asked with a short timeout.
ProviderState ProviderStatus() {
  ProviderState s{DetectProvider(), "", false};
  std::string tmp;
  if (s.name == "ollama") {
    std::string url = OllamaOpenAIBase();
    // Cuts "/v1", because the model listing is requested under "/api" at the server's root.
    url.resize(url.size() - 3);
    // The server is named without its user information, also inside the client's error.
    stdlib::ConnTarget target(url, false, stdlib::UserInfo::kDrop);
    const std::string& base = target.shown();
    httpc::Request req;
    req.url = url + "/api/tags";
    httpc::Response r = httpc::SafeHTTPClient(std::chrono::seconds(3))->Do(req);
    if (!r.ok()) {
      s.detail = base + " — unreachable (" + target.Scrub(r.error) + ")";
      return s;
    }
    // Set before the listing is examined: any HTTP answer shows the server is up, even one with an
    // error status.
    s.ready = true;
    // Parsing with exceptions off turns invalid JSON into a discarded value, which is not an
    // object and so ends as "bad listing".
    nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
    // The order matters: `j["models"]` may be used only once `j` is known to be an object with
    // that member.
    if (r.status != 200 || !j.is_object() || !j.contains("models") || !j["models"].is_array()) {
      s.detail = base + " — up, tags: " +
                 (r.status != 200 ? "HTTP " + std::to_string(r.status) : "bad listing");
      return s;
    }
    s.detail = base + " — " + std::to_string(j["models"].size()) + " model(s)";
    return s;
  }
  if (s.name == "vllm") {
    std::string url = VLLMOpenAIBase();
    // For display only; the requests below use the full URL.
    std::string base = StripURLCredentials(url);
    auto client = httpc::SafeHTTPClient(std::chrono::seconds(3));
    httpc::Request req;
    req.url = url + "/models";
    httpc::Response r = client->Do(req);
    // Statuses below 500 count as reachable, since even a 401 or 404 comes from a running server.
    if (r.ok() && r.status < 500) {
      s.detail = base + " — reachable";
      s.ready = true;
      return s;
    }
    req.url = url.substr(0, url.size() - 3) + "/health";
    r = client->Do(req);
    s.ready = r.ok() && r.status < 500;
    s.detail = base + (s.ready ? " — health ok" : " — unreachable");
    return s;
  }
  if (s.name == "anthropic") {
    s.ready = Env("ANTHROPIC_API_KEY", &tmp) || Env("VORN_API_KEY", &tmp);
    s.detail = s.ready ? "API key set" : "no ANTHROPIC_API_KEY";
    return s;
  }
  // Any other name ends up here and is reported as openai.
  s.name = "openai";
  s.ready = Env("OPENAI_API_KEY", &tmp) || Env("VORN_API_KEY", &tmp);
  s.detail = s.ready ? "API key set" : "no API key (set VORN_PROVIDER=ollama|vllm|anthropic)";
  return s;
}

// Short keys are hidden entirely: three plus four shown characters would give most away.
std::string MaskKey(const std::string& key) {
  if (key.empty()) return "(not set)";
  // At the minimum of 20 characters, seven are shown and thirteen stay hidden.
  if (key.size() < 20) return "***";
  return key.substr(0, 3) + "…" + key.substr(key.size() - 4);
}

bool OnPath(const std::string& name) {
  std::string path;
  if (!Env("PATH", &path)) return false;
  size_t start = 0;
  // The "<=" lets a trailing colon yield one last empty element: for "/bin:" the second round
  // starts at 5, equal to the size, and stands for the current directory.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    std::error_code ec;
    // Directories can carry execute permission too, so the entry must also be a regular file. The
    // error_code form keeps an unreadable entry from throwing.
    if (fs::is_regular_file(full, ec) && ::access(full.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

std::vector<std::string> DepNames(const pkgman::Manifest& m) {
  std::vector<std::string> names;
  for (const auto& [name, spec] : m.deps) names.push_back(name);
  return names;
}

void ProjectRows(const std::string& cwd) {
  std::string root = DetectProjectDir(cwd);
  std::error_code ec;
  bool manifest = !root.empty() && fs::exists(fs::path(root) / "vorn.json", ec);
  // vorn.json takes precedence; the legacy name is looked for only without it.
  bool legacy = !manifest && !root.empty() && fs::exists(fs::path(root) / "kelt.json", ec);
  if (!manifest && !legacy) {
    Row("project", "ok", "no vorn.json in tree (ok)");
    return;
  }
  Row("project", "ok", manifest ? root : root + " (legacy kelt.json)");
  pkgman::Manifest m;
  // LoadManifest returns an error text, empty on success. After a failure the deps row is left out
  // and `m` is not consulted.
  bool loaded = pkgman::LoadManifest(root, &m).empty();
  if (loaded) {
    std::vector<std::string> names = DepNames(m);
    if (names.empty()) {
      Row("deps", "ok", "none declared");
    } else {
      Row("deps", "ok", std::to_string(names.size()) + ": " + joinMax(&names, 4));
    }
  }
  if (!fs::exists(fs::path(root) / "vorn.lock", ec)) {
    // A missing lock file is worth a row only when the manifest declares dependencies.
    if (loaded && !m.deps.empty()) Row("vendor", kDash, "no vorn.lock — run vorn install");
    return;
  }
  std::string err = pkgman::VerifyLock(root);
  if (err.empty()) {
    Row("vendor", "ok", "vorn.lock sums match");
  } else {
    Row("vendor", kDash, err);
  }
}

void CatalogRows(const std::string& cwd) {
  std::string url;
  bool haveURL = Env("VORN_CATALOG_URL", &url);
  std::string where;
  pkgman::PackageCatalog cat;
  std::string err = pkgman::FindCatalog(cwd, &where, &cat);
  if (!err.empty()) {
    // Having no catalog is normal and reported as "ok", unless VORN_CATALOG_URL was set and the
    // lookup still failed.
    if (haveURL) {
      Row("catalog", kDash, "VORN_CATALOG_URL set but unreachable; " + err);
    } else {
      Row("catalog", "ok",
          "none (set VORN_PACKAGES or VORN_CATALOG_URL, or use monorepo packages/)");
    }
  } else {
    // Keeps the end of a long location: one of 60 bytes loses its first 8 and shows the last 52
    // after the ellipsis.
    if (where.size() > 56) where = "…" + where.substr(where.size() - 52);
    Row("catalog", "ok", std::to_string(cat.Packages.size()) + " pkg(s) · " + where);
    if (!cat.Packages.empty()) {
      std::vector<std::string> names;
      for (const pkgman::CatalogEntry& e : cat.Packages) names.push_back(e.Name);
      Row("catalog_pkgs", "ok", joinMax(&names, 6));
    }
  }
  if (haveURL) Row("catalog_url", "ok", url);
  std::string packages;
  if (Env("VORN_PACKAGES", &packages)) Row("packages_env", "ok", packages);
}

}  // namespace

// Sorts the caller's vector in place before joining. Five names a to e in any order with a max of
// 4 give "a, b, c, d …(+1)"; an empty list gives an empty string.
std::string joinMax(std::vector<std::string>* names, size_t max) {
  std::sort(names->begin(), names->end());
  std::string out;
  size_t shown = std::min(max, names->size());
  for (size_t i = 0; i < shown; i++) {
    if (i > 0) out += ", ";
    out += (*names)[i];
  }
  if (names->size() > max) out += " …(+" + std::to_string(names->size() - max) + ")";
  return out;
}

std::string StripURLCredentials(std::string_view url) {
  return stdlib::redactURL(url, stdlib::UserInfo::kDrop);
}

int cmdInfo() {
  // The %s conversions read these views through data(), so the constants must be NUL-terminated.
  std::printf("vorn %s (%s/%s)\n\n", kVersion.data(), kBuildOS.data(), kBuildArch.data());
  char host[256] = {};
  // The buffer starts zeroed and its last byte is withheld, so a host name cut to fit is still
  // terminated.
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::printf("== System ==\n");
  std::printf("  hostname    %s\n", host);
  std::printf("  os          %s\n", kBuildOS.data());
  std::printf("  arch        %s\n", kBuildArch.data());
  // hardware_concurrency may return 0 when the count is unknown.
  std::printf("  cpus        %u\n", std::max(1u, std::thread::hardware_concurrency()));
  std::printf("  runtime     %s\n", RuntimeVersion().c_str());
  std::printf("  pid         %d\n", static_cast<int>(::getpid()));
  std::string v;
  if (Env("USER", &v)) std::printf("  user        %s\n", v.c_str());
  if (Env("HOME", &v)) std::printf("  home        %s\n", v.c_str());
  std::printf("\n");
  // Empties the stdio buffer first, so the script's output cannot overtake the lines above.
  std::fflush(stdout);

  Context ctx = New();
  runtime::HostErr err = ctx.RunSource(nullptr, "info.vorn", kInfoScript);
  std::fflush(stdout);
  // The script makes its sysinfo calls before its first say, so a failing call leaves no
  // half-printed section ahead of this fallback.
  if (err != nullptr) PrintRuntimeSection();

  std::printf("\n== Vorn ==\n");
  std::printf("  version     %s\n", kVersion.data());
  std::printf("  stdlib      %zu packages\n", stdlib::Names().size());
  if (Env("VORN_REGISTRY", &v)) {
    std::printf("  registry    %s\n", StripURLCredentials(v).c_str());
  } else {
    std::printf("  registry    %s (default)\n", pkgman::DefaultRegistryURL().c_str());
  }

  std::printf("\n== Services ==\n");
  static constexpr std::pair<std::string_view, std::string_view> kServices[] = {
      {"openai", "OPENAI_API_KEY"},     {"anthropic", "ANTHROPIC_API_KEY"},
      {"deepgram", "DEEPGRAM_API_KEY"}, {"elevenlabs", "ELEVENLABS_API_KEY"},
      {"ollama", "OLLAMA_HOST"},        {"vllm", "VLLM_BASE_URL"},
  };
  for (const auto& [service, var] : kServices) {
    if (!Env(var, &v)) continue;
    // The variable's name decides: one containing "key" holds a secret, so its value is masked;
    // the others are addresses, shown without user information.
    if (Contains(Lower(std::string(var)), "key")) {
      std::printf("  %-14s configured (%s=***)\n", service.data(), var.data());
    } else {
      std::printf("  %-14s %s\n", service.data(), StripURLCredentials(v).c_str());
    }
  }
  std::printf("\n  time        %s\n", RFC3339Now().c_str());
  std::fflush(stdout);
  return 0;
}

void Doctor(const KitFacts& kit) {
  Out("vorn " + std::string(kVersion) + "\n");
  Out(PadChars("c++", 7) + RuntimeVersion() + " " + std::string(kBuildOS) + "/" +
      std::string(kBuildArch) + "\n");

  // May wait on the network when a local provider is selected, so the rows from here on can be
  // delayed.
  ProviderState p = ProviderStatus();
  Row("provider", p.ready ? "ok" : kDash, p.name + ": " + p.detail);
  std::string key = FirstEnv({"OPENAI_API_KEY", "VORN_API_KEY", "LLM_API_KEY"});
  bool local = p.name == "ollama" || p.name == "vllm";
  // Local servers count as "ok" without a key, although the detail then still reads "(not set)".
  Row("api_key", !key.empty() || local ? "ok" : kDash, MaskKey(key));
  // The detected name as it stands, whereas `p.name` has unknown names replaced by openai. Unknown
  // names get the OpenAI defaults for the address and model below.
  std::string provider = DetectProvider();
  std::string base = FirstEnv({"OPENAI_BASE_URL", "VORN_API_BASE", "LLM_BASE_URL"});
  if (base.empty()) {
    base = provider == "vllm"     ? VLLMOpenAIBase()
           : provider == "ollama" ? OllamaOpenAIBase()
                                  : std::string(kOpenAIBase) + " (default)";
  }
  Row("api_base", "ok", StripURLCredentials(base));
  std::string model =
      FirstEnv({"VORN_MODEL", "OPENAI_MODEL", "LLM_MODEL", "OLLAMA_MODEL", "VLLM_MODEL"});
  if (model.empty()) {
    model = provider == "vllm"     ? "default (set VLLM_MODEL)"
            : provider == "ollama" ? "llama3.2 (ollama default)"
                                   : "gpt-4o-mini (default)";
  }
  Row("model", "ok", model);
  Row("git", OnPath("git") ? "ok" : kDash, "optional — vorn get from github");
  Row("python", OnPath("python3") || OnPath("python") ? "ok" : kDash,
      "optional — only --backend trl");

  std::error_code ec;
  fs::path cwdPath = fs::current_path(ec);
  // If the current directory cannot be determined, for instance because it was deleted, the
  // project and catalog checks receive an empty path.
  std::string cwd = ec ? "" : cwdPath.string();
  ProjectRows(cwd);
  CatalogRows(cwd);

  Row("train_corpus", "ok", std::to_string(kit.examples) + " gold examples embedded");
  Row("system_card", "ok", std::to_string(kit.card_bytes) + " bytes");
  std::string v;
  Row("train_private", "ok",
      "VORN_TRAIN_PRIVATE=" +
          (Env("VORN_TRAIN_PRIVATE", &v) ? v : "unset (finetune defaults private)"));
  Row("workers", "ok",
      "VORN_WORKERS=" + (Env("VORN_WORKERS", &v) ? v
                                                 : "auto (std::thread::hardware_concurrency)"
                                                   " — map/filter concurrency"));

  Out("\n");
  Out("concurrent: map/filter fan-out by default · gather · race · timeout · spawn.await\n");
  Out("local LLM:  export VORN_PROVIDER=ollama   # or vllm\n");
  Out("            vorn ollama list · vorn vllm list · vorn gen \"…\"\n");
  Out("packages:   vorn packages list|info|get · vorn install\n");
  Out("private train: vorn train finetune --private --preset qwen-7b\n");
  // The hint needs both conditions: a key of any listed name, or another provider, leads to the
  // "ready" line.
  if (key.empty() && provider == "openai") {
    Out("hint: OPENAI_API_KEY, or VORN_PROVIDER=ollama|vllm for local models\n");
  } else {
    Out("ready: vorn gen · train chat · ollama/vllm/openai via VORN_PROVIDER\n");
  }
  Out("always:  vorn run · check · test · eval · train prepare\n");
  std::fflush(stdout);
}

}  // namespace vorn
