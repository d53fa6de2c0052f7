// The WebSocket client (RFC 6455): dial through the address guard, the opening
// handshake, masked writes, and reads that join fragments, answer pings and the close
// frame, and fail the connection over a frame the protocol forbids. Used by
// `ws.connect` and by the speech packages' streams.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "netsafe/stream.h"
#include "runtime/env.h"
#include "runtime/value.h"
#include "stdlib/web/ws_frame.h"

namespace vorn::httpc {

// The largest message Recv accepts (32 MiB).
inline constexpr uint64_t kMaxWSPayload = websocket::kMaxMessage;

// Where a WebSocket URL is dialled and what its handshake names.
struct WsTarget {
  bool secure = false;      // TLS: wss and https
  std::string address;      // host:port dialled (443 or 80 when the URL names no port)
  std::string host;         // the host name vetted and verified: no port, no brackets
  std::string host_header;  // the URL's host part as written
  std::string target;       // the request target: escaped path and raw query
};

// Reads a ws://, wss://, http:// or https:// URL; false with the failure for any other.
bool ParseWsURL(std::string_view url, WsTarget* t, std::string* err);

class WsClientConn {
 public:
  // Dials a WebSocket URL (ParseWsURL) and runs the opening handshake, with one extra
  // request line per header. nullptr with the failure.
  static std::unique_ptr<WsClientConn> Dial(std::string_view url, const std::map<std::string, std::string>& headers,
                                            std::string* err);

  // One masked message: a text frame when `text` is valid UTF-8, else a binary one.
  bool Send(std::string_view text, std::string* err) {
    return write(websocket::MessageOp(text), text, err);
  }
  bool SendBinary(std::string_view data, std::string* err) {
    return write(websocket::kBinary, data, err);
  }
  // The next text or binary message, its fragments joined; pings met on the way are
  // answered and pongs skipped. The server's close frame is answered and gives
  // "connection closed", here and on every later call. A frame the protocol forbids
  // fails the connection: a close frame with the reason's code, then the connection is
  // closed. Gives up when `ctx` (optional) ends.
  bool Recv(std::string* payload, const runtime::Context* ctx, std::string* err);
  // Sends a close frame (once) and closes the connection. Safe to repeat.
  void Close();

 private:
  explicit WsClientConn(std::unique_ptr<netsafe::Stream> s) : stream_(std::move(s)) {}
  bool write(uint8_t op, std::string_view payload, std::string* err);
  // One masked frame; the caller holds mu_.
  bool writeLocked(uint8_t op, std::string_view payload, std::string* err);
  // Sends a close frame with `code` unless one went out already, closes the connection
  // and fails with `why`.
  bool fail(uint16_t code, const std::string& why, std::string* err);
  // The next frame, checked against the rules every frame obeys.
  bool readFrame(bool* fin, uint8_t* op, std::string* payload, const runtime::Context* ctx,
                 std::string* err);
  // Exactly n bytes from the buffered reader.
  bool readFull(char* out, size_t n, const runtime::Context* ctx, std::string* err);
  // One line up to and including "\n", within the handshake's time limit.
  bool readLine(std::string* line, std::string* err);

  std::mutex mu_;            // one frame write at a time; closing
  bool close_sent_ = false;  // guarded by mu_
  std::unique_ptr<netsafe::Stream> stream_;
  // The reader's own state (one reader at a time).
  bool close_received_ = false;
  std::string buf_;  // bytes read ahead (the handshake's tail, frames behind it)
  size_t pos_ = 0;
  uint64_t consumed_ = 0;  // bytes taken from buf_ so far
};

// The `ws.connect` builtin.
runtime::Value WsConnectBuiltin(runtime::Env* env);

}  // namespace vorn::httpc
