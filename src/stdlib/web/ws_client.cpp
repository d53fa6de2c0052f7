// The WebSocket client of ws_client.h.
#include "stdlib/web/ws_client.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstring>

#include "netsafe/netsafe.h"
#include "netsafe/url.h"
#include "runtime/prelude.h"
#include "runtime/quote.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/common/secrets.h"
#include "stdlib/web/packages.h"

namespace vorn::httpc {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

constexpr std::chrono::milliseconds kDialTimeout{10000};
// Limits the TLS handshake and, separately, the wait for each line of the server's answer.
constexpr std::chrono::milliseconds kHandshakeTimeout{10000};
constexpr size_t kReadChunk = 4096;

std::string trimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether the comma-separated list `value` holds `token`, ignoring case.
bool hasToken(std::string_view value, std::string_view token) {
  // Only the list's side is lowered, so `token` must be given in lower case. For "keep-alive,
  // Upgrade" the first piece ends at the comma at 10, the next starts at 11 and runs to the end at
  // 19, and trimmed and lowered it matches "upgrade".
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    if (lower(trimSpace(value.substr(start, comma - start))) == token) return true;
    start = comma + 1;
  }
  return false;
}

// The response headers the handshake checks: what the server switched to, that it
// answered this key, and that it chose no extension or subprotocol (none was offered).
std::string checkUpgradeHeaders(const std::map<std::string, std::string>& h, std::string_view key) {
  // Names are looked up in lower case, the way Dial stores them, and a missing header reads as
  // empty. The function returns "" when all is well and the error text otherwise.
  auto get = [&](const char* name) {
    auto it = h.find(name);
    return it == h.end() ? std::string() : it->second;
  };
  if (lower(get("upgrade")) != "websocket")
    return "websocket handshake: the answer does not upgrade to websocket";
  if (!hasToken(get("connection"), "upgrade"))
    return "websocket handshake: the answer lacks Connection: Upgrade";
  // Compared exactly, unlike the two above: the value is Base64, where case carries meaning.
  if (get("sec-websocket-accept") != websocket::AcceptKey(key))
    return "websocket handshake: Sec-WebSocket-Accept does not answer the key";
  if (!get("sec-websocket-extensions").empty())
    return "websocket handshake: the server chose an extension";
  if (!get("sec-websocket-protocol").empty())
    return "websocket handshake: the server chose a subprotocol";
  return "";
}

}  // namespace

bool ParseWsURL(std::string_view url, WsTarget* t, std::string* err) {
  netsafe::URL u;
  if (!netsafe::ParseURL(url, &u, err)) return false;
  if (u.scheme == "wss" || u.scheme == "https") {
    t->secure = true;
  } else if (u.scheme == "ws" || u.scheme == "http") {
    t->secure = false;
  } else {
    *err = "unsupported URL scheme " + runtime::QuoteString(u.scheme) +
           " (want ws, wss, http or https)";
    return false;
  }
  if (u.host.empty()) {
    *err = "URL missing host";
    return false;
  }
  // Three forms of the host are kept. For a wss URL with host h, path /a and query b=1,
  // host_header is "h" as written, address is "h:443" for the dial, and host is "h" without any
  // port, for the host check and TLS. The target is "/a?b=1"; a fragment is not sent.
  t->host_header = u.host;
  t->address = u.host;
  if (u.Port().empty()) t->address += t->secure ? ":443" : ":80";
  t->host = u.Hostname();
  t->target = u.EscapedPath();
  if (t->target.empty()) t->target = "/";
  if (!u.raw_query.empty()) t->target += "?" + u.raw_query;
  return true;
}

