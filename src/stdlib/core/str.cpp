// The `str` package: splitting and joining, trimming and case, searching, replacing,
// slicing, alignment, wrapping and a text builder. Every text argument is the display
// text of whatever value is passed; positions, lengths and widths count bytes, while
// case mapping, `reverse`, `center`'s fill and splitting into characters work on code
// points (an invalid byte reading as U+FFFD). Misuse gives a neutral value, never an Err;
// the only Err is a result too large to build.
#include <utf8proc.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/iter.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/core/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// An integer argument; a value that does not convert counts as 0.
int64_t intOf(const Value& v) {
  int64_t n = 0;
  if (!runtime::AsInt(v, &n, nullptr)) return 0;
  return n;
}

Value strList(const std::vector<std::string_view>& parts) {
  std::vector<Value> out;
  out.reserve(parts.size());
  for (std::string_view p : parts) out.push_back(runtime::Str(p));
  return runtime::List(std::move(out));
}

void appendRune(std::string* out, char32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
    return;
  }
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out->append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Every code point of s mapped by `fn`; invalid bytes become U+FFFD.
template <typename Fn>
std::string mapRunes(std::string_view s, Fn fn) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte < 0x80) {
      out.push_back(static_cast<char>(fn(byte)));
      i++;
      continue;
    }
    char32_t cp;
    i += runtime::DecodeUtf8(s, i, &cp);
    appendRune(&out, fn(cp));
  }
  return out;
}

char32_t lowerRune(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

// utf8proc upper-cases the sharp s to U+1E9E, which the simple mappings do not.
constexpr char32_t kSharpS = 0xDF;

char32_t upperRune(char32_t cp) {
  if (cp < 0x80) return cp >= 'a' && cp <= 'z' ? cp - 32 : cp;
  if (cp == kSharpS) return cp;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)));
}

char32_t titleRune(char32_t cp) {
  if (cp == kSharpS) return cp;
  return static_cast<char32_t>(utf8proc_totitle(static_cast<utf8proc_int32_t>(cp)));
}

std::string lowerText(std::string_view s) { return mapRunes(s, lowerRune); }

// s cut at every occurrence of the non-empty sep, empty pieces kept.
std::vector<std::string_view> cutAll(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + sep.size());
  }
  return parts;
}

// s.find(sub, pos) for a non-empty sub; a one-byte sub (the commonest separator) is
// searched for as a byte, which spares a comparison call per hit.
size_t findIn(std::string_view s, std::string_view sub, size_t pos = 0) {
  return sub.size() == 1 ? s.find(sub[0], pos) : s.find(sub, pos);
}

// Non-overlapping occurrences of the non-empty sub.
size_t occurrences(std::string_view s, std::string_view sub) {
  size_t n = 0;
  for (size_t at = findIn(s, sub); at != std::string_view::npos;
       at = findIn(s, sub, at + sub.size())) {
    n++;
  }
  return n;
}

// The list of cutAll(s, sep), made at its size: the first pieces are found into a small
// array, and past it the rest of the separators are counted first. Every piece of an
// all-ASCII s is all ASCII too.
Value cutAllList(std::string_view s, std::string_view sep, bool ascii) {
  auto make = [ascii](std::string_view piece) {
    return ascii ? runtime::AsciiStr(piece) : runtime::Str(piece);
  };
  constexpr size_t kFew = 32;
  std::string_view few[kFew];
  size_t n = 0;
  for (;;) {
    const size_t at = findIn(s, sep);
    few[n++] = s.substr(0, at);
    if (at == std::string_view::npos) {
      std::vector<Value> parts;
      parts.reserve(n);
      for (size_t i = 0; i < n; i++) parts.push_back(make(few[i]));
      return runtime::List(std::move(parts));
    }
    s.remove_prefix(at + sep.size());
    if (n == kFew) break;
  }
  std::vector<Value> parts;
  parts.reserve(kFew + occurrences(s, sep) + 1);
  for (std::string_view piece : few) parts.push_back(make(piece));
  for (;;) {
    const size_t at = findIn(s, sep);
    parts.push_back(make(s.substr(0, at)));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + sep.size());
  }
  return runtime::List(std::move(parts));
}

std::string joinLines(const std::vector<std::string>& lines, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i > 0) out += sep;
    out += lines[i];
  }
  return out;
}

// ---- Splitting and joining ----------------------------------------------------------

