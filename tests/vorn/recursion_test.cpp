// Deep recursion through every way a script can re-enter itself ends in the
// machine's frame-limit error, never in a crash of the native stack.
#include <gtest/gtest.h>

#include <string>

#include "test_util.h"
#include "vorn/vorn.h"

namespace vorn {
namespace {

using runtime::HostErr;
using testing::Captured;
using testing::TempDir;

constexpr const char* kOverflow = "stack overflow: call depth exceeds 10000 frames";

TEST(Recursion, ThroughModuleCallsEndsInFrameLimit) {
#ifdef __SANITIZE_THREAD__
  // ThreadSanitizer cannot follow native stacks this deep (its shadow stack is bounded).
  GTEST_SKIP() << "too deep for ThreadSanitizer";
#endif
  TempDir dir;
  // Each call crosses into the module's environment and back, so every level runs on
  // a nested machine.
  dir.Write("m.vorn",
            "pub fn bounce(f, n) { return f(n + 1) }\n");
  std::string main = dir.Write("main.vorn",
                               "use \"./m.vorn\" as m\n"
                               "fn down(n) { return m.bounce(down, n) }\n"
                               "fn main() { down(0) }\n");
  Captured c;
  HostErr err = c.ctx.RunFile(nullptr, main);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Message().find(kOverflow), std::string::npos) << err->Message().substr(0, 300);
}

TEST(Recursion, ThroughListCallbacksEndsInFrameLimit) {
#ifdef __SANITIZE_THREAD__
  // ThreadSanitizer cannot follow native stacks this deep (its shadow stack is bounded).
  GTEST_SKIP() << "too deep for ThreadSanitizer";
#endif
  // seq_map calls back through the call hook; the error comes back as a pipe Err at
  // each level, so the deepest failure must still name the frame limit.
  Captured c;
  HostErr err = c.ctx.RunSource(nullptr, "cb.vorn",
                                "fn down(n) {\n"
                                "  r := seq_map([n], fn(x) { return down(x + 1) })\n"
                                "  return r?\n"
                                "}\n"
                                "fn main() -> Result[int] { return down(0) }\n");
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Message().find(kOverflow), std::string::npos) << err->Message().substr(0, 300);
}

}  // namespace
}  // namespace vorn
