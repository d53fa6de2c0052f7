// The PostgreSQL driver on libpq: non-blocking connect and statements polled against
// the deadline, a cancel request when it passes, and rows read one at a time in
// single-row mode so a large result never sits in memory whole. Values are read by
// their column's type (arrays as lists, the database's own types looked up once), and
// bytes that are not text are sent in binary form.
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "stdlib/stores/db/driver.h"
#include "runtime/dynlib.h"

namespace vorn::stdlib::db {

namespace {

constexpr Oid kBool = 16, kBytea = 17, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25,
              kOid = 26, kJson = 114, kFloat4 = 700, kFloat8 = 701, kUnknown = 705, kBpchar = 1042,
              kVarchar = 1043, kDate = 1082, kTimestamp = 1114, kTimestampTz = 1184, kNumeric = 1700,
              kJsonb = 3802;

constexpr const char* kPqSoname = "libpq.so.5";

// libpq is loaded on the first connection rather than linked: mapping it (with its
// Kerberos and LDAP libraries) costs every run of vorn several milliseconds of start-up.
#define LIBPQ_FUNCTIONS(X)     \
  X(PQcancel)                  \
  X(PQclear)                   \
  X(PQcmdStatus)               \
  X(PQcmdTuples)               \
  X(PQconnectPoll)             \
  X(PQconnectStart)            \
  X(PQconsumeInput)            \
  X(PQerrorMessage)            \
  X(PQfinish)                  \
  X(PQfname)                   \
  X(PQfreeCancel)              \
  X(PQftype)                   \
  X(PQgetCancel)               \
  X(PQgetResult)               \
  X(PQgetisnull)               \
  X(PQgetlength)               \
  X(PQgetvalue)                \
  X(PQisBusy)                  \
  X(PQnfields)                 \
  X(PQnparams)                 \
  X(PQntuples)                 \
  X(PQparamtype)               \
  X(PQresultErrorField)        \
  X(PQresultErrorMessage)      \
  X(PQresultStatus)            \
  X(PQsendDescribePrepared)    \
  X(PQsendPrepare)             \
  X(PQsendQueryParams)         \
  X(PQsendQueryPrepared)       \
  X(PQsetNoticeProcessor)      \
  X(PQsetSingleRowMode)        \
  X(PQsetnonblocking)          \
  X(PQsocket)                  \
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

// What a type's text form becomes. Only text and JSON types are read as JSON text.
enum class Form { kBool, kInt, kFloat, kBytea, kTime, kText, kPlain, kArray };

struct PgType {
  Form form = Form::kPlain;
  Oid elem = 0;      // an array's element type
  char delim = ',';  // between an array's elements
};

// The built-in types read by their OID alone.
bool builtinType(Oid oid, PgType* t) {
  switch (oid) {
    case kBool:
      *t = {Form::kBool};
      return true;
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
      *t = {Form::kInt};
      return true;
    case kFloat4:
    case kFloat8:
      *t = {Form::kFloat};
      return true;
    case kBytea:
      *t = {Form::kBytea};
      return true;
    case kDate:
    case kTimestamp:
    case kTimestampTz:
      *t = {Form::kTime};
      return true;
    case kText:
    case kVarchar:
    case kBpchar:
    case kName:
    case kUnknown:
    case kJson:
    case kJsonb:
      *t = {Form::kText};
      return true;
    // Exact numbers, times of day, intervals, uuids, addresses, "char" and the like:
    // their text as the server writes it.
    case kNumeric:
    case 18:    // "char"
    case 142:   // xml
    case 650:   // cidr
    case 790:   // money
    case 829:   // macaddr
    case 869:   // inet
    case 1083:  // time
    case 1186:  // interval
    case 1266:  // timetz
    case 1560:  // bit
    case 1562:  // varbit
    case 2950:  // uuid
      *t = {Form::kPlain};
      return true;
    default:
      break;
  }
  static constexpr struct {
    Oid array, elem;
  } kArrays[] = {{1000, kBool},      {1001, kBytea},     {1003, kName},     {1005, kInt2},
                 {1007, kInt4},      {1009, kText},      {1014, kBpchar},   {1015, kVarchar},
                 {1016, kInt8},      {1021, kFloat4},    {1022, kFloat8},   {1028, kOid},
                 {1115, kTimestamp}, {1182, kDate},      {1185, kTimestampTz},
                 {1231, kNumeric},   {199, kJson},       {3807, kJsonb},    {1002, 18},
                 {143, 142},         {651, 650},         {791, 790},        {1040, 829},
                 {1041, 869},        {1183, 1083},       {1187, 1186},      {1270, 1266},
                 {1561, 1560},       {1563, 1562},       {2951, 2950}};
  for (const auto& a : kArrays) {
    if (a.array == oid) {
      *t = {Form::kArray, a.elem, ','};
      return true;
    }
  }
  return false;
}

// Reads one level of an array's text form at *i ("{...}"), converting each element
// with `elem`; false when the text is not an array's.
template <typename Elem>
bool parseArrayLevel(std::string_view s, size_t* i, char delim, const Elem& elem, SqlList* out) {
  if (*i >= s.size() || s[*i] != '{') return false;
  ++*i;
  if (*i < s.size() && s[*i] == '}') {
    ++*i;
    return true;
  }
  for (;;) {
    if (*i >= s.size()) return false;
    if (s[*i] == '{') {
      SqlList sub;
      if (!parseArrayLevel(s, i, delim, elem, &sub)) return false;
      out->items.emplace_back(std::move(sub));
    } else if (s[*i] == '"') {
      std::string v;
      for (++*i; *i < s.size() && s[*i] != '"'; ++*i) {
        if (s[*i] == '\\' && ++*i >= s.size()) return false;
        v += s[*i];
      }
      if (*i >= s.size()) return false;
      ++*i;
      out->items.push_back(elem(v));
    } else {
      const size_t start = *i;
      while (*i < s.size() && s[*i] != delim && s[*i] != '}') ++*i;
      std::string_view v = s.substr(start, *i - start);
      // Unquoted NULL is the null element; a text "NULL" comes quoted.
      if (v.size() == 4 && (v[0] | 0x20) == 'n' && (v[1] | 0x20) == 'u' && (v[2] | 0x20) == 'l' &&
          (v[3] | 0x20) == 'l') {
        out->items.emplace_back(std::monostate{});
      } else {
        out->items.push_back(elem(v));
      }
    }
    if (*i >= s.size()) return false;
    if (s[*i] == '}') {
      ++*i;
      return true;
    }
    if (s[*i] != delim) return false;
    ++*i;
  }
}

// An array's whole text form, with its bounds ("[0:1]={1,2}") when they are not the
// default.
template <typename Elem>
bool parseArray(std::string_view s, char delim, const Elem& elem, SqlList* out) {
  size_t i = 0;
  if (!s.empty() && s[0] == '[') {
    i = s.find('=');
    if (i == std::string_view::npos) return false;
    i++;
  }
  return parseArrayLevel(s, &i, delim, elem, out) && i == s.size();
}

std::string resultError(const PGresult* r) {
  const char* primary = pq().PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = pq().PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (primary == nullptr) return trimMessage(pq().PQresultErrorMessage(r));
  std::string err = std::string("pq: ") + primary;
  if (state != nullptr) err += std::string(" (SQLSTATE ") + state + ")";
  return err;
}

// Finds the types of user-defined OIDs (domains, enums, arrays of them).
constexpr std::string_view kTypeLookupSQL =
    "SELECT t.oid::int8, t.typtype::text, t.typbasetype::int8, t.typcategory::text, "
    "t.typelem::int8, e.typdelim::text FROM pg_type t LEFT JOIN pg_type e ON e.oid = t.typelem "
    "WHERE t.oid = ANY($1::oid[])";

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
  // A received row of a result whose types are looked up once it has ended.
  using RawRow = std::vector<std::optional<std::string>>;

