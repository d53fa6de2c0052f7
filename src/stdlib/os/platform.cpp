// The `platform` package: what the toolchain is built for and runs on.
#include <string>

#include "stdlib/common/helpers.h"
#include "stdlib/common/osenv.h"
#include "stdlib/common/package.h"
#include "stdlib/os/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

// The compiler and standard library the executable was built with.
std::string hostRuntimeVersion() {
  std::string v = "gcc " __VERSION__;
#ifdef __GLIBCXX__
  v += " libstdc++ " + std::to_string(__GLIBCXX__);
#endif
  return v;
}

}  // namespace

Value packagePlatform() {
  Value m = pkg();
  std::string os = buildOS();
  set(m, "os", [os](Args) -> Outcome { return runtime::Str(os); }, 0);
  set(m, "arch", [](Args) -> Outcome { return runtime::Str(buildArch()); }, 0);
  set(m, "cpus", [](Args) -> Outcome { return runtime::Int(cpuCount()); }, 0);
  set(
      m, "hostname",
      [](Args) -> Outcome {
        std::string name;
        std::string err;
        if (!hostName(&name, &err)) return errRes(err, "platform");
        return runtime::Ok(runtime::Str(name));
      },
      0);
  set(
      m, "host_runtime_version", [](Args) -> Outcome { return runtime::Str(hostRuntimeVersion()); },
      0);
  set(
      m, "uname",
      [os](Args) -> Outcome {
        std::string node;
        std::string err;
        if (!hostName(&node, &err)) node.clear();
        Value u = runtime::NewMap();
        u.AsMap()->Set("system", runtime::Str(os));
        u.AsMap()->Set("node", runtime::Str(node));
        u.AsMap()->Set("machine", runtime::Str(buildArch()));
        u.AsMap()->Set("release", runtime::Str(hostRuntimeVersion()));
        u.AsMap()->Set("version", runtime::Str(hostRuntimeVersion()));
        return u;
      },
      0);
  set(m, "is_windows", [os](Args) -> Outcome { return runtime::Bool(os == "windows"); }, 0);
  set(m, "is_linux", [os](Args) -> Outcome { return runtime::Bool(os == "linux"); }, 0);
  set(m, "is_darwin", [os](Args) -> Outcome { return runtime::Bool(os == "darwin"); }, 0);
  return m;
}

}  // namespace vorn::stdlib
