// The MySQL and MariaDB driver on Connector/C: the driver's own connection string
// form, prepared statements with bound parameters, and rows fetched one at a time
// from the server instead of stored whole.
#include <errmsg.h>
#include <mysql.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "stdlib/db/driver.h"
#include "runtime/dynlib.h"

namespace vorn::stdlib::db {

namespace {

// Opens MySQL and MariaDB connections through a client library loaded at run time and runs
// statements on them. openMySQL parses the DSN, makes sure my() has loaded the library, connects,
// sets the session to UTC and hands the handle to a MySQLConn. Query goes through Run, RunStmt and
// Fetch as a prepared statement; Exec does too, unless it has no parameters and sends plain text.
// Errors travel as strings, empty meaning success, and a lost connection also sets broken.
constexpr const char* kMariaDBSoname = "libmariadb.so.3";

// MariaDB Connector/C is loaded on the first connection rather than linked: mapping it
// costs every run of vorn milliseconds of start-up.
struct MariaDBApi {
  // decltype only reads the declared type from the header, so naming the function here creates no
  // link-time reference to the library. A new function needs a field here and a Bind line in my().
  decltype(&::mysql_affected_rows) mysql_affected_rows = nullptr;
  decltype(&::mysql_close) mysql_close = nullptr;
  decltype(&::mysql_errno) mysql_errno = nullptr;
  decltype(&::mysql_error) mysql_error = nullptr;
  decltype(&::mysql_fetch_fields) mysql_fetch_fields = nullptr;
  decltype(&::mysql_free_result) mysql_free_result = nullptr;
  decltype(&::mysql_init) mysql_init = nullptr;
  decltype(&::mysql_insert_id) mysql_insert_id = nullptr;
  decltype(&::mysql_next_result) mysql_next_result = nullptr;
  decltype(&::mysql_num_fields) mysql_num_fields = nullptr;
  decltype(&::mysql_options) mysql_options = nullptr;
  decltype(&::mysql_ping) mysql_ping = nullptr;
  decltype(&::mysql_query) mysql_query = nullptr;
  decltype(&::mysql_real_connect) mysql_real_connect = nullptr;
  decltype(&::mysql_real_query) mysql_real_query = nullptr;
  decltype(&::mysql_stmt_affected_rows) mysql_stmt_affected_rows = nullptr;
  decltype(&::mysql_stmt_bind_param) mysql_stmt_bind_param = nullptr;
  decltype(&::mysql_stmt_bind_result) mysql_stmt_bind_result = nullptr;
  decltype(&::mysql_stmt_close) mysql_stmt_close = nullptr;
  decltype(&::mysql_stmt_errno) mysql_stmt_errno = nullptr;
  decltype(&::mysql_stmt_error) mysql_stmt_error = nullptr;
  decltype(&::mysql_stmt_execute) mysql_stmt_execute = nullptr;
  decltype(&::mysql_stmt_fetch) mysql_stmt_fetch = nullptr;
  decltype(&::mysql_stmt_fetch_column) mysql_stmt_fetch_column = nullptr;
  decltype(&::mysql_stmt_init) mysql_stmt_init = nullptr;
  decltype(&::mysql_stmt_insert_id) mysql_stmt_insert_id = nullptr;
  decltype(&::mysql_stmt_param_count) mysql_stmt_param_count = nullptr;
  decltype(&::mysql_stmt_prepare) mysql_stmt_prepare = nullptr;
  decltype(&::mysql_stmt_result_metadata) mysql_stmt_result_metadata = nullptr;
  decltype(&::mysql_store_result) mysql_store_result = nullptr;
  // The client headers define mysql_library_init as a macro for this name, so this is the symbol
  // to look up.
  decltype(&::mysql_server_init) mysql_server_init = nullptr;
  std::string error;  // why loading failed; empty once the library is ready
};

// Returns the function table, loading it on the first call while other threads wait in call_once.
// A failed load is kept in error and not tried again, so error has to be checked before the first
// call through a pointer; openMySQL does that for every connection.
const MariaDBApi& my() {
  // Never destroyed: objects released during exit still call through it.
  static MariaDBApi& api = *new MariaDBApi;
  static std::once_flag once;
  std::call_once(once, [] {
    runtime::DynLib lib(kMariaDBSoname);
    lib.Bind("mysql_affected_rows", &api.mysql_affected_rows);
    lib.Bind("mysql_close", &api.mysql_close);
    lib.Bind("mysql_errno", &api.mysql_errno);
    lib.Bind("mysql_error", &api.mysql_error);
    lib.Bind("mysql_fetch_fields", &api.mysql_fetch_fields);
    lib.Bind("mysql_free_result", &api.mysql_free_result);
    lib.Bind("mysql_init", &api.mysql_init);
    lib.Bind("mysql_insert_id", &api.mysql_insert_id);
    lib.Bind("mysql_next_result", &api.mysql_next_result);
    lib.Bind("mysql_num_fields", &api.mysql_num_fields);
    lib.Bind("mysql_options", &api.mysql_options);
    lib.Bind("mysql_ping", &api.mysql_ping);
    lib.Bind("mysql_query", &api.mysql_query);
    lib.Bind("mysql_real_connect", &api.mysql_real_connect);
    lib.Bind("mysql_real_query", &api.mysql_real_query);
    lib.Bind("mysql_stmt_affected_rows", &api.mysql_stmt_affected_rows);
    lib.Bind("mysql_stmt_bind_param", &api.mysql_stmt_bind_param);
    lib.Bind("mysql_stmt_bind_result", &api.mysql_stmt_bind_result);
    lib.Bind("mysql_stmt_close", &api.mysql_stmt_close);
    lib.Bind("mysql_stmt_errno", &api.mysql_stmt_errno);
    lib.Bind("mysql_stmt_error", &api.mysql_stmt_error);
    lib.Bind("mysql_stmt_execute", &api.mysql_stmt_execute);
    lib.Bind("mysql_stmt_fetch", &api.mysql_stmt_fetch);
    lib.Bind("mysql_stmt_fetch_column", &api.mysql_stmt_fetch_column);
    lib.Bind("mysql_stmt_init", &api.mysql_stmt_init);
    lib.Bind("mysql_stmt_insert_id", &api.mysql_stmt_insert_id);
    lib.Bind("mysql_stmt_param_count", &api.mysql_stmt_param_count);
    lib.Bind("mysql_stmt_prepare", &api.mysql_stmt_prepare);
    lib.Bind("mysql_stmt_result_metadata", &api.mysql_stmt_result_metadata);
    lib.Bind("mysql_store_result", &api.mysql_store_result);
    lib.Bind("mysql_server_init", &api.mysql_server_init);
    // Taken after the last Bind. mysql_server_init is called only when this is empty, since its
    // pointer may still be null otherwise.
    api.error = lib.error();
    // Set up once here: mysql_init would otherwise do it on the first connection,
    // which is not safe when two threads connect at once.
    if (api.error.empty() && api.mysql_server_init(0, nullptr, nullptr) != 0) {
      api.error = std::string("cannot initialise ") + kMariaDBSoname;
    }
  });
  return api;
}

// addr has no default of its own because the right one depends on net; parseMySQLDSN fills it in
// last.
struct MySQLConfig {
  std::string user, password, net = "tcp", addr, dbname;
};

// user[:password]@net(addr)/dbname[?settings]; the settings are not used.
std::string parseMySQLDSN(const std::string& dsn, MySQLConfig* cfg) {
  std::string s = dsn.substr(0, dsn.find('?'));
  // The last slash is the separator, so a socket path may contain slashes:
  // "u:p@unix(/run/x.sock)/shop" gives the database "shop" and leaves "u:p@unix(/run/x.sock)" as
  // the head.
  size_t slash = s.rfind('/');
  if (slash == std::string::npos)
    return "invalid DSN: missing the slash separating the database name";
  cfg->dbname = s.substr(slash + 1);
  std::string head = s.substr(0, slash);
  // Splitting at the last '@' and then at the first ':' lets a password hold both signs:
  // "u:a@b:c@tcp(h:1)" gives user "u" and password "a@b:c".
  size_t at = head.rfind('@');
  if (at != std::string::npos) {
    std::string userinfo = head.substr(0, at);
    size_t colon = userinfo.find(':');
    // Without a colon this is substr(0, npos), the whole text, and the password stays empty.
    cfg->user = userinfo.substr(0, colon);
    if (colon != std::string::npos) cfg->password = userinfo.substr(colon + 1);
    head = head.substr(at + 1);
  }
  if (size_t open = head.find('('); open != std::string::npos) {
    if (head.back() != ')')
      return "invalid DSN: network address not terminated (missing closing brace)";
    cfg->net = head.substr(0, open);
    // The 2 stands for both brackets. In "tcp(h:1)" the size is 8 and open is 3, so 3 characters
    // are taken: "h:1".
    cfg->addr = head.substr(open + 1, head.size() - open - 2);
  } else if (!head.empty()) {
    // Without brackets the head is just a network name, as in "tcp/shop"; an empty head keeps the
    // default "tcp".
    cfg->net = head;
  }
  if (cfg->net != "tcp" && cfg->net != "unix") return "unknown network " + cfg->net;
  // Comes after the network check, so anything that is not "tcp" is "unix" here.
  if (cfg->addr.empty()) cfg->addr = cfg->net == "tcp" ? "127.0.0.1:3306" : "/tmp/mysql.sock";
  return "";
}

bool isIntType(enum_field_types t) {
  return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_LONG ||
         t == MYSQL_TYPE_INT24 || t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}

// Turns a column's text into a typed value. Fetch binds every column as a string, so numbers and
// times arrive here in their text form and f.type decides how they are parsed.
SqlValue convert(const MYSQL_FIELD& f, std::string text) {
  if (isIntType(f.type)) {
    // strtoull takes the full unsigned 64-bit range, where strtoll would stop at the signed
    // maximum. The cast then keeps the bit pattern.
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
      int64_t t = 0;
      if (parseTimeText(text, &t)) return SqlTime{t};
      // Text that parseTimeText does not accept is handed on as a string, so the row is still
      // delivered.
      return text;
    }
    // Decimals are passed on as their digits, because a double could round them.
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

// Owns the MYSQL handle from construction until the destructor closes it. Query and Exec share
// Run, each passing null for the output it does not use.
class MySQLConn final : public Conn {
 public:
  explicit MySQLConn(MYSQL* m) : m_(m) {}
  ~MySQLConn() override { my().mysql_close(m_); }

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
      // The length is passed along, so the string_view need not end in a null byte.
      if (my().mysql_real_query(m_, sql.data(), sql.size()) != 0) return Error();
      // Both values describe the latest result, so they are read before the loop below moves on to
      // later ones.
      out->rows_affected = static_cast<int64_t>(my().mysql_affected_rows(m_));
      out->last_id = static_cast<int64_t>(my().mysql_insert_id(m_));
      // Drain any result a statement without parameters produced.
      do {
        // A CALL can return several results. One left unread would make the next command on this
        // connection fail as out of sync.
        MYSQL_RES* res = my().mysql_store_result(m_);
        if (res != nullptr) my().mysql_free_result(res);
      } while (my().mysql_next_result(m_) == 0);
      return "";
    }
    return Run(sql, params, dl, nullptr, out);
  }

