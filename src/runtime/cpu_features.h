// Processor features as the C library found them when the process started. Not
// through __builtin_cpu_supports, whose library part is a constructor probing every
// feature at each start of vorn, nor by asking the processor again: under a
// hypervisor each CPUID traps, costing more than much of an empty script's run.
#ifndef VORN_RUNTIME_CPU_FEATURES_H_
#define VORN_RUNTIME_CPU_FEATURES_H_

namespace vorn::runtime {

// AVX, with the system saving the registers it uses.
bool CpuHasAvx();

// FMA, with AVX usable as above.
bool CpuHasFma();

}  // namespace vorn::runtime

#endif  // VORN_RUNTIME_CPU_FEATURES_H_