Outcome split(Args a) {
  if (a.empty()) return runtime::List({});
  std::string h1, h2;
  std::string_view s = displayText(a[0], &h1);
  std::string_view sep = a.size() > 1 ? displayText(a[1], &h2) : " ";
  if (!sep.empty()) return cutAllList(s, sep, a[0].IsStr() && a[0].AsStrObj()->ascii());
  std::vector<Value> out;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = runtime::DecodeUtf8(s, i, &cp);
    out.push_back(runtime::Str(cp == runtime::kReplacementChar ? kReplacement : s.substr(i, n)));
    i += n;
  }
  return runtime::List(std::move(out));
}

// Appends the display texts of the list's items with sep between them. The items are
// read under the list's lock a chunk at a time, strs in place; any other item is copied
// out and shown after the lock is released, since showing it may take other locks.
void appendJoined(runtime::ListObj* list, std::string_view sep, std::string* out) {
  constexpr size_t kChunk = 1024;
  size_t i = 0;
  for (;;) {
    Value other;
    bool hasOther = false;
    bool more = false;
    {
      std::lock_guard<runtime::SpinLock> g(list->mu);
      const std::vector<Value>& items = list->items;
      const size_t end = std::min(items.size(), i + kChunk);
      for (; i < end && !hasOther; i++) {
        if (i > 0) out->append(sep);
        if (items[i].IsStr()) {
          out->append(items[i].S());
        } else {
          other = items[i];
          hasOther = true;
        }
      }
      more = i < items.size();
    }
    if (hasOther) out->append(other.String());
    if (!more) return;
  }
}

// The items of a list of strs joined with sep, made at its final size: a first pass
// sums the sizes and a second copies the bytes, each holding the list's lock a chunk of
// items at a time. Null when an item is not a str or the list changed between the
// passes (another thread); the caller then joins the general way.
Value joinStrs(runtime::ListObj* list, std::string_view sep) {
  constexpr size_t kChunk = 1024;
  size_t n = 0;
  size_t total = 0;
  for (bool more = true; more;) {
    std::lock_guard<runtime::SpinLock> g(list->mu);
    const std::vector<Value>& items = list->items;
    const size_t end = std::min(items.size(), n + kChunk);
    for (; n < end; n++) {
      if (!items[n].IsStr()) return Value();
      total += items[n].AsStrObj()->size();
    }
    more = n < items.size();
  }
  if (n == 0) return runtime::Str("");
  total += sep.size() * (n - 1);
  char* at;
  runtime::StrObj* made = runtime::StrObj::NewUnfilled(total, &at);
  Value out = Value::FromNewObject(runtime::Kind::Str, made);
  char* const stop = at + total;
  bool ascii = std::all_of(sep.begin(), sep.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  for (size_t i = 0; i < n;) {
    std::lock_guard<runtime::SpinLock> g(list->mu);
    const std::vector<Value>& items = list->items;
    if (items.size() != n) return Value();
    const size_t end = std::min(n, i + kChunk);
    for (; i < end; i++) {
      if (!items[i].IsStr()) return Value();
      const std::string_view t = items[i].S();
      ascii = ascii && items[i].AsStrObj()->ascii();
      if (static_cast<size_t>(stop - at) < t.size() + (i > 0 ? sep.size() : 0)) return Value();
      if (i > 0) at = runtime::PutBytes(at, sep);
      at = runtime::PutBytes(at, t);
    }
  }
  if (at != stop) return Value();
  if (ascii) {
    made->SealAscii();
  } else {
    made->Seal();
  }
  return out;
}

Outcome join(Args a) {
  std::string hold;
  std::string_view sep;
  const Value* list = nullptr;
  if (!a.empty() && a[0].IsList()) {
    list = &a[0];
    if (a.size() > 1) sep = displayText(a[1], &hold);
  } else if (a.size() > 1 && a[1].IsList()) {
    list = &a[1];
    sep = displayText(a[0], &hold);
  } else {
    return runtime::Str("");
  }
  if (Value made = joinStrs(list->AsList(), sep); !made.IsNull()) return made;
  std::string out;
  appendJoined(list->AsList(), sep, &out);
  return runtime::Str(out);
}

Outcome fields(Args a) {
  if (a.empty()) return runtime::List({});
  std::string h;
  return strList(textWords(displayText(a[0], &h)));
}

Outcome lines(Args a) {
  if (a.empty()) return runtime::List({});
  std::string h;
  std::string s = normalizeNewlines(displayText(a[0], &h));
  if (!s.empty() && s.back() == '\n') s.pop_back();
  if (s.empty()) return runtime::List({});
  return strList(cutAll(s, "\n"));
}

Value partitionAt(std::string_view s, std::string_view sep, size_t at) {
  if (at == std::string_view::npos) return Value();
  return strList({s.substr(0, at), sep, s.substr(at + sep.size())});
}

Outcome partition(Args a) {
  if (a.size() < 2) return strList({"", "", ""});
  std::string h1, h2;
  std::string_view s = displayText(a[0], &h1);
  std::string_view sep = displayText(a[1], &h2);
  Value found = partitionAt(s, sep, s.find(sep));
  return found.IsNull() ? strList({s, "", ""}) : found;
}

Outcome rpartition(Args a) {
  if (a.size() < 2) return strList({"", "", ""});
  std::string h1, h2;
  std::string_view s = displayText(a[0], &h1);
  std::string_view sep = displayText(a[1], &h2);
  Value found = partitionAt(s, sep, s.rfind(sep));
  return found.IsNull() ? strList({"", "", s}) : found;
}

// ---- Trimming and case --------------------------------------------------------------

Outcome trim(Args a) {
  if (a.empty()) return runtime::Str("");
  std::string h;
  std::string_view s = displayText(a[0], &h);
  size_t begin = s.size();
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = runtime::DecodeUtf8(s, i, &cp);
    if (!isWhiteSpace(cp)) {
      begin = std::min(begin, i);
      end = i + n;
    }
    i += n;
  }
  return runtime::Str(begin < end ? s.substr(begin, end - begin) : "");
}

