// Calendar arithmetic and the reference-moment layouts: a layout is scanned into
// literal text and elements (a piece of the reference moment such as "2006" or "Jan"),
// and the same scan drives both writing and reading.
#include "stdlib/core/time_layout.h"

#include <array>
#include <cstdio>

#include "runtime/value.h"

namespace vorn::stdlib::timefmt {

namespace {

using i128 = __int128;

// C++ division truncates toward zero, which would put moments before 1970 on the wrong day. Here
// -1 / 86400 has quotient 0 and a remainder with differing signs, so the result is -1.
i128 floorDiv(i128 a, i128 b) {
  i128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
i128 daysFromCivil(i128 y, int m, int d) {
  // Years are counted from March, so that the leap day is the last day of a year; January and
  // February belong to the year before.
  y -= m <= 2;
  // The Gregorian calendar repeats every 400 years, or 146097 days. Flooring keeps `yoe` in 0..399
  // for negative years too.
  i128 era = floorDiv(y, 400);
  i128 yoe = y - era * 400;
  // Months are numbered from March = 0, and (153 * n + 2) / 5 gives the days before month n: 0 for
  // March, 31 for April, 61 for May.
  i128 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  i128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For the latter, era 4 gives 584388
  // and doe is 135080, so the result is 0.
  return era * 146097 + doe - 719468;
}

// 2000 is a leap year and 1900 is not. The remainders are only compared with 0, so negative years
// work as well.
bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Indexed by month - 1. Writing and reading both take the first three letters as the short form,
// so each name must start with its abbreviation.
const std::array<const char*, 12> kMonthNames = {"January",   "February", "March",    "April",
                                                 "May",       "June",     "July",     "August",
                                                 "September", "October",  "November", "December"};

}  // namespace

// The order is that of Civil::weekday, with Sunday as 0.
const char* const kWeekdayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};

// `month` must be 1..12; it indexes the table unchecked.
int DaysIn(int64_t year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return kDays[month - 1];
}

// The reverse of daysFromCivil, applied to the moment shifted by `offset` seconds. The 128-bit sum
// cannot overflow even at the ends of int64.
Civil CivilOf(int64_t unix, int64_t offset) {
  i128 t = static_cast<i128>(unix) + offset;
  i128 days = floorDiv(t, 86400);
  // With the floored day, this is 0..86399 before the epoch too: unix -1 gives day -1 and second
  // 86399, which is 23:59:59 on 1969-12-31.
  auto secs = static_cast<int>(t - days * 86400);
  Civil c;
  c.hour = secs / 3600;
  c.min = secs / 60 % 60;
  c.sec = secs % 60;
  // Day 0 was a Thursday, hence the 4. The floored remainder stays in 0..6, so day -1 gives 3, a
  // Wednesday.
  c.weekday = static_cast<int>(days + 4 - floorDiv(days + 4, 7) * 7);
  i128 z = days + 719468;
  i128 era = floorDiv(z, 146097);
  i128 doe = z - era * 146097;
  // The leap days are taken out before dividing by 365. Without that, the last day of a leap year
  // would count to the next one: doe 1460 must give year 3, and (1460 - 1) / 365 does, while 1460
  // / 365 is 4.
  i128 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  i128 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month formula of daysFromCivil: doy 31 gives 157 / 153 = 1, which is April, and
  // the day below becomes 31 - 31 + 1 = 1.
  i128 mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February go back to the calendar year that the March-based count took them from.
  c.year = static_cast<int64_t>(yoe + era * 400 + (c.month <= 2));
  c.yday = static_cast<int>(days - daysFromCivil(c.year, 1, 1) + 1);
  return c;
}

// No part is range-checked: excess is carried into the larger units. Callers that want an invalid
// date refused must check first, as Reader::finish does for the day.
int64_t SecondsOf(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t min,
                  int64_t sec) {
  // Months carry into years by floored division: month 14 of 2023 has m0 = 13 and becomes February
  // 2024, and month 0 becomes December of the year before.
  i128 m0 = static_cast<i128>(month) - 1;
  i128 y = static_cast<i128>(year) + floorDiv(m0, 12);
  auto m = static_cast<int>(m0 - floorDiv(m0, 12) * 12) + 1;
  // The day is added to the first of the month, so day 0 of March 2024 is February 29.
  i128 days = daysFromCivil(y, m, 1) + day - 1;
  i128 total = days * 86400 + static_cast<i128>(hour) * 3600 + static_cast<i128>(min) * 60 + sec;
  // The low 64 bits are kept, so a total outside int64 wraps.
  return static_cast<int64_t>(static_cast<uint64_t>(static_cast<unsigned __int128>(total)));
}

const std::string_view kISOLayout = "2006-01-02T15:04:05Z07:00";

// Any other name is taken to be a layout itself. The view returned then points into the argument's
// memory and lives no longer than that.
std::string_view LayoutFor(std::string_view name) {
  if (name == "iso") return kISOLayout;
  if (name == "date") return "2006-01-02";
  if (name == "time") return "15:04:05";
  if (name == "datetime") return "2006-01-02 15:04:05";
  return name;
}

namespace {

// The order matters: isOffsetElem tests the range from kZ0700 to kNum07ColonSecs, so offset
// elements must stay together and others stay outside it.
enum class Elem {
  kNone,
  kLongMonth,       // January
  kMonth,           // Jan
  kNumMonth,        // 1
  kZeroMonth,       // 01
  kLongWeekDay,     // Monday
  kWeekDay,         // Mon
  kDay,             // 2
  kUnderDay,        // _2
  kZeroDay,         // 02
  kHour,            // 15
  kHour12,          // 3
  kZeroHour12,      // 03
  kMinute,          // 4
  kZeroMinute,      // 04
  kSecond,          // 5
  kZeroSecond,      // 05
  kLongYear,        // 2006
  kYear,            // 06
  kPM,              // PM
  kpm,              // pm
  kTZ,              // MST
  kZ0700,           // Z0700: Z for UTC, else like -0700
  kZ070000,         // Z070000
  kZ07,             // Z07
  kZ07Colon,        // Z07:00
  kZ07ColonSecs,    // Z07:00:00
  kNum0700,         // -0700
  kNum070000,       // -070000
  kNum07,           // -07
  kNum07Colon,      // -07:00
  kNum07ColonSecs,  // -07:00:00
  kFrac0,           // .000: that many digits, always written
  kFrac9,           // .999: up to that many digits, trailing zeros dropped
};

// One element found in a layout: where it starts and how long its text is.
struct Chunk {
  Elem elem = Elem::kNone;
  size_t pos = 0;
  size_t len = 0;
};

// `i` must not exceed the size of `s`, or substr throws. A tail shorter than `p` simply does not
// match.
bool startsWith(std::string_view s, size_t i, std::string_view p) {
  return s.substr(i, p.size()) == p;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }

// "Jan" and "Mon" followed by a lower-case letter are words, not elements.
bool wordFollows(std::string_view s, size_t i) { return i < s.size() && isLower(s[i]); }

// The first element at or after `from`; elem kNone when the rest is literal.
Chunk nextChunk(std::string_view l, size_t from) {
  for (size_t i = from; i < l.size(); ++i) {
    auto at = [&](Elem e, size_t n) { return Chunk{e, i, n}; };
    switch (l[i]) {
      case 'J':
        if (startsWith(l, i, "January")) return at(Elem::kLongMonth, 7);
        if (startsWith(l, i, "Jan") && !wordFollows(l, i + 3)) return at(Elem::kMonth, 3);
        break;
      case 'M':
        if (startsWith(l, i, "Monday")) return at(Elem::kLongWeekDay, 6);
        if (startsWith(l, i, "Mon") && !wordFollows(l, i + 3)) return at(Elem::kWeekDay, 3);
        if (startsWith(l, i, "MST")) return at(Elem::kTZ, 3);
        break;
      case '0':
        // "01" to "06" are elements, and the second digit picks one from the table: '1' the month,
        // '6' the two-digit year. "00" and a bare "07" stay literal at this position.
        if (i + 1 < l.size() && l[i + 1] >= '1' && l[i + 1] <= '6') {
          static constexpr Elem kZero[] = {Elem::kZeroMonth,  Elem::kZeroDay,    Elem::kZeroHour12,
                                           Elem::kZeroMinute, Elem::kZeroSecond, Elem::kYear};
          return at(kZero[l[i + 1] - '1'], 2);
        }
        break;
      case '1':
        // "15" has to be tried first. Any other 1 is a month, even inside a number meant as plain
        // text: "10" is the month followed by a literal 0.
        if (startsWith(l, i, "15")) return at(Elem::kHour, 2);
        return at(Elem::kNumMonth, 1);
      case '2':
        // The year comes before the single "2", which would otherwise take its first digit as the
        // day.
        if (startsWith(l, i, "2006")) return at(Elem::kLongYear, 4);
        return at(Elem::kDay, 1);
      case '_':
        // "_2006" is an underscore before the year, not a padded day.
        if (startsWith(l, i, "_2") && !startsWith(l, i, "_2006")) return at(Elem::kUnderDay, 2);
        break;
      case '3':
        return at(Elem::kHour12, 1);
      case '4':
        return at(Elem::kMinute, 1);
      case '5':
        return at(Elem::kSecond, 1);
      case 'P':
        if (startsWith(l, i, "PM")) return at(Elem::kPM, 2);
        break;
      case 'p':
        if (startsWith(l, i, "pm")) return at(Elem::kpm, 2);
        break;
      case '-':
        // Of forms that share a beginning, the longer is tried first; "-07" at the top would cut
        // "-07:00" short and leave ":00" as text.
        if (startsWith(l, i, "-070000")) return at(Elem::kNum070000, 7);
        if (startsWith(l, i, "-07:00:00")) return at(Elem::kNum07ColonSecs, 9);
        if (startsWith(l, i, "-0700")) return at(Elem::kNum0700, 5);
        if (startsWith(l, i, "-07:00")) return at(Elem::kNum07Colon, 6);
        if (startsWith(l, i, "-07")) return at(Elem::kNum07, 3);
        break;
      case 'Z':
        if (startsWith(l, i, "Z070000")) return at(Elem::kZ070000, 7);
        if (startsWith(l, i, "Z07:00:00")) return at(Elem::kZ07ColonSecs, 9);
        if (startsWith(l, i, "Z0700")) return at(Elem::kZ0700, 5);
        if (startsWith(l, i, "Z07:00")) return at(Elem::kZ07Colon, 6);
        if (startsWith(l, i, "Z07")) return at(Elem::kZ07, 3);
        break;
      case '.':
      case ',':
        // A fraction is a separator and a run of one repeated digit, 0 or 9, with no other digit
        // after it. In ".05" the run ends at a 5, so the dot is literal and "05" is found as the
        // seconds.
        if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
          char ch = l[i + 1];
          size_t j = i + 1;
          while (j < l.size() && l[j] == ch) ++j;
          if (j == l.size() || !isDigit(l[j])) {
            return at(ch == '0' ? Elem::kFrac0 : Elem::kFrac9, j - i);
          }
        }
        break;
      default:
        break;
    }
  }
  // Placing the end at l.size() lets callers treat everything from their position to `pos` as
  // literal text.
  return Chunk{Elem::kNone, l.size(), 0};
}

// `width` counts digits without the sign, and the padding goes after the sign: -5 with width 4 is
// "-0005".
void appendInt(std::string* out, int64_t v, int width, char pad = '0') {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v < 0 ? -v : v));
  std::string digits(buf);
  if (v < 0) out->push_back('-');
  for (int n = static_cast<int>(digits.size()); n < width; ++n) out->push_back(pad);
  out->append(digits);
}

