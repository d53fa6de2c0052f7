// The operations commands: `info` describes the machine and the configured services,
// `doctor` reports what of the toolchain's environment is ready, and `update` installs
// the latest release over the running executable.
#pragma once

#include <cstddef>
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

// What the code-generation kit embeds, for the readiness report: the kit sits above
// this layer, so the command front passes it in.
struct KitFacts {
  size_t examples = 0;    // records of the built-in training corpus
  size_t card_bytes = 0;  // the system card as `vorn prompt` prints it
};

// Prints the readiness report; never fails.
void Doctor(const KitFacts& kit);

// The names sorted in place, joined with ", "; beyond `max` names the rest is counted
// as " …(+N)".
std::string joinMax(std::vector<std::string>* names, size_t max);

// A URL without its user information, and with every "password=" setting as "***".
std::string StripURLCredentials(std::string_view url);

// Replaces the running executable (the file /proc/self/exe names, so a copy updates
// itself) by the latest release; prints progress. Null on success.
runtime::HostErr SelfUpdate();

}  // namespace vorn
