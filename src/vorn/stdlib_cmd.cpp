/*
 * Turns the words after the command into a listing of every package, a listing of one package, or
 * a description of one member, and returns the exit code. Names are checked first, and a rejected
 * one ends the command with 1 before anything goes to standard output. Signatures come from the
 * caller's lookup, with a form built from the member's runtime value as the fallback. A member
 * callable without arguments is then run as a tiny script whose output is captured in a buffer,
 * parsed as JSON and printed in a layout chosen by its "pkg.member" key.
 */
#include "vorn/stdlib_cmd.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>

#include "diag/diag.h"
#include "runtime/value.h"
#include "stdlib/pkg.h"
#include "vorn/script_runner.h"
#include "vorn/std_streams.h"
#include "vorn/vorn.h"

namespace vorn {
namespace {

using Json = nlohmann::ordered_json;
using runtime::Value;

struct Category {
  std::string_view name;
  // Views of string literals, so they stay valid for the whole process.
  std::vector<std::string_view> packages;
};

// The table is built on the first call and kept. Its order is the printing order, and it may name
// packages this build lacks, since ListAll filters them out.
const std::vector<Category>& Categories() {
  static const std::vector<Category> kCategories = {
      {"LLM / AI", {"llm", "ollama", "vllm", "mcp", "deepgram", "elevenlabs", "mlinfer"}},
      {"Web", {"http", "web", "ws", "webrtc", "graphql", "url"}},
      {"Data",
       {"db", "redis", "mongo", "nats", "amqp", "csv", "json", "jsonl", "yaml", "toml", "xml",
        "ini", "table"}},
      {"DevOps",
       {"sysinfo", "proc", "netutil", "sh", "fs", "cli", "env", "platform", "signal", "secrets",
        "log", "os"}},
      {"Network", {"pcap", "socket", "email", "ip", "dns", "tls"}},
      {"Text / Math",
       {"str", "re", "math", "decimal", "time", "random", "uuid", "base64", "encoding", "mime",
        "html", "crypto"}},
      {"Collections",
       {"iter", "collections", "heap", "bisect", "pipe", "functools", "copy", "traceback"}},
      {"Runtime",
       {"governor", "supervisor", "cluster", "ratelimit", "migrate", "metrics", "tokenizer",
        "dataset"}},
      {"Other",
       {"archive", "compress", "binstruct", "difflib", "shlex", "pickle", "viz", "io", "test"}},
  };
  return kCategories;
}

// The packages of this build, sorted by bytes.
std::vector<std::string> BuiltPackages() {
  std::vector<std::string> names;
  // Filtering keeps the order of Names(), and the binary search in ListAll depends on that order
  // being sorted.
  for (const std::string& name : stdlib::Names()) {
    if (stdlib::IsPackageAvailable(name)) names.push_back(name);
  }
  return names;
}

// Complains about a name that is no package of this build; false when it is one.
bool RejectPackage(const std::string& name) {
  if (!stdlib::IsPackage(name)) {
    vorn::StdErr() << "unknown stdlib package " << runtime::QuoteString(name)
                   << "\nrun: vorn stdlib  # list all packages\n";
    return true;
  }
  // A known name that was left out of this build gets its own message, so the user doesn't take it
  // for a misspelling.
  if (!stdlib::IsPackageAvailable(name)) {
    vorn::StdErr() << "stdlib package " << runtime::QuoteString(name)
                   << " is not available in this build\n";
    return true;
  }
  return false;
}

// True only when there is a lookup, it knows the key and the signature isn't empty. Callers may
// use `sig` and `detail` only after true, because a failed lookup may have written to them.
bool Help(const MemberHelpLookup& help, std::string_view key, std::string* sig,
          std::string* detail) {
  return help && help(key, sig, detail) && !sig->empty();
}

// A call form made from a member's declared arity, for members the catalog does not
// describe: "pkg.member(arg1, arg2)", "(args…)" for any number, the bare name for a
// member that is not a function.
std::string ArityForm(const Value& member, const std::string& name) {
  if (!member.IsBuiltin()) return name;
  int arity = member.AsBuiltin()->arity;
  if (arity < 0) return name + "(args\xe2\x80\xa6)";
  if (arity == 1) return name + "(arg)";
  std::string params;
  // Numbers the parameters from 1: arity 3 gives "(arg1, arg2, arg3)", and arity 0 skips the loop
  // and gives "()".
  for (int i = 1; i <= arity; i++) params += (i > 1 ? ", arg" : "arg") + std::to_string(i);
  return name + "(" + params + ")";
}

// The package's value, from a fresh environment.
Value PackageValue(const std::string& pkg) {
  Context ctx = New();
  Value v;
  ctx.Env()->Get(pkg, &v);
  return v;
}

// When the package value is not a map or lacks the member, `member` keeps its default value, which
// is no builtin, so the result is just "pkg.member".
std::string MemberForm(const Value& pkgValue, const std::string& pkg, const std::string& m) {
  Value member;
  if (pkgValue.IsMap()) pkgValue.AsMap()->Get(m, &member);
  return ArityForm(member, pkg + "." + m);
}

// Prints the categories in table order, then the built packages that no category names, so a
// package missing from the table still shows up.
int ListAll() {
  std::vector<std::string> names = BuiltPackages();
  vorn::StdOut() << "vorn stdlib — " << names.size() << " packages\n\n";
  auto built = [&names](std::string_view name) {
    return std::binary_search(names.begin(), names.end(), name);
  };
  std::vector<std::string_view> named;
  for (const Category& c : Categories()) {
    std::vector<std::string_view> present;
    for (std::string_view p : c.packages) {
      // Recorded whether built or not; the last loop uses this list only to skip packages that a
      // category has already shown.
      named.push_back(p);
      if (built(p)) present.push_back(p);
    }
    // A category with nothing in this build gets no heading.
    if (present.empty()) continue;
    vorn::StdOut() << "  " << c.name << ":\n";
    for (std::string_view p : present) {
      vorn::StdOut() << "    " << Pad(p, 14, true) << " " << stdlib::PackageMembers(p).size()
                     << " members\n";
    }
    vorn::StdOut() << "\n";
  }
  for (const std::string& name : names) {
    if (std::find(named.begin(), named.end(), name) != named.end()) continue;
    vorn::StdOut() << "  " << Pad(name, 14, true) << " " << stdlib::PackageMembers(name).size()
                   << " members\n";
  }
  vorn::StdOut() << "vorn stdlib <name>  # show members with signatures\n";
  return 0;
}

int ListPackage(const std::string& name, const MemberHelpLookup& help) {
  if (RejectPackage(name)) return 1;
  std::vector<std::string> members = stdlib::PackageMembers(name);
  vorn::StdOut() << name << " (" << members.size() << " members)\n\n";
  // Fetched once for the whole listing, because each call to PackageValue sets up a new context.
  const Value pkg = PackageValue(name);
  for (const std::string& m : members) {
    std::string sig;
    std::string detail;
    // Members with help show signature and description; the others fall back to a form made from
    // their arity.
    if (Help(help, name + "." + m, &sig, &detail)) {
      vorn::StdOut() << "  " << Pad(sig, 24, true) << " " << detail << "\n";
    } else {
      vorn::StdOut() << "  " << MemberForm(pkg, name, m) << "\n";
    }
  }
  vorn::StdOut() << "\nuse " << name << "\n";
  return 0;
}

// Runs one probe program; the error of the run, or none.
runtime::HostErr RunProbe(const std::string& program, std::shared_ptr<runtime::StringStream> buf) {
  Options opts;
  // The script's output goes into the buffer instead of the terminal. The caller keeps its own
  // reference and reads the text after the run.
  opts.Stdout = std::move(buf);
  Context ctx = New(std::move(opts));
  return ctx.RunSource(nullptr, "stdlib-probe.vorn", program);
}

// A number, or a number written as text.
std::optional<double> numberValue(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    double d = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), d);
    // The whole text must be consumed: "42" gives 42, while "42 GB" stops at the space and gives
    // nothing.
    if (res.ec == std::errc() && res.ptr == s.data() + s.size()) return d;
  }
  return std::nullopt;
}

