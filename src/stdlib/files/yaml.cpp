// The `yaml` package. Reading runs libfyaml's YAML 1.2 parser for events and composes
// the first document here (anchors, aliases under an expansion budget, merge keys,
// duplicate keys, core-schema scalars); writing is our own block-style emitter.
#include <libfyaml.h>
#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/iter.h"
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

constexpr const char* kKind = "yaml";
constexpr int kMaxDepth = 10000;

Value yamlErr(std::string_view msg) { return errRes(msg, kKind); }

// ---- Scalars of the core schema -----------------------------------------------------

enum class Tag { kNull, kBool, kInt, kFloat, kStr, kTimestamp, kMerge };

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// An integer as Go's base-prefix rules read it: sign, then 0x, 0o, 0b, a leading 0
// (octal) or decimal digits. *neg tells the sign; the magnitude is in *mag.
bool parseIntBase0(std::string_view s, bool allowSign, bool* neg, uint64_t* mag) {
  *neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if (!allowSign) return false;
    *neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *mag, base);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool yamlStyleFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t d = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == d) return false;
  } else {
    size_t d = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == d) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && isDigit(s[i])) ++i;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t d = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == d) return false;
  }
  return i == s.size();
}

// A timestamp's parts; `zone` is 'Z' (UTC), '+'/'-' (an offset) or 0 (none).
struct Timestamp {
  int year, month, day, hour = 0, minute = 0, second = 0;
  std::string frac;
  char zone = 0;
  int offsetMin = 0;
};

// 1 or 2 digits at s[*i] within [lo, hi].
bool num12(std::string_view s, size_t* i, int lo, int hi, int* out) {
  size_t start = *i;
  int v = 0;
  while (*i < s.size() && *i - start < 2 && isDigit(s[*i])) v = v * 10 + (s[(*i)++] - '0');
  *out = v;
  return *i > start && v >= lo && v <= hi;
}

// The timestamp forms YAML takes: date; date T|t time zone; date, a space and time.
bool parseTimestamp(std::string_view s, Timestamp* t) {
  if (s.size() < 5 || !isDigit(s[0]) || !isDigit(s[1]) || !isDigit(s[2]) || !isDigit(s[3]) || s[4] != '-') {
    return false;
  }
  t->year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  size_t i = 5;
  if (!num12(s, &i, 1, 12, &t->month) || i >= s.size() || s[i] != '-') return false;
  ++i;
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (!num12(s, &i, 1, 31, &t->day)) return false;
  bool leap = (t->year % 4 == 0 && t->year % 100 != 0) || t->year % 400 == 0;
  if (t->day > kDays[t->month - 1] || (t->month == 2 && t->day == 29 && !leap)) return false;
  if (i == s.size()) return true;
  char sep = s[i++];
  if (sep != 'T' && sep != 't' && sep != ' ') return false;
  if (!num12(s, &i, 0, 23, &t->hour) || i >= s.size() || s[i] != ':') return false;
  ++i;
  if (!num12(s, &i, 0, 59, &t->minute) || i >= s.size() || s[i] != ':') return false;
  ++i;
  if (!num12(s, &i, 0, 59, &t->second)) return false;
  if (i + 1 < s.size() && (s[i] == '.' || s[i] == ',') && isDigit(s[i + 1])) {
    size_t start = ++i;
    while (i < s.size() && isDigit(s[i])) ++i;
    t->frac.assign(s.substr(start, i - start));
  }
  if (sep == ' ') return i == s.size();
  if (i >= s.size()) return false;
  if (s[i] == 'Z') {
    t->zone = 'Z';
    return i + 1 == s.size();
  }
  if (s[i] != '+' && s[i] != '-') return false;
  if (s.size() - i != 6 || !isDigit(s[i + 1]) || !isDigit(s[i + 2]) || s[i + 3] != ':' ||
      !isDigit(s[i + 4]) || !isDigit(s[i + 5])) {
    return false;
  }
  int oh = (s[i + 1] - '0') * 10 + (s[i + 2] - '0');
  int om = (s[i + 4] - '0') * 10 + (s[i + 5] - '0');
  if (oh > 23 || om > 59) return false;
  t->zone = s[i];
  t->offsetMin = (s[i] == '-' ? -1 : 1) * (oh * 60 + om);
  return true;
}

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The display form: "2006-01-02 15:04:05.999999999 -0700 MST".
std::string showTimestamp(const Timestamp& t) {
  std::string frac = t.frac.substr(0, 9);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  std::string out = buf;
  if (!frac.empty()) out += "." + frac;
  int off = t.zone == '+' || t.zone == '-' ? t.offsetMin : 0;
  int a = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, "%c%02d%02d", off < 0 ? '-' : '+', a / 60, a % 60);
  std::string numeric = buf;
  std::string name = "UTC";
  if (t.zone == '+' || t.zone == '-') {
    // The local zone's abbreviation when it has this offset at this moment.
    int64_t secs = daysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) * 86400 +
                   t.hour * 3600 + t.minute * 60 + t.second - off * 60;
    time_t tt = static_cast<time_t>(secs);
    struct tm local {};
    name = numeric;
    if (localtime_r(&tt, &local) != nullptr && local.tm_gmtoff == off * 60 && local.tm_zone != nullptr) {
      name = local.tm_zone;
    }
  }
  return out + " " + numeric + " " + name;
}

bool isOldBool(std::string_view s) {
  static const char* kWords[] = {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO",
                                 "on", "On", "ON", "off", "Off", "OFF"};
  return std::any_of(std::begin(kWords), std::end(kWords), [&](const char* w) { return s == w; });
}

// ^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$
bool isBase60Float(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= s.size() || !isDigit(s[i])) return false;
  while (i < s.size() && (isDigit(s[i]) || s[i] == '_')) ++i;
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    ++i;
    size_t d = i;
    while (i < s.size() && isDigit(s[i]) && i - d < 2) ++i;
    if (i == d || (i - d == 2 && s[d] > '5')) return false;
    ++groups;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (isDigit(s[i]) || s[i] == '_')) ++i;
  }
  return i == s.size();
}

