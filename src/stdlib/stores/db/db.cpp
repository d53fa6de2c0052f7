// The `db` package: opening SQL databases from a connection string, and the
// connection and transaction objects whose members run statements with bound
// parameters and turn rows into maps.
#include "stdlib/stores/db/db.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stdlib/common/helpers.h"
#include "stdlib/common/json.h"
#include "stdlib/common/package.h"
#include "stdlib/common/secrets.h"
#include "stdlib/stores/db/pool.h"
#include "stdlib/stores/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Env;
using runtime::Outcome;
using runtime::Value;

namespace db {

namespace {

constexpr std::chrono::milliseconds kStatementTimeout{30'000};
constexpr std::chrono::milliseconds kPingTimeout{3'000};
constexpr std::chrono::milliseconds kOpenPingTimeout{5'000};
constexpr std::chrono::milliseconds kTxTimeout{60'000};

Value dbErr(std::string_view message) { return errRes(message, "db"); }

std::shared_ptr<runtime::Context> envContext(Env* env) {
  return env != nullptr ? env->GetContext() : runtime::Context::Background();
}

// ---- Values in and out ----------------------------------------------------------------

// One parameter; false with *err set for a value no driver takes.
bool toSqlValue(const Value& v, size_t index, SqlValue* out, std::string* err) {
  auto refuse = [&](std::string_view what) {
    *err = "sql: converting argument $" + std::to_string(index + 1) + " type: unsupported type " +
           std::string(what);
    return false;
  };
  if (v.IsResult() && v.AsResult()->ok) return toSqlValue(v.AsResult()->val, index, out, err);
  switch (v.kind()) {
    case runtime::Kind::Null:
      *out = std::monostate{};
      return true;
    case runtime::Kind::Bool:
      *out = v.B();
      return true;
    case runtime::Kind::Int:
      *out = v.I();
      return true;
    case runtime::Kind::Float:
      *out = v.F();
      return true;
    case runtime::Kind::Str:
      // Bytes that are not text travel as bytes, so that no driver cuts them at a NUL
      // or reads them as text of another encoding.
      if (isPlainText(v.S())) {
        *out = std::string(v.S());
      } else {
        *out = SqlBytes{std::string(v.S())};
      }
      return true;
    case runtime::Kind::List:
    case runtime::Kind::Map:
    case runtime::Kind::Struct:
    case runtime::Kind::Result:
      return refuse(v.KindName());
    default:
      *out = v.String();
      return true;
  }
}

// sqlArgs: a list is one parameter per item, null none, anything else one.
bool sqlArgs(Args args, std::vector<SqlValue>* out, std::string* err) {
  out->clear();
  if (args.size() < 2 || args[1].IsNull()) return true;
  if (args[1].IsList()) {
    // Converting runs no script code and takes no other list's lock, so it may read the
    // items in place.
    runtime::ListObj* list = args[1].AsList();
    std::lock_guard lock(list->mu);
    out->resize(list->items.size());
    for (size_t i = 0; i < list->items.size(); i++) {
      if (!toSqlValue(list->items[i], i, &(*out)[i], err)) return false;
    }
    return true;
  }
  out->resize(1);
  return toSqlValue(args[1], 0, &(*out)[0], err);
}

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// tryParseJSON: only a whole object or array text counts.
bool tryParseJSON(std::string_view text, Value* out) {
  while (!text.empty() && isJSONSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isJSONSpace(text.back())) text.remove_suffix(1);
  if (text.size() < 2) return false;
  bool object = text.front() == '{' && text.back() == '}';
  bool array = text.front() == '[' && text.back() == ']';
  if (!object && !array) return false;
  // The reader stops after the first value; text after it ("[1] [2]") is not JSON.
  if (!nlohmann::json::accept(text)) return false;
  std::string err;
  return jsonParse(text, out, &err);
}

Value sqlVal(SqlValue&& v) {
  if (std::holds_alternative<std::monostate>(v)) return Value();
  if (auto* iv = std::get_if<int64_t>(&v)) return runtime::Int(*iv);
  if (auto* bv = std::get_if<bool>(&v)) return runtime::Bool(*bv);
  if (auto* dv = std::get_if<double>(&v)) return runtime::Float(*dv);
  if (auto* tv = std::get_if<SqlTime>(&v)) return runtime::Str(rfc3339UTC(tv->unix_seconds, tv->fraction));
  if (auto* pv = std::get_if<SqlPlain>(&v)) return runtime::Str(std::move(pv->text));
  if (auto* lv = std::get_if<SqlList>(&v)) {
    std::vector<Value> items;
    items.reserve(lv->items.size());
    for (SqlValue& item : lv->items) items.push_back(sqlVal(std::move(item)));
    return runtime::List(std::move(items));
  }
  Value parsed;
  if (auto* sv = std::get_if<std::string>(&v)) {
    if (tryParseJSON(*sv, &parsed)) return parsed;
    return runtime::Str(std::move(*sv));
  }
  auto& bytes = std::get<SqlBytes>(v).bytes;
  if (bytes.empty()) return runtime::Str("");
  if (tryParseJSON(bytes, &parsed)) return parsed;
  return runtime::Str(std::move(bytes));
}

// rowsToMaps, fed by the driver one row at a time.
struct RowCollector {
  std::vector<Value> names;  // str values, shared by every row map
  std::vector<uint32_t> hashes;  // of the names
  std::vector<Value> rows;
  RowSink Sink() {
    return RowSink{[this](std::vector<std::string> n) {
                     for (std::string& s : n) {
                       hashes.push_back(runtime::MapObj::Hash(s));
                       names.push_back(runtime::Str(std::move(s)));
                     }
                   },
                   [this](std::vector<SqlValue>&& row) {
                     Value m = runtime::NewMap();
                     // The map is not shared yet.
                     runtime::MapObj* map = m.AsMap();
                     const size_t n = std::min(row.size(), names.size());
                     map->ReserveUnlocked(n);
                     for (size_t i = 0; i < n; i++) {
                       map->SetUnlocked(names[i], hashes[i], sqlVal(std::move(row[i])));
                     }
                     rows.push_back(std::move(m));
                     return true;
                   }};
  }
};

Value execResult(const ExecResult& r) {
  // Never destroyed: result maps may outlive static destruction.
  static const MapKey& rowsAffected = *new MapKey("rows_affected");
  static const MapKey& lastId = *new MapKey("last_id");
  Value m = runtime::NewMap();
  runtime::MapObj* map = m.AsMap();
  map->ReserveUnlocked(2);
  setNew(map, rowsAffected, runtime::Int(r.rows_affected));
  setNew(map, lastId, runtime::Int(r.last_id));
  return m;
}

enum class StmtKind { kQuery, kQueryOne, kExec };

// Runs one statement member on a connection; the caller has acquired it.
Value runStatement(Conn& c, const Pool& pool, StmtKind kind, Args args, const Deadline& dl) {
  // Kept from call to call, so that a statement allocates no parameter list. Nothing
  // below runs a script, so a thread never needs two at once.
  thread_local std::vector<SqlValue> params;
  // Empties it on the way out, so that no parameter's text outlives the call.
  struct Clear {
    std::vector<SqlValue>& v;
    ~Clear() { v.clear(); }
  } clear{params};
  std::string err;
  if (!sqlArgs(args, &params, &err)) return dbErr(err);
  std::string text;
  std::string_view sql;
  if (args[0].IsStr()) {
    sql = args[0].S();
  } else {
    text = args[0].String();
    sql = text;
  }
  // A driver reading the text up to a NUL would run a shorter statement than written.
  if (sql.find('\0') != std::string_view::npos) return dbErr("sql: statement text holds a NUL byte");
  if (kind == StmtKind::kExec) {
    ExecResult r;
    err = c.Exec(sql, params, dl, &r);
    if (!err.empty()) return dbErr(pool.Redact(err));
    return runtime::Ok(execResult(r));
  }
  RowCollector rows;
  RowSink sink = rows.Sink();
  err = c.Query(sql, params, dl, sink);
  if (!err.empty()) return dbErr(pool.Redact(err));
  if (kind == StmtKind::kQueryOne) return runtime::Ok(rows.rows.empty() ? Value() : rows.rows.front());
  return runtime::Ok(runtime::List(std::move(rows.rows)));
}

// ---- Transactions -----------------------------------------------------------------------

constexpr std::string_view kTxDone = "sql: transaction has already been committed or rolled back";

// One open transaction: its connection from begin to end, and what ends it early.
class Tx {
 public:
  Tx(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn, Deadline binding)
      : pool_(std::move(pool)), conn_(std::move(conn)), binding_(std::move(binding)) {}
  ~Tx() { End("ROLLBACK"); }

  Value Statement(StmtKind kind, Args args) {
    std::lock_guard lock(mu_);
    if (std::string why = CheckLive(); !why.empty()) return dbErr(why);
    Deadline dl = binding_;
    dl.when = std::min(binding_.when, Deadline::Clock::now() + kStatementTimeout);
    return runStatement(*conn_, *pool_, kind, args, dl);
  }

  // Ends the transaction with COMMIT or ROLLBACK; empty on success.
  std::string Finish(std::string_view sql) {
    std::lock_guard lock(mu_);
    if (std::string why = CheckLive(); !why.empty()) return why;
    return End(sql);
  }

  const std::shared_ptr<Pool>& pool() const { return pool_; }

 private:
  // Rolls back once the binding context or the whole-transaction deadline has passed.
  std::string CheckLive() {
    if (conn_ == nullptr) return std::string(kTxDone);
    if (std::string why = binding_.Expired(); !why.empty()) {
      End("ROLLBACK");
      return why;
    }
    return "";
  }

  std::string End(std::string_view sql) {
    if (conn_ == nullptr) return std::string(kTxDone);
    ExecResult r;
    Deadline dl = Deadline::In(kStatementTimeout, nullptr);
    std::string err = conn_->Exec(sql, {}, dl, &r);
    if (!err.empty()) conn_->broken = true;
    // A commit the server turned into a rollback is a failed commit.
    if (err.empty() && sql == "COMMIT" && r.tag == "ROLLBACK") {
      err = "pq: Could not complete operation in a failed transaction";
    }
    pool_->Release(std::move(conn_));
    return pool_->Redact(err);
  }

  std::mutex mu_;
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;  // null once ended; guarded by mu_
  const Deadline binding_;
};

Outcome beginTx(const std::shared_ptr<Pool>& pool, Deadline binding, std::shared_ptr<Tx>* out) {
  std::string err;
  std::unique_ptr<Conn> c = pool->Acquire(binding, &err);
  if (c == nullptr) return dbErr(err);
  err = c->BeginTx(binding);
  if (!err.empty()) {
    c->broken = true;
    pool->Release(std::move(c));
    return dbErr(pool->Redact(err));
  }
  *out = std::make_shared<Tx>(pool, std::move(c), std::move(binding));
  return Value();
}

// ---- The objects ----------------------------------------------------------------------

enum class Member { kQuery, kQueryOne, kExec, kClose, kPing, kBegin, kTx, kCommit, kRollback };

Value wrapSQLTx(std::shared_ptr<Tx> tx);

// Every member of a connection or transaction object. A named callable, so that
// `migrate` can recognise this package's objects and ask for their driver.
struct SqlMember {
  Member member;
  std::shared_ptr<Pool> pool;
  std::shared_ptr<Tx> tx;  // set on a transaction object's members
  Env* env = nullptr;

  static std::string_view Usage(Member m, bool onTx) {
    switch (m) {
      case Member::kQuery:
        return onTx ? "tx.query(sql, params?)" : "conn.query(sql, params?)";
      case Member::kQueryOne:
        return onTx ? "tx.query_one(sql, params?)" : "conn.query_one(sql, params?)";
      case Member::kExec:
        return onTx ? "tx.exec(sql, params?)" : "conn.exec(sql, params?)";
      default:
        return "conn.tx(fn)";
    }
  }

  static StmtKind Stmt(Member m) {
    return m == Member::kQuery ? StmtKind::kQuery : m == Member::kQueryOne ? StmtKind::kQueryOne : StmtKind::kExec;
  }

  Outcome operator()(Args args) const {
    switch (member) {
      case Member::kQuery:
      case Member::kQueryOne:
      case Member::kExec:
        if (args.empty()) return dbErr(Usage(member, tx != nullptr));
        // Statements and parameters are data; refused before a connection is waited for.
        if (holdsSecret(args.first(std::min<size_t>(args.size(), 2)))) return secretAsData("db");
        if (tx != nullptr) return tx->Statement(Stmt(member), args);
        return OnPool(Stmt(member), args);
      case Member::kCommit:
      case Member::kRollback: {
        std::string err = tx->Finish(member == Member::kCommit ? "COMMIT" : "ROLLBACK");
        if (!err.empty()) return dbErr(err);
        return runtime::Ok(runtime::Unit());
      }
      case Member::kClose: {
        std::string err = pool->Close();
        if (!err.empty()) return dbErr(err);
        return runtime::Ok(runtime::Unit());
      }
      case Member::kPing:
        return Ping();
      case Member::kBegin: {
        std::shared_ptr<Tx> t;
        Deadline binding;
        binding.ctx = envContext(env);
        Outcome r = beginTx(pool, std::move(binding), &t);
        if (t == nullptr) return r;
        return runtime::Ok(wrapSQLTx(std::move(t)));
      }
      case Member::kTx:
        return RunTx(args);
    }
    return Value();
  }

  Outcome OnPool(StmtKind kind, Args args) const {
    Deadline dl = Deadline::In(kStatementTimeout, envContext(env));
    std::string err;
    std::unique_ptr<Conn> c = pool->Acquire(dl, &err);
    if (c == nullptr) return dbErr(err);
    Value r = runStatement(*c, *pool, kind, args, dl);
    pool->Release(std::move(c));
    return r;
  }

  Outcome Ping() const {
    Deadline dl = Deadline::In(kPingTimeout, nullptr);
    std::string err;
    std::unique_ptr<Conn> c = pool->Acquire(dl, &err);
    if (c == nullptr) return dbErr(err);
    err = c->Ping(dl);
    pool->Release(std::move(c));
    if (!err.empty()) return dbErr(pool->Redact(err));
    return runtime::Ok(runtime::Bool(true));
  }

  Outcome RunTx(Args args) const {
    if (args.empty()) return dbErr("conn.tx(fn)");
    if (!args[0].IsCallable()) return dbErr("conn.tx: need function");
    if (env == nullptr || !env->Call) return dbErr("runtime Call not configured");
    std::shared_ptr<Tx> t;
    Outcome begun = beginTx(pool, Deadline::In(kTxTimeout, envContext(env)), &t);
    if (t == nullptr) return begun;
    Value txObj = wrapSQLTx(t);
    Outcome out = env->Call(args[0], Args(&txObj, 1));
    if (!out.ok()) {
      t->Finish("ROLLBACK");
      // A script exit ends the script, transaction rolled back, not the transaction alone.
      int64_t code = 0;
      if (runtime::IsExit(out.err, &code)) return out;
      return dbErr(out.err->Message());
    }
    const Value& v = out.value;
    if (v.IsResult() && !v.AsResult()->ok) {
      t->Finish("ROLLBACK");
      return v;
    }
    std::string err = t->Finish("COMMIT");
    if (!err.empty()) return dbErr(err);
    if (v.IsResult()) return runtime::Ok(v.AsResult()->val);
    return runtime::Ok(v);
  }
};

void setMember(const Value& m, std::string_view prefix, std::string_view name, int arity, SqlMember fn) {
  m.AsMap()->Set(name, runtime::MakeBuiltin(std::string(prefix) + std::string(name), arity, std::move(fn)));
}

Value wrapSQLTx(std::shared_ptr<Tx> tx) {
  Value m = runtime::NewMap();
  const std::shared_ptr<Pool>& pool = tx->pool();
  setMember(m, "db.tx.", "query", 2, {Member::kQuery, pool, tx});
  setMember(m, "db.tx.", "query_one", 2, {Member::kQueryOne, pool, tx});
  setMember(m, "db.tx.", "exec", 2, {Member::kExec, pool, tx});
  setMember(m, "db.tx.", "commit", 0, {Member::kCommit, pool, tx});
  setMember(m, "db.tx.", "rollback", 0, {Member::kRollback, pool, tx});
  return m;
}

Value wrapSQLConn(Env* env, std::shared_ptr<Pool> pool) {
  Value m = runtime::NewMap();
  setMember(m, "db.", "query", 2, {Member::kQuery, pool, nullptr, env});
  setMember(m, "db.", "query_one", 2, {Member::kQueryOne, pool, nullptr, env});
  setMember(m, "db.", "exec", 2, {Member::kExec, pool, nullptr, env});
  setMember(m, "db.", "close", 0, {Member::kClose, pool, nullptr});
  setMember(m, "db.", "ping", 0, {Member::kPing, pool, nullptr});
  setMember(m, "db.", "begin", 0, {Member::kBegin, pool, nullptr, env});
  setMember(m, "db.", "tx", 1, {Member::kTx, pool, nullptr, env});
  return m;
}

const SqlMember* sqlMember(const Value& conn, std::string_view name) {
  Value fn;
  if (!mapGet(conn, name, &fn) || !fn.IsBuiltin()) return nullptr;
  return fn.AsBuiltin()->fn.target<SqlMember>();
}

Outcome open(Env* env, Args args) {
  if (args.empty()) return dbErr("db.open(dsn)");
  DriverKind kind;
  std::string dsn, err;
  ConnTarget target(args[0]);
  if (!parseSQLDSN(target.text(), &kind, &dsn, &err)) return dbErr(target.Scrub(err));
  std::shared_ptr<Pool> pool = Pool::Create(kind, dsn, target.secret(), &err);
  if (pool == nullptr) return dbErr(err);
  pool->SetMaxOpen(10);
  pool->SetMaxIdle(5);
  pool->SetLifetime(std::chrono::hours(1));
  if (args.size() > 1) {
    int64_t maxOpen = mapGetInt(args[1], "max_open", 0);
    if (maxOpen > 0) pool->SetMaxOpen(static_cast<int>(std::min<int64_t>(maxOpen, 1 << 20)));
    int64_t maxIdle = mapGetInt(args[1], "max_idle", 0);
    if (maxIdle > 0) pool->SetMaxIdle(static_cast<int>(std::min<int64_t>(maxIdle, 1 << 20)));
  }
  Deadline dl = Deadline::In(kOpenPingTimeout, nullptr);
  std::unique_ptr<Conn> c = pool->Acquire(dl, &err);
  if (c != nullptr) {
    err = pool->Redact(c->Ping(dl));
    pool->Release(std::move(c));
  }
  if (!err.empty()) {
    pool->Close();
    return dbErr(err);
  }
  return runtime::Ok(wrapSQLConn(env, std::move(pool)));
}

}  // namespace

bool connDriver(const Value& conn, DriverKind* kind) {
  const SqlMember* m = sqlMember(conn, "exec");
  if (m == nullptr) return false;
  *kind = m->pool->Kind();
  return true;
}

bool isConnObject(const Value& conn) {
  const SqlMember* exec = sqlMember(conn, "exec");
  const SqlMember* begin = sqlMember(conn, "begin");
  return exec != nullptr && begin != nullptr && exec->tx == nullptr;
}

}  // namespace db

Value packageDB(Env* env) {
  Value p = pkg();
  set(p, "open", [env](Args args) { return db::open(env, args); }, 2);
  set(p, "drivers",
      [](Args) -> Outcome {
        return runtime::List({runtime::Str("sqlite"), runtime::Str("postgres"), runtime::Str("postgresql"),
                              runtime::Str("mysql")});
      },
      0);
  return p;
}

}  // namespace vorn::stdlib
