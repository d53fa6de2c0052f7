/*
 * Speaks the Redis protocol over TCP, Unix and TLS sockets and keeps finished connections for
 * reuse. Client::Do takes an idle connection or opens one, sends the encoded command, reads one
 * reply and puts the connection back unless it is marked broken. Sockets are non-blocking, and
 * waitFd does the waiting in short slices so that deadlines and ended contexts are noticed.
 * Received bytes collect in `buf_`, and `pos_` marks how far the parser has consumed them. The
 * client's mutex guards the idle list and the closed flag but is not held during network traffic,
 * so commands can run in parallel on separate connections.
 */
#include "stdlib/stores/redis/resp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "netsafe/netsafe.h"
#include "netsafe/stream.h"

namespace vorn::stdlib::redis {

namespace {

// Limits the connections kept idle, not those in use: with ten commands running at once, up to
// eight connections are kept afterwards and the others are closed.
constexpr size_t kMaxIdle = 8;
// ReadReply calls itself for array elements, so this bounds how much stack a reply can use.
constexpr int kMaxDepth = 64;
// 512 MiB, or 536,870,912 bytes. The announced length is compared with it before the body is
// buffered.
constexpr int64_t kMaxBulk = int64_t{512} << 20;

// Milliseconds to wait in one poll: at most 100 so an ended context is noticed; -2
// when the deadline has passed (with *err set).
int slice(const Deadline& dl, std::string* err) {
  if (dl.ctx != nullptr && dl.ctx->Done()) {
    *err = dl.ctx->Err();
    return -2;
  }
  // The largest time point means no deadline, yet the wait is still sliced so that the context is
  // checked again every 100 ms.
  if (dl.when == Deadline::Clock::time_point::max()) return 100;
  // The cast drops fractions, so less than 1 ms left already counts as expired. With 250 ms left,
  // successive waits last about 100, 100 and 50 ms.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(dl.when - Deadline::Clock::now()).count();
  if (ms <= 0) {
    *err = "redis: i/o timeout";
    return -2;
  }
  return ms > 100 ? 100 : static_cast<int>(ms);
}

// True means that poll reported something, which includes an error or hang-up, so the caller's
// next socket call finds out what happened. When a slice ends with no event or a signal interrupts
// it, the loop asks `slice` again.
bool waitFd(int fd, short events, const Deadline& dl, std::string* err) {
  for (;;) {
    int ms = slice(dl, err);
    if (ms == -2) return false;
    pollfd p{fd, events, 0};
    int rc = poll(&p, 1, ms);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) {
      *err = std::string("redis: ") + std::strerror(errno);
      return false;
    }
  }
}

// Writes the command as an array of bulk strings: {"GET", "k"} becomes
// "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n". Lengths count bytes, so arguments may contain line breaks or
// zero bytes.
std::string encode(const std::vector<std::string>& cmd) {
  std::string out = "*" + std::to_string(cmd.size()) + "\r\n";
  for (const std::string& a : cmd) {
    out += "$" + std::to_string(a.size()) + "\r\n";
    out += a;
    out += "\r\n";
  }
  return out;
}

int connectFd(const Config& cfg, const Deadline& dl, std::string* err) {
  if (!cfg.unix_path.empty()) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // A path as long as the field is refused as well, because the copy below includes the
    // terminating zero byte.
    if (cfg.unix_path.size() >= sizeof a.sun_path) {
      close(fd);
      *err = "redis: socket path too long";
      return -1;
    }
    std::memcpy(a.sun_path, cfg.unix_path.c_str(), cfg.unix_path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
      *err = "dial unix " + cfg.unix_path + ": " + std::strerror(errno);
      close(fd);
      return -1;
    }
    return fd;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string port = std::to_string(cfg.port);
  int rc = getaddrinfo(cfg.host.c_str(), port.c_str(), &hints, &res);
  std::string addr = netsafe::JoinHostPort(cfg.host, port);
  if (rc != 0) {
    *err = "dial tcp " + addr + ": lookup " + cfg.host + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    // A non-blocking connect finishes in the background. Writability only says that it has ended,
    // and SO_ERROR tells whether it succeeded. The addresses tried in turn share one deadline.
    if (errno == EINPROGRESS && waitFd(fd, POLLOUT, dl, err)) {
      int soerr = 0;
      socklen_t len = sizeof soerr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr == 0) break;
      *err = "dial tcp " + addr + ": " + std::strerror(soerr);
    } else if (err->empty()) {
      *err = "dial tcp " + addr + ": " + std::strerror(errno);
    }
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  // An earlier address may have left its error behind before a later one connected.
  if (fd >= 0) err->clear();
  return fd;
}

}  // namespace

