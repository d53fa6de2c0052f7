#include "stdlib/redis/resp.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace vorn::stdlib::redis {

namespace {

constexpr size_t kMaxIdle = 8;
constexpr int kMaxDepth = 64;
constexpr int64_t kMaxBulk = int64_t{512} << 20;

// Milliseconds to wait in one poll: at most 100 so an ended context is noticed; -2
// when the deadline has passed (with *err set).
int slice(const Deadline& dl, std::string* err) {
  if (dl.ctx != nullptr && dl.ctx->Done()) {
    *err = dl.ctx->Err();
    return -2;
  }
  if (dl.when == Deadline::Clock::time_point::max()) return 100;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(dl.when - Deadline::Clock::now()).count();
  if (ms <= 0) {
    *err = "redis: i/o timeout";
    return -2;
  }
  return ms > 100 ? 100 : static_cast<int>(ms);
}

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
  std::string addr = cfg.host + ":" + port;
  if (rc != 0) {
    *err = "dial tcp " + addr + ": lookup " + cfg.host + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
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
  auto readDB = [&](std::string_view text) {
    if (text.empty()) return true;
    int64_t n = 0;
    for (char c : text) {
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
  if (s == "rediss") {
    *err = "redis: TLS (rediss) is not supported by this build";
    return false;
  }
  if (s != "redis") {
    *err = "redis: invalid URL scheme: " + std::string(s);
    return false;
  }
  std::string_view path;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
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

Connection::~Connection() {
  if (fd_ >= 0) close(fd_);
}

std::unique_ptr<Connection> Connection::Open(const Config& cfg, const Deadline& dl, std::string* err) {
  int fd = connectFd(cfg, dl, err);
  if (fd < 0) return nullptr;
  auto c = std::unique_ptr<Connection>(new Connection());
  c->fd_ = fd;
  std::vector<std::vector<std::string>> setup;
  if (!cfg.password.empty()) {
    if (cfg.user.empty()) {
      setup.push_back({"AUTH", cfg.password});
    } else {
      setup.push_back({"AUTH", cfg.user, cfg.password});
    }
  }
  if (cfg.db != 0) setup.push_back({"SELECT", std::to_string(cfg.db)});
  if (setup.empty()) return c;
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
    ssize_t n = send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFd(fd_, POLLOUT, dl, err)) {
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

bool Connection::Fill(const Deadline& dl, std::string* err) {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  char tmp[16384];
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
    if (!waitFd(fd_, POLLIN, dl, err)) {
      broken = true;
      return false;
    }
  }
}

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

bool Connection::ReadReply(Reply* out, const Deadline& dl, std::string* err, int depth) {
  std::string line;
  if (!ReadLine(&line, dl, err)) return false;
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
      if (n < 0) {
        out->type = Reply::Type::kNil;
        return true;
      }
      if (n > kMaxBulk) return bad();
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
  if (ok && out->type == Reply::Type::kError) {
    *err = out->str;
    ok = false;
  }
  if (!c->broken) {
    std::lock_guard lock(mu_);
    if (!closed_ && idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
  }
  return ok;
}

std::string Client::Close() {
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
