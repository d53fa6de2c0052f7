// The MySQL and MariaDB driver on Connector/C: the driver's own connection string
// form, prepared statements with bound parameters, and rows fetched one at a time
// from the server instead of stored whole.
#include <errmsg.h>
#include <mysql.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "stdlib/stores/db/driver.h"
#include "runtime/dynlib.h"

namespace vorn::stdlib::db {

namespace {

constexpr const char* kMariaDBSoname = "libmariadb.so.3";

// MariaDB Connector/C is loaded on the first connection rather than linked: mapping it
// costs every run of vorn milliseconds of start-up.
#define MARIADB_FUNCTIONS(X)    \
  X(mysql_affected_rows)        \
  X(mysql_close)                \
  X(mysql_errno)                \
  X(mysql_error)                \
  X(mysql_fetch_fields)         \
  X(mysql_free_result)          \
  X(mysql_get_socket)           \
  X(mysql_get_timeout_value_ms) \
  X(mysql_init)                 \
  X(mysql_insert_id)            \
  X(mysql_next_result_cont)     \
  X(mysql_next_result_start)    \
  X(mysql_num_fields)           \
  X(mysql_options)              \
  X(mysql_ping_cont)            \
  X(mysql_ping_start)           \
  X(mysql_query)                \
  X(mysql_real_connect)         \
  X(mysql_real_connect_cont)    \
  X(mysql_real_connect_start)   \
  X(mysql_real_query_cont)      \
  X(mysql_real_query_start)     \
  X(mysql_server_init)          \
  X(mysql_stmt_affected_rows)   \
  X(mysql_stmt_bind_param)      \
  X(mysql_stmt_bind_result)     \
  X(mysql_stmt_close_cont)      \
  X(mysql_stmt_close_start)     \
  X(mysql_stmt_errno)           \
  X(mysql_stmt_error)           \
  X(mysql_stmt_execute_cont)    \
  X(mysql_stmt_execute_start)   \
  X(mysql_stmt_fetch_column)    \
  X(mysql_stmt_fetch_cont)      \
  X(mysql_stmt_fetch_start)     \
  X(mysql_stmt_init)            \
  X(mysql_stmt_insert_id)       \
  X(mysql_stmt_param_count)     \
  X(mysql_stmt_prepare_cont)    \
  X(mysql_stmt_prepare_start)   \
  X(mysql_stmt_result_metadata) \
  X(mysql_store_result_cont)    \
  X(mysql_store_result_start)   \
  X(mysql_thread_id)
struct MariaDBApi {
  VORN_DYNLIB_FUNCTIONS(MARIADB_FUNCTIONS)
  std::string error;  // why loading failed; empty once the library is ready
};

const MariaDBApi& my() {
  // Never destroyed: objects released during exit still call through it.
  static MariaDBApi& api = *new MariaDBApi;
  static std::once_flag once;
  std::call_once(once, [] {
    runtime::DynLib lib(kMariaDBSoname);
    VORN_DYNLIB_BIND(lib, api, MARIADB_FUNCTIONS);
    api.error = lib.error();
    // Set up once here: mysql_init would otherwise do it on the first connection,
    // which is not safe when two threads connect at once.
    if (api.error.empty() && api.mysql_server_init(0, nullptr, nullptr) != 0) {
      api.error = std::string("cannot initialise ") + kMariaDBSoname;
    }
  });
  return api;
}

struct MySQLConfig {
  std::string user, password, net = "tcp", addr, dbname;
};

// user[:password]@net(addr)/dbname[?settings]; the settings are not used.
std::string parseMySQLDSN(const std::string& dsn, MySQLConfig* cfg) {
  std::string s = dsn.substr(0, dsn.find('?'));
  size_t slash = s.rfind('/');
  if (slash == std::string::npos)
    return "invalid DSN: missing the slash separating the database name";
  cfg->dbname = s.substr(slash + 1);
  std::string head = s.substr(0, slash);
  size_t at = head.rfind('@');
  if (at != std::string::npos) {
    std::string userinfo = head.substr(0, at);
    size_t colon = userinfo.find(':');
    cfg->user = userinfo.substr(0, colon);
    if (colon != std::string::npos) cfg->password = userinfo.substr(colon + 1);
    head = head.substr(at + 1);
  }
  if (size_t open = head.find('('); open != std::string::npos) {
    if (head.back() != ')')
      return "invalid DSN: network address not terminated (missing closing brace)";
    cfg->net = head.substr(0, open);
    cfg->addr = head.substr(open + 1, head.size() - open - 2);
  } else if (!head.empty()) {
    cfg->net = head;
  }
  if (cfg->net != "tcp" && cfg->net != "unix") return "unknown network " + cfg->net;
  if (cfg->addr.empty()) cfg->addr = cfg->net == "tcp" ? "127.0.0.1:3306" : "/tmp/mysql.sock";
  return "";
}

bool isIntType(enum_field_types t) {
  return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_LONG ||
         t == MYSQL_TYPE_INT24 || t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}

SqlValue convert(const MYSQL_FIELD& f, std::string text) {
  if (isIntType(f.type)) {
    if (f.flags & UNSIGNED_FLAG)
      return static_cast<int64_t>(std::strtoull(text.c_str(), nullptr, 10));
    return static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10));
  }
  switch (f.type) {
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return std::strtod(text.c_str(), nullptr);
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP: {
      SqlTime t;
      if (parseTimeText(text, &t.unix_seconds, &t.fraction)) return t;
      return text;
    }
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
    case MYSQL_TYPE_BIT:
      return SqlBytes{std::move(text)};
    default:
      // Character set 63 is "binary": blobs and binary strings.
      if (f.charsetnr == 63) return SqlBytes{std::move(text)};
      return text;
  }
}

