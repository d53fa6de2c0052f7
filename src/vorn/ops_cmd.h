// The operations commands: `info` describes the machine and the configured services,
// `doctor` reports what of the toolchain's environment is ready, and `update` installs
// the latest release over the running executable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/env.h"

namespace vorn {

// The build's operating system and processor words.
inline constexpr std::string_view kBuildOS = "linux";
inline constexpr std::string_view kBuildArch = "amd64";

// Prints the sectioned machine report; always 0.
int cmdInfo();

// Prints the readiness report; never fails.
void Doctor();

// The names sorted in place, joined with ", "; beyond `max` names the rest is counted
// as " …(+N)".
std::string joinMax(std::vector<std::string>* names, size_t max);

// A URL with any "user:password@" part removed.
std::string StripURLCredentials(std::string_view url);

// Replaces the running executable (the file /proc/self/exe names, so a copy updates
// itself) by the latest release; prints progress. Null on success.
runtime::HostErr SelfUpdate();

}  // namespace vorn