// Resolves a plain scalar by the core schema; *out receives the value.
Tag resolvePlain(std::string_view in, Value* out) {
  if (in.empty() || in == "~" || in == "null" || in == "Null" || in == "NULL") {
    *out = Value();
    return Tag::kNull;
  }
  if (in == "true" || in == "True" || in == "TRUE" || in == "false" || in == "False" || in == "FALSE") {
    *out = runtime::Bool(in[0] == 't' || in[0] == 'T');
    return Tag::kBool;
  }
  if (in == "<<") {
    *out = runtime::Str(in);
    return Tag::kMerge;
  }
  std::string_view body = in;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    *out = runtime::Float(neg ? -HUGE_VAL : HUGE_VAL);
    return Tag::kFloat;
  }
  if (in == ".nan" || in == ".NaN" || in == ".NAN") {
    *out = runtime::Float(std::nan(""));
    return Tag::kFloat;
  }
  char c = in[0];
  if (c == '.') {
    double d = 0;
    auto r = std::from_chars(in.data(), in.data() + in.size(), d);
    if (r.ec == std::errc() && r.ptr == in.data() + in.size()) {
      *out = goToValue(Plain::F64(d));
      return Tag::kFloat;
    }
  } else if (isDigit(c) || c == '+' || c == '-') {
    Timestamp ts;
    if (parseTimestamp(in, &ts)) {
      *out = runtime::Str(showTimestamp(ts));
      return Tag::kTimestamp;
    }
    std::string plain;
    for (char ch : in) {
      if (ch != '_') plain.push_back(ch);
    }
    uint64_t mag = 0;
    if (parseIntBase0(plain, true, &neg, &mag)) {
      if (!neg && mag <= static_cast<uint64_t>(INT64_MAX)) {
        *out = runtime::Int(static_cast<int64_t>(mag));
        return Tag::kInt;
      }
      if (neg && mag <= static_cast<uint64_t>(INT64_MAX) + 1) {
        *out = runtime::Int(static_cast<int64_t>(0 - mag));
        return Tag::kInt;
      }
      if (!neg && plain[0] != '+') {
        // Beyond the signed range: the magnitude as a float, never a wrapped int.
        *out = goToValue(Plain::Uint(mag));
        return Tag::kInt;
      }
    }
    if (yamlStyleFloat(plain)) {
      double d = 0;
      std::string_view p = plain;
      if (!p.empty() && p[0] == '+') p.remove_prefix(1);
      auto r = std::from_chars(p.data(), p.data() + p.size(), d);
      if (r.ec == std::errc::result_out_of_range) d = std::strtod(std::string(p).c_str(), nullptr);
      if (r.ec == std::errc() || r.ec == std::errc::result_out_of_range) {
        *out = goToValue(Plain::F64(d));
        return Tag::kFloat;
      }
    }
  }
  *out = runtime::Str(in);
  return Tag::kStr;
}

// ---- Input --------------------------------------------------------------------------

// "line L: column C: " of byte `pos` of UTF-8 text, both counted from 1 (a byte order
// mark takes no column).
std::string position(std::string_view text, size_t pos) {
  int64_t line = 1;
  size_t start = text.starts_with("\xEF\xBB\xBF") && pos >= 3 ? 3 : 0;
  for (size_t i = 0; i < pos; ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
      ++line;
      start = i + 1;
    }
  }
  int64_t column = 1;
  for (size_t i = start; i < pos; ++i) {
    column += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
  }
  return "line " + std::to_string(line) + ": column " + std::to_string(column) + ": ";
}

void appendUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Recodes a UTF-16 or UTF-32 stream (`unit` 2 or 4 bytes, big- or little-endian) to
// UTF-8, its byte order mark kept for the parser to skip.
bool recode(std::string_view in, int unit, bool bigEndian, std::string* out, std::string* err) {
  auto at = [&](size_t i) {
    uint32_t v = 0;
    for (int k = 0; k < unit; ++k) {
      uint32_t b =
          static_cast<unsigned char>(in[i + static_cast<size_t>(bigEndian ? k : unit - 1 - k)]);
      v = (v << 8) | b;
    }
    return v;
  };
  const char* name = unit == 2 ? "UTF-16" : "UTF-32";
  out->reserve(in.size());
  size_t i = 0;
  for (; i + static_cast<size_t>(unit) <= in.size(); i += static_cast<size_t>(unit)) {
    uint32_t cp = at(i);
    if (unit == 2 && cp >= 0xD800 && cp < 0xDC00 && i + 4 <= in.size()) {
      uint32_t lo = at(i + 2);
      if (lo >= 0xDC00 && lo < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      }
    }
    if ((cp >= 0xD800 && cp < 0xE000) || cp > 0x10FFFF) break;
    appendUtf8(cp, out);
  }
  if (i == in.size()) return true;
  *err = "yaml: " + position(*out, out->size()) + "invalid " + name;
  return false;
}

// The offset of the first character YAML does not allow in a stream (invalid UTF-8, C0
// and C1 controls other than tab, line breaks and NEL, DEL, U+FFFE and U+FFFF), or npos.
size_t badCharacter(std::string_view s, const char** why) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
        *why = "control characters are not allowed";
        return i;
      }
      ++i;
      continue;
    }
    auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
      return i + k < n && p[i + k] >= lo && p[i + k] <= hi;
    };
    size_t len = 0;
    char32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF && cont(1)) {
      len = 2;
      cp = static_cast<char32_t>(((c & 0x1F) << 6) | (p[i + 1] & 0x3F));
    } else if (c >= 0xE0 && c <= 0xEF &&
               cont(1, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF) && cont(2)) {
      len = 3;
      cp = static_cast<char32_t>(((c & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F));
    } else if (c >= 0xF0 && c <= 0xF4 &&
               cont(1, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF) && cont(2) && cont(3)) {
      len = 4;
    } else {
      *why = "invalid UTF-8";
      return i;
    }
    if ((cp >= 0x80 && cp < 0xA0 && cp != 0x85) || cp == 0xFFFE || cp == 0xFFFF) {
      *why = "control characters are not allowed";
      return i;
    }
    i += len;
  }
  return std::string_view::npos;
}