enum class OffsetForm { kHHMM, kHHMMSS, kHH, kHHColonMM, kHHColonMMColonSS };

OffsetForm offsetFormOf(Elem e) {
  switch (e) {
    case Elem::kZ070000:
    case Elem::kNum070000:
      return OffsetForm::kHHMMSS;
    case Elem::kZ07:
    case Elem::kNum07:
      return OffsetForm::kHH;
    case Elem::kZ07Colon:
    case Elem::kNum07Colon:
      return OffsetForm::kHHColonMM;
    case Elem::kZ07ColonSecs:
    case Elem::kNum07ColonSecs:
      return OffsetForm::kHHColonMMColonSS;
    default:
      return OffsetForm::kHHMM;
  }
}

bool isZForm(Elem e) {
  return e == Elem::kZ0700 || e == Elem::kZ070000 || e == Elem::kZ07 || e == Elem::kZ07Colon ||
         e == Elem::kZ07ColonSecs;
}

bool isOffsetElem(Elem e) { return e >= Elem::kZ0700 && e <= Elem::kNum07ColonSecs; }

// Sign and magnitude are handled apart so that the minutes come out positive: 19800 gives "+0530"
// and -12600 gives "-0330". The hours-only form drops the minutes, so 19800 becomes "+05".
void appendOffset(std::string* out, int64_t offset, OffsetForm form) {
  out->push_back(offset < 0 ? '-' : '+');
  int64_t a = offset < 0 ? -offset : offset;
  appendInt(out, a / 3600, 2);
  if (form == OffsetForm::kHH) return;
  bool colons = form == OffsetForm::kHHColonMM || form == OffsetForm::kHHColonMMColonSS;
  if (colons) out->push_back(':');
  appendInt(out, a / 60 % 60, 2);
  if (form == OffsetForm::kHHMMSS || form == OffsetForm::kHHColonMMColonSS) {
    if (colons) out->push_back(':');
    appendInt(out, a % 60, 2);
  }
}

