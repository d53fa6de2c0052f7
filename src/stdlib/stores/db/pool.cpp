/*
 * Lends database connections and takes them back for reuse, within limits on how many are open,
 * how many sit idle and how long each may live. Acquire hands out an idle connection or opens a
 * new one, and the caller returns it through Release, which keeps or closes it. open_ counts lent
 * and idle connections and those still being opened, so a connection that is not released keeps
 * its place taken. mu_ guards this state but is not held while a new connection is opened.
 */
#include "stdlib/stores/db/pool.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vorn::stdlib::db {

namespace {

// Each connection to such a database sees its own separate data, so the pool must stay at one
// connection; cache=shared lifts that.
bool privateMemory(DriverKind kind, const std::string& dsn) {
  if (kind != DriverKind::kSQLite) return false;
  if (dsn.empty() || dsn.starts_with(":memory:")) return true;
  return dsn.find("mode=memory") != std::string::npos && dsn.find("cache=shared") == std::string::npos;
}

// SQLite pools still open when the process exits close their idle connections, so that
// SQLite folds its write-ahead log back into the database file and removes it.
void closeAtExit(const std::shared_ptr<Pool>& pool) {
  // Never destroyed: the exit handler runs after static destructors may have.
  static std::mutex& mu = *new std::mutex;
  // Weak pointers, so that this list does not keep a pool alive.
  static auto& pools = *new std::vector<std::weak_ptr<Pool>>;
  std::lock_guard lock(mu);
  if (pools.empty()) {
    static std::once_flag once;
    std::call_once(once, [] {
      std::atexit([] {
        std::vector<std::shared_ptr<Pool>> open;
        {
          std::lock_guard lock(mu);
          for (const std::weak_ptr<Pool>& p : pools) {
            if (std::shared_ptr<Pool> pool = p.lock()) open.push_back(std::move(pool));
          }
        }
        // The list's lock is already released here, and the strong pointers keep the pools alive
        // while they close.
        for (const std::shared_ptr<Pool>& pool : open) pool->Close();
      });
    });
  }
  std::erase_if(pools, [](const std::weak_ptr<Pool>& p) { return p.expired(); });
  pools.push_back(pool);
}

}  // namespace

Pool::Pool(DriverKind kind, std::string dsn, bool secret)
    : kind_(kind), dsn_(std::move(dsn)), shown_(dsn_, secret), single_(privateMemory(kind, dsn_)) {}

// No connection is made here. A malformed MySQL string fails at once, and the message is scrubbed
// because it can quote part of the string.
std::shared_ptr<Pool> Pool::Create(DriverKind kind, std::string dsn, bool secret,
                                   std::string* err) {
  if (kind == DriverKind::kMySQL) {
    if (std::string why = checkMySQLDSN(dsn); !why.empty()) {
      *err = ConnTarget(dsn, secret).Scrub(why);
      return nullptr;
    }
  }
  std::shared_ptr<Pool> pool(new Pool(kind, std::move(dsn), secret));
  if (kind == DriverKind::kSQLite) closeAtExit(pool);
  return pool;
}

// Zero or less means no limit. All waiters wake because a higher limit may admit several.
void Pool::SetMaxOpen(int n) {
  std::lock_guard lock(mu_);
  max_open_ = single_ ? 1 : n;
  freed_.notify_all();
}

void Pool::SetMaxIdle(int n) {
  std::lock_guard lock(mu_);
  max_idle_ = single_ ? 1 : n;
  while (static_cast<int>(idle_.size()) > max_idle_) {
    idle_.pop_back();
    open_--;
  }
}

void Pool::SetLifetime(std::chrono::seconds d) {
  std::lock_guard lock(mu_);
  // Closing the one private connection would lose its data, so it never expires.
  lifetime_ = single_ ? std::chrono::seconds(0) : d;
}

bool Pool::Expired(const Conn& c) const {
  return lifetime_.count() > 0 && std::chrono::steady_clock::now() - c.created >= lifetime_;
}

std::unique_ptr<Conn> Pool::Acquire(const Deadline& dl, std::string* err) {
  {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) {
        *err = "sql: database is closed";
        return nullptr;
      }
      while (!idle_.empty()) {
        std::unique_ptr<Conn> c = std::move(idle_.back());
        idle_.pop_back();
        if (!Expired(*c)) return c;
        // The place is given up first, then the lock, so other callers are not held up while the
        // connection closes.
        open_--;
        lock.unlock();
        c.reset();
        lock.lock();
      }
      if (max_open_ <= 0 || open_ < max_open_) break;
      if (std::string why = dl.Expired(); !why.empty()) {
        *err = why;
        return nullptr;
      }
      // Short waits so that an ended context is noticed as well as a freed connection.
      freed_.wait_for(lock, std::chrono::milliseconds(50));
    }
    // The place is taken before the lock goes, so callers opening at the same time cannot exceed
    // the limit.
    open_++;
  }
  std::string why;
  std::unique_ptr<Conn> c;
  switch (kind_) {
    case DriverKind::kSQLite:
      c = openSQLite(dsn_, dl, &why);
      break;
    case DriverKind::kPostgres:
      c = openPostgres(dsn_, dl, &why);
      break;
    case DriverKind::kMySQL:
      c = openMySQL(dsn_, dl, &why);
      break;
  }
  // A failed open returns its place and wakes one waiter for it.
  if (c == nullptr) {
    std::lock_guard lock(mu_);
    open_--;
    freed_.notify_one();
    *err = Redact(why);
  }
  return c;
}

void Pool::Release(std::unique_ptr<Conn> c) {
  if (c == nullptr) return;
  std::unique_lock lock(mu_);
  if (closed_ || c->broken || Expired(*c) || static_cast<int>(idle_.size()) >= max_idle_) {
    open_--;
    freed_.notify_one();
    lock.unlock();
    c.reset();
    return;
  }
  idle_.push_back(std::move(c));
  freed_.notify_one();
}

std::string Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return "sql: database is closed";
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    // The local list outlives the locked block, so the connections close after the lock is
    // released. Lent ones are closed by Release.
    idle.swap(idle_);
    freed_.notify_all();
  }
  return "";
}

}  // namespace vorn::stdlib::db
