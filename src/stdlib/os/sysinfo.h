// The text readers and formatters behind the `sysinfo` package, kept apart from the
// system calls so that each can be checked on fixed inputs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::stdlib::sysinfo {

// "%dd %dh %dm", "%dh %dm" or "%dm" of a span in seconds; seconds are never shown.
std::string humanDuration(double seconds);

// "%.0f B" below 1 KiB, else "%.2f" with KiB, MiB, GiB, TiB or PiB.
std::string formatBytes(uint64_t bytes);

// The three load averages of `sysctl -n vm.loadavg` output ("{ 1.50 1.20 0.90 }");
// false with the message in *err.
bool parseLoadAvg(std::string_view text, std::vector<double>* out, std::string* err);

// Bytes available by `vm_stat` output: the page size times the free and inactive
// pages, capped at `total`; false with the message in *err.
bool vmStatAvailable(std::string_view text, uint64_t total, uint64_t* available, std::string* err);

// The figures of a memory reading.
struct MemInfo {
  uint64_t total = 0;
  uint64_t available = 0;
};

// MemTotal and MemAvailable (else MemFree plus Inactive) of /proc/meminfo, in bytes,
// available capped at total; false with the message in *err.
bool parseMeminfo(std::string_view text, MemInfo* out, std::string* err);

}  // namespace vorn::stdlib::sysinfo
