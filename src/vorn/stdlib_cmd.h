// The stdlib command: the script packages of this build by category, one package's
// members with their signatures, and one member described and, when it takes no
// arguments, run once to show what it gives.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// The editor catalog's help for a member key "pkg.member": its signature and one-line
// description; false when the catalog has no row (or its signature is empty).
using MemberHelpLookup =
    std::function<bool(std::string_view key, std::string* sig, std::string* detail)>;

// The words after `stdlib`; the exit code. `help` may be empty: no member has help then.
int cmdStdlib(const std::vector<std::string>& args, const MemberHelpLookup& help);

// Describes one member and probes it when it can be called without arguments.
int stdlibMemberInfo(const std::string& pkg, const std::string& member,
                     const MemberHelpLookup& help);

// Whether a signature's parameters are all optional (each ending in "?") or absent.
bool canProbeWithoutArgs(std::string_view sig);

// Writes what a probe printed: friendlier summaries for a few system-information
// members, indented JSON for other JSON, anything else unchanged.
void printStdlibProbe(std::string_view pkg, std::string_view member, std::string_view output,
                      std::ostream& out);

// A byte count in units of powers of 1024 ("512 B", "1.50 KiB"); "unknown" for a
// negative count, NaN or infinity.
std::string formatBytes(double n);

}  // namespace vorn
