#include "stdlib/net/sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "netsafe/netsafe.h"
#include "runtime/quote.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/secrets.h"

namespace vorn::stdlib::net {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kMaxWholeSeconds = 9223372036;
// The largest double below 2^63.
constexpr double kMaxNanos = 9223372036854774784.0;
constexpr int64_t kReadDefault = 4096;
constexpr int64_t kReadMax = 1048575;
constexpr size_t kReadAllCap = 33554432;
// Blocked waits look at the closed flag and the current deadline this often, so a
// deadline changed by another task governs a wait already in progress.
constexpr int kPollSliceMs = 50;
// Dial timeouts beyond a century are cut there, so the deadline cannot overflow.
constexpr std::chrono::nanoseconds kMaxDialWait = std::chrono::hours(24 * 365 * 100);
constexpr const char* kClosedText = "use of closed network connection";
constexpr const char* kTimeoutText = "i/o timeout";

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Now plus a span, saturated instead of overflowing for spans of centuries.
int64_t deadlineAfter(int64_t span) {
  int64_t now = nowNs();
  return span > INT64_MAX - now ? INT64_MAX : now + span;
}

std::string sysText(int e) { return std::strerror(e); }

// The address text of a socket address: "ip:port", "[v6]:port", or a Unix path.
std::string addrText(const sockaddr_storage& ss, socklen_t len) {
  if (ss.ss_family == AF_UNIX) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(&ss);
    size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    return std::string(un->sun_path, strnlen(un->sun_path, n));
  }
  auto ip = netsafe::IPOfSockaddr(reinterpret_cast<const sockaddr*>(&ss));
  if (!ip) return "";
  int port = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port)
                                     : ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return netsafe::JoinHostPort(ip->String(), std::to_string(port));
}

std::string localText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return addrText(ss, len);
}

std::string remoteText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return addrText(ss, len);
}

// A socket shared by the builtins of one object. `close` takes no lock of the object:
// it marks the socket closed and shuts it down, which wakes every blocked wait; the
// descriptor itself is closed once the last operation in flight has left.
class Sock {
 public:
  explicit Sock(int fd) : fd_(fd) {}
  ~Sock() {
    if (!fdClosed_) ::close(fd_);
  }

  // Enters an operation; false once the socket is closed.
  bool Enter() {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return false;
    ++users_;
    return true;
  }
  void Leave() {
    std::lock_guard<std::mutex> l(mu_);
    if (--users_ == 0 && closed_ && !fdClosed_) {
      ::close(fd_);
      fdClosed_ = true;
    }
  }
  // False when it was closed already.
  bool Close() {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return false;
    closed_ = true;
    closedFlag_.store(true);
    ::shutdown(fd_, SHUT_RDWR);
    if (users_ == 0) {
      ::close(fd_);
      fdClosed_ = true;
    }
    return true;
  }
  bool Closed() const { return closedFlag_.load(); }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::mutex mu_;
  int users_ = 0;          // guarded by mu_
  bool closed_ = false;    // guarded by mu_
  bool fdClosed_ = false;  // guarded by mu_
  std::atomic<bool> closedFlag_{false};
};

// Holds an operation's place on the socket for its whole run.
class InFlight {
 public:
  explicit InFlight(Sock* s) : s_(s), ok_(s->Enter()) {}
  ~InFlight() {
    if (ok_) s_->Leave();
  }
  bool ok() const { return ok_; }

 private:
  Sock* s_;
  bool ok_;
};

enum class Wait { kReady, kTimeout, kClosed, kError };

// Waits until the socket is ready for `events`, the deadline (0: none) passes or the
// socket is closed. The deadline is reread at every slice.
Wait waitReady(const Sock& s, short events, const std::atomic<int64_t>& deadline, int* err) {
  for (;;) {
    if (s.Closed()) return Wait::kClosed;
    int64_t dl = deadline.load();
    int slice = kPollSliceMs;
    if (dl != 0) {
      int64_t left = dl - nowNs();
      if (left <= 0) return Wait::kTimeout;
      slice = static_cast<int>(std::min<int64_t>(slice, (left + 999999) / 1000000));
    }
    pollfd p{s.fd(), events, 0};
    int n = ::poll(&p, 1, slice);
    if (n < 0 && errno != EINTR) {
      *err = errno;
      return Wait::kError;
    }
    if (n > 0) return Wait::kReady;
  }
}

