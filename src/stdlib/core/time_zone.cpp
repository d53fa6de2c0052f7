// Time zones of the `time` package: UTC, the machine's own zone through libc (which
// honours TZ) and the zone files (TZif) of the system's IANA database under
// /usr/share/zoneinfo, read directly.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "runtime/value.h"
#include "stdlib/core/time_layout.h"

namespace vorn::stdlib::timefmt {

namespace {

// The rule a zone file ends with (a POSIX TZ text such as "EST5EDT,M3.2.0,M11.1.0"):
// it describes the clocks after the file's last listed change (files list changes up
// to 2037 at most).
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

}  // namespace

// One zone of the database: the moments its clocks change, the offset and abbreviation in
// force from each, and the closing rule for the time after the last change.
struct ZoneFile {
  std::vector<int64_t> changes;  // ascending
  std::vector<uint8_t> kinds;    // the entry of `periods` in force from each change on
  std::vector<ZoneAt> periods;   // the first also holds before the first change
  std::optional<PosixRule> rule;
};

namespace {

// Big-endian fields of a zone file, every read bounds-checked.
class Fields {
 public:
  explicit Fields(std::string_view d) : d_(d) {}

  size_t Left() const { return d_.size() - i_; }
  std::string_view Rest() const { return d_.substr(i_); }
  bool Skip(int64_t n) {
    if (n < 0 || static_cast<uint64_t>(n) > Left()) return false;
    i_ += static_cast<size_t>(n);
    return true;
  }
  bool Take(size_t n, std::string_view* out) {
    if (n > Left()) return false;
    *out = d_.substr(i_, n);
    i_ += n;
    return true;
  }
  bool Unsigned(int width, int64_t* out) {
    uint64_t v = 0;
    if (!Raw(width, &v)) return false;
    *out = static_cast<int64_t>(v);
    return width < 8 || *out >= 0;
  }
  bool Signed(int width, int64_t* out) {
    uint64_t v = 0;
    if (!Raw(width, &v)) return false;
    int bits = width * 8;
    if (bits < 64 && (v >> (bits - 1)) != 0) v |= ~uint64_t{0} << bits;
    *out = static_cast<int64_t>(v);
    return true;
  }

 private:
  bool Raw(int width, uint64_t* out) {
    if (static_cast<size_t>(width) > Left()) return false;
    for (int k = 0; k < width; ++k) *out = *out << 8 | static_cast<uint8_t>(d_[i_++]);
    return true;
  }

  std::string_view d_;
  size_t i_ = 0;
};

struct Counts {
  int64_t isUT = 0, isStd = 0, leap = 0, time = 0, type = 0, chars = 0;

  // Bytes of the data block that follows the header, with times `width` bytes wide.
  int64_t Block(int width) const {
    return time * (width + 1) + type * 6 + chars + leap * (width + 4) + isStd + isUT;
  }
};

bool ReadHeader(Fields* f, char* version, Counts* c) {
  std::string_view magic;
  if (!f->Take(5, &magic) || magic.substr(0, 4) != "TZif" || !f->Skip(15)) return false;
  *version = magic[4];
  return f->Unsigned(4, &c->isUT) && f->Unsigned(4, &c->isStd) && f->Unsigned(4, &c->leap) &&
         f->Unsigned(4, &c->time) && f->Unsigned(4, &c->type) && f->Unsigned(4, &c->chars);
}

// Reads a TZif file: the block of 64-bit times and the closing rule of version 2 and
// later, else the block of 32-bit times. False for anything else, and for files that
// count leap seconds (the "right/" zones): Unix seconds do not.
bool ReadZoneFile(std::string_view data, ZoneFile* z) {
  Fields f(data);
  char version = 0;
  Counts c;
  if (!ReadHeader(&f, &version, &c)) return false;
  int width = 4;
  if (version >= '2') {
    if (!f.Skip(c.Block(4)) || !ReadHeader(&f, &version, &c)) return false;
    width = 8;
  }
  if (c.leap != 0 || c.type < 1 || c.type > 256 || c.Block(width) > static_cast<int64_t>(f.Left())) {
    return false;
  }
  // The block's size is checked: the reads below stay inside it.
  z->changes.resize(static_cast<size_t>(c.time));
  z->kinds.resize(static_cast<size_t>(c.time));
  for (int64_t& at : z->changes) f.Signed(width, &at);
  for (uint8_t& k : z->kinds) {
    int64_t v = 0;
    f.Unsigned(1, &v);
    if (v >= c.type) return false;
    k = static_cast<uint8_t>(v);
  }
  if (!std::is_sorted(z->changes.begin(), z->changes.end())) return false;
  std::vector<int64_t> abbrevAt(static_cast<size_t>(c.type));
  z->periods.resize(static_cast<size_t>(c.type));
  for (size_t k = 0; k < z->periods.size(); ++k) {
    int64_t isDst = 0;
    f.Signed(4, &z->periods[k].offset);
    f.Unsigned(1, &isDst);
    f.Unsigned(1, &abbrevAt[k]);
  }
  std::string_view chars;
  f.Take(static_cast<size_t>(c.chars), &chars);
  for (size_t k = 0; k < z->periods.size(); ++k) {
    if (abbrevAt[k] >= c.chars) return false;
    std::string_view a = chars.substr(static_cast<size_t>(abbrevAt[k]));
    z->periods[k].abbrev = std::string(a.substr(0, a.find('\0')));
  }
  f.Skip(c.isStd + c.isUT);
  // The closing rule: one line between newlines after the 64-bit block.
  std::string_view rest = f.Rest();
  if (width == 8 && rest.size() > 1 && rest[0] == '\n') {
    size_t end = rest.find('\n', 1);
    PosixRule r;
    if (end != std::string_view::npos && RuleReader(rest.substr(1, end - 1)).Read(&r)) {
      z->rule = r;
    }
  }
  return true;
}

// The bytes of a regular file (a name may also be a directory of the database).
bool ReadRegularFile(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buf[8192];
  ssize_t n = 0;
  while (ok && (n = read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno != EINTR) ok = false;
    if (n > 0) out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

// The database zone `name`, read once; null when there is no such zone file.
const ZoneFile* FindZoneFile(std::string_view name) {
  static std::mutex mu;
  static auto* cache = new std::map<std::string, std::unique_ptr<ZoneFile>, std::less<>>();
  std::lock_guard<std::mutex> lock(mu);
  auto it = cache->find(name);
  if (it != cache->end()) return it->second.get();
  auto z = std::make_unique<ZoneFile>();
  std::string data;
  if (!ReadRegularFile("/usr/share/zoneinfo/" + std::string(name), &data) ||
      !ReadZoneFile(data, z.get())) {
    return nullptr;
  }
  return cache->emplace(std::string(name), std::move(z)).first->second.get();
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
  z.tz_ = FindZoneFile(name);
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
    case Kind::kDatabase: {
      const ZoneFile& f = *tz_;
      auto after = std::upper_bound(f.changes.begin(), f.changes.end(), unix);
      if (after == f.changes.end() && f.rule) {
        r = ruleAt(*f.rule, unix);
      } else {
        r = f.periods[after == f.changes.begin() ? 0 : f.kinds[after - f.changes.begin() - 1]];
      }
      break;
    }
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
