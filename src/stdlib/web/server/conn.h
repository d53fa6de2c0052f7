// One accepted TCP connection as the server's threads use it: reads with deadlines
// (so a slow client cannot hold a thread forever), whole writes, and a shutdown that
// wakes a reader blocked on another thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vorn::stdlib::web {

using Clock = std::chrono::steady_clock;

class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Bytes that arrived ahead of what was parsed (the HTTP reader's leftovers) are read
  // first.
  std::string pending;
  // Reads some bytes before `deadline`; 0 at the end of the stream, -1 on failure or
  // time-out (*err then says which).
  long ReadSome(char* buf, size_t n, Clock::time_point deadline, std::string* err);
  // Reads exactly n bytes; false with "EOF" when the stream ended before the first,
  // "unexpected EOF" inside, or the failure.
  bool ReadFull(char* buf, size_t n, Clock::time_point deadline, std::string* err);
  // Writes everything; a zero deadline means no limit. With a non-zero `stall`, the
  // write also fails once the peer has taken nothing of what was sent for that long (a
  // client that stopped reading). False with the failure.
  bool WriteAll(std::string_view data, Clock::time_point deadline, std::string* err,
                std::chrono::milliseconds stall = {});
  // `head` then `body` in one go, without joining them first.
  bool WriteAll(std::string_view head, std::string_view body, Clock::time_point deadline,
                std::string* err, std::chrono::milliseconds stall = {});
  // Waits until the connection is readable or `wake` (an eventfd) fires or the deadline
  // passes; true only when the connection is readable.
  bool WaitReadable(int wake, Clock::time_point deadline);
  // Whether the peer has hung up or closed its sending side (without waiting).
  bool PeerClosed();
  void Shutdown();
  // Ends the sending side and discards what the peer still sends, until it closes, the
  // deadline passes or `limit` bytes went: closing with unread bytes would reset the
  // connection and could destroy the answer just sent before the peer reads it.
  void Linger(Clock::time_point deadline, size_t limit);
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace vorn::stdlib::web