struct ConnState {
  explicit ConnState(int fd) : sock(fd) {}
  Sock sock;
  std::mutex readMu;
  std::mutex writeMu;
  std::mutex deadlineMu;
  int64_t readDeadline = 0;   // guarded by deadlineMu
  int64_t writeDeadline = 0;  // guarded by deadlineMu
  uint64_t readVersion = 0;   // guarded by deadlineMu
  uint64_t writeVersion = 0;  // guarded by deadlineMu
  // The deadlines in force on the socket, read by blocked waits.
  std::atomic<int64_t> platRead{0};
  std::atomic<int64_t> platWrite{0};

  // A platform deadline change fails only on a closed socket.
  bool setPlatform(std::atomic<int64_t>* which, int64_t dl, std::string* err) {
    if (sock.Closed()) {
      *err = kClosedText;
      return false;
    }
    which->store(dl);
    return true;
  }
  bool setRead(int64_t dl, std::string* err) {
    std::lock_guard<std::mutex> l(deadlineMu);
    if (!setPlatform(&platRead, dl, err)) return false;
    readDeadline = dl;
    ++readVersion;
    return true;
  }
  bool setWrite(int64_t dl, std::string* err) {
    std::lock_guard<std::mutex> l(deadlineMu);
    if (!setPlatform(&platWrite, dl, err)) return false;
    writeDeadline = dl;
    ++writeVersion;
    return true;
  }
  bool setBoth(int64_t dl, std::string* err) {
    std::lock_guard<std::mutex> l(deadlineMu);
    if (!setPlatform(&platRead, dl, err)) return false;
    platWrite.store(dl);
    readDeadline = writeDeadline = dl;
    ++readVersion;
    ++writeVersion;
    return true;
  }
  // The temporary deadline of a timed operation: installed without being stored.
  bool temporary(bool read, int64_t dl, int64_t* prev, uint64_t* version, std::string* err) {
    std::lock_guard<std::mutex> l(deadlineMu);
    if (!setPlatform(read ? &platRead : &platWrite, dl, err)) return false;
    *prev = read ? readDeadline : writeDeadline;
    uint64_t& v = read ? readVersion : writeVersion;
    *version = ++v;
    return true;
  }
  // Puts the stored deadline back unless another change came after the temporary one.
  bool restore(bool read, int64_t prev, uint64_t version, std::string* err) {
    std::lock_guard<std::mutex> l(deadlineMu);
    uint64_t& v = read ? readVersion : writeVersion;
    if (v != version) return true;
    if (!setPlatform(read ? &platRead : &platWrite, prev, err)) return false;
    (read ? readDeadline : writeDeadline) = prev;
    ++v;
    return true;
  }
};

enum class IO { kOk, kEof, kTimeout, kError };

// waitReady as the outcome of a read or write: kOk when ready, else the failure.
IO awaitIO(const Sock& s, short events, const std::atomic<int64_t>& deadline, std::string* err) {
  int e = 0;
  switch (waitReady(s, events, deadline, &e)) {
    case Wait::kReady:
      return IO::kOk;
    case Wait::kTimeout:
      *err = kTimeoutText;
      return IO::kTimeout;
    case Wait::kClosed:
      *err = kClosedText;
      return IO::kError;
    case Wait::kError:
      *err = sysText(e);
      return IO::kError;
  }
  return IO::kError;
}

// One platform read of at most `size` bytes into *out (readMu held by the caller).
IO readOnce(ConnState* c, size_t size, std::string* out, std::string* err) {
  InFlight f(&c->sock);
  if (!f.ok()) {
    *err = kClosedText;
    return IO::kError;
  }
  out->resize(size);
  for (;;) {
    if (c->sock.Closed()) {
      *err = kClosedText;
      return IO::kError;
    }
    ssize_t n = ::recv(c->sock.fd(), out->data(), size, MSG_DONTWAIT);
    if (n > 0) {
      out->resize(static_cast<size_t>(n));
      return IO::kOk;
    }
    if (n == 0) {
      out->clear();
      if (c->sock.Closed()) {
        *err = kClosedText;
        return IO::kError;
      }
      return IO::kEof;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      *err = sysText(errno);
      return IO::kError;
    }
    IO w = awaitIO(c->sock, POLLIN, c->platRead, err);
    if (w != IO::kOk) return w;
  }
}