bool isBlankByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Outcome trimLeft(Args a) {
  if (a.empty()) return runtime::Str("");
  std::string h;
  std::string_view s = displayText(a[0], &h);
  while (!s.empty() && isBlankByte(s.front())) s.remove_prefix(1);
  return runtime::Str(s);
}

Outcome trimRight(Args a) {
  if (a.empty()) return runtime::Str("");
  std::string h;
  std::string_view s = displayText(a[0], &h);
  while (!s.empty() && isBlankByte(s.back())) s.remove_suffix(1);
  return runtime::Str(s);
}

Outcome lower(Args a) {
  if (a.empty()) return runtime::Str("");
  std::string h;
  return runtime::Str(lowerText(displayText(a[0], &h)));
}

Outcome upper(Args a) {
  if (a.empty()) return runtime::Str("");
  std::string h;
  return runtime::Str(mapRunes(displayText(a[0], &h), upperRune));
}

// Whether a word begins after cp: after ASCII other than letters, digits and '_', and
// after white space beyond ASCII.
bool separatesWords(char32_t cp) {
  if (cp < 0x80) {
    return !((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
             cp == '_');
  }
  return isWhiteSpace(cp);
}

Outcome title(Args a) {
  if (a.empty()) return runtime::Str("");
  std::string h;
  std::string lowered = lowerText(displayText(a[0], &h));
  std::string out;
  out.reserve(lowered.size());
  bool start = true;
  for (size_t i = 0; i < lowered.size();) {
    char32_t cp;
    i += runtime::DecodeUtf8(lowered, i, &cp);
    appendRune(&out, start ? titleRune(cp) : cp);
    start = separatesWords(cp);
  }
  return runtime::Str(out);
}

Outcome capitalize(Args a) {
  if (a.empty()) return runtime::Str("");
  std::string h;
  std::string lowered = lowerText(displayText(a[0], &h));
  if (lowered.empty()) return runtime::Str("");
  char32_t first;
  size_t n = runtime::DecodeUtf8(lowered, 0, &first);
  std::string out;
  appendRune(&out, upperRune(first));
  out.append(lowered, n, std::string::npos);
  return runtime::Str(out);
}

Outcome reverse(Args a) {
  if (a.empty()) return runtime::Str("");
  std::string h;
  std::string_view s = displayText(a[0], &h);
  std::vector<char32_t> runes;
  runes.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    i += runtime::DecodeUtf8(s, i, &cp);
    runes.push_back(cp);
  }
  std::string out;
  out.reserve(s.size());
  for (auto it = runes.rbegin(); it != runes.rend(); ++it) appendRune(&out, *it);
  return runtime::Str(out);
}

// ---- Searching ----------------------------------------------------------------------

// The two texts of a (s, sub) call; false with fewer than two arguments.
struct Pair {
  std::string h1, h2;
  std::string_view s, sub;
  bool Read(Args a) {
    if (a.size() < 2) return false;
    s = displayText(a[0], &h1);
    sub = displayText(a[1], &h2);
    return true;
  }
};

