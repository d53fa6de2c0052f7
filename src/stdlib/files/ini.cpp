// The `ini` package: INI text as a two-level map of sections ("DEFAULT" first) and
// back, with full-line comments and no escapes.
#include <string>
#include <vector>

#include "runtime/quote.h"
#include "stdlib/common/format_util.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/common/secrets.h"
#include "stdlib/files/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

// Turns INI text into a map of section maps and writes such a map back as text. Text given
// directly or read from a file goes through the same parser, which stops at the first bad line and
// hands over its map only after the last line. Writing builds the whole text in memory before a
// file is touched, so a refused key or name leaves the file as it was. Lookups work on the map the
// caller passes in, and nothing is kept between calls.
constexpr const char* kKind = "ini";
constexpr size_t kMaxLine = 65535;

Value iniErr(std::string_view msg) { return errRes(msg, kKind); }

std::string lineErr(int64_t line, std::string_view what) {
  return "line " + std::to_string(line) + ": " + std::string(what);
}

constexpr char kTooLong[] = "line too long (more than 65535 bytes)";

// Cuts one line at a time off the front of text, while current is the section that takes the
// entries. current and the map stored in cfg are the same map, so a later Set through current
// shows up in cfg.
bool parseINI(std::string_view text, Value* out, std::string* err) {
  Value cfg = runtime::NewMap();
  Value current = runtime::NewMap();
  cfg.AsMap()->Set("DEFAULT", current);
  int64_t lineNo = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    // Without a line feed the rest is the last line and text becomes empty, which ends the loop; a
    // text ending in a line feed yields no extra empty line.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++lineNo;
    // The length is taken before trimming, so spaces and a carriage return count but the line feed
    // does not; 65535 bytes still pass.
    if (raw.size() > kMaxLine) {
      *err = lineErr(lineNo, kTooLong);
      return false;
    }
    std::string_view line = trimUnicodeSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      std::string_view name = trimUnicodeSpace(line.substr(1, line.size() - 2));
      if (name.empty()) {
        *err = lineErr(lineNo, "empty section");
        return false;
      }
      Value existing;
      // A section that appears twice goes on filling its first map, and [DEFAULT] returns to the
      // map made at the start.
      if (cfg.AsMap()->Get(name, &existing) && existing.IsMap()) {
        current = existing;
      } else {
        current = runtime::NewMap();
        cfg.AsMap()->Set(name, current);
      }
      continue;
    }
    size_t cut = line.find('=');
    // A colon separates only when the line has no equals sign: a:b=c gives key a:b and value c,
    // while a:b gives key a and value b.
    if (cut == std::string_view::npos) cut = line.find(':');
    if (cut == std::string_view::npos) {
      *err = lineErr(lineNo, "expected key=value");
      return false;
    }
    std::string_view key = trimUnicodeSpace(line.substr(0, cut));
    std::string_view val = trimUnicodeSpace(line.substr(cut + 1));
    if (val.size() >= 2 && (val.front() == '"' || val.front() == '\'') && val.back() == val.front()) {
      val = val.substr(1, val.size() - 2);
    }
    current.AsMap()->Set(key, runtime::Str(val));
  }
  *out = std::move(cfg);
  return true;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Appends one section's entries. Keys and values are written as they are, so text that
// would read back as other lines or another key is refused instead.
bool writeEntries(const Value& section, std::string* out, std::string* err) {
  for (const auto& [k, v] : section.AsMap()->Entries()) {
    std::string_view key = k.S();
    std::string val = displayText(v);
    if (hasLineBreak(key)) {
      *err = "ini: key " + runtime::QuoteString(key) + " holds a line break";
      return false;
    }
    // The reader cuts at the first equals sign, so the key a=b would come back as a. A colon in a
    // key may stay, since the equals sign written after it takes precedence.
    if (key.find('=') != std::string_view::npos) {
      *err = "ini: key " + runtime::QuoteString(key) + " holds \"=\"";
      return false;
    }
    // The reader trims a line before it looks for a comment sign, so a key of two spaces and #x
    // would be lost as well.
    std::string_view trimmedKey = trimUnicodeSpace(key);
    if (!trimmedKey.empty() && (trimmedKey[0] == '#' || trimmedKey[0] == ';')) {
      *err = "ini: key " + runtime::QuoteString(key) + " would read as a comment";
      return false;
    }
    if (hasLineBreak(val)) {
      *err = "ini: value of key " + runtime::QuoteString(key) + " holds a line break";
      return false;
    }
    // The reader's limit on a line holds for what is written too.
    if (key.size() + 3 + val.size() > kMaxLine) {
      *err = "ini: key " + runtime::QuoteString(key) + ": " + kTooLong;
      return false;
    }
    out->append(key);
    out->append(" = ");
    out->append(val);
    out->push_back('\n');
  }
  out->push_back('\n');
  return true;
}

