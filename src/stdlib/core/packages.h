// The core packages: text, patterns, numbers, time, command lines, logging, functional
// and collection helpers, the test package and the global list operations.
// This header declares their builders for the package table.
#pragma once

#include "runtime/env.h"
#include "runtime/value.h"

namespace vorn::stdlib {

runtime::Value packageBisect();
runtime::Value packageCLI(runtime::Env* env);
runtime::Value packageCollections();
runtime::Value packageCopy();
runtime::Value packageDecimal();
runtime::Value packageDifflib();
runtime::Value packageFunctools(runtime::Env* env);
runtime::Value packageHeap();
runtime::Value packageIter();
runtime::Value packageLog(runtime::Env* env);
runtime::Value packageMath();
runtime::Value packagePipe(runtime::Env* env);
runtime::Value packageRandom();
runtime::Value packageRe();
runtime::Value packageStr();
runtime::Value packageTest();
runtime::Value packageTime(runtime::Env* env);
runtime::Value packageTraceback();
runtime::Value packageUUID();

// Binds the global list operations into `env`; `Register` calls it first.
void installListOps(runtime::Env* env);

}  // namespace vorn::stdlib
