// The tensor package's registry under concurrency: freeing a handle while other
// threads compute with its tensor is memory-safe (run under the thread sanitizer in
// the sanitizer build).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/value.h"
#include "stdlib/data/packages.h"
#include "stdlib/pkg.h"

namespace vorn::stdlib {
namespace {

using runtime::Value;

// Looks the member up by name in the package map and runs its native function directly, without a
// script.
runtime::Outcome call(const Value& pkgMap, std::string_view member, std::vector<Value> args) {
  Value fn;
  EXPECT_TRUE(pkgMap.AsMap()->Get(member, &fn));
  return fn.AsBuiltin()->fn(args);
}

TEST(TensorRegistry, FreeWhileOtherThreadsCompute) {
  Value pkgMap = packageTensor();
  for (int round = 0; round < 20; ++round) {
    std::vector<Value> data;
    // 32 * 32 values fill the shape passed below, giving the workers a real product to be busy
    // with when the free arrives.
    for (int i = 0; i < 32 * 32; ++i) data.push_back(runtime::Float(i * 0.5));
    runtime::Outcome made =
        call(pkgMap, "from_list",
             {runtime::Str("float64"), runtime::List({runtime::Int(32), runtime::Int(32)}),
              runtime::List(data)});
    ASSERT_TRUE(made.value.IsResult());
    Value handle = made.value.AsResult()->val;
    std::atomic<int> done{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          runtime::Outcome r = call(pkgMap, "matmul", {handle, handle});
          // Once the main thread has freed the handle, matmul may fail, and that is a valid
          // outcome. A product that was made is read and then freed here, so results do not pile
          // up in the registry.
          if (r.value.IsResult() && r.value.AsResult()->ok) {
            call(pkgMap, "to_list", {r.value.AsResult()->val});
            call(pkgMap, "free", {r.value.AsResult()->val});
          }
          call(pkgMap, "sum", {handle});
        }
        done.fetch_add(1);
      });
    }
    // This free must come before the joins: it races with the workers, which is the case under
    // test.
    call(pkgMap, "free", {handle});
    for (std::thread& t : workers) t.join();
    EXPECT_EQ(done.load(), 4);
    // With the workers finished, the handle must be unknown, so the lookup gives a failed result.
    runtime::Outcome after = call(pkgMap, "numel", {handle});
    ASSERT_TRUE(after.value.IsResult());
    EXPECT_FALSE(after.value.AsResult()->ok);
  }
}

}  // namespace
}  // namespace vorn::stdlib
