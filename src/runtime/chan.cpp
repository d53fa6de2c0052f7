/*
 * Moves script values between threads through a buffer and a line of blocked senders, both guarded
 * by the channel's mutex. A sender that finds no room queues a record on its own stack, and
 * whoever takes a value or closes the channel settles that record and wakes it. Receivers share
 * one condition variable, while a select registers a waiter with its channels, polls them and
 * sleeps until one signals. Blocking calls also hook into the thread's context so that its end
 * wakes them. The script builtins at the bottom unwrap the handle, call these operations and turn
 * failures into error values.
 */
#include "runtime/chan.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <random>

#include "runtime/env.h"
#include "runtime/errors.h"
#include "runtime/task.h"

namespace vorn::runtime {

// One select call waiting on several channels. Each channel it waits on holds a pointer
// to it and signals it, under the channel's lock, whenever a value becomes ready or the
// channel closes. Lock order is always channel, then waiter.
class SelectWaiter {
 public:
  // The flag keeps a signal that arrives before Wait is entered; a bare notify would be lost.
  void Signal() {
    std::lock_guard<std::mutex> lock(mu_);
    signaled_ = true;
    cv_.notify_one();
  }
  // Called before the channels are polled, so a signal sent after the poll is kept.
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    signaled_ = false;
  }
  // A null deadline waits without limit. It returns nothing, so after a signal or a timeout the
  // caller must poll the channels and the clock again.
  void Wait(const std::chrono::steady_clock::time_point* deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    if (deadline) {
      cv_.wait_until(lock, *deadline, [this] { return signaled_; });
    } else {
      cv_.wait(lock, [this] { return signaled_; });
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signaled_ = false;
};

// Wakes a wait of the calling thread when its context ends. Made before the channel's
// lock is taken and dropped after it is released, since the context runs the wake under
// a lock of its own and the wake takes the channel's.
class CancelWake {
 public:
  // AddWake gives id 0 and drops the callback when the context never ends or has already ended. No
  // wake comes in that case, so users must test Done() before they sleep.
  explicit CancelWake(std::function<void()> wake)
      : ctx_(CurrentContext()), id_(ctx_->AddWake(std::move(wake))) {}
  // The context runs its wakes under the lock RemoveWake takes, so once this returns the callback
  // is neither running nor able to start, and what it captured by reference may go away.
  ~CancelWake() { ctx_->RemoveWake(id_); }
  CancelWake(const CancelWake&) = delete;
  CancelWake& operator=(const CancelWake&) = delete;
  bool Done() const { return ctx_->Done(); }

 private:
  std::shared_ptr<Context> ctx_;
  uint64_t id_;
};

// Tries to put the value at once, then again after the cancel hook is in place, because the lock
// is free in between and room may have appeared or the channel may have closed. Only then does it
// join the line.
bool ChanObj::Send(Value v, bool* cancelled) {
  *cancelled = false;
  // Moves `v` only when it succeeds, so a failed first try leaves the value intact for the second.
  // With capacity 0 the size test 0 < 0 fails, so each send goes through the sender line.
  auto try_put = [&] {
    if (senders_.empty() && static_cast<int64_t>(buf_.size()) < cap_) {
      buf_.push_back(std::move(v));
      SignalLocked();
      return true;
    }
    return false;
  };
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    if (try_put()) return true;
  }
  // No room (or no buffer at all): wait in line until a receiver takes the value or
  // moves it into the buffer, the channel closes or the context ends.
  BlockedSender self;
  CancelWake wake([this, &self] {
    // The context is marked ended before it runs this. Taking the lock means the sender has either
    // yet to test Done() or is already waiting, so the notify cannot fall between the two.
    std::lock_guard<std::mutex> lock(mu_);
    self.cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_) return false;
  if (try_put()) return true;
  self.v = std::move(v);
  // The queue points into this stack frame, so the record must be out of it before Send returns: a
  // taker pops it, Close clears the queue, and cancellation erases it below.
  senders_.push_back(&self);
  // The buffer is empty here only with capacity 0, when the queued value itself is what a receiver
  // can take. With a full buffer, receivers were signalled as its values went in.
  if (buf_.empty()) SignalLocked();
  // The state is tested before the context, so a value already delivered counts as sent even if
  // the context ended meanwhile.
  while (self.state == BlockedSender::kWaiting) {
    if (wake.Done()) {
      // A record still in kWaiting is still queued, so the search finds it.
      senders_.erase(std::find(senders_.begin(), senders_.end(), &self));
      *cancelled = true;
      break;
    }
    self.cv.wait(lock);
  }
  bool delivered = self.state == BlockedSender::kDelivered;
  // A refused value is dropped after the lock is released: freeing it may free other
  // objects.
  Value refused = std::move(self.v);
  lock.unlock();
  return delivered;
}

// Both passes try to take before looking at the context, so a value that is ready is received even
// under a context that has ended.
bool ChanObj::Recv(Value* out, bool* cancelled) {
  *cancelled = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Take t = TakeLocked(out);
    if (t != Take::kEmpty) return t == Take::kValue;
  }
  CancelWake wake([this] {
    std::lock_guard<std::mutex> lock(mu_);
    // Receivers share this condition variable, so notify_one could wake a thread whose context is
    // still live and leave the cancelled one asleep.
    recv_cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    Take t = TakeLocked(out);
    if (t != Take::kEmpty) return t == Take::kValue;
    if (wake.Done()) {
      *cancelled = true;
      return false;
    }
    // Waking promises nothing: another receiver may have taken the value first, so the loop tries
    // again.
    recv_cv_.wait(lock);
  }
}

ChanObj::Take ChanObj::TryTake(Value* out) {
  std::lock_guard<std::mutex> lock(mu_);
  return TakeLocked(out);
}

// The caller holds mu_. Writes *out only for kValue. With capacity 2, buffer [a, b] and c waiting,
// a take returns a, leaves [b, c] and lets the send of c succeed.
ChanObj::Take ChanObj::TakeLocked(Value* out) {
  if (!buf_.empty()) {
    *out = std::move(buf_.front());
    buf_.pop_front();
    // The first blocked sender's value takes the freed place, keeping arrival order.
    if (!senders_.empty()) {
      BlockedSender* s = senders_.front();
      senders_.pop_front();
      buf_.push_back(std::move(s->v));
      s->state = BlockedSender::kDelivered;
      // Notified under the lock because the condition variable lives on the sender's stack: the
      // sender needs mu_ to leave its wait, so it cannot destroy the variable during the call.
      s->cv.notify_one();
    }
    return Take::kValue;
  }
  // Senders waiting behind an empty buffer occur only with capacity 0; the value then passes
  // straight from sender to receiver.
  if (!senders_.empty()) {
    BlockedSender* s = senders_.front();
    senders_.pop_front();
    *out = std::move(s->v);
    s->state = BlockedSender::kDelivered;
    s->cv.notify_one();
    return Take::kValue;
  }
  // Tested last, so values buffered before the close are still handed out.
  return closed_ ? Take::kClosed : Take::kEmpty;
}

void ChanObj::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  closed_ = true;
  // Refused values stay in the senders' records, and each Send drops its own after releasing the
  // lock.
  for (BlockedSender* s : senders_) {
    s->state = BlockedSender::kRefused;
    s->cv.notify_one();
  }
  senders_.clear();
  // No further value will come to wake them, so all receivers must wake now to drain the buffer or
  // see the close.
  recv_cv_.notify_all();
  for (SelectWaiter* w : waiters_) w->Signal();
}

bool ChanObj::Closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

// The answer may be stale as soon as the lock is released, so a caller must still be prepared for
// TryTake to find nothing.
bool ChanObj::Ready() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !buf_.empty() || !senders_.empty() || closed_;
}