// How long a statement may take to end once its deadline passed and the server was asked
// to stop it; past that its connection is shut down and dropped.
constexpr std::chrono::seconds kKillGrace{5};
// The side connection that asks the server to stop a statement gets this long for each
// of connecting, writing and reading.
constexpr unsigned kKillTimeoutSec = 2;

// Where and as whom a connection was made: a statement past its deadline is stopped
// from a second connection to the same server.
struct Endpoint {
  std::string host, user, password, dbname, socket;
  unsigned port = 3306;
};

Endpoint endpointOf(const MySQLConfig& cfg) {
  Endpoint ep;
  ep.user = cfg.user;
  ep.password = cfg.password;
  ep.dbname = cfg.dbname;
  if (cfg.net == "unix") {
    ep.host = "localhost";
    ep.socket = cfg.addr;
    return ep;
  }
  ep.host = cfg.addr;
  size_t close = ep.host.starts_with("[") ? ep.host.find(']') : 0;
  size_t colon = ep.host.rfind(':');
  if (colon != std::string::npos && close != std::string::npos && colon > close) {
    ep.port = static_cast<unsigned>(std::strtoul(ep.host.c_str() + colon + 1, nullptr, 10));
    ep.host = ep.host.substr(0, colon);
  }
  if (ep.host.starts_with("[") && ep.host.ends_with("]"))
    ep.host = ep.host.substr(1, ep.host.size() - 2);
  if (ep.host.empty()) ep.host = "127.0.0.1";
  return ep;
}

// A connection in Connector/C's non-blocking mode: every call that waits on the server
// is driven here against the operation's deadline, like the PostgreSQL driver's cancel
// request, so that no fixed socket time-out decides how long a statement may run.
class MySQLConn final : public Conn {
 public:
  MySQLConn(MYSQL* m, Endpoint ep) : m_(m), ep_(std::move(ep)) {}
  ~MySQLConn() override { my().mysql_close(m_); }

  std::string Connect(const Deadline& dl) {
    Begin(dl);
    connecting_ = true;
    MYSQL* ret = nullptr;
    const char* socket = ep_.socket.empty() ? nullptr : ep_.socket.c_str();
    int status = my().mysql_real_connect_start(&ret, m_, ep_.host.c_str(), ep_.user.c_str(),
                                               ep_.password.c_str(), ep_.dbname.c_str(), ep_.port,
                                               socket, 0);
    Wait(status, [&](int ready) { return my().mysql_real_connect_cont(&ret, m_, ready); });
    connecting_ = false;
    if (ret == nullptr) return Error();
    // Instants are read in UTC whatever the server's zone.
    return TextQuery("SET time_zone = '+00:00'", nullptr);
  }

  std::string Query(std::string_view sql, const std::vector<SqlValue>& params, const Deadline& dl,
                    RowSink& sink) override {
    return Run(sql, params, dl, &sink, nullptr);
  }

  std::string Exec(std::string_view sql, const std::vector<SqlValue>& params, const Deadline& dl,
                   ExecResult* out) override {
    if (params.empty()) {
      // Statements the prepared protocol refuses (some DDL) go as plain text; without
      // parameters nothing outside the text reaches the server either way.
      if (std::string why = dl.Expired(); !why.empty()) return why;
      Begin(dl);
      return TextQuery(sql, out);
    }
    return Run(sql, params, dl, nullptr, out);
  }

