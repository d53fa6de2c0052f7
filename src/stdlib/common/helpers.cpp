/*
 * Converts script values to plain host data and back, reads option maps and loosely typed numbers,
 * and does the byte-level text work of trimming, wrapping and dedenting. valueToGo hands a value
 * to a fresh ToPlain, which remembers the containers it is inside of, while goToValue visits the
 * variant and calls itself for nested data. The readers build on one another: mapGetStr and
 * mapGetInt on mapGet, asMap on valueToGo, compareValues on asFloat64. The text helpers decode
 * UTF-8 and ask isWhiteSpace about the code points. No state is kept here between calls; getenv
 * takes a shared lock on the environment's mutex.
 */
#include "stdlib/common/helpers.h"

#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <shared_mutex>
#include <unordered_set>

#include "runtime/errors.h"
#include "runtime/iter.h"
#include "stdlib/common/osenv.h"

namespace vorn::stdlib {

using runtime::Kind;
using runtime::Value;

namespace {

// 2^63 is exact as a double, whereas the largest int64_t is not and would round up to this value.
// Range tests therefore use "less than kTwo63".
constexpr double kTwo63 = 9223372036854775808.0;

// The marker a container shows instead of itself when met again inside itself.
std::string cycleMarker(const Value& v) {
  if (v.IsList()) return "[...]";
  if (v.IsStruct()) return v.AsStruct()->TypeName() + "{...}";
  return "{...}";
}

// One instance serves one conversion. path_ holds the containers open between the root and the
// current value, which is how a cycle is told from a value that merely appears twice.
class ToPlain {
 public:
  Plain Convert(const Value& v, int depth) {
    switch (v.kind()) {
      case Kind::Null:
        return Plain::Null();
      case Kind::Bool:
        return Plain::Bool(v.B());
      case Kind::Int:
        return Plain::Int(v.I());
      case Kind::Float:
        return Plain::F64(v.F());
      case Kind::Str:
        return Plain::Text(std::string(v.S()));
      case Kind::Result: {
        const runtime::ResultObj* r = v.AsResult();
        // An ok Result vanishes from the output and its inner value takes its place; a failed one
        // becomes a map with the single entry "error".
        if (r->ok) return Convert(r->val, depth + 1);
        Plain::Map m;
        m.emplace("error", Plain::Text(r->err.String()));
        return Plain::MapOf(std::move(m));
      }
      case Kind::List:
      case Kind::Map:
      case Kind::Struct:
        return Container(v, depth);
      default:
        return Plain::Text(v.String());
    }
  }

 private:
  Plain Container(const Value& v, int depth) {
    // Tested before the depth and path checks and before a field is read, so a secret gives the
    // same "***" wherever it sits.
    if (v.IsStruct() && v.AsStruct()->IsSecret()) return Plain::Text("***");
    const runtime::Object* obj = v.Obj();
    // For a list that holds itself, depth 0 enters it in path_, and the item at depth 1 is found
    // there and becomes the text "[...]".
    if (depth >= runtime::kMaxValueDepth || path_.count(obj) != 0) {
      return Plain::Text(cycleMarker(v));
    }
    path_.insert(obj);
    Plain out;
    if (v.IsList()) {
      Plain::List items;
      for (const Value& item : v.AsList()->Snapshot()) items.push_back(Convert(item, depth + 1));
      out = Plain::ListOf(std::move(items));
    } else if (v.IsMap()) {
      Plain::Map m;
      for (const auto& [k, val] : v.AsMap()->Entries()) {
        // Plain::Map is ordered by key, so the order of the script map's entries is not carried
        // over.
        m.insert_or_assign(std::string(k.S()), Convert(val, depth + 1));
      }
      out = Plain::MapOf(std::move(m));
    } else {
      Plain::Map m;
      for (const auto& [name, val] : v.AsStruct()->FieldsSnapshot()) {
        m.insert_or_assign(name, Convert(val, depth + 1));
      }
      out = Plain::MapOf(std::move(m));
    }
    // Leaving the container takes it off the path. Without this, a list stored under two keys of
    // one map would show as a marker the second time.
    path_.erase(obj);
    return out;
  }

