// The `time` package: the clock, sleeping, calendar parts, and moments (int Unix
// seconds) written and read in named or reference-moment layouts, in UTC, the
// machine's zone or a named zone of the system's database.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "runtime/env.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/core/packages.h"
#include "stdlib/core/time_layout.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Env;
using runtime::Outcome;
using runtime::Value;
using timefmt::Zone;

namespace {

// Failures in this package are handed back as ordinary values for the script to inspect, not
// raised as host errors like those of the `test` package.
Value timeErr(std::string_view message) { return errRes(message, "time"); }

// The conversion's own error text is dropped; callers put a default or a message of their own in
// its place.
bool toInt(const Value& v, int64_t* out) {
  std::string err;
  return runtime::AsInt(v, out, &err);
}

// Missing and unconvertible arguments both read as 0, so fromParts gets midnight when the hour,
// minute and second are left out.
int64_t argInt(Args args, size_t i) {
  int64_t n = 0;
  if (i >= args.size() || !toInt(args[i], &n)) return 0;
  return n;
}

int64_t nowSeconds() {
  using std::chrono::floor;
  using std::chrono::seconds;
  // Flooring, unlike a duration_cast, rounds toward the past on both sides of the epoch: half a
  // second before it is -1, not 0.
  return floor<seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int64_t nowMillis() {
  using std::chrono::floor;
  using std::chrono::milliseconds;
  return floor<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The moment at position i, or now when it is missing or no integer.
int64_t momentArg(Args args, size_t i) {
  int64_t n = 0;
  // A value that does not convert falls back to the current time without an error, so a caller
  // that must reject it has to use toInt itself, as formatIn does.
  if (i < args.size() && toInt(args[i], &n)) return n;
  return nowSeconds();
}

// The layout at position i: "iso" when missing or empty, a named layout, or the text
// itself as a reference-moment layout. `withTime` is false where "time" is no name.
std::string layoutArg(Args args, size_t i, bool withTime = true) {
  std::string name = i < args.size() ? args[i].String() : "";
  if (name.empty()) return std::string(timefmt::kISOLayout);
  // Returned as it stands, the word "time" contains no layout element, so it acts as literal text
  // and not as "15:04:05".
  if (!withTime && name == "time") return name;
  // The copy into a string is needed: for an unknown name LayoutFor returns a view of `name`,
  // which is destroyed when this call ends.
  return std::string(timefmt::LayoutFor(name));
}

// Signed overflow is undefined in C++, so the sum is taken on unsigned values and wraps: the
// largest int64 plus 1 gives the smallest.
int64_t wrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

int64_t wrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// Blocks for `ns` nanoseconds, or until the run's context ends, whichever is first.
Value sleepFor(Env* env, int64_t ns) {
  using Clock = std::chrono::steady_clock;
  // Sleeping in slices bounds how long an ended context goes unnoticed to about 10 ms.
  constexpr std::chrono::nanoseconds kSlice = std::chrono::milliseconds(10);
  const std::chrono::nanoseconds total(ns);
  // A steady clock keeps the length of the sleep independent of changes to the system time.
  const Clock::time_point start = Clock::now();
  while (ns > 0 && !env->ContextDone()) {
    // The remainder is worked out from the start each round, so slices that oversleep do not add
    // up.
    std::chrono::nanoseconds left = total - (Clock::now() - start);
    if (left <= std::chrono::nanoseconds::zero()) break;
    std::this_thread::sleep_for(std::min(left, kSlice));
  }
  return runtime::Unit();
}

// Overflow implies that neither factor is 0, so comparing signs is enough to pick the limit. For
// sleep_ms, 10^13 ms times 10^6 is 10^19, beyond int64, and becomes the maximum instead of
// wrapping to a negative, which would not sleep at all.
int64_t saturatingMul(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) {
    return (a < 0) == (b < 0) ? std::numeric_limits<int64_t>::max()
                              : std::numeric_limits<int64_t>::min();
  }
  return r;
}

// Floats keep their fraction, so 0.25 gives 250000000. A negative integer stays negative, which
// sleepFor treats as nothing to wait for.
int64_t secondsToNanos(const Value& v) {
  if (v.IsFloat()) {
    double ns = std::trunc(v.F() * 1e9);
    if (std::isnan(ns) || ns <= 0) return 0;
    // Converting a double outside the int64 range is undefined, so values near 2^63 (about
    // 9.223e18), infinity included, are capped before the cast.
    if (ns >= 9.2e18) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(ns);
  }
  int64_t s = 0;
  if (!toInt(v, &s)) return 0;
  return saturatingMul(s, 1000000000);
}

// On false, `err` holds a finished error result that the caller returns as it is, and `out` must
// not be used.
bool loadZone(const Value& v, Zone* out, Value* err) {
  std::string msg;
  if (Zone::Load(v.String(), out, &msg)) return true;
  *err = timeErr(msg);
  return false;
}

// The parts are in UTC. For unix 0 they are 1970-01-01 00:00:00, weekday 4 (Thursday) and yday 1.
Value partsOf(int64_t unix) {
  timefmt::Civil c = timefmt::CivilOf(unix, 0);
  Value m = runtime::NewMap();
  runtime::MapObj* map = m.AsMap();
  map->Set("year", runtime::Int(c.year));
  map->Set("month", runtime::Int(c.month));
  map->Set("day", runtime::Int(c.day));
  map->Set("hour", runtime::Int(c.hour));
  map->Set("min", runtime::Int(c.min));
  map->Set("sec", runtime::Int(c.sec));
  map->Set("weekday", runtime::Int(c.weekday));
  map->Set("weekday_name", runtime::Str(timefmt::kWeekdayNames[c.weekday]));
  map->Set("yday", runtime::Int(c.yday));
  map->Set("unix", runtime::Int(unix));
  return m;
}

Outcome parse(Args args) {
  if (args.empty()) return timeErr("time.parse(s, layout?)");
  std::string text = args[0].String();
  int64_t out = 0;
  std::string err;
  // UTC applies only to a text without an offset of its own; an offset in the text takes
  // precedence.
  if (timefmt::Parse(layoutArg(args, 1), text, Zone::UTC(), &out, &err)) {
    return runtime::Ok(runtime::Int(out));
  }
  // A text that does not fit the requested layout is still accepted in ISO form. When both
  // attempts fail, `err` holds the message of this second one.
  if (timefmt::Parse(timefmt::kISOLayout, text, Zone::UTC(), &out, &err)) {
    return runtime::Ok(runtime::Int(out));
  }
  return timeErr(err);
}

// The zone decides only for texts that carry no offset. Unlike parse, there is no second attempt
// with the ISO layout.
Outcome parseIn(Args args) {
  if (args.size() < 2) return timeErr("time.parse_in(s, zone, layout?)");
  Zone zone;
  Value err;
  if (!loadZone(args[1], &zone, &err)) return err;
  int64_t out = 0;
  std::string msg;
  if (!timefmt::Parse(layoutArg(args, 2, false), args[0].String(), zone, &out, &msg)) {
    return timeErr(msg);
  }
  return runtime::Ok(runtime::Int(out));
}

Outcome formatIn(Args args) {
  if (args.size() < 2) return timeErr("time.format_in(unix, zone, layout?)");
  int64_t unix = 0;
  if (!toInt(args[0], &unix)) return timeErr("unix seconds required");
  Zone zone;
  Value err;
  if (!loadZone(args[1], &zone, &err)) return err;
  return runtime::Ok(runtime::Str(timefmt::Format(layoutArg(args, 2), unix, zone)));
}

Outcome convert(Args args) {
  if (args.size() < 3) return timeErr("time.convert(unix, from_zone, to_zone)");
  int64_t unix = 0;
  if (!toInt(args[0], &unix)) return timeErr("unix required");
  Zone zone;
  Value err;
  // Only the target zone is loaded, because a Unix moment is the same instant in every zone.
  if (!loadZone(args[2], &zone, &err)) return err;
  Value m = runtime::NewMap();
  runtime::MapObj* map = m.AsMap();
  map->Set("unix", runtime::Int(unix));
  map->Set("local", runtime::Str(timefmt::Format(timefmt::kISOLayout, unix, zone)));
  map->Set("zone", runtime::Str(zone.Name()));
  // The offset is asked for at this very moment, since daylight saving can change it within one
  // zone.
  map->Set("offset", runtime::Int(zone.At(unix).offset));
  return runtime::Ok(m);
}

Outcome offset(Args args) {
  if (args.empty()) return timeErr("time.offset(zone, unix?)");
  Zone zone;
  Value err;
  if (!loadZone(args[0], &zone, &err)) return err;
  return runtime::Ok(runtime::Int(zone.At(momentArg(args, 1)).offset));
}

// Parts outside their range are not rejected but carried over by SecondsOf: month 13 of 2023 is
// January 2024.
Outcome fromParts(Args args) {
  if (args.size() < 3) return timeErr("time.from_parts(year, month, day, hour?, min?, sec?)");
  return runtime::Int(timefmt::SecondsOf(argInt(args, 0), argInt(args, 1), argInt(args, 2),
                                         argInt(args, 3), argInt(args, 4), argInt(args, 5)));
}

}  // namespace

// The environment is kept only so that a sleep ends when the run's context does.
Value packageTime(Env* env) {
  Value m = pkg();
  set(
      m, "now", [](Args) -> Outcome { return runtime::Int(nowSeconds()); }, 0);
  set(
      m, "unix",
      [](Args args) -> Outcome {
        if (args.empty()) return runtime::Int(nowSeconds());
        // An argument that is no integer gives 0 here, not the current time as with momentArg.
        return runtime::Int(argInt(args, 0));
      },
      1);
  set(
      m, "now_ms", [](Args) -> Outcome { return runtime::Int(nowMillis()); }, 0);
  set(
      m, "iso",
      [](Args args) -> Outcome {
        return runtime::Str(timefmt::Format(timefmt::kISOLayout, momentArg(args, 0), Zone::UTC()));
      },
      1);
  set(
      m, "format",
      [](Args args) -> Outcome {
        // The layout comes before the moment, and the zone is the machine's, while "iso" and
        // "date" write UTC.
        return runtime::Str(timefmt::Format(layoutArg(args, 0), momentArg(args, 1), Zone::Local()));
      },
      2);
  set(
      m, "sleep",
      [env](Args args) -> Outcome {
        // The pointer is captured and used at each call, so `env` must outlive the functions of
        // this package.
        return sleepFor(env, args.empty() ? 0 : secondsToNanos(args[0]));
      },
      1);
  set(
      m, "since",
      [](Args args) -> Outcome {
        int64_t t = 0;
        if (args.empty() || !toInt(args[0], &t)) return runtime::Int(0);
        // A moment in the past gives a positive count, one in the future a negative count.
        return runtime::Int(wrapSub(nowSeconds(), t));
      },
      1);
  set(m, "parse", parse, 2);
  set(
      m, "add",
      [](Args args) -> Outcome {
        int64_t a = 0;
        int64_t b = 0;
        if (args.size() < 2 || !toInt(args[0], &a) || !toInt(args[1], &b)) return runtime::Int(0);
        return runtime::Int(wrapAdd(a, b));
      },
      2);
  set(
      m, "diff",
      [](Args args) -> Outcome {
        int64_t a = 0;
        int64_t b = 0;
        if (args.size() < 2 || !toInt(args[0], &a) || !toInt(args[1], &b)) return runtime::Int(0);
        return runtime::Int(wrapSub(a, b));
      },
      2);
  set(
      m, "sleep_ms",
      [env](Args args) -> Outcome {
        return sleepFor(env, saturatingMul(argInt(args, 0), 1000000));
      },
      1);
  set(
      m, "date",
      [](Args args) -> Outcome {
        return runtime::Str(timefmt::Format("2006-01-02", momentArg(args, 0), Zone::UTC()));
      },
      1);
  set(
      m, "zone",
      [](Args args) -> Outcome {
        if (args.empty()) return timeErr("time.zone(name)");
        Zone zone;
        Value err;
        if (!loadZone(args[0], &zone, &err)) return err;
        return runtime::Ok(runtime::Str(zone.Name()));
      },
      1);
  set(m, "format_in", formatIn, 3);
  set(m, "parse_in", parseIn, 3);
  set(m, "convert", convert, 3);
  set(m, "offset", offset, 2);
  set(
      m, "parts", [](Args args) -> Outcome { return partsOf(momentArg(args, 0)); }, 1);
  set(
      m, "weekday",
      [](Args args) -> Outcome {
        return runtime::Int(timefmt::CivilOf(momentArg(args, 0), 0).weekday);
      },
      1);
  set(m, "from_parts", fromParts, -1);
  set(
      m, "start_of_day",
      [](Args args) -> Outcome {
        // The day is the UTC day: 100000 lies on 1970-01-02 and gives 86400, and -1 gives -86400.
        timefmt::Civil c = timefmt::CivilOf(momentArg(args, 0), 0);
        return runtime::Int(timefmt::SecondsOf(c.year, c.month, c.day, 0, 0, 0));
      },
      1);
  return m;
}

}  // namespace vorn::stdlib