// libfyaml reads UTF-8 only (a UTF-16 stream reads as empty) and ends a scalar at a NUL
// without a word, so the stream is made UTF-8 here, as YAML's encoding detection asks,
// and a character outside YAML's printable set is refused before parsing.
bool prepareInput(std::string_view text, std::string* recoded, std::string_view* utf8,
                  std::string* err) {
  auto b = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0x100; };
  bool ok = true;
  bool wide = true;
  if (text.size() >= 4 && b(0) == 0 && b(1) == 0 && (b(2) == 0 || (b(2) == 0xFE && b(3) == 0xFF))) {
    ok = recode(text, 4, true, recoded, err);
  } else if (text.size() >= 4 && b(1) == 0 && b(2) == 0 && b(3) == 0 && b(0) != 0) {
    ok = recode(text, 4, false, recoded, err);
  } else if (b(0) == 0xFF && b(1) == 0xFE && b(2) == 0 && b(3) == 0) {
    ok = recode(text, 4, false, recoded, err);
  } else if ((b(0) == 0xFE && b(1) == 0xFF) || (b(0) == 0 && b(1) < 0x100)) {
    ok = recode(text, 2, true, recoded, err);
  } else if ((b(0) == 0xFF && b(1) == 0xFE) || (b(0) < 0x100 && b(0) != 0 && b(1) == 0)) {
    ok = recode(text, 2, false, recoded, err);
  } else {
    wide = false;
  }
  if (!ok) return false;
  *utf8 = wide ? std::string_view(*recoded) : text;
  const char* why = nullptr;
  size_t bad = badCharacter(*utf8, &why);
  if (bad == std::string_view::npos) return true;
  *err = std::string("yaml: ") + position(*utf8, bad) + why;
  return false;
}

// ---- Events -------------------------------------------------------------------------

}  // namespace
}  // namespace vorn::stdlib

// Collects diagnostics instead of printing them; exported by libfyaml 0.7 but left out
// of its header.
extern "C" void fy_diag_set_collect_errors(struct fy_diag* diag, bool collect_errors);

namespace vorn::stdlib {
namespace {

// libfyaml's parser over a text that it is handed in pieces.
//
// libfyaml holds back the events of a flow collection that could still turn out to be
// an implicit key until the collection closes, keeping its tokens and one parser state
// per level meanwhile, so a depth limit applied to the events would act only after all
// of a hostile nesting had been read. The text is therefore never handed over so far
// past the line of the last event taken that the brackets and braces in between could
// open more levels than `budget`: where it is cut, a document that truly nests too deep
// shows it in the events before the cut, and any other outcome of a cut reading (the
// brackets were inside strings or comments) means reading again with a larger budget.
class EventSource {
 public:
  // With `marked`, the parser reads a "---" marker before the text.
  EventSource(std::string_view text, bool marked, size_t budget)
      : text_(text),
        marker_(marked ? kMarker.size() : 0),
        markerLeft_(marker_),
        budget_(budget) {
    fy_diag_cfg dcfg;
    fy_diag_cfg_default(&dcfg);
    dcfg.fp = nullptr;
    dcfg.output_fn = [](fy_diag*, void*, const char*, size_t) {};
    dcfg.level = FYET_ERROR;
    dcfg.colorize = false;
    dcfg.show_source = false;
    diag_ = fy_diag_create(&dcfg);
    if (diag_ == nullptr) return;
    fy_diag_set_collect_errors(diag_, true);
    fy_parse_cfg cfg{};
    cfg.flags =
        static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE);
    cfg.diag = diag_;
    parser_ = fy_parser_create(&cfg);
    if (parser_ != nullptr &&
        fy_parser_set_input_callback(parser_, this, &EventSource::Read) != 0) {
      fy_parser_destroy(parser_);
      parser_ = nullptr;
    }
  }
  ~EventSource() {
    if (parser_ != nullptr && !KeyGivenBackTwice()) fy_parser_destroy(parser_);
    if (diag_ != nullptr) fy_diag_destroy(diag_);
  }
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;

  // The next event (to be given back through Free), or null at the end of the events,
  // after an error and after the cut.
  fy_event* Next() { return parser_ != nullptr ? fy_parser_parse(parser_) : nullptr; }
  void Free(fy_event* ev) { fy_parser_event_free(parser_, ev); }

  // The composer has taken the events up to the one starting at `line` and `column`
  // (counted from 0) and holds `depth` collections open.
  void Taken(int line, int column, size_t depth) {
    depth_ = depth;
    // Every line break libfyaml may count (CR LF, CR, LF, and in YAML 1.1 documents NEL,
    // LS and PS) is counted, so the line found starts no later than the parser's; its
    // columns count characters, which take a byte or more.
    while (takenLine_ < line && takenPos_ < fed_) {
      unsigned char c = static_cast<unsigned char>(text_[takenPos_++]);
      bool lineBreak = false;
      if (c == '[' || c == '{') {
        ++openersTaken_;
      } else if (c == '\n') {
        lineBreak = true;
      } else if (c == '\r') {
        lineBreak = takenPos_ >= text_.size() || text_[takenPos_] != '\n';
      } else if (c == 0xC2 || c == 0xE2) {
        std::string_view rest = text_.substr(takenPos_, 2);
        lineBreak = (c == 0xC2 && rest.substr(0, 1) == "\x85") ||
                    (c == 0xE2 && (rest == "\x80\xA8" || rest == "\x80\xA9"));
      }
      if (lineBreak) {
        ++takenLine_;
        takenLineStart_ = takenPos_;
      }
    }
    // The marker before the text takes the first columns of the first line.
    if (line == 0) column -= static_cast<int>(marker_);
    if (takenLine_ != line || column < 0) return;
    size_t at = std::min(takenLineStart_ + static_cast<size_t>(column), fed_);
    for (; takenPos_ < at; ++takenPos_) {
      if (text_[takenPos_] == '[' || text_[takenPos_] == '{') ++openersTaken_;
    }
  }

  // Whether the text was cut short of its end.
  bool cut() const { return cut_; }

  // libfyaml's first error: "yaml: line L: column C: problem".
  std::string Error() const {
    void* it = nullptr;
    for (fy_diag_error* e;
         diag_ != nullptr && (e = fy_diag_errors_iterate(diag_, &it)) != nullptr;) {
      if (e->type < FYET_ERROR || e->msg == nullptr) continue;
      std::string msg = e->msg;
      while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
      if (e->line <= 0) return "yaml: " + msg;
      return "yaml: line " + std::to_string(e->line) + ": column " + std::to_string(e->column) +
             ": " + msg;
    }
    return parser_ == nullptr ? "yaml: cannot start the parser"
                              : "yaml: the text does not read as YAML";
  }

