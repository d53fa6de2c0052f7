// A pool of SQL connections: open and idle limits, a lifetime after which a
// connection is replaced, and waiting for a free connection within a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stdlib/common/secrets.h"
#include "stdlib/stores/db/driver.h"

namespace vorn::stdlib::db {

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Checks the connection string without connecting; null with *err set when the
  // driver refuses it. `secret`: the string came out of a Secret and is never shown.
  static std::shared_ptr<Pool> Create(DriverKind kind, std::string dsn, bool secret,
                                      std::string* err);

  DriverKind Kind() const { return kind_; }
  void SetMaxOpen(int n);
  void SetMaxIdle(int n);
  void SetLifetime(std::chrono::seconds d);

  // A connection for one use, waiting within the deadline; null with *err set.
  std::unique_ptr<Conn> Acquire(const Deadline& dl, std::string* err);
  // Gives a connection back; a broken or expired one is closed instead.
  void Release(std::unique_ptr<Conn> c);
  // Closes the idle connections and refuses every later use; "sql: database is closed"
  // when already closed.
  std::string Close();
  // Errors of the drivers with the connection string shown only as it may be.
  std::string Redact(std::string_view text) const { return shown_.Scrub(text); }

 private:
  Pool(DriverKind kind, std::string dsn, bool secret);
  bool Expired(const Conn& c) const;

  const DriverKind kind_;
  const std::string dsn_;
  const ConnTarget shown_;
  // A private in-memory SQLite database lives in its one connection, so that pool keeps
  // exactly one connection and never retires it.
  const bool single_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Conn>> idle_;  // guarded by mu_
  int open_ = 0;                             // guarded by mu_
  int max_open_ = 0;                         // 0: no limit; guarded by mu_
  int max_idle_ = 2;                         // guarded by mu_
  std::chrono::seconds lifetime_{0};         // 0: none; guarded by mu_
  bool closed_ = false;                      // guarded by mu_
};

}  // namespace vorn::stdlib::db