bool parseURL(std::string_view url, Config* cfg, std::string* err) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    *err = "redis: invalid URL scheme: " + std::string(url);
    return false;
  }
  std::string_view s = url.substr(0, scheme);
  std::string_view rest = url.substr(scheme + 3);
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // Empty text keeps the database already in `cfg`, so a URL without a path or with a bare "/" is
  // accepted.
  auto readDB = [&](std::string_view text) {
    if (text.empty()) return true;
    int64_t n = 0;
    for (char c : text) {
      // Testing the size before each multiplication keeps `n` far below the int64_t limit, however
      // many digits follow.
      if (c < '0' || c > '9' || n > (int64_t{1} << 40)) {
        *err = "redis: invalid database number: \"" + std::string(text) + "\"";
        return false;
      }
      n = n * 10 + (c - '0');
    }
    cfg->db = n;
    return true;
  };
  if (s == "unix") {
    cfg->unix_path = std::string(rest);
    // Walks the pairs between '&' signs: "db=2&password=x" sets database 2 first, then password x.
    // Other keys are ignored.
    for (size_t p = 0; p < query.size();) {
      size_t amp = query.find('&', p);
      std::string_view kv = query.substr(p, amp == std::string_view::npos ? std::string_view::npos : amp - p);
      if (kv.starts_with("db=") && !readDB(kv.substr(3))) return false;
      if (kv.starts_with("password=")) cfg->password = std::string(kv.substr(9));
      if (amp == std::string_view::npos) break;
      p = amp + 1;
    }
    return true;
  }
  cfg->tls = s == "rediss";
  if (s != "redis" && s != "rediss") {
    *err = "redis: invalid URL scheme: " + std::string(s);
    return false;
  }
  std::string_view path;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  // The last '@' ends the user info, so a password may contain '@'. The first ':' inside it ends
  // the user name, so a password may contain ':' too.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    size_t colon = userinfo.find(':');
    cfg->user = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) cfg->password = std::string(userinfo.substr(colon + 1));
  }
  std::string_view host = rest;
  std::string_view port;
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) {
      *err = "redis: invalid URL host: " + std::string(rest);
      return false;
    }
    // For "[::1]:6380" the bracket closes at index 4, so the port starts at index 6 and the host
    // becomes "::1". Brackets are needed because an IPv6 address has colons of its own.
    if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
    host = host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  cfg->host = host.empty() ? "localhost" : std::string(host);
  if (!port.empty()) {
    int p = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || p > 65535) {
        *err = "redis: invalid port: \"" + std::string(port) + "\"";
        return false;
      }
      p = p * 10 + (c - '0');
    }
    cfg->port = p;
  }
  return readDB(path);
}

// SSL_set_fd leaves the descriptor with its owner, so freeing the session does not close it and it
// is closed here.
Connection::~Connection() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (fd_ >= 0) close(fd_);
}

