// A Redis client speaking RESP2 over TCP (plain or TLS) or a Unix socket: URL settings, a small
// pool of connections for concurrent commands, commands under a deadline, and dedicated connections
// for subscriptions.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/env.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace vorn::stdlib::redis {

struct Reply {
  enum class Type { kStatus, kError, kInt, kBulk, kNil, kArray };
  Type type = Type::kNil;
  std::string str;
  int64_t i = 0;
  std::vector<Reply> elems;
};

struct Config {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string unix_path;  // set for a Unix socket
  std::string user, password;
  int64_t db = 0;
  bool tls = false;  // rediss: TLS with the server's certificate verified for `host`
};

// Parses redis://[user[:password]@]host[:port][/db] (rediss:// the same over TLS) and
// unix:///path[?db=N]; false with *err set otherwise.
bool parseURL(std::string_view url, Config* cfg, std::string* err);

// When a command must end: a point in time (or none) and a context whose end also ends
// it (or none).
struct Deadline {
  using Clock = std::chrono::steady_clock;
  Clock::time_point when = Clock::time_point::max();
  std::shared_ptr<runtime::Context> ctx;
  static Deadline In(std::chrono::milliseconds d) {
    Deadline dl;
    dl.when = Clock::now() + d;
    return dl;
  }
};

// One connection; not for concurrent use.
class Connection {
 public:
  ~Connection();
  // Connects, authenticates and selects the database; null with *err set.
  static std::unique_ptr<Connection> Open(const Config& cfg, const Deadline& dl, std::string* err);
  // Sends the commands in one write, then reads one reply each.
  bool Send(const std::vector<std::vector<std::string>>& cmds, const Deadline& dl, std::string* err);
  bool Read(Reply* out, const Deadline& dl, std::string* err);
  // Wakes a reader blocked in Read from another thread; it then fails.
  void Shutdown();
  bool broken = false;

 private:
  bool StartTLS(const std::string& host, const Deadline& dl, std::string* err);
  // Waits for what an OpenSSL call that returned `rc` needs; false with *err set when it
  // failed instead.
  bool WaitTLS(int rc, const char* what, const Deadline& dl, std::string* err);
  bool Fill(const Deadline& dl, std::string* err);
  bool ReadLine(std::string* line, const Deadline& dl, std::string* err);
  bool ReadReply(Reply* out, const Deadline& dl, std::string* err, int depth);
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;  // set, with ssl_, on a TLS connection
  SSL* ssl_ = nullptr;
  std::string buf_;
  size_t pos_ = 0;
};

class Client {
 public:
  explicit Client(Config cfg) : cfg_(std::move(cfg)) {}
  // Runs one command; a server error reply comes back as *err with its text.
  bool Do(const std::vector<std::string>& cmd, const Deadline& dl, Reply* out, std::string* err);
  // "redis: client is closed" when already closed.
  std::string Close();
  bool Closed();
  const Config& config() const { return cfg_; }

 private:
  Config cfg_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mu_
  bool closed_ = false;                            // guarded by mu_
};

}  // namespace vorn::stdlib::redis