// Returns null with *err set on failure. The stream is owned by a local pointer, and later by the
// connection object, so each early return also lets go of it.
std::unique_ptr<WsClientConn> WsClientConn::Dial(std::string_view url, const std::map<std::string, std::string>& headers,
                                                 std::string* err) {
  WsTarget t;
  if (!ParseWsURL(url, &t, err)) return nullptr;
  // An empty answer from CheckHost means the host is allowed. It is asked before a connection is
  // attempted.
  if (std::string refusal = netsafe::CheckHost(t.host); !refusal.empty()) {
    *err = "ws.connect rejected: " + refusal;
    return nullptr;
  }
  // The dial vets the addresses it connects to afresh, so a second lookup that answers
  // differently cannot lead elsewhere.
  std::unique_ptr<netsafe::Stream> s = netsafe::Stream::Dial(t.address, kDialTimeout, nullptr, err);
  if (!s) return nullptr;
  // TLS has to be up before the request is written, or the key and the caller's headers would go
  // out in plain text.
  if (t.secure && !s->StartTLS(t.host, false, kHandshakeTimeout, err)) return nullptr;
  unsigned char key[16];
  if (!stdlib::secureRandom(key, sizeof key, err)) return nullptr;
  // 16 bytes encode to 24 characters, and EVP_EncodeBlock adds a zero byte, so 25 of the 32 are
  // used. The string built below relies on that zero to find its end.
  unsigned char keyB64[32];
  EVP_EncodeBlock(keyB64, key, sizeof key);
  std::string keyText(reinterpret_cast<char*>(keyB64));
  std::string req =
      "GET " + t.target + " HTTP/1.1\r\nHost: " + t.host_header +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + keyText +
      "\r\nSec-WebSocket-Version: 13\r\n";
  // All headers are checked while the request is still being put together, so one bad header means
  // nothing has been sent. Names may not hold a colon either, since it would end the name early.
  for (const auto& [k, v] : headers) {
    // A line break inside a header would smuggle further request lines.
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
      *err = "invalid header " + runtime::QuoteString(k);
      return nullptr;
    }
    req += k + ": " + v + "\r\n";
  }
  req += "\r\n";
  if (!s->Write(req, err)) return nullptr;
  // The object is made before the answer is read because a read may bring more than the headers.
  // Frames the server sends right behind them stay in buf_ for the first Recv.
  std::unique_ptr<WsClientConn> c(new WsClientConn(std::move(s)));
  std::string line;
  if (!c->readLine(&line, err)) return nullptr;
  if (line.find("101") == std::string::npos) {
    *err = "websocket upgrade failed: " + trimSpace(line);
    return nullptr;
  }
  std::map<std::string, std::string> answer;
  for (;;) {
    if (!c->readLine(&line, err)) return nullptr;
    line = trimSpace(line);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // A header sent more than once is joined with commas. Connection: keep-alive followed by
    // Connection: Upgrade becomes "keep-alive, Upgrade", which hasToken can search.
    std::string& v = answer[lower(trimSpace(line.substr(0, colon)))];
    v += (v.empty() ? "" : ", ") + trimSpace(line.substr(colon + 1));
  }
  if (std::string bad = checkUpgradeHeaders(answer, keyText); !bad.empty()) {
    *err = bad;
    return nullptr;
  }
  return c;
}