  std::string Run(std::string_view sql, const std::vector<SqlValue>& params, const Deadline& dl,
                  RowSink* sink, ExecResult* out) {
    if (pq().PQstatus(c_) != CONNECTION_OK) {
      broken = true;
      return "driver: bad connection";
    }
    const int n = static_cast<int>(params.size());
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size());
    std::vector<int> lengths(params.size());
    std::vector<int> formats(params.size());
    // Parameters whose form depends on the type the server gives them: bytes that are
    // not text, and text with a backslash, which a bytea parameter in text form would
    // decode.
    std::vector<bool> typed(params.size());
    bool anyTyped = false;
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
        typed[i] = sv->find('\\') != std::string::npos;
      } else if (const auto* yv = std::get_if<SqlBytes>(&p)) {
        texts[i] = yv->bytes;
        typed[i] = true;
      } else if (const auto* tv = std::get_if<SqlTime>(&p)) {
        texts[i] = rfc3339UTC(tv->unix_seconds, tv->fraction);
      }
      anyTyped = anyTyped || typed[i];
      values[i] = texts[i].c_str();
      lengths[i] = static_cast<int>(texts[i].size());
    }
    std::string query(sql);
    bool sent;
    if (anyTyped) {
      std::vector<Oid> types;
      if (std::string err = Describe(query, n, dl, &types); !err.empty()) return err;
      for (size_t i = 0; i < params.size(); i++) {
        if (!typed[i]) continue;
        const PgType t = TypeOf(i < types.size() ? types[i] : 0);
        const bool bytes = std::holds_alternative<SqlBytes>(params[i]);
        if (t.form == Form::kBytea) {
          formats[i] = 1;  // every byte as it is
        } else if (bytes && t.form == Form::kText) {
          // The server checks text received in binary form and refuses a NUL byte or
          // invalid UTF-8 with its own error, where text form would end at the NUL.
          formats[i] = 1;
        } else if (bytes) {
          return "pq: argument $" + std::to_string(i + 1) +
                 " holds a NUL byte or invalid UTF-8, which only a bytea or text parameter takes";
        }
      }
      sent = pq().PQsendQueryPrepared(c_, "", n, values.data(), lengths.data(), formats.data(), 0);
    } else {
      sent = pq().PQsendQueryParams(c_, query.c_str(), n, nullptr, values.data(), lengths.data(),
                                    formats.data(), 0);
    }
    if (!sent) {
      broken = true;
      return trimMessage(pq().PQerrorMessage(c_));
    }
    if (sink != nullptr) pq().PQsetSingleRowMode(c_);
    bool columnsSent = false;
    std::vector<Oid> oids;
    bool deferred = false;  // rows wait in `raw` for their types to be looked up
    std::vector<RawRow> raw;
    std::string err = Await(dl, [&](PGresult* r) {
      switch (pq().PQresultStatus(r)) {
        case PGRES_SINGLE_TUPLE:
        case PGRES_TUPLES_OK: {
          const int cols = pq().PQnfields(r);
          if (sink != nullptr && !columnsSent) {
            std::vector<std::string> names;
            for (int i = 0; i < cols; i++) {
              names.emplace_back(pq().PQfname(r, i));
              oids.push_back(pq().PQftype(r, i));
              PgType t;
              deferred = deferred || !Known(oids.back(), &t);
            }
            sink->columns(std::move(names));
            columnsSent = true;
          }
          for (int row = 0; sink != nullptr && row < pq().PQntuples(r); row++) {
            if (deferred) {
              RawRow& kept = raw.emplace_back(static_cast<size_t>(cols));
              for (int col = 0; col < cols; col++) {
                if (!pq().PQgetisnull(r, row, col)) kept[static_cast<size_t>(col)] = Text(r, row, col);
              }
              continue;
            }
            std::vector<SqlValue> row_values;
            row_values.reserve(static_cast<size_t>(cols));
            for (int col = 0; col < cols; col++) {
              if (pq().PQgetisnull(r, row, col)) {
                row_values.emplace_back(std::monostate{});
              } else {
                row_values.push_back(Convert(oids[static_cast<size_t>(col)], Text(r, row, col)));
              }
            }
            sink->row(std::move(row_values));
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
        default:
          break;
      }
    });
    if (!err.empty()) return err;
    if (deferred) {
      Resolve(oids, dl);
      for (RawRow& kept : raw) {
        std::vector<SqlValue> row_values;
        row_values.reserve(kept.size());
        for (size_t col = 0; col < kept.size(); col++) {
          if (kept[col]) {
            row_values.push_back(Convert(oids[col], std::move(*kept[col])));
          } else {
            row_values.emplace_back(std::monostate{});
          }
        }
        sink->row(std::move(row_values));
      }
    }
    if (sink != nullptr && !columnsSent) sink->columns({});
    return "";
  }

  static std::string Text(const PGresult* r, int row, int col) {
    return std::string(pq().PQgetvalue(r, row, col), static_cast<size_t>(pq().PQgetlength(r, row, col)));
  }

  // Reads every result of the command sent, handing those without an error to `each`;
  // empty on success, else the first error.
  template <typename Each>
  std::string Await(const Deadline& dl, Each each) {
    std::string err;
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
      const ExecStatusType st = pq().PQresultStatus(r);
      if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
        // libpq would hand out this result for ever: no data is sent or taken here, and
        // the connection, left inside the copy, is not used again.
        pq().PQclear(r);
        broken = true;
        return err.empty() ? "pq: COPY from or to the client is not supported" : err;
      }
      if (st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR || st == PGRES_FATAL_ERROR) {
        if (err.empty()) err = resultError(r);
      } else if (err.empty()) {
        each(r);
      }
      pq().PQclear(r);
    }
    if (pq().PQstatus(c_) != CONNECTION_OK) broken = true;
    return err;
  }

  // Prepares `query` as the unnamed statement and gives the types the server chose for
  // its parameters.
  std::string Describe(const std::string& query, int n, const Deadline& dl, std::vector<Oid>* types) {
    for (int attempt = 0;; attempt++) {
      if (!pq().PQsendPrepare(c_, "", query.c_str(), n, nullptr)) {
        broken = true;
        return trimMessage(pq().PQerrorMessage(c_));
      }
      if (std::string err = Await(dl, [](PGresult*) {}); !err.empty()) return err;
      if (!pq().PQsendDescribePrepared(c_, "")) {
        broken = true;
        return trimMessage(pq().PQerrorMessage(c_));
      }
      types->clear();
      std::string err = Await(dl, [&](PGresult* r) {
        for (int i = 0; i < pq().PQnparams(r); i++) types->push_back(pq().PQparamtype(r, i));
      });
      if (!err.empty()) return err;
      bool known = true;
      for (Oid t : *types) {
        PgType ignored;
        known = known && Known(t, &ignored);
      }
      if (known || attempt > 0) return "";
      // Looking the types up runs a statement of its own, which replaces the unnamed
      // one: it is prepared again.
      Resolve(*types, dl);
    }
  }

  bool Known(Oid oid, PgType* t) const {
    if (builtinType(oid, t)) return true;
    auto it = types_.find(oid);
    if (it == types_.end()) return false;
    *t = it->second;
    return true;
  }

  PgType TypeOf(Oid oid) const {
    PgType t;
    Known(oid, &t);
    return t;
  }

  // Looks up the types among `oids` that are neither built in nor known yet; domains
  // read as their base type, and a type the lookup does not explain as plain text. A
  // failed lookup leaves them plain text this time.
  void Resolve(const std::vector<Oid>& oids, const Deadline& dl) {
    std::vector<Oid> pending;
    auto want = [&](Oid oid) {
      PgType t;
      if (oid != 0 && !Known(oid, &t) &&
          std::find(pending.begin(), pending.end(), oid) == pending.end()) {
        pending.push_back(oid);
      }
    };
    for (Oid oid : oids) want(oid);
    // Domains wait for their base type: type -> base.
    std::vector<std::pair<Oid, Oid>> domains;
    for (int round = 0; round < 8 && !pending.empty(); round++) {
      std::string list = "{";
      for (Oid oid : pending) list += (list.size() > 1 ? "," : "") + std::to_string(oid);
      list += "}";
      pending.clear();
      std::vector<std::vector<SqlValue>> rows;
      RowSink sink{[](std::vector<std::string>) {},
                   [&rows](std::vector<SqlValue>&& row) {
                     rows.push_back(std::move(row));
                     return true;
                   }};
      if (!Run(kTypeLookupSQL, {SqlValue(list)}, dl, &sink, nullptr).empty()) return;
      for (std::vector<SqlValue>& row : rows) {
        auto num = [&](size_t i) {
          const auto* v = std::get_if<int64_t>(&row[i]);
          return v != nullptr ? static_cast<Oid>(*v) : Oid{0};
        };
        auto chr = [&](size_t i) {
          const auto* v = std::get_if<std::string>(&row[i]);
          return v != nullptr && !v->empty() ? (*v)[0] : '\0';
        };
        if (row.size() < 6) continue;
        const Oid oid = num(0);
        if (chr(1) == 'd') {
          domains.emplace_back(oid, num(2));
          want(num(2));
        } else if (chr(3) == 'A' && num(4) != 0) {
          types_[oid] = {Form::kArray, num(4), chr(5) != '\0' ? chr(5) : ','};
          want(num(4));
        } else {
          types_[oid] = {chr(3) == 'S' ? Form::kText : Form::kPlain};
        }
      }
      // Bases are resolved before the domains over them, deepest first.
      for (auto it = domains.rbegin(); it != domains.rend(); ++it) {
        PgType base;
        if (Known(it->second, &base)) types_[it->first] = base;
      }
    }
    for (Oid oid : oids) {
      PgType t;
      if (oid != 0 && !Known(oid, &t)) types_[oid] = {Form::kPlain};
    }
  }

  // A value of type `oid` from its text form.
  SqlValue Convert(Oid oid, std::string text) const {
    const PgType t = TypeOf(oid);
    switch (t.form) {
      case Form::kBool:
        return text == "t";
      case Form::kInt:
        return static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10));
      case Form::kFloat:
        return std::strtod(text.c_str(), nullptr);
      case Form::kBytea: {
        if (!text.starts_with("\\x")) return SqlBytes{std::move(text)};
        std::string out;
        out.reserve(text.size() / 2);
        for (size_t i = 2; i + 1 < text.size(); i += 2) {
          out += static_cast<char>(hexDigit(text[i]) * 16 + hexDigit(text[i + 1]));
        }
        return SqlBytes{std::move(out)};
      }
      case Form::kTime: {
        SqlTime tm;
        if (parseTimeText(text, &tm.unix_seconds, &tm.fraction)) return tm;
        return SqlPlain{std::move(text)};
      }
      case Form::kText:
        return text;
      case Form::kPlain:
        return SqlPlain{std::move(text)};
      case Form::kArray: {
        SqlList list;
        auto elem = [&](std::string_view v) { return Convert(t.elem, std::string(v)); };
        if (parseArray(text, t.delim, elem, &list)) return list;
        return SqlPlain{std::move(text)};
      }
    }
    return SqlPlain{std::move(text)};
  }

  void Cancel() {
    PGcancel* cancel = pq().PQgetCancel(c_);
    if (cancel == nullptr) return;
    char buf[256];
    pq().PQcancel(cancel, buf, sizeof buf);
    pq().PQfreeCancel(cancel);
  }

  PGconn* c_;
  // User-defined types met on this connection.
  std::unordered_map<Oid, PgType> types_;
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
  // Values are read in one form whatever the server's settings: instants in UTC and ISO
  // form, floats with every digit they need, bytea in hex.
  ExecResult ignored;
  std::string why = conn->Exec(
      "SELECT set_config('TimeZone', 'UTC', false), set_config('DateStyle', 'ISO', false), "
      "set_config('extra_float_digits', '3', false), set_config('bytea_output', 'hex', false)",
      {}, dl, &ignored);
  if (!why.empty()) {
    *err = why;
    return nullptr;
  }
  return conn;
}

}  // namespace vorn::stdlib::db
