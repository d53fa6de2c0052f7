// The queue behind `web.sse_channel`: 64 texts and a done signal, read by the response
// writer's thread and fed by any number of script tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/value.h"

namespace vorn::stdlib::web {

class SSEQueue {
 public:
  static constexpr size_t kRoom = 64;
  enum class Sent { kQueued, kClosed, kGone };
  // Waits for room unless the stream is closed or its reader has gone.
  Sent Send(std::string text);
  void Close();
  enum class Got { kText, kEnd, kIdle };
  // Waits for a text; kEnd once closed or abandoned, kIdle when `wait` passes first.
  Got Next(std::string* out, std::chrono::milliseconds wait);
  // The reader stops: waiting and later senders are released.
  void Abandon();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  bool done_ = false;
  bool gone_ = false;
};

class ChanSSEIter final : public runtime::IterObj {
 public:
  explicit ChanSSEIter(std::shared_ptr<SSEQueue> q) : q_(std::move(q)) {}
  bool Next(runtime::Value* out) override;
  // The writer's wait: like Next, but gives up after `wait` so the writer can check
  // that its client is still there.
  SSEQueue::Got NextFor(runtime::Value* out, std::chrono::milliseconds wait);
  void Abandon() { q_->Abandon(); }

 private:
  std::shared_ptr<SSEQueue> q_;
};

}  // namespace vorn::stdlib::web