// Hands out one line with its line feed and leaves what follows in buf_. It moves pos_ but not
// consumed_, which counts only the bytes taken by readFull.
bool WsClientConn::readLine(std::string* line, std::string* err) {
  // One deadline for the whole line: each read below gets only the time that is left, so a line
  // arriving in small pieces does not renew the limit.
  auto deadline = std::chrono::steady_clock::now() + kHandshakeTimeout;
  for (;;) {
    size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      *line = buf_.substr(pos_, nl + 1 - pos_);
      pos_ = nl + 1;
      return true;
    }
    // Bounds the memory a server can take up by sending no line feed. It is tested before each
    // read, so the unread part may pass the limit by up to one chunk.
    if (buf_.size() - pos_ > 65536) {
      *err = "websocket handshake line too long";
      return false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      *err = "websocket handshake: i/o timeout";
      return false;
    }
    char chunk[kReadChunk];
    long n = stream_->Read(chunk, sizeof chunk, nullptr, left, err);
    if (n < 0) return false;
    if (n == 0) {
      *err = "unexpected EOF";
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

// Takes buffered bytes first and reads from the stream only when none are left. Asked for 10 with
// 4 buffered, it copies 4, reads a chunk of, say, 100, copies 6 and keeps 94 for the next call. On
// failure the bytes already copied stay counted in consumed_, which Recv relies on.
bool WsClientConn::readFull(char* out, size_t n, const runtime::Context* ctx, std::string* err) {
  while (n > 0) {
    if (pos_ < buf_.size()) {
      size_t take = std::min(n, buf_.size() - pos_);
      std::memcpy(out, buf_.data() + pos_, take);
      pos_ += take;
      consumed_ += take;
      out += take;
      n -= take;
      // Once all is handed out the buffer starts over, so it does not keep growing over the life
      // of the connection.
      if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
      }
      continue;
    }
    char chunk[kReadChunk];
    long got = stream_->Read(chunk, sizeof chunk, ctx, std::chrono::milliseconds(0), err);
    if (got < 0) return false;
    if (got == 0) {
      *err = "EOF";
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(got));
  }
  return true;
}

// Ends the connection over a broken rule: sends a close frame with `code`, closes the stream and
// returns false, so callers can return its result directly. It locks mu_ itself and must not be
// called with the lock held.
bool WsClientConn::fail(uint16_t code, const std::string& why, std::string* err) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!close_sent_) {
      close_sent_ = true;
      // A failed write of the close frame is dropped, so that *err tells the real cause, `why`.
      std::string ignored;
      writeLocked(websocket::kClose, websocket::ClosePayload(code), &ignored);
    }
  }
  stream_->Close();
  *err = why;
  return false;
}

// Reads one frame and checks its header before taking the payload, so a refused frame costs no
// payload memory. Joining fragments and answering control frames is left to Recv.
bool WsClientConn::readFrame(bool* fin, uint8_t* op, std::string* payload,
                             const runtime::Context* ctx, std::string* err) {
  using websocket::kProtocolError;
  unsigned char h[2];
  if (!readFull(reinterpret_cast<char*>(h), 2, ctx, err)) return false;
  *fin = (h[0] & 0x80) != 0;
  *op = h[0] & 0x0f;
  // No extension was negotiated, so no reserved bit has a meaning.
  if ((h[0] & 0x70) != 0) return fail(kProtocolError, "websocket: reserved bits set", err);
  // Only frames from client to server are masked in this protocol, so a set mask bit breaks the
  // rules.
  if ((h[1] & 0x80) != 0)
    return fail(kProtocolError, "websocket: masked frame from the server", err);
  bool control = *op >= 8;
  // Refuses opcodes 3 to 7 and 11 to 15, which RFC 6455 reserves.
  if (*op > websocket::kPong || (*op > websocket::kBinary && !control))
    return fail(kProtocolError, "websocket: unknown opcode " + std::to_string(*op), err);
  uint64_t len = h[1] & 0x7f;
  if (control && !*fin) return fail(kProtocolError, "websocket: fragmented control frame", err);
  if (control && len > websocket::kMaxControl)
    return fail(kProtocolError, "websocket: control frame too long", err);
  // Lengths 126 and 127 mean that the real length follows in 2 or 8 bytes, highest byte first.
  // Header 0x81 0x7E followed by 0x01 0x00 is a final text frame: len goes 0, 1, then 1 * 256 + 0
  // = 256.
  if (len == 126 || len == 127) {
    unsigned char ext[8];
    size_t n = len == 126 ? 2 : 8;
    if (!readFull(reinterpret_cast<char*>(ext), n, ctx, err)) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
  }
  // Must come before the resize: the length is the server's claim, and a 64-bit one could ask for
  // any amount of memory.
  if (len > kMaxWSPayload) return fail(websocket::kTooBig, "websocket frame too large", err);
  payload->resize(len);
  return len == 0 || readFull(payload->data(), len, ctx, err);
}