// DEFAULT goes first and without a header because the reader starts in that section; written
// later, its entries would join the section above. Top-level entries whose value is not a map are
// left out.
bool stringifyINI(const Value& cfg, std::string* out, std::string* err) {
  if (!cfg.IsMap()) return true;
  Value def;
  if (cfg.AsMap()->Get("DEFAULT", &def) && def.IsMap()) {
    if (!writeEntries(def, out, err)) return false;
  }
  for (const auto& [k, v] : cfg.AsMap()->Entries()) {
    if (k.S() == "DEFAULT" || !v.IsMap()) continue;
    if (hasLineBreak(k.S())) {
      *err = "ini: section name " + runtime::QuoteString(k.S()) + " holds a line break";
      return false;
    }
    if (k.S().size() + 2 > kMaxLine) {
      *err = "ini: section name " + runtime::QuoteString(k.S()) + ": " + kTooLong;
      return false;
    }
    out->push_back('[');
    out->append(k.S());
    out->append("]\n");
    if (!writeEntries(v, out, err)) return false;
  }
  while (!out->empty() && out->back() == '\n') out->pop_back();
  // Each section ends with an empty line; the end is cut back to one line feed, which is also all
  // that an empty map gives.
  out->push_back('\n');
  return true;
}

Outcome iniParse(std::string_view text) {
  Value cfg;
  std::string err;
  if (!parseINI(text, &cfg, &err)) return iniErr(err);
  return runtime::Ok(std::move(cfg));
}

// An unknown name and an entry that is not a map both give an empty Value, so callers test the
// result with IsMap.
Value sectionOf(const Value& cfg, std::string_view name) {
  Value sec;
  if (cfg.IsMap() && cfg.AsMap()->Get(name, &sec) && sec.IsMap()) return sec;
  return Value();
}

}  // namespace

Value packageINI() {
  Value m = pkg();
  set(
      m, "parse",
      [](Args args) -> Outcome {
        if (args.empty()) return iniErr("ini.parse(text)");
        return iniParse(displayText(args[0]));
      },
      1);
  set(
      m, "load",
      [](Args args) -> Outcome {
        if (args.empty()) return iniErr("ini.load(path)");
        std::string text;
        std::string err;
        if (!readWholeFile(displayText(args[0]), &text, &err)) return iniErr(err);
        return iniParse(text);
      },
      1);
  set(
      m, "stringify",
      [](Args args) -> Outcome {
        if (args.empty() || !args[0].IsMap()) return runtime::Str("");
        std::string out;
        std::string err;
        if (!stringifyINI(args[0], &out, &err)) return iniErr(err);
        return runtime::Str(out);
      },
      1);
  set(
      m, "save",
      [](Args args) -> Outcome {
        if (args.size() < 2) return iniErr("ini.save(path, map)");
        if (holdsSecret(args.first(2))) return secretAsData(kKind);
        std::string out;
        std::string err;
        if (!stringifyINI(args[1], &out, &err)) return iniErr(err);
        if (!writeWholeFile(displayText(args[0]), out, &err)) return iniErr(err);
        return runtime::Ok(runtime::Unit());
      },
      2);
  set(
      m, "get",
      [](Args args) -> Outcome {
        if (args.size() < 3) return Value();
        Value sec = sectionOf(args[0], displayText(args[1]));
        if (sec.IsMap()) {
          std::string key = displayText(args[2]);
          Value v;
          if (sec.AsMap()->Get(key, &v)) return v;
          // DEFAULT is asked only when the section exists but lacks the key; for an unknown
          // section the caller's fallback is used at once.
          Value def = sectionOf(args[0], "DEFAULT");
          if (def.IsMap() && def.AsMap()->Get(key, &v)) return v;
        }
        return optArg(args, 3);
      },
      4);
  set(
      m, "sections",
      [](Args args) -> Outcome {
        std::vector<Value> out;
        if (!args.empty() && args[0].IsMap()) {
          for (const Value& k : args[0].AsMap()->Keys()) {
            if (k.S() != "DEFAULT") out.push_back(k);
          }
        }
        return runtime::List(std::move(out));
      },
      1);
  set(
      m, "has_section",
      [](Args args) -> Outcome {
        if (args.size() < 2) return runtime::Bool(false);
        return runtime::Bool(sectionOf(args[0], displayText(args[1])).IsMap());
      },
      2);
  return m;
}

}  // namespace vorn::stdlib
