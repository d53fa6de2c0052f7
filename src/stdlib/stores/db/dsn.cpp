// Connection strings: which driver serves one and what it is handed, and the rewrite of
// MySQL URLs into the MySQL driver's own form. Also the deadline and time helpers the
// drivers share.
#include <chrono>
#include <cstdio>
#include <string>

#include "stdlib/common/helpers.h"
#include "stdlib/stores/db/driver.h"
#include "token/utf8.h"

namespace vorn::stdlib::db {

namespace {

// Only ASCII white space is trimmed: a connection string is ASCII in practice, and a
// non-ASCII space inside a file name must stay.
std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool parseSQLDSN(std::string_view raw, DriverKind* kind, std::string* dsn, std::string* err) {
  std::string_view s = trimSpace(raw);
  if (s.empty()) {
    *err = "empty DSN";
    return false;
  }
  if (s.starts_with("sqlite:")) {
    std::string_view rest = s.substr(7);
    if (rest.starts_with("//")) rest.remove_prefix(2);
    *kind = DriverKind::kSQLite;
    *dsn = rest.empty() ? ":memory:" : std::string(rest);
    return true;
  }
  if (s.starts_with("file:")) {
    *kind = DriverKind::kSQLite;
    *dsn = std::string(s.substr(5));
    return true;
  }
  if (s.starts_with(":memory:")) {
    *kind = DriverKind::kSQLite;
    *dsn = std::string(s);
    return true;
  }
  if (s.starts_with("postgres://") || s.starts_with("postgresql://")) {
    *kind = DriverKind::kPostgres;
    *dsn = std::string(s);
    return true;
  }
  if (s.starts_with("mysql://")) {
    *kind = DriverKind::kMySQL;
    *dsn = mysqlDSNFromURL(s);
    return true;
  }
  if (s.find("@tcp(") != std::string_view::npos || s.starts_with("user:")) {
    *kind = DriverKind::kMySQL;
    *dsn = std::string(s);
    return true;
  }
  if (s.find("://") != std::string_view::npos) {
    *err = "unknown DSN scheme (want sqlite:, postgres://, mysql://)";
    return false;
  }
  *kind = DriverKind::kSQLite;
  *dsn = std::string(s);
  return true;
}

std::string mysqlDSNFromURL(std::string_view url) {
  std::string_view rest = url.substr(std::string_view("mysql://").size());
  std::string_view query;
  // The settings come off first so that an @ or a slash inside them cannot be mistaken for a
  // separator; they keep their question mark for the join below.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q);
    rest = rest.substr(0, q);
  }
  // The last @ separates the host, so a password may contain one: bob:p@w@db/app gives the user
  // part bob:p@w.
  size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return std::string(rest) + std::string(query);
  std::string_view user = rest.substr(0, at);
  std::string_view after = rest.substr(at + 1);
  std::string_view host = after;
  std::string_view dbPart;
  if (size_t slash = after.find('/'); slash != std::string_view::npos) {
    host = after.substr(0, slash);
    dbPart = after.substr(slash);
  }
  std::string out(user);
  out += '@';
  // A host with a parenthesis already names its network. unix(/tmp/s)/app was split at its first
  // slash, inside the path, and joins back unchanged.
  if (host.find('(') == std::string_view::npos) {
    out += "tcp(";
    out += host;
    out += ')';
  } else {
    out += host;
  }
  out += dbPart;
  out += query;
  return out;
}

Deadline Deadline::In(std::chrono::milliseconds d, std::shared_ptr<runtime::Context> ctx) {
  Deadline dl;
  dl.when = Clock::now() + d;
  dl.ctx = std::move(ctx);
  return dl;
}

// The context comes first, so its own reason is reported when both have ended. An empty result
// means there is time left, and a limit of max() never passes.
std::string Deadline::Expired() const {
  if (ctx != nullptr && ctx->Done()) return ctx->Err();
  if (when != Clock::time_point::max() && Clock::now() >= when) return "context deadline exceeded";
  return "";
}

// The earlier of the two limits counts. -1 means no limit, so a limit already passed gives 1
// instead of a negative number; callers learn of expiry from Expired.
int64_t Deadline::RemainingMs() const {
  auto limit = when;
  if (ctx != nullptr && ctx->HasDeadline() && ctx->Deadline() < limit) limit = ctx->Deadline();
  if (limit == Clock::time_point::max()) return -1;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
  return ms < 1 ? 1 : ms;
}

// Days from 1970-01-01, negative before it. Years are counted from March, which puts the leap day
// last, and grouped in eras of 400 years, each 146097 days long.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // falls in era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The month becomes 0 for March up to 11 for February; the -3 works through unsigned
  // wrap-around. For 1970-01-01 the year is 1969 and the month 10, so doy is 306, doe 135080, and
  // the result 4 * 146097 + 135080 - 719468 = 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The fraction is digits without the dot, copied as given. The MySQL driver replaces the T at
// index 10 and drops the final Z, so it depends on this layout.
std::string rfc3339UTC(int64_t t, std::string_view fraction) {
  int64_t days = t / 86400;
  int64_t secs = t % 86400;
  // The remainder takes the sign of t. For t = -1, day 0 and second -1 become day -1 and second
  // 86399, which is 1969-12-31T23:59:59Z.
  if (secs < 0) {
    secs += 86400;
    days--;
  }
  // Civil date from days (Howard Hinnant's algorithm).
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365. The last term matters on the final day of an
  // era: doe 146096 gives 145999 / 365 = 399, where 146000 would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February were counted with the year before: day 0 comes out as 1969 with mp 10 and
  // must become January 1970.
  if (m <= 2) y++;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60));
  std::string out = buf;
  if (!fraction.empty()) {
    out += '.';
    out += fraction;
  }
  out += 'Z';
  return out;
}