// A JSON value in its plain form: text without quotes, numbers (integral ones as
// integers), true and false; other values as compact JSON.
std::string Plain(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The bound lies just under 2^63, about 9.22e18, so the cast to a 64-bit integer stays in
    // range. 3.0 prints as "3", while 2.5 and 1e19 go to FormatFloat.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
      return std::to_string(static_cast<int64_t>(d));
    }
    return runtime::FormatFloat(d);
  }
  return v.dump();
}

// Prints total, the key given by the caller and used, in that order, each in scaled units and in
// plain bytes: 1536 gives "1.50 KiB (1536 bytes)". Missing or non-numeric fields are left out.
void printByteSummary(const Json& obj, const std::string& availableKey, std::ostream& out) {
  for (const std::string& key : {std::string("total"), availableKey, std::string("used")}) {
    // The contains check must come first: on a const object, operator[] requires the key to exist.
    std::optional<double> value = obj.contains(key) ? numberValue(obj[key]) : std::nullopt;
    if (!value) continue;
    double n = *value;
    char rounded[64];
    std::snprintf(rounded, sizeof rounded, "%.0f", std::round(n));
    out << "  " << Pad(key + ":", 10, true) << " " << formatBytes(n) << " (" << rounded
        << " bytes)\n";
  }
  std::optional<double> percent = obj.contains("percent") ? numberValue(obj["percent"]) : std::nullopt;
  if (percent) {
    char pct[64];
    std::snprintf(pct, sizeof pct, "%.2f", *percent);
    out << "  " << Pad("percent:", 10, true) << " " << pct << "% used\n";
  }
  if (availableKey == "free") out << "  note: free is space available to the current user\n";
  if (obj.contains("unit") && obj["unit"].is_string() && !obj["unit"].get<std::string>().empty()) {
    out << "  unit: " << obj["unit"].get<std::string>() << "\n";
  }
}