// Hours 0 and 12 both show as 12, and 13 shows as 1.
int hour12(int h) {
  int r = h % 12;
  return r == 0 ? 12 : r;
}

}  // namespace

std::string Format(std::string_view layout, int64_t unix, const Zone& zone) {
  // The offset and abbreviation are looked up once for the moment, so the fields and any written
  // offset agree.
  ZoneAt z = zone.At(unix);
  Civil c = CivilOf(unix, z.offset);
  std::string out;
  size_t i = 0;
  while (i < layout.size()) {
    Chunk ch = nextChunk(layout, i);
    // This comes before the check for kNone, because in that case it appends the remaining literal
    // text.
    out.append(layout.substr(i, ch.pos - i));
    if (ch.elem == Elem::kNone) break;
    i = ch.pos + ch.len;
    switch (ch.elem) {
      case Elem::kLongMonth:
        out.append(kMonthNames[c.month - 1]);
        break;
      case Elem::kMonth:
        out.append(kMonthNames[c.month - 1], 3);
        break;
      case Elem::kNumMonth:
        appendInt(&out, c.month, 1);
        break;
      case Elem::kZeroMonth:
        appendInt(&out, c.month, 2);
        break;
      case Elem::kLongWeekDay:
        out.append(kWeekdayNames[c.weekday]);
        break;
      case Elem::kWeekDay:
        out.append(kWeekdayNames[c.weekday], 3);
        break;
      case Elem::kDay:
        appendInt(&out, c.day, 1);
        break;
      case Elem::kUnderDay:
        // Padded with a space, so the 5th is written as " 5".
        appendInt(&out, c.day, 2, ' ');
        break;
      case Elem::kZeroDay:
        appendInt(&out, c.day, 2);
        break;
      case Elem::kHour:
        appendInt(&out, c.hour, 2);
        break;
      case Elem::kHour12:
        appendInt(&out, hour12(c.hour), 1);
        break;
      case Elem::kZeroHour12:
        appendInt(&out, hour12(c.hour), 2);
        break;
      case Elem::kMinute:
        appendInt(&out, c.min, 1);
        break;
      case Elem::kZeroMinute:
        appendInt(&out, c.min, 2);
        break;
      case Elem::kSecond:
        appendInt(&out, c.sec, 1);
        break;
      case Elem::kZeroSecond:
        appendInt(&out, c.sec, 2);
        break;
      case Elem::kLongYear:
        appendInt(&out, c.year, 4);
        // Four digits is a minimum: year 33 is "0033", and year 12345 keeps all five.
        break;
      case Elem::kYear:
        // The remainder of a negative year is negative in C++; adding 100 brings it back to 0..99,
        // so year -1 gives 99.
        appendInt(&out, ((c.year % 100) + 100) % 100, 2);
        break;
      case Elem::kPM:
        out.append(c.hour >= 12 ? "PM" : "AM");
        break;
      case Elem::kpm:
        out.append(c.hour >= 12 ? "pm" : "am");
        break;
      case Elem::kTZ:
        // A zone without an abbreviation is written as its numeric offset, a form that readAbbrev
        // accepts.
        if (z.abbrev.empty()) {
          appendOffset(&out, z.offset, OffsetForm::kHHMM);
        } else {
          out.append(z.abbrev);
        }
        break;
      case Elem::kFrac0:
        // Moments are whole seconds: the fraction is all zeros.
        out.push_back(layout[ch.pos]);
        // The element's length includes the separator, so ".000" has length 4 and gets three
        // zeros.
        out.append(ch.len - 1, '0');
        break;
      // Trailing zeros are dropped in this form, and here the whole fraction is zeros, so neither
      // digits nor separator are written.
      case Elem::kFrac9:
        break;
      default:  // the offsets
        // The Z forms write "Z" for an offset of 0 whatever the zone; the plain numeric forms
        // write "+00:00" or the like.
        if (isZForm(ch.elem) && z.offset == 0) {
          out.push_back('Z');
        } else {
          appendOffset(&out, z.offset, offsetFormOf(ch.elem));
        }
        break;
    }
  }
  return out;
}

