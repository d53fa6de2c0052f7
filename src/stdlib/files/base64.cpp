// The `base64` package: base64 with the standard and URL-safe alphabets, whose decoders
// also take input without pad characters, and hexadecimal.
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

// Handed to errRes with each failure of this package, usage mistakes and decoding errors alike.
constexpr char kKind[] = "base64";

// Padded first, then unpadded; the second attempt's message is the one reported.
Outcome decodeEither(Args a, codec::B64Alphabet alpha, const char* usage) {
  // A missing argument is an error here and in hex_decode, while the encoders answer it with an
  // empty string.
  if (a.empty()) return errRes(usage, kKind);
  std::string text = a[0].String();
  std::string out;
  std::string err;
  // base64Decode clears out on entry, so bytes left by a failed padded attempt do not leak into
  // the second. "TQ==" succeeds here. "TQ" fails here and then decodes to "M" below. "TQ=" fails
  // both times, and the reported message names byte 2, the pad character the unpadded form does
  // not accept.
  if (codec::base64Decode(text, alpha, true, &out, &err)) return runtime::Ok(runtime::Str(out));
  if (codec::base64Decode(text, alpha, false, &out, &err)) return runtime::Ok(runtime::Str(out));
  return errRes(err, kKind);
}

}  // namespace

Value packageBase64() {
  Value p = pkg();
  set(p, "encode", [](Args a) -> Outcome {
    if (a.empty()) return runtime::Str("");
    return runtime::Str(codec::base64Encode(a[0].String(), codec::B64Alphabet::kStd));
  }, 1);
  set(p, "decode", [](Args a) { return decodeEither(a, codec::B64Alphabet::kStd, "base64.decode(s)"); }, 1);
  set(p, "url_encode", [](Args a) -> Outcome {
    if (a.empty()) return runtime::Str("");
    return runtime::Str(codec::base64Encode(a[0].String(), codec::B64Alphabet::kURL));
  }, 1);
  set(p, "url_decode",
      [](Args a) { return decodeEither(a, codec::B64Alphabet::kURL, "base64.url_decode(s)"); }, 1);
  set(p, "hex_encode", [](Args a) -> Outcome {
    if (a.empty()) return runtime::Str("");
    return runtime::Str(codec::hexEncode(a[0].String()));
  }, 1);
  set(p, "hex_decode", [](Args a) -> Outcome {
    if (a.empty()) return errRes("base64.hex_decode(s)", kKind);
    std::string out;
    std::string err;
    // Unlike base64, hexadecimal has one form, so there is a single attempt and its message goes
    // straight to the script.
    if (!codec::hexDecode(a[0].String(), &out, &err)) return errRes(err, kKind);
    return runtime::Ok(runtime::Str(out));
  }, 1);
  return p;
}

}  // namespace vorn::stdlib