// Prints the known fields in the order of the table, not of the object. Absent and null ones are
// skipped, and fields outside the table are not shown.
void printProcessSummary(const Json& obj, std::ostream& out) {
  static constexpr std::pair<std::string_view, std::string_view> kFields[] = {
      {"pid", "pid"},   {"ppid", "parent pid"}, {"uid", "user id"},
      {"gid", "group id"}, {"user", "user"},       {"group", "group"},
      {"executable", "executable"}, {"cwd", "working directory"},
  };
  for (const auto& [key, label] : kFields) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) continue;
    out << "  " << Pad(std::string(label) + ":", 19, true) << " " << Plain(*it) << "\n";
  }
}

// Valid JSON text laid out with two spaces per level, as a reader of the terminal
// expects: empty objects and arrays stay "{}" and "[]", leading white space goes and
// trailing white space stays.
std::string Reindent(std::string_view text) {
  // Finds where the trailing white space begins; the loop works only on the text before it, and
  // the rest is appended unchanged at the end.
  size_t end = text.size();
  while (end > 0 && std::string_view(" \t\r\n").find(text[end - 1]) != std::string_view::npos) end--;
  std::string out;
  int depth = 0;
  bool open = false;  // just after "{" or "[", waiting to see whether it is empty
  auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<size_t>(level) * 2, ' ');
  };
  for (size_t i = 0; i < end; i++) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    // The first item after an opening bracket starts its own line. The break is delayed until here
    // because an empty pair must stay together: {"a":[]} puts "a" on a new line but keeps "[]"
    // whole.
    if (open && c != '}' && c != ']') newline(depth);
    if (open && (c == '}' || c == ']')) {
      open = false;
      depth--;
      out += c;
      continue;
    }
    open = false;
    switch (c) {
      case '{':
      case '[':
        out += c;
        depth++;
        open = true;
        break;
      case '}':
      case ']':
        // The depth drops before the line break, so the closing bracket lines up with the line
        // that opened it.
        depth--;
        newline(depth);
        out += c;
        break;
      case ',':
        out += c;
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      case '"': {
        // Copies a string as one piece, so commas, colons and brackets inside it cause no layout.
        // A backslash skips two characters, which keeps an escaped quote from ending the string.
        size_t j = i + 1;
        while (j < end && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
        out.append(text.substr(i, j + 1 - i));
        i = j;
        break;
      }
      default:
        out += c;
    }
  }
  out.append(text.substr(end));
  return out;
}

}  // namespace

std::string formatBytes(double n) {
  if (n < 0 || std::isnan(n) || std::isinf(n)) return "unknown";
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  int unit = 0;
  // Stops at PiB, the last unit in the table, so larger counts stay in PiB. 1536 is divided once,
  // giving 1.5 and unit 1, "1.50 KiB".
  while (n >= 1024 && unit < 5) {
    n /= 1024;
    unit++;
  }
  char buf[64];
  // Plain bytes are shown without decimals, scaled values with two.
  std::snprintf(buf, sizeof buf, unit == 0 ? "%.0f %s" : "%.2f %s", n, kUnits[unit]);
  return buf;
}

// Looks at the text between the first "(" and the next ")". "f()" and "f(a?, b?)" pass, "f(a, b?)"
// fails at its first parameter, and a signature without parentheses, such as a constant's, is
// never probed.
bool canProbeWithoutArgs(std::string_view sig) {
  size_t open = sig.find('(');
  if (open == std::string_view::npos) return false;
  size_t close = sig.find(')', open);
  if (close == std::string_view::npos) return false;
  std::string_view params = TrimSpace(sig.substr(open + 1, close - open - 1));
  if (params.empty()) return true;
  while (true) {
    size_t comma = params.find(',');
    std::string_view p = TrimSpace(params.substr(0, comma));
    // An empty piece, as after the comma in "f(a?,)", counts as not callable.
    if (p.empty() || !p.ends_with("?")) return false;
    if (comma == std::string_view::npos) return true;
    params.remove_prefix(comma + 1);
  }
}

