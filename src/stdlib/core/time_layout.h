// Calendar arithmetic, time zones and the reference-moment layouts of the `time`
// package. Moments are int64 Unix seconds; a layout is written as the reference moment
// Mon Jan 2 15:04:05 2006, seven hours west of UTC (-0700, "MST"), would appear.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::stdlib::timefmt {

struct ZoneFile;

// A moment's wall-clock fields.
struct Civil {
  int64_t year = 0;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int min = 0;
  int sec = 0;
  int weekday = 0;  // 0 Sunday .. 6 Saturday
  int yday = 1;     // 1..366
};

// The fields of the wall time `unix + offset` (no overflow for any int64 pair).
Civil CivilOf(int64_t unix, int64_t offset);
// Seconds of the wall time given by the fields, out-of-range values carried into the
// next larger unit; wraps around on int64 overflow.
int64_t SecondsOf(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t min, int64_t sec);
int DaysIn(int64_t year, int month);

extern const char* const kWeekdayNames[7];

// The zone in force at one moment.
struct ZoneAt {
  int64_t offset = 0;  // seconds east of UTC
  std::string abbrev;
};

// UTC, the machine's own zone (through libc, so TZ is honoured) or a zone of the
// system's time-zone database.
class Zone {
 public:
  static Zone UTC();
  static Zone Local();
  // "" and "UTC" give UTC, "Local" the machine's zone, anything else the database
  // entry; false with a message when the name is refused or unknown.
  static bool Load(std::string_view name, Zone* out, std::string* err);

  const std::string& Name() const { return name_; }
  ZoneAt At(int64_t unix) const;
  // The moment a wall time names in this zone. Where clocks are set back and the wall
  // time happens twice, the earlier moment; where they skip it, the wall time read with
  // the offset in force before the skip. With `abbrev` set, the offset that abbreviation
  // names around that time; false when the zone does not use it then.
  bool FromWall(int64_t wall, std::string_view abbrev, int64_t* out) const;

 private:
  enum class Kind { kUTC, kLocal, kDatabase };
  Kind kind_ = Kind::kUTC;
  std::string name_ = "UTC";
  const ZoneFile* tz_ = nullptr;
};

// The layout text a named layout ("iso", "date", "time", "datetime") stands for; other
// texts come back unchanged.
std::string_view LayoutFor(std::string_view name);
extern const std::string_view kISOLayout;

std::string Format(std::string_view layout, int64_t unix, const Zone& zone);
// Reads `text` by `layout`. A text without offset or zone abbreviation is a wall time in
// `zone`. Every field is range-checked: a date that does not exist is an error, never
// carried into the next month.
bool Parse(std::string_view layout, std::string_view text, const Zone& zone, int64_t* out,
           std::string* err);

}  // namespace vorn::stdlib::timefmt