namespace {

// OpenSSL's reason for the last failure, with `what` failed.
std::string tlsError(const char* what) {
  std::string out = std::string("redis: tls: ") + what;
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  // Entries left in this thread's queue would make SSL_get_error misjudge a later call.
  ERR_clear_error();
  return out;
}

// OpenSSL writes with write(2), which raises SIGPIPE on a connection the server closed
// and would end the process: held back on this thread while it writes, and a SIGPIPE
// that write raised is taken off the thread.
class HoldSigpipe {
 public:
  HoldSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
  }
  ~HoldSigpipe() {
    timespec none{};
    // The zero timeout makes this a check without waiting. It must come before the old mask
    // returns, or a pending SIGPIPE would be delivered at that moment.
    while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  HoldSigpipe(const HoldSigpipe&) = delete;
  HoldSigpipe& operator=(const HoldSigpipe&) = delete;

 private:
  sigset_t pipe_;
  sigset_t saved_;
};

}  // namespace

// Sorts out a TLS call that did not succeed: true means the caller should repeat the same call,
// false means it failed and *err is set. It must directly follow that call, since it reads errno
// and OpenSSL's error queue. A write may have to wait for reading and a read for writing.
bool Connection::WaitTLS(int rc, const char* what, const Deadline& dl, std::string* err) {
  switch (SSL_get_error(ssl_, rc)) {
    case SSL_ERROR_WANT_READ:
      return waitFd(fd_, POLLIN, dl, err);
    case SSL_ERROR_WANT_WRITE:
      return waitFd(fd_, POLLOUT, dl, err);
    case SSL_ERROR_ZERO_RETURN:
      *err = "EOF";
      return false;
    case SSL_ERROR_SYSCALL:
      if (errno == EINTR || errno == EAGAIN) return true;
      *err = errno == 0 ? std::string("EOF")
                        : std::string("redis: ") + what + ": " + std::strerror(errno);
      ERR_clear_error();
      return false;
    default:
      *err = tlsError(what);
      return false;
  }
}

// The handshake, with the certificate checked against the trust store every TLS client
// of the system uses and against `host` (a name or an IP address).
bool Connection::StartTLS(const std::string& host, const Deadline& dl, std::string* err) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx_ == nullptr) {
    *err = tlsError("cannot create a context");
    return false;
  }
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  if (!netsafe::LoadTrust(ctx_, err)) {
    *err = "redis: tls: " + *err;
    return false;
  }
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  ssl_ = SSL_new(ctx_);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
    *err = tlsError("cannot create a session");
    return false;
  }
  // The larger IPv6 buffer holds either kind of address; only the result of parsing matters.
  in6_addr ip;
  bool isIP =
      inet_pton(AF_INET, host.c_str(), &ip) == 1 || inet_pton(AF_INET6, host.c_str(), &ip) == 1;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  if (isIP) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    // The server name extension carries host names and not IP addresses, so it is set in this
    // branch alone.
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
  for (;;) {
    ERR_clear_error();
    // Lives until the end of the pass, so WaitTLS reads errno before the destructor's signal calls
    // can change it.
    HoldSigpipe hold;
    int rc = SSL_connect(ssl_);
    if (rc == 1) return true;
    if (!WaitTLS(rc, "handshake", dl, err)) {
      // A rejected certificate otherwise shows up as a general handshake failure, so the
      // verification reason replaces that message.
      if (long v = SSL_get_verify_result(ssl_); v != X509_V_OK) {
        *err = std::string("redis: tls: certificate verify failed: ") +
               X509_verify_cert_error_string(v);
      }
      return false;
    }
  }
}