// Reads to the end of the stream, stopping once more than the cap has arrived;
// *over tells that the cap was passed.
IO readAll(ConnState* c, std::string* out, bool* over, std::string* err) {
  *over = false;
  out->clear();
  std::string chunk;
  for (;;) {
    size_t want = std::min<size_t>(65536, kReadAllCap + 1 - out->size());
    IO r = readOnce(c, want, &chunk, err);
    if (r == IO::kEof) return IO::kOk;
    if (r != IO::kOk) {
      out->clear();
      return r;
    }
    out->append(chunk);
    if (out->size() > kReadAllCap) {
      out->clear();
      *over = true;
      return IO::kOk;
    }
  }
}

IO writeAll(ConnState* c, std::string_view data, std::string* err) {
  InFlight f(&c->sock);
  if (!f.ok()) {
    *err = kClosedText;
    return IO::kError;
  }
  // An empty str still makes one send: on a datagram socket it is an empty datagram.
  size_t done = 0;
  for (;;) {
    if (c->sock.Closed()) {
      *err = kClosedText;
      return IO::kError;
    }
    ssize_t n = ::send(c->sock.fd(), data.data() + done, data.size() - done,
                       MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      if (done >= data.size()) return IO::kOk;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      *err = sysText(errno);
      return IO::kError;
    }
    IO w = awaitIO(c->sock, POLLOUT, c->platWrite, err);
    if (w != IO::kOk) return w;
  }
}

Value sockErr(std::string_view msg) { return errRes(msg, "socket"); }

void member(const Value& m, std::string_view prefix, const char* name, int arity,
            runtime::Builtin fn) {
  m.AsMap()->Set(name, runtime::MakeBuiltin(std::string(prefix) + name, arity, std::move(fn)));
}

// Seconds from the arguments, as a deadline from now.
bool deadlineArg(Args a, const char* name, int64_t* dl, std::string* err) {
  int64_t ns = 0;
  if (!socketDeadlineDuration(a, name, &ns, err)) return false;
  *dl = deadlineAfter(ns);
  return true;
}

// The shared frame of the timed members: the temporary deadline around one operation.
template <typename Op>
Outcome timed(ConnState* c, bool read, int64_t dl, Op op) {
  std::lock_guard<std::mutex> l(read ? c->readMu : c->writeMu);
  int64_t prev = 0;
  uint64_t version = 0;
  std::string err;
  if (!c->temporary(read, dl, &prev, &version, &err)) return sockErr(err);
  std::string opErr;
  Outcome result = op(&opErr);
  std::string restoreErr;
  bool restored = c->restore(read, prev, version, &restoreErr);
  if (!opErr.empty()) return sockErr(opErr);
  if (!restored) return sockErr(restoreErr);
  return result;
}

int64_t readSize(Args a) {
  if (a.empty()) return kReadDefault;
  int64_t n = 0;
  std::string e;
  if (!runtime::AsInt(a[0], &n, &e) || n < 1 || n > kReadMax) return kReadDefault;
  return n;
}

}  // namespace

bool socketDeadlineDuration(Args args, std::string_view member, int64_t* ns, std::string* err) {
  std::string name(member);
  if (args.size() != 1) {
    *err = "conn." + name + " requires one positive number of seconds";
    return false;
  }
  const Value& v = args[0];
  if (v.IsFloat()) {
    double f = v.F();
    if (f <= 0) {
      *err = "conn." + name + " requires a positive number of seconds";
      return false;
    }
    double p = f * 1e9;
    if (std::isnan(f) || std::isinf(f) || std::isinf(p) || p < 1 || p > kMaxNanos) {
      *err = "conn." + name + " requires positive number seconds";
      return false;
    }
    *ns = static_cast<int64_t>(p);
    return true;
  }
  int64_t i = 0;
  std::string e;
  if (!runtime::AsInt(v, &i, &e) || i <= 0) {
    *err = "conn." + name + " requires a positive number of seconds";
    return false;
  }
  if (i > kMaxWholeSeconds) {
    *err = "conn." + name + " duration is too large";
    return false;
  }
  *ns = i * 1000000000;
  return true;
}

