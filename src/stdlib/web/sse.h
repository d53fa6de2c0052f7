// The queue behind `web.sse_channel`: 64 texts and a done signal, read by the response
// writer's thread and fed by any number of script tasks.
#pragma once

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
  // Waits for a text; false once closed or abandoned.
  bool Next(std::string* out);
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
  void Abandon() { q_->Abandon(); }

 private:
  std::shared_ptr<SSEQueue> q_;
};

}  // namespace vorn::stdlib::web
