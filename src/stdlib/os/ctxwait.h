// Waits that give up when the run's context ends, so that no thread stays blocked
// after the run is over.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "runtime/env.h"

namespace vorn::stdlib {

// Waits on `cv` (guarded by `mu`, which the caller does not hold) until `ready()` holds,
// `deadline` passes or `ctx` ends. Gives ready()'s last answer; `ready` runs under `mu`.
template <typename Ready>
bool waitUntil(std::mutex& mu, std::condition_variable& cv, std::chrono::steady_clock::time_point deadline,
               const std::shared_ptr<runtime::Context>& ctx, Ready ready) {
  uint64_t wake = ctx->AddWake([&] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  bool ok = false;
  {
    std::unique_lock lock(mu);
    while (!(ok = ready()) && !ctx->Done()) {
      if (cv.wait_until(lock, deadline) == std::cv_status::timeout) {
        ok = ready();
        break;
      }
    }
  }
  if (wake != 0) ctx->RemoveWake(wake);
  return ok;
}

// Sleeps for `d` unless `ctx` ends first; false when it ended.
inline bool sleepFor(std::chrono::nanoseconds d, const std::shared_ptr<runtime::Context>& ctx) {
  std::mutex mu;
  std::condition_variable cv;
  waitUntil(mu, cv, std::chrono::steady_clock::now() + d, ctx, [] { return false; });
  return !ctx->Done();
}

}  // namespace vorn::stdlib
