// The SQL drivers end a statement when its deadline passes or its context ends, on the
// servers scripts/test-services starts (./test exports their settings), and the
// connection stays usable afterwards. Scripts cannot give a statement a deadline shorter
// than the package's fixed ones, so this is tested on the drivers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/env.h"
#include "stdlib/stores/db/driver.h"

namespace vorn::stdlib::db {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// An open connection to the test server named by the environment variable `var`.
std::unique_ptr<Conn> openTestServer(const char* var) {
  const char* url = std::getenv(var);
  if (url == nullptr) {
    ADD_FAILURE() << var << " is not set: the test servers are not running (run ./test)";
    return nullptr;
  }
  DriverKind kind;
  std::string dsn, err;
  if (!parseSQLDSN(url, &kind, &dsn, &err)) {
    ADD_FAILURE() << err;
    return nullptr;
  }
  Deadline dl = Deadline::In(seconds(10), nullptr);
  std::unique_ptr<Conn> c =
      kind == DriverKind::kMySQL ? openMySQL(dsn, dl, &err) : openPostgres(dsn, dl, &err);
  EXPECT_NE(c, nullptr) << err;
  return c;
}

// Runs a query and gives its error text and its rows.
std::string query(Conn& c, const std::string& sql, const Deadline& dl,
                  std::vector<std::vector<SqlValue>>* rows = nullptr) {
  RowSink sink{[](std::vector<std::string>) {},
               [rows](std::vector<SqlValue>&& row) {
                 if (rows != nullptr) rows->push_back(std::move(row));
                 return true;
               }};
  return c.Query(sql, {}, dl, sink);
}

void expectUsable(Conn& c) {
  EXPECT_FALSE(c.broken);
  std::vector<std::vector<SqlValue>> rows;
  EXPECT_EQ(query(c, "SELECT 7", Deadline::In(seconds(10), nullptr), &rows), "");
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].size(), 1u);
  EXPECT_EQ(std::get<int64_t>(rows[0][0]), 7);
}

struct SleepCase {
  const char* name;
  const char* server;  // the environment variable with its connection string
  const char* sql;     // sleeps 5 s
  bool exec;           // run through Exec (the text protocol on MySQL) rather than Query
};

// Runs the case's sleep under `dl`; its error text.
std::string runSleep(Conn& c, const SleepCase& tc, const Deadline& dl) {
  if (!tc.exec) return query(c, tc.sql, dl);
  ExecResult r;
  return c.Exec(tc.sql, {}, dl, &r);
}

class DbDeadline : public testing::TestWithParam<SleepCase> {};

TEST_P(DbDeadline, SleepEndsAtTheDeadlineAndTheConnectionStaysUsable) {
  const SleepCase& tc = GetParam();
  std::unique_ptr<Conn> c = openTestServer(tc.server);
  if (c == nullptr) return;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runSleep(*c, tc, Deadline::In(milliseconds(300), nullptr)),
            "context deadline exceeded");
  // Well before the 5 s sleep would have ended.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(3));
  expectUsable(*c);
}

TEST_P(DbDeadline, CancelledContextEndsTheStatement) {
  const SleepCase& tc = GetParam();
  std::unique_ptr<Conn> c = openTestServer(tc.server);
  if (c == nullptr) return;
  std::shared_ptr<runtime::Context> ctx = runtime::Context::WithCancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(milliseconds(300));
    ctx->Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  std::string err = runSleep(*c, tc, Deadline::In(seconds(30), ctx));
  canceller.join();
  EXPECT_EQ(err, "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(3));
  expectUsable(*c);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, DbDeadline,
    testing::Values(SleepCase{"MySQLQuery", "VORN_TEST_MYSQL_DSN", "SELECT SLEEP(5)", false},
                    SleepCase{"MySQLTextExec", "VORN_TEST_MYSQL_DSN", "DO SLEEP(5)", true},
                    SleepCase{"PostgresQuery", "VORN_TEST_PG_DSN", "SELECT pg_sleep(5)", false},
                    SleepCase{"PostgresExec", "VORN_TEST_PG_DSN", "SELECT pg_sleep(5)", true}),
    [](const testing::TestParamInfo<SleepCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::stdlib::db
