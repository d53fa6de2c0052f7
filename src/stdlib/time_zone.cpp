// Time zones of the `time` package: UTC, the machine's own zone through libc (which
// honours TZ) and the system's IANA database under /usr/share/zoneinfo through date/tz.
#include <date/tz.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "runtime/value.h"
#include "stdlib/time_layout.h"

namespace vorn::stdlib::timefmt {

namespace {

// The rule a zone file ends with (a POSIX TZ text such as "EST5EDT,M3.2.0,M11.1.0"):
// it describes the clocks after the file's last listed change. date/tz stops at that
// change and repeats its offset for ever, which would drop summer time after 2037.
struct PosixRule {
  std::string stdName;
  std::string dstName;
  int64_t stdOffset = 0;  // seconds east of UTC
  int64_t dstOffset = 0;
  struct When {
    char form = 'M';  // 'M' month.week.day, 'J' 1-based day without Feb 29, 'D' 0-based day
    int month = 0;
    int week = 0;
    int day = 0;
    int64_t time = 7200;  // local seconds after midnight
  } start, end;
};

class RuleReader {
 public:
  explicit RuleReader(std::string_view s) : s_(s) {}

  bool Read(PosixRule* r) {
    if (!name(&r->stdName) || !offset(&r->stdOffset)) return false;
    r->stdOffset = -r->stdOffset;
    if (done()) return false;  // no summer time: the listed changes say it all
    if (!name(&r->dstName)) return false;
    r->dstOffset = r->stdOffset + 3600;
    if (!done() && s_[i_] != ',') {
      if (!offset(&r->dstOffset)) return false;
      r->dstOffset = -r->dstOffset;
    }
    if (!eat(',') || !when(&r->start) || !eat(',') || !when(&r->end)) return false;
    return done();
  }

