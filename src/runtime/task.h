// Tasks: script functions run concurrently, each on a thread of its own through the
// Env's call hook — `spawn` with its join/await handle, `parallel`/`gather`, `race`,
// `timeout` and `group` — plus the thread start and deadline helpers they share.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "runtime/value.h"

namespace vorn::runtime {

// Native stack reserved for every task thread: script calls that nest through the call
// hook recurse on it.
inline constexpr size_t kTaskStackBytes = size_t{64} << 20;

// Runs `body` on a new detached thread with a `kTaskStackBytes` stack. When the system
// refuses a thread, returns false with the reason in *err and `body` never runs.
bool StartThread(std::function<void()> body, std::string* err);

// The moment `ns` nanoseconds from now. Waits too long to matter (decades) are cut to
// a bound that keeps the clock arithmetic in range; `ns` must be positive.
std::chrono::steady_clock::time_point DeadlineAfter(int64_t ns);

// `a * b` clamped to the 64-bit range.
int64_t SaturatingMul(int64_t a, int64_t b);

// The prelude's task builtins. Each captures `env`, whose call hook runs the tasks;
// task threads keep the Env alive while they run when it is shared-owned.
Value SpawnBuiltin(Env* env);
Value ParallelBuiltin(Env* env);  // also bound as `gather`
Value RaceBuiltin(Env* env);
Value TimeoutBuiltin(Env* env);
Value GroupBuiltin(Env* env);

}  // namespace vorn::runtime
