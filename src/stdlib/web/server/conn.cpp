/*
 * Wraps one socket descriptor with reads, writes and waits bounded by a steady-clock deadline.
 * Reads drain `pending` before touching the socket, so bytes taken too early by a parser keep
 * their place in the stream, and the readability wait honours the same buffer. Both directions try
 * a non-blocking call first and enter poll only when it cannot proceed. Failures come back as text
 * in *err, where a time-out is spelled "i/o timeout". The destructor closes the descriptor; the
 * shutdown calls leave it open.
 */
#include "stdlib/web/server/conn.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vorn::stdlib::web {

namespace {

// Milliseconds left until `deadline`, -1 for none, at least 0.
int msLeft(Clock::time_point deadline) {
  // A default-constructed time point stands for no deadline, which poll takes as -1. A deadline
  // already past clamps to 0, so poll still looks once without blocking, and the upper clamp keeps
  // the count within an int.
  if (deadline == Clock::time_point()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
}

// Bytes sent but not yet acknowledged by the peer: while this shrinks, the peer is
// reading, however slowly.
int sendQueue(int fd) {
  int q = 0;
  if (::ioctl(fd, SIOCOUTQ, &q) != 0) return 0;
  return q;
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
    // MSG_DONTWAIT keeps recv from blocking, so the deadline is enforced by the poll below alone.
    // EAGAIN and EINTR both go on to that poll.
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
    // A failure part-way leaves the bytes already read in `buf`; they are not put back into
    // `pending`, so the call cannot simply be repeated.
    if (got < 0) return false;
    have += static_cast<size_t>(got);
  }
  return true;
}

bool Conn::WriteAll(std::string_view data, Clock::time_point deadline, std::string* err,
                    std::chrono::milliseconds stall) {
  return WriteAll(data, {}, deadline, err, stall);
}

bool Conn::WriteAll(std::string_view head, std::string_view body, Clock::time_point deadline,
                    std::string* err, std::chrono::milliseconds stall) {
  // What the kernel still held for the peer when it last took some, and when that was.
  int queued = -1;
  Clock::time_point taken;
  while (!head.empty() || !body.empty()) {
    iovec iov[2];
    int n = 0;
    if (!head.empty()) iov[n++] = {const_cast<char*>(head.data()), head.size()};
    if (!body.empty()) iov[n++] = {const_cast<char*>(body.data()), body.size()};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<size_t>(n);
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // could end the process.
    ssize_t put = ::sendmsg(fd_, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put > 0) {
      auto k = static_cast<size_t>(put);
      // One send can end inside either part. With a head of 100 bytes, a body of 500 and k = 130,
      // the head loses 100 and the body 30.
      size_t h = std::min(k, head.size());
      head.remove_prefix(h);
      body.remove_prefix(k - h);
      continue;
    }
    if (put < 0 && errno != EAGAIN && errno != EINTR) {
      *err = std::strerror(errno);
      return false;
    }
    if (stall.count() > 0 && queued < 0) {
      queued = sendQueue(fd_);
      taken = Clock::now();
    }
    while (true) {
      int wait = msLeft(deadline);
      // Without a stall limit the wait is one poll; with one, the peer's progress is
      // looked at every second.
      if (stall.count() > 0) wait = wait < 0 ? 1000 : std::min(wait, 1000);
      pollfd p{fd_, POLLOUT, 0};
      int r = ::poll(&p, 1, wait);
      // Poll also returns above zero for a broken socket; the next sendmsg then reports the actual
      // error.
      if (r > 0) break;
      if (r < 0) {
        if (errno == EINTR) continue;
        *err = std::strerror(errno);
        return false;
      }
      Clock::time_point now = Clock::now();
      // A wait cut to one second may run out before the deadline, so the clock decides here, not
      // poll's result.
      if (deadline != Clock::time_point() && now >= deadline) {
        *err = "i/o timeout";
        return false;
      }
      if (stall.count() <= 0) continue;
      int q = sendQueue(fd_);
      if (q < queued) {
        queued = q;
        taken = now;
      } else if (now - taken >= stall) {
        *err = "i/o timeout";
        return false;
      }
    }
  }
  return true;
}

bool Conn::WaitReadable(int wake, Clock::time_point deadline) {
  // Poll cannot see bytes already taken off the socket, so waiting here could block while input is
  // at hand.
  if (!pending.empty()) return true;
  while (true) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
    int r = ::poll(p, 2, msLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    // The wake event is tested first, so it wins even when input arrived at the same moment.
    if (p[1].revents != 0) return false;
    return p[0].revents != 0;
  }
}

bool Conn::PeerClosed() {
  pollfd p{fd_, POLLRDHUP, 0};
  // POLLHUP and POLLERR are reported whether requested or not; POLLRDHUP has to be asked for.
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Ends both directions but keeps the descriptor, so its number cannot be reused while another
// thread is still blocked on it.
void Conn::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

void Conn::Linger(Clock::time_point deadline, size_t limit) {
  ::shutdown(fd_, SHUT_WR);
  char buf[16384];
  std::string err;
  // The limit is tested before each read, so the total may pass it by up to one buffer: with a
  // limit of 20000, two full reads discard 32768 bytes.
  for (size_t got = 0; got < limit;) {
    long n = ReadSome(buf, sizeof buf, deadline, &err);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
}

}  // namespace vorn::stdlib::web