namespace {

// The fields read so far; what a layout leaves out is the first of its range (year 0,
// January, day 1, midnight).
struct Fields {
  int64_t year = 0;
  int month = 1;
  int day = 1;
  int hour = 0;
  int min = 0;
  int sec = 0;
  // AM and PM are kept as flags because they may come before the hour in a layout; finish applies
  // them once both are known.
  bool am = false;
  bool pm = false;
  // Tells an offset of 0 in the text from no offset at all, where the caller's zone decides.
  bool hasOffset = false;
  int64_t offset = 0;
  std::string abbrev;
};

// Reads one text against one layout. The fields gather in `f_` and are never reset, so a Reader
// serves a single Run.
class Reader {
 public:
  Reader(std::string_view layout, std::string_view text) : layout_(layout), text_(text) {}

  // Alternates between matching literal text and reading an element, each consuming the front of
  // `rest`; `out` is set only by finish, after the whole text has matched.
  bool Run(const Zone& zone, int64_t* out, std::string* err) {
    std::string_view rest = text_;
    size_t i = 0;
    while (i < layout_.size()) {
      Chunk ch = nextChunk(layout_, i);
      std::string_view lit = layout_.substr(i, ch.pos - i);
      // Literal text must match exactly, including case and spaces.
      if (rest.substr(0, lit.size()) != lit) return mismatch(lit, rest, err);
      rest.remove_prefix(lit.size());
      if (ch.elem == Elem::kNone) break;
      // Moved past the element before it is read, because readElem looks at what follows the
      // seconds in the layout.
      i = ch.pos + ch.len;
      std::string_view elemText = layout_.substr(ch.pos, ch.len);
      // Tells two failures apart: left empty, the text has the wrong form; filled, the form was
      // right but the named field was out of range.
      std::string range;
      if (!readElem(ch, i, &rest, &range)) {
        if (!range.empty()) return outOfRange(range, err);
        return mismatch(elemText, rest, err);
      }
    }
    if (!rest.empty()) {
      *err = "time " + runtime::QuoteString(text_) + " does not match layout " +
             runtime::QuoteString(layout_) + ": extra text " + runtime::QuoteString(rest);
      return false;
    }
    return finish(zone, out, err);
  }

