// Quote: %q-style double-quoted strings with backslash escapes.
#include "diag/diag.h"
#include "token/utf8.h"

namespace vorn::diag {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` lower-case digits, highest first, and drops higher bits: v = 0x1F with
// digits = 2 takes shift 4 for `1`, then shift 0 for `f`.
void AppendHex(std::string& out, char32_t v, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    token::Rune r = token::DecodeRune(s, i);
    // Only a one-byte kRuneError marks invalid UTF-8. A U+FFFD really present in the text is three
    // bytes wide and goes on as an ordinary character.
    if (r.width == 1 && r.cp == token::kRuneError) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    i += r.width;
    char32_t c = r.cp;
    // Must come before the IsPrint test: both characters are printable and would otherwise be
    // copied bare, ending the string early or starting an escape.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      continue;
    }
    if (token::IsPrint(c)) {
      token::AppendRune(out, c);
      continue;
    }
    switch (c) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          AppendHex(out, c, 2);
        } else if (c < 0x10000) {
          out += "\\u";
          AppendHex(out, c, 4);
        } else {
          out += "\\U";
          AppendHex(out, c, 8);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace vorn::diag
