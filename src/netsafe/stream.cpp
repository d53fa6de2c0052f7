// The guarded byte stream of stream.h, with OpenSSL for TLS.
#include "netsafe/stream.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "netsafe/netsafe.h"
#include "runtime/env.h"

namespace vorn::netsafe {

namespace {

using Clock = std::chrono::steady_clock;

// Reports the oldest error in OpenSSL's queue, then empties the queue. The queue belongs to the
// thread and SSL_get_error consults it, so a leftover entry could make a later call look failed.
// When it is empty, the result is `what` alone.
std::string sslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  std::string out(what);
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  ERR_clear_error();
  return out;
}

// OpenSSL writes to the socket with write(2), which raises SIGPIPE once the peer has
// gone and would end the whole process. For one TLS call this holds the signal back on
// the calling thread and then discards the one the call raised, so a vanished peer is
// an ordinary write error.
class QuietPipe {
 public:
  QuietPipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    // Notes a SIGPIPE that was pending before the call; the destructor must leave that one for its
    // rightful receiver.
    sigpending(&pending);
    pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
  }
  // The pending signal is drained before the old mask returns. In the reverse order it would be
  // delivered the moment it was unblocked.
  ~QuietPipe() {
    if (!pendingBefore_) {
      timespec zero{0, 0};
      // With a zero timeout sigtimedwait fails at once when nothing is pending, which ends the
      // loop.
      while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  QuietPipe(const QuietPipe&) = delete;
  QuietPipe& operator=(const QuietPipe&) = delete;

 private:
  sigset_t pipe_;
  sigset_t saved_;
  bool pendingBefore_ = false;
};

// A timeout of zero or less means no deadline, expressed as the latest time the clock can hold.
Clock::time_point deadlineOf(std::chrono::milliseconds timeout) {
  return timeout.count() > 0 ? Clock::now() + timeout : Clock::time_point::max();
}

}  // namespace

// ssl_ctx must point to an SSL_CTX, which stays the caller's.
bool LoadTrust(void* ssl_ctx, std::string* err) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  std::string file = CAFile();
  int ok = file.empty() ? SSL_CTX_set_default_verify_paths(ctx) : SSL_CTX_load_verify_locations(ctx, file.c_str(), nullptr);
  if (ok != 1) {
    *err = sslError(file.empty() ? "load system trust store" : "load " + file);
    return false;
  }
  return true;
}

// Owns both handles, so each early return of StartTLS frees them.
struct Stream::Tls {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~Tls() {
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
};

// Takes ownership of fd. Non-blocking mode lets the TLS calls made under mu_ return at once, so
// that waiting happens in wait without the lock.
Stream::Stream(int fd) : fd_(fd) {
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

Stream::~Stream() {
  // The TLS session goes before the descriptor it uses. SSL_set_fd does not hand the descriptor
  // over, so it is still open for the close that follows.
  tls_.reset();
  ::close(fd_);
}

std::unique_ptr<Stream> Stream::Dial(std::string_view address, std::chrono::milliseconds timeout,
                                     const runtime::Context* ctx, std::string* err) {
  int fd = DialTCP(address, timeout, ctx, err);
  if (fd < 0) return nullptr;
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<Stream>(new Stream(fd));
}

bool Stream::closed() const {
  std::lock_guard<std::mutex> g(mu_);
  return closed_;
}

void Stream::Close() {
  std::lock_guard<std::mutex> g(mu_);
  // The shutdown below wakes a thread that is polling; its Read or Write then finds closed_ set
  // and fails.
  if (closed_) return;
  closed_ = true;
  // The descriptor itself stays open until destruction, so a thread still inside a call
  // never meets a number reused by another connection.
  ::shutdown(fd_, SHUT_RDWR);
}

// Call this without holding mu_: closed() locks it, and the mutex is not recursive.
bool Stream::wait(bool forWrite, const runtime::Context* ctx, Clock::time_point deadline, std::string* err) {
  for (;;) {
    if (ctx != nullptr && ctx->Done()) {
      *err = ctx->Err();
      return false;
    }
    if (closed()) {
      *err = "use of closed network connection";
      return false;
    }
    auto now = Clock::now();
    if (now >= deadline) {
      *err = "i/o timeout";
      return false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd_, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    // The 100 ms limit bounds how late a finished ctx or a Close is noticed, and keeps the value
    // within an int when there is no deadline.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    // poll also returns here for an error or a hangup; the caller's next socket call reports
    // which.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) {
      *err = std::strerror(errno);
      return false;
    }
  }
}

bool Stream::StartTLS(const std::string& server_name, bool insecure, std::chrono::milliseconds timeout,
                      std::string* err) {
  // The session is built in a local and moved to tls_ only after the handshake succeeds. Until
  // then Read and Write would use the bare socket, so neither may run during this call.
  auto tls = std::make_unique<Tls>();
  tls->ctx = SSL_CTX_new(TLS_client_method());
  if (tls->ctx == nullptr) {
    *err = sslError("tls");
    return false;
  }
  SSL_CTX_set_min_proto_version(tls->ctx, TLS1_2_VERSION);
  if (!insecure) {
    if (!LoadTrust(tls->ctx, err)) return false;
    // A client context does not verify by default, and the handshake would go on despite a bad
    // certificate.
    SSL_CTX_set_verify(tls->ctx, SSL_VERIFY_PEER, nullptr);
  }
  tls->ssl = SSL_new(tls->ctx);
  SSL_set_fd(tls->ssl, fd_);
  bool isIP = ParseIP(server_name).has_value();
  // The server name extension carries DNS names, not address literals.
  if (!isIP) SSL_set_tlsext_host_name(tls->ssl, server_name.c_str());
  if (!insecure) {
    X509_VERIFY_PARAM* param = SSL_get0_param(tls->ssl);
    // A trusted chain alone would admit a valid certificate of some other host. This ties it to
    // the name, or for a literal to an address listed in the certificate.
    int ok = isIP ? X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str())
                  : X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), 0);
    if (ok != 1) {
      *err = sslError("tls: bad server name " + server_name);
      return false;
    }
  }
  auto deadline = deadlineOf(timeout);
  for (;;) {
    int rc = 0;
    {
      QuietPipe quiet;
      rc = SSL_connect(tls->ssl);
    }
    if (rc == 1) break;
    int e = SSL_get_error(tls->ssl, rc);
    // Not a failure: the socket was not ready. The handshake both sends and receives, so OpenSSL
    // says which direction to wait for before the same call is repeated.
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (!wait(e == SSL_ERROR_WANT_WRITE, nullptr, deadline, err)) {
        *err = "tls handshake: " + *err;
        return false;
      }
      continue;
    }
    long verify = SSL_get_verify_result(tls->ssl);
    // A failed verification has its own, clearer text, so the queued error is dropped.
    if (verify != X509_V_OK) {
      ERR_clear_error();
      *err = std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify);
    } else {
      *err = sslError("tls handshake failed");
    }
    return false;
  }
  std::lock_guard<std::mutex> g(mu_);
  tls_ = std::move(tls);
  return true;
}

