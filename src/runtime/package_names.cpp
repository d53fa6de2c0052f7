/*
 * Keeps the script package names in one function-local table and answers from it: the names as
 * stored, a sorted copy, or a membership test. The test uses a hash index built from the same
 * table on first use, so a name added there reaches all three answers.
 */
#include "runtime/package_names.h"

#include <algorithm>
#include <unordered_set>

namespace vorn::runtime {

const std::vector<std::string>& PackageTableNames() {
  static const std::vector<std::string> kNames = {
      "env",        "json",     "jsonl",       "table",     "pipe",     "fs",
      "http",       "web",      "ws",          "webrtc",    "viz",      "cli",
      "sh",         "shlex",    "signal",      "binstruct", "difflib",  "copy",
      "functools",  "traceback", "io",         "str",       "csv",      "time",
      "math",       "random",   "uuid",        "base64",    "url",      "archive",
      "decimal",    "xml",      "html",        "ini",       "toml",     "yaml",
      "mime",       "email",    "socket",      "pickle",    "iter",     "collections",
      "platform",   "ip",       "bisect",      "heap",      "db",       "redis",
      "nats",       "amqp",     "mongo",       "graphql",   "pcap",     "tokenizer",
      "metrics",    "dataset",  "ratelimit",   "migrate",   "log",      "crypto",
      "re",         "test",     "secrets",     "llm",       "ollama",   "vllm",
      "governor",   "cluster",  "supervisor",  "mcp",       "deepgram", "mlinfer",
      "accelerator", "tensor",  "elevenlabs",  "sysinfo",   "proc",     "netutil",
      "encoding",   "compress", "dns",         "tls",       "os"};
  return kNames;
}

std::vector<std::string> PackageNamesSorted() {
  // Sorts a copy, because the table's own order must stay as it is for callers of
  // `PackageTableNames`.
  std::vector<std::string> v = PackageTableNames();
  std::sort(v.begin(), v.end());
  return v;
}

bool IsPackageName(std::string_view name) {
  static const std::unordered_set<std::string_view> kIndex = [] {
    // The set holds views, not copies, of the table's strings. That works because the table is
    // static and const, and it is built before the index is finished, so it is also destroyed
    // after it.
    std::unordered_set<std::string_view> s;
    for (const auto& n : PackageTableNames()) s.insert(n);
    return s;
  }();
  return kIndex.count(name) > 0;
}

}  // namespace vorn::runtime
