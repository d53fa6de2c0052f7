// Byte codecs shared by the text-encoding, digest and pickle packages: hexadecimal,
// base32 and base64 with the decoder messages scripts see, and the two percent-escape
// forms of URLs.
#pragma once

#include <string>
#include <string_view>

namespace vorn::stdlib::codec {

std::string hexEncode(std::string_view data);
// False with a message naming the offending character or the odd length.
bool hexDecode(std::string_view s, std::string* out, std::string* err);

std::string base32Encode(std::string_view data);
// Padded standard alphabet; CR and LF are skipped. Failures read "illegal base32 data at
// input byte N".
bool base32Decode(std::string_view s, std::string* out, std::string* err);

enum class B64Alphabet { kStd, kURL };
std::string base64Encode(std::string_view data, B64Alphabet alpha, bool pad = true);
// CR and LF are skipped; the bits of the last character that carry no data are
// ignored. Failures read "illegal base64 data at input byte N".
bool base64Decode(std::string_view s, B64Alphabet alpha, bool padded, std::string* out,
                  std::string* err);

// Query-component form (space as "+") and path-segment form.
std::string queryEscape(std::string_view s);
std::string pathEscape(std::string_view s);
// Failures read "invalid URL escape " and the quoted offending piece.
bool unescape(std::string_view s, bool plusIsSpace, std::string* out, std::string* err);

}  // namespace vorn::stdlib::codec
