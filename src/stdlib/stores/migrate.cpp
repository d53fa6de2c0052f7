// The `migrate` package: applies the ".sql" files of a directory once each, in name
// order, recording them in `_migrations`; reports their status and creates new files.
// It reaches the database only through the `exec` and `query` members of the map it
// is given, called through the environment's call hook.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/stores/db/db.h"
#include "stdlib/stores/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Env;
using runtime::Outcome;
using runtime::Value;

namespace migrate {

namespace {

namespace fs = std::filesystem;

// Applies SQL files to a database through calls on script values. A run creates the record table,
// reads the names already in it, lists the directory in sorted order, then splits and applies each
// file whose name is not recorded, stopping at the first failure. A status request goes through
// the same three preparatory steps but only compares names. Runner makes the database calls and
// hands errors back through a string that stays empty on success, so callers start with an empty
// string and test it afterwards. Creating a file touches no database.
constexpr std::string_view kTableSQL =
    "CREATE TABLE IF NOT EXISTS _migrations (name TEXT PRIMARY KEY, applied_at TEXT)";
constexpr std::string_view kAppliedSQL = "SELECT name FROM _migrations ORDER BY name";

Value migrateErr(std::string_view message) { return errRes(message, "migrate"); }

// The recording statement in the placeholder form of the connection's driver.
std::string recordSQL(const Value& conn) {
  // Left unset here: the && reads kind only after connDriver has returned true. Any connection not
  // recognised as Postgres gets the question-mark form.
  db::DriverKind kind;
  if (db::connDriver(conn, &kind) && kind == db::DriverKind::kPostgres) {
    return "INSERT INTO _migrations (name, applied_at) VALUES ($1, $2)";
  }
  return "INSERT INTO _migrations (name, applied_at) VALUES (?, ?)";
}

std::string nowRFC3339() { return db::rfc3339UTC(static_cast<int64_t>(std::time(nullptr))); }

// The text of a failed call: the host error's, or the Err record's message.
std::string failureText(const Outcome& r) {
  // The host error has to be looked at first, because the lines below read r.value as a failed
  // result. Call this only when failed(r) holds.
  if (!r.ok()) return r.err->Message();
  const Value& e = r.value.AsResult()->err;
  Value msg;
  if (e.IsStruct() && e.AsStruct()->Get("message", &msg)) return msg.String();
  return e.String();
}

// There are two ways to fail: the call itself broke, or it returned a result that is not ok. A
// plain value that is no result counts as success.
bool failed(const Outcome& r) { return !r.ok() || (r.value.IsResult() && !r.value.AsResult()->ok); }

class Runner {
 public:
  Runner(Env* env, Value conn) : env_(env), conn_(std::move(conn)) {}

  // Calls member `name` of the target (conn, or the open transaction).
  bool Member(const Value& target, std::string_view name, Value* fn, std::string* err) {
    // Only looks the member up and stores it in *fn; the caller makes the call. The hook is
    // checked here as well, so after a true return the callers can use env_->Call without testing
    // it again.
    if (!mapGet(target, name, fn)) {
      *err = "conn has no " + std::string(name) + " method";
      return false;
    }
    if (env_ == nullptr || !env_->Call) {
      *err = "runtime Call not configured";
      return false;
    }
    return true;
  }

  // Failure is reported through *err, which is left untouched on success. A failed lookup returns
  // a null value that failed() would not recognise, so callers must test *err and not the outcome.
  Outcome Exec(const Value& target, std::string_view sql, const std::vector<Value>& params, std::string* err) {
    Value fn;
    if (!Member(target, "exec", &fn, err)) return Value();
    std::vector<Value> args{runtime::Str(sql)};
    // The list is passed as one second argument, and left out when empty, so a plain statement is
    // called with its SQL text alone.
    if (!params.empty()) args.push_back(runtime::List(params));
    Outcome r = env_->Call(fn, args);
    if (failed(r)) *err = failureText(r);
    return r;
  }

  // The statement has IF NOT EXISTS, so this can run before each run or status call. It must come
  // before Applied, which selects from the table.
  bool EnsureTable(std::string* err) {
    Exec(conn_, kTableSQL, {}, err);
    return err->empty();
  }

  // Collects the recorded file names in *out. On false, *err is set and the names must not be
  // used.
  bool Applied(std::set<std::string>* out, std::string* err) {
    Value fn;
    if (!Member(conn_, "query", &fn, err)) return false;
    Value sql = runtime::Str(kAppliedSQL);
    Outcome r = env_->Call(fn, Args(&sql, 1));
    if (!r.ok()) {
      *err = r.err->Message();
      return false;
    }
    // The reply may be a result around the rows or the bare rows; both end up in rows before the
    // list check.
    Value rows = r.value;
    if (rows.IsResult()) {
      if (!rows.AsResult()->ok) {
        *err = "query failed";
        return false;
      }
      rows = rows.AsResult()->val;
    }
    // Any other reply would make every file look pending and run again.
    if (!rows.IsList()) {
      *err = "query failed: applied migrations are not a list";
      return false;
    }
    for (const Value& row : rows.AsList()->Snapshot()) {
      Value name;
      // A row without a name member is skipped. Names are kept as text, to be compared with the
      // base names of the files.
      if (mapGet(row, "name", &name)) out->insert(name.String());
    }
    return true;
  }