 private:
  // libfyaml 0.7 gives a simple key back to its free list twice when a tab before an
  // indicator ends an implicit key inside an explicit one ("? a:\t- b"), and freeing the
  // parser would then free that key twice. Such a parser (its error needs a "?" in the
  // text) is left unfreed.
  bool KeyGivenBackTwice() const {
    if (text_.find('?') == std::string_view::npos) return false;
    void* it = nullptr;
    for (fy_diag_error* e;
         diag_ != nullptr && (e = fy_diag_errors_iterate(diag_, &it)) != nullptr;) {
      if (e->msg != nullptr &&
          std::string_view(e->msg).starts_with("cannot use tab for indentation of block entry")) {
        return true;
      }
    }
    return false;
  }

  static ssize_t Read(void* user, void* buf, size_t count) {
    return static_cast<EventSource*>(user)->Feed(static_cast<char*>(buf), count);
  }

  ssize_t Feed(char* buf, size_t count) {
    size_t head = std::min(count, markerLeft_);
    std::memcpy(buf, kMarker.data() + (kMarker.size() - markerLeft_), head);
    markerLeft_ -= head;
    buf += head;
    count -= head;
    size_t n = std::min(count, text_.size() - fed_);
    size_t open = depth_ + (openersFed_ - openersTaken_);
    size_t room = budget_ > open ? budget_ - open : 0;
    size_t len = 0;
    size_t opened = 0;
    for (; len < n; ++len) {
      char c = text_[fed_ + len];
      if (c != '[' && c != '{') continue;
      if (opened == room) break;
      ++opened;
    }
    if (head == 0 && len == 0 && n > 0) cut_ = true;
    std::memcpy(buf, text_.data() + fed_, len);
    fed_ += len;
    openersFed_ += opened;
    return static_cast<ssize_t>(head + len);
  }

  static constexpr std::string_view kMarker = "--- ";

  std::string_view text_;
  size_t marker_;
  size_t markerLeft_;
  size_t budget_;
  fy_diag* diag_ = nullptr;
  fy_parser* parser_ = nullptr;
  size_t fed_ = 0;
  size_t openersFed_ = 0;
  size_t takenPos_ = 0;
  int takenLine_ = 0;
  size_t takenLineStart_ = 0;
  size_t openersTaken_ = 0;
  size_t depth_ = 0;
  bool cut_ = false;
};

// ---- Composing ----------------------------------------------------------------------

struct Node {
  enum Kind { kScalar, kSeq, kMap, kAlias } kind;
  std::string value;  // scalar text or alias name
  std::string tag;
  bool plain = false;
  int64_t line = 0;
  std::vector<Node*> kids;
  Node* alias = nullptr;
};

std::string tokenText(fy_token* t) {
  size_t len = 0;
  const char* s = t != nullptr ? fy_token_get_text(t, &len) : nullptr;
  return s != nullptr ? std::string(s, len) : std::string();
}

constexpr const char* kTagPrefix = "tag:yaml.org,2002:";

std::string shortTag(const std::string& tag) {
  if (tag.rfind(kTagPrefix, 0) == 0) return "!!" + tag.substr(std::string_view(kTagPrefix).size());
  return tag;
}

bool base64Decode(std::string_view in, std::string* out) {
  uint32_t acc = 0;
  int bits = 0;
  int pad = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else if (c == '=') {
      ++pad;
      continue;
    } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      continue;
    } else {
      return false;
    }
    if (pad > 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

class YamlReader {
 public:
  bool Read(std::string_view text, Value* out, std::string* err) {
    std::string recoded;
    std::string_view utf8;
    if (!prepareInput(text, &recoded, &utf8, err)) return false;
    std::string_view body = utf8.substr(utf8.starts_with("\xEF\xBB\xBF") ? 3 : 0);
    Node* root = nullptr;
    // A bare document that starts with a flow collection is first read after a "---"
    // marker: libfyaml then knows that the collection is no implicit key and streams it,
    // rather than holding every token of it until it closes. The marker changes nothing
    // else in a bare document; a block mapping, which cannot follow it on its line, is
    // read without.
    bool marked = startsWithFlow(body);
    if (!marked || !Parse(body, true, &root)) {
      if (marked && !syntaxError_) {
        *err = err_;
        return false;
      }
      if (!Parse(utf8, false, &root)) {
        // libfyaml 0.7 refuses node properties followed by a block scalar header at the
        // start of a bare document ("!!binary |", as the writer puts a long non-UTF-8
        // str) but reads the same document after a marker.
        if (marked || !bareFirst_ || !err_.ends_with(": missing document start")) {
          *err = err_;
          return false;
        }
        std::string first = err_;
        if (!Parse(body, true, &root)) {
          *err = first;
          return false;
        }
      }
    }
    if (root == nullptr) {
      *out = Value();
      return true;
    }
    if (!Decode(root, out, 0)) {
      *err = err_;
      return false;
    }
    return true;
  }

 private:
  enum class Composed { kDone, kFailed, kAgain };

  // Whether the first thing in `text` past white space and comments is a flow
  // collection.
  static bool startsWithFlow(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (c == '#') {
        i = text.find_first_of("\r\n", i);
        if (i == std::string_view::npos) return false;
      } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
        return c == '[' || c == '{';
      }
    }
    return false;
  }

  // Composes the first document of `utf8` (after a "---" marker when `marked`) into
  // nodes_; false with err_ on failure.
  bool Parse(std::string_view utf8, bool marked, Node** root) {
    // A cut reading that did not end at the depth limit is read again with a budget
    // eight times larger, so text whose strings hold many brackets costs a few partial
    // readings, while real nesting stays bounded by a multiple of what strings hold.
    for (size_t budget = static_cast<size_t>(kMaxDepth) + 1;; budget *= 8) {
      EventSource src(utf8, marked, budget);
      Composed got = Compose(&src, root);
      if (got != Composed::kAgain) return got == Composed::kDone;
    }
  }

  Node* NewNode(Node::Kind k, int64_t line) {
    Node& n = nodes_.emplace_back();
    n.kind = k;
    n.line = line;
    return &n;
  }

