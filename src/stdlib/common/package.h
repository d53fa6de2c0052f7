// What every package builder uses: the package map and its members, and the toolchain
// version the packages report to peers.
#pragma once

#include <string>
#include <string_view>

#include "runtime/env.h"
#include "runtime/value.h"

namespace vorn::stdlib {

// One package's builder. Builders that need the environment keep the `Env*` in their
// builtins (the environment's globals own the package, so they never outlive it).
using EnvBuilder = runtime::Value (*)(runtime::Env* env);
using PlainBuilder = runtime::Value (*)();

// The two steps of every builder: a new empty package map, then one member at a time
// (name, function, declared arity; -1 for any number).
runtime::Value pkg();
void set(const runtime::Value& pkgMap, std::string name, runtime::Builtin fn, int arity);

// The toolchain's version as the library reports it to peers; "0.0.0" until the host
// sets it. Process-wide.
std::string ToolchainVersion();
void SetToolchainVersion(std::string_view version);

}  // namespace vorn::stdlib
