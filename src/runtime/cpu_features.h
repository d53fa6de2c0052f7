// Processor features asked of the processor directly, not through
// __builtin_cpu_supports: that one's library part is a constructor probing every
// feature at each start of vorn, and under a hypervisor each probe traps.
#ifndef VORN_RUNTIME_CPU_FEATURES_H_
#define VORN_RUNTIME_CPU_FEATURES_H_

namespace vorn::runtime {

// AVX, with the system saving the registers it uses.
bool CpuHasAvx();

// FMA, with AVX as above.
bool CpuHasFma();

}  // namespace vorn::runtime

#endif  // VORN_RUNTIME_CPU_FEATURES_H_
