// The PostgreSQL driver on libpq: non-blocking connect and statements polled against
// the deadline, a cancel request when it passes, and rows read one at a time in
// single-row mode so a large result never sits in memory whole.
#include <libpq-fe.h>
#include <poll.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "stdlib/stores/db/driver.h"
#include "runtime/dynlib.h"

namespace vorn::stdlib::db {

namespace {

constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700,
              kFloat8 = 701, kDate = 1082, kTimestamp = 1114, kTimestampTz = 1184, kNumeric = 1700;

constexpr const char* kPqSoname = "libpq.so.5";

// libpq is loaded on the first connection rather than linked: mapping it (with its
// Kerberos and LDAP libraries) costs every run of vorn several milliseconds of start-up.
#define LIBPQ_FUNCTIONS(X) \
  X(PQcancel)              \
  X(PQclear)               \
  X(PQcmdStatus)           \
  X(PQcmdTuples)           \
  X(PQconnectPoll)         \
  X(PQconnectStart)        \
  X(PQconsumeInput)        \
  X(PQerrorMessage)        \
  X(PQfinish)              \
  X(PQfname)               \
  X(PQfreeCancel)          \
  X(PQftype)               \
  X(PQgetCancel)           \
  X(PQgetResult)           \
  X(PQgetisnull)           \
  X(PQgetlength)           \
  X(PQgetvalue)            \
  X(PQisBusy)              \
  X(PQnfields)             \
  X(PQntuples)             \
  X(PQresultErrorField)    \
  X(PQresultErrorMessage)  \
  X(PQresultStatus)        \
  X(PQsendQueryParams)     \
  X(PQsetNoticeProcessor)  \
  X(PQsetSingleRowMode)    \
  X(PQsetnonblocking)      \
  X(PQsocket)              \
  X(PQstatus)
struct PqApi {
  VORN_DYNLIB_FUNCTIONS(LIBPQ_FUNCTIONS)
  std::string error;  // why loading failed; empty once every function is found
};

const PqApi& pq() {
  // Never destroyed: objects released during exit still call through it.
  static PqApi& api = *new PqApi;
  static std::once_flag once;
  std::call_once(once, [] {
    runtime::DynLib lib(kPqSoname);
    VORN_DYNLIB_BIND(lib, api, LIBPQ_FUNCTIONS);
    api.error = lib.error();
  });
  return api;
}

std::string trimMessage(std::string m) {
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

// Waits until the socket is ready for `events` or the deadline passes; false on expiry.
bool waitSocket(PGconn* c, short events, const Deadline& dl) {
  for (;;) {
    if (!dl.Expired().empty()) return false;
    int64_t ms = dl.RemainingMs();
    pollfd p{pq().PQsocket(c), events, 0};
    // Wake at least every 100 ms so a cancelled context is noticed.
    int slice = ms < 0 || ms > 100 ? 100 : static_cast<int>(ms);
    int rc = poll(&p, 1, slice);
    if (rc > 0) return true;
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

SqlValue columnValue(const PGresult* r, int row, int col) {
  if (pq().PQgetisnull(r, row, col)) return std::monostate{};
  std::string text(pq().PQgetvalue(r, row, col),
                   static_cast<size_t>(pq().PQgetlength(r, row, col)));
  switch (pq().PQftype(r, col)) {
    case kBool:
      return text == "t";
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
      return static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10));
    case kFloat4:
    case kFloat8:
      return std::strtod(text.c_str(), nullptr);
    case kNumeric:
      return SqlBytes{text};
    case kBytea: {
      if (!text.starts_with("\\x")) return SqlBytes{text};
      std::string out;
      for (size_t i = 2; i + 1 < text.size(); i += 2) {
        out += static_cast<char>(hexDigit(text[i]) * 16 + hexDigit(text[i + 1]));
      }
      return SqlBytes{out};
    }
    case kDate:
    case kTimestamp:
    case kTimestampTz: {
      int64_t t = 0;
      if (parseTimeText(text, &t)) return SqlTime{t};
      return text;
    }
    default:
      return text;
  }
}

class PGConn final : public Conn {
 public:
  explicit PGConn(PGconn* c) : c_(c) {}
  ~PGConn() override { pq().PQfinish(c_); }

  std::string Query(std::string_view sql, const std::vector<SqlValue>& params, const Deadline& dl,
                    RowSink& sink) override {
    return Run(sql, params, dl, &sink, nullptr);
  }

  std::string Exec(std::string_view sql, const std::vector<SqlValue>& params, const Deadline& dl,
                   ExecResult* out) override {
    return Run(sql, params, dl, nullptr, out);
  }

  std::string Ping(const Deadline& dl) override {
    ExecResult ignored;
    return Run("SELECT 1", {}, dl, nullptr, &ignored);
  }

 private:
  std::string Run(std::string_view sql, const std::vector<SqlValue>& params, const Deadline& dl,
                  RowSink* sink, ExecResult* out) {
    if (pq().PQstatus(c_) != CONNECTION_OK) {
      broken = true;
      return "driver: bad connection";
    }
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size());
    std::vector<int> lengths(params.size());
    std::vector<int> formats(params.size());
    for (size_t i = 0; i < params.size(); i++) {
      const SqlValue& p = params[i];
      if (std::holds_alternative<std::monostate>(p)) {
        values[i] = nullptr;
        continue;
      }
      if (const auto* iv = std::get_if<int64_t>(&p)) {
        texts[i] = std::to_string(*iv);
      } else if (const auto* bv = std::get_if<bool>(&p)) {
        texts[i] = *bv ? "true" : "false";
      } else if (const auto* dv = std::get_if<double>(&p)) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.17g", *dv);
        texts[i] = buf;
      } else if (const auto* sv = std::get_if<std::string>(&p)) {
        texts[i] = *sv;
      } else if (const auto* yv = std::get_if<SqlBytes>(&p)) {
        texts[i] = yv->bytes;
        formats[i] = 1;
      } else if (const auto* tv = std::get_if<SqlTime>(&p)) {
        texts[i] = rfc3339UTC(tv->unix_seconds);
      }
      values[i] = texts[i].c_str();
      lengths[i] = static_cast<int>(texts[i].size());
    }
    std::string query(sql);
    if (!pq().PQsendQueryParams(c_, query.c_str(), static_cast<int>(params.size()), nullptr,
                                values.data(), lengths.data(), formats.data(), 0)) {
      broken = true;
      return trimMessage(pq().PQerrorMessage(c_));
    }
    if (sink != nullptr) pq().PQsetSingleRowMode(c_);
    std::string err;
    bool columnsSent = false;
    bool cancelled = false;
    for (;;) {
      while (pq().PQisBusy(c_)) {
        if (!cancelled && !waitSocket(c_, POLLIN, dl)) {
          err = dl.Expired();
          cancelled = true;
          Cancel();
          continue;
        }
        if (cancelled) {
          pollfd p{pq().PQsocket(c_), POLLIN, 0};
          if (poll(&p, 1, 5000) <= 0) {
            broken = true;
            return err;
          }
        }
        if (!pq().PQconsumeInput(c_)) {
          broken = true;
          return err.empty() ? trimMessage(pq().PQerrorMessage(c_)) : err;
        }
      }
      PGresult* r = pq().PQgetResult(c_);
      if (r == nullptr) break;
      switch (pq().PQresultStatus(r)) {
        case PGRES_SINGLE_TUPLE:
        case PGRES_TUPLES_OK: {
          if (sink != nullptr && !columnsSent) {
            std::vector<std::string> names;
            for (int i = 0; i < pq().PQnfields(r); i++) names.emplace_back(pq().PQfname(r, i));
            sink->columns(std::move(names));
            columnsSent = true;
          }
          for (int row = 0; sink != nullptr && err.empty() && row < pq().PQntuples(r); row++) {
            std::vector<SqlValue> values;
            for (int col = 0; col < pq().PQnfields(r); col++)
              values.push_back(columnValue(r, row, col));
            sink->row(std::move(values));
          }
          if (out != nullptr) out->rows_affected = std::strtoll(pq().PQcmdTuples(r), nullptr, 10);
          break;
        }
        case PGRES_COMMAND_OK:
          if (out != nullptr) {
            out->rows_affected = std::strtoll(pq().PQcmdTuples(r), nullptr, 10);
            out->tag = pq().PQcmdStatus(r);
          }
          break;
        case PGRES_EMPTY_QUERY:
          break;
        default:
          if (err.empty()) {
            const char* primary = pq().PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
            const char* state = pq().PQresultErrorField(r, PG_DIAG_SQLSTATE);
            if (primary != nullptr) {
              err = std::string("pq: ") + primary;
              if (state != nullptr) err += std::string(" (SQLSTATE ") + state + ")";
            } else {
              err = trimMessage(pq().PQresultErrorMessage(r));
            }
          }
      }
      pq().PQclear(r);
    }
    if (sink != nullptr && !columnsSent && err.empty()) sink->columns({});
    if (pq().PQstatus(c_) != CONNECTION_OK) broken = true;
    return err;
  }