 private:
  bool mismatch(std::string_view want, std::string_view rest, std::string* err) {
    *err = "time " + runtime::QuoteString(text_) + " does not match layout " +
           runtime::QuoteString(layout_) + ": expected " + runtime::QuoteString(want) + " at " +
           runtime::QuoteString(rest);
    return false;
  }

  bool outOfRange(std::string_view what, std::string* err) {
    *err = "time " + runtime::QuoteString(text_) + ": " + std::string(what) + " out of range";
    return false;
  }

  // One or two digits, or exactly two when `fixed`.
  static bool num(std::string_view* s, bool fixed, int* out) {
    if (s->empty() || !isDigit((*s)[0])) return false;
    if (s->size() < 2 || !isDigit((*s)[1])) {
      if (fixed) return false;
      *out = (*s)[0] - '0';
      s->remove_prefix(1);
      return true;
    }
    *out = ((*s)[0] - '0') * 10 + ((*s)[1] - '0');
    s->remove_prefix(2);
    return true;
  }

  // A name of `names` (or its first three letters), any case.
  static bool name(std::string_view* s, const char* const* names, int n, bool abbreviated,
                   int* out) {
    for (int k = 0; k < n; ++k) {
      std::string_view full = names[k];
      std::string_view want = abbreviated ? full.substr(0, 3) : full;
      if (s->size() < want.size()) continue;
      bool same = true;
      for (size_t j = 0; j < want.size() && same; ++j) {
        // Setting bit 0x20 folds ASCII letters to lower case. The names hold only letters, so
        // nothing but the same letter in either case matches.
        same = (((*s)[j] | 0x20) == (want[j] | 0x20));
      }
      if (same) {
        *out = k;
        s->remove_prefix(want.size());
        return true;
      }
    }
    return false;
  }