  // Builds the node tree of the first document; *root stays null for an empty stream.
  // After the first document the events are read on to the next document or the end,
  // so that content which is neither is refused.
  Composed Compose(EventSource* src, Node** root) {
    nodes_.clear();
    err_.clear();
    bareFirst_ = false;
    syntaxError_ = false;
    *root = nullptr;
    std::vector<Node*> open;
    std::unordered_map<std::string, Node*> anchors;
    // Anchors of nodes still open, registered when the node completes.
    std::vector<std::string> openAnchors;
    bool firstDone = false;
    bool done = false;
    bool tooDeep = false;
    int line = 0;
    int column = 0;
    // libfyaml gives an empty scalar no position; an empty key takes its value's line.
    Node* emptyKey = nullptr;
    auto attach = [&](Node* n) {
      if (open.empty()) {
        *root = n;
      } else {
        open.back()->kids.push_back(n);
      }
    };
    while (!done) {
      fy_event* ev = src->Next();
      if (ev == nullptr) {
        if (!src->cut()) err_ = src->Error();
        syntaxError_ = !err_.empty();
        break;
      }
      if (const fy_mark* m = fy_event_start_mark(ev); m != nullptr) {
        if (m->line > line || (m->line == line && m->column > column)) column = m->column;
        line = std::max(line, m->line);
        if (emptyKey != nullptr) emptyKey->line = line + 1;
        emptyKey = nullptr;
      }
      const int64_t at = line + 1;
      switch (ev->type) {
        case FYET_STREAM_END:
          done = true;
          break;
        case FYET_DOCUMENT_START:
          done = firstDone;
          if (!firstDone) bareFirst_ = ev->document_start.document_start == nullptr;
          break;
        case FYET_DOCUMENT_END:
          firstDone = true;
          break;
        case FYET_ALIAS: {
          std::string name = tokenText(ev->alias.anchor);
          auto it = anchors.find(name);
          if (it == anchors.end()) {
            err_ = "yaml: unknown anchor '" + name + "' referenced";
            done = true;
            break;
          }
          Node* n = NewNode(Node::kAlias, at);
          n->value = std::move(name);
          n->alias = it->second;
          attach(n);
          break;
        }
        case FYET_SCALAR: {
          Node* n = NewNode(Node::kScalar, at);
          n->value = tokenText(ev->scalar.value);
          n->tag = tokenText(ev->scalar.tag);
          n->plain =
              ev->scalar.value == nullptr || fy_token_scalar_style(ev->scalar.value) == FYSS_PLAIN;
          if (ev->scalar.value == nullptr && !open.empty() && open.back()->kind == Node::kMap &&
              open.back()->kids.size() % 2 == 0) {
            emptyKey = n;
          }
          attach(n);
          if (ev->scalar.anchor != nullptr) anchors[tokenText(ev->scalar.anchor)] = n;
          break;
        }
        case FYET_SEQUENCE_START:
        case FYET_MAPPING_START: {
          if (open.size() >= static_cast<size_t>(kMaxDepth)) {
            err_ = "yaml: line " + std::to_string(at) + ": exceeded max depth";
            tooDeep = done = true;
            break;
          }
          bool seq = ev->type == FYET_SEQUENCE_START;
          Node* n = NewNode(seq ? Node::kSeq : Node::kMap, at);
          n->tag = tokenText(seq ? ev->sequence_start.tag : ev->mapping_start.tag);
          attach(n);
          open.push_back(n);
          openAnchors.push_back(
              tokenText(seq ? ev->sequence_start.anchor : ev->mapping_start.anchor));
          break;
        }
        case FYET_SEQUENCE_END:
        case FYET_MAPPING_END:
          if (!openAnchors.back().empty()) anchors[openAnchors.back()] = open.back();
          open.pop_back();
          openAnchors.pop_back();
          break;
        default:
          break;
      }
      src->Free(ev);
      src->Taken(line, column, open.size());
    }
    if (src->cut() && !tooDeep) return Composed::kAgain;
    return err_.empty() ? Composed::kDone : Composed::kFailed;
  }

  bool Fail(std::string msg) {
    if (err_.empty()) err_ = std::move(msg);
    return false;
  }

  // Counts each decoded node; a document whose aliases expand far beyond its own size
  // is refused before it can exhaust memory.
  bool Count() {
    ++decodeCount_;
    if (aliasDepth_ > 0) ++aliasCount_;
    if (aliasCount_ > 100 && decodeCount_ > 1000) {
      double ratio;
      if (decodeCount_ <= 400000) {
        ratio = 0.99;
      } else if (decodeCount_ >= 4000000) {
        ratio = 0.10;
      } else {
        ratio = 0.99 - 0.89 * (static_cast<double>(decodeCount_ - 400000) / 3600000.0);
      }
      if (static_cast<double>(aliasCount_) / static_cast<double>(decodeCount_) > ratio) {
        return Fail("yaml: document contains excessive aliasing");
      }
    }
    return true;
  }

  bool Decode(Node* n, Value* out, int depth) {
    if (depth > kMaxDepth) return Fail("yaml: exceeded max depth");
    if (!Count()) return false;
    switch (n->kind) {
      case Node::kAlias: {
        ++aliasDepth_;
        bool ok = Decode(n->alias, out, depth + 1);
        --aliasDepth_;
        return ok;
      }
      case Node::kScalar:
        return Scalar(n, out);
      case Node::kSeq: {
        std::vector<Value> items;
        items.reserve(n->kids.size());
        for (Node* k : n->kids) {
          Value v;
          if (!Decode(k, &v, depth + 1)) return false;
          items.push_back(std::move(v));
        }
        *out = runtime::List(std::move(items));
        return true;
      }
      case Node::kMap: {
        Value m = runtime::NewMap();
        if (!Mapping(n, m.AsMap(), nullptr, depth)) return false;
        *out = std::move(m);
        return true;
      }
    }
    return false;
  }

