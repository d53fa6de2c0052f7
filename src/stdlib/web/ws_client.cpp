// The WebSocket client of ws_client.h.
#include "stdlib/web/ws_client.h"

#include <openssl/evp.h>

#include <cstring>

#include "netsafe/netsafe.h"
#include "netsafe/url.h"
#include "runtime/prelude.h"
#include "runtime/quote.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/web/packages.h"

namespace vorn::httpc {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

constexpr std::chrono::milliseconds kDialTimeout{10000};
constexpr std::chrono::milliseconds kHandshakeTimeout{10000};
constexpr size_t kReadChunk = 4096;

std::string trimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::unique_ptr<WsClientConn> WsClientConn::Dial(std::string_view url, const std::map<std::string, std::string>& headers,
                                                 std::string* err) {
  netsafe::URL u;
  if (!netsafe::ParseURL(url, &u, err)) return nullptr;
  bool secure = u.scheme == "wss";
  std::string address = u.host;
  if (u.Port().empty()) address += secure ? ":443" : ":80";
  std::string host = u.Hostname();
  if (std::string refusal = netsafe::CheckHost(host); !refusal.empty()) {
    *err = "ws.connect rejected: " + refusal;
    return nullptr;
  }
  // The dial vets the addresses it connects to afresh, so a second lookup that answers
  // differently cannot lead elsewhere.
  std::unique_ptr<netsafe::Stream> s = netsafe::Stream::Dial(address, kDialTimeout, nullptr, err);
  if (!s) return nullptr;
  if (secure && !s->StartTLS(host, false, kHandshakeTimeout, err)) return nullptr;
  unsigned char key[16];
  if (!stdlib::secureRandom(key, sizeof key, err)) return nullptr;
  unsigned char keyB64[32];
  EVP_EncodeBlock(keyB64, key, sizeof key);
  std::string target = u.EscapedPath();
  if (target.empty()) target = "/";
  if (!u.raw_query.empty()) target += "?" + u.raw_query;
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + u.host +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                    reinterpret_cast<char*>(keyB64) + "\r\nSec-WebSocket-Version: 13\r\n";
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
  std::unique_ptr<WsClientConn> c(new WsClientConn(std::move(s)));
  std::string line;
  if (!c->readLine(&line, err)) return nullptr;
  if (line.find("101") == std::string::npos) {
    *err = "websocket upgrade failed: " + trimSpace(line);
    return nullptr;
  }
  for (;;) {
    if (!c->readLine(&line, err)) return nullptr;
    if (trimSpace(line).empty()) break;
  }
  return c;
}

bool WsClientConn::readLine(std::string* line, std::string* err) {
  auto deadline = std::chrono::steady_clock::now() + kHandshakeTimeout;
  for (;;) {
    size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      *line = buf_.substr(pos_, nl + 1 - pos_);
      pos_ = nl + 1;
      return true;
    }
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

bool WsClientConn::readFull(char* out, size_t n, const runtime::Context* ctx, std::string* err) {
  while (n > 0) {
    if (pos_ < buf_.size()) {
      size_t take = std::min(n, buf_.size() - pos_);
      std::memcpy(out, buf_.data() + pos_, take);
      pos_ += take;
      out += take;
      n -= take;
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

bool WsClientConn::Recv(std::string* payload, const runtime::Context* ctx, std::string* err) {
  unsigned char h[2];
  if (!readFull(reinterpret_cast<char*>(h), 2, ctx, err)) return false;
  if ((h[0] & 0x0f) == 8) {
    *err = "connection closed";
    return false;
  }
  uint64_t len = h[1] & 0x7f;
  if (len == 126 || len == 127) {
    unsigned char ext[8];
    size_t n = len == 126 ? 2 : 8;
    if (!readFull(reinterpret_cast<char*>(ext), n, ctx, err)) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
  }
  if (len > kMaxWSPayload) {
    *err = "websocket frame too large";
    return false;
  }
  unsigned char mask[4] = {0, 0, 0, 0};
  bool masked = (h[1] & 0x80) != 0;
  if (masked && !readFull(reinterpret_cast<char*>(mask), 4, ctx, err)) return false;
  payload->resize(len);
  if (len > 0 && !readFull(payload->data(), len, ctx, err)) return false;
  if (masked) {
    for (size_t i = 0; i < len; ++i) (*payload)[i] = static_cast<char>((*payload)[i] ^ mask[i % 4]);
  }
  return true;
}

bool WsClientConn::write(uint8_t first, std::string_view payload, std::string* err) {
  std::lock_guard<std::mutex> g(mu_);
  unsigned char key[4];
  if (!stdlib::secureRandom(key, sizeof key, err)) return false;
  std::string frame;
  frame.reserve(payload.size() + 14);
  frame += static_cast<char>(first);
  uint64_t n = payload.size();
  if (n < 126) {
    frame += static_cast<char>(0x80 | n);
  } else if (n <= 0xffff) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) frame += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  frame.append(reinterpret_cast<char*>(key), 4);
  size_t start = frame.size();
  frame.append(payload);
  for (size_t i = 0; i < n; ++i) frame[start + i] = static_cast<char>(frame[start + i] ^ key[i % 4]);
  return stream_->Write(frame, err);
}

void WsClientConn::Close() {
  std::lock_guard<std::mutex> g(mu_);
  stream_->Close();
}

namespace {

Value wsErr(std::string_view msg) { return stdlib::errRes(msg, "ws"); }

Value wrap(runtime::Env* env, std::shared_ptr<WsClientConn> c) {
  Value m = runtime::NewMap();
  m.AsMap()->Set("send", runtime::MakeBuiltin("ws.send", 1, [c](Args a) -> Outcome {
    if (a.empty()) return wsErr("conn.send(msg)");
    std::string err;
    if (!c->Send(a[0].String(), &err)) return wsErr(err);
    return runtime::Ok(runtime::Unit());
  }));
  m.AsMap()->Set("recv", runtime::MakeBuiltin("ws.recv", 0, [c, env](Args) -> Outcome {
    std::string payload, err;
    std::shared_ptr<runtime::Context> ctx = env->GetContext();
    if (!c->Recv(&payload, ctx.get(), &err)) return wsErr(err);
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
    std::string err;
    std::unique_ptr<WsClientConn> c = WsClientConn::Dial(a[0].String(), {}, &err);
    if (!c) return wsErr(err);
    return runtime::Ok(wrap(env, std::shared_ptr<WsClientConn>(std::move(c))));
  });
}

}  // namespace vorn::httpc

namespace vorn::stdlib {

runtime::Value packageWS(runtime::Env* env) {
  runtime::Value p = pkg();
  p.AsMap()->Set("connect", httpc::WsConnectBuiltin(env));
  set(p, "ok", [](runtime::Args) -> runtime::Outcome {
    return runtime::Str("ws.connect(url) for client; app.ws(path, handler) for server");
  }, 0);
  return p;
}

}  // namespace vorn::stdlib
