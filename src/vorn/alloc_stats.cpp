// The global allocation operators, replaced so that allocations can be counted. They
// allocate with malloc and free with free, which keeps sanitizer builds consistent;
// the aligned forms are left to the standard library.
#include "vorn/alloc_stats.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace vorn {
namespace {

// Routes the replaced forms of new through one function that counts the request while a flag is
// set and then obtains the memory. The nothrow forms go through a wrapper that turns bad_alloc
// into null. StartAllocCounting sets the flag and ReadAllocStats copies the two totals out. The
// atomics are relaxed because they order no other memory.
std::atomic<bool> counting{false};
std::atomic<int64_t> allocCount{0};
std::atomic<int64_t> allocBytes{0};

void* allocate(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) {
    allocCount.fetch_add(1, std::memory_order_relaxed);
    allocBytes.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  }
  // malloc(0) may return null, which the loop would take for exhaustion. The byte total has
  // already added the 0 asked for.
  if (n == 0) n = 1;
  while (true) {
    if (void* p = std::malloc(n)) return p;
    // Fetched anew on each pass, since a handler may install another one, free memory or throw;
    // with none installed the loop ends in bad_alloc.
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocateNoThrow(std::size_t n) noexcept {
  try {
    return allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void StartAllocCounting() { counting.store(true, std::memory_order_relaxed); }

AllocStats ReadAllocStats() {
  return AllocStats{allocCount.load(std::memory_order_relaxed),
                    allocBytes.load(std::memory_order_relaxed)};
}

}  // namespace vorn

void* operator new(std::size_t n) { return vorn::allocate(n); }
void* operator new[](std::size_t n) { return vorn::allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return vorn::allocateNoThrow(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return vorn::allocateNoThrow(n);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