  bool Scalar(Node* n, Value* out) {
    std::string tag = shortTag(n->tag);
    if (tag == "!!binary") {
      std::string bytes;
      if (!base64Decode(n->value, &bytes)) {
        return Fail("yaml: line " + std::to_string(n->line) + ": !!binary value contains invalid base64 data");
      }
      *out = runtime::Str(bytes);
      return true;
    }
    if (tag == "!!str" || (tag.empty() && !n->plain) || (!tag.empty() && tag.rfind("!!", 0) != 0)) {
      *out = runtime::Str(n->value);
      return true;
    }
    Tag t = resolvePlain(n->value, out);
    if (tag.empty() || tag == "!!merge") return true;
    static const std::pair<const char*, Tag> kTags[] = {{"!!null", Tag::kNull},   {"!!bool", Tag::kBool},
                                                        {"!!int", Tag::kInt},     {"!!float", Tag::kFloat},
                                                        {"!!timestamp", Tag::kTimestamp}};
    for (const auto& [name, want] : kTags) {
      if (tag != name) continue;
      if (t == want || (want == Tag::kFloat && t == Tag::kInt)) return true;
      return Fail("yaml: unmarshal errors:\n  line " + std::to_string(n->line) + ": cannot unmarshal " +
                  tag + " `" + n->value + "` into a " + tag.substr(2));
    }
    *out = runtime::Str(n->value);
    return true;
  }

  static bool isMerge(const Node* k) {
    return k->kind == Node::kScalar && k->value == "<<" && (k->tag.empty() ? k->plain : shortTag(k->tag) == "!!merge");
  }

  // The text a decoded key is stored under.
  static std::string keyText(const Value& k) {
    if (k.IsStr()) return std::string(k.S());
    if (k.IsNull()) return "<nil>";
    return k.String();
  }

  // Decodes mapping `n` into `out`. Inside a merge, `merged` holds the keys already set,
  // which later maps may not replace.
  bool Mapping(Node* n, runtime::MapObj* out, std::unordered_set<std::string>* merged, int depth) {
    const auto& kids = n->kids;
    // The key given twice that is reported is the earliest one, with its first repeat;
    // small mappings are searched pair by pair, large ones through a hash table.
    size_t dupFirst = kids.size();
    size_t dupAgain = kids.size();
    if (kids.size() <= 32) {
      for (size_t i = 0; i + 1 < kids.size() && dupAgain == kids.size(); i += 2) {
        if (kids[i]->kind != Node::kScalar) continue;
        for (size_t j = i + 2; j + 1 < kids.size(); j += 2) {
          if (kids[j]->kind == Node::kScalar && kids[j]->value == kids[i]->value) {
            dupFirst = i;
            dupAgain = j;
            break;
          }
        }
      }
    } else {
      std::unordered_map<std::string_view, size_t> first;
      for (size_t j = 0; j + 1 < kids.size(); j += 2) {
        if (kids[j]->kind != Node::kScalar) continue;
        auto [it, fresh] = first.emplace(kids[j]->value, j);
        if (!fresh && it->second < dupFirst) {
          dupFirst = it->second;
          dupAgain = j;
        }
      }
    }
    if (dupAgain < kids.size()) {
      return Fail("yaml: unmarshal errors:\n  line " + std::to_string(kids[dupAgain]->line) +
                  ": mapping key " + runtime::QuoteString(kids[dupAgain]->value) +
                  " already defined at line " + std::to_string(kids[dupFirst]->line));
    }
    Node* mergeNode = nullptr;
    std::vector<std::string> explicitKeys;
    for (size_t i = 0; i + 1 < kids.size(); i += 2) {
      if (isMerge(kids[i])) {
        mergeNode = kids[i + 1];
        continue;
      }
      Value k;
      if (!Decode(kids[i], &k, depth + 1)) return false;
      std::string key = keyText(k);
      if (merged != nullptr) {
        if (merged->count(key) != 0) continue;
        merged->insert(key);
      }
      Value v;
      if (!Decode(kids[i + 1], &v, depth + 1)) return false;
      out->Set(key, std::move(v));
      explicitKeys.push_back(std::move(key));
    }
    if (mergeNode == nullptr) return true;
    std::unordered_set<std::string> own;
    if (merged == nullptr) {
      own.insert(explicitKeys.begin(), explicitKeys.end());
      merged = &own;
    }
    return Merge(mergeNode, out, merged, depth + 1);
  }

  bool MergeMap(Node* m, runtime::MapObj* out, std::unordered_set<std::string>* merged, int depth) {
    if (depth > kMaxDepth) return Fail("yaml: exceeded max depth");
    if (!Count()) return false;
    if (m->kind == Node::kAlias) {
      if (m->alias->kind != Node::kMap) return WantMap();
      ++aliasDepth_;
      bool ok = MergeMap(m->alias, out, merged, depth + 1);
      --aliasDepth_;
      return ok;
    }
    if (m->kind != Node::kMap) return WantMap();
    return Mapping(m, out, merged, depth);
  }

  bool Merge(Node* m, runtime::MapObj* out, std::unordered_set<std::string>* merged, int depth) {
    if (m->kind == Node::kSeq) {
      for (Node* item : m->kids) {
        if (!MergeMap(item, out, merged, depth + 1)) return false;
      }
      return true;
    }
    return MergeMap(m, out, merged, depth);
  }

  bool WantMap() { return Fail("yaml: map merge requires map or sequence of maps as the value"); }

  std::deque<Node> nodes_;
  std::string err_;
  // Whether the first document starts without a "---" marker.
  bool bareFirst_ = false;
  // Whether the reading failed on libfyaml's error rather than the composer's.
  bool syntaxError_ = false;
  int64_t decodeCount_ = 0;
  int64_t aliasCount_ = 0;
  int aliasDepth_ = 0;
};

// ---- Writing ------------------------------------------------------------------------

bool isLetter(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT ||
         cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_LO;
}
bool isUniDigit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ND;
}

std::u32string runesOf(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    i += runtime::DecodeUtf8(s, i, &cp);
    out.push_back(cp);
  }
  return out;
}