std::unique_ptr<Connection> Connection::Open(const Config& cfg, const Deadline& dl, std::string* err) {
  int fd = connectFd(cfg, dl, err);
  if (fd < 0) return nullptr;
  auto c = std::unique_ptr<Connection>(new Connection());
  // From here the object owns the descriptor, and each early return below closes it.
  c->fd_ = fd;
  if (cfg.tls && !c->StartTLS(cfg.host, dl, err)) return nullptr;
  std::vector<std::vector<std::string>> setup;
  if (!cfg.password.empty()) {
    if (cfg.user.empty()) {
      setup.push_back({"AUTH", cfg.password});
    } else {
      setup.push_back({"AUTH", cfg.user, cfg.password});
    }
  }
  // Comes after AUTH because a server that requires a password refuses SELECT before it. A new
  // connection starts in database 0, so that one needs no command.
  if (cfg.db != 0) setup.push_back({"SELECT", std::to_string(cfg.db)});
  if (setup.empty()) return c;
  // The setup commands go out together to save a round trip, then one reply is read for each, in
  // order. A reply left unread would be taken for the answer to the first real command.
  if (!c->Send(setup, dl, err)) return nullptr;
  for (size_t i = 0; i < setup.size(); i++) {
    Reply r;
    if (!c->Read(&r, dl, err)) return nullptr;
    if (r.type == Reply::Type::kError) {
      *err = r.str;
      return nullptr;
    }
  }
  return c;
}

bool Connection::Send(const std::vector<std::vector<std::string>>& cmds, const Deadline& dl, std::string* err) {
  std::string out;
  for (const auto& cmd : cmds) out += encode(cmd);
  size_t off = 0;
  while (off < out.size()) {
    if (ssl_ != nullptr) {
      ERR_clear_error();
      HoldSigpipe hold;
      // After a wait the loop repeats the call with the same data and length, as OpenSSL requires
      // for an unfinished write. The cap keeps the length within an int.
      int n = SSL_write(ssl_, out.data() + off,
                        static_cast<int>(std::min<size_t>(out.size() - off, 1 << 30)));
      if (n > 0) {
        off += static_cast<size_t>(n);
      } else if (!WaitTLS(n, "write", dl, err)) {
        broken = true;
        return false;
      }
      continue;
    }
    ssize_t n = send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFd(fd_, POLLOUT, dl, err)) {
        // Part of the command may already be sent, so the connection cannot carry another one.
        broken = true;
        return false;
      }
      continue;
    }
    *err = std::string("redis: write: ") + std::strerror(errno);
    broken = true;
    return false;
  }
  return true;
}

// Adds at least one byte to `buf_` or fails and marks the connection broken. It may reset `pos_`
// to 0, so callers must read `pos_` again after each call.
bool Connection::Fill(const Deadline& dl, std::string* err) {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  char tmp[16384];
  while (ssl_ != nullptr) {
    ERR_clear_error();
    HoldSigpipe hold;  // a read may write (a TLS 1.3 key update)
    int n = SSL_read(ssl_, tmp, sizeof tmp);
    if (n > 0) {
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
    if (!WaitTLS(n, "read", dl, err)) {
      broken = true;
      return false;
    }
  }
  for (;;) {
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) {
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) {
      *err = "EOF";
      broken = true;
      return false;
    }
    if (errno != EAGAIN && errno != EINTR) {
      *err = std::string("redis: read: ") + std::strerror(errno);
      broken = true;
      return false;
    }
    // A deadline that runs out here also breaks the connection: the late reply could otherwise be
    // read as the answer to the next command.
    if (!waitFd(fd_, POLLIN, dl, err)) {
      broken = true;
      return false;
    }
  }
}

// Returns the line without its CRLF. An ending split across two reads is still found, because the
// search starts again at `pos_` after each Fill.
bool Connection::ReadLine(std::string* line, const Deadline& dl, std::string* err) {
  for (;;) {
    size_t end = buf_.find("\r\n", pos_);
    if (end != std::string::npos) {
      line->assign(buf_, pos_, end - pos_);
      pos_ = end + 2;
      return true;
    }
    if (!Fill(dl, err)) return false;
  }
}

bool Connection::Read(Reply* out, const Deadline& dl, std::string* err) { return ReadReply(out, dl, err, 0); }

