// The `encoding` package: hexadecimal, base32, the query-component and path-segment
// escapes of URLs, and the hexadecimal form of integers.
#include <string>

#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/files/codec.h"
#include "stdlib/files/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

// Passed as the kind of each error result the members below build.
constexpr char kKind[] = "encoding";

using Encoder = std::string (*)(std::string_view);
using Decoder = bool (*)(std::string_view, std::string*, std::string*);

// The lambda keeps the usage pointer and not a copy of its text, so callers must pass a string
// that outlives the package, as a literal does. An encoder has no way to fail, so its text goes
// back bare, where decoder() wraps its own in Ok.
void encoder(const Value& p, const char* name, const char* usage, Encoder fn) {
  set(p, name, [usage, fn](Args a) -> Outcome {
    if (a.empty()) return errRes(usage, kKind);
    return runtime::Str(fn(a[0].String()));
  }, 1);
}

void decoder(const Value& p, const char* name, const char* usage, Decoder fn) {
  set(p, name, [usage, fn](Args a) -> Outcome {
    if (a.empty()) return errRes(usage, kKind);
    std::string out;
    std::string err;
    if (!fn(a[0].String(), &out, &err)) return errRes(err, kKind);
    return runtime::Ok(runtime::Str(out));
  }, 1);
}

std::string upperHex(int64_t n) {
  // The loop below emits nothing for zero, so zero needs its own answer.
  if (n == 0) return "0";
  // The magnitude as unsigned, so the most negative integer has one too.
  uint64_t m = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string digits;
  while (m > 0) {
    // The lowest four bits come out first, so each digit goes in at the front. For -26 the
    // magnitude 26 gives A, then 1, and the result is "-1A".
    digits.insert(digits.begin(), "0123456789ABCDEF"[m & 15]);
    m >>= 4;
  }
  return n < 0 ? "-" + digits : digits;
}

}  // namespace

Value packageEncoding() {
  Value p = pkg();
  encoder(p, "hex_encode", "encoding.hex_encode(data)", codec::hexEncode);
  decoder(p, "hex_decode", "encoding.hex_decode(s)", codec::hexDecode);
  encoder(p, "base32_encode", "encoding.base32_encode(data)", codec::base32Encode);
  decoder(p, "base32_decode", "encoding.base32_decode(s)", codec::base32Decode);
  encoder(p, "url_encode", "encoding.url_encode(s)", codec::queryEscape);
  decoder(p, "url_decode", "encoding.url_decode(s)",
          [](std::string_view s, std::string* out, std::string* err) {
            // The flag is all that separates this decoder from path_decode: true here, false
            // there.
            return codec::unescape(s, true, out, err);
          });
  encoder(p, "path_encode", "encoding.path_encode(s)", codec::pathEscape);
  decoder(p, "path_decode", "encoding.path_decode(s)",
          [](std::string_view s, std::string* out, std::string* err) {
            return codec::unescape(s, false, out, err);
          });
  set(p, "to_hex", [](Args a) -> Outcome {
    if (a.empty()) return errRes("encoding.to_hex(n)", kKind);
    int64_t n = 0;
    // An argument that converts to an integer is written as a number, so 255 gives "FF"; for
    // others the bytes of their string form are encoded.
    if (runtime::AsInt(a[0], &n, nullptr)) return runtime::Str(upperHex(n));
    return runtime::Str(codec::hexEncode(a[0].String()));
  }, 1);
  return p;
}

}  // namespace vorn::stdlib