  // A signed offset in `form`.
  static bool offset(std::string_view* s, OffsetForm form, int64_t* out, std::string* range) {
    // Indexed by the value of OffsetForm, so the order must be that of its enumerators.
    static constexpr std::string_view kShapes[] = {"+hhmm", "+hhmmss", "+hh", "+hh:mm",
                                                   "+hh:mm:ss"};
    std::string_view shape = kShapes[static_cast<int>(form)];
    if (s->size() < shape.size() || ((*s)[0] != '+' && (*s)[0] != '-')) return false;
    int64_t parts[3] = {0, 0, 0};
    int digits = 0;
    for (size_t j = 1; j < shape.size(); ++j) {
      char c = (*s)[j];
      if (shape[j] == ':') {
        if (c != ':') return false;
        continue;
      }
      if (!isDigit(c)) return false;
      // Each pair of digits fills one part, with colons not counted: "+05:30" gives 5 and 30,
      // which is 19800 seconds.
      parts[digits / 2] = parts[digits / 2] * 10 + (c - '0');
      ++digits;
    }
    if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59) {
      *range = "time zone offset";
      return false;
    }
    int64_t v = parts[0] * 3600 + parts[1] * 60 + parts[2];
    *out = (*s)[0] == '-' ? -v : v;
    s->remove_prefix(shape.size());
    return true;
  }

  // A fraction of a second after the seconds, read and dropped: a separator and at most
  // nine digits.
  static void skipFraction(std::string_view* s) {
    // A separator without a digit after it is left in place, so it can still match literal text in
    // the layout.
    if (s->size() < 2 || ((*s)[0] != '.' && (*s)[0] != ',') || !isDigit((*s)[1])) return;
    size_t n = 1;
    while (n < s->size() && n <= 9 && isDigit((*s)[n])) ++n;
    // `n` counts the separator too, so at most ten characters go. A tenth digit stays behind and
    // must be matched by the rest of the layout.
    s->remove_prefix(n);
  }

