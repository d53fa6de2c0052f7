// The `uuid` package: random version-4 identifiers from the operating system's secure
// source, and parsing of the usual textual forms into the canonical one.
#include <cctype>
#include <string>

#include "runtime/quote.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/core/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Hyphens go in before bytes 4, 6, 8 and 10, which groups the digits 8-4-4-4-12: 32 digits and 4
// hyphens fill the 36 reserved characters.
std::string canonical(const unsigned char (&b)[16]) {
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  return out;
}

Outcome v4(Args) {
  unsigned char b[16];
  std::string err;
  // No weaker fallback: an identifier that may be guessed is worse than none.
  if (!secureRandom(b, sizeof b, &err)) {
    return Outcome(runtime::MakeError("uuid.v4: secure random source unavailable: " + err));
  }
  // Six of the 128 random bits are overwritten to mark the format. The high half of byte 6 becomes
  // 4, so 0xb7 turns into 0x47; the top two bits of byte 8 become binary 10, so 0xff turns into
  // 0xbf and that digit is one of 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return runtime::Str(canonical(b));
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 hex digits, skipping hyphens at the canonical positions when `hyphens`.
bool readHex(std::string_view s, bool hyphens, unsigned char (&b)[16]) {
  // Nothing here checks bounds: the caller must pass exactly 36 characters with hyphens or 32
  // without, which the length switch in parseUUID ensures.
  size_t at = 0;
  for (int i = 0; i < 16; ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (s[at] != '-') return false;
      ++at;
    }
    int hi = hexDigit(s[at]);
    int lo = hexDigit(s[at + 1]);
    // Tested before the halves are joined, since a -1 from hexDigit would otherwise be merged into
    // the byte.
    if (hi < 0 || lo < 0) return false;
    b[i] = static_cast<unsigned char>(hi << 4 | lo);
    at += 2;
  }
  return true;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter because std::tolower is undefined for negative char values other than EOF.
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The canonical form of `s`, or false with the parser's message.
bool parseUUID(std::string_view s, std::string* out, std::string* err) {
  unsigned char b[16];
  bool ok = false;
  // The length alone selects the form, so each readHex call gets a view of the size it relies on.
  switch (s.size()) {
    case 36:
      ok = readHex(s, true, b);
      break;
    case 38:
      ok = readHex(s.substr(1, 36), true, b);
      break;
    case 45:
      if (!equalFold(s.substr(0, 9), "urn:uuid:")) {
        *err = "invalid urn prefix: " + runtime::QuoteString(s.substr(0, 9));
        return false;
      }
      // 45 characters less the 9 of the prefix leave the 36 of the hyphenated form.
      ok = readHex(s.substr(9), true, b);
      break;
    case 32:
      ok = readHex(s, false, b);
      break;
    default:
      *err = "invalid UUID length: " + std::to_string(s.size());
      return false;
  }
  // After a failed read b may be only partly filled, so it must not reach canonical.
  if (!ok) {
    *err = "invalid UUID format";
    return false;
  }
  *out = canonical(b);
  return true;
}

Outcome parse(Args a) {
  if (a.empty()) return errRes("uuid.parse(s)", "uuid");
  std::string out;
  std::string err;
  if (!parseUUID(a[0].String(), &out, &err)) return errRes(err, "uuid");
  return runtime::Ok(runtime::Str(out));
}

// Runs the same parser as parse and drops its text and message, so the two agree on what is
// accepted.
Outcome isValid(Args a) {
  if (a.empty()) return runtime::Bool(false);
  std::string out;
  std::string err;
  return runtime::Bool(parseUUID(a[0].String(), &out, &err));
}

}  // namespace

Value packageUUID() {
  Value m = pkg();
  set(m, "v4", v4, 0);
  set(m, "new", v4, 0);
  set(m, "parse", parse, 1);
  set(m, "is_valid", isValid, 1);
  return m;
}

}  // namespace vorn::stdlib
