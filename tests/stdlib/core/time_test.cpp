// What scripts cannot reach of the time package: the machine's zone under a chosen TZ,
// and a sleep ended by the run's context.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stdlib/core/packages.h"
#include "stdlib/pkg.h"

namespace vorn::stdlib {
namespace {

using runtime::Value;

// Runs members of the time package by name and compares the text of what they return. SetUp gives
// each test a fresh environment and a package built on it; Call looks up and runs a member, and
// Text turns the outcome into a string. Zone tests create a ScopedTZ before their first call,
// because TZ is process-wide state. Sleep tests set a context on the environment after the package
// is built, so sleep has to look the context up at call time.
struct TimeFixture : ::testing::Test {
  void SetUp() override {
    env = runtime::NewEnv();
    time = packageTime(env.get());
  }
  runtime::Outcome Call(const char* member, std::vector<Value> args) {
    Value fn;
    EXPECT_TRUE(time.AsMap()->Get(member, &fn)) << member;
    return fn.AsBuiltin()->fn(args);
  }
  std::string Text(const char* member, std::vector<Value> args) {
    runtime::Outcome o = Call(member, std::move(args));
    EXPECT_TRUE(o.ok());
    const Value& v = o.value;
    // A Result is unwrapped, so a test compares the payload's text directly and a failed one reads
    // as "Err".
    if (v.IsResult()) return v.AsResult()->ok ? v.AsResult()->val.String() : "Err";
    return v.String();
  }
  std::shared_ptr<runtime::Env> env;
  Value time;
};

// Sets TZ for one test and puts the old value back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer from getenv. had_
    // keeps an unset TZ apart from an empty one, so the destructor knows whether to restore or to
    // unset.
    if (const char* old = std::getenv("TZ")) old_ = old;
    had_ = std::getenv("TZ") != nullptr;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST_F(TimeFixture, LocalZoneFollowsTZ) {
  ScopedTZ tz("America/New_York");
  EXPECT_EQ(Text("format", {runtime::Str("date"), runtime::Int(0)}), "1969-12-31");
  EXPECT_EQ(Text("format", {runtime::Str("time"), runtime::Int(0)}), "19:00:00");
  EXPECT_EQ(Text("format", {runtime::Str(""), runtime::Int(0)}), "1969-12-31T19:00:00-05:00");
  EXPECT_EQ(Text("format", {runtime::Str("MST"), runtime::Int(1710054000)}), "EDT");
  EXPECT_EQ(Text("date", {runtime::Int(0)}), "1970-01-01");
  // 1710054000 is 07:00 UTC on 10 March 2024, when New York jumps from 02:00 to 03:00. One second
  // earlier the offset is still -5 hours, and from that second on it is -4.
  EXPECT_EQ(Text("offset", {runtime::Str("Local"), runtime::Int(1710053999)}), "-18000");
  EXPECT_EQ(Text("offset", {runtime::Str("Local"), runtime::Int(1710054000)}), "-14400");
  EXPECT_EQ(Text("format_in", {runtime::Int(1730613600), runtime::Str("Local")}),
            "2024-11-03T01:00:00-05:00");
  // The skipped and the repeated hour read as in a database zone.
  EXPECT_EQ(Text("parse_in", {runtime::Str("2024-03-10 02:30:00"), runtime::Str("Local"),
                              runtime::Str("datetime")}),
            "1710055800");
  // 01:30 occurs twice on this day, and the first pass at -04:00 is chosen: 05:30 UTC. The second
  // pass would be 3600 higher.
  EXPECT_EQ(Text("parse_in", {runtime::Str("2024-11-03 01:30:00"), runtime::Str("Local"),
                              runtime::Str("datetime")}),
            "1730611800");
  EXPECT_EQ(Text("convert", {runtime::Int(0), runtime::Str("UTC"), runtime::Str("Local")}),
            R"({"unix": 0, "local": 1969-12-31T19:00:00-05:00, "zone": Local, "offset": -18000})");
}

TEST_F(TimeFixture, LocalZoneEastOfUTC) {
  ScopedTZ tz("Asia/Kolkata");
  EXPECT_EQ(Text("format", {runtime::Str("datetime"), runtime::Int(0)}), "1970-01-01 05:30:00");
  EXPECT_EQ(Text("offset", {runtime::Str("Local"), runtime::Int(0)}), "19800");
}

TEST_F(TimeFixture, SleepEndsWithTheContext) {
  auto ctx = runtime::Context::WithCancel();
  env->SetContext(ctx);
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx->Cancel();
  });
  // Without the context this would sleep for an hour; the test's own time limit catches
  // a sleep that does not watch it.
  runtime::Outcome o = Call("sleep", {runtime::Int(3600)});
  canceller.join();
  EXPECT_TRUE(o.ok());
  EXPECT_TRUE(o.value.IsUnit());
  // The context is already cancelled here, so this sleep has to return without waiting.
  o = Call("sleep_ms", {runtime::Int(3600000)});
  EXPECT_TRUE(o.value.IsUnit());
}

TEST_F(TimeFixture, SleepHugeSpansDoNotOverflow) {
  auto ctx = runtime::Context::WithCancel();
  // Cancelling first lets each call return at once, which leaves just the conversion of the span
  // under test. INT64_MAX seconds do not fit in 64 bits once scaled to a finer unit.
  ctx->Cancel();
  env->SetContext(ctx);
  for (Value v :
       {runtime::Float(1e300), runtime::Int(INT64_MAX), runtime::Str("9223372036854775807")}) {
    EXPECT_TRUE(Call("sleep", {v}).value.IsUnit());
  }
  EXPECT_TRUE(Call("sleep_ms", {runtime::Int(INT64_MAX)}).value.IsUnit());
}

TEST_F(TimeFixture, ExtremeMomentsFormat) {
  EXPECT_EQ(Text("iso", {runtime::Int(INT64_MIN)}), "-292277022657-01-27T08:29:52Z");
  EXPECT_EQ(Text("iso", {runtime::Int(INT64_MAX)}), "292277026596-12-04T15:30:07Z");
  // Adding Berlin's 3600 seconds to INT64_MAX would overflow 64 bits, so the local fields cannot
  // come from a plain sum.
  EXPECT_EQ(Text("format_in", {runtime::Int(INT64_MAX), runtime::Str("Europe/Berlin")}),
            "292277026596-12-04T16:30:07+01:00");
  EXPECT_EQ(Text("iso", {runtime::Int(253402300799)}), "9999-12-31T23:59:59Z");
  EXPECT_EQ(Text("iso", {runtime::Int(-62167219200)}), "0000-01-01T00:00:00Z");
}

}  // namespace
}  // namespace vorn::stdlib