// Returns one whole message, joining fragments and dealing with control frames on the way. *out is
// written only on success. buf_, pos_ and consumed_ are used without mu_, so only one Recv may run
// at a time; sending from other threads is fine.
bool WsClientConn::Recv(std::string* out, const runtime::Context* ctx, std::string* err) {
  using websocket::kProtocolError;
  if (close_received_) {
    *err = "connection closed";
    return false;
  }
  // Remembered to tell a harmless failure from a harmful one. If a read fails before any byte was
  // taken, the count is unchanged, the stream is left open, and a later Recv can start cleanly at
  // a frame boundary.
  uint64_t start = consumed_;
  std::string message;
  int messageOp = -1;  // the opcode of the message being joined; -1 before its first frame
  for (;;) {
    bool fin;
    uint8_t op;
    std::string payload;
    if (!readFrame(&fin, &op, &payload, ctx, err)) {
      // Bytes of a frame or fragments of a message taken and lost: the stream is out of
      // step with its frames and cannot go on.
      if (consumed_ != start) stream_->Close();
      return false;
    }
    // In the control cases `continue` goes on with the outer loop and skips the test of `fin`
    // below. A ping between two fragments therefore leaves the half-joined message alone.
    switch (op) {
      case websocket::kPing: {
        std::lock_guard<std::mutex> g(mu_);
        std::string ignored;
        // The pong carries the ping's payload back unchanged. After our close frame nothing more
        // may be sent, hence the test.
        if (!close_sent_) writeLocked(websocket::kPong, payload, &ignored);
        continue;
      }
      case websocket::kPong:
        continue;
      case websocket::kClose: {
        std::string why;
        // Zero means the payload is acceptable. This comes before the lock below because fail
        // takes mu_ itself.
        if (uint16_t code = websocket::CheckClosePayload(payload, &why); code != 0)
          return fail(code, why, err);
        {
          // Answered with the server's own code, as the closing handshake asks.
          std::lock_guard<std::mutex> g(mu_);
          if (!close_sent_) {
            close_sent_ = true;
            std::string ignored;
            // The first two bytes are the status code, and any reason text is left out. For an
            // empty payload substr gives an empty one, so a close without a code is answered
            // without one.
            writeLocked(websocket::kClose, payload.substr(0, 2), &ignored);
          }
        }
        close_received_ = true;
        *err = "connection closed";
        return false;
      }
      case websocket::kCont:
        if (messageOp < 0)
          return fail(kProtocolError, "websocket: continuation frame outside a message", err);
        // readFrame limits single frames only; this limits their sum, or many small fragments
        // could grow without bound. Both sizes are within the limit already.
        if (message.size() + payload.size() > kMaxWSPayload)
          return fail(websocket::kTooBig, "websocket frame too large", err);
        message += payload;
        break;
      default:  // text or binary
        if (messageOp >= 0)
          return fail(kProtocolError, "websocket: new message inside a fragmented one", err);
        // Kept until the last fragment, since continuation frames do not repeat whether the
        // message is text or binary.
        messageOp = op;
        message = std::move(payload);
        break;
    }
    if (!fin) continue;
    // Checked on the joined message, because a character of several bytes may be split between two
    // fragments. Binary messages are not checked.
    if (messageOp == websocket::kText && !websocket::ValidUTF8(message))
      return fail(websocket::kInvalidData, "websocket: invalid UTF-8 in a text message", err);
    *out = std::move(message);
    return true;
  }
}

// The caller must hold mu_, which keeps frames from different threads from mixing on the wire.
// Each frame gets a fresh random mask, as the protocol demands of clients.
bool WsClientConn::writeLocked(uint8_t op, std::string_view payload, std::string* err) {
  unsigned char key[4];
  if (!stdlib::secureRandom(key, sizeof key, err)) return false;
  return stream_->Write(websocket::EncodeFrame(op, payload, key), err);
}

