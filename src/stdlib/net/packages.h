// The network tool packages: sockets, DNS, IP arithmetic, probes, TLS inspection and
// capture files.
// This header declares their builders for the package table.
#pragma once

#include "runtime/env.h"
#include "runtime/value.h"

namespace vorn::stdlib {

runtime::Value packageDNS();
runtime::Value packageIP();
runtime::Value packageNetutil(runtime::Env* env);
runtime::Value packagePcap();
runtime::Value packageSocket(runtime::Env* env);
runtime::Value packageTLS();

}  // namespace vorn::stdlib
