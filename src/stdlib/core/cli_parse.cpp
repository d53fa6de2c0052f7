// The declared argument parser of `cli.parse` and the usage text of `cli.usage`.
// Parsing never prints or exits: a help request only sets "help" in the result.
#include <cstdio>
#include <string>
#include <vector>

#include "stdlib/core/cli.h"
#include "stdlib/common/helpers.h"

namespace vorn::stdlib {

using runtime::Value;

namespace {

// One declared flag. `boolish` marks a switch, which takes no following argument; `def` is the
// value reported when the flag is not given, and its kind decides how a given text is converted.
struct FlagDef {
  std::string name;
  std::string shortName;
  bool boolish = false;
  Value def;
};

// An entry is either a map or struct describing the flag, or a bare default. A bare 8080 makes a
// flag that takes an int, a bare false makes a switch.
FlagDef makeFlagDef(std::string name, const Value& entry) {
  FlagDef f;
  f.name = std::move(name);
  f.def = runtime::Str("");
  if (entry.IsMap() || entry.IsStruct()) {
    f.shortName = mapGetStr(entry, "short", "");
    Value v;
    if (mapGet(entry, "bool", &v) && v.IsBool()) f.boolish = v.B();
    if (mapGet(entry, "default", &v)) {
      f.def = v;
      // A bool default makes the flag a switch even when the entry has "bool" set to false.
      if (v.IsBool()) f.boolish = true;
    }
    if (mapGetStr(entry, "type", "") == "bool") {
      f.boolish = true;
      // Without a default of its own, a flag of type "bool" would report an empty str when not
      // given; false keeps its result a bool.
      if (f.def.IsNull() || (f.def.IsStr() && f.def.S().empty())) f.def = runtime::Bool(false);
    }
    return f;
  }
  f.def = entry;
  f.boolish = entry.IsBool();
  return f;
}

// "about" wins; "description" is read when "about" is missing or empty.
std::string description(const Value& spec) {
  std::string about = mapGetStr(spec, "about", "");
  if (!about.empty()) return about;
  return mapGetStr(spec, "description", "");
}

// The entries of a map-valued key of the parser description, in key order; none otherwise.
std::vector<std::pair<Value, Value>> entriesOf(const Value& spec, std::string_view key) {
  Value v;
  if (!mapGet(spec, key, &v) || !v.IsMap()) return {};
  return v.AsMap()->Entries();
}

// The first UTF-8 character of a non-empty text, so that a cluster is never cut inside
// a character.
std::string_view firstChar(std::string_view s) {
  auto lead = static_cast<unsigned char>(s[0]);
  // The lead byte tells the length: 0xC3 starts a two-byte character. A stray continuation byte
  // (0x80 to 0xBF) counts as one byte, and substr stops at the end of a text cut short.
  size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return s.substr(0, n);
}

// The pieces are views into `s` and must not outlive it. Each step removes at least one byte, so
// the loop ends on malformed text too.
std::vector<std::string_view> charsOf(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    std::string_view c = firstChar(s);
    out.push_back(c);
    s.remove_prefix(c.size());
  }
  return out;
}

// Holds the declared flags and, at the same index in `values_`, their current values. Scan runs
// once over the arguments and overwrites the defaults, so a flag given twice keeps its last value;
// the results are read afterwards.
class Parser {
 public:
  explicit Parser(std::vector<FlagDef> flags) : flags_(std::move(flags)) {
    // Reads `flags_`, not the parameter, which has already been moved from.
    for (const FlagDef& f : flags_) values_.push_back(f.def);
  }

  // Scans the arguments; false with the message in *err at the first problem.
  bool Scan(const std::vector<std::string>& args, std::string* err) {
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      // Everything after a bare "--" is positional, even when it starts with a dash.
      if (a == "--") {
        positional_.insert(positional_.end(), args.begin() + static_cast<long>(i) + 1, args.end());
        return true;
      }
      // The following argument is only offered; a flag that uses it sets tookNext, and the loop
      // then steps over it.
      const std::string* next = i + 1 < args.size() ? &args[i + 1] : nullptr;
      bool tookNext = false;
      bool ok = true;
      if (a.starts_with("--")) {
        ok = longFlag(std::string_view(a).substr(2), next, &tookNext, err);
      } else if (a.size() > 1 && a[0] == '-') {
        // A lone "-" has no flag letter and falls through to the positional arguments. This check
        // also guarantees that cluster gets a non-empty text.
        ok = cluster(std::string_view(a).substr(1), next, &tookNext, err);
      } else {
        positional_.push_back(a);
      }
      if (!ok) return false;
      if (tookNext) ++i;
    }
    return true;
  }

