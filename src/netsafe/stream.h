// A guarded outbound byte stream: a TCP connection to an address the guard vetted,
// optionally inside TLS verified against the system's trust store (or SSL_CERT_FILE).
// Used by the clients that speak their own protocol over TCP (WebSocket, SMTP, sockets).
// One reader and one writer may use a stream at once; Close from any thread ends both.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vorn::runtime {
class Context;
}

namespace vorn::netsafe {

class Stream {
 public:
  // Dials "host:port" through the guard within `timeout`; nullptr with the failure.
  static std::unique_ptr<Stream> Dial(std::string_view address, std::chrono::milliseconds timeout,
                                      const runtime::Context* ctx, std::string* err);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Wraps the connection in TLS as a client for `server_name` (verified unless
  // `insecure`), within `timeout`. False with the failure; the stream is then unusable.
  bool StartTLS(const std::string& server_name, bool insecure, std::chrono::milliseconds timeout,
                std::string* err);

  // Up to n bytes; 0 at the end of the stream; -1 with the failure. Gives up when `ctx`
  // ends (optional) or, with a positive timeout, when it passes.
  long Read(char* buf, size_t n, const runtime::Context* ctx, std::chrono::milliseconds timeout,
            std::string* err);
  // All of data, or false with the failure.
  bool Write(std::string_view data, std::string* err);
  // Ends the connection; a pending Read or Write fails. Safe to repeat.
  void Close();
  bool closed() const;

 private:
  explicit Stream(int fd);
  struct Tls;
  // Waits for the socket to become readable (or writable); false with the failure.
  bool wait(bool forWrite, const runtime::Context* ctx, std::chrono::steady_clock::time_point deadline,
            std::string* err);

  int fd_;
  mutable std::mutex mu_;  // serialises TLS calls, and closing
  bool closed_ = false;    // guarded by mu_
  std::unique_ptr<Tls> tls_;
};

// Configures an OpenSSL client context (an SSL_CTX*) with the trust every TLS client of
// the system uses: the bundle named by SSL_CERT_FILE when set, else the system's store.
// False with OpenSSL's message.
bool LoadTrust(void* ssl_ctx, std::string* err);

}  // namespace vorn::netsafe
