// The WebSocket client (RFC 6455): dial through the address guard, the opening
// handshake, masked single-frame writes and frame reads. Used by `ws.connect` and by
// the speech packages' streams.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "netsafe/stream.h"
#include "runtime/env.h"
#include "runtime/value.h"

namespace vorn::httpc {

// The largest payload Recv accepts (32 MiB).
inline constexpr uint64_t kMaxWSPayload = uint64_t{32} << 20;

class WsClientConn {
 public:
  // Dials a ws:// or wss:// URL and runs the opening handshake, with one extra request
  // line per header. nullptr with the failure.
  static std::unique_ptr<WsClientConn> Dial(std::string_view url, const std::map<std::string, std::string>& headers,
                                            std::string* err);

  // One masked text or binary frame; false with the failure.
  bool Send(std::string_view text, std::string* err) { return write(0x81, text, err); }
  bool SendBinary(std::string_view data, std::string* err) { return write(0x82, data, err); }
  // The payload of the next frame, whatever its kind; a close frame fails with
  // "connection closed". Gives up when `ctx` (optional) ends.
  bool Recv(std::string* payload, const runtime::Context* ctx, std::string* err);
  // Closes the connection (no close frame). Safe to repeat.
  void Close();

 private:
  explicit WsClientConn(std::unique_ptr<netsafe::Stream> s) : stream_(std::move(s)) {}
  bool write(uint8_t first, std::string_view payload, std::string* err);
  // Exactly n bytes from the buffered reader.
  bool readFull(char* out, size_t n, const runtime::Context* ctx, std::string* err);
  // One line up to and including "\n", within the handshake's time limit.
  bool readLine(std::string* line, std::string* err);

  std::mutex mu_;  // one frame write at a time; closing
  std::unique_ptr<netsafe::Stream> stream_;
  std::string buf_;  // bytes read ahead (the handshake's tail, frames behind it)
  size_t pos_ = 0;
};

// The `ws.connect` builtin.
runtime::Value WsConnectBuiltin(runtime::Env* env);

}  // namespace vorn::httpc
