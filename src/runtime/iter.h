// Iterators behind `for` loops and kind-14 values.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "runtime/value.h"

namespace vorn::runtime {

class SliceIter final : public IterObj {
 public:
  explicit SliceIter(std::vector<Value> items) : items_(std::move(items)) {}
  bool Next(Value* out) override;

 private:
  std::vector<Value> items_;
  size_t i_ = 0;
};

// A blocking queue of values that its producer closes when done.
class ValueQueue {
 public:
  void Push(Value v);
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
