// The MySQL and MariaDB driver on Connector/C: the driver's own connection string
// form, prepared statements with bound parameters, and rows fetched one at a time
// from the server instead of stored whole.
#include <errmsg.h>
#include <mysql.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "stdlib/db/driver.h"

namespace vorn::stdlib::db {

namespace {

struct MySQLConfig {
  std::string user, password, net = "tcp", addr, dbname;
};

// user[:password]@net(addr)/dbname[?settings]; the settings are not used.
std::string parseMySQLDSN(const std::string& dsn, MySQLConfig* cfg) {
  std::string s = dsn.substr(0, dsn.find('?'));
  size_t slash = s.rfind('/');
  if (slash == std::string::npos) return "invalid DSN: missing the slash separating the database name";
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
    if (head.back() != ')') return "invalid DSN: network address not terminated (missing closing brace)";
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
  return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_LONG || t == MYSQL_TYPE_INT24 ||
         t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}

SqlValue convert(const MYSQL_FIELD& f, std::string text) {
  if (isIntType(f.type)) {
    if (f.flags & UNSIGNED_FLAG) return static_cast<int64_t>(std::strtoull(text.c_str(), nullptr, 10));
    return static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10));
  }
  switch (f.type) {
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return std::strtod(text.c_str(), nullptr);
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP: {
      int64_t t = 0;
      if (parseTimeText(text, &t)) return SqlTime{t};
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

class MySQLConn final : public Conn {
 public:
  explicit MySQLConn(MYSQL* m) : m_(m) {}
  ~MySQLConn() override { mysql_close(m_); }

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
      if (mysql_real_query(m_, sql.data(), sql.size()) != 0) return Error();
      out->rows_affected = static_cast<int64_t>(mysql_affected_rows(m_));
      out->last_id = static_cast<int64_t>(mysql_insert_id(m_));
      // Drain any result a statement without parameters produced.
      do {
        MYSQL_RES* res = mysql_store_result(m_);
        if (res != nullptr) mysql_free_result(res);
      } while (mysql_next_result(m_) == 0);
      return "";
    }
    return Run(sql, params, dl, nullptr, out);
  }

  std::string Ping(const Deadline& dl) override {
    if (std::string why = dl.Expired(); !why.empty()) return why;
    if (mysql_ping(m_) != 0) {
      broken = true;
      return Error();
    }
    return "";
  }

 private:
  std::string Error() {
    unsigned code = mysql_errno(m_);
    if (code == CR_SERVER_LOST || code == CR_SERVER_GONE_ERROR) broken = true;
    return "Error " + std::to_string(code) + ": " + mysql_error(m_);
  }

  std::string StmtError(MYSQL_STMT* st) {
    unsigned code = mysql_stmt_errno(st);
    if (code == CR_SERVER_LOST || code == CR_SERVER_GONE_ERROR) broken = true;
    return "Error " + std::to_string(code) + ": " + mysql_stmt_error(st);
  }

  std::string Run(std::string_view sql, const std::vector<SqlValue>& params, const Deadline& dl,
                  RowSink* sink, ExecResult* out) {
    if (std::string why = dl.Expired(); !why.empty()) return why;
    MYSQL_STMT* st = mysql_stmt_init(m_);
    if (st == nullptr) return Error();
    std::string err = RunStmt(st, sql, params, sink, out);
    mysql_stmt_close(st);
    return err;
  }

  std::string RunStmt(MYSQL_STMT* st, std::string_view sql, const std::vector<SqlValue>& params,
                      RowSink* sink, ExecResult* out) {
    if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) return StmtError(st);
    if (mysql_stmt_param_count(st) != params.size()) {
      return "sql: expected " + std::to_string(mysql_stmt_param_count(st)) + " arguments, got " +
             std::to_string(params.size());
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
          texts[i] = rfc3339UTC(tv->unix_seconds);
          texts[i][10] = ' ';
          texts[i].pop_back();
        }
        b.buffer = texts[i].data();
        b.buffer_length = texts[i].size();
      }
    }
    if (!binds.empty() && mysql_stmt_bind_param(st, binds.data()) != 0) return StmtError(st);
    if (mysql_stmt_execute(st) != 0) return StmtError(st);
    MYSQL_RES* meta = mysql_stmt_result_metadata(st);
    if (meta == nullptr) {
      if (sink != nullptr) sink->columns({});
      if (out != nullptr) {
        out->rows_affected = static_cast<int64_t>(mysql_stmt_affected_rows(st));
        out->last_id = static_cast<int64_t>(mysql_stmt_insert_id(st));
      }
      return "";
    }
    std::string err = Fetch(st, meta, sink);
    mysql_free_result(meta);
    return err;
  }

  std::string Fetch(MYSQL_STMT* st, MYSQL_RES* meta, RowSink* sink) {
    const unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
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
    if (n > 0 && mysql_stmt_bind_result(st, binds.data()) != 0) return StmtError(st);
    for (;;) {
      int rc = mysql_stmt_fetch(st);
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
          if (mysql_stmt_fetch_column(st, &b, i, 0) != 0) return StmtError(st);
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
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) {
    *err = "mysql: out of memory";
    return nullptr;
  }
  int64_t ms = dl.RemainingMs();
  unsigned connectTimeout = ms < 0 ? 30 : static_cast<unsigned>((ms + 999) / 1000);
  unsigned ioTimeout = 30;
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &ioTimeout);
  mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &ioTimeout);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  std::string host;
  unsigned port = 3306;
  const char* socket = nullptr;
  if (cfg.net == "unix") {
    host = "localhost";
    socket = cfg.addr.c_str();
  } else {
    host = cfg.addr;
    size_t close = host.starts_with("[") ? host.find(']') : 0;
    size_t colon = host.rfind(':');
    if (colon != std::string::npos && close != std::string::npos && colon > close) {
      port = static_cast<unsigned>(std::strtoul(host.c_str() + colon + 1, nullptr, 10));
      host = host.substr(0, colon);
    }
    if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
    if (host.empty()) host = "127.0.0.1";
  }
  if (mysql_real_connect(m, host.c_str(), cfg.user.c_str(), cfg.password.c_str(), cfg.dbname.c_str(), port,
                         socket, 0) == nullptr) {
    *err = "Error " + std::to_string(mysql_errno(m)) + ": " + mysql_error(m);
    mysql_close(m);
    return nullptr;
  }
  // Instants are read in UTC whatever the server's zone.
  if (mysql_query(m, "SET time_zone = '+00:00'") != 0) {
    *err = "Error " + std::to_string(mysql_errno(m)) + ": " + mysql_error(m);
    mysql_close(m);
    return nullptr;
  }
  return std::make_unique<MySQLConn>(m);
}

}  // namespace vorn::stdlib::db