  bool readElem(const Chunk& ch, size_t next, std::string_view* s, std::string* range) {
    int v = 0;
    switch (ch.elem) {
      case Elem::kLongYear: {
        // Exactly four digits and no sign, so the years read are 0 to 9999. A fifth digit is left
        // for the next part of the layout.
        if (s->size() < 4) return false;
        int64_t year = 0;
        for (int j = 0; j < 4; ++j) {
          if (!isDigit((*s)[j])) return false;
          year = year * 10 + ((*s)[j] - '0');
        }
        f_.year = year;
        s->remove_prefix(4);
        return true;
      }
      case Elem::kYear:
        if (!num(s, true, &v)) return false;
        // Two digits cover 1969 to 2068: 69 is 1969 and 68 is 2068.
        f_.year = v >= 69 ? 1900 + v : 2000 + v;
        return true;
      case Elem::kLongMonth:
      case Elem::kMonth:
        if (!name(s, kMonthNames.data(), 12, ch.elem == Elem::kMonth, &v)) return false;
        f_.month = v + 1;
        return true;
      case Elem::kNumMonth:
      case Elem::kZeroMonth:
        if (!num(s, ch.elem == Elem::kZeroMonth, &v)) return false;
        if (v < 1 || v > 12) return fail(range, "month");
        f_.month = v;
        return true;
      case Elem::kLongWeekDay:
      case Elem::kWeekDay:
        // The weekday follows from the date; its name is checked for form only.
        return name(s, kWeekdayNames, 7, ch.elem == Elem::kWeekDay, &v);
      case Elem::kUnderDay:
      case Elem::kDay:
      case Elem::kZeroDay:
        if (ch.elem == Elem::kUnderDay && !s->empty() && (*s)[0] == ' ') s->remove_prefix(1);
        if (!num(s, ch.elem == Elem::kZeroDay, &v)) return false;
        // Only the widest bound can be checked here, since the month and year may come later;
        // finish checks the real length of the month.
        if (v < 1 || v > 31) return fail(range, "day");
        f_.day = v;
        return true;
      case Elem::kHour:
        if (!num(s, false, &v)) return false;
        if (v > 23) return fail(range, "hour");
        f_.hour = v;
        return true;
      case Elem::kHour12:
      case Elem::kZeroHour12:
        if (!num(s, ch.elem == Elem::kZeroHour12, &v)) return false;
        // 12 stays as it is for now; whether it means noon or midnight depends on the AM or PM
        // that finish looks at.
        if (v > 12) return fail(range, "hour");
        f_.hour = v;
        return true;
      case Elem::kMinute:
      case Elem::kZeroMinute:
        if (!num(s, ch.elem == Elem::kZeroMinute, &v)) return false;
        if (v > 59) return fail(range, "minute");
        f_.min = v;
        return true;
      case Elem::kSecond:
      case Elem::kZeroSecond: {
        if (!num(s, ch.elem == Elem::kZeroSecond, &v)) return false;
        if (v > 59) return fail(range, "second");
        f_.sec = v;
        // A fraction in the text is accepted even if the layout has none, so "15:04:05" reads
        // "10:00:00.123". When a fraction element follows directly, it is left for that element to
        // read.
        Chunk after = nextChunk(layout_, next);
        bool fracNext =
            after.pos == next && (after.elem == Elem::kFrac0 || after.elem == Elem::kFrac9);
        if (!fracNext) skipFraction(s);
        return true;
      }
      case Elem::kPM:
      case Elem::kpm: {
        bool upper = ch.elem == Elem::kPM;
        // The case must be that of the layout: "PM" reads AM or PM, and "pm" reads am or pm.
        std::string_view t = s->substr(0, 2);
        if (t == (upper ? "PM" : "pm")) {
          f_.pm = true;
        } else if (t == (upper ? "AM" : "am")) {
          f_.am = true;
        } else {
          return false;
        }
        s->remove_prefix(2);
        return true;
      }
      case Elem::kTZ:
        return readAbbrev(s, range);
      case Elem::kFrac0: {
        // Requires exactly as many digits as the layout has zeros, but takes a dot or a comma
        // whichever the layout uses.
        size_t n = ch.len;
        if (s->size() < n || ((*s)[0] != '.' && (*s)[0] != ',')) return false;
        for (size_t j = 1; j < n; ++j) {
          if (!isDigit((*s)[j])) return false;
        }
        s->remove_prefix(n);
        return true;
      }
      case Elem::kFrac9:
        // The fraction is optional here, so this succeeds even if nothing was consumed.
        skipFraction(s);
        return true;
      default:
        if (!isOffsetElem(ch.elem)) return false;
        // A Z form takes the letter or a numeric offset, matching the two ways Format writes it.
        if (isZForm(ch.elem) && !s->empty() && (*s)[0] == 'Z') {
          s->remove_prefix(1);
          f_.hasOffset = true;
          f_.offset = 0;
          return true;
        }
        if (!offset(s, offsetFormOf(ch.elem), &f_.offset, range)) return false;
        f_.hasOffset = true;
        return true;
    }
  }