// A channel listed twice in one select registers the same waiter twice, which is why RemoveWaiter
// takes out a single entry.
void ChanObj::AddWaiter(SelectWaiter* w) {
  std::lock_guard<std::mutex> lock(mu_);
  waiters_.push_back(w);
}

void ChanObj::RemoveWaiter(SelectWaiter* w) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it != waiters_.end()) waiters_.erase(it);
}

// The caller holds mu_. One value needs one receiver, but every select is signalled, since any of
// them may pick another channel and leave this value behind.
void ChanObj::SignalLocked() {
  recv_cv_.notify_one();
  for (SelectWaiter* w : waiters_) w->Signal();
}

Value MakeChannel(int64_t capacity) {
  return Struct("channel", {{"__ch", MakeIter(MakeRef<ChanObj>(capacity))}}, {"__ch"});
}

namespace {

constexpr const char* kNotAChannel = "not a channel";

// Gives null both for a value without an object and for an object of another type, so callers need
// a single test.
ChanObj* chanPayload(const Value& v) {
  Object* o = v.Obj();
  return o ? dynamic_cast<ChanObj*>(o) : nullptr;
}

// The channel behind a channel handle, or behind the handle's "__ch" value itself.
Ref<ChanObj> asChan(const Value& v) {
  if (v.IsStruct()) {
    StructObj* s = v.AsStruct();
    Value field;
    if (s->TypeName() != "channel" || !s->Get("__ch", &field)) return nullptr;
    return Ref<ChanObj>(chanPayload(field));
  }
  return Ref<ChanObj>(chanPayload(v));
}

std::mt19937_64& selectRng() {
  // Made on first use: in the thread's own storage its 2.5 KB would be zeroed at the
  // start of every thread, the process's first among them.
  thread_local std::unique_ptr<std::mt19937_64> rng;
  // Each thread seeds its own engine, so selects on different threads draw without a lock.
  if (rng == nullptr) rng = std::make_unique<std::mt19937_64>(std::random_device{}());
  return *rng;
}

Value chanErr(const std::string& message) { return Err(NewError(message, "chan")); }

}  // namespace