// Reads one complete reply, with array elements read recursively. An error reply still returns
// true with type kError, so callers can tell a server's refusal from a failed connection.
bool Connection::ReadReply(Reply* out, const Deadline& dl, std::string* err, int depth) {
  std::string line;
  if (!ReadLine(&line, dl, err)) return false;
  // After malformed input the start of the next reply is unknown, so the connection is given up.
  auto bad = [&] {
    *err = "redis: protocol error: " + line.substr(0, 64);
    broken = true;
    return false;
  };
  if (line.empty() || depth > kMaxDepth) return bad();
  char* endp = nullptr;
  switch (line[0]) {
    case '+':
      out->type = Reply::Type::kStatus;
      out->str = line.substr(1);
      return true;
    case '-':
      out->type = Reply::Type::kError;
      out->str = line.substr(1);
      return true;
    case ':':
      out->type = Reply::Type::kInt;
      out->i = std::strtoll(line.c_str() + 1, &endp, 10);
      return true;
    case '$': {
      int64_t n = std::strtoll(line.c_str() + 1, &endp, 10);
      // A negative length, as in "$-1", means nil, which differs from the empty string "$0".
      if (n < 0) {
        out->type = Reply::Type::kNil;
        return true;
      }
      if (n > kMaxBulk) return bad();
      // The two extra bytes are the closing CRLF: "$3\r\nfoo\r\n" needs five bytes after its first
      // line, of which three are kept and five consumed.
      while (buf_.size() - pos_ < static_cast<size_t>(n) + 2) {
        if (!Fill(dl, err)) return false;
      }
      out->type = Reply::Type::kBulk;
      out->str.assign(buf_, pos_, static_cast<size_t>(n));
      pos_ += static_cast<size_t>(n) + 2;
      return true;
    }
    case '*': {
      int64_t n = std::strtoll(line.c_str() + 1, &endp, 10);
      if (n < 0) {
        out->type = Reply::Type::kNil;
        return true;
      }
      // Caps an array at 16,777,216 elements before the resize allocates them.
      if (n > (int64_t{1} << 24)) return bad();
      out->type = Reply::Type::kArray;
      out->elems.resize(static_cast<size_t>(n));
      for (Reply& e : out->elems) {
        if (!ReadReply(&e, dl, err, depth + 1)) return false;
      }
      return true;
    }
    default:
      return bad();
  }
}

// Wakes a Read waiting in another thread. The descriptor stays open until the destructor, so its
// number cannot be reused while that thread still works with it.
void Connection::Shutdown() { shutdown(fd_, SHUT_RDWR); }

bool Client::Do(const std::vector<std::string>& cmd, const Deadline& dl, Reply* out, std::string* err) {
  std::unique_ptr<Connection> c;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      *err = "redis: client is closed";
      return false;
    }
    if (!idle_.empty()) {
      c = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (c == nullptr) {
    c = Connection::Open(cfg_, dl, err);
    if (c == nullptr) return false;
  }
  bool ok = c->Send({cmd}, dl, err) && c->Read(out, dl, err);
  // A refused command fails the call but leaves the stream in step, so the connection can still be
  // reused.
  if (ok && out->type == Reply::Type::kError) {
    *err = out->str;
    ok = false;
  }
  if (!c->broken) {
    std::lock_guard lock(mu_);
    // If the client was closed meanwhile or the list is full, `c` keeps the connection and closes
    // it on return.
    if (!closed_ && idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
  }
  return ok;
}

std::string Client::Close() {
  // Declared before the lock so that it is destroyed after the unlock, which closes the
  // connections without holding the mutex. Commands already running finish, and Do then drops
  // their connections.
  std::vector<std::unique_ptr<Connection>> idle;
  std::lock_guard lock(mu_);
  if (closed_) return "redis: client is closed";
  closed_ = true;
  idle.swap(idle_);
  return "";
}

bool Client::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace vorn::stdlib::redis
