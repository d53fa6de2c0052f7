#include "stdlib/net/ipaddr.h"

#include <cstdio>

#include "runtime/value.h"

namespace vorn::stdlib::ipaddr {

namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four decimal fields of 0 to 255 without leading zeros.
bool parseV4(std::string_view s, uint8_t* out, std::string* why) {
  int field = 0;
  size_t i = 0;
  while (field < 4) {
    size_t start = i;
    int v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      if (i - start >= 3 || v > 255) {
        *why = "IPv4 field has value >255";
        return false;
      }
      ++i;
    }
    if (i == start) {
      *why = i < s.size() ? "unexpected character" : "IPv4 address too short";
      return false;
    }
    if (i - start > 1 && s[start] == '0') {
      *why = "IPv4 field has octet with leading zero";
      return false;
    }
    out[field++] = static_cast<uint8_t>(v);
    if (field < 4) {
      if (i >= s.size()) {
        *why = "IPv4 address too short";
        return false;
      }
      if (s[i] != '.') {
        *why = "unexpected character";
        return false;
      }
      ++i;
    }
  }
  if (i != s.size()) {
    *why = "IPv4 address too long";
    return false;
  }
  return true;
}

bool parseV6(std::string_view s, uint8_t* out, std::string* why) {
  int ellipsis = -1;
  int n = 0;  // bytes filled
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) {
      for (int k = 0; k < 16; ++k) out[k] = 0;
      return true;
    }
  }
  while (i < s.size()) {
    size_t start = i;
    int v = 0;
    while (i < s.size() && hexVal(s[i]) >= 0 && i - start < 4) {
      v = v * 16 + hexVal(s[i]);
      ++i;
    }
    if (i == start) {
      *why = "each colon-separated field must have at least one digit";
      return false;
    }
    if (i < s.size() && hexVal(s[i]) >= 0) {
      *why = "IPv6 field has value >=2^16";
      return false;
    }
    if (i < s.size() && s[i] == '.') {
      if (ellipsis < 0 && n != 12) {
        *why = "embedded IPv4 address must replace the final 2 fields of the address";
        return false;
      }
      if (n + 4 > 16) {
        *why = "too many hex fields to fit an embedded IPv4 at the end of the address";
        return false;
      }
      if (!parseV4(s.substr(start), out + n, why)) return false;
      n += 4;
      i = s.size();
      break;
    }
    if (n + 2 > 16) {
      *why = "too many fields";
      return false;
    }
    out[n] = static_cast<uint8_t>(v >> 8);
    out[n + 1] = static_cast<uint8_t>(v);
    n += 2;
    if (i == s.size()) break;
    if (s[i] != ':') {
      *why = "unexpected character, want colon";
      return false;
    }
    ++i;
    if (i == s.size()) {
      *why = "colon must be followed by more characters";
      return false;
    }
    if (s[i] == ':') {
      if (ellipsis >= 0) {
        *why = "multiple :: in address";
        return false;
      }
      ellipsis = n;
      ++i;
      if (i == s.size()) break;
    }
  }
  if (ellipsis < 0) {
    if (n != 16) {
      *why = "address string too short";
      return false;
    }
    return true;
  }
  if (n == 16) {
    *why = "the :: must expand to at least one field of zeros";
    return false;
  }
  int fill = 16 - n;
  for (int k = n - 1; k >= ellipsis; --k) out[k + fill] = out[k];
  for (int k = ellipsis; k < ellipsis + fill; ++k) out[k] = 0;
  return true;
}

std::string fail(std::string_view text, std::string_view why) {
  return "invalid IP address " + runtime::QuoteString(text) + ": " + std::string(why);
}

bool v4Prefix(const Addr& a, uint8_t first, uint8_t mask0, int second = -1) {
  const uint8_t* p = a.b.data() + 12;
  if ((p[0] & mask0) != first) return false;
  return second < 0 || p[1] == second;
}

}  // namespace

bool Addr::IsV4Mapped() const {
  if (!v6) return false;
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

Addr Addr::Unmapped() const {
  if (!IsV4Mapped()) return *this;
  Addr a;
  a.b = b;
  for (int i = 0; i < 12; ++i) a.b[i] = 0;
  return a;
}

std::string Addr::String() const {
  char buf[64];
  const uint8_t* p = b.data() + 12;
  if (!v6) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
    return buf;
  }
  std::string out;
  if (IsV4Mapped()) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
    out = buf;
  } else {
    int words[8];
    for (int i = 0; i < 8; ++i) words[i] = b[2 * i] << 8 | b[2 * i + 1];
    // The longest run of two or more zero words is compressed; the first wins a tie.
    int bestStart = -1;
    int bestLen = 1;
    for (int i = 0; i < 8;) {
      if (words[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && words[j] == 0) ++j;
      if (j - i > bestLen) {
        bestStart = i;
        bestLen = j - i;
      }
      i = j;
    }
    for (int i = 0; i < 8; ++i) {
      if (i == bestStart) {
        out += "::";
        i += bestLen - 1;
        continue;
      }
      if (!out.empty() && out.back() != ':') out += ':';
      std::snprintf(buf, sizeof buf, "%x", words[i]);
      out += buf;
    }
  }
  if (!zone.empty()) out += "%" + zone;
  return out;
}