 private:
  bool done() const { return i_ >= s_.size(); }
  bool eat(char c) {
    if (done() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool digits(int64_t* out) {
    size_t from = i_;
    int64_t v = 0;
    while (!done() && s_[i_] >= '0' && s_[i_] <= '9' && i_ - from < 4) {
      v = v * 10 + (s_[i_++] - '0');
    }
    *out = v;
    return i_ > from;
  }
  bool name(std::string* out) {
    size_t from = i_;
    if (eat('<')) {
      while (!done() && s_[i_] != '>') ++i_;
      *out = std::string(s_.substr(from + 1, i_ - from - 1));
      return eat('>');
    }
    while (!done() && ((s_[i_] | 0x20) >= 'a' && (s_[i_] | 0x20) <= 'z')) ++i_;
    *out = std::string(s_.substr(from, i_ - from));
    return out->size() >= 3;
  }
  // [+-]hh[:mm[:ss]] as seconds.
  bool offset(int64_t* out) {
    int64_t sign = 1;
    if (eat('-')) {
      sign = -1;
    } else {
      eat('+');
    }
    int64_t h = 0;
    int64_t m = 0;
    int64_t sec = 0;
    if (!digits(&h)) return false;
    if (eat(':') && (!digits(&m) || (eat(':') && !digits(&sec)))) return false;
    *out = sign * (h * 3600 + m * 60 + sec);
    return true;
  }
  bool when(PosixRule::When* w) {
    int64_t a = 0;
    int64_t b = 0;
    int64_t c = 0;
    if (eat('M')) {
      if (!digits(&a) || !eat('.') || !digits(&b) || !eat('.') || !digits(&c)) return false;
      if (a < 1 || a > 12 || b < 1 || b > 5 || c > 6) return false;
      *w = {'M', static_cast<int>(a), static_cast<int>(b), static_cast<int>(c), 7200};
    } else if (eat('J')) {
      if (!digits(&a) || a < 1 || a > 365) return false;
      *w = {'J', 0, 0, static_cast<int>(a), 7200};
    } else {
      if (!digits(&a) || a > 365) return false;
      *w = {'D', 0, 0, static_cast<int>(a), 7200};
    }
    if (eat('/')) return offset(&w->time);
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Local seconds (in the offset the rule is written in) of the change in `year`.
int64_t changeAt(const PosixRule::When& w, int64_t year) {
  int64_t day = 0;  // days since 1970-01-01
  if (w.form == 'M') {
    int64_t first = SecondsOf(year, w.month, 1, 0, 0, 0) / 86400;
    int firstWeekday = CivilOf(first * 86400, 0).weekday;
    int d = 1 + (w.day - firstWeekday + 7) % 7 + (w.week - 1) * 7;
    while (d > DaysIn(year, w.month)) d -= 7;
    day = first + d - 1;
  } else {
    int64_t jan1 = SecondsOf(year, 1, 1, 0, 0, 0) / 86400;
    int n = w.form == 'J' ? w.day - 1 : w.day;
    if (w.form == 'J' && n >= 59 && DaysIn(year, 2) == 29) ++n;
    day = jan1 + n;
  }
  return day * 86400 + w.time;
}

ZoneAt ruleAt(const PosixRule& r, int64_t unix) {
  int64_t year = CivilOf(unix, r.stdOffset).year;
  int64_t start = changeAt(r.start, year) - r.stdOffset;
  int64_t end = changeAt(r.end, year) - r.dstOffset;
  bool summer = start < end ? (unix >= start && unix < end) : !(unix >= end && unix < start);
  if (summer) return ZoneAt{r.dstOffset, r.dstName};
  return ZoneAt{r.stdOffset, r.stdName};
}

// The closing rule of a database zone, read once per zone; none when the file has no
// rule with summer time.
const std::optional<PosixRule>& closingRule(const date::time_zone* tz) {
  static std::mutex mu;
  static auto* cache = new std::map<const date::time_zone*, std::optional<PosixRule>>();
  std::lock_guard<std::mutex> lock(mu);
  auto it = cache->find(tz);
  if (it != cache->end()) return it->second;
  std::optional<PosixRule> rule;
  std::ifstream in("/usr/share/zoneinfo/" + std::string(tz->name()), std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() > 2 && data.back() == '\n') {
    size_t from = data.rfind('\n', data.size() - 2);
    PosixRule r;
    if (from != std::string::npos &&
        RuleReader(std::string_view(data).substr(from + 1, data.size() - from - 2)).Read(&r)) {
      rule = r;
    }
  }
  return cache->emplace(tz, std::move(rule)).first->second;
}

}  // namespace

Zone Zone::UTC() { return Zone(); }

Zone Zone::Local() {
  Zone z;
  z.kind_ = Kind::kLocal;
  z.name_ = "Local";
  return z;
}

bool Zone::Load(std::string_view name, Zone* out, std::string* err) {
  Zone z;
  if (name.empty() || name == "UTC") {
    *out = z;
    return true;
  }
  if (name == "Local") {
    *out = Local();
    return true;
  }
  z.name_ = std::string(name);
  // Names are database entries, never paths.
  if (name[0] == '/' || name[0] == '\\' || name.find("..") != std::string_view::npos) {
    *err = "invalid time zone name " + runtime::QuoteString(name);
    return false;
  }
  try {
    z.tz_ = date::locate_zone(name);
  } catch (const std::exception&) {
    z.tz_ = nullptr;
  }
  if (z.tz_ == nullptr) {
    *err = "unknown time zone " + runtime::QuoteString(name);
    return false;
  }
  z.kind_ = Kind::kDatabase;
  *out = z;
  return true;
}

ZoneAt Zone::At(int64_t unix) const {
  ZoneAt r;
  switch (kind_) {
    case Kind::kUTC:
      r.abbrev = "UTC";
      break;
    case Kind::kLocal: {
      auto t = static_cast<time_t>(unix);
      struct tm tm {};
      if (localtime_r(&t, &tm) != nullptr) {
        r.offset = tm.tm_gmtoff;
        if (tm.tm_zone != nullptr) r.abbrev = tm.tm_zone;
      }
      break;
    }
    case Kind::kDatabase:
      try {
        date::sys_info info = tz_->get_info(date::sys_seconds{std::chrono::seconds{unix}});
        r.offset = info.offset.count();
        r.abbrev = info.abbrev;
        // Past the last listed change the period never ends; the closing rule takes over.
        constexpr auto kOpenEnded = std::chrono::hours(24 * 366 * 100);
        if (info.end - date::sys_seconds{std::chrono::seconds{unix}} > kOpenEnded) {
          if (const std::optional<PosixRule>& rule = closingRule(tz_)) r = ruleAt(*rule, unix);
        }
      } catch (const std::exception&) {
        r = ZoneAt{};
      }
      break;
  }
  return r;
}

namespace {

int64_t addSat(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

}  // namespace

bool Zone::FromWall(int64_t wall, std::string_view abbrev, int64_t* out) const {
  // The zone a day either side brackets any change of the clocks at this wall time.
  ZoneAt around[2] = {At(addSat(wall, -86400)), At(addSat(wall, 86400))};
  if (!abbrev.empty()) {
    // A written abbreviation picks the offset it names.
    for (const ZoneAt& z : around) {
      if (z.abbrev == abbrev) {
        *out = addSat(wall, -z.offset);
        return true;
      }
    }
    return false;
  }
  bool found = false;
  int64_t best = 0;
  for (const ZoneAt& z : around) {
    int64_t cand = addSat(wall, -z.offset);
    if (At(cand).offset != z.offset) continue;
    if (!found || cand < best) best = cand;
    found = true;
  }
  // A wall time the clocks skip is read with the offset in force before the skip.
  *out = found ? best : addSat(wall, -around[0].offset);
  return true;
}

}  // namespace vorn::stdlib::timefmt
