#include "runtime/object.h"

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

namespace vorn::runtime {

namespace {

// Objects waiting to be freed, on the stack of the outermost Destroy: freeing a tree
// holds about twice its depth at a time, which the fixed part takes without allocating.
class PendingFrees {
 public:
  void Push(const Object* o) {
    if (n_ < kFixed) [[likely]] {
      fixed_[n_++] = o;
    } else {
      PushMore(o);
    }
  }
  const Object* Pop() {
    if (!more_.empty()) {
      const Object* o = more_.back();
      more_.pop_back();
      return o;
    }
    return n_ > 0 ? fixed_[--n_] : nullptr;
  }

 private:
  // Out of line, so that the common push needs no stack frame.
  [[gnu::noinline]] void PushMore(const Object* o) { more_.push_back(o); }

  static constexpr size_t kFixed = 64;
  const Object* fixed_[kFixed];
  size_t n_ = 0;
  std::vector<const Object*> more_;
};

thread_local PendingFrees* t_pending = nullptr;

}  // namespace

// Queueing (every object freed inside another's Free) does not pay for setting up the
// queue, which FreeAll keeps on its own stack frame.
void Object::Destroy(const Object* o) {
  if (t_pending != nullptr) [[likely]] {
    t_pending->Push(o);
    return;
  }
  FreeAll(o);
}

void Object::FreeAll(const Object* o) {
  PendingFrees pending;
  t_pending = &pending;
  o->Free();
  while (const Object* next = pending.Pop()) next->Free();
  t_pending = nullptr;
}

namespace small_blocks {

namespace {

constexpr size_t kSlabBytes = 64 * 1024;

// Free lists handed over by threads (past kMaxKept, or when they end), taken whole by a
// thread that runs out, and the uncarved rest of the slabs of threads that ended.
struct SharedPool {
  struct Rest {
    char* at;
    size_t left;
  };
  std::mutex mu;
  std::vector<FreeBlock*> lists[kClasses];  // guarded by mu
  std::vector<Rest> rests;                  // guarded by mu
  // The sizes of lists and rests, changed under mu, so that a thread carving its own slab
  // skips the lock while there is nothing to take. A stale read only delays taking what
  // another thread handed over.
  std::atomic<size_t> lists_held[kClasses] = {};
  std::atomic<size_t> rests_held{0};
};
SharedPool& Shared() {
  static SharedPool* pool = new SharedPool;
  return *pool;
}

void GiveShared(size_t c, FreeBlock* list) {
  SharedPool& pool = Shared();
  std::lock_guard<std::mutex> g(pool.mu);
  pool.lists[c].push_back(list);
  pool.lists_held[c].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

constinit thread_local LocalPool t_pool{};

namespace {

struct LocalPoolCleanup {
  ~LocalPoolCleanup() {
    LocalPool& p = t_pool;
    p.closed = true;
    for (size_t c = 0; c < kClasses; ++c) {
      if (p.heads[c] != nullptr) GiveShared(c, std::exchange(p.heads[c], nullptr));
      p.counts[c] = 0;
    }
    // Threads that come and go would otherwise each leave most of a slab behind.
    if (p.slab_left >= kMaxSmallBlock) {
      SharedPool& pool = Shared();
      std::lock_guard<std::mutex> g(pool.mu);
      pool.rests.push_back({p.slab, p.slab_left});
      pool.rests_held.fetch_add(1, std::memory_order_relaxed);
    }
    p.slab = nullptr;
    p.slab_left = 0;
  }
};
thread_local LocalPoolCleanup t_pool_cleanup;

}  // namespace

void* Refill(size_t c) {
  LocalPool& p = t_pool;
  (void)&t_pool_cleanup;  // registers the hand-over at thread exit
  const size_t size = (c + 1) * kGrain;
  SharedPool& pool = Shared();
  if (pool.lists_held[c].load(std::memory_order_relaxed) != 0 ||
      (p.slab_left < size && pool.rests_held.load(std::memory_order_relaxed) != 0)) {
    std::lock_guard<std::mutex> g(pool.mu);
    if (!pool.lists[c].empty()) {
      FreeBlock* list = pool.lists[c].back();
      pool.lists[c].pop_back();
      pool.lists_held[c].fetch_sub(1, std::memory_order_relaxed);
      p.heads[c] = list->next;
      // Not counted: counts[c] never exceeds the list's length, which is what the bound needs.
      return list;
    }
    if (p.slab_left < size && !pool.rests.empty()) {
      // The tail of this thread's slab that is too small for this class is left unused.
      p.slab = pool.rests.back().at;
      p.slab_left = pool.rests.back().left;
      pool.rests.pop_back();
      pool.rests_held.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  if (p.slab_left < size) {
    p.slab = static_cast<char*>(::operator new(kSlabBytes));
    p.slab_left = kSlabBytes;
  }
  void* block = p.slab;
  p.slab += size;
  p.slab_left -= size;
  return block;
}

void Give(void* block, size_t c) {
  auto* b = static_cast<FreeBlock*>(block);
  LocalPool& p = t_pool;
  if (p.closed) [[unlikely]] {
    b->next = nullptr;
    GiveShared(c, b);
    return;
  }
  if (p.counts[c] == 0) {
    (void)&t_pool_cleanup;  // registers the hand-over at thread exit
  } else if (p.counts[c] == kMaxKept) {
    GiveShared(c, std::exchange(p.heads[c], nullptr));
    p.counts[c] = 0;
  }
  b->next = p.heads[c];
  p.heads[c] = b;
  ++p.counts[c];
}

}  // namespace small_blocks

}  // namespace vorn::runtime