  void Cancel() {
    PGcancel* cancel = pq().PQgetCancel(c_);
    if (cancel == nullptr) return;
    char buf[256];
    pq().PQcancel(cancel, buf, sizeof buf);
    pq().PQfreeCancel(cancel);
  }

  PGconn* c_;
};

}  // namespace

std::unique_ptr<Conn> openPostgres(const std::string& dsn, const Deadline& dl, std::string* err) {
  if (!pq().error.empty()) {
    *err = pq().error;
    return nullptr;
  }
  PGconn* c = pq().PQconnectStart(dsn.c_str());
  if (c == nullptr) {
    *err = "pq: out of memory";
    return nullptr;
  }
  auto fail = [&](std::string why) -> std::unique_ptr<Conn> {
    *err = std::move(why);
    pq().PQfinish(c);
    return nullptr;
  };
  if (pq().PQstatus(c) == CONNECTION_BAD) return fail(trimMessage(pq().PQerrorMessage(c)));
  for (;;) {
    PostgresPollingStatusType st = pq().PQconnectPoll(c);
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) return fail(trimMessage(pq().PQerrorMessage(c)));
    if (!waitSocket(c, st == PGRES_POLLING_READING ? POLLIN : POLLOUT, dl))
      return fail(dl.Expired());
  }
  pq().PQsetnonblocking(c, 0);
  // Server notices ("table does not exist, skipping") are not the script's output.
  pq().PQsetNoticeProcessor(
      c, [](void*, const char*) {}, nullptr);
  auto conn = std::make_unique<PGConn>(c);
  // Instants are read in UTC whatever the server's zone.
  ExecResult ignored;
  std::string why = conn->Exec("SET TIME ZONE 'UTC'", {}, dl, &ignored);
  if (!why.empty()) {
    *err = why;
    return nullptr;
  }
  return conn;
}

}  // namespace vorn::stdlib::db
