#include "stdlib/web/server/conn.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vorn::stdlib::web {

namespace {

// Milliseconds left until `deadline`, -1 for none, at least 0.
int msLeft(Clock::time_point deadline) {
  if (deadline == Clock::time_point()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
}

}  // namespace

Conn::~Conn() { ::close(fd_); }

long Conn::ReadSome(char* buf, size_t n, Clock::time_point deadline, std::string* err) {
  if (!pending.empty()) {
    size_t k = std::min(n, pending.size());
    std::memcpy(buf, pending.data(), k);
    pending.erase(0, k);
    return static_cast<long>(k);
  }
  // Bytes are usually waiting already: try first, wait only when there are none.
  while (true) {
    ssize_t got = ::recv(fd_, buf, n, MSG_DONTWAIT);
    if (got >= 0) return got;
    if (errno != EINTR && errno != EAGAIN) {
      *err = std::strerror(errno);
      return -1;
    }
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, msLeft(deadline));
    if (r == 0) {
      *err = "i/o timeout";
      return -1;
    }
    if (r < 0 && errno != EINTR) {
      *err = std::strerror(errno);
      return -1;
    }
  }
}

bool Conn::ReadFull(char* buf, size_t n, Clock::time_point deadline, std::string* err) {
  size_t have = 0;
  while (have < n) {
    long got = ReadSome(buf + have, n - have, deadline, err);
    if (got == 0) {
      *err = have == 0 ? "EOF" : "unexpected EOF";
      return false;
    }
    if (got < 0) return false;
    have += static_cast<size_t>(got);
  }
  return true;
}

bool Conn::WriteAll(std::string_view data, Clock::time_point deadline, std::string* err) {
  while (!data.empty()) {
    ssize_t put = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put > 0) {
      data.remove_prefix(static_cast<size_t>(put));
      continue;
    }
    if (put < 0 && errno != EAGAIN && errno != EINTR) {
      *err = std::strerror(errno);
      return false;
    }
    pollfd p{fd_, POLLOUT, 0};
    int r = ::poll(&p, 1, msLeft(deadline));
    if (r == 0) {
      *err = "i/o timeout";
      return false;
    }
    if (r < 0 && errno != EINTR) {
      *err = std::strerror(errno);
      return false;
    }
  }
  return true;
}

bool Conn::WaitReadable(int wake, Clock::time_point deadline) {
  if (!pending.empty()) return true;
  while (true) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
    int r = ::poll(p, 2, msLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    if (p[1].revents != 0) return false;
    return p[0].revents != 0;
  }
}

bool Conn::PeerClosed() {
  pollfd p{fd_, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void Conn::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace vorn::stdlib::web
