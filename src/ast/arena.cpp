#include "ast/arena.h"

#include <algorithm>
#include <cstdint>

namespace vorn::ast {
namespace {

constexpr std::size_t kFirstChunk = 4096;
constexpr std::size_t kMaxChunk = 1 << 20;

}  // namespace

Arena::Arena(Arena&& other) noexcept
    : chunks_(std::move(other.chunks_)),
      cur_(std::exchange(other.cur_, nullptr)),
      left_(std::exchange(other.left_, 0)),
      next_chunk_(std::exchange(other.next_chunk_, 0)),
      dtors_(std::move(other.dtors_)) {
  other.chunks_.clear();
  other.dtors_.clear();
}

Arena& Arena::operator=(Arena&& other) noexcept {
  if (this != &other) {
    Destroy();
    chunks_ = std::move(other.chunks_);
    cur_ = std::exchange(other.cur_, nullptr);
    left_ = std::exchange(other.left_, 0);
    next_chunk_ = std::exchange(other.next_chunk_, 0);
    dtors_ = std::move(other.dtors_);
    other.chunks_.clear();
    other.dtors_.clear();
  }
  return *this;
}

Arena::~Arena() { Destroy(); }

void Arena::Destroy() {
  // Reverse order of construction, like automatic objects.
  for (auto it = dtors_.rbegin(); it != dtors_.rend(); ++it) it->run(it->obj);
  dtors_.clear();
  chunks_.clear();
  cur_ = nullptr;
  left_ = 0;
}

void* Arena::Allocate(std::size_t size, std::size_t align) {
  auto addr = reinterpret_cast<std::uintptr_t>(cur_);
  std::size_t pad = (align - addr % align) % align;
  if (cur_ == nullptr || pad + size > left_) {
    // Chunks double up to a cap so small trees stay small and big ones make
    // few allocations.
    next_chunk_ = next_chunk_ == 0 ? kFirstChunk : std::min(next_chunk_ * 2, kMaxChunk);
    std::size_t n = std::max(next_chunk_, size + align);
    // Not value-initialised: every byte is constructed over before use.
    chunks_.emplace_back(new std::byte[n]);
    cur_ = chunks_.back().get();
    left_ = n;
    addr = reinterpret_cast<std::uintptr_t>(cur_);
    pad = (align - addr % align) % align;
  }
  void* p = cur_ + pad;
  cur_ += pad + size;
  left_ -= pad + size;
  return p;
}

}  // namespace vorn::ast