// Natural key order: letters by code point, digit runs by value (a2 < a10, b < b1).
bool naturalLess(const std::u32string& a, const std::u32string& b) {
  bool digits = false;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] == b[i]) {
      digits = isUniDigit(a[i]);
      continue;
    }
    bool al = isLetter(a[i]);
    bool bl = isLetter(b[i]);
    if (al && bl) return a[i] < b[i];
    if (al || bl) return digits ? al : bl;
    uint64_t an = 0;
    uint64_t bn = 0;
    if (a[i] == '0' || b[i] == '0') {
      for (size_t j = i; j-- > 0 && isUniDigit(a[j]);) {
        if (a[j] != '0') {
          an = 1;
          bn = 1;
          break;
        }
      }
    }
    size_t ai = i;
    size_t bi = i;
    for (; ai < a.size() && isUniDigit(a[ai]); ++ai) an = an * 10 + static_cast<uint64_t>(a[ai] - '0');
    for (; bi < b.size() && isUniDigit(b[bi]); ++bi) bn = bn * 10 + static_cast<uint64_t>(b[bi] - '0');
    if (an != bn) return static_cast<int64_t>(an) < static_cast<int64_t>(bn);
    if (ai != bi) return ai < bi;
    return a[i] < b[i];
  }
  return a.size() < b.size();
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t n = runtime::DecodeUtf8(s, i, &cp);
    if (cp == runtime::kReplacementChar && n == 1) return false;
    i += n;
  }
  return true;
}

// Characters a plain or single-quoted scalar cannot hold (the emitter's printable set,
// with tab and the Unicode line breaks counted out).
bool special(char32_t c) {
  if (c == '\n') return false;
  if (c < 0x20 || c == 0x7F || c == 0x85 || c == 0x2028 || c == 0x2029 || c == 0xFEFF) return true;
  if (c >= 0x80 && c < 0xA0) return true;
  return (c >= 0xD800 && c < 0xE000) || c == 0xFFFE || c == 0xFFFF;
}

bool isBlankOrEnd(std::string_view s, size_t i) { return i >= s.size() || s[i] == ' ' || s[i] == '\t' || s[i] == '\n'; }

// Whether the emitter may write s plain in block context.
bool plainAllowed(std::string_view s) {
  if (s.empty() || s[0] == ' ' || s.back() == ' ') return false;
  if (s.substr(0, 3) == "---" || s.substr(0, 3) == "...") return false;
  switch (s[0]) {
    case '#': case ',': case '[': case ']': case '{': case '}': case '&': case '*': case '!':
    case '|': case '>': case '\'': case '"': case '%': case '@': case '`':
      return false;
    case '?': case ':': case '-':
      if (isBlankOrEnd(s, 1)) return false;
      break;
    default:
      break;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ':' && isBlankOrEnd(s, i + 1)) return false;
    if (s[i] == '#' && i > 0 && (s[i - 1] == ' ' || s[i - 1] == '\t')) return false;
  }
  return true;
}

void appendDoubleQuoted(std::string_view s, std::string* out) {
  static const char kHex[] = "0123456789ABCDEF";
  out->push_back('"');
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = runtime::DecodeUtf8(s, i, &cp);
    switch (cp) {
      case 0: out->append("\\0"); break;
      case 0x07: out->append("\\a"); break;
      case '\b': out->append("\\b"); break;
      case '\t': out->append("\\t"); break;
      case '\n': out->append("\\n"); break;
      case 0x0B: out->append("\\v"); break;
      case '\f': out->append("\\f"); break;
      case '\r': out->append("\\r"); break;
      case 0x1B: out->append("\\e"); break;
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case 0x85: out->append("\\N"); break;
      case 0xA0: out->append("\\_"); break;
      case 0x2028: out->append("\\L"); break;
      case 0x2029: out->append("\\P"); break;
      default:
        if (special(cp)) {
          int digits = cp <= 0xFF ? 2 : 4;
          out->append(digits == 2 ? "\\x" : "\\u");
          for (int sh = (digits - 1) * 4; sh >= 0; sh -= 4) out->push_back(kHex[(cp >> sh) & 0xF]);
        } else {
          out->append(s.substr(i, n));
        }
    }
    i += n;
  }
  out->push_back('"');
}

std::string base64Lines(std::string_view s) {
  static const char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string enc;
  size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8) |
                 static_cast<unsigned char>(s[i + 2]);
    for (int sh = 18; sh >= 0; sh -= 6) enc.push_back(kAlpha[(v >> sh) & 0x3F]);
  }
  if (i < s.size()) {
    uint32_t v = static_cast<unsigned char>(s[i]) << 16;
    if (i + 1 < s.size()) v |= static_cast<unsigned char>(s[i + 1]) << 8;
    enc.push_back(kAlpha[(v >> 18) & 0x3F]);
    enc.push_back(kAlpha[(v >> 12) & 0x3F]);
    enc.push_back(i + 1 < s.size() ? kAlpha[(v >> 6) & 0x3F] : '=');
    enc.push_back('=');
  }
  constexpr size_t kLine = 70;
  if (enc.size() < kLine) return enc;
  std::string out;
  for (size_t k = 0; k < enc.size(); k += kLine) {
    out.append(enc, k, kLine);
    out.push_back('\n');
  }
  return out;
}

size_t childIndent(size_t col) { return (col / 4 + 1) * 4; }

class YamlWriter {
 public:
  std::string out;

  void Document(const Plain& p) {
    if (IsBlockMap(p)) {
      Map(p.As<Plain::Map>(), 0, false);
    } else if (IsBlockSeq(p)) {
      Seq(p.As<Plain::List>(), 0, false);
    } else {
      Scalar(p, 0, false);
      if (!EndsLine()) out.push_back('\n');
    }
  }

 private:
  static bool IsBlockMap(const Plain& p) { return p.Is<Plain::Map>() && !p.As<Plain::Map>().empty(); }
  static bool IsBlockSeq(const Plain& p) { return p.Is<Plain::List>() && !p.As<Plain::List>().empty(); }

  void Indent(size_t n) { out.append(n, ' '); }

  // A scalar (or an empty collection) at column `col`; block scalars end their own
  // lines, so the caller adds a line end only when the text has none.
  void Scalar(const Plain& p, size_t col, bool key) {
    if (p.IsNull()) {
      out.append("null");
    } else if (p.Is<bool>()) {
      out.append(p.As<bool>() ? "true" : "false");
    } else if (p.Is<int64_t>()) {
      out.append(std::to_string(p.As<int64_t>()));
    } else if (p.Is<double>()) {
      double d = p.As<double>();
      if (std::isnan(d)) {
        out.append(".nan");
      } else if (std::isinf(d)) {
        out.append(d > 0 ? ".inf" : "-.inf");
      } else {
        out.append(runtime::FormatFloat(d));
      }
    } else if (p.Is<Plain::Map>()) {
      out.append("{}");
    } else if (p.Is<Plain::List>()) {
      out.append("[]");
    } else if (p.Is<std::string>()) {
      String(p.As<std::string>(), col, key);
    } else {
      String(goToValue(p).String(), col, key);
    }
  }

