// The SQL driver interface the `db` package runs on: one connection of one database
// kind, its statements under a deadline, rows delivered one at a time, and the
// classification of connection strings.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/env.h"

namespace vorn::stdlib::db {

enum class DriverKind { kSQLite, kPostgres, kMySQL };

// parseSQLDSN: the driver and the text handed to it; false with *err set when no
// driver applies.
bool parseSQLDSN(std::string_view raw, DriverKind* kind, std::string* dsn, std::string* err);
// The MySQL driver's own form of a "mysql://" URL.
std::string mysqlDSNFromURL(std::string_view url);

// When an operation must end: a point in time (or none) and a context whose end also
// ends it (or none).
struct Deadline {
  using Clock = std::chrono::steady_clock;
  Clock::time_point when = Clock::time_point::max();
  std::shared_ptr<runtime::Context> ctx;

  static Deadline In(std::chrono::milliseconds d, std::shared_ptr<runtime::Context> ctx);
  // Empty while the operation may go on, else why it must stop.
  std::string Expired() const;
  // Milliseconds left, at least 1; -1 when there is no time limit.
  int64_t RemainingMs() const;
};

// A parameter or column value as the drivers exchange it. A `std::string` is text
// (valid UTF-8 without NUL when it is a parameter); a str that is not goes as bytes.
struct SqlTime {
  int64_t unix_seconds;
  std::string fraction;  // the digits after the seconds' point, as the server gave them
};
struct SqlBytes {
  std::string bytes;
};
// The text form of a type that is neither text nor JSON (exact numbers, intervals,
// ranges): never read as JSON.
struct SqlPlain {
  std::string text;
};
struct SqlValue;
// An array column's elements, arrays of more dimensions nested.
struct SqlList {
  std::vector<SqlValue> items;
};
struct SqlValue
    : std::variant<std::monostate, int64_t, bool, double, std::string, SqlBytes, SqlTime, SqlPlain, SqlList> {
  using variant::variant;
};

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_id = 0;
  // The server's command tag where it gives one (PostgreSQL answers a COMMIT of a
  // failed transaction with "ROLLBACK").
  std::string tag;
};

// Receives the column names once, then each row; returning false stops the read.
struct RowSink {
  std::function<void(std::vector<std::string>)> columns;
  std::function<bool(std::vector<SqlValue>&&)> row;
};

// One open connection. Not shared between threads at once; the pool hands it out.
class Conn {
 public:
  virtual ~Conn() = default;
  // Runs `sql` with `params`, streaming the rows to `sink`; empty on success, else the
  // error text.
  virtual std::string Query(std::string_view sql, const std::vector<SqlValue>& params,
                            const Deadline& dl, RowSink& sink) = 0;
  virtual std::string Exec(std::string_view sql, const std::vector<SqlValue>& params,
                           const Deadline& dl, ExecResult* out) = 0;
  virtual std::string Ping(const Deadline& dl) = 0;
  // Begins a transaction; empty on success, else the error text.
  virtual std::string BeginTx(const Deadline& dl) {
    ExecResult ignored;
    return Exec("BEGIN", {}, dl, &ignored);
  }
  // Set when the connection can no longer be trusted and must not return to the pool.
  bool broken = false;
  std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
};

// Opens a connection of the kind; null with *err set when it fails.
std::unique_ptr<Conn> openSQLite(const std::string& dsn, const Deadline& dl, std::string* err);
std::unique_ptr<Conn> openPostgres(const std::string& dsn, const Deadline& dl, std::string* err);
std::unique_ptr<Conn> openMySQL(const std::string& dsn, const Deadline& dl, std::string* err);
// Checks a MySQL connection string without connecting; empty when it is usable.
std::string checkMySQLDSN(const std::string& dsn);

// The RFC 3339 UTC text of an instant, with the fraction's digits when there are any
// ("2024-05-01T12:30:00Z", "2024-05-01T12:30:00.25Z").
std::string rfc3339UTC(int64_t unix_seconds, std::string_view fraction = {});
// Reads "YYYY-MM-DD", optionally followed by " " or "T", "HH:MM:SS", a fraction and a
// zone ("Z" or an offset; none means UTC). The fraction's digits go to *fraction.
bool parseTimeText(std::string_view s, int64_t* out, std::string* fraction = nullptr);
// Whether a str can travel as text: valid UTF-8 without a NUL byte.
bool isPlainText(std::string_view s);
// Days since 1970-01-01 of a civil date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d);

}  // namespace vorn::stdlib::db