Outcome contains(Args a) {
  Pair p;
  return runtime::Bool(p.Read(a) && p.s.find(p.sub) != std::string_view::npos);
}

Outcome hasPrefix(Args a) {
  Pair p;
  return runtime::Bool(p.Read(a) && p.s.substr(0, p.sub.size()) == p.sub);
}

Outcome hasSuffix(Args a) {
  Pair p;
  return runtime::Bool(p.Read(a) && p.s.size() >= p.sub.size() &&
                       p.s.substr(p.s.size() - p.sub.size()) == p.sub);
}

Value offset(size_t at) {
  return runtime::Int(at == std::string_view::npos ? -1 : static_cast<int64_t>(at));
}

Outcome find(Args a) {
  Pair p;
  if (!p.Read(a)) return runtime::Int(-1);
  return offset(p.s.find(p.sub));
}

Outcome rfind(Args a) {
  Pair p;
  if (!p.Read(a)) return runtime::Int(-1);
  return offset(p.s.rfind(p.sub));
}

Outcome count(Args a) {
  Pair p;
  if (!p.Read(a)) return runtime::Int(0);
  if (p.sub.empty()) return runtime::Int(static_cast<int64_t>(p.s.size()) + 1);
  return runtime::Int(static_cast<int64_t>(occurrences(p.s, p.sub)));
}

// ---- Replacing and repeating --------------------------------------------------------

Outcome replace(Args a) {
  if (a.size() < 3) return runtime::Str("");
  std::string h1, h2, h3;
  std::string_view s = displayText(a[0], &h1);
  std::string_view from = displayText(a[1], &h2);
  std::string_view to = displayText(a[2], &h3);
  // Inserting before every character (an empty `from`) puts `to` once more than there
  // are characters.
  size_t hits = from.empty() ? runtime::CountCodePoints(s) + 1 : occurrences(s, from);
  if (hits == 0) return runtime::Str(s);
  size_t kept = s.size() - hits * from.size();
  if (to.size() > 0 && hits > (kMaxBuiltText - std::min(kept, kMaxBuiltText)) / to.size()) {
    return textTooLarge("str.replace");
  }
  if (from.empty()) {
    std::string out;
    out.reserve(kept + hits * to.size());
    out += to;
    for (size_t i = 0; i < s.size();) {
      char32_t cp;
      size_t n = runtime::DecodeUtf8(s, i, &cp);
      out += s.substr(i, n);
      out += to;
      i += n;
    }
    return runtime::Str(out);
  }
  // The result's size is known: it is written in place.
  char* put;
  runtime::StrObj* made = runtime::StrObj::NewUnfilled(kept + hits * to.size(), &put);
  Value result = Value::FromNewObject(runtime::Kind::Str, made);
  auto append = [&put](std::string_view t) { put = runtime::PutBytes(put, t); };
  size_t done = 0;
  for (size_t at = findIn(s, from); at != std::string_view::npos; at = findIn(s, from, done)) {
    append(s.substr(done, at - done));
    append(to);
    done = at + from.size();
  }
  append(s.substr(done));
  made->Seal();
  return result;
}

// Appends `unit` n times (none for n <= 0); false, with nothing appended, when that
// would take `out` past kMaxBuiltText.
bool appendRepeated(std::string* out, std::string_view unit, int64_t n) {
  if (n <= 0 || unit.empty()) return true;
  const size_t room = kMaxBuiltText - std::min(out->size(), kMaxBuiltText);
  if (static_cast<uint64_t>(n) > room / unit.size()) return false;
  out->reserve(out->size() + unit.size() * static_cast<size_t>(n));
  for (int64_t i = 0; i < n; i++) out->append(unit);
  return true;
}

Outcome repeat(Args a) {
  if (a.size() < 2) return runtime::Str("");
  std::string h;
  std::string out;
  if (!appendRepeated(&out, displayText(a[0], &h), intOf(a[1]))) return textTooLarge("str.repeat");
  return runtime::Str(out);
}

// ---- Slicing, widening and centring -------------------------------------------------

