// The `env` package: variables through the host's overlay (writes also reach the
// process environment), dotenv and flat YAML loading, and facts about the process.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>
#include <vector>

#include "stdlib/common/helpers.h"
#include "stdlib/common/osenv.h"
#include "stdlib/common/package.h"
#include "stdlib/common/secrets.h"
#include "stdlib/os/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Env;
using runtime::Outcome;
using runtime::Value;

namespace {

// Writes go to the overlay when there is one and always to the process environment;
// the platform refusing a name leaves the overlay change standing.
void applyVar(Env* env, const std::string& key, const std::string& value) {
  // The exclusive lock covers only the map write and is released before the process environment is
  // touched. Without an overlay, the process environment is the only place the value goes.
  if (env->Environ) {
    std::unique_lock lock(environMu());
    (*env->Environ)[key] = value;
  }
  // The error text is dropped, so env.set still returns Unit when the platform refuses the name.
  std::string ignored;
  setProcessEnv(key, value, &ignored);
}

// Mirrors applyVar: the overlay entry goes first, then the process variable. Erasing a key the
// overlay lacks does nothing, so unsetting twice is harmless there.
void removeVar(Env* env, const std::string& key) {
  if (env->Environ) {
    std::unique_lock lock(environMu());
    env->Environ->erase(key);
  }
  std::string ignored;
  unsetProcessEnv(key, &ignored);
}

// An overlay, when present, is the whole answer: process variables are not merged in. The shared
// lock lets several readers walk the map together while applyVar and removeVar are kept out.
std::vector<std::string> varNames(const Env* env) {
  std::vector<std::string> names;
  if (env->Environ) {
    std::shared_lock lock(environMu());
    for (const auto& [k, v] : *env->Environ) names.push_back(k);
  } else {
    for (const std::string& entry : processEnviron()) {
      // The first "=" ends the name, so "A=b=c" gives A. Entries with no "=" or with nothing
      // before it have no usable name and are skipped.
      size_t eq = entry.find('=');
      if (eq == std::string::npos || eq == 0) continue;
      names.push_back(entry.substr(0, eq));
    }
  }
  // Sorting gives env.keys the same order whichever source the names came from.
  std::sort(names.begin(), names.end());
  return names;
}

// Treats a variable that is set but empty as missing. Callers use `out` only when this returns
// true.
bool nonEmptyVar(const Env* env, std::string_view name, std::string* out) {
  return getenv(env, name, out) && !out->empty();
}

// Strips one outer pair and handles no escapes inside it. The size test keeps a lone quote
// character from counting as both ends of a pair, and mismatched quotes such as "x' stay as they
// are.
std::string unquote(std::string v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A trailing newline yields a last empty line, and empty text yields one empty line; both
  // parsers skip those.
  while (true) {
    size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Dotenv lines: optional "export ", KEY=VALUE, one outer pair of matching quotes removed.
std::vector<std::pair<std::string, std::string>> parseDotenv(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& raw : splitLines(text)) {
    std::string line = trimSpace(raw);
    // Only a line that starts with "#" is a comment. A "#" after a value stays part of the value.
    if (line.empty() || line[0] == '#') continue;
    if (line.starts_with("export ")) line = line.substr(7);
    size_t eq = line.find('=');
    // A line without "=" or without a key is passed over silently, so one malformed line does not
    // stop the load.
    if (eq == std::string::npos || eq == 0) continue;
    // Trimming comes before unquoting, so blanks inside quotes survive: KEY = " a " stores " a "
    // with both blanks.
    out.emplace_back(trimSpace(line.substr(0, eq)), unquote(trimSpace(line.substr(eq + 1))));
  }
  return out;
}

// Flat YAML: "key: value" lines at any indentation; keys upper-cased with "-" and "."
// turned into "_".
std::vector<std::pair<std::string, std::string>> parseFlatYAML(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& raw : splitLines(text)) {
    std::string line = trimSpace(raw);
    if (line.empty() || line[0] == '#' || line.starts_with("---")) continue;
    // Only the first colon separates, so "at: 10:30" gives AT the value "10:30". A parent line
    // such as "db:" becomes DB with an empty value, and the keys below it get no prefix.
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::string key = trimSpace(line.substr(0, colon));
    for (char& c : key) {
      // Together the two steps turn "db-pool.size" into "DB_POOL_SIZE". The cast to unsigned char
      // is needed because toupper is undefined for negative char values.
      if (c == '-' || c == '.') c = '_';
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    out.emplace_back(key, unquote(trimSpace(line.substr(colon + 1))));
  }
  return out;
}

}  // namespace

// The lambdas keep the raw `env` pointer, so `env` must outlive every builtin made here.
Value packageEnv(Env* env) {
  Value m = pkg();
  set(
      m, "get",
      [env](Args args) -> Outcome {
        if (args.empty()) return Value();
        std::string text;
        // A variable that is set wins even when its text is empty; the second argument is the
        // fallback for an unset one only. The fallback is returned as given, without conversion to
        // a str.
        if (getenv(env, args[0].String(), &text)) return runtime::Str(text);
        return args.size() >= 2 ? args[1] : Value();
      },
      2);
  set(
      m, "require",
      [env](Args args) -> Outcome {
        if (args.empty()) return errRes("env.require needs a key", "env");
        std::string key = args[0].String();
        std::string text;
        // Stricter than env.get: an empty value fails here just as an unset one does.
        if (!nonEmptyVar(env, key, &text)) return errRes("missing env " + key, "env");
        return runtime::Ok(runtime::Str(text));
      },
      1);
  set(
      m, "set",
      [env](Args args) -> Outcome {
        if (args.size() < 2) return errRes("env.set(key, value)", "env");
        // A Secret would be stored as "***" and read back as that.
        if (holdsSecret(args.subspan(0, 2))) return secretAsData("env");
        applyVar(env, args[0].String(), args[1].String());
        return runtime::Unit();
      },
      2);
  set(
      m, "unset",
      [env](Args args) -> Outcome {
        if (args.empty()) return errRes("env.unset(key)", "env");
        removeVar(env, args[0].String());
        return runtime::Unit();
      },
      1);
  set(
      m, "keys",
      [env](Args) -> Outcome {
        std::vector<Value> out;
        for (const std::string& k : varNames(env)) out.push_back(runtime::Str(k));
        return runtime::List(std::move(out));
      },
      0);
  set(
      m, "hostname",
      [](Args) -> Outcome {
        std::string name;
        std::string err;
        // A failed lookup gives an empty str, where os.hostname returns an Err.
        if (!hostName(&name, &err)) name.clear();
        return runtime::Str(name);
      },
      0);
  set(
      m, "pid", [](Args) -> Outcome { return runtime::Int(getpid()); }, 0);
  set(
      m, "home",
      [env](Args) -> Outcome {
        std::string text;
        // HOME from the environment comes first, so a host or script can redirect it. The account
        // entry of the real user id is the fallback, and an empty str the last resort.
        if (nonEmptyVar(env, "HOME", &text)) return runtime::Str(text);
        Account a;
        return runtime::Str(accountOf(getuid(), &a) ? a.home : "");
      },
      0);
  set(
      m, "user",
      [env](Args) -> Outcome {
        std::string text;
        if (nonEmptyVar(env, "USER", &text) || nonEmptyVar(env, "USERNAME", &text)) {
          return runtime::Str(text);
        }
        Account a;
        return runtime::Str(accountOf(getuid(), &a) ? a.name : "");
      },
      0);
  set(
      m, "load",
      [env](Args args) -> Outcome {
        // The default is relative to the working directory, and an empty argument selects it too.
        std::string path = ".env";
        if (!args.empty()) {
          std::string given = args[0].String();
          if (!given.empty()) path = given;
        }
        std::string text;
        int err = 0;
        if (!readFile(path, &text, &err)) return errRes(pathError("read", path, err), "env");
        // The choice rests on the suffix alone and is case-sensitive: "app.YAML" is parsed as
        // dotenv.
        bool yaml = path.ends_with(".yaml") || path.ends_with(".yml");
        auto entries = yaml ? parseFlatYAML(text) : parseDotenv(text);
        // Entries are applied in file order, so in the overlay a later duplicate replaces an
        // earlier one. The count returned is of entries, not distinct names: A=1 followed by A=2
        // returns 2.
        for (const auto& [k, v] : entries) applyVar(env, k, v);
        return runtime::Ok(runtime::Int(static_cast<int64_t>(entries.size())));
      },
      1);
  return m;
}

}  // namespace vorn::stdlib
