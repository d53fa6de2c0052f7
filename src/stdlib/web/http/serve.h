// The simple server of the `http` package.
#pragma once

#include "runtime/env.h"
#include "runtime/value.h"

namespace vorn::httpc {

// http.serve(addr, handler): blocks while serving; Err when listening fails or the
// server stops.
runtime::Outcome Serve(runtime::Env* env, runtime::Args a);

}  // namespace vorn::httpc
