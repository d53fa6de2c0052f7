// The SQLite driver: statements stepped row by row, a deadline checked from the
// progress handler, and writers of one file taking turns (with a busy timeout for other
// processes) so that concurrent writers wait instead of failing.
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/dynlib.h"
#include "stdlib/stores/db/driver.h"

namespace vorn::stdlib::db {

namespace {

constexpr const char* kSqliteSoname = "libsqlite3.so.0";

// SQLite is loaded on the first open rather than linked, so scripts without a database
// do not pay for mapping it at start-up.
#define SQLITE_FUNCTIONS(X)       \
  X(sqlite3_bind_blob64)          \
  X(sqlite3_bind_double)          \
  X(sqlite3_bind_int)             \
  X(sqlite3_bind_int64)           \
  X(sqlite3_bind_null)            \
  X(sqlite3_bind_parameter_count) \
  X(sqlite3_bind_text64)          \
  X(sqlite3_busy_timeout)         \
  X(sqlite3_changes64)            \
  X(sqlite3_clear_bindings)       \
  X(sqlite3_close_v2)             \
  X(sqlite3_column_blob)          \
  X(sqlite3_column_bytes)         \
  X(sqlite3_column_count)         \
  X(sqlite3_column_decltype)      \
  X(sqlite3_column_double)        \
  X(sqlite3_column_int64)         \
  X(sqlite3_column_name)          \
  X(sqlite3_column_text)          \
  X(sqlite3_column_type)          \
  X(sqlite3_db_filename)          \
  X(sqlite3_db_readonly)          \
  X(sqlite3_errmsg)               \
  X(sqlite3_errstr)               \
  X(sqlite3_exec)                 \
  X(sqlite3_finalize)             \
  X(sqlite3_get_autocommit)       \
  X(sqlite3_last_insert_rowid)    \
  X(sqlite3_open_v2)              \
  X(sqlite3_prepare_v2)           \
  X(sqlite3_progress_handler)     \
  X(sqlite3_reset)                \
  X(sqlite3_step)                 \
  X(sqlite3_stmt_readonly)
struct SqliteApi {
  VORN_DYNLIB_FUNCTIONS(SQLITE_FUNCTIONS)
  std::string error;  // why loading failed; empty once every function is found
};

const SqliteApi& lite() {
  // Never destroyed: connections released during exit still call through it.
  static SqliteApi& api = *new SqliteApi;
  static std::once_flag once;
  std::call_once(once, [] {
    runtime::DynLib lib(kSqliteSoname);
    VORN_DYNLIB_BIND(lib, api, SQLITE_FUNCTIONS);
    api.error = lib.error();
  });
  return api;
}

// Declared column types whose values are read as instants or booleans.
bool declIs(const char* decl, std::initializer_list<std::string_view> names) {
  if (decl == nullptr) return false;
  std::string lower;
  for (const char* p = decl; *p != '\0'; p++) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  for (std::string_view n : names) {
    if (lower == n) return true;
  }
  return false;
}

// What a column's declared type makes of its values.
enum class Decl { kPlain, kBool, kTime };

Decl declOf(const char* decl) {
  if (declIs(decl, {"boolean", "bool"})) return Decl::kBool;
  if (declIs(decl, {"timestamp", "datetime", "date"})) return Decl::kTime;
  return Decl::kPlain;
}

bool isBlank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

// The turn to write to one database file, shared by every connection of the process to
// it. Writers wait here in order of arrival, each within its own deadline; under
// SQLite's lock alone they would poll it, and one can lose every race for longer than
// the busy timeout while the others write.
class WriteTurn {
 public:
  // Waits for the turn; empty once taken, else why the wait ended.
  std::string Take(const Deadline& dl) {
    std::unique_lock lock(mu_);
    const uint64_t me = next_++;
    queue_.push_back(me);
    for (;;) {
      if (!held_ && queue_.front() == me) {
        queue_.pop_front();
        held_ = true;
        return "";
      }
      if (std::string why = dl.Expired(); !why.empty()) {
        queue_.erase(std::find(queue_.begin(), queue_.end(), me));
        freed_.notify_all();
        return why;
      }
      // Short waits so that an ended context is noticed as well as a freed turn.
      freed_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }

  void Give() {
    std::lock_guard lock(mu_);
    held_ = false;
    freed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  std::deque<uint64_t> queue_;  // waiting writers, first come first; guarded by mu_
  uint64_t next_ = 0;           // guarded by mu_
  bool held_ = false;           // guarded by mu_
};

std::shared_ptr<WriteTurn> writeTurnFor(const std::string& file) {
  // Never destroyed: connections may still open during exit.
  static std::mutex& mu = *new std::mutex;
  static auto& turns = *new std::map<std::string, std::weak_ptr<WriteTurn>>;
  std::lock_guard lock(mu);
  for (auto it = turns.begin(); it != turns.end();) {
    it = it->second.expired() ? turns.erase(it) : std::next(it);
  }
  std::weak_ptr<WriteTurn>& slot = turns[file];
  std::shared_ptr<WriteTurn> turn = slot.lock();
  if (turn == nullptr) {
    turn = std::make_shared<WriteTurn>();
    slot = turn;
  }
  return turn;
}

class SQLiteConn final : public Conn {
 public:
  explicit SQLiteConn(sqlite3* db) : api_(lite()), db_(db) {
    api_.sqlite3_busy_timeout(db_, 5000);
    api_.sqlite3_progress_handler(db_, 1000, &SQLiteConn::Progress, this);
    const char* file = api_.sqlite3_db_filename(db_, "main");
    // An in-memory database has no file another connection writes to.
    if (file != nullptr && *file != '\0' && api_.sqlite3_db_readonly(db_, "main") == 0) {
      turn_ = writeTurnFor(file);
    }
  }
  ~SQLiteConn() override {
    for (auto& [sql, cached] : cache_) api_.sqlite3_finalize(cached.stmt);
    api_.sqlite3_close_v2(db_);
    if (holding_) turn_->Give();
  }

  std::string Query(std::string_view sql, const std::vector<SqlValue>& params, const Deadline& dl,
                    RowSink& sink) override {
    dl_ = &dl;
    std::string err = RunQuery(sql, params, sink);
    dl_ = nullptr;
    return err;
  }

  std::string Exec(std::string_view sql, const std::vector<SqlValue>& params, const Deadline& dl,
                   ExecResult* out) override {
    dl_ = &dl;
    std::string err = RunExec(sql, params, out);
    dl_ = nullptr;
    return err;
  }

  std::string Ping(const Deadline& dl) override {
    std::string why = dl.Expired();
    return why;
  }

  // A transaction takes the write turn and SQLite's write lock at its start: one that
  // read first would be refused the lock at once when it came to write.
  std::string BeginTx(const Deadline& dl) override {
    ExecResult ignored;
    if (turn_ == nullptr) return Exec("BEGIN", {}, dl, &ignored);
    if (!holding_) {
      if (std::string why = turn_->Take(dl); !why.empty()) return why;
      holding_ = true;
    }
    return Exec("BEGIN IMMEDIATE", {}, dl, &ignored);
  }

  // A database file in the default rollback journal is switched to the write-ahead log,
  // where readers and the writer do not lock each other out. Another journal mode chosen
  // for the file stays.
  void UseWriteAheadLog() {
    if (turn_ == nullptr) return;
    std::string mode;
    api_.sqlite3_exec(
        db_, "PRAGMA journal_mode",
        [](void* out, int n, char** values, char**) {
          if (n > 0 && values[0] != nullptr) *static_cast<std::string*>(out) = values[0];
          return 0;
        },
        &mode, nullptr);
    // A failure (another connection holding a lock past the busy timeout) leaves the
    // mode as it was; a later connection tries again.
    if (mode == "delete") api_.sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  }

 private:
  struct Cached {
    sqlite3_stmt* stmt;
    bool busy;  // running now; a second run of the same text prepares its own
  };

  // Waits for the write turn before a statement that writes; empty when it may run.
  std::string TakeTurnFor(sqlite3_stmt* stmt) {
    if (turn_ == nullptr || holding_ || api_.sqlite3_stmt_readonly(stmt) != 0) return "";
    if (std::string why = turn_->Take(*dl_); !why.empty()) return why;
    holding_ = true;
    return "";
  }

  // Gives the turn back once no transaction is open.
  void GiveTurnBack() {
    if (holding_ && api_.sqlite3_get_autocommit(db_) != 0) {
      holding_ = false;
      turn_->Give();
    }
  }

  static int Progress(void* self) {
    const Deadline* dl = static_cast<SQLiteConn*>(self)->dl_;
    return dl != nullptr && !dl->Expired().empty() ? 1 : 0;
  }

  std::string Error(int rc) {
    if (rc == SQLITE_INTERRUPT && dl_ != nullptr) {
      std::string why = dl_->Expired();
      if (!why.empty()) return why;
    }
    return api_.sqlite3_errmsg(db_);
  }

  // Prepares the next statement of `*sql`, leaving the rest in *sql; null stmt when only
  // white space or comments remain. A text that is one statement is found in the cache
  // after its first run.
  // *cached is set to the cache's entry when the statement came from it.
  std::string Prepare(std::string_view* sql, sqlite3_stmt** stmt, Cached** cached) {
    *cached = nullptr;
    auto it = cache_.find(*sql);
    if (it != cache_.end() && !it->second.busy) {
      it->second.busy = true;
      *stmt = it->second.stmt;
      *cached = &it->second;
      sql->remove_prefix(sql->size());
      return "";
    }
    const char* tail = nullptr;
    int rc = api_.sqlite3_prepare_v2(db_, sql->data(), static_cast<int>(sql->size()), stmt, &tail);
    if (rc != SQLITE_OK) return Error(rc);
    sql->remove_prefix(static_cast<size_t>(tail - sql->data()));
    return "";
  }

  // Keeps a statement that was the whole text for the next run of the same text;
  // finalizes it otherwise. Clearing the bindings drops the pointers into the
  // parameters, which were bound without a copy.
  void Done(sqlite3_stmt* stmt, std::string_view whole, bool wasWhole, Cached* cached) {
    api_.sqlite3_reset(stmt);
    api_.sqlite3_clear_bindings(stmt);
    if (cached != nullptr) {
      cached->busy = false;
      return;
    }
    // Not kept: a part of a longer text, or a second copy prepared while the cached
    // one was running.
    if (!wasWhole || cache_.contains(whole)) {
      api_.sqlite3_finalize(stmt);
      return;
    }
    if (cache_.size() >= kCacheSize) {
      for (auto it = cache_.begin(); it != cache_.end();) {
        if (it->second.busy) {
          ++it;
          continue;
        }
        api_.sqlite3_finalize(it->second.stmt);
        it = cache_.erase(it);
      }
    }
    cache_.emplace(std::string(whole), Cached{stmt, false});
  }

  std::string Bind(sqlite3_stmt* stmt, const std::vector<SqlValue>& params, size_t* next) {
    int n = api_.sqlite3_bind_parameter_count(stmt);
    const size_t wanted = *next + static_cast<size_t>(n);  // by this and the earlier statements
    for (int i = 1; i <= n; i++) {
      if (*next >= params.size()) {
        return "sql: expected " + std::to_string(wanted) + " arguments, got " +
               std::to_string(params.size());
      }
      const SqlValue& p = params[(*next)++];
      int rc = SQLITE_OK;
      if (std::holds_alternative<std::monostate>(p)) {
        rc = api_.sqlite3_bind_null(stmt, i);
      } else if (const auto* iv = std::get_if<int64_t>(&p)) {
        rc = api_.sqlite3_bind_int64(stmt, i, *iv);
      } else if (const auto* bv = std::get_if<bool>(&p)) {
        rc = api_.sqlite3_bind_int(stmt, i, *bv ? 1 : 0);
      } else if (const auto* dv = std::get_if<double>(&p)) {
        if (std::isnan(*dv)) {
          return "sql: argument $" + std::to_string(*next) + " is NaN, which SQLite would store as NULL";
        }
        rc = api_.sqlite3_bind_double(stmt, i, *dv);
      } else if (const auto* sv = std::get_if<std::string>(&p)) {
        // The parameters outlive the statement's run (Done clears the bindings).
        rc = api_.sqlite3_bind_text64(stmt, i, sv->data(), sv->size(), SQLITE_STATIC, SQLITE_UTF8);
      } else if (const auto* yv = std::get_if<SqlBytes>(&p)) {
        rc = api_.sqlite3_bind_blob64(stmt, i, yv->bytes.data(), yv->bytes.size(), SQLITE_STATIC);
      } else if (const auto* tv = std::get_if<SqlTime>(&p)) {
        std::string t = rfc3339UTC(tv->unix_seconds, tv->fraction);
        rc = api_.sqlite3_bind_text64(stmt, i, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      }
      if (rc != SQLITE_OK) return Error(rc);
    }
    return "";
  }

  std::string RunQuery(std::string_view sql, const std::vector<SqlValue>& params, RowSink& sink) {
    const std::string_view whole = sql;
    sqlite3_stmt* stmt = nullptr;
    Cached* cached = nullptr;
    std::string err = Prepare(&sql, &stmt, &cached);
    const bool wasWhole = isBlank(sql);
    if (!err.empty()) return err;
    if (stmt == nullptr) {
      sink.columns({});
      return "";
    }
    size_t next = 0;
    err = Bind(stmt, params, &next);
    if (err.empty() && next != params.size()) {
      err = "sql: expected " + std::to_string(next) + " arguments, got " + std::to_string(params.size());
    }
    if (!err.empty()) {
      Done(stmt, whole, wasWhole, cached);
      return err;
    }
    const int n = api_.sqlite3_column_count(stmt);
    std::vector<std::string> names;
    // A column's declared type is the same in every row.
    std::vector<Decl> decls;
    for (int i = 0; i < n; i++) {
      names.emplace_back(api_.sqlite3_column_name(stmt, i));
      decls.push_back(declOf(api_.sqlite3_column_decltype(stmt, i)));
    }
    sink.columns(std::move(names));
    if (err = TakeTurnFor(stmt); !err.empty()) {
      Done(stmt, whole, wasWhole, cached);
      return err;
    }
    std::vector<SqlValue> row;
    for (;;) {
      int rc = api_.sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        err = Error(rc);
        break;
      }
      row.clear();
      row.reserve(static_cast<size_t>(n));
      for (int i = 0; i < n; i++) row.push_back(Column(stmt, i, decls[static_cast<size_t>(i)]));
      if (!sink.row(std::move(row))) break;
    }
    Done(stmt, whole, wasWhole, cached);
    GiveTurnBack();
    return err;
  }

  SqlValue Column(sqlite3_stmt* stmt, int i, Decl decl) const {
    switch (api_.sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER: {
        int64_t v = api_.sqlite3_column_int64(stmt, i);
        if (decl == Decl::kBool) return v != 0;
        if (decl == Decl::kTime) return SqlTime{v, {}};
        return v;
      }
      case SQLITE_FLOAT:
        return api_.sqlite3_column_double(stmt, i);
      case SQLITE_TEXT: {
        std::string s(reinterpret_cast<const char*>(api_.sqlite3_column_text(stmt, i)),
                      static_cast<size_t>(api_.sqlite3_column_bytes(stmt, i)));
        SqlTime t;
        if (decl == Decl::kTime && parseTimeText(s, &t.unix_seconds, &t.fraction)) return t;
        return s;
      }
      case SQLITE_BLOB: {
        const void* p = api_.sqlite3_column_blob(stmt, i);
        size_t len = static_cast<size_t>(api_.sqlite3_column_bytes(stmt, i));
        return SqlBytes{p == nullptr ? std::string() : std::string(static_cast<const char*>(p), len)};
      }
      default:
        return std::monostate{};
    }
  }

  std::string RunExec(std::string_view sql, const std::vector<SqlValue>& params, ExecResult* out) {
    size_t next = 0;
    const std::string_view whole = sql;
    for (bool first = true; !isBlank(sql); first = false) {
      sqlite3_stmt* stmt = nullptr;
      Cached* cached = nullptr;
      std::string err = Prepare(&sql, &stmt, &cached);
      if (!err.empty()) return err;
      if (stmt == nullptr) break;
      const bool wasWhole = first && isBlank(sql);
      err = Bind(stmt, params, &next);
      if (err.empty()) err = TakeTurnFor(stmt);
      int rc = SQLITE_OK;
      while (err.empty() && (rc = api_.sqlite3_step(stmt)) == SQLITE_ROW) {
      }
      if (err.empty() && rc != SQLITE_DONE) err = Error(rc);
      Done(stmt, whole, wasWhole, cached);
      GiveTurnBack();
      if (!err.empty()) return err;
    }
    if (next != params.size()) {
      return "sql: expected " + std::to_string(next) + " arguments, got " + std::to_string(params.size());
    }
    out->rows_affected = api_.sqlite3_changes64(db_);
    out->last_id = api_.sqlite3_last_insert_rowid(db_);
    return "";
  }

  static constexpr size_t kCacheSize = 64;
  const SqliteApi& api_;
  sqlite3* db_;
  const Deadline* dl_ = nullptr;
  std::shared_ptr<WriteTurn> turn_;  // none for an in-memory or read-only database
  bool holding_ = false;             // this connection has the write turn
  // Prepared statements by their text, for texts that are one statement.
  std::map<std::string, Cached, std::less<>> cache_;
};

}  // namespace

std::unique_ptr<Conn> openSQLite(const std::string& dsn, const Deadline&, std::string* err) {
  if (!lite().error.empty()) {
    *err = lite().error;
    return nullptr;
  }
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = lite().sqlite3_open_v2(dsn.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    *err = db != nullptr ? lite().sqlite3_errmsg(db) : lite().sqlite3_errstr(rc);
    lite().sqlite3_close_v2(db);
    return nullptr;
  }
  auto conn = std::make_unique<SQLiteConn>(db);
  conn->UseWriteAheadLog();
  return conn;
}

}  // namespace vorn::stdlib::db
