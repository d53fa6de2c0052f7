// Shared conversions of the script packages: script values to and from plain host
// data (`valueToGo`, `goToValue`), the readers of per-call option maps, the one-line
// Err result, the overlay-aware environment lookup, the numeric order of values and
// the text routines several packages wrap and dedent with.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/env.h"
#include "runtime/value.h"

namespace vorn::stdlib {

// Plain data: the host-side form of a value, as encoders, decoders and drivers
// produce and accept it. Signed integers of every width are held as int64_t and
// unsigned ones as uint64_t; a 32-bit float keeps its own alternative because it
// converts differently.
struct Plain {
  struct Float32 {
    float v;
  };
  // A decimal number kept as its text (a JSON reader asked to keep numbers exact).
  struct NumberText {
    std::string text;
  };
  // Any other host value (a date, bytes, a typed record), given by its default text.
  struct Other {
    std::string text;
  };
  using List = std::vector<Plain>;
  using Map = std::map<std::string, Plain, std::less<>>;
  using AnyMap = std::vector<std::pair<Plain, Plain>>;

  std::variant<std::monostate, bool, int64_t, uint64_t, Float32, double, NumberText, std::string,
               List, Map, AnyMap, Other>
      v;

  static Plain Null() { return {}; }
  static Plain Bool(bool b) { return Of(b); }
  static Plain Int(int64_t i) { return Of(i); }
  static Plain Uint(uint64_t u) { return Of(u); }
  static Plain F32(float f) { return Of(Float32{f}); }
  static Plain F64(double d) { return Of(d); }
  static Plain Number(std::string text) { return Of(NumberText{std::move(text)}); }
  static Plain Text(std::string s) { return Of(std::move(s)); }
  static Plain ListOf(List items) { return Of(std::move(items)); }
  static Plain MapOf(Map m) { return Of(std::move(m)); }
  static Plain AnyMapOf(AnyMap m) { return Of(std::move(m)); }
  static Plain OtherOf(std::string text) { return Of(Other{std::move(text)}); }

  bool IsNull() const { return std::holds_alternative<std::monostate>(v); }
  template <typename T>
  bool Is() const {
    return std::holds_alternative<T>(v);
  }
  template <typename T>
  const T& As() const {
    return std::get<T>(v);
  }

 private:
  template <typename T>
  static Plain Of(T x) {
    Plain p;
    p.v = std::move(x);
    return p;
  }
};

// Script value to plain data. Secrets become "***"; a container met again inside
// itself, or nested past runtime::kMaxValueDepth, becomes its display marker text.
Plain valueToGo(const runtime::Value& v);
// Plain data to a script value.
runtime::Value goToValue(const Plain& p);

// An Err result holding the Error record (message, kind; an empty kind is "user").
runtime::Value errRes(std::string_view message, std::string_view kind);

// Option-map readers: any value that is not a map finds nothing.
bool mapGet(const runtime::Value& v, std::string_view key, runtime::Value* out);
// The display text of the entry; `def` when missing or null.
std::string mapGetStr(const runtime::Value& v, std::string_view key, std::string_view def);
// The entry read as an integer (float truncated, decimal text); `def` when missing or
// not convertible.
int64_t mapGetInt(const runtime::Value& v, std::string_view key, int64_t def);
// A map or a non-secret struct as a plain string-keyed map; false with the message in
// *err otherwise.
bool asMap(const runtime::Value& v, Plain::Map* out, std::string* err);

// An int, a float or a str holding a decimal integer as a float; false (and 0) for
// anything else.
bool asFloat64(const runtime::Value& v, double* out);

// The three-way order of values used by sorting, bisection and heaps: ints exactly,
// then numbers as floats (NaN ties), else display texts by bytes. Not a strict weak
// order over mixed values, so never hand it to std::sort.
int compareValues(const runtime::Value& a, const runtime::Value& b);

// A count argument read leniently: the number `AsInt` gives, also beside its error (the
// nearest 64-bit limit for a decimal text out of range, 0 for anything else).
int64_t lenientInt(const runtime::Value& v);

// Fills `buf` from the operating system's secure random source; false with the
// system's message in *err when it cannot be read.
bool secureRandom(void* buf, size_t n, std::string* err);

// The environment variable as scripts see it: only the host's overlay when one is
// set, else the process environment. A variable set to "" is found.
bool getenv(const runtime::Env* env, std::string_view name, std::string* out);

// A map key made once, with its hash, for the maps a builtin makes many times with the
// same keys (request records, result maps): each use shares the key's string.
struct MapKey {
  explicit MapKey(std::string_view text)
      : str(runtime::Str(text)), hash(runtime::MapObj::Hash(text)) {}
  runtime::Value str;
  uint32_t hash;
};

// Sets `key` in a map that no other thread can see yet.
inline void setNew(runtime::MapObj* m, const MapKey& key, runtime::Value v) {
  m->SetUnlocked(key.str, key.hash, std::move(v));
}

// A new list of str values.
runtime::Value strList(const std::vector<std::string>& items);

// ---- Text helpers --------------------------------------------------------------------

// The display text of v without copying a str: a view of the str's own bytes, else of
// `hold`, which must outlive the view.
std::string_view displayText(const runtime::Value& v, std::string* hold);

// The largest text, in bytes, that a member building text from small inputs (repeating,
// padding, replacing) makes; past it the member answers with `textTooLarge` instead of
// exhausting memory.
inline constexpr size_t kMaxBuiltText = size_t{1} << 28;

// The Err result of a member whose result would exceed kMaxBuiltText.
runtime::Value textTooLarge(std::string_view member);

// The Unicode White_Space property (tab to carriage return, space, U+0085, U+00A0 and
// the other Unicode spaces).
bool isWhiteSpace(char32_t cp);

// The text without white space at either end, as a view into it.
std::string_view trimWhiteSpace(std::string_view text);

// Whether every character of the text is white space (true for the empty text).
bool isBlank(std::string_view text);

// The maximal runs of characters that are not white space, as views into `text`.
std::vector<std::string_view> textWords(std::string_view text);

// The text with every "\r\n" turned into "\n".
std::string normalizeNewlines(std::string_view text);

// Greedy word wrap: the words joined by single spaces into lines of at most `width`
// bytes (a width of 0 or less counts as 1); a longer word stands alone on its line.
// A text without words gives no lines.
std::vector<std::string> textWrap(std::string_view text, int64_t width);

// "\r\n" turned into "\n" and the common indentation of the non-blank lines removed (a
// space counts 1 column, a tab 4); blank lines then come out empty.
std::string textDedent(std::string_view text);

}  // namespace vorn::stdlib
