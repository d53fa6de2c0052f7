#include "runtime/cpu_features.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace vorn::runtime {
namespace {

// Whether CPUID leaf 1 reports all of `ecx_bits` and the system has enabled the XMM
// and YMM register state.
bool hasWithYmmState(unsigned ecx_bits) {
#if defined(__x86_64__)
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const unsigned needed = ecx_bits | bit_OSXSAVE;
  if ((ecx & needed) != needed) return false;
  unsigned lo = 0;
  unsigned hi = 0;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (lo & 0x6) == 0x6;
#else
  return false;
#endif
}

}  // namespace

bool CpuHasAvx() {
#if defined(__x86_64__)
  return hasWithYmmState(bit_AVX);
#else
  return false;
#endif
}

bool CpuHasFma() {
#if defined(__x86_64__)
  return hasWithYmmState(bit_FMA | bit_AVX);
#else
  return false;
#endif
}

}  // namespace vorn::runtime
