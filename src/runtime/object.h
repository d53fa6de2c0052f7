// Heap objects of the script runtime: intrusive atomic reference counts, the `Ref<T>`
// handle, iterative destruction and the small per-object lock that guards the contents
// of lists, maps and structs shared between threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <thread>
#include <utility>

namespace vorn::runtime {

class IterObj;

// Blocks for small objects (up to kMaxSmallBlock bytes, in 16-byte size classes), kept
// by each thread on free lists of its own: no lock and no atomic operation on the way in
// or out. Blocks are carved from larger slabs and never go back to the system; those a
// thread holds when it ends pass to a shared pool that other threads draw from.
// AllocSmall and FreeSmall (`bytes` as given to AllocSmall) follow below.
inline constexpr size_t kMaxSmallBlock = 256;

namespace small_blocks {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kPooled = false;  // sanitizers see every allocation
#else
inline constexpr bool kPooled = true;
#endif
inline constexpr size_t kGrain = 16;
inline constexpr size_t kClasses = kMaxSmallBlock / kGrain;
// A thread keeps at most this many free blocks of a class; past it, they go to the shared
// pool as one list, so a thread that frees what another makes does not hoard memory.
inline constexpr size_t kMaxKept = 4096;

inline size_t ClassOf(size_t bytes) { return (bytes + kGrain - 1) / kGrain - 1; }

struct FreeBlock {
  FreeBlock* next;
};

// A thread's free lists and the slab it carves new blocks from (object.cpp). Plain
// thread-local data, valid for the thread's whole life; a separate object hands the
// lists on when the thread ends, after which freed blocks go straight to the shared pool.
struct LocalPool {
  FreeBlock* heads[kClasses];
  size_t counts[kClasses];
  char* slab;
  size_t slab_left;
  bool closed;
};
extern constinit thread_local LocalPool t_pool;

// The ways in and out past the free list's head.
void* Refill(size_t c);
void Give(void* block, size_t c);

}  // namespace small_blocks

// The free list's head is taken and given back inline; everything else is out of line.
[[gnu::always_inline]] inline void* AllocSmall(size_t bytes) {
  using namespace small_blocks;
  if constexpr (!kPooled) return ::operator new(bytes);
  const size_t c = ClassOf(bytes);
  LocalPool& p = t_pool;
  if (FreeBlock* b = p.heads[c]) [[likely]] {
    p.heads[c] = b->next;
    if (p.counts[c] > 0) --p.counts[c];
    return b;
  }
  return Refill(c);
}

[[gnu::always_inline]] inline void FreeSmall(void* block, size_t bytes) {
  using namespace small_blocks;
  if constexpr (!kPooled) {
    ::operator delete(block);
    return;
  }
  const size_t c = ClassOf(bytes);
  LocalPool& p = t_pool;
  // Past a thread's end, at a list's first block (which registers the hand-over at
  // thread exit) or at the bound, the block goes out of line.
  if (p.counts[c] - 1 < kMaxKept - 1 && !p.closed) [[likely]] {
    auto* b = static_cast<FreeBlock*>(block);
    b->next = p.heads[c];
    p.heads[c] = b;
    ++p.counts[c];
    return;
  }
  Give(block, c);
}

// Base of every heap payload. A new object starts with no references; the first `Ref`
// or `Value` that holds it takes one. When the count reaches zero the object is freed,
// and objects freed while another is being freed on the same thread are queued instead
// of recursing, so dropping a deeply nested list does not exhaust the native stack.
class Object {
 public:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  void Retain() const { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Takes the first reference to an object just made, which no other thread can see yet,
  // without an atomic read-modify-write.
  void RetainFirst() const { refs_.store(1, std::memory_order_relaxed); }
  // A count of one is the caller's own reference: no other thread holds one to take
  // another from, so the last release frees without an atomic read-modify-write. The
  // acquire load orders the frees after the other threads' earlier releases.
  void Release() const {
    if (refs_.load(std::memory_order_acquire) == 1 ||
        refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      Destroy(this);
    }
  }
  // Release for an object that holds no other objects (a str): the last one frees it at
  // once rather than queueing it behind an object being freed, since freeing it cannot
  // nest. A list of millions of strs is then freed without a queue as long as itself.
  void ReleaseLeaf() const {
    if (refs_.load(std::memory_order_acquire) == 1 ||
        refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      Free();
    }
  }
  uint32_t RefCount() const { return refs_.load(std::memory_order_relaxed); }

  // Objects come from the small-object blocks when they fit. Deleting one through its
  // virtual destructor passes the size of its own class.
  static void* operator new(size_t bytes) {
    return bytes <= kMaxSmallBlock ? AllocSmall(bytes) : ::operator new(bytes);
  }
  static void operator delete(void* block, size_t bytes) {
    if (bytes <= kMaxSmallBlock) {
      FreeSmall(block, bytes);
    } else {
      ::operator delete(block);
    }
  }

  // Objects that live for the whole process (built-in type descriptors, shared empty
  // strings) are pinned so that their count never reaches zero.
  void Pin() const { refs_.fetch_add(1u << 30, std::memory_order_relaxed); }

  // The iterator behind a kind-14 value, or null for payloads without `Next`
  // (the channel object inside a channel handle).
  virtual IterObj* AsIterator() { return nullptr; }

 protected:
  virtual ~Object() = default;
  // Frees the object's memory; strings override it because they are allocated with
  // their bytes inline.
  virtual void Free() const { delete this; }

 private:
  static void Destroy(const Object* o);
  // The outermost Destroy of a thread: frees o and everything queued meanwhile.
  [[gnu::noinline]] static void FreeAll(const Object* o);
  mutable std::atomic<uint32_t> refs_{0};
};

// Intrusive owning handle.
template <typename T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  explicit Ref(T* p) : p_(p) {
    if (p_) p_->Retain();
  }
  Ref(const Ref& o) : p_(o.p_) {
    if (p_) p_->Retain();
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <typename U>
  Ref(const Ref<U>& o) : p_(o.get()) {
    if (p_) p_->Retain();
  }
  ~Ref() {
    if (p_) p_->Release();
  }
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  bool operator==(const Ref& o) const { return p_ == o.p_; }

 private:
  T* p_ = nullptr;
};

template <typename T, typename... A>
Ref<T> MakeRef(A&&... a) {
  return Ref<T>(new T(std::forward<A>(a)...));
}

// One wait of a lock's waiter: a pause for the first tries, then a yield on each one. A
// holder that is running frees a lock within nanoseconds, while a yield among many
// runnable threads may give the core away for a whole time slice.
inline void SpinPause(int* tries) {
  constexpr int kSpins = 128;
  if (*tries < kSpins) {
    ++*tries;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  } else {
    std::this_thread::yield();
  }
}

// A tiny lock for the contents of one list, map or struct. Critical sections are a few
// loads and stores; no code holding it calls script code, blocks, or takes another
// object's lock. Readers (`lock_shared`, for std::shared_lock) hold it together and wait
// only for a writer (`lock`), so threads that merely read a shared map or global never
// queue behind each other. Waiters wait with `SpinPause`.
class SpinLock {
 public:
  // Takes the writer bit, which turns new readers away, then waits for the readers
  // already inside to leave, so a steady stream of readers cannot starve a writer.
  void lock() {
    for (int tries = 0; state_.fetch_or(kWriter, std::memory_order_acquire) & kWriter;) {
      do {
        SpinPause(&tries);
      } while (state_.load(std::memory_order_relaxed) & kWriter);
    }
    for (int tries = 0; state_.load(std::memory_order_acquire) != kWriter;) SpinPause(&tries);
  }
  // No reader enters while the writer bit is set, so the holder's state is the bit alone.
  void unlock() { state_.store(0, std::memory_order_release); }