  // Applies one file: inside a transaction of its own when conn is a connection object
  // of the db package, so a failure leaves neither statements nor record behind.
  bool ApplyFile(const std::string& base, const std::vector<std::string>& stmts, std::string* err) {
    // Statements go to target: conn itself, or the transaction opened below. For a map that is not
    // a db connection object tx stays null, so rollback does nothing and no commit is made;
    // statements that ran before a failure then stay in effect.
    Value target = conn_;
    Value tx;
    if (db::isConnObject(conn_)) {
      Value begin;
      if (!Member(conn_, "begin", &begin, err)) return false;
      Outcome r = env_->Call(begin, {});
      if (failed(r)) {
        *err = "migration " + base + ": " + failureText(r);
        return false;
      }
      // begin answers with a result whose value is the transaction. From here statements have to
      // go to it and not to conn, or a rollback would not cover them.
      tx = r.value.AsResult()->val;
      target = tx;
    }
    // The outcome of the rollback is ignored, so the caller still sees the error that led to it.
    auto rollback = [&] {
      Value fn;
      if (!tx.IsNull() && mapGet(tx, "rollback", &fn)) env_->Call(fn, {});
    };
    for (const std::string& stmt : stmts) {
      // A fresh string for each statement, since Exec writes to it only on failure.
      std::string why;
      Exec(target, stmt, {}, &why);
      if (!why.empty()) {
        rollback();
        *err = "migration " + base + ": " + why;
        return false;
      }
    }
    // The record goes to the same target as the statements and after them, so with a transaction
    // both are committed or dropped together. The name and time are passed as parameters, not
    // pasted into the SQL.
    Exec(target, recordSQL(conn_), {runtime::Str(base), runtime::Str(nowRFC3339())}, err);
    if (!err->empty()) {
      rollback();
      return false;
    }
    // Nothing counts as applied until the commit succeeds; a failed commit is reported as a
    // failure of the whole file.
    if (!tx.IsNull()) {
      Value commit;
      mapGet(tx, "commit", &commit);
      Outcome r = env_->Call(commit, {});
      if (failed(r)) {
        *err = "migration " + base + ": " + failureText(r);
        return false;
      }
    }
    return true;
  }

 private:
  Env* env_;
  Value conn_;
};

// Lists one directory, not its subdirectories. *out holds paths that start with dir; run takes the
// base names from them.
bool listMigrationFiles(const std::string& dir, std::vector<std::string>* out, std::string* err) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // A directory that does not exist counts as one without migrations, so run answers 0 and
    // status an empty list.
    if (ec == std::errc::no_such_file_or_directory) return true;
    *err = "open " + dir + ": " + ec.message();
    return false;
  }
  for (const fs::directory_entry& e : it) {
    std::string name = e.path().filename().string();
    if (e.is_directory(ec) || name.size() < 4 || !name.ends_with(".sql")) continue;
    out->push_back((fs::path(dir) / name).lexically_normal().string());
  }
  // The paths share their directory, so this orders by file name, byte by byte: "10_b.sql" comes
  // before "2_a.sql". Numbers need equal width to sort by value, as the time stamps from create
  // have.
  std::sort(out->begin(), out->end());
  return true;
}

}  // namespace

// splitSQL: statements at every ";" outside quotes, quoted identifiers, comments and
// dollar-quoted bodies; each trimmed, empty ones dropped. Comments stay with the
// statement they precede.
std::vector<std::string> splitSQL(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  // Ends the current statement. Only whitespace counts as empty, so a piece holding just a comment
  // is kept. With "a; ;b" the middle piece is dropped and the result is "a" and "b".
  auto flush = [&] {
    size_t b = cur.find_first_not_of(" \t\r\n\v\f");
    if (b != std::string::npos) {
      size_t e = cur.find_last_not_of(" \t\r\n\v\f");
      out.push_back(cur.substr(b, e - b + 1));
    }
    cur.clear();
  };
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == ';') {
      flush();
      i++;
      continue;
    }
    // By default one character is copied. The branches below move end past a whole quoted,
    // commented or dollar-quoted stretch, so a semicolon inside it never reaches the test above.
    size_t end = i + 1;
    if (c == '\'' || c == '"' || c == '`') {
      // A doubled quote inside stays part of the literal; backslash escapes (MySQL).
      while (end < text.size()) {
        // Skips the escaped character too, so in 'a\';b' the quote after the backslash does not
        // close the literal. This applies to single quotes only.
        if (text[end] == '\\' && c == '\'' && end + 1 < text.size()) {
          end += 2;
        } else if (text[end] == c) {
          end++;
          // In 'it''s; ok' the quote after "it" is followed by another, so both are skipped and
          // the scan goes on to the last quote; the semicolon stays inside.
          if (end < text.size() && text[end] == c) {
            end++;
          } else {
            break;
          }
        } else {
          end++;
        }
      }
    } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
      end = text.find('\n', i);
      end = end == std::string_view::npos ? text.size() : end + 1;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      end = text.find("*/", i + 2);
      end = end == std::string_view::npos ? text.size() : end + 2;
    } else if (c == '$') {
      // Looks for an opening tag: a dollar, optional letters, digits or underscores, and a second
      // dollar. For "$1," the scan stops at the comma, so only the dollar is copied and the
      // placeholder stays ordinary text.
      size_t close = i + 1;
      while (close < text.size() && (std::isalnum(static_cast<unsigned char>(text[close])) || text[close] == '_')) {
        close++;
      }
      if (close < text.size() && text[close] == '$' &&
          (close == i + 1 || !std::isdigit(static_cast<unsigned char>(text[i + 1])))) {
        // The tag includes both dollars, as in "$fn$" or "$$", and the body runs to the next
        // identical tag. Without one, the rest of the text belongs to this statement.
        std::string_view tag = text.substr(i, close - i + 1);
        size_t body = text.find(tag, close + 1);
        end = body == std::string_view::npos ? text.size() : body + tag.size();
      }
    }
    cur.append(text.substr(i, end - i));
    i = end;
  }
  flush();
  return out;
}

