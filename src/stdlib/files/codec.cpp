/*
 * Turns bytes into hexadecimal, base32, base64 and percent-escaped text and back, with no shared
 * state beyond constant lookup tables. Encoders return a new string and report no failure.
 * Decoders clear *out, append as they go, and return false with a message in *err at the first
 * fault they meet. After a failure *out may hold the part decoded so far, so callers use it only
 * on true. The base32 and base64 decoders both get their tables from decodeMap and their messages
 * from illegal.
 */
#include "stdlib/files/codec.h"

#include <array>
#include <cstdint>

#include "runtime/value.h"

namespace vorn::stdlib::codec {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kStd64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStd32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Inverts an alphabet into a table indexed by byte. 0xff marks a byte outside the alphabet and
// cannot be mistaken for a digit, since the largest digit is 63.
std::array<uint8_t, 256> decodeMap(const char* alphabet, size_t n) {
  std::array<uint8_t, 256> m;
  m.fill(0xff);
  for (size_t i = 0; i < n; ++i) m[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  return m;
}

std::string badByte(unsigned char c) {
  // The character as a code point and in quotes, like "U+007A 'z'".
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", c);
  std::string out = std::string("invalid byte: ") + buf;
  // Only printable ASCII is quoted. A control byte or one from 0x7f up is shown by its number
  // alone, which keeps the message readable.
  if (c >= 0x20 && c < 0x7f) {
    out += " '";
    out += static_cast<char>(c);
    out += "'";
  }
  return out;
}

bool isNewline(char c) { return c == '\n' || c == '\r'; }

std::string illegal(const char* what, size_t at) {
  return std::string("illegal ") + what + " data at input byte " + std::to_string(at);
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.' || c == '~';
}

}  // namespace

std::string hexEncode(std::string_view data) {
  std::string out;
  out.resize(data.size() * 2);
  for (size_t i = 0; i < data.size(); ++i) {
    auto b = static_cast<unsigned char>(data[i]);
    out[2 * i] = kLowerHex[b >> 4];
    out[2 * i + 1] = kLowerHex[b & 15];
  }
  return out;
}

bool hexDecode(std::string_view s, std::string* out, std::string* err) {
  out->clear();
  out->reserve(s.size() / 2);
  // j is the second character of a pair. With an odd length the loop ends with j == s.size(), so
  // s[j - 1] below is the leftover character.
  size_t j = 1;
  for (; j < s.size(); j += 2) {
    int a = hexValue(static_cast<unsigned char>(s[j - 1]));
    int b = hexValue(static_cast<unsigned char>(s[j]));
    // The first of the pair is checked first, so the message names the leftmost bad character.
    if (a < 0) return *err = badByte(static_cast<unsigned char>(s[j - 1])), false;
    if (b < 0) return *err = badByte(static_cast<unsigned char>(s[j])), false;
    out->push_back(static_cast<char>(a << 4 | b));
  }
  if (s.size() % 2 == 1) {
    // A bad character is named before the odd length is.
    if (hexValue(static_cast<unsigned char>(s[j - 1])) < 0) {
      return *err = badByte(static_cast<unsigned char>(s[j - 1])), false;
    }
    *err = "odd length hex string";
    return false;
  }
  return true;
}

std::string base32Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 4) / 5 * 8);
  for (size_t i = 0; i < data.size(); i += 5) {
    uint64_t block = 0;
    size_t n = std::min<size_t>(5, data.size() - i);
    for (size_t k = 0; k < 5; ++k) {
      // Shifts even when the data has run out, so a short group is filled with zero bits and the
      // first character always comes from bits 39 to 35.
      block <<= 8;
      if (k < n) block |= static_cast<unsigned char>(data[i + k]);
    }
    // Characters needed for n bytes, 8n / 5 rounded up; the rest of the eight are pads. One byte
    // "f" (0x66) gives the digits 12 and 24, hence "MY======".
    static constexpr size_t kChars[] = {0, 2, 4, 5, 7, 8};
    for (size_t k = 0; k < 8; ++k) {
      out.push_back(k < kChars[n] ? kStd32[(block >> (35 - 5 * k)) & 31] : '=');
    }
  }
  return out;
}

bool base32Decode(std::string_view input, std::string* out, std::string* err) {
  static const auto kMap = decodeMap(kStd32, 32);
  // Line ends are dropped first, so offsets count the text without them.
  std::string src;
  src.reserve(input.size());
  for (char c : input) {
    if (!isNewline(c)) src.push_back(c);
  }
  out->clear();
  const size_t olen = src.size();
  size_t pos = 0;
  bool end = false;
  while (pos < olen && !end) {
    uint8_t dbuf[8] = {};
    size_t dlen = 8;
    for (size_t j = 0; j < 8;) {
      size_t left = olen - pos;
      if (left == 0) {
        *err = illegal("base32", olen - j);
        return false;
      }
      auto in = static_cast<unsigned char>(src[pos++]);
      left = olen - pos;
      // A pad counts only after two data characters and with fewer than 8 characters left.
      // Elsewhere "=" falls through to the table, which rejects it as outside the alphabet.
      if (in == '=' && j >= 2 && left < 8) {
        // The group needs 7 - j more pads after this one. "MY==" stops here: j is 2 and left is 1,
        // so the text is too short, and the offset reported is its end.
        if (left + j < 7) return *err = illegal("base32", olen), false;
        for (size_t k = 0; k < 7 - j; ++k) {
          if (left > k && src[pos + k] != '=') {
            *err = illegal("base32", pos + k - 1);
            return false;
          }
        }
        dlen = j;
        end = true;
        // These lengths do not come from whole bytes: 3 characters hold 15 bits, one short of two
        // bytes, and 6 hold 30, two short of four.
        if (dlen == 1 || dlen == 3 || dlen == 6) return *err = illegal("base32", pos - 1), false;
        break;
      }
      dbuf[j] = kMap[in];
      if (dbuf[j] == 0xff) return *err = illegal("base32", pos - 1), false;
      ++j;
    }
    uint64_t v = 0;
    // Positions after the data are still zero in dbuf, so v is always a full 40 bits and its first
    // byte sits at bits 39 to 32.
    for (int k = 0; k < 8; ++k) v = v << 5 | dbuf[k];
    // Whole bytes in dlen characters, 5 * dlen / 8 rounded down. "MY======" has dlen 2, giving one
    // byte and dropping two spare bits.
    static constexpr size_t kBytes[] = {0, 0, 1, 1, 2, 3, 3, 4, 5};
    for (size_t k = 0; k < kBytes[dlen]; ++k) out->push_back(static_cast<char>(v >> (32 - 8 * k)));
  }
  return true;
}