Value wrapConn(int fd) {
  auto c = std::make_shared<ConnState>(fd);
  Value m = runtime::NewMap();
  m.AsMap()->Set("remote", runtime::Str(remoteText(fd)));
  m.AsMap()->Set("local", runtime::Str(localText(fd)));
  const char* p = "conn.";
  member(m, p, "read", 1, [c](Args a) -> Outcome {
    int64_t size = readSize(a);
    std::string out;
    std::string err;
    IO r;
    {
      std::lock_guard<std::mutex> l(c->readMu);
      r = readOnce(c.get(), static_cast<size_t>(size), &out, &err);
    }
    if (r == IO::kTimeout) return sockErr("timeout");
    if (r == IO::kError) return sockErr(err);
    return runtime::Ok(runtime::Str(out));
  });
  member(m, p, "read_all", 0, [c](Args) -> Outcome {
    std::string out;
    std::string err;
    bool over = false;
    IO r;
    {
      std::lock_guard<std::mutex> l(c->readMu);
      r = readAll(c.get(), &out, &over, &err);
    }
    if (r != IO::kOk) return sockErr(err);
    if (over) return sockErr("conn.read_all exceeded 32MB limit");
    return runtime::Ok(runtime::Str(out));
  });
  member(m, p, "read_all_timeout", 1, [c](Args a) -> Outcome {
    int64_t dl = 0;
    std::string err;
    if (!deadlineArg(a, "read_all_timeout", &dl, &err)) return sockErr(err);
    return timed(c.get(), true, dl, [&](std::string* opErr) -> Outcome {
      std::string out;
      bool over = false;
      IO r = readAll(c.get(), &out, &over, opErr);
      if (r == IO::kTimeout) *opErr = "timeout";
      if (r != IO::kOk) return Value();
      if (over) *opErr = "conn.read_all_timeout exceeded 32MB limit";
      return runtime::Ok(runtime::Str(out));
    });
  });
  member(m, p, "write", 1, [c](Args a) -> Outcome {
    if (a.empty()) return sockErr("conn.write(data)");
    if (holdsSecret(a[0])) return secretAsData("socket");
    std::string data = a[0].String();
    std::string err;
    IO r;
    {
      std::lock_guard<std::mutex> l(c->writeMu);
      r = writeAll(c.get(), data, &err);
    }
    if (r != IO::kOk) return sockErr(err);
    return runtime::Ok(runtime::Int(static_cast<int64_t>(data.size())));
  });
  member(m, p, "write_timeout", 2, [c](Args a) -> Outcome {
    if (a.size() < 2) return sockErr("conn.write_timeout(data, seconds)");
    if (holdsSecret(a[0])) return secretAsData("socket");
    int64_t dl = 0;
    std::string err;
    if (!deadlineArg(a.subspan(1), "write_timeout", &dl, &err)) return sockErr(err);
    std::string data = a[0].String();
    return timed(c.get(), false, dl, [&](std::string* opErr) -> Outcome {
      IO r = writeAll(c.get(), data, opErr);
      if (r == IO::kTimeout) *opErr = "timeout";
      return runtime::Ok(runtime::Int(static_cast<int64_t>(data.size())));
    });
  });
  member(m, p, "close", 0, [c](Args) -> Outcome {
    if (!c->sock.Close()) return sockErr(kClosedText);
    return runtime::Ok(runtime::Unit());
  });
  auto setter = [&](const char* name, bool (ConnState::*set)(int64_t, std::string*)) {
    member(m, p, name, 1, [c, name, set](Args a) -> Outcome {
      int64_t dl = 0;
      std::string err;
      if (!deadlineArg(a, name, &dl, &err)) return sockErr(err);
      if (!((*c).*set)(dl, &err)) return sockErr(err);
      return runtime::Ok(runtime::Unit());
    });
  };
  auto clearer = [&](const char* name, bool (ConnState::*set)(int64_t, std::string*)) {
    member(m, p, name, 0, [c, set](Args) -> Outcome {
      std::string err;
      if (!((*c).*set)(0, &err)) return sockErr(err);
      return runtime::Ok(runtime::Unit());
    });
  };
  setter("set_deadline", &ConnState::setBoth);
  setter("set_read_deadline", &ConnState::setRead);
  clearer("clear_read_deadline", &ConnState::setRead);
  setter("set_write_deadline", &ConnState::setWrite);
  clearer("clear_write_deadline", &ConnState::setWrite);
  member(m, p, "read_timeout", 2, [c](Args a) -> Outcome {
    if (a.size() < 2) return sockErr("conn.read_timeout(size, seconds)");
    int64_t size = 0;
    std::string err;
    if (!runtime::AsInt(a[0], &size, &err) || size < 1 || size > kReadMax) {
      return sockErr("conn.read_timeout: size must be a positive integer under 1MB");
    }
    int64_t dl = 0;
    if (!deadlineArg(a.subspan(1), "read_timeout", &dl, &err)) return sockErr(err);
    return timed(c.get(), true, dl, [&](std::string* opErr) -> Outcome {
      std::string out;
      IO r = readOnce(c.get(), static_cast<size_t>(size), &out, opErr);
      if (r == IO::kTimeout) *opErr = "timeout";
      if (r == IO::kEof) opErr->clear();
      return runtime::Ok(runtime::Str(out));
    });
  });
  return m;
}

