// The circuit breaker of circuit.h.
#include "stdlib/web/http/circuit.h"

#include "netsafe/url.h"

namespace vorn::httpc {

// A host without a record is let through, and none is created for it.
bool CircuitBook::Allow(const std::string& host, Clock::duration cooldown) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = hosts_.find(host);
  if (it == hosts_.end()) return true;
  Host& h = it->second;
  switch (h.state) {
    case State::kClosed:
      return true;
    case State::kOpen:
      if (Clock::now() - h.opened_at < cooldown) return false;
      h.state = State::kHalfOpen;
      h.half_open_probe = true;
      return true;
    // One probe at a time: further requests are refused until Success, Failure or Release clears
    // the flag, so an admitted request has to end in one of them.
    case State::kHalfOpen:
      if (h.half_open_probe) return false;
      h.half_open_probe = true;
      return true;
  }
  return true;
}

void CircuitBook::Success(const std::string& host) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = hosts_.find(host);
  if (it == hosts_.end()) return;
  it->second = Host{};
}

void CircuitBook::Failure(const std::string& host, int64_t threshold) {
  std::lock_guard<std::mutex> g(mu_);
  Host& h = hosts_[host];
  h.half_open_probe = false;
  ++h.failures;
  // A failed probe reopens the circuit whatever the count. Otherwise, with a threshold of 3, the
  // third failure since the last success opens it. Failures reported while it is open can restart
  // the cooldown.
  if (h.state == State::kHalfOpen || h.failures >= threshold) {
    h.state = State::kOpen;
    h.opened_at = Clock::now();
  }
}

void CircuitBook::Release(const std::string& host) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = hosts_.find(host);
  if (it != hosts_.end() && it->second.state == State::kHalfOpen) it->second.half_open_probe = false;
}

CircuitBook& GlobalCircuits() {
  // Never destroyed, so requests that end during process exit can still use it.
  static auto* book = new CircuitBook();
  return *book;
}

std::string HostKey(std::string_view rawURL) {
  netsafe::URL u;
  std::string err;
  if (!netsafe::ParseURL(rawURL, &u, &err) || u.host.empty()) return std::string(rawURL);
  return u.host;
}

}  // namespace vorn::httpc