  std::unordered_set<const runtime::Object*> path_;
};

// A strict base-10 signed 64-bit integer: optional sign, digits only.
bool parseDecimalInt(std::string_view s, int64_t* out) {
  // Parsed into a local first, so *out keeps its value when the text is refused.
  int64_t n = 0;
  std::string err;
  if (!runtime::AsInt(runtime::Str(s), &n, &err)) return false;
  *out = n;
  return true;
}

// The default text form of a host map key.
std::string keyText(const Plain& key) {
  // Integers are written directly because goToValue turns a uint64_t above the signed range into a
  // float, which would lose digits of a key such as 18446744073709551615.
  if (key.Is<uint64_t>()) return std::to_string(key.As<uint64_t>());
  if (key.Is<int64_t>()) return std::to_string(key.As<int64_t>());
  // Other keys take the text of the script value, so a double 2.0 becomes the int 2 first and
  // yields the same key text as the integer 2.
  return goToValue(key).String();
}

}  // namespace

Plain valueToGo(const Value& v) {
  ToPlain conv;
  return conv.Convert(v, 0);
}

Value goToValue(const Plain& p) {
  // std::visit needs a matching overload for each alternative of Plain::v, so a new alternative
  // there needs one here.
  struct Visitor {
    Value operator()(std::monostate) const { return Value(); }
    Value operator()(bool b) const { return runtime::Bool(b); }
    Value operator()(int64_t i) const { return runtime::Int(i); }
    Value operator()(uint64_t u) const {
      // Values past the signed range keep their magnitude as a float rather than
      // wrapping to a negative int.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return runtime::Float(static_cast<double>(u));
      }
      return runtime::Int(static_cast<int64_t>(u));
    }
    // A 32-bit float stays a float even when whole: F32(2) gives a float, while F64(2) gives the
    // int 2.
    Value operator()(const Plain::Float32& f) const { return runtime::Float(f.v); }
    Value operator()(double d) const {
      // A whole double in [-2^63, 2^63) becomes an int: 3.0 gives 3, while 2.5 and 1e300 stay
      // floats. The range must be tested before the cast, which is undefined for a double that
      // does not fit.
      if (std::isfinite(d) && d == std::trunc(d) && d >= -kTwo63 && d < kTwo63) {
        return runtime::Int(static_cast<int64_t>(d));
      }
      return runtime::Float(d);
    }
    Value operator()(const Plain::NumberText& n) const {
      int64_t i = 0;
      // Integers are tried first to stay exact. "12" gives an int, "1.5" goes on to strtod and
      // gives a float, and "12abc" stops strtod at the 'a' and stays a str.
      if (parseDecimalInt(n.text, &i)) return runtime::Int(i);
      const char* begin = n.text.c_str();
      char* end = nullptr;
      double d = std::strtod(begin, &end);
      // Text that is no number at all is kept as text rather than read as 0.
      if (end == begin || *end != '\0') return runtime::Str(n.text);
      return runtime::Float(d);
    }
    Value operator()(const std::string& s) const { return runtime::Str(s); }
    Value operator()(const Plain::List& items) const {
      std::vector<Value> out;
      out.reserve(items.size());
      for (const Plain& item : items) out.push_back(goToValue(item));
      return runtime::List(std::move(out));
    }
    Value operator()(const Plain::Map& m) const {
      Value out = runtime::NewMap();
      for (const auto& [k, val] : m) out.AsMap()->Set(k, goToValue(val));
      return out;
    }
    Value operator()(const Plain::AnyMap& m) const {
      Value out = runtime::NewMap();
      for (const auto& [k, val] : m) out.AsMap()->Set(keyText(k), goToValue(val));
      return out;
    }
    Value operator()(const Plain::Other& o) const { return runtime::Str(o.text); }
  };
  return std::visit(Visitor{}, p.v);
}

Value errRes(std::string_view message, std::string_view kind) {
  return runtime::Err(runtime::NewError(message, kind));
}

bool mapGet(const Value& v, std::string_view key, Value* out) {
  // A null or other non-map argument reads as having no options, and *out is left untouched.
  if (!v.IsMap()) return false;
  return v.AsMap()->Get(key, out);
}