long Stream::Read(char* buf, size_t n, const runtime::Context* ctx, std::chrono::milliseconds timeout,
                  std::string* err) {
  auto deadline = deadlineOf(timeout);
  for (;;) {
    // A TLS read may have to send protocol data first, so the direction to wait for comes from
    // OpenSSL, not from the kind of call.
    bool wantWrite = false;
    {
      // An SSL object must not be used by two threads at once, so the TLS call runs under mu_.
      // Leaving this block before wait gives the writer its turn.
      std::unique_lock<std::mutex> g(mu_);
      if (closed_) {
        *err = "use of closed network connection";
        return -1;
      }
      if (tls_) {
        size_t got = 0;
        QuietPipe quiet;
        int rc = SSL_read_ex(tls_->ssl, buf, n, &got);
        if (rc == 1) return static_cast<long>(got);
        int e = SSL_get_error(tls_->ssl, rc);
        // The peer closed the TLS session in order, which counts as the end of the stream.
        if (e == SSL_ERROR_ZERO_RETURN) return 0;
        if (e == SSL_ERROR_WANT_WRITE) {
          wantWrite = true;
        } else if (e != SSL_ERROR_WANT_READ) {
          if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return 0;
          *err = sslError("tls read");
          return -1;
        }
      } else {
        // A plain socket can be read and written at once without the lock.
        g.unlock();
        ssize_t got = ::recv(fd_, buf, n, 0);
        // A result of 0 means the peer has finished sending, the same value the TLS branch returns
        // at its end.
        if (got >= 0) return static_cast<long>(got);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          *err = std::strerror(errno);
          return -1;
        }
      }
    }
    if (!wait(wantWrite, ctx, deadline, err)) return -1;
  }
}

bool Stream::Write(std::string_view data, std::string* err) {
  // There is no time limit: a stalled write ends when the peer reads on, the connection fails or
  // Close is called.
  auto deadline = Clock::time_point::max();
  while (!data.empty()) {
    bool wantRead = false;
    {
      std::unique_lock<std::mutex> g(mu_);
      if (closed_) {
        *err = "use of closed network connection";
        return false;
      }
      if (tls_) {
        size_t put = 0;
        QuietPipe quiet;
        // After a "want" result OpenSSL expects the call again with the same data; `data` is not
        // advanced in that case, so the retry matches.
        int rc = SSL_write_ex(tls_->ssl, data.data(), data.size(), &put);
        if (rc == 1) {
          data.remove_prefix(put);
          continue;
        }
        int e = SSL_get_error(tls_->ssl, rc);
        if (e == SSL_ERROR_WANT_READ) {
          wantRead = true;
        } else if (e != SSL_ERROR_WANT_WRITE) {
          *err = sslError("tls write");
          return false;
        }
      } else {
        g.unlock();
        // MSG_NOSIGNAL does for a plain send what QuietPipe does for a TLS write.
        ssize_t put = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (put >= 0) {
          // send may take only part: if 4 of 10 bytes go out, the loop continues with the other 6.
          data.remove_prefix(static_cast<size_t>(put));
          continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          *err = std::strerror(errno);
          return false;
        }
      }
    }
    // Waits for writability unless TLS first needs input from the peer.
    if (!wait(!wantRead, nullptr, deadline, err)) return false;
  }
  return true;
}

}  // namespace vorn::netsafe