  std::string Ping(const Deadline& dl) override {
    if (std::string why = dl.Expired(); !why.empty()) return why;
    if (my().mysql_ping(m_) != 0) {
      // Any failed ping marks the connection as broken, while Error does so only for two client
      // codes.
      broken = true;
      return Error();
    }
    return "";
  }

 private:
  // Has to follow the failing call directly, since the next library call may overwrite the code
  // and message. Only a lost or vanished server sets broken; after something like a syntax error
  // the connection stays usable.
  std::string Error() {
    unsigned code = my().mysql_errno(m_);
    if (code == CR_SERVER_LOST || code == CR_SERVER_GONE_ERROR) broken = true;
    return "Error " + std::to_string(code) + ": " + my().mysql_error(m_);
  }

  // Same as Error, but prepared-statement errors are kept on the statement handle, so this must
  // run before mysql_stmt_close.
  std::string StmtError(MYSQL_STMT* st) {
    unsigned code = my().mysql_stmt_errno(st);
    if (code == CR_SERVER_LOST || code == CR_SERVER_GONE_ERROR) broken = true;
    return "Error " + std::to_string(code) + ": " + my().mysql_stmt_error(st);
  }

  std::string Run(std::string_view sql, const std::vector<SqlValue>& params, const Deadline& dl,
                  RowSink* sink, ExecResult* out) {
    // The deadline is checked once, before any work. After that, the read and write timeouts set
    // in openMySQL limit a stalled server.
    if (std::string why = dl.Expired(); !why.empty()) return why;
    MYSQL_STMT* st = my().mysql_stmt_init(m_);
    if (st == nullptr) return Error();
    // RunStmt can return early from many places because the statement is closed here on every
    // path. Its error is already a separate string, so closing does not lose it.
    std::string err = RunStmt(st, sql, params, sink, out);
    my().mysql_stmt_close(st);
    return err;
  }

