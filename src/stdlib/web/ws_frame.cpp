// The WebSocket framing of ws_frame.h.
#include "stdlib/web/ws_frame.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace vorn::websocket {

// Computes the handshake's accept value, builds outgoing frames and checks what a peer sent. The
// functions share no state, and each works only on its arguments. AcceptKey hashes the key and a
// fixed suffix with SHA-1, then base64-encodes the 20-byte digest to 28 characters; the 32-byte
// buffer also holds the NUL that EVP_EncodeBlock adds and leaves out of its count. ClosePayload
// gives the bytes that EncodeFrame wraps for a close, and CheckClosePayload reads the same layout
// back, passing the reason to ValidUTF8.
std::string AcceptKey(std::string_view key) {
  std::string in = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char out[32];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// Walks one sequence at a time; an empty string is valid.
bool ValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xbf;  // the bounds of the second byte
    // 0xc0 and 0xc1 could only begin overlong forms, so they end in the final else, as do stray
    // continuation bytes.
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;  // no overlong forms
      if (c == 0xed) hi = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;  // no overlong forms
      if (c == 0xf4) hi = 0x8f;  // nothing past U+10FFFF
    } else {
      return false;
    }
    // The length test comes first, so a sequence cut off at the end is refused before p[i + 1] is
    // read.
    if (n - i < len || p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

std::string EncodeFrame(uint8_t op, std::string_view payload, const unsigned char* mask) {
  std::string f;
  uint64_t n = payload.size();
  f.reserve(n + 14);
  f.push_back(static_cast<char>(0x80 | op));
  char maskBit = mask != nullptr ? static_cast<char>(0x80) : 0;
  // Lengths up to 125 fit the second byte; 126 and 127 announce a 16-bit or 64-bit big-endian
  // length. A payload of 200 bytes gives 126, 0x00, 0xc8.
  if (n < 126) {
    f.push_back(static_cast<char>(maskBit | static_cast<char>(n)));
  } else if (n <= 0xffff) {
    f.push_back(static_cast<char>(maskBit | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(static_cast<char>(maskBit | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  }
  if (mask == nullptr) return f.append(payload);
  f.append(reinterpret_cast<const char*>(mask), 4);
  size_t start = f.size();
  f.append(payload);
  // The mask index counts from the payload's first byte, not the frame's.
  for (size_t i = 0; i < n; ++i) f[start + i] = static_cast<char>(f[start + i] ^ mask[i % 4]);
  return f;
}

std::string ClosePayload(uint16_t code) {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
}

uint16_t CheckClosePayload(std::string_view payload, std::string* err) {
  if (payload.empty()) return 0;
  if (payload.size() == 1) {
    *err = "websocket: close frame with a one-byte payload";
    return kProtocolError;
  }
  auto code = static_cast<uint16_t>(static_cast<unsigned char>(payload[0]) << 8 |
                                    static_cast<unsigned char>(payload[1]));
  // The codes a peer may send: the defined and registered ones (1004-1006 and 1015 are
  // never sent, only reported locally) and the ranges of libraries and applications.
  bool sendable = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
                  (code >= 3000 && code <= 4999);
  if (!sendable) {
    *err = "websocket: invalid close code " + std::to_string(code);
    return kProtocolError;
  }
  if (!ValidUTF8(payload.substr(2))) {
    *err = "websocket: invalid UTF-8 in close reason";
    return kInvalidData;
  }
  return 0;
}

}  // namespace vorn::websocket