bool ChannelSend(const Value& ch, const Value& v, std::string* err) {
  Ref<ChanObj> c = asChan(ch);
  if (!c) {
    *err = kNotAChannel;
    return false;
  }
  Value copy;
  // Copied before the channel is touched, so a value that cannot be copied fails without sending
  // anything and the copying is done outside the channel's lock.
  if (!DeepCopyChecked(v, &copy, err)) return false;
  bool cancelled = false;
  if (!c->Send(std::move(copy), &cancelled)) {
    *err = cancelled ? CurrentContext()->Err() : "send on closed channel";
    return false;
  }
  return true;
}

bool ChannelRecv(const Value& ch, Value* out, std::string* err) {
  Ref<ChanObj> c = asChan(ch);
  if (!c) {
    *err = kNotAChannel;
    return false;
  }
  bool cancelled = false;
  if (!c->Recv(out, &cancelled)) {
    *err = cancelled ? CurrentContext()->Err() : "recv on closed channel";
    return false;
  }
  return true;
}

bool ChannelTryRecv(const Value& ch, Value* out, bool* got, std::string* err) {
  Ref<ChanObj> c = asChan(ch);
  if (!c) {
    *err = kNotAChannel;
    return false;
  }
  // An empty channel and a drained closed one both end as *got false with a true return; only a
  // value that is no channel is an error.
  Value v;
  *got = c->TryTake(&v) == ChanObj::Take::kValue;
  *out = *got ? std::move(v) : Value();
  return true;
}

bool ChannelClose(const Value& ch, std::string* err) {
  Ref<ChanObj> c = asChan(ch);
  if (!c) {
    *err = kNotAChannel;
    return false;
  }
  c->Close();
  return true;
}

// Registers one waiter with all the channels, then loops: clear the signal, poll, draw one of the
// ready choices and try to take from it. It sleeps only when a poll finds nothing.
int64_t SelectRecv(std::span<const Value> chs, int64_t timeoutMs, Value* out,
                   std::string* err) {
  if (chs.empty()) {
    *err = "select_recv: empty";
    return -1;
  }
  struct Candidate {
    // The position in `chs`, kept because `cands` shrinks as channels close: if the first of three
    // is dropped, the last moves to place 1 but still reports 2.
    int64_t index;
    Ref<ChanObj> ch;
  };
  std::vector<Candidate> cands;
  cands.reserve(chs.size());
  // All handles are checked before any waiter is registered, so this early return has nothing to
  // undo.
  for (size_t i = 0; i < chs.size(); i++) {
    Ref<ChanObj> c = asChan(chs[i]);
    if (!c) {
      *err = kNotAChannel;
      return -1;
    }
    cands.push_back({static_cast<int64_t>(i), std::move(c)});
  }

  std::chrono::steady_clock::time_point deadline;
  const bool timed = timeoutMs > 0;
  // Milliseconds to nanoseconds: 250 becomes 250,000,000.
  if (timed) deadline = DeadlineAfter(SaturatingMul(timeoutMs, 1'000'000));

  SelectWaiter waiter;
  // Declared after the waiter it refers to, and so destroyed before it; the same holds for the
  // unregister guard below.
  CancelWake wake([&waiter] { waiter.Signal(); });
  // Registered before the first poll, so a value arriving between a poll and the wait still raises
  // the signal.
  for (Candidate& c : cands) c.ch->AddWaiter(&waiter);
  // Every way out must unregister from the channels still listed.
  struct Unregister {
    std::vector<Candidate>& cands;
    SelectWaiter* w;
    ~Unregister() {
      for (Candidate& c : cands) c.ch->RemoveWaiter(w);
    }
  } unregister{cands, &waiter};

  // Holds places in `cands`, not in `chs`. It is rebuilt on each pass because removing a closed
  // channel shifts the places after it.
  std::vector<size_t> ready;
  for (;;) {
    waiter.Reset();
    ready.clear();
    for (size_t k = 0; k < cands.size(); k++) {
      if (cands[k].ch->Ready()) ready.push_back(k);
    }
    const bool expired = timed && std::chrono::steady_clock::now() >= deadline;
    const size_t choices = ready.size() + (expired ? 1 : 0);
    if (choices == 0) {
      // Tested before each sleep because Reset may have cleared the cancel signal, and a context
      // that ended before the hook was made sends none.
      if (wake.Done()) {
        *err = CurrentContext()->Err();
        return -1;
      }
      waiter.Wait(timed ? &deadline : nullptr);
      continue;
    }
    // The expired timer is one more choice, so it competes fairly with ready channels.
    size_t pick = std::uniform_int_distribution<size_t>(0, choices - 1)(selectRng());
    // Picks below ready.size() are channels. With two ready and the timer expired the draw is from
    // 0 to 2, and 2 means timeout; without expiry this value cannot be drawn.
    if (pick == ready.size()) {
      *err = "select_recv: timeout";
      return -1;
    }
    Candidate& chosen = cands[ready[pick]];
    switch (chosen.ch->TryTake(out)) {
      case ChanObj::Take::kValue:
        return chosen.index;
      case ChanObj::Take::kClosed:
        // The guard unregisters only what is still in `cands`, so this must come before the erase.
        // Left in the list, a closed channel would stay ready and be drawn again and again.
        chosen.ch->RemoveWaiter(&waiter);
        cands.erase(cands.begin() + static_cast<ptrdiff_t>(ready[pick]));
        if (cands.empty()) {
          *err = "select_recv: all channels closed";
          return -1;
        }
        break;
      case ChanObj::Take::kEmpty:
        break;  // another receiver took it first; poll again
    }
  }
}

