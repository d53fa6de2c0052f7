/*
 * Takes a CircuitBook through admitting, refusing and probing a host, and checks the key that
 * HostKey makes from a URL. Allow answers whether a request may go under the given cooldown, and
 * Failure, Success or Release then reports how it ended; the book keeps each host's state between
 * calls. The cooldown is passed per call, so a test gives an hour to find it still running, or
 * zero to have it over at once.
 */
#include "stdlib/web/http/circuit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vorn::httpc {
namespace {

using std::chrono::milliseconds;

constexpr auto kLong = std::chrono::hours(1);

TEST(CircuitBook, UnknownHostIsAdmittedAndSuccessCreatesNothing) {
  CircuitBook book;
  EXPECT_TRUE(book.Allow("h", kLong));
  book.Success("h");
  EXPECT_TRUE(book.Allow("h", std::chrono::nanoseconds(0)));
}

TEST(CircuitBook, OpensAtThresholdAndProbesAfterCooldown) {
  CircuitBook book;
  for (int i = 0; i < 4; ++i) book.Failure("h", 5);
  EXPECT_TRUE(book.Allow("h", kLong));
  book.Failure("h", 5);
  EXPECT_FALSE(book.Allow("h", kLong));
  EXPECT_FALSE(book.Allow("h", kLong));
  // Cooldown over: exactly one probe.
  EXPECT_TRUE(book.Allow("h", milliseconds(0)));
  EXPECT_FALSE(book.Allow("h", milliseconds(0)));
  // The probe's failure reopens at once, whatever the threshold.
  book.Failure("h", 100);
  EXPECT_FALSE(book.Allow("h", milliseconds(50)));
  // The cooldown runs anew from the probe's failure, so 60 ms outlasts the 50.
  std::this_thread::sleep_for(milliseconds(60));
  EXPECT_TRUE(book.Allow("h", milliseconds(50)));
  book.Success("h");
  EXPECT_TRUE(book.Allow("h", kLong));
  EXPECT_TRUE(book.Allow("h", kLong));
  // Success also cleared the count, so four failures are again below five.
  for (int i = 0; i < 4; ++i) book.Failure("h", 5);
  EXPECT_TRUE(book.Allow("h", kLong));
}

TEST(CircuitBook, SuccessBetweenFailuresResetsTheCount) {
  CircuitBook book;
  for (int i = 0; i < 4; ++i) book.Failure("h", 5);
  book.Success("h");
  for (int i = 0; i < 4; ++i) book.Failure("h", 5);
  EXPECT_TRUE(book.Allow("h", kLong));
}

TEST(CircuitBook, ThresholdOfOneOrLessOpensAtFirstFailure) {
  for (int64_t threshold : {1, 0, -3}) {
    CircuitBook book;
    book.Failure("h", threshold);
    EXPECT_FALSE(book.Allow("h", kLong)) << threshold;
  }
}

TEST(CircuitBook, HostsAreSeparate) {
  CircuitBook book;
  book.Failure("a:1", 1);
  EXPECT_FALSE(book.Allow("a:1", kLong));
  EXPECT_TRUE(book.Allow("a:2", kLong));
}

TEST(CircuitBook, ExactlyOneProbeAmongManyThreads) {
  CircuitBook book;
  book.Failure("h", 1);
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      // With a zero cooldown each thread is eligible, so Allow has to check and claim the probe in
      // one step.
      if (book.Allow("h", milliseconds(0))) ++admitted;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 1);
}

TEST(CircuitBook, ReleasedProbeLetsTheNextRequestProbe) {
  CircuitBook book;
  book.Failure("h", 1);
  EXPECT_TRUE(book.Allow("h", milliseconds(0)));
  EXPECT_FALSE(book.Allow("h", milliseconds(0)));
  // Gives the probe back without a verdict, so the next request can take it.
  book.Release("h");
  EXPECT_TRUE(book.Allow("h", milliseconds(0)));
  // Release changes nothing outside the half-open state.
  book.Failure("h", 1);
  book.Release("h");
  EXPECT_FALSE(book.Allow("h", kLong));
}

TEST(HostKey, Forms) {
  // Credentials are dropped while port and letter case are kept; text without a host comes back
  // whole.
  EXPECT_EQ(HostKey("http://user:pw@Example.com:8080/x?y"), "Example.com:8080");
  EXPECT_EQ(HostKey("https://h/"), "h");
  EXPECT_EQ(HostKey("/just/a/path"), "/just/a/path");
  EXPECT_EQ(HostKey("http:///nohost"), "http:///nohost");
  EXPECT_EQ(HostKey(":bad"), ":bad");
}

}  // namespace
}  // namespace vorn::httpc
