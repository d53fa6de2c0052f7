// The process-wide storage pool: released buffers kept by exact byte size and handed
// out again zero-filled, the most recently released first. The lock covers only the
// free-list lookup; allocation and zero-filling happen outside it.
#include <algorithm>
#include <map>
#include <mutex>

#include "tensor/tensor.h"

namespace vorn::tensor {

namespace internal {
// These are defined in tensor.cpp and absent from tensor.h, so the signatures must be kept in step
// by hand.
bool Allocate(int64_t bytes, bool zero, Bytes* out);
Status Measure(DType d, const std::vector<int64_t>& shape, int64_t* n, int64_t* bytes);
void Lay(Tensor* t, DType d, const std::vector<int64_t>& shape, int64_t n);
}  // namespace internal

struct Pool::Impl {
  std::mutex mu;
  std::map<int64_t, std::vector<Bytes>> free;
};

Pool::Impl* Pool::impl() {
  // One pool per process, never destroyed, so buffers released during exit stay valid.
  static Impl* global = new Impl();
  return global;
}

Status Pool::Acquire(DType d, const std::vector<int64_t>& shape, TensorPtr* out, bool zero) {
  int64_t n = 0;
  int64_t bytes = 0;
  Status st = internal::Measure(d, shape, &n, &bytes);
  if (!st.empty()) return st;
  auto t = std::make_unique<Tensor>();
  bool reused = false;
  {
    Impl* p = impl();
    std::lock_guard<std::mutex> lock(p->mu);
    auto it = p->free.find(bytes);
    // An entry stays in the map after its last buffer is taken, so finding the size is not enough
    // and the vector must be checked too.
    if (it != p->free.end() && !it->second.empty()) {
      t->storage = std::move(it->second.back());
      it->second.pop_back();
      reused = true;
    }
  }
  if (reused) {
    // A reused buffer still holds its former contents, so it is cleared unless the caller promised
    // to overwrite all of it.
    if (zero) std::fill(t->storage.begin(), t->storage.end(), uint8_t{0});
  } else if (!internal::Allocate(bytes, zero, &t->storage)) {
    return std::string(kErrTooLarge);
  }
  internal::Lay(t.get(), d, shape, n);
  *out = std::move(t);
  return {};
}

void Pool::Release(Tensor* t) {
  // has_storage is cleared below, so a second Release of the same tensor does nothing. The Tensor
  // object stays with its owner; only its buffer leaves.
  if (t == nullptr || !t->has_storage) return;
  Bytes buf = std::move(t->storage);
  t->storage.clear();
  bool owned = t->owned;
  t->has_storage = false;
  t->storage_elements = 0;
  t->owned = false;
  t->offset = 0;
  t->shape.clear();
  t->strides.clear();
  // Only an owned buffer with no spare capacity is kept, so the size it is filed under is the
  // memory it really holds. Others are freed when buf goes out of scope.
  if (!owned || buf.empty() || buf.size() != buf.capacity()) return;
  Impl* p = impl();
  int64_t bytes = static_cast<int64_t>(buf.size());
  std::lock_guard<std::mutex> lock(p->mu);
  p->free[bytes].push_back(std::move(buf));
}

size_t Pool::FreeCount(int64_t bytes) {
  Impl* p = impl();
  std::lock_guard<std::mutex> lock(p->mu);
  auto it = p->free.find(bytes);
  return it == p->free.end() ? 0 : it->second.size();
}

Pool& GlobalPool() {
  static Pool pool;
  return pool;
}

Status Acquire(DType d, const std::vector<int64_t>& shape, TensorPtr* out) {
  return GlobalPool().Acquire(d, shape, out);
}

Status AcquireForOverwrite(DType d, const std::vector<int64_t>& shape, TensorPtr* out) {
  return GlobalPool().Acquire(d, shape, out, false);
}

void Release(Tensor* t) { GlobalPool().Release(t); }

// The deleter releases before it deletes, because the pool has to move the buffer out of a tensor
// that still exists.
std::shared_ptr<Tensor> Share(TensorPtr t) {
  return std::shared_ptr<Tensor>(t.release(), [](Tensor* p) {
    Release(p);
    delete p;
  });
}

}  // namespace vorn::tensor