std::vector<std::pair<std::string, Value>> ChannelBuiltins() {
  std::vector<std::pair<std::string, Value>> out;
  out.emplace_back("channel", MakeBuiltin("channel", -1, [](Args a) -> Outcome {
                     int64_t capacity = 0;
                     std::string err;
                     // No argument means capacity 0. An argument AsInt rejects goes out through
                     // MakeError, while the builtins below report failures as chanErr values.
                     if (!a.empty() && !AsInt(a[0], &capacity, &err)) return MakeError(err);
                     return MakeChannel(capacity);
                   }));
  out.emplace_back("send", MakeBuiltin("send", 2, [](Args a) -> Outcome {
                     if (a.size() < 2) return chanErr("send(ch, value)");
                     std::string err;
                     if (!ChannelSend(a[0], a[1], &err)) return chanErr(err);
                     return Ok(Unit());
                   }));
  out.emplace_back("recv", MakeBuiltin("recv", 1, [](Args a) -> Outcome {
                     if (a.empty()) return chanErr("recv(ch)");
                     Value v;
                     std::string err;
                     if (!ChannelRecv(a[0], &v, &err)) return chanErr(err);
                     return Ok(std::move(v));
                   }));
  out.emplace_back("try_recv", MakeBuiltin("try_recv", 1, [](Args a) -> Outcome {
                     if (a.empty()) return chanErr("try_recv(ch)");
                     Value v;
                     bool got = false;
                     std::string err;
                     if (!ChannelTryRecv(a[0], &v, &got, &err)) return chanErr(err);
                     Value m = NewMap();
                     // When nothing was taken, "ok" is false and "value" is null, so "ok" is what
                     // tells a received null from no value.
                     m.AsMap()->Set("ok", Bool(got));
                     m.AsMap()->Set("value", std::move(v));
                     return Ok(std::move(m));
                   }));
  out.emplace_back("close", MakeBuiltin("close", 1, [](Args a) -> Outcome {
                     if (a.empty()) return chanErr("close(ch)");
                     std::string err;
                     if (!ChannelClose(a[0], &err)) return chanErr(err);
                     return Ok(Unit());
                   }));
  out.emplace_back("select_recv", MakeBuiltin("select_recv", -1, [](Args a) -> Outcome {
                     if (a.empty() || !a[0].IsList()) {
                       return chanErr("select_recv([ch, ...], timeout_ms?)");
                     }
                     int64_t timeoutMs = 0;
                     std::string err;
                     // A timeout that AsInt rejects counts as 0, which SelectRecv takes as no
                     // limit.
                     if (a.size() > 1 && !AsInt(a[1], &timeoutMs, &err)) timeoutMs = 0;
                     // The select works on this vector, so the returned "i" refers to the list as
                     // it stood at the call.
                     std::vector<Value> chs = a[0].AsList()->Snapshot();
                     Value v;
                     int64_t i = SelectRecv(chs, timeoutMs, &v, &err);
                     if (i < 0) return chanErr(err);
                     Value m = NewMap();
                     m.AsMap()->Set("i", Int(i));
                     m.AsMap()->Set("value", std::move(v));
                     return Ok(std::move(m));
                   }));
  return out;
}

}  // namespace vorn::runtime
