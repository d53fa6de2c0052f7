// The server side of WebSocket (RFC 6455): the upgrade test, the opening handshake
// over the connection the HTTP server hands over, frames read and written on it, and
// the connection object a WebSocket route's handler receives.
#include <mutex>

#include "stdlib/common/helpers.h"
#include "stdlib/web/server/serve.h"
#include "stdlib/web/ws_frame.h"

namespace vorn::stdlib::web {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

using websocket::kBinary;
using websocket::kClose;
using websocket::kCont;
using websocket::kMaxMessage;
using websocket::kPing;
using websocket::kPong;
using websocket::kText;

// Carries a WebSocket connection over a socket taken from the HTTP server. upgradeWebSocket
// answers the handshake and only then creates the ServerWS, whose RecvText loops over ReadFrame,
// answering pings and close frames itself, until a whole message is ready for Deliver. Frames are
// written under mu_, which keeps those of different threads from mixing and guards closed_.
// newWSConnValue wraps the connection in the map of functions that a handler uses.
constexpr auto kWriteTime = std::chrono::seconds(30);
// One deadline covers a whole frame, the wait for it included, so a read fails when nothing
// arrives for a day.
constexpr auto kReadTime = std::chrono::hours(24);

class ServerWS final : public WSConn {
 public:
  explicit ServerWS(std::shared_ptr<Conn> c) : c_(std::move(c)) {}

  // A text that is not valid UTF-8 goes as a binary frame: a peer drops the connection
  // over a text frame that is not.
  std::string SendText(std::string_view text) override {
    std::lock_guard lock(mu_);
    // Tested under the same lock as the write, so no message can follow a close frame.
    if (closed_) return "websocket closed";
    return WriteFrameLocked(websocket::MessageOp(text), text);
  }

  // Reads without holding mu_, so a long wait here does not block SendText or Close. It relies on
  // one receive at a time, since two would share out the bytes of a frame.
  bool RecvText(std::string* out, std::string* err) override {
    std::string message;
    bool inMessage = false;
    uint8_t messageOp = kText;
    while (true) {
      uint8_t op;
      bool fin;
      std::string payload;
      if (!ReadFrame(&op, &fin, &payload, err)) {
        if (*err == "EOF") *err = "closed";
        return false;
      }
      switch (op) {
        case kText:
        case kBinary:
          message = std::move(payload);
          // Continuation frames carry their own opcode, so the first frame's is kept for Deliver
          // to tell text from binary.
          messageOp = op;
          inMessage = !fin;
          if (fin) return Deliver(messageOp, &message, out, err);
          break;
        case kCont:
          // Fragments of one message are joined; a stray continuation is dropped.
          if (!inMessage) break;
          // ReadFrame limits single frames only; the sum of the fragments has to be checked here.
          if (message.size() + payload.size() > kMaxMessage) {
            *err = "websocket frame too large";
            return false;
          }
          message += payload;
          if (fin) return Deliver(messageOp, &message, out, err);
          break;
        case kClose: {
          // Completes the closing handshake: the peer's status code goes back.
          std::lock_guard lock(mu_);
          // If Close or Deliver has already sent a close frame, the peer's frame is the answer to
          // it and gets no second one.
          if (!closed_) {
            closed_ = true;
            WriteFrameLocked(kClose, payload.size() >= 2 ? payload.substr(0, 2) : "");
          }
          *err = "closed";
          return false;
        }
        case kPing: {
          std::lock_guard lock(mu_);
          WriteFrameLocked(kPong, payload);
          break;
        }
        default:
          break;
      }
    }
  }

  void Close() override {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      WriteFrameLocked(kClose, "");
    }
    // Runs even when closed_ was already set, because the close reply in RecvText leaves the
    // socket open.
    c_->Shutdown();
  }

 private:
  // A whole message to the handler. A text message that is not valid UTF-8 fails the
  // connection with 1007, as browsers do.
  bool Deliver(uint8_t op, std::string* message, std::string* out, std::string* err) {
    // Tested on the joined message, since a character of several bytes may be split between
    // fragments.
    if (op == kText && !websocket::ValidUTF8(*message)) {
      {
        std::lock_guard lock(mu_);
        if (!closed_) {
          closed_ = true;
          WriteFrameLocked(kClose, websocket::ClosePayload(websocket::kInvalidData));
        }
      }
      c_->Shutdown();
      *err = "websocket: invalid UTF-8 in a text message";
      return false;
    }
    *out = std::move(*message);
    return true;
  }

  // The caller holds mu_. closed_ is not tested here, because the close frame itself is written
  // after the flag is set. Returns an empty string on success.
  std::string WriteFrameLocked(uint8_t op, std::string_view payload) {
    std::string err;
    if (!c_->WriteAll(websocket::EncodeFrame(op, payload), Clock::now() + kWriteTime, &err))
      return err;
    return "";
  }