namespace {

Outcome run(Env* env, Args args, bool statusOnly) {
  if (args.size() < 2) return migrateErr(statusOnly ? "migrate.status(conn, dir)" : "migrate.run(conn, dir)");
  if (!args[0].IsMap()) return migrateErr("conn must be a map with exec and query methods");
  Runner r(env, args[0]);
  std::string dir = args[1].String();
  std::string err;
  std::set<std::string> applied;
  std::vector<std::string> files;
  // The order matters: the table must exist before it is read, and || stops at the first step that
  // fails, leaving its message in err. Status requests create the table too.
  if (!r.EnsureTable(&err) || !r.Applied(&applied, &err) || !listMigrationFiles(dir, &files, &err)) {
    return migrateErr(err);
  }
  if (statusOnly) {
    std::vector<Value> entries;
    for (const std::string& f : files) {
      std::string base = fs::path(f).filename().string();
      Value m = runtime::NewMap();
      m.AsMap()->Set("name", runtime::Str(base));
      m.AsMap()->Set("status", runtime::Str(applied.count(base) ? "applied" : "pending"));
      entries.push_back(std::move(m));
    }
    return runtime::Ok(runtime::List(std::move(entries)));
  }
  int64_t count = 0;
  for (const std::string& f : files) {
    std::string base = fs::path(f).filename().string();
    // Files are matched by base name alone, so changing the content of an applied file does not
    // run it again.
    if (applied.count(base)) continue;
    std::ifstream in(f, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // A failed open leaves in in the failed state. An empty file marks only text as failed, so it
    // goes on with no statements and is still recorded.
    if (!in) return migrateErr("read " + f + ": " + std::strerror(errno));
    // Files applied earlier in this run stay applied and recorded, so the next run resumes with
    // the file that failed.
    if (!r.ApplyFile(base, splitSQL(text.str()), &err)) return migrateErr(err);
    std::string line = "  applied: " + base + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    count++;
  }
  return runtime::Ok(runtime::Int(count));
}

// Answers with the path of the new file. The stamp is the UTC time as 14 digits, so files made
// later sort, and are applied, after earlier ones.
Outcome create(Args args) {
  if (args.size() < 2) return migrateErr("migrate.create(dir, name)");
  std::string dir = args[0].String();
  std::string name = args[1].String();
  // The name becomes part of a file name; a path in it would write elsewhere.
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
    return migrateErr("migration name must be a plain file name: " + name);
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return migrateErr("mkdir " + dir + ": " + ec.message());
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  std::string path = (fs::path(dir) / (std::string(stamp) + "_" + name + ".sql")).lexically_normal().string();
  std::string body = "-- Migration: " + name + "\n-- Created: " + nowRFC3339() + "\n\n";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return migrateErr("open " + path + ": " + std::strerror(errno));
  bool ok = std::fwrite(body.data(), 1, body.size(), f) == body.size();
  // fclose stands first so that the file is closed even after a short write. It also flushes the
  // buffer, so a full disk may show up only here.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) return migrateErr("write " + path + ": " + std::strerror(errno));
  chmod(path.c_str(), 0644);
  return runtime::Ok(runtime::Str(path));
}

}  // namespace
}  // namespace migrate

// The run and status members keep the env pointer, so env must outlive the package value.
Value packageMigrate(Env* env) {
  Value p = pkg();
  set(p, "run", [env](Args args) { return migrate::run(env, args, false); }, 2);
  set(p, "status", [env](Args args) { return migrate::run(env, args, true); }, 2);
  set(p, "create", [](Args args) { return migrate::create(args); }, 2);
  return p;
}

}  // namespace vorn::stdlib
