// Iterators behind `for` loops and kind-14 values, and the UTF-8 decoding that walking
// a str by characters shares with `len` and indexing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "runtime/value.h"

namespace vorn::runtime {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the code point starting at s[i] and returns its length in bytes (at least 1
// when i < s.size()). A byte that does not begin a valid sequence (stray continuation,
// overlong form, surrogate, beyond U+10FFFF, truncated) decodes as U+FFFD of length 1.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* cp);

// Whether every byte of s belongs to a valid sequence.
bool IsValidUtf8(std::string_view s);

// The number of code points, each invalid byte counting as one.
size_t CountCodePoints(std::string_view s);

class SliceIter final : public IterObj {
 public:
  // `loop_only`: made by a loop for a local that nothing but the loop's own steps reads
  // (the machine's decoder proves it), so that only that loop takes items (TakeInLoop).
  explicit SliceIter(std::vector<Value> items, bool loop_only = false)
      : items_(std::move(items)), loop_only_(loop_only) {}
  // Safe when a script hands one iterator value to several threads: each caller gets
  // a different element or the end, never a read past the items.
  bool Next(Value* out) override;
  ~SliceIter() override;

  // The loop's own iterator in v, else null. The descriptors are compared by address, as
  // for the machine's counting iterator.
  [[gnu::always_inline]] static SliceIter* LoopOnlyOf(const Value& v) {
    Object* o = v.IsIter() ? v.Obj() : nullptr;
    if (o == nullptr || &typeid(*o) != &typeid(SliceIter)) return nullptr;
    auto* s = static_cast<SliceIter*>(o);
    return s->loop_only_ ? s : nullptr;
  }
  // Next for an iterator only its loop takes from: the count moves on without a
  // read-modify-write.
  [[gnu::always_inline]] bool TakeInLoop(Value* out) {
    const size_t k = i_.load(std::memory_order_relaxed);
    if (k >= items_.size()) return false;
    i_.store(k + 1, std::memory_order_relaxed);
    *out = std::move(items_[k]);
    return true;
  }

 private:
  std::vector<Value> items_;  // each moved out once, by the caller that took its position
  std::atomic<size_t> i_{0};
  const bool loop_only_;
};

// A blocking queue of values that its producer closes when done.
class ValueQueue {
 public:
  void Push(Value v);  // dropped once the queue is closed
  void Close();
  // Waits for a value; false once closed and drained.
  bool Pop(Value* out);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Value> q_;
  bool closed_ = false;
};

class ChanIter final : public IterObj {
 public:
  explicit ChanIter(std::shared_ptr<ValueQueue> q) : q_(std::move(q)) {}
  bool Next(Value* out) override { return q_->Pop(out); }

 private:
  std::shared_ptr<ValueQueue> q_;
};

// The iterator for a loop over `v`, or false with "cannot iterate %s" / "invalid iterator".
bool AsIter(const Value& v, Ref<IterObj>* out, std::string* err);

}  // namespace vorn::runtime