  bool ReadFrame(uint8_t* op, bool* fin, std::string* payload, std::string* err) {
    auto deadline = Clock::now() + kReadTime;
    unsigned char h[2];
    if (!c_->ReadFull(reinterpret_cast<char*>(h), 2, deadline, err)) return false;
    *fin = (h[0] & 0x80) != 0;
    *op = h[0] & 0x0f;
    bool masked = (h[1] & 0x80) != 0;
    uint64_t n = h[1] & 0x7f;
    // Lengths up to 125 stand in the second byte itself; 126 announces 2 more bytes and 127
    // announces 8, highest byte first. The bytes 0x01 0x00 give 256.
    if (n == 126 || n == 127) {
      unsigned char ext[8];
      size_t k = n == 126 ? 2 : 8;
      if (!c_->ReadFull(reinterpret_cast<char*>(ext), k, deadline, err)) return false;
      n = 0;
      for (size_t i = 0; i < k; ++i) n = n << 8 | ext[i];
      // Must come before the resize below, or a length merely claimed by the peer would decide how
      // much memory is allocated.
      if (n > kMaxMessage) {
        *err = "websocket frame too large";
        return false;
      }
    }
    unsigned char key[4] = {0, 0, 0, 0};
    if (masked && !c_->ReadFull(reinterpret_cast<char*>(key), 4, deadline, err)) return false;
    payload->resize(n);
    if (n > 0 && !c_->ReadFull(payload->data(), n, deadline, err)) {
      // Keeps a stream cut off inside a payload apart from a plain end, which RecvText reports as
      // "closed".
      if (*err == "EOF") *err = "unexpected EOF";
      return false;
    }
    if (masked) {
      for (uint64_t i = 0; i < n; ++i)
        (*payload)[i] = static_cast<char>((*payload)[i] ^ key[i % 4]);
    }
    return true;
  }

  std::shared_ptr<Conn> c_;
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
};

Value wsErr(std::string_view message) { return errRes(message, "ws"); }

}  // namespace

bool isWebSocketRequest(const Request& r) {
  // Connection may be a list such as "keep-alive, Upgrade", so it is searched for the word, while
  // Upgrade has to match as a whole.
  return equalFold(r.Header("Upgrade"), "websocket") &&
         lower(r.Header("Connection")).find("upgrade") != std::string::npos;
}

std::shared_ptr<WSConn> upgradeWebSocket(const std::shared_ptr<Conn>& c, const Request& r,
                                         std::string* err) {
  if (r.method != "GET") {
    *err = "websocket: GET required";
    return nullptr;
  }
  std::string key = r.Header("Sec-WebSocket-Key");
  if (key.empty()) {
    *err = "websocket: missing Sec-WebSocket-Key";
    return nullptr;
  }
  std::string resp =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      websocket::AcceptKey(key) + "\r\n\r\n";
  // The checks above return before anything is sent and leave the connection open. After a failed
  // write part of the response may be out, so the connection is shut down.
  if (!c->WriteAll(resp, Clock::now() + kWriteTime, err)) {
    c->Shutdown();
    return nullptr;
  }
  return std::make_shared<ServerWS>(c);
}

Value newWSConnValue(std::shared_ptr<WSConn> c, const StrMap& params, const Request& r) {
  Value m = runtime::NewMap();
  auto* mp = m.AsMap();
  mp->Set("path", runtime::Str(r.path));
  mp->Set("params", stringMapValue(params));
  mp->Set("query", runtime::Str(r.query));
  // Each function captures the shared pointer, so the connection object lives as long as a script
  // holds one of them.
  mp->Set("send", runtime::MakeBuiltin("ws.send", 1, [c](Args a) -> Outcome {
            if (a.empty()) return wsErr("conn.send(msg)");
            std::string e = c->SendText(displayOf(a[0]));
            if (!e.empty()) return wsErr(e);
            return runtime::Ok(runtime::Unit());
          }));
  mp->Set("recv", runtime::MakeBuiltin("ws.recv", 0, [c](Args) -> Outcome {
            std::string msg, err;
            // The end of the connection also arrives as an Err, with the text "closed", so a
            // receive loop ends on the first Err.
            if (!c->RecvText(&msg, &err)) return wsErr(err);
            return runtime::Ok(runtime::Str(msg));
          }));
  mp->Set("close", runtime::MakeBuiltin("ws.close", 0, [c](Args) -> Outcome {
            c->Close();
            return runtime::Ok(runtime::Unit());
          }));
  return m;
}

}  // namespace vorn::stdlib::web