bool Addr::IsPrivate() const {
  Addr a = Unmapped();
  if (!a.v6) {
    return v4Prefix(a, 10, 0xff) || (a.b[12] == 172 && (a.b[13] & 0xf0) == 16) ||
           v4Prefix(a, 192, 0xff, 168);
  }
  return (a.b[0] & 0xfe) == 0xfc;
}

bool Addr::IsLoopback() const {
  Addr a = Unmapped();
  if (!a.v6) return a.b[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (a.b[i] != 0) return false;
  }
  return a.b[15] == 1;
}

bool Addr::IsLinkLocalUnicast() const {
  Addr a = Unmapped();
  if (!a.v6) return v4Prefix(a, 169, 0xff, 254);
  return a.b[0] == 0xfe && (a.b[1] & 0xc0) == 0x80;
}

bool Addr::IsLinkLocalMulticast() const {
  Addr a = Unmapped();
  if (!a.v6) return a.b[12] == 224 && a.b[13] == 0 && a.b[14] == 0;
  return a.b[0] == 0xff && (a.b[1] & 0x0f) == 0x02;
}

bool Addr::IsMulticast() const {
  Addr a = Unmapped();
  if (!a.v6) return (a.b[12] & 0xf0) == 0xe0;
  return a.b[0] == 0xff;
}

bool Addr::IsUnspecified() const {
  if (!zone.empty()) return false;
  for (int i = v6 ? 0 : 12; i < 16; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

bool Addr::IsGlobalUnicast() const {
  Addr a = Unmapped();
  bool allZero = true;
  bool allOnes = true;
  for (int i = a.v6 ? 0 : 12; i < 16; ++i) {
    allZero = allZero && a.b[i] == 0;
    allOnes = allOnes && a.b[i] == 0xff;
  }
  if (allZero || (!a.v6 && allOnes)) return false;
  return !a.IsLoopback() && !a.IsMulticast() && !a.IsLinkLocalUnicast();
}

bool ParseAddr(std::string_view text, Addr* out, std::string* err) {
  std::string why;
  Addr a;
  if (text.empty()) {
    *err = fail(text, "unable to parse IP");
    return false;
  }
  bool colon = text.find(':') != std::string_view::npos;
  if (!colon) {
    if (!parseV4(text, a.b.data() + 12, &why)) {
      *err = fail(text, why);
      return false;
    }
    *out = a;
    return true;
  }
  std::string_view body = text;
  size_t pct = text.find('%');
  if (pct != std::string_view::npos) {
    body = text.substr(0, pct);
    a.zone = std::string(text.substr(pct + 1));
    if (a.zone.empty()) {
      *err = fail(text, "zone must be a non-empty string");
      return false;
    }
  }
  a.v6 = true;
  if (!parseV6(body, a.b.data(), &why)) {
    *err = fail(text, why);
    return false;
  }
  *out = a;
  return true;
}

bool ParsePrefix(std::string_view text, Addr* addr, int* bits, std::string* err) {
  size_t slash = text.rfind('/');
  auto bad = [&](std::string_view why) {
    *err = "invalid network " + runtime::QuoteString(text) + ": " + std::string(why);
    return false;
  };
  if (slash == std::string_view::npos) return bad("no '/'");
  std::string why;
  Addr a;
  if (!ParseAddr(text.substr(0, slash), &a, &why)) return bad(why);
  if (!a.zone.empty()) return bad("IPv6 zones cannot be present in a prefix");
  std::string_view num = text.substr(slash + 1);
  if (num.empty() || num.size() > 3 || (num.size() > 1 && num[0] == '0')) {
    return bad("bad bits after slash: " + runtime::QuoteString(num));
  }
  int n = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return bad("bad bits after slash: " + runtime::QuoteString(num));
    n = n * 10 + (c - '0');
  }
  if (n > a.Bits()) return bad("prefix length out of range");
  *addr = a;
  *bits = n;
  return true;
}

Addr Masked(const Addr& a, int bits) {
  Addr m = a;
  int first = a.v6 ? 0 : 12;
  for (int i = first; i < 16; ++i) {
    int keep = bits - (i - first) * 8;
    if (keep >= 8) continue;
    m.b[i] = keep <= 0 ? 0 : static_cast<uint8_t>(m.b[i] & (0xff << (8 - keep)));
  }
  return m;
}

}  // namespace vorn::stdlib::ipaddr