  const std::vector<FlagDef>& Flags() const { return flags_; }
  const std::vector<Value>& Values() const { return values_; }
  // Open to change so that cliParse can take the command word off the front.
  std::vector<std::string>& Positional() { return positional_; }

 private:
  int byLong(std::string_view name) const {
    if (name.empty()) return -1;
    for (size_t k = 0; k < flags_.size(); ++k) {
      if (flags_[k].name == name) return static_cast<int>(k);
    }
    return -1;
  }

  int byShort(std::string_view name) const {
    // Flags without a short name store an empty one, so without this check "-=x" would match the
    // first of them.
    if (name.empty()) return -1;
    for (size_t k = 0; k < flags_.size(); ++k) {
      if (flags_[k].shortName == name) return static_cast<int>(k);
    }
    return -1;
  }

  bool isSwitch(std::string_view shortName) const {
    int k = byShort(shortName);
    return k >= 0 && flags_[k].boolish;
  }

  // Only "false" and "0" turn a switch off. An empty text, as in "--v=", turns it on, which
  // differs from coerceFlag.
  static Value switchValue(std::string_view text) {
    return runtime::Bool(!(text == "false" || text == "0"));
  }

  // A flag given with "=": a switch reads the text as a truth, a valued flag by its default.
  void setFromText(int k, std::string_view text) {
    values_[k] = flags_[k].boolish ? switchValue(text) : coerceFlag(text, flags_[k].def);
  }

  bool longFlag(std::string_view rest, const std::string* next, bool* tookNext, std::string* err) {
    // Only the first "=" splits: "--define=a=b" gives the name "define" and the text "a=b".
    // Without one, eq is npos and substr takes the whole rest as the name.
    size_t eq = rest.find('=');
    std::string_view name = rest.substr(0, eq);
    int k = byLong(name);
    if (k < 0) {
      *err = "unknown flag --" + std::string(name);
      return false;
    }
    if (eq != std::string_view::npos) {
      setFromText(k, rest.substr(eq + 1));
      return true;
    }
    if (flags_[k].boolish) {
      values_[k] = runtime::Bool(true);
      return true;
    }
    if (next == nullptr) {
      *err = "flag --" + std::string(name) + " needs a value";
      return false;
    }
    // The next argument is taken whatever it looks like, so "--offset -5" gives the flag "-5"
    // rather than reading a cluster.
    values_[k] = coerceFlag(*next, flags_[k].def);
    *tookNext = true;
    return true;
  }

  // Tries the readings in turn: "-n=5" as name and text, "-xvf" as switches when all three are,
  // then by the first character alone. If that one takes a value, the rest of the cluster is its
  // text, as in "-n5", or the next argument when nothing is left.
  bool cluster(std::string_view c, const std::string* next, bool* tookNext, std::string* err) {
    if (size_t eq = c.find('='); eq != std::string_view::npos) {
      // All the text before "=" must be one short name: "-ab=1" looks for a flag with the short
      // name "ab".
      std::string_view name = c.substr(0, eq);
      int k = byShort(name);
      if (k < 0) {
        *err = "unknown flag -" + std::string(name);
        return false;
      }
      setFromText(k, c.substr(eq + 1));
      return true;
    }
    std::vector<std::string_view> chars = charsOf(c);
    if (chars.size() >= 2) {
      // All characters are checked before any value is set, so byShort cannot give -1 in the loop
      // that sets them.
      bool allSwitches = true;
      for (std::string_view ch : chars) allSwitches = allSwitches && isSwitch(ch);
      if (allSwitches) {
        for (std::string_view ch : chars) values_[byShort(ch)] = runtime::Bool(true);
        return true;
      }
    }
    int k = byShort(chars[0]);
    if (k < 0) {
      *err = "unknown flag -" + std::string(chars[0]);
      return false;
    }
    if (flags_[k].boolish) {
      values_[k] = runtime::Bool(true);
      // Further switches in the cluster are set too; anything else after a switch is ignored.
      for (size_t j = 1; j < chars.size(); ++j) {
        if (isSwitch(chars[j])) values_[byShort(chars[j])] = runtime::Bool(true);
      }
      return true;
    }
    if (chars.size() > 1) {
      // Skips the first character by its byte length, which may be more than one.
      values_[k] = coerceFlag(c.substr(chars[0].size()), flags_[k].def);
      return true;
    }
    if (next == nullptr) {
      *err = "flag -" + flags_[k].shortName + " needs a value";
      return false;
    }
    values_[k] = coerceFlag(*next, flags_[k].def);
    *tookNext = true;
    return true;
  }

  std::vector<FlagDef> flags_;
  // Same length and order as `flags_`; an index found by byLong or byShort is used for both.
  std::vector<Value> values_;
  std::vector<std::string> positional_;
};

