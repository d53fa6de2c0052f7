/*
 * Turns any bytes into double-quoted text with escapes. `AppendQuoted` walks the input one code
 * point at a time: `DecodeUtf8` checks and measures it, `IsPrintable` decides whether its bytes
 * are copied as they are, and `AppendHex` writes the numeric escapes. `QuoteString` wraps this for
 * callers that want a new string.
 */
#include "runtime/quote.h"

#include <utf8proc.h>

#include <cstdint>

namespace vorn::runtime {

namespace {

// Length of the valid UTF-8 sequence at the start of s (its code point in *cp), or 0
// when the first byte does not begin one: overlong forms, surrogates and code points
// above U+10FFFF are invalid.
size_t DecodeUtf8(std::string_view s, char32_t* cp) {
  // Plain char may be signed, which would break the range tests below. The first byte is read at
  // once, so `s` must not be empty.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t n;
  // Limits for the second byte only, narrowed for four lead bytes. They turn away E0 80 80 as
  // overlong and ED A0 80 as the surrogate U+D800.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t v;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    v = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    v = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  v = (v << 6) | (b(1) & 0x3F);
  for (size_t i = 2; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i) & 0x3F);
  }
  *cp = v;
  return n;
}

// Letters, marks, numbers, punctuation and symbols; of the blanks only U+0020.
bool IsPrintable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  // Relies on utf8proc's enum order: unassigned comes before LU, and separators, controls and
  // format characters come after SO.
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

void AppendHex(std::string* out, const char* prefix, uint32_t v, int digits) {
  static const char kHex[] = "0123456789abcdef";
  out->append(prefix);
  // Highest digit first: 0x1F with 4 digits uses shifts 12, 8, 4, 0 and gives 001f.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out->push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

void AppendQuoted(std::string_view s, std::string* out) {
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t n = DecodeUtf8(s.substr(i), &cp);
    if (n == 0) {
      AppendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      // Skips just the bad byte, so valid text right after it is still decoded.
      ++i;
      continue;
    }
    // Tested before `IsPrintable`, which would let both characters through unescaped.
    if (cp == '"' || cp == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(cp));
    } else if (IsPrintable(cp)) {
      out->append(s.substr(i, n));
    } else {
      switch (cp) {
        case '\a': out->append("\\a"); break;
        case '\b': out->append("\\b"); break;
        case '\f': out->append("\\f"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        case '\v': out->append("\\v"); break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            AppendHex(out, "\\x", cp, 2);
          } else if (cp < 0x10000) {
            AppendHex(out, "\\u", cp, 4);
          } else {
            AppendHex(out, "\\U", cp, 8);
          }
      }
    }
    i += n;
  }
  out->push_back('"');
}

std::string QuoteString(std::string_view s) {
  std::string out;
  AppendQuoted(s, &out);
  return out;
}

}  // namespace vorn::runtime
