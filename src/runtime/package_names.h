// The names of the 83 standard script packages, in the library's table order. The
// library builds the packages; the compiler, type inference and tools only need to know
// the names, so they live here, below every layer that asks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn::runtime {

// Table order (the order in which packages are registered).
const std::vector<std::string>& PackageTableNames();
// Sorted in ascending byte order.
std::vector<std::string> PackageNamesSorted();
bool IsPackageName(std::string_view name);

}  // namespace vorn::runtime