  void String(std::string_view s, size_t col, bool key) {
    if (!validUtf8(s)) {
      out.append("!!binary ");
      std::string b64 = base64Lines(s);
      if (b64.find('\n') == std::string::npos) {
        out.append(b64);
      } else {
        Literal(b64, col);
      }
      return;
    }
    if (s.find('\n') != std::string_view::npos) {
      if (!key && LiteralAllowed(s)) {
        Literal(s, col);
      } else {
        appendDoubleQuoted(s, &out);
      }
      return;
    }
    Value resolved;
    bool canPlain = resolvePlain(s, &resolved) == Tag::kStr && !isBase60Float(s) && !isOldBool(s);
    std::u32string runes = runesOf(s);
    bool anySpecial = std::any_of(runes.begin(), runes.end(), special);
    if (anySpecial) {
      appendDoubleQuoted(s, &out);
    } else if (canPlain && plainAllowed(s)) {
      out.append(s);
    } else if (canPlain) {
      out.push_back('\'');
      for (char c : s) {
        if (c == '\'') out.push_back('\'');
        out.push_back(c);
      }
      out.push_back('\'');
    } else {
      appendDoubleQuoted(s, &out);
    }
  }

  static bool LiteralAllowed(std::string_view s) {
    std::u32string runes = runesOf(s);
    if (std::any_of(runes.begin(), runes.end(), special)) return false;
    if (s.back() == ' ') return false;
    // Spaces before a line break would be kept on an otherwise invisible line end.
    if (s.find(" \n") != std::string_view::npos) return false;
    return s.find_first_not_of('\n') != std::string_view::npos;
  }

  // A literal block scalar with its chomping indicator; its lines at the child column.
  void Literal(std::string_view s, size_t col) {
    size_t content = childIndent(col);
    size_t trailing = 0;
    while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
    out.push_back('|');
    if (s[0] == ' ' || s[0] == '\n') out.append(std::to_string(content - col));
    if (trailing == 0) {
      out.push_back('-');
    } else if (trailing > 1) {
      out.push_back('+');
    }
    out.push_back('\n');
    size_t start = 0;
    std::string_view body = s.substr(0, s.size() - trailing);
    for (;;) {
      size_t nl = body.find('\n', start);
      std::string_view line = body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      if (!line.empty()) Indent(content);
      out.append(line);
      out.push_back('\n');
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    for (size_t k = 1; k < trailing; ++k) out.push_back('\n');
  }

  bool EndsLine() const { return !out.empty() && out.back() == '\n'; }

  // What follows "key:" or "-": a nested block on the next lines, or " " and a scalar.
  void Entry(const Plain& v, size_t col, bool afterDash) {
    if (IsBlockMap(v)) {
      if (afterDash) {
        out.push_back(' ');
        Map(v.As<Plain::Map>(), col + 2, true);
      } else {
        out.push_back('\n');
        Map(v.As<Plain::Map>(), childIndent(col), false);
      }
      return;
    }
    if (IsBlockSeq(v)) {
      if (afterDash) {
        out.push_back(' ');
        Seq(v.As<Plain::List>(), col + 2, true);
      } else {
        out.push_back('\n');
        Seq(v.As<Plain::List>(), childIndent(col), false);
      }
      return;
    }
    out.push_back(' ');
    Scalar(v, col, false);
    if (!EndsLine()) out.push_back('\n');
  }

  void Map(const Plain::Map& m, size_t col, bool firstInline) {
    std::vector<std::pair<std::u32string, const std::pair<const std::string, Plain>*>> order;
    order.reserve(m.size());
    for (const auto& entry : m) order.emplace_back(runesOf(entry.first), &entry);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return naturalLess(a.first, b.first); });
    bool first = true;
    for (const auto& [runes, entry] : order) {
      if (!(first && firstInline)) Indent(col);
      first = false;
      if (runes.size() > 128) {
        out.append("? ");
        String(entry->first, col, true);
        out.push_back('\n');
        Indent(col);
        out.push_back(':');
      } else {
        String(entry->first, col, true);
        out.push_back(':');
      }
      Entry(entry->second, col, false);
    }
  }

  void Seq(const Plain::List& l, size_t col, bool firstInline) {
    bool first = true;
    for (const Plain& item : l) {
      if (!(first && firstInline)) Indent(col);
      first = false;
      out.push_back('-');
      Entry(item, col, true);
    }
  }
};

Outcome yamlParse(std::string_view text) {
  YamlReader r;
  Value out;
  std::string err;
  if (!r.Read(text, &out, &err)) return yamlErr(err);
  return runtime::Ok(std::move(out));
}

std::string stringifyYAML(const Value& v) {
  YamlWriter w;
  w.Document(valueToGo(v));
  return std::move(w.out);
}

}  // namespace

Value packageYAML() {
  Value m = pkg();
  set(
      m, "parse",
      [](Args args) -> Outcome {
        if (args.empty()) return yamlErr("yaml.parse(text)");
        return yamlParse(displayText(args[0]));
      },
      1);
  set(
      m, "load",
      [](Args args) -> Outcome {
        if (args.empty()) return yamlErr("yaml.load(path)");
        std::string text;
        std::string err;
        if (!readWholeFile(displayText(args[0]), &text, &err)) return yamlErr(err);
        return yamlParse(text);
      },
      1);
  set(
      m, "stringify",
      [](Args args) -> Outcome {
        if (args.empty()) return runtime::Ok(runtime::Str(""));
        return runtime::Ok(runtime::Str(stringifyYAML(args[0])));
      },
      1);
  set(
      m, "save",
      [](Args args) -> Outcome {
        if (args.size() < 2) return yamlErr("yaml.save(path, value)");
        if (holdsSecret(args.first(2))) return secretAsData(kKind);
        std::string err;
        if (!writeWholeFile(displayText(args[0]), stringifyYAML(args[1]), &err)) return yamlErr(err);
        return runtime::Ok(runtime::Unit());
      },
      2);
  return m;
}

}  // namespace vorn::stdlib
