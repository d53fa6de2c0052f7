// Process-wide counts of heap allocations for the test runner's memory statistics.
// Counting replaces the global allocation operators; it costs one relaxed load per
// allocation until it is switched on, and counts every thread once it is.
#pragma once

#include <cstdint>

namespace vorn {

struct AllocStats {
  int64_t Allocs = 0;  // allocations made since counting started
  int64_t Bytes = 0;   // bytes asked for by those allocations
};

// Starts counting; it stays on for the rest of the process.
void StartAllocCounting();
AllocStats ReadAllocStats();

}  // namespace vorn