Value wrapListener(int fd) {
  auto s = std::make_shared<Sock>(fd);
  Value m = runtime::NewMap();
  m.AsMap()->Set("addr", runtime::Str(localText(fd)));
  const char* p = "listener.";
  member(m, p, "accept", 0, [s](Args) -> Outcome {
    InFlight f(s.get());
    if (!f.ok()) return sockErr(kClosedText);
    std::atomic<int64_t> none{0};
    for (;;) {
      int nfd = ::accept4(s->fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (nfd >= 0) return runtime::Ok(wrapConn(nfd));
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (s->Closed()) return sockErr(kClosedText);
      if (errno != EAGAIN && errno != EWOULDBLOCK) return sockErr(sysText(errno));
      int e = 0;
      Wait w = waitReady(*s, POLLIN, none, &e);
      if (w == Wait::kClosed) return sockErr(kClosedText);
      if (w == Wait::kError) return sockErr(sysText(e));
    }
  });
  member(m, p, "close", 0, [s](Args) -> Outcome {
    if (!s->Close()) return sockErr(kClosedText);
    return runtime::Ok(runtime::Unit());
  });
  return m;
}

namespace {

struct NetKind {
  int type = SOCK_STREAM;
  int family = AF_UNSPEC;  // AF_UNIX for Unix-domain networks
  bool ok = false;
};

NetKind netKind(std::string_view n) {
  NetKind k;
  k.ok = true;
  if (n == "tcp") return k;
  if (n == "tcp4" || n == "tcp6") {
    k.family = n.back() == '4' ? AF_INET : AF_INET6;
    return k;
  }
  k.type = SOCK_DGRAM;
  if (n == "udp") return k;
  if (n == "udp4" || n == "udp6") {
    k.family = n.back() == '4' ? AF_INET : AF_INET6;
    return k;
  }
  k.family = AF_UNIX;
  if (n == "unix") {
    k.type = SOCK_STREAM;
  } else if (n == "unixgram") {
    k.type = SOCK_DGRAM;
  } else if (n == "unixpacket") {
    k.type = SOCK_SEQPACKET;
  } else {
    k.ok = false;
  }
  return k;
}

bool unixAddr(std::string_view path, sockaddr_storage* ss, socklen_t* len, std::string* err) {
  auto* un = reinterpret_cast<sockaddr_un*>(ss);
  if (path.empty() || path.size() >= sizeof un->sun_path) {
    *err = "invalid Unix socket path " + runtime::QuoteString(path);
    return false;
  }
  un->sun_family = AF_UNIX;
  std::memcpy(un->sun_path, path.data(), path.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

bool portNumber(std::string_view port, uint16_t* out) {
  if (port.empty() || port.size() > 5) return false;
  int v = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  if (v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

socklen_t ipAddr(const netsafe::IP& ip, uint16_t port, sockaddr_storage* ss) {
  if (ip.v4) {
    auto* sa = reinterpret_cast<sockaddr_in*>(ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    std::memcpy(&sa->sin_addr, ip.b.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(ss);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(port);
  std::memcpy(&sa->sin6_addr, ip.b.data(), 16);
  return sizeof(sockaddr_in6);
}

void keepAlive(int fd) {
  int on = 1;
  int secs = 30;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// One connection attempt, bounded by the deadline and the context.
int connectTo(const NetKind& k, const sockaddr_storage& ss, socklen_t len, Clock::time_point dl,
              const runtime::Context* ctx, const std::string& where, std::string* err) {
  int fd = ::socket(ss.ss_family, k.type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = "dial " + where + ": " + sysText(errno);
    return -1;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) {
      *err = "dial " + where + ": " + sysText(errno);
      ::close(fd);
      return -1;
    }
    for (;;) {
      if (ctx != nullptr && ctx->Done()) {
        *err = "dial " + where + ": " + ctx->Err();
        ::close(fd);
        return -1;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(dl - Clock::now());
      if (left.count() <= 0) {
        *err = "dial " + where + ": " + kTimeoutText;
        ::close(fd);
        return -1;
      }
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), kPollSliceMs)));
      if (n > 0) break;
    }
    int soErr = 0;
    socklen_t sl = sizeof soErr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &sl);
    if (soErr != 0) {
      *err = "dial " + where + ": " + sysText(soErr);
      ::close(fd);
      return -1;
    }
  }
  if (k.type == SOCK_STREAM) keepAlive(fd);
  return fd;
}

}  // namespace

int dialGuarded(std::string_view network, std::string_view address,
                std::chrono::nanoseconds timeout, const runtime::Context* ctx, std::string* err) {
  if (timeout.count() <= 0) timeout = std::chrono::seconds(30);
  std::string host;
  std::string port;
  if (!netsafe::SplitHostPort(address, &host, &port)) {
    host = std::string(address);
    port.clear();
  }
  std::string e;
  std::vector<netsafe::IP> addrs = netsafe::VettedAddresses(host, &e);
  if (addrs.empty()) {
    *err = e.empty() ? "no safe addresses for " + host : e;
    return -1;
  }
  // Only TCP and UDP go out: a Unix socket is a local service the guard cannot judge,
  // whatever the private-network override says.
  NetKind k = netKind(network);
  if (!k.ok || k.family == AF_UNIX) {
    *err = "dial " + std::string(network) + ": unknown network " + std::string(network);
    return -1;
  }
  uint16_t portNum = 0;
  if (!portNumber(port, &portNum)) {
    *err = "dial " + std::string(network) + " " + std::string(address) + ": invalid port " +
           runtime::QuoteString(port);
    return -1;
  }
  std::string last;
  for (const netsafe::IP& ip : addrs) {
    if ((k.family == AF_INET && !ip.v4) || (k.family == AF_INET6 && ip.v4)) continue;
    sockaddr_storage ss{};
    socklen_t len = ipAddr(ip, portNum, &ss);
    std::string where = std::string(network) + " " +
                        (ip.v4 ? ip.String() : "[" + ip.String() + "]") + ":" + port;
    auto dl = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                 std::min<std::chrono::nanoseconds>(timeout, kMaxDialWait));
    int fd = connectTo(k, ss, len, dl, ctx, where, &last);
    if (fd >= 0) return fd;
    if (ctx != nullptr && ctx->Done()) break;
  }
  *err = last.empty() ? "dial " + std::string(network) + " " + std::string(address) +
                            ": no suitable address found"
                      : last;
  return -1;
}

int listenOn(std::string_view network, std::string_view address, std::string* err) {
  NetKind k = netKind(network);
  std::string where = "listen " + std::string(network) + " " + std::string(address) + ": ";
  if (!k.ok || k.type == SOCK_DGRAM) {
    *err = where + "unsupported network " + std::string(network);
    return -1;
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (k.family == AF_UNIX) {
    if (!unixAddr(address, &ss, &len, err)) return -1;
  } else {
    std::string host;
    std::string port;
    uint16_t portNum = 0;
    if (!netsafe::SplitHostPort(address, &host, &port) || !portNumber(port, &portNum)) {
      *err = where + "address must be host:port with a numeric port";
      return -1;
    }
    if (host.empty()) {
      netsafe::IP any;
      any.v4 = k.family != AF_INET6;
      len = ipAddr(any, portNum, &ss);
    } else {
      std::vector<netsafe::IP> ips;
      std::string e;
      if (!netsafe::Resolve(host, &ips, &e)) {
        *err = where + e;
        return -1;
      }
      const netsafe::IP* pick = nullptr;
      for (const auto& ip : ips) {
        if ((k.family == AF_INET && !ip.v4) || (k.family == AF_INET6 && ip.v4)) continue;
        pick = &ip;
        break;
      }
      if (pick == nullptr) {
        *err = where + "no suitable address found";
        return -1;
      }
      len = ipAddr(*pick, portNum, &ss);
    }
  }
  int fd = ::socket(ss.ss_family, k.type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = where + sysText(errno);
    return -1;
  }
  int on = 1;
  if (ss.ss_family != AF_UNIX) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    *err = where + sysText(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

Outcome resolveList(Args a, std::string_view usage, std::string_view kind) {
  if (a.empty()) return errRes(usage, kind);
  std::vector<netsafe::IP> ips;
  std::string err;
  if (!netsafe::Resolve(a[0].String(), &ips, &err)) return errRes(err, kind);
  std::vector<Value> out;
  out.reserve(ips.size());
  for (const auto& ip : ips) out.push_back(runtime::Str(ip.String()));
  return runtime::Ok(runtime::List(std::move(out)));
}

}  // namespace vorn::stdlib::net
