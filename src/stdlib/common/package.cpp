/*
 * Builds package maps by adding named builtins one at a time, and keeps one process-wide version
 * text. A mutex guards each read and write of that text, and readers receive a copy.
 */
#include "stdlib/common/package.h"

#include <mutex>
#include <utility>

namespace vorn::stdlib {

namespace {

std::mutex versionMu;
std::string& versionText() {
  static auto* v = new std::string("0.0.0");
  return *v;
}

}  // namespace

std::string ToolchainVersion() {
  std::lock_guard<std::mutex> g(versionMu);
  return versionText();
}

void SetToolchainVersion(std::string_view version) {
  std::lock_guard<std::mutex> g(versionMu);
  versionText() = std::string(version);
}

runtime::Value pkg() { return runtime::NewMap(); }

void set(const runtime::Value& pkgMap, std::string name, runtime::Builtin fn, int arity) {
  // name is used again below, so only fn is moved.
  runtime::Value b = runtime::MakeBuiltin(name, arity, std::move(fn));
  pkgMap.AsMap()->Set(name, std::move(b));
}

}  // namespace vorn::stdlib
