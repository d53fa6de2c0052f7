#include "runtime/cpu_features.h"

#if defined(__x86_64__)
#include <sys/platform/x86.h>
#endif

namespace vorn::runtime {

// glibc counts a feature active only when the processor has it and the system has
// enabled the register state it needs (XMM and YMM for these two).
bool CpuHasAvx() {
#if defined(__x86_64__)
  return CPU_FEATURE_ACTIVE(AVX);
#else
  return false;
#endif
}

bool CpuHasFma() {
#if defined(__x86_64__)
  return CPU_FEATURE_ACTIVE(FMA) && CPU_FEATURE_ACTIVE(AVX);
#else
  return false;
#endif
}

}  // namespace vorn::runtime
