// Channels: bounded first-in-first-out queues of script values with a close signal,
// the one synchronised object scripts share between tasks. A script sees a channel as
// a struct "channel" whose field "__ch" holds the `ChanObj` in a kind-14 value.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "runtime/value.h"

namespace vorn::runtime {

class SelectWaiter;

// The host side of one channel. One mutex guards the buffer, the queue of blocked
// senders and the set of selects waiting on the channel. The buffer grows on demand up
// to the capacity, so a huge capacity costs nothing until values arrive. With capacity
// 0 nothing is buffered: a sender waits in the sender queue until a receiver takes its
// value straight from it.
class ChanObj final : public Object {
 public:
  // What a non-blocking take found.
  enum class Take { kValue, kEmpty, kClosed };

  explicit ChanObj(int64_t capacity) : cap_(capacity < 0 ? 0 : capacity) {}

  int64_t Capacity() const { return cap_; }

  // Puts `v` (not copied) into the channel, waiting for room or, with capacity 0, for
  // a receiver. False when the channel is closed before the value is accepted, or when
  // the thread's context (CurrentContext) ends first (*cancelled is then set).
  bool Send(Value v, bool* cancelled);
  // Waits for a value; false once the channel is closed and drained, or when the
  // thread's context ends first (*cancelled is then set).
  bool Recv(Value* out, bool* cancelled);
  // Takes a value if one is ready (buffered, or held by a waiting sender) without
  // waiting; kClosed once the channel is closed and drained.
  Take TryTake(Value* out);
  // Idempotent. Waiting senders fail; receivers drain what is buffered.
  void Close();
  bool Closed() const;
  // True when a take would not wait: a value is ready or the channel is closed.
  bool Ready() const;

  void AddWaiter(SelectWaiter* w);
  void RemoveWaiter(SelectWaiter* w);  // removes one registration

 private:
  struct BlockedSender {
    Value v;
    enum { kWaiting, kDelivered, kRefused } state = kWaiting;
    std::condition_variable cv;
  };

  Take TakeLocked(Value* out);
  void SignalLocked();

  const int64_t cap_;
  mutable std::mutex mu_;
  std::condition_variable recv_cv_;
  std::deque<Value> buf_;
  std::deque<BlockedSender*> senders_;
  std::vector<SelectWaiter*> waiters_;
  bool closed_ = false;
};

// The script value of a new channel; a negative capacity means 0.
Value MakeChannel(int64_t capacity);

// Host operations behind the channel builtins. On failure each returns false (or -1)
// and sets *err to the message of the builtin's Err: "not a channel",
// "send on closed channel", "recv on closed channel", "select_recv: empty",
// "select_recv: timeout", "select_recv: all channels closed", or the error of the
// thread's context when it ended during the wait.
bool ChannelSend(const Value& ch, const Value& v, std::string* err);  // sends a deep copy
bool ChannelRecv(const Value& ch, Value* out, std::string* err);
// *got is false (and *out null) when nothing was ready or the channel is drained.
bool ChannelTryRecv(const Value& ch, Value* out, bool* got, std::string* err);
bool ChannelClose(const Value& ch, std::string* err);
// Receives from whichever channel delivers first, choosing uniformly at random among
// ready channels (and the expired timer). Returns the position in `chs` of the channel
// that delivered, or -1. A timeout of 0 or less waits without limit.
int64_t SelectRecv(std::span<const Value> chs, int64_t timeoutMs, Value* out,
                   std::string* err);

// The prelude's channel builtins, in registration order: channel, send, recv,
// try_recv, close, select_recv.
std::vector<std::pair<std::string, Value>> ChannelBuiltins();

}  // namespace vorn::runtime
