/*
 * Converts between UTF-8 bytes and code points, and sorts code points into letters, digits and
 * printable characters. DecodeRune checks the lead byte, the remaining length and the continuation
 * bytes before it assembles a value; a failure takes one byte, so a caller that advances by width
 * resumes at the next one. AppendRune goes the other way. The classifiers settle ASCII by range
 * and ask utf8proc for the general category of the rest.
 */
#include "token/utf8.h"

#include <utf8proc.h>

namespace vorn::token {

Rune DecodeRune(std::string_view s, std::size_t i) {
  if (i >= s.size()) return {0, 0};
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  // Bytes left, lead byte included. It is compared with len before b(1) to b(3) are read, because
  // b does no bounds check.
  std::size_t n = s.size() - i;
  // Lead byte: sequence length and the allowed range of the second byte.
  int len;
  unsigned char lo = 0x80, hi = 0xBF;
  // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only start overlong forms, so all
  // of them end in the error branch.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3;
    if (c0 == 0xE0)
      lo = 0xA0;  // no overlong forms
    else if (c0 == 0xED)
      hi = 0x9F;  // no surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4;
    // After F0, a second byte below 0x90 would encode a value under 0x10000, which fits in three
    // bytes.
    if (c0 == 0xF0)
      lo = 0x90;
    else if (c0 == 0xF4)
      hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return {kRuneError, 1};
  }
  if (n < static_cast<std::size_t>(len)) return {kRuneError, 1};
  if (b(1) < lo || b(1) > hi) return {kRuneError, 1};
  for (int k = 2; k < len; ++k) {
    if (b(k) < 0x80 || b(k) > 0xBF) return {kRuneError, 1};
  }
  char32_t cp;
  switch (len) {
    case 2:
      cp = (char32_t(c0 & 0x1F) << 6) | (b(1) & 0x3F);
      break;
    case 3:
      // For E2 82 AC the parts are 0x2000, 0x80 and 0x2C, which give U+20AC.
      cp = (char32_t(c0 & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      break;
    default:
      cp = (char32_t(c0 & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
           (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
      break;
  }
  return {cp, len};
}

void AppendRune(std::string& out, char32_t cp) {
  // Replaced before the length is chosen, so a bad value is written as the three bytes EF BF BD.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kRuneError;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsLetter(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool IsDigit(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_ND;
}

bool IsPrint(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  if (cp > 0x10FFFF) return false;
  // Separators, controls, format and unassigned characters fall to the default, so the no-break
  // space U+00A0 is not printable although the ASCII space is.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

}  // namespace vorn::token