std::string mapGetStr(const Value& v, std::string_view key, std::string_view def) {
  Value got;
  if (!mapGet(v, key, &got) || got.IsNull()) return std::string(def);
  return got.String();
}

int64_t mapGetInt(const Value& v, std::string_view key, int64_t def) {
  Value got;
  if (!mapGet(v, key, &got)) return def;
  int64_t n = 0;
  std::string err;
  // Null has no test of its own here; whatever AsInt refuses falls back to def.
  if (!runtime::AsInt(got, &n, &err)) return def;
  return n;
}

bool asMap(const Value& v, Plain::Map* out, std::string* err) {
  // Must precede the conversion: a secret is a struct too, and valueToGo would give the text "***"
  // in place of a map.
  if (v.IsStruct() && v.AsStruct()->IsSecret()) {
    *err = "Secret fields are sealed; use secrets.unwrap";
    return false;
  }
  if (!v.IsMap() && !v.IsStruct()) {
    *err = std::string("expected map, got ") + v.KindName();
    return false;
  }
  // The outermost map or struct converts to a Plain::Map unless the depth limit is 0; the empty
  // map is the fallback that keeps As from throwing.
  Plain p = valueToGo(v);
  *out = p.Is<Plain::Map>() ? p.As<Plain::Map>() : Plain::Map{};
  return true;
}

bool asFloat64(const Value& v, double* out) {
  *out = 0;
  if (v.IsInt()) {
    *out = static_cast<double>(v.I());
    return true;
  }
  if (v.IsFloat()) {
    *out = v.F();
    return true;
  }
  int64_t n = 0;
  std::string err;
  // The kind is tested before AsInt so that a bool or another kind AsInt may accept is still
  // refused. err is discarded.
  if (!v.IsStr() || !runtime::AsInt(v, &n, &err)) return false;
  *out = static_cast<double>(n);
  return true;
}

int compareValues(const Value& a, const Value& b) {
  // Kept apart from the float path because 9007199254740993 and 9007199254740992 become the same
  // double and would tie.
  if (a.IsInt() && b.IsInt()) return a.I() < b.I() ? -1 : (a.I() > b.I() ? 1 : 0);
  double x = 0;
  double y = 0;
  // Strs holding integers count as numbers, so "10" sorts after "9". If either side is no number,
  // as with "10" and "9a", the texts decide and "10" comes first. NaN fails both tests and gives
  // 0.
  if (asFloat64(a, &x) && asFloat64(b, &y)) return x < y ? -1 : (x > y ? 1 : 0);
  int c = a.String().compare(b.String());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int64_t lenientInt(const Value& v) {
  int64_t n = 0;
  if (runtime::AsInt(v, &n, nullptr)) return n;
  if (!v.IsStr()) return 0;
  std::string_view s = v.S();
  // The sign is noted before it is stripped, as it picks the limit at the end:
  // "-99999999999999999999" gives the smallest int64_t, while "12x" and a lone "-" give 0.
  bool neg = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty()) return 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
  }
  // All digits yet refused: the text lies beyond the 64-bit range.
  return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

bool secureRandom(void* buf, size_t n, std::string* err) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // advances by what arrived and retries on EINTR. On failure the front of the buffer may
    // already be overwritten.
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      *err = std::strerror(errno);
      return false;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool getenv(const runtime::Env* env, std::string_view name, std::string* out) {
  // The env package writes the overlay and the process environment under this lock.
  std::shared_lock lock(environMu());
  return runtime::Getenv(env, name, out);
}

Value strList(const std::vector<std::string>& items) {
  std::vector<Value> out;
  out.reserve(items.size());
  for (const std::string& s : items) out.push_back(runtime::Str(s));
  return runtime::List(std::move(out));
}

std::string_view displayText(const Value& v, std::string* hold) {
  // A str leaves *hold untouched, so that view is good only as long as the str itself lives.
  if (v.IsStr()) return v.S();
  *hold = v.String();
  return *hold;
}