  std::string RunStmt(MYSQL_STMT* st, std::string_view sql, const std::vector<SqlValue>& params,
                      RowSink* sink, ExecResult* out) {
    if (my().mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) return StmtError(st);
    // mysql_stmt_bind_param reads as many binds as the statement has placeholders, so a shorter
    // array would be overrun. Two placeholders with one value give "expected 2 arguments, got 1".
    if (my().mysql_stmt_param_count(st) != params.size()) {
      return "sql: expected " + std::to_string(my().mysql_stmt_param_count(st)) +
             " arguments, got " + std::to_string(params.size());
    }
    // The binds hold pointers into the vectors below, so these get their final size here and must
    // not be resized before mysql_stmt_execute returns.
    std::vector<MYSQL_BIND> binds(params.size());
    std::vector<std::string> texts(params.size());
    std::vector<long long> ints(params.size());
    std::vector<double> doubles(params.size());
    std::vector<char> nulls(params.size(), 1);
    for (size_t i = 0; i < params.size(); i++) {
      MYSQL_BIND& b = binds[i];
      // Zeroing leaves is_null and length unset, which means a value that is not null and whose
      // size is in buffer_length.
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
          // Sent as a blob so that the server does not treat the bytes as text in the connection's
          // character set.
          b.buffer_type = MYSQL_TYPE_BLOB;
        } else if (const auto* tv = std::get_if<SqlTime>(&p)) {
          texts[i] = rfc3339UTC(tv->unix_seconds);
          // Position 10 holds the "T" and the last character is the "Z": "YYYY-MM-DDThh:mm:ssZ"
          // becomes "YYYY-MM-DD hh:mm:ss". The zone can be dropped because openMySQL sets the
          // session to UTC.
          texts[i][10] = ' ';
          texts[i].pop_back();
        }
        // Taken only after the text is final, as assigning or editing it could move its storage.
        b.buffer = texts[i].data();
        b.buffer_length = texts[i].size();
      }
    }
    if (!binds.empty() && my().mysql_stmt_bind_param(st, binds.data()) != 0) return StmtError(st);
    if (my().mysql_stmt_execute(st) != 0) return StmtError(st);
    MYSQL_RES* meta = my().mysql_stmt_result_metadata(st);
    // No metadata means a statement without a result set, such as an INSERT. A sink still gets an
    // empty column list.
    if (meta == nullptr) {
      if (sink != nullptr) sink->columns({});
      if (out != nullptr) {
        out->rows_affected = static_cast<int64_t>(my().mysql_stmt_affected_rows(st));
        out->last_id = static_cast<int64_t>(my().mysql_stmt_insert_id(st));
      }
      return "";
    }
    // sink is null when the call came from Exec; Fetch then reads the rows and drops them, and out
    // is left alone.
    std::string err = Fetch(st, meta, sink);
    my().mysql_free_result(meta);
    return err;
  }

  // Sends the column names once, then the rows. Nothing calls mysql_stmt_store_result, so rows
  // come from the server as the loop asks for them and a large result is not held in memory.
  std::string Fetch(MYSQL_STMT* st, MYSQL_RES* meta, RowSink* sink) {
    const unsigned n = my().mysql_num_fields(meta);
    MYSQL_FIELD* fields = my().mysql_fetch_fields(meta);
    std::vector<std::string> names;
    for (unsigned i = 0; i < n; i++) names.emplace_back(fields[i].name, fields[i].name_length);
    if (sink != nullptr) sink->columns(std::move(names));
    std::vector<MYSQL_BIND> binds(n);
    // Each column has one 256-byte buffer that is reused for every row. The binds point into it,
    // so longer values are read into a separate string below.
    std::vector<std::string> bufs(n, std::string(256, '\0'));
    std::vector<unsigned long> lengths(n);
    // char and not bool, because vector<bool> packs its elements and has no address to give for
    // each one.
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
      int rc = my().mysql_stmt_fetch(st);
      if (rc == MYSQL_NO_DATA) break;
      // Past these two tests rc is 0 or MYSQL_DATA_TRUNCATED, and both come with a row.
      if (rc == 1) return StmtError(st);
      std::vector<SqlValue> row;
      row.reserve(n);
      for (unsigned i = 0; i < n; i++) {
        // Checked first, as the length of a null column carries no meaning.
        if (nulls[i]) {
          row.emplace_back(std::monostate{});
          continue;
        }
        std::string text;
        // lengths holds the full size of the value even when the buffer took only part of it: 256
        // bytes still fit, 1000 bytes are fetched again.
        if (lengths[i] > bufs[i].size()) {
          // Truncated: read the whole column into a buffer of its size.
          text.assign(lengths[i], '\0');
          MYSQL_BIND b;
          std::memset(&b, 0, sizeof b);
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = text.data();
          b.buffer_length = text.size();
          // Reads the column again from offset 0. This works only while its row is current, so it
          // cannot wait until after the next mysql_stmt_fetch.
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
};

}  // namespace

// Only parses, without loading the library or connecting; an empty result means the DSN is well
// formed.
std::string checkMySQLDSN(const std::string& dsn) {
  MySQLConfig cfg;
  return parseMySQLDSN(dsn, &cfg);
}

// On failure returns null with the reason in *err, and closes the handle if one was already made.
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
  int64_t ms = dl.RemainingMs();
  // Rounds up to whole seconds, so 1500 ms gives 2 and 1 ms gives 1 where plain division would
  // give 0. A negative remainder selects 30 seconds.
  unsigned connectTimeout = ms < 0 ? 30 : static_cast<unsigned>((ms + 999) / 1000);
  unsigned ioTimeout = 30;
  // These options take effect only when set between mysql_init and mysql_real_connect.
  my().mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  my().mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &ioTimeout);
  my().mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &ioTimeout);
  my().mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  std::string host;
  unsigned port = 3306;
  const char* socket = nullptr;
  if (cfg.net == "unix") {
    // With the host "localhost" and a socket path the client library connects through the Unix
    // socket. The pointer stays valid because cfg lives until this function returns.
    host = "localhost";
    socket = cfg.addr.c_str();
  } else {
    host = cfg.addr;
    // The port's colon must come after a closing bracket. In "[::1]:3307" the bracket is at 4 and
    // the last colon at 5, giving port 3307; in "[::1]" the last colon is at 2, so the port stays
    // 3306.
    size_t close = host.starts_with("[") ? host.find(']') : 0;
    size_t colon = host.rfind(':');
    if (colon != std::string::npos && close != std::string::npos && colon > close) {
      port = static_cast<unsigned>(std::strtoul(host.c_str() + colon + 1, nullptr, 10));
      host = host.substr(0, colon);
    }
    // The brackets only separate an IPv6 address from its port; the client library wants the bare
    // address.
    if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
    if (host.empty()) host = "127.0.0.1";
  }
  if (my().mysql_real_connect(m, host.c_str(), cfg.user.c_str(), cfg.password.c_str(),
                              cfg.dbname.c_str(), port, socket, 0) == nullptr) {
    *err = "Error " + std::to_string(my().mysql_errno(m)) + ": " + my().mysql_error(m);
    // The message above is copied out first, since it lives in the handle freed here.
    my().mysql_close(m);
    return nullptr;
  }
  // Instants are read in UTC whatever the server's zone.
  if (my().mysql_query(m, "SET time_zone = '+00:00'") != 0) {
    *err = "Error " + std::to_string(my().mysql_errno(m)) + ": " + my().mysql_error(m);
    my().mysql_close(m);
    return nullptr;
  }
  // From here on the MySQLConn owns the handle and closes it.
  return std::make_unique<MySQLConn>(m);
}

}  // namespace vorn::stdlib::db