bool isPlainText(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0) return false;
    if (c < 0x80) {
      i++;
      continue;
    }
    token::Rune r = token::DecodeRune(s, i);
    // U+FFFD is legal in text and takes three bytes there, so only a width of 1 marks a byte that
    // does not decode.
    if (r.cp == token::kRuneError && r.width == 1) return false;
    i += static_cast<size_t>(r.width);
  }
  return true;
}

}  // namespace vorn::stdlib::db

namespace vorn::stdlib::db {

// Takes a date alone or with a time, fraction and zone; without a zone the time counts as UTC. out
// is written only on success, while fraction is cleared at once.
bool parseTimeText(std::string_view s, int64_t* out, std::string* fraction) {
  if (fraction != nullptr) fraction->clear();
  auto num = [&](size_t pos, size_t n, int* v) {
    if (pos + n > s.size()) return false;
    int r = 0;
    for (size_t i = pos; i < pos + n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      r = r * 10 + (s[i] - '0');
    }
    *v = r;
    return true;
  };
  int y, mo, d, h = 0, mi = 0, sec = 0;
  // The length test must stand before s[4] and s[7] are read. A zero date such as 0000-00-00 fails
  // on its month, and the MySQL driver then hands it on as text.
  if (!num(0, 4, &y) || s.size() < 10 || s[4] != '-' || !num(5, 2, &mo) || s[7] != '-' ||
      !num(8, 2, &d) || mo < 1 || mo > 12 || d < 1 || d > 31) {
    return false;
  }
  size_t p = 10;
  int64_t offset = 0;
  if (p < s.size()) {
    if ((s[p] != ' ' && s[p] != 'T') || !num(p + 1, 2, &h) || s.size() < p + 9 || s[p + 3] != ':' ||
        !num(p + 4, 2, &mi) || s[p + 6] != ':' || !num(p + 7, 2, &sec)) {
      return false;
    }
    p += 9;
    // With no dot, digits stays equal to p and the fraction comes out empty.
    size_t digits = p;
    if (p < s.size() && s[p] == '.') {
      digits = ++p;
      while (p < s.size() && s[p] >= '0' && s[p] <= '9') p++;
    }
    std::string_view frac = s.substr(digits, p - digits);
    if (p < s.size() && s[p] == 'Z') {
      p++;
    } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
      int oh = 0, om = 0;
      if (!num(p + 1, 2, &oh)) return false;
      size_t q = p + 3;
      // The colon and the minutes are optional: +02:00, +0200 and +02 all give 7200, which is
      // subtracted below, so 02:00:00+02:00 is midnight UTC.
      if (q < s.size() && s[q] == ':') q++;
      if (q < s.size() && !num(q, 2, &om)) return false;
      if (q < s.size()) q += 2;
      offset = (oh * 3600 + om * 60) * (s[p] == '-' ? -1 : 1);
      p = q;
    }
    if (p != s.size()) return false;
    if (fraction != nullptr) *fraction = frac;
  }
  *out = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
         mi * 60 + sec - offset;
  return true;
}

}  // namespace vorn::stdlib::db