  std::string Ping(const Deadline& dl) override {
    if (std::string why = dl.Expired(); !why.empty()) return why;
    Begin(dl);
    int ret = 0;
    int status = my().mysql_ping_start(&ret, m_);
    Wait(status, [&](int ready) { return my().mysql_ping_cont(&ret, m_, ready); });
    if (ret != 0) {
      broken = true;
      return Error();
    }
    return expired_;
  }

 private:
  // Starts an operation under `dl`.
  void Begin(const Deadline& dl) {
    dl_ = &dl;
    killed_ = false;
    expired_.clear();
  }

  // Drives a non-blocking call from the `status` its _start gave until it ends;
  // `cont(ready)` calls its _cont with the events that happened. When the deadline
  // passes, the server is asked to stop the statement and the call goes on to its end
  // within the grace period; then the socket is shut down, which ends it at once.
  template <typename Cont>
  void Wait(int status, Cont cont) {
    using Clock = Deadline::Clock;
    auto libDue = Clock::time_point::max();
    if (status & MYSQL_WAIT_TIMEOUT)
      libDue = Clock::now() + std::chrono::milliseconds(my().mysql_get_timeout_value_ms(m_));
    while (status != 0) {
      if (!killed_) {
        expired_ = dl_->Expired();
        if (!expired_.empty()) {
          killed_ = true;
          killedAt_ = Clock::now();
          Kill();
        }
      }
      int fd = my().mysql_get_socket(m_);
      if (killed_ && !shut_ && Clock::now() >= killedAt_ + kKillGrace) {
        shutdown(fd, SHUT_RDWR);
        shut_ = true;
        broken = true;
      }
      // Wake at least every 100 ms so that an ended context is noticed.
      int64_t slice = 100;
      if (!killed_) {
        int64_t left = dl_->RemainingMs();
        if (left >= 0 && left < slice) slice = left;
      }
      if (libDue != Clock::time_point::max()) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(libDue - Clock::now()).count();
        slice = std::clamp<int64_t>(left, 0, slice);
      }
      pollfd p{fd, 0, 0};
      if (status & MYSQL_WAIT_READ) p.events |= POLLIN;
      if (status & MYSQL_WAIT_WRITE) p.events |= POLLOUT;
      if (status & MYSQL_WAIT_EXCEPT) p.events |= POLLPRI;
      int rc = poll(&p, 1, static_cast<int>(slice));
      int ready = 0;
      if (rc > 0) {
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_READ;
        if (p.revents & (POLLOUT | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_WRITE;
        if (p.revents & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
      } else if (Clock::now() >= libDue) {
        ready = MYSQL_WAIT_TIMEOUT;
      }
      if (ready == 0) continue;
      status = cont(ready);
      libDue = Clock::time_point::max();
      if (status & MYSQL_WAIT_TIMEOUT)
        libDue = Clock::now() + std::chrono::milliseconds(my().mysql_get_timeout_value_ms(m_));
    }
  }

  // Asks the server, over a second connection, to stop what this one runs. While
  // connecting there is nothing to stop: the attempt is cut off instead.
  void Kill() {
    if (connecting_) {
      shutdown(my().mysql_get_socket(m_), SHUT_RDWR);
      shut_ = true;
      broken = true;
      return;
    }
    MYSQL* k = my().mysql_init(nullptr);
    if (k == nullptr) return;
    unsigned t = kKillTimeoutSec;
    my().mysql_options(k, MYSQL_OPT_CONNECT_TIMEOUT, &t);
    my().mysql_options(k, MYSQL_OPT_READ_TIMEOUT, &t);
    my().mysql_options(k, MYSQL_OPT_WRITE_TIMEOUT, &t);
    const char* socket = ep_.socket.empty() ? nullptr : ep_.socket.c_str();
    if (my().mysql_real_connect(k, ep_.host.c_str(), ep_.user.c_str(), ep_.password.c_str(),
                                nullptr, ep_.port, socket, 0) != nullptr) {
      std::string q = "KILL QUERY " + std::to_string(my().mysql_thread_id(m_));
      my().mysql_query(k, q.c_str());
    }
    my().mysql_close(k);
  }

  // The error of the last call, or the deadline's when that is what ended it.
  std::string Error() {
    if (!expired_.empty()) return expired_;
    unsigned code = my().mysql_errno(m_);
    if (code == CR_SERVER_LOST || code == CR_SERVER_GONE_ERROR) broken = true;
    return "Error " + std::to_string(code) + ": " + my().mysql_error(m_);
  }

  std::string StmtError(MYSQL_STMT* st) {
    if (!expired_.empty()) return expired_;
    unsigned code = my().mysql_stmt_errno(st);
    if (code == CR_SERVER_LOST || code == CR_SERVER_GONE_ERROR) broken = true;
    return "Error " + std::to_string(code) + ": " + my().mysql_stmt_error(st);
  }

  // Runs text without parameters and reads every result it gives.
  std::string TextQuery(std::string_view sql, ExecResult* out) {
    int ret = 0;
    int status = my().mysql_real_query_start(&ret, m_, sql.data(), sql.size());
    Wait(status, [&](int ready) { return my().mysql_real_query_cont(&ret, m_, ready); });
    if (ret != 0) return Error();
    if (out != nullptr) {
      out->rows_affected = static_cast<int64_t>(my().mysql_affected_rows(m_));
      out->last_id = static_cast<int64_t>(my().mysql_insert_id(m_));
    }
    for (;;) {
      MYSQL_RES* res = nullptr;
      status = my().mysql_store_result_start(&res, m_);
      Wait(status, [&](int ready) { return my().mysql_store_result_cont(&res, m_, ready); });
      if (res != nullptr) my().mysql_free_result(res);
      int more = 0;
      status = my().mysql_next_result_start(&more, m_);
      Wait(status, [&](int ready) { return my().mysql_next_result_cont(&more, m_, ready); });
      if (more > 0) return Error();
      if (more < 0) break;
    }
    return expired_;
  }

  std::string Run(std::string_view sql, const std::vector<SqlValue>& params, const Deadline& dl,
                  RowSink* sink, ExecResult* out) {
    if (std::string why = dl.Expired(); !why.empty()) return why;
    Begin(dl);
    MYSQL_STMT* st = my().mysql_stmt_init(m_);
    if (st == nullptr) return Error();
    std::string err = RunStmt(st, sql, params, sink, out);
    // Closing reads what is left of an unfinished result.
    my_bool closeFailed = 0;
    int status = my().mysql_stmt_close_start(&closeFailed, st);
    Wait(status, [&](int ready) { return my().mysql_stmt_close_cont(&closeFailed, st, ready); });
    if (err.empty()) err = expired_;
    return err;
  }

  std::string RunStmt(MYSQL_STMT* st, std::string_view sql, const std::vector<SqlValue>& params,
                      RowSink* sink, ExecResult* out) {
    int ret = 0;
    int status = my().mysql_stmt_prepare_start(&ret, st, sql.data(), sql.size());
    Wait(status, [&](int ready) { return my().mysql_stmt_prepare_cont(&ret, st, ready); });
    if (ret != 0) return StmtError(st);
    if (!expired_.empty()) return expired_;
    if (my().mysql_stmt_param_count(st) != params.size()) {
      return "sql: expected " + std::to_string(my().mysql_stmt_param_count(st)) +
             " arguments, got " + std::to_string(params.size());
    }
    std::vector<MYSQL_BIND> binds(params.size());
    std::vector<std::string> texts(params.size());
    std::vector<long long> ints(params.size());
    std::vector<double> doubles(params.size());
    std::vector<char> nulls(params.size(), 1);
    for (size_t i = 0; i < params.size(); i++) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      const SqlValue& p = params[i];
      if (std::holds_alternative<std::monostate>(p)) {
        b.buffer_type = MYSQL_TYPE_NULL;
        b.is_null = &nulls[i];
      } else if (const auto* iv = std::get_if<int64_t>(&p)) {
        ints[i] = *iv;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
      } else if (const auto* bv = std::get_if<bool>(&p)) {
        ints[i] = *bv ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
      } else if (const auto* dv = std::get_if<double>(&p)) {
        doubles[i] = *dv;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &doubles[i];
      } else {
        b.buffer_type = MYSQL_TYPE_STRING;
        if (const auto* sv = std::get_if<std::string>(&p)) {
          texts[i] = *sv;
        } else if (const auto* yv = std::get_if<SqlBytes>(&p)) {
          texts[i] = yv->bytes;
          b.buffer_type = MYSQL_TYPE_BLOB;
        } else if (const auto* tv = std::get_if<SqlTime>(&p)) {
          texts[i] = rfc3339UTC(tv->unix_seconds, tv->fraction);
          texts[i][10] = ' ';
          texts[i].pop_back();
        }
        b.buffer = texts[i].data();
        b.buffer_length = texts[i].size();
      }
    }
    if (!binds.empty() && my().mysql_stmt_bind_param(st, binds.data()) != 0) return StmtError(st);
    status = my().mysql_stmt_execute_start(&ret, st);
    Wait(status, [&](int ready) { return my().mysql_stmt_execute_cont(&ret, st, ready); });
    if (ret != 0) return StmtError(st);
    if (!expired_.empty()) return expired_;
    MYSQL_RES* meta = my().mysql_stmt_result_metadata(st);
    if (meta == nullptr) {
      if (sink != nullptr) sink->columns({});
      if (out != nullptr) {
        out->rows_affected = static_cast<int64_t>(my().mysql_stmt_affected_rows(st));
        out->last_id = static_cast<int64_t>(my().mysql_stmt_insert_id(st));
      }
      return "";
    }
    std::string err = Fetch(st, meta, sink);
    my().mysql_free_result(meta);
    return err;
  }

  std::string Fetch(MYSQL_STMT* st, MYSQL_RES* meta, RowSink* sink) {
    const unsigned n = my().mysql_num_fields(meta);
    MYSQL_FIELD* fields = my().mysql_fetch_fields(meta);
    std::vector<std::string> names;
    for (unsigned i = 0; i < n; i++) names.emplace_back(fields[i].name, fields[i].name_length);
    if (sink != nullptr) sink->columns(std::move(names));
    std::vector<MYSQL_BIND> binds(n);
    std::vector<std::string> bufs(n, std::string(256, '\0'));
    std::vector<unsigned long> lengths(n);
    std::vector<char> nulls(n), errors(n);
    for (unsigned i = 0; i < n; i++) {
      std::memset(&binds[i], 0, sizeof binds[i]);
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      binds[i].buffer = bufs[i].data();
      binds[i].buffer_length = bufs[i].size();
      binds[i].length = &lengths[i];
      binds[i].is_null = reinterpret_cast<my_bool*>(&nulls[i]);
      binds[i].error = reinterpret_cast<my_bool*>(&errors[i]);
    }
    if (n > 0 && my().mysql_stmt_bind_result(st, binds.data()) != 0) return StmtError(st);
    for (;;) {
      int rc = 0;
      int status = my().mysql_stmt_fetch_start(&rc, st);
      Wait(status, [&](int ready) { return my().mysql_stmt_fetch_cont(&rc, st, ready); });
      if (!expired_.empty()) return expired_;
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) return StmtError(st);
      std::vector<SqlValue> row;
      row.reserve(n);
      for (unsigned i = 0; i < n; i++) {
        if (nulls[i]) {
          row.emplace_back(std::monostate{});
          continue;
        }
        std::string text;
        if (lengths[i] > bufs[i].size()) {
          // Truncated: read the whole column into a buffer of its size.
          text.assign(lengths[i], '\0');
          MYSQL_BIND b;
          std::memset(&b, 0, sizeof b);
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = text.data();
          b.buffer_length = text.size();
          if (my().mysql_stmt_fetch_column(st, &b, i, 0) != 0) return StmtError(st);
        } else {
          text.assign(bufs[i].data(), lengths[i]);
        }
        row.push_back(convert(fields[i], std::move(text)));
      }
      if (sink != nullptr) sink->row(std::move(row));
    }
    return "";
  }

