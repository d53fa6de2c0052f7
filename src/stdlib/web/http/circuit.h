// The per-host circuit breaker of outbound HTTP requests: a host that keeps failing is
// refused without traffic until a cooldown has passed, then one probe decides whether
// requests flow again. One book serves the whole process.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace vorn::httpc {

class CircuitBook {
 public:
  using Clock = std::chrono::steady_clock;

  // Whether a request to `host` may go out; may turn an open circuit half-open and make
  // this request its probe.
  bool Allow(const std::string& host, Clock::duration cooldown);
  // Closes the host's circuit and clears its failures (no record is created).
  void Success(const std::string& host);
  // Counts a failure; opens the circuit at `threshold` failures or when the probe failed.
  void Failure(const std::string& host, int64_t threshold);
  // An admitted request was given up before any outcome (cancelled, not buildable):
  // when it was the probe, the next request may probe instead.
  void Release(const std::string& host);

 private:
  enum class State { kClosed, kOpen, kHalfOpen };
  struct Host {
    State state = State::kClosed;
    int64_t failures = 0;
    Clock::time_point opened_at{};
    bool half_open_probe = false;
  };
  std::mutex mu_;
  std::map<std::string, Host, std::less<>> hosts_;  // guarded by mu_
};

// The process's book.
CircuitBook& GlobalCircuits();

// The key of a URL: its host part as written (with port), or the whole text when it
// does not parse or has no host.
std::string HostKey(std::string_view rawURL);

}  // namespace vorn::httpc
