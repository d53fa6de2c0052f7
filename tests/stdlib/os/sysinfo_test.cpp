// The readers of the macOS tools' output and /proc/meminfo, and the text formatters,
// on fixed inputs.
#include "stdlib/os/sysinfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::stdlib::sysinfo {
namespace {

TEST(SysinfoTest, HumanDuration) {
  // Leftover seconds are dropped, not rounded, and smaller units stay even at zero: 90061 is 86400
  // + 3600 + 60 + 1, hence 1d 1h 1m, and 86400 gives 1d 0h 0m.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0m"},          {59.9, "0m"},          {60, "1m"},
      {3600, "1h 0m"},    {86399, "23h 59m"},    {86400, "1d 0h 0m"},
      {90061, "1d 1h 1m"}, {25 * 3600 + 300, "1d 1h 5m"}, {3.2, "0m"},
  };
  for (const auto& [secs, want] : cases) EXPECT_EQ(humanDuration(secs), want) << secs;
}

TEST(SysinfoTest, FormatBytes) {
  // Counts below 1024 have no decimals; above that, each unit is 1024 of the one before. PiB is
  // the largest, so 2^60 shows as 1024.00 PiB.
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {17179869184ULL, "16.00 GiB"},
      {1ULL << 50, "1.00 PiB"},
      {1ULL << 60, "1024.00 PiB"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(formatBytes(bytes), want) << bytes;
}

TEST(SysinfoTest, LoadAvg) {
  std::vector<double> got;
  std::string err;
  ASSERT_TRUE(parseLoadAvg("{ 1.50 1.20 0.90 }\n", &got, &err));
  EXPECT_EQ(got, (std::vector<double>{1.5, 1.2, 0.9}));
  // Braces are optional, and figures past the third are ignored.
  ASSERT_TRUE(parseLoadAvg("2 3 4 5", &got, &err));
  EXPECT_EQ(got, (std::vector<double>{2, 3, 4}));
  EXPECT_FALSE(parseLoadAvg("{ 1.0 2.0 }", &got, &err));
  EXPECT_EQ(err, "unexpected vm.loadavg format");
  EXPECT_FALSE(parseLoadAvg("{ 1.0 x 2.0 }", &got, &err));
  EXPECT_EQ(err, "invalid vm.loadavg value \"x\": strconv.ParseFloat: parsing \"x\": invalid syntax");
}

// Figures end in a dot, one counter is repeated, and the last line has no colon, which the reader
// must pass over.
constexpr const char* kVMStat =
    "Mach Virtual Memory Statistics: (page size of 16384 bytes)\n"
    "Pages free:                               10.\n"
    "Pages active:                            500.\n"
    "Pages inactive:                            6.\n"
    "Pages free:                               20.\n"
    "\"Translation faults\":                 123456.\n"
    "no colon here\n";

// Available memory is the page size times the sum of free and inactive pages: 16384 * (20 + 6) =
// 425984. Active pages do not count.
TEST(SysinfoTest, VMStat) {
  uint64_t avail = 0;
  std::string err;
  ASSERT_TRUE(vmStatAvailable(kVMStat, 1ULL << 40, &avail, &err)) << err;
  // A later line of the same counter replaces the earlier one.
  EXPECT_EQ(avail, 16384u * (20 + 6));
  // Capped at the installed memory.
  ASSERT_TRUE(vmStatAvailable(kVMStat, 1000, &avail, &err));
  EXPECT_EQ(avail, 1000u);
  // The page size may come from any line; the last non-zero one wins.
  ASSERT_TRUE(vmStatAvailable("page size of 0 and of 4096\nPages free: 2.\n", 1ULL << 40, &avail, &err));
  EXPECT_EQ(avail, 8192u);
}

TEST(SysinfoTest, VMStatFailures) {
  uint64_t avail = 0;
  std::string err;
  EXPECT_FALSE(vmStatAvailable("Pages free: 10.\n", 100, &avail, &err));
  EXPECT_EQ(err, "vm_stat did not report a page size");
  // The closing dot is removed before the number is parsed, so the message quotes the word without
  // it.
  EXPECT_FALSE(vmStatAvailable("Mach Virtual Memory Statistics: (page size of 4096 bytes)\nPages free: ten.\n",
                               100, &avail, &err));
  EXPECT_EQ(err, "invalid vm_stat value \"ten\": strconv.ParseUint: parsing \"ten\": invalid syntax");
  EXPECT_FALSE(vmStatAvailable("page size of big\n", 100, &avail, &err));
  EXPECT_EQ(err, "invalid vm_stat page size \"big\": strconv.ParseUint: parsing \"big\": invalid syntax");
}

TEST(SysinfoTest, Meminfo) {
  MemInfo mi;
  std::string err;
  ASSERT_TRUE(parseMeminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 300 kB\n", &mi, &err));
  EXPECT_EQ(mi.total, 1024000u);
  EXPECT_EQ(mi.available, 307200u);
  // Without MemAvailable, free plus inactive memory is used: 100 + 50 kB. mi still holds the
  // previous reading, which must not carry over.
  ASSERT_TRUE(parseMeminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nInactive: 50 kB\n", &mi, &err));
  EXPECT_EQ(mi.available, 150u * 1024);
  // Available memory is capped at the total, here 10 kB.
  ASSERT_TRUE(parseMeminfo("MemTotal: 10 kB\nMemAvailable: 300 kB\n", &mi, &err));
  EXPECT_EQ(mi.available, mi.total);
  // A missing MemTotal counts as zero memory, which is refused.
  EXPECT_FALSE(parseMeminfo("MemFree: 1 kB\n", &mi, &err));
  EXPECT_EQ(err, "sysctl hw.memsize: reported zero memory");
}

}  // namespace
}  // namespace vorn::stdlib::sysinfo
