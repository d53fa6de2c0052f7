// Time zones of the `time` package: UTC, the machine's own zone through libc (which
// honours TZ) and the system's IANA database under /usr/share/zoneinfo through date/tz.
#include <date/tz.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <limits>

#include "runtime/value.h"
#include "stdlib/time_layout.h"

namespace vorn::stdlib::timefmt {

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
