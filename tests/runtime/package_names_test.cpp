/*
 * Checks the package name table: its fixed order and distinct names, the sorted list, and a lookup
 * that minds case and rejects the empty name.
 */
#include "runtime/package_names.h"

#include <gtest/gtest.h>

#include <set>

namespace vorn::runtime {
namespace {

TEST(PackageNames, TableHas83DistinctNamesInFixedOrder) {
  const auto& names = PackageTableNames();
  ASSERT_EQ(names.size(), 83u);
  EXPECT_EQ(names.front(), "env");
  EXPECT_EQ(names[21], "str");
  EXPECT_EQ(names.back(), "os");
  // The set drops duplicates, so a repeated name would bring its size below 83.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 83u);
}

TEST(PackageNames, SortedAndIndex) {
  auto sorted = PackageNamesSorted();
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
  EXPECT_EQ(sorted.front(), "accelerator");
  EXPECT_TRUE(IsPackageName("json"));
  EXPECT_TRUE(IsPackageName("tls"));
  EXPECT_FALSE(IsPackageName("Json"));
  EXPECT_FALSE(IsPackageName("mypkg"));
  EXPECT_FALSE(IsPackageName(""));
}

}  // namespace
}  // namespace vorn::runtime
