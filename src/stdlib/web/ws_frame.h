// What the WebSocket server and client share of RFC 6455: opcodes, close codes, frame
// encoding and the checks both ends make of what they receive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::websocket {

enum Op : uint8_t { kCont = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// Close codes.
inline constexpr uint16_t kNormalClosure = 1000;
inline constexpr uint16_t kProtocolError = 1002;
inline constexpr uint16_t kInvalidData = 1007;
inline constexpr uint16_t kTooBig = 1009;

// The largest message either end takes in (32 MiB), fragments joined.
inline constexpr uint64_t kMaxMessage = uint64_t{32} << 20;
// The largest payload of a control frame.
inline constexpr uint64_t kMaxControl = 125;

bool ValidUTF8(std::string_view s);

// The Sec-WebSocket-Accept value that answers the handshake key `key`.
std::string AcceptKey(std::string_view key);

// The opcode a message goes out with: text only when it is valid UTF-8, since a peer
// drops the connection over a text frame that is not.
inline Op MessageOp(std::string_view payload) { return ValidUTF8(payload) ? kText : kBinary; }

// One frame with FIN set, masked with `mask` (4 bytes) when given.
std::string EncodeFrame(uint8_t op, std::string_view payload, const unsigned char* mask = nullptr);

// The payload of a close frame carrying `code`.
std::string ClosePayload(uint16_t code);

// Checks the payload of a received close frame: 0 when it is well formed, else the code
// to fail the connection with, and the failure's text in *err.
uint16_t CheckClosePayload(std::string_view payload, std::string* err);

}  // namespace vorn::websocket