Outcome slice(Args a) {
  if (a.size() < 2) return runtime::Str("");
  std::string h;
  std::string_view s = displayText(a[0], &h);
  const auto len = static_cast<int64_t>(s.size());
  int64_t start = intOf(a[1]);
  int64_t end = len;
  if (a.size() > 2 && !runtime::AsInt(a[2], &end, nullptr)) end = len;
  if (start < 0) start += len;
  if (end < 0) end += len;
  start = std::max<int64_t>(start, 0);
  end = std::min(end, len);
  if (start > end) return runtime::Str("");
  return runtime::Str(s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
}

// The padding of pad_left (front) and pad_right (back): whole fills added while the
// text is shorter than width, then cut to width bytes from the other side.
Outcome pad(Args a, bool front, std::string_view member) {
  if (a.size() < 2) return runtime::Str("");
  std::string h1, h2;
  std::string_view s = displayText(a[0], &h1);
  int64_t width = intOf(a[1]);
  std::string_view fill = a.size() > 2 ? displayText(a[2], &h2) : "";
  if (fill.empty()) fill = " ";
  // A width of zero or below keeps no bytes.
  if (width <= 0) return runtime::Str("");
  const auto w = static_cast<uint64_t>(width);
  if (s.size() >= w) return runtime::Str(front ? s.substr(s.size() - w) : s.substr(0, w));
  const uint64_t fills = (w - s.size() + fill.size() - 1) / fill.size();
  std::string padding;
  if (w > kMaxBuiltText || !appendRepeated(&padding, fill, static_cast<int64_t>(fills))) {
    return textTooLarge(member);
  }
  std::string out = front ? padding + std::string(s) : std::string(s) + padding;
  return runtime::Str(front ? std::string_view(out).substr(out.size() - w)
                            : std::string_view(out).substr(0, w));
}

Outcome padLeft(Args a) { return pad(a, true, "str.pad_left"); }
Outcome padRight(Args a) { return pad(a, false, "str.pad_right"); }

Outcome center(Args a) {
  if (a.size() < 2) return runtime::Str("");
  std::string h1, h2;
  std::string_view s = displayText(a[0], &h1);
  int64_t width = intOf(a[1]);
  std::string fill = " ";
  if (a.size() > 2) {
    std::string_view given = displayText(a[2], &h2);
    if (!given.empty()) {
      char32_t cp;
      runtime::DecodeUtf8(given, 0, &cp);
      fill.clear();
      appendRune(&fill, cp);
    }
  }
  if (width <= static_cast<int64_t>(s.size())) return runtime::Str(s);
  const auto shortfall = static_cast<uint64_t>(width) - s.size();
  if (shortfall > (kMaxBuiltText - std::min(s.size(), kMaxBuiltText)) / fill.size()) {
    return textTooLarge("str.center");
  }
  // An odd unit goes to the right.
  std::string out;
  appendRepeated(&out, fill, static_cast<int64_t>(shortfall / 2));
  out += s;
  appendRepeated(&out, fill, static_cast<int64_t>(shortfall - shortfall / 2));
  return runtime::Str(out);
}

// ---- Wrapping and paragraphs --------------------------------------------------------

// The width of wrap and fill: 70 unless the argument is a positive integer.
int64_t wrapWidth(Args a) {
  int64_t width = 0;
  if (a.size() < 2 || !runtime::AsInt(a[1], &width, nullptr) || width <= 0) return 70;
  return width;
}

Outcome wrap(Args a) {
  if (a.empty()) return runtime::Str("");
  std::string h;
  return runtime::Str(joinLines(textWrap(displayText(a[0], &h), wrapWidth(a)), "\n"));
}

Outcome fill(Args a) {
  if (a.empty()) return runtime::Str("");
  std::string h;
  std::string text = normalizeNewlines(displayText(a[0], &h));
  const int64_t width = wrapWidth(a);
  std::vector<std::string> paragraphs;
  for (std::string_view p : cutAll(text, "\n\n")) {
    paragraphs.push_back(joinLines(textWrap(p, width), "\n"));
  }
  return runtime::Str(joinLines(paragraphs, "\n\n"));
}

Outcome indent(Args a) {
  if (a.empty()) return runtime::Str("");
  std::string h1, h2;
  std::string text = normalizeNewlines(displayText(a[0], &h1));
  std::string_view prefix = a.size() > 1 ? displayText(a[1], &h2) : "    ";
  std::vector<std::string_view> parts = cutAll(text, "\n");
  size_t filled = 0;
  for (std::string_view line : parts) filled += line.empty() ? 0 : 1;
  if (!prefix.empty() &&
      filled > (kMaxBuiltText - std::min(text.size(), kMaxBuiltText)) / prefix.size()) {
    return textTooLarge("str.indent");
  }
  std::string out;
  out.reserve(text.size() + filled * prefix.size());
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += '\n';
    if (!parts[i].empty()) out += prefix;
    out += parts[i];
  }
  return runtime::Str(out);
}

