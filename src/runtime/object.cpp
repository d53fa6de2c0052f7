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
    if (n_ < kFixed) {
      fixed_[n_++] = o;
    } else {
      more_.push_back(o);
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
  static constexpr size_t kFixed = 64;
  const Object* fixed_[kFixed];
  size_t n_ = 0;
  std::vector<const Object*> more_;
};

thread_local PendingFrees* t_pending = nullptr;

}  // namespace

void Object::Destroy(const Object* o) {
  if (t_pending != nullptr) {
    t_pending->Push(o);
    return;
  }
  PendingFrees pending;
  t_pending = &pending;
  o->Free();
  while (const Object* next = pending.Pop()) next->Free();
  t_pending = nullptr;
}

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPooled = false;  // sanitizers see every allocation
#else
constexpr bool kPooled = true;
#endif
constexpr size_t kGrain = 16;
constexpr size_t kClasses = kMaxSmallBlock / kGrain;
constexpr size_t kSlabBytes = 64 * 1024;
// A thread keeps at most this many free blocks of a class; past it, they go to the shared
// pool as one list, so a thread that frees what another makes does not hoard memory.
constexpr size_t kMaxKept = 4096;

size_t ClassOf(size_t bytes) { return (bytes + kGrain - 1) / kGrain - 1; }

struct FreeBlock {
  FreeBlock* next;
};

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

// A thread's free lists and the slab it carves new blocks from. Plain thread-local data
// (valid for the thread's whole life); a separate object hands the lists on when the
// thread ends, after which freed blocks go straight to the shared pool.
struct LocalPool {
  FreeBlock* heads[kClasses];
  size_t counts[kClasses];
  char* slab;
  size_t slab_left;
  bool closed;
};
thread_local LocalPool t_pool{};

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

[[gnu::noinline]] void* Refill(size_t c) {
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

}  // namespace

void* AllocSmall(size_t bytes) {
  if constexpr (!kPooled) return ::operator new(bytes);
  const size_t c = ClassOf(bytes);
  LocalPool& p = t_pool;
  if (FreeBlock* b = p.heads[c]) {
    p.heads[c] = b->next;
    if (p.counts[c] > 0) --p.counts[c];
    return b;
  }
  return Refill(c);
}

void FreeSmall(void* block, size_t bytes) {
  if constexpr (!kPooled) {
    ::operator delete(block);
    return;
  }
  const size_t c = ClassOf(bytes);
  auto* b = static_cast<FreeBlock*>(block);
  LocalPool& p = t_pool;
  if (p.closed) [[unlikely]] {
    b->next = nullptr;
    GiveShared(c, b);
    return;
  }
  if (p.counts[c] == 0) {
    (void)&t_pool_cleanup;  // registers the hand-over at thread exit
  } else if (p.counts[c] == kMaxKept) [[unlikely]] {
    GiveShared(c, std::exchange(p.heads[c], nullptr));
    p.counts[c] = 0;
  }
  b->next = p.heads[c];
  p.heads[c] = b;
  ++p.counts[c];
}

}  // namespace vorn::runtime