// Width is counted in bytes, and a longer text is kept whole, which pushes the help text of that
// line to the right.
std::string padRight(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

}  // namespace

Value cliParse(const runtime::Env* env, const Value& spec) {
  std::vector<FlagDef> flags;
  for (const auto& [key, entry] : entriesOf(spec, "flags")) {
    flags.push_back(makeFlagDef(std::string(key.S()), entry));
  }
  std::vector<std::string> args = argvVector(env);
  Value result = runtime::NewMap();
  runtime::MapObj* out = result.AsMap();
  out->Set("help", runtime::Bool(false));
  out->Set("usage", runtime::Str(defaultUsage(env, spec)));
  out->Set("about", runtime::Str(description(spec)));
  out->Set("command", runtime::Str(""));
  out->Set("args", runtime::List({}));
  // Checked before the scan, so that an unknown flag or a missing value elsewhere on the line
  // cannot turn a help request into an Err. The declared flags then appear with their defaults at
  // the top level.
  if (flagPresent(args, "help") || flagPresent(args, "h")) {
    out->Set("help", runtime::Bool(true));
    out->Set("flags", runtime::NewMap());
    for (const FlagDef& f : flags) out->Set(f.name, f.def);
    return runtime::Ok(result);
  }
  // `flags` is moved from here on; the definitions are read back through p.Flags().
  Parser p(std::move(flags));
  std::string err;
  if (!p.Scan(args, &err)) return errRes(err, "cli");
  std::vector<std::string>& positional = p.Positional();
  Value commands;
  // Only the first positional argument can be the command. With "build" declared, "build x" gives
  // the command "build" and args ["x"]; an undeclared first word stays in args and "command" stays
  // empty.
  if (mapGet(spec, "commands", &commands) && commands.IsMap() && !positional.empty() &&
      commands.AsMap()->Has(positional[0])) {
    out->Set("command", runtime::Str(positional[0]));
    positional.erase(positional.begin());
  }
  out->Set("args", strList(positional));
  // Each value is stored twice, at the top level and under "flags". A flag named like a fixed key,
  // such as "command", replaces that key at the top level but can still be told apart under
  // "flags".
  Value byName = runtime::NewMap();
  for (size_t k = 0; k < p.Flags().size(); ++k) {
    out->Set(p.Flags()[k].name, p.Values()[k]);
    byName.AsMap()->Set(p.Flags()[k].name, p.Values()[k]);
  }
  // Set after the loop, so that a flag named "flags" does not displace this map.
  out->Set("flags", byName);
  return runtime::Ok(result);
}

std::string defaultUsage(const runtime::Env* env, const Value& spec) {
  std::vector<std::string> all = argvStrings(env);
  std::string prog = all.empty() ? "tool" : all[0];
  std::string out;
  if (std::string about = description(spec); !about.empty()) out += about + "\n\n";
  std::vector<std::pair<Value, Value>> commands = entriesOf(spec, "commands");
  out +=
      "Usage: " + prog + (commands.empty() ? " [flags] [args]\n" : " [flags] <command> [args]\n");
  std::vector<std::pair<Value, Value>> flags = entriesOf(spec, "flags");
  if (!flags.empty()) {
    out += "\nFlags:\n";
    for (const auto& [key, entry] : flags) {
      std::string shortName;
      std::string help;
      std::string defText;
      if (entry.IsMap() || entry.IsStruct()) {
        shortName = mapGetStr(entry, "short", "");
        help = mapGetStr(entry, "help", "");
        Value def;
        if (mapGet(entry, "default", &def)) defText = def.String();
      } else {
        // A bare entry is itself the default, as in makeFlagDef.
        defText = entry.String();
      }
      std::string column = shortName.empty() ? "  --" + std::string(key.S())
                                             : "  -" + shortName + ", --" + std::string(key.S());
      // "  -p, --port" is 12 bytes and gets 12 spaces; the help text then starts after one more
      // space. Commands use 2 + 22 bytes to line up with the same column.
      out += padRight(column, 24) + " " + help;
      if (!defText.empty()) out += " (default " + defText + ")";
      out += "\n";
    }
  }
  if (!commands.empty()) {
    out += "\nCommands:\n";
    for (const auto& [name, entry] : commands) {
      // A command is described either by a str, which is its help text, or by an entry with a
      // "help" key.
      std::string help = entry.IsStr() ? std::string(entry.S()) : mapGetStr(entry, "help", "");
      out += "  " + padRight(std::string(name.S()), 22) + " " + help + "\n";
    }
  }
  // Listed even when the specification declares no such flag, because cliParse answers both forms
  // itself.
  out += "\n" + padRight("  -h, --help", 24) + " show help\n";
  return out;
}

}  // namespace vorn::stdlib