runtime::Value textTooLarge(std::string_view member) {
  // The kind is the part before the first dot, "text" for "text.repeat"; without a dot find gives
  // npos and the whole name is used.
  std::string kind(member.substr(0, member.find('.')));
  return errRes(
      std::string(member) + ": result would exceed " + std::to_string(kMaxBuiltText) + " bytes",
      kind);
}

bool isWhiteSpace(char32_t cp) {
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20;
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool isBlank(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    // The loop relies on DecodeUtf8 reporting at least one byte consumed, even for malformed
    // input.
    i += runtime::DecodeUtf8(text, i, &cp);
    if (!isWhiteSpace(cp)) return false;
  }
  return true;
}

std::string_view trimWhiteSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    const size_t n = runtime::DecodeUtf8(s, begin, &cp);
    if (!isWhiteSpace(cp)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    // Back to the start of the last character; a byte that is no whole character ends
    // the walk, as it is no white space.
    size_t start = end - 1;
    // Steps back over at most three continuation bytes, as a UTF-8 character has at most four. For
    // U+3000 (E3 80 80) start moves from the last 80 to E3, the decode yields 3 bytes, and all
    // three are dropped.
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    char32_t cp;
    if (runtime::DecodeUtf8(s, start, &cp) != end - start || !isWhiteSpace(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> textWords(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = 0;
  bool inWord = false;
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t n = runtime::DecodeUtf8(text, i, &cp);
    if (isWhiteSpace(cp)) {
      if (inWord) words.push_back(text.substr(start, i - start));
      inWord = false;
    } else if (!inWord) {
      start = i;
      inWord = true;
    }
    i += n;
  }
  // A word that reaches the end of the text meets no white space to close it, so it is added here.
  if (inWord) words.push_back(text.substr(start));
  return words;
}

std::vector<std::string> textWrap(std::string_view text, int64_t width) {
  const size_t limit = width <= 0 ? 1 : static_cast<size_t>(width);
  std::vector<std::string> lines;
  std::string line;
  for (std::string_view word : textWords(text)) {
    if (line.empty()) {
      // The extra 1 is the joining space. With width 7, "aa bbb cccc" gives 2+1+3 = 6, which fits,
      // then 6+1+4 = 11, which starts a new line.
      line = word;
    } else if (line.size() + 1 + word.size() > limit) {
      lines.push_back(std::move(line));
      line = word;
    } else {
      line += ' ';
      line += word;
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

std::string normalizeNewlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    // A '\r' is dropped only directly before '\n'; a lone one stays, and "\r\r\n" comes out as
    // "\r\n".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

std::string textDedent(std::string_view text) {
  std::string norm = normalizeNewlines(text);
  std::vector<std::string_view> lines;
  // The lines are views into norm, so norm must stay unchanged until out is built.
  std::string_view rest = norm;
  for (;;) {
    size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  auto measure = [](std::string_view line) {
    int64_t cols = 0;
    for (char c : line) {
      if (c == ' ') {
        cols += 1;
      } else if (c == '\t') {
        cols += 4;
      } else {
        break;
      }
    }
    return cols;
  };
  // -1 means that no non-blank line has been measured yet.
  int64_t common = -1;
  for (std::string_view line : lines) {
    if (isBlank(line)) continue;
    int64_t cols = measure(line);
    if (common < 0 || cols < common) common = cols;
  }
  // With nothing to remove, the text returns with its blank lines as they were; they are emptied
  // only when some indentation is cut.
  if (common <= 0) return norm;
  std::string out;
  out.reserve(norm.size());
  for (size_t k = 0; k < lines.size(); k++) {
    // Written before the blank test, so a blank line keeps its place as an empty one.
    if (k > 0) out += '\n';
    std::string_view line = lines[k];
    if (isBlank(line)) continue;
    int64_t left = common;
    size_t cut = 0;
    // A tab goes whole even when less than its four columns remain to remove.
    while (left > 0 && cut < line.size() && (line[cut] == ' ' || line[cut] == '\t')) {
      // With lines "  a" and "\tx" the common indent is 2; the tab takes left from 2 to -2, which
      // ends the loop and leaves "x".
      left -= line[cut] == ' ' ? 1 : 4;
      cut++;
    }
    out += line.substr(cut);
  }
  return out;
}

}  // namespace vorn::stdlib