bool WsClientConn::write(uint8_t op, std::string_view payload, std::string* err) {
  std::lock_guard<std::mutex> g(mu_);
  // After the closing handshake no message may follow; once closed, the stream says so.
  if (close_sent_ && !stream_->closed()) {
    *err = "websocket closed";
    return false;
  }
  return writeLocked(op, payload, err);
}

// Sends a normal close frame unless one has gone out, then closes the stream without waiting for
// the server's reply. A second call, or one after Recv has answered a close, sends no further
// frame.
void WsClientConn::Close() {
  std::lock_guard<std::mutex> g(mu_);
  if (!close_sent_ && !stream_->closed()) {
    close_sent_ = true;
    std::string ignored;
    writeLocked(websocket::kClose, websocket::ClosePayload(websocket::kNormalClosure), &ignored);
  }
  stream_->Close();
}

namespace {

Value wsErr(std::string_view msg) { return stdlib::errRes(msg, "ws"); }

// The three functions share the connection, which lives until the last of them is dropped. `env`
// is a plain pointer and must outlive `recv`.
Value wrap(runtime::Env* env, std::shared_ptr<WsClientConn> c) {
  Value m = runtime::NewMap();
  m.AsMap()->Set("send", runtime::MakeBuiltin("ws.send", 1, [c](Args a) -> Outcome {
    if (a.empty()) return wsErr("conn.send(msg)");
    // Tested before the value is turned into text, so a value holding a secret is refused and not
    // sent.
    if (stdlib::holdsSecret(a[0])) return stdlib::secretAsData("ws");
    std::string err;
    if (!c->Send(a[0].String(), &err)) return wsErr(err);
    return runtime::Ok(runtime::Unit());
  }));
  m.AsMap()->Set("recv", runtime::MakeBuiltin("ws.recv", 0, [c, env](Args) -> Outcome {
    std::string payload, err;
    // Fetched at each call, so the wait follows the context in force at that moment. The local
    // pointer keeps it alive while Recv blocks.
    std::shared_ptr<runtime::Context> ctx = env->GetContext();
    if (!c->Recv(&payload, ctx.get(), &err)) return wsErr(err);
    // Text and binary messages both arrive as Str; the script is not told which it was.
    return runtime::Ok(runtime::Str(payload));
  }));
  m.AsMap()->Set("close", runtime::MakeBuiltin("ws.close", 0, [c](Args) -> Outcome {
    c->Close();
    return runtime::Ok(runtime::Unit());
  }));
  return m;
}

}  // namespace

Value WsConnectBuiltin(runtime::Env* env) {
  return runtime::MakeBuiltin("ws.connect", 2, [env](Args a) -> Outcome {
    if (a.empty()) return wsErr("ws.connect(url)");
    stdlib::ConnTarget url(a[0]);
    std::string err;
    std::unique_ptr<WsClientConn> c = WsClientConn::Dial(url.text(), {}, &err);
    // Dial's error can quote parts of the URL, an unsupported scheme for one, so it goes through
    // Scrub before the script sees it.
    if (!c) return wsErr(url.Scrub(err));
    return runtime::Ok(wrap(env, std::shared_ptr<WsClientConn>(std::move(c))));
  });
}

}  // namespace vorn::httpc

namespace vorn::stdlib {

runtime::Value packageWS(runtime::Env* env) {
  runtime::Value p = pkg();
  p.AsMap()->Set("connect", httpc::WsConnectBuiltin(env));
  set(p, "ok", [](runtime::Args) -> runtime::Outcome {
    // Only a usage hint; despite its name it says nothing about the state of a connection.
    return runtime::Str("ws.connect(url) for client; app.ws(path, handler) for server");
  }, 0);
  return p;
}

}  // namespace vorn::stdlib