  void lock_shared() {
    uint8_t s = state_.load(std::memory_order_relaxed);
    for (int tries = 0;;) {
      // Below kMaxReaders means no writer and room for one more reader.
      if (s < kMaxReaders) {
        if (state_.compare_exchange_weak(s, static_cast<uint8_t>(s + 1), std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
          return;
        }
        continue;  // another reader came or left: retry at once
      }
      SpinPause(&tries);
      s = state_.load(std::memory_order_relaxed);
    }
  }
  void unlock_shared() { state_.fetch_sub(1, std::memory_order_release); }

 private:
  static constexpr uint8_t kWriter = 0x80;
  static constexpr uint8_t kMaxReaders = 0x7f;
  std::atomic<uint8_t> state_{0};
};

// The lock of a struct: a spin lock that also counts how often it was released, so that
// a reader can copy a plain value without taking it and then check that no writer came
// in between (ReadBegin, then ReadValid with what it returned). The count wraps within 24
// bits, so a reader that stalls while exactly a multiple of 2^23 writers go by is not told:
// readers use it only for values whose every bit pattern is harmless. The top eight bits
// are the owner's, changed only while it holds the lock or before the object is shared.
class SeqSpinLock {
 public:
  void lock() {
    uint32_t w = word_.load(std::memory_order_relaxed);
    for (int tries = 0;;) {
      if ((w & kHeld) == 0) {
        if (word_.compare_exchange_weak(w, w + kHeld, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
          return;
        }
        continue;
      }
      SpinPause(&tries);
      w = word_.load(std::memory_order_relaxed);
    }
  }
  // The count moves on from odd (held) to even; it wraps within its bits.
  void unlock() {
    const uint32_t w = word_.load(std::memory_order_relaxed);
    word_.store((w & ~kCount) | ((w + 1) & kCount), std::memory_order_release);
  }

  // The word before a read; a reader that finds it held takes the lock instead.
  uint32_t ReadBegin() const { return word_.load(std::memory_order_acquire); }
  static bool Held(uint32_t word) { return (word & kHeld) != 0; }
  // True when no writer took the lock since ReadBegin returned `begin`.
  [[gnu::always_inline]] bool ReadValid(uint32_t begin) const {
    std::atomic_thread_fence(std::memory_order_acquire);
    return word_.load(std::memory_order_relaxed) == begin;
  }

  static uint8_t SpareOf(uint32_t word) { return static_cast<uint8_t>(word >> kSpareShift); }
  uint8_t Spare() const { return SpareOf(word_.load(std::memory_order_relaxed)); }
  void SetSpare(uint8_t v) {
    const uint32_t w = word_.load(std::memory_order_relaxed);
    word_.store((w & kCount) | (uint32_t{v} << kSpareShift), std::memory_order_relaxed);
  }

 private:
  static constexpr uint32_t kHeld = 1;
  static constexpr int kSpareShift = 24;
  static constexpr uint32_t kCount = (uint32_t{1} << kSpareShift) - 1;
  std::atomic<uint32_t> word_{0};
};

}  // namespace vorn::runtime