  MYSQL* m_;
  Endpoint ep_;
  const Deadline* dl_ = nullptr;  // the running operation's
  bool connecting_ = false;
  bool killed_ = false;  // the running operation's statement was asked to stop
  bool shut_ = false;    // the socket is shut down; the connection is done
  Deadline::Clock::time_point killedAt_;
  std::string expired_;  // why the running operation's deadline ended it, or empty
};

}  // namespace

std::string checkMySQLDSN(const std::string& dsn) {
  MySQLConfig cfg;
  return parseMySQLDSN(dsn, &cfg);
}

std::unique_ptr<Conn> openMySQL(const std::string& dsn, const Deadline& dl, std::string* err) {
  MySQLConfig cfg;
  if (std::string why = parseMySQLDSN(dsn, &cfg); !why.empty()) {
    *err = why;
    return nullptr;
  }
  if (!my().error.empty()) {
    *err = my().error;
    return nullptr;
  }
  MYSQL* m = my().mysql_init(nullptr);
  if (m == nullptr) {
    *err = "mysql: out of memory";
    return nullptr;
  }
  my().mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
  my().mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  auto conn = std::make_unique<MySQLConn>(m, endpointOf(cfg));
  if (std::string why = conn->Connect(dl); !why.empty()) {
    *err = why;
    return nullptr;
  }
  return conn;
}

}  // namespace vorn::stdlib::db