  // A zone abbreviation: three to five capital letters, or a numeric one such as +03.
  bool readAbbrev(std::string_view* s, std::string* range) {
    if (!s->empty() && ((*s)[0] == '+' || (*s)[0] == '-')) {
      int64_t off = 0;
      // The four-digit form goes first; the hours-only form would take "+05" from "+0530" and
      // leave "30" behind.
      if (offset(s, OffsetForm::kHHMM, &off, range) || offset(s, OffsetForm::kHH, &off, range)) {
        f_.hasOffset = true;
        f_.offset = off;
        return true;
      }
      return false;
    }
    size_t n = 0;
    while (n < s->size() && n < 5 && (*s)[n] >= 'A' && (*s)[n] <= 'Z') ++n;
    if (n < 3) return false;
    // Only the form is checked here. What the letters mean depends on the zone and the date, so
    // finish resolves them.
    f_.abbrev = std::string(s->substr(0, n));
    s->remove_prefix(n);
    return true;
  }

  static bool fail(std::string* range, const char* what) {
    *range = what;
    return false;
  }

  bool finish(const Zone& zone, int64_t* out, std::string* err) {
    // 1 PM becomes 13 while 12 PM stays 12, and 12 AM becomes 0.
    if (f_.pm && f_.hour < 12) f_.hour += 12;
    if (f_.am && f_.hour == 12) f_.hour = 0;
    // Must come before SecondsOf, which would carry February 30 into March. With no year in the
    // layout the year is 0, a leap year, so February 29 passes.
    if (f_.day > DaysIn(f_.year, f_.month)) return outOfRange("day", err);
    int64_t wall = SecondsOf(f_.year, f_.month, f_.day, f_.hour, f_.min, f_.sec);
    // An offset in the text wins over abbreviation and zone. It is subtracted, as it is what local
    // time is ahead of UTC: 12:00 at +02:00 is 10:00 UTC.
    if (f_.hasOffset) {
      *out = wall - f_.offset;
      return true;
    }
    // These two mean offset 0 whatever zone the caller passed, so the zone is not asked.
    if (f_.abbrev == "UTC" || f_.abbrev == "GMT") {
      *out = wall;
      return true;
    }
    if (zone.FromWall(wall, f_.abbrev, out)) return true;
    *err = "time " + runtime::QuoteString(text_) + ": time zone " +
           runtime::QuoteString(f_.abbrev) + " is not in use in " + zone.Name() + " at that time";
    return false;
  }

  // Both are views of the caller's memory, which must outlive the Reader.
  std::string_view layout_;
  std::string_view text_;
  Fields f_;
};

}  // namespace

bool Parse(std::string_view layout, std::string_view text, const Zone& zone, int64_t* out,
           std::string* err) {
  // A new Reader for each call starts with default fields, so nothing carries over from an earlier
  // text.
  return Reader(layout, text).Run(zone, out, err);
}

}  // namespace vorn::stdlib::timefmt