std::string base64Encode(std::string_view data, B64Alphabet alpha, bool pad) {
  const char* a = alpha == B64Alphabet::kStd ? kStd64 : kURL64;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes become 24 bits, read back as four 6-bit digits: "Man" is 19, 22, 5, 46, or
    // "TWFu".
    uint32_t v = static_cast<unsigned char>(data[i]) << 16 |
                 static_cast<unsigned char>(data[i + 1]) << 8 | static_cast<unsigned char>(data[i + 2]);
    out.push_back(a[v >> 18 & 63]);
    out.push_back(a[v >> 12 & 63]);
    out.push_back(a[v >> 6 & 63]);
    out.push_back(a[v & 63]);
  }
  // One or two bytes may remain. One takes two characters and two take three, so "M" is "TQ==" and
  // "Ma" is "TWE="; without pad they are "TQ" and "TWE".
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out.push_back(a[v >> 18 & 63]);
    out.push_back(a[v >> 12 & 63]);
    if (rest == 2) {
      out.push_back(a[v >> 6 & 63]);
    } else if (pad) {
      out.push_back('=');
    }
    if (pad) out.push_back('=');
  }
  return out;
}

bool base64Decode(std::string_view src, B64Alphabet alpha, bool padded, std::string* out,
                  std::string* err) {
  // Function-local statics: each table is built once, on the first call, and only read afterwards.
  static const auto kStdMap = decodeMap(kStd64, 64);
  static const auto kURLMap = decodeMap(kURL64, 64);
  const auto& map = alpha == B64Alphabet::kStd ? kStdMap : kURLMap;
  out->clear();
  out->reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  while (si < src.size()) {
    uint8_t dbuf[4] = {};
    size_t dlen = 4;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Input that ends between groups is complete, which also makes empty input succeed with
        // empty output.
        if (j == 0) return true;
        // A lone character carries 6 bits, less than a byte, so it fails in both modes. With
        // padding required, two or three characters without pads fail too.
        if (j == 1 || padded) return *err = illegal("base64", si - j), false;
        dlen = j;
        break;
      }
      auto in = static_cast<unsigned char>(src[si++]);
      if (map[in] != 0xff) {
        dbuf[j] = map[in];
        continue;
      }
      if (isNewline(static_cast<char>(in))) {
        // Cancels the loop's increment so a line end uses no position. At j == 0 the unsigned
        // value wraps and the increment brings it back to 0.
        --j;
        continue;
      }
      if (!padded || in != '=') return *err = illegal("base64", si - 1), false;
      if (j < 2) return *err = illegal("base64", si - 1), false;
      // After two data characters a second pad is required, and line ends may stand between the
      // two. After three, the one just read is enough.
      if (j == 2) {
        while (si < src.size() && isNewline(src[si])) ++si;
        if (si == src.size()) return *err = illegal("base64", src.size()), false;
        if (src[si] != '=') return *err = illegal("base64", si - 1), false;
        ++si;
      }
      while (si < src.size() && isNewline(src[si])) ++si;
      // Only line ends may follow the padding, so two padded texts joined together are refused.
      if (si < src.size()) {
        *err = illegal("base64", si);
        return false;
      }
      dlen = j;
      break;
    }
    uint32_t v = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 | uint32_t{dbuf[2]} << 6 | dbuf[3];
    // dlen characters give dlen - 1 bytes. For "TQ==" the digits 19 and 16 make the byte 19 * 4 +
    // 1 = 77, "M"; the low four bits of the second digit are dropped.
    for (size_t k = 0; k + 1 < dlen; ++k) out->push_back(static_cast<char>(v >> (16 - 8 * k)));
  }
  return true;
}

std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      // A literal "+" is not in the unreserved set and becomes "%2B", so the decoder can tell it
      // from a space.
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
  return out;
}

std::string pathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // "/" is not in this list and becomes "%2F", so the result stays a single path segment. A
    // space becomes "%20" here.
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
  return out;
}

bool unescape(std::string_view s, bool plusIsSpace, std::string* out, std::string* err) {
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be present. The size test comes first so the reads after it stay in
      // range, and substr clips at the end, so a trailing "%4" is quoted as it stands.
      if (i + 2 >= s.size() || hexValue(static_cast<unsigned char>(s[i + 1])) < 0 ||
          hexValue(static_cast<unsigned char>(s[i + 2])) < 0) {
        *err = "invalid URL escape " + runtime::QuoteString(s.substr(i, 3));
        return false;
      }
      out->push_back(static_cast<char>(hexValue(static_cast<unsigned char>(s[i + 1])) << 4 |
                                        hexValue(static_cast<unsigned char>(s[i + 2]))));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

}  // namespace vorn::stdlib::codec