Outcome dedent(Args a) {
  if (a.empty()) return runtime::Str("");
  std::string h;
  return runtime::Str(textDedent(displayText(a[0], &h)));
}

// ---- Character tests ----------------------------------------------------------------

template <typename Pred>
Outcome everyByte(Args a, Pred pred) {
  if (a.empty()) return runtime::Bool(false);
  std::string h;
  std::string_view s = displayText(a[0], &h);
  return runtime::Bool(!s.empty() && std::all_of(s.begin(), s.end(), pred));
}

Outcome isDigit(Args a) {
  return everyByte(a, [](char c) { return c >= '0' && c <= '9'; });
}

Outcome isAlpha(Args a) {
  return everyByte(a, [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

Outcome isSpace(Args a) {
  if (a.empty()) return runtime::Bool(false);
  std::string h;
  std::string_view s = displayText(a[0], &h);
  return runtime::Bool(!s.empty() && isBlank(s));
}

// ---- Builder ------------------------------------------------------------------------

// One builder's text. Tasks get deep copies of the handle map whose builtins still share
// this buffer, so it carries its own lock.
struct Buffer {
  std::mutex mu;
  std::string text;
};

// One member of a builder handle: its key and the builtin named "builder.<key>".
void setMember(const Value& handle, std::string_view key, int arity, runtime::Builtin fn) {
  handle.AsMap()->Set(key,
                      runtime::MakeBuiltin("builder." + std::string(key), arity, std::move(fn)));
}

Outcome builder(Args) {
  auto buf = std::make_shared<Buffer>();
  Value handle = runtime::NewMap();
  setMember(handle, "write", 1, [buf](Args a) -> Outcome {
    if (a.empty()) return runtime::Unit();
    std::string h;
    std::string_view s = displayText(a[0], &h);
    std::lock_guard<std::mutex> g(buf->mu);
    buf->text += s;
    return runtime::Unit();
  });
  setMember(handle, "string", 0, [buf](Args) -> Outcome {
    std::lock_guard<std::mutex> g(buf->mu);
    return runtime::Str(buf->text);
  });
  setMember(handle, "len", 0, [buf](Args) -> Outcome {
    std::lock_guard<std::mutex> g(buf->mu);
    return runtime::Int(static_cast<int64_t>(buf->text.size()));
  });
  setMember(handle, "reset", 0, [buf](Args) -> Outcome {
    std::lock_guard<std::mutex> g(buf->mu);
    buf->text.clear();
    return runtime::Unit();
  });
  return handle;
}

}  // namespace

Value packageStr() {
  Value m = pkg();
  set(m, "split", split, 2);
  set(m, "join", join, 2);
  set(m, "trim", trim, 1);
  set(m, "lower", lower, 1);
  set(m, "upper", upper, 1);
  set(m, "contains", contains, 2);
  set(m, "has_prefix", hasPrefix, 2);
  set(m, "has_suffix", hasSuffix, 2);
  set(m, "starts_with", hasPrefix, 2);
  set(m, "ends_with", hasSuffix, 2);
  set(m, "replace", replace, 3);
  set(m, "fields", fields, 1);
  set(m, "lines", lines, 1);
  set(m, "repeat", repeat, 2);
  set(m, "slice", slice, 3);
  set(m, "pad_left", padLeft, 3);
  set(m, "pad_right", padRight, 3);
  set(m, "wrap", wrap, 2);
  set(m, "fill", fill, 2);
  set(m, "indent", indent, 2);
  set(m, "dedent", dedent, 1);
  set(m, "find", find, 2);
  set(m, "rfind", rfind, 2);
  set(m, "count", count, 2);
  set(m, "title", title, 1);
  set(m, "capitalize", capitalize, 1);
  set(m, "reverse", reverse, 1);
  set(m, "center", center, 3);
  set(m, "partition", partition, 2);
  set(m, "rpartition", rpartition, 2);
  set(m, "is_digit", isDigit, 1);
  set(m, "is_alpha", isAlpha, 1);
  set(m, "is_space", isSpace, 1);
  set(m, "trim_left", trimLeft, 1);
  set(m, "trim_right", trimRight, 1);
  set(m, "builder", builder, 0);
  return m;
}

}  // namespace vorn::stdlib
