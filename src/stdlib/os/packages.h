// The operating-system and operations packages: secrets, the environment, processes,
// signals, shell commands, machine facts, supervisors, governors, rate limits and the
// Redis-backed cluster.
// This header declares their builders for the package table.
#pragma once

#include "runtime/env.h"
#include "runtime/value.h"

namespace vorn::stdlib {

runtime::Value packageCluster(runtime::Env* env);
runtime::Value packageEnv(runtime::Env* env);
runtime::Value packageGovernor(runtime::Env* env);
runtime::Value packageOS();
runtime::Value packagePlatform();
runtime::Value packageProc();
runtime::Value packageRatelimit();
runtime::Value packageSH(runtime::Env* env);
runtime::Value packageSecrets(runtime::Env* env);
runtime::Value packageShlex();
runtime::Value packageSignal(runtime::Env* env);
runtime::Value packageSupervisor(runtime::Env* env);
runtime::Value packageSysinfo();

}  // namespace vorn::stdlib