void printStdlibProbe(std::string_view pkg, std::string_view member, std::string_view output,
                      std::ostream& out) {
  // With exceptions turned off, text that is not JSON gives a discarded value instead of throwing,
  // and is then written as it came.
  Json v = Json::parse(output, nullptr, false);
  if (v.is_discarded()) {
    out << output;
    return;
  }
  const std::string key = std::string(pkg) + "." + std::string(member);
  // Each summary also requires the shape it reads, so a result of another shape, such as a load
  // average with fewer than three entries, falls through to the indented JSON.
  if (key == "proc.self" && v.is_object()) {
    printProcessSummary(v, out);
  } else if (key == "sysinfo.disk" && v.is_object()) {
    printByteSummary(v, "free", out);
    if (v.contains("path") && v["path"].is_string() && !v["path"].get<std::string>().empty()) {
      out << "  path: " << v["path"].get<std::string>() << "\n";
    }
  } else if (key == "sysinfo.memory" && v.is_object()) {
    printByteSummary(v, "available", out);
  } else if (key == "sysinfo.uptime" && v.is_object()) {
    if (v.contains("seconds")) out << "  seconds: " << Plain(v["seconds"]) << "\n";
    if (v.contains("human") && v["human"].is_string()) {
      out << "  duration: " << v["human"].get<std::string>() << "\n";
    }
  } else if (key == "sysinfo.loadavg" && v.is_array() && v.size() >= 3) {
    out << "  1m: " << Plain(v[0]) << "\n  5m: " << Plain(v[1]) << "\n  15m: " << Plain(v[2])
        << "\n";
  } else if (key == "sysinfo.cpu_count") {
    out << "  logical CPUs visible to this process: " << Plain(v) << "\n";
  } else {
    // Lays out the original text rather than the parsed value, so numbers and string escapes keep
    // the spelling the script printed.
    out << Reindent(output);
  }
}

// Returns 1 for an unknown name or a failed probe, and 0 when the member was described, even if it
// was not run because it needs arguments.
int stdlibMemberInfo(const std::string& pkg, const std::string& member,
                     const MemberHelpLookup& help) {
  if (RejectPackage(pkg)) return 1;
  std::vector<std::string> members = stdlib::PackageMembers(pkg);
  // The binary search needs PackageMembers to return its names sorted.
  if (!std::binary_search(members.begin(), members.end(), member)) {
    std::string all;
    for (const std::string& m : members) all += (all.empty() ? "" : ", ") + m;
    vorn::StdErr() << "unknown stdlib member " << runtime::QuoteString(pkg + "." + member) << "\n"
                   << "available members: " << all << "\n";
    return 1;
  }
  std::string sig;
  std::string detail;
  if (!Help(help, pkg + "." + member, &sig, &detail)) {
    vorn::StdOut() << "\n  " << MemberForm(PackageValue(pkg), pkg, member) << "\n\n";
    return 0;
  }
  vorn::StdOut() << "\n  " << sig << "\n  " << detail << "\n\n";
  if (!canProbeWithoutArgs(sig)) {
    vorn::StdOut() << "  (not run: this member requires arguments)\n\n";
    return 0;
  }
  // Both names were checked against the package table above, so the program text is
  // made only of known identifiers.
  const std::string call = pkg + "." + member + "()";
  auto buf = std::make_shared<runtime::StringStream>();
  // The first try unwraps the result with "?", inside a main that returns a Result.
  runtime::HostErr err = RunProbe("fn main -> Result { say(json.pretty(" + call + "?)) }", buf);
  // If that fails and the signature does not promise a Result, the call is tried again without
  // "?". The new buffer drops anything the first run printed, and the second run's error replaces
  // the first.
  if (err != nullptr && sig.find("-> Result") == std::string::npos) {
    buf = std::make_shared<runtime::StringStream>();
    err = RunProbe("fn main { say(json.pretty(" + call + ")) }", buf);
  }
  if (err != nullptr) {
    // Pushes out the description already written, so that it appears before the error when both
    // streams share a terminal.
    vorn::StdOut().flush();
    vorn::StdErr() << "unable to run " << pkg << "." << member << ": " << err->Message() << "\n";
    return 1;
  }
  printStdlibProbe(pkg, member, buf->Contents(), vorn::StdOut());
  vorn::StdOut() << "\n";
  return 0;
}

int cmdStdlib(const std::vector<std::string>& args, const MemberHelpLookup& help) {
  // A leading flag counts as no package name, so it gives the full listing.
  if (args.empty() || args[0].starts_with("-")) return ListAll();
  const std::string& name = args[0];
  // Splits at the first dot: "http.get" becomes "http" and "get", and any further words are
  // ignored. The two-word form "http get" reaches the same function below.
  if (size_t dot = name.find('.'); dot != std::string::npos) {
    return stdlibMemberInfo(name.substr(0, dot), name.substr(dot + 1), help);
  }
  if (args.size() > 1 && !args[1].starts_with("-")) return stdlibMemberInfo(name, args[1], help);
  return ListPackage(name, help);
}

}  // namespace vorn
