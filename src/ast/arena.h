// A bump allocator for syntax-tree nodes. Nodes are small and die together
// with their tree, so they are carved out of large chunks and destroyed in one
// sweep when the arena goes.
#ifndef VORN_AST_ARENA_H_
#define VORN_AST_ARENA_H_

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorn::ast {

class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  // Moving keeps every object in place: the chunks themselves never move.
  Arena(Arena&& other) noexcept;
  Arena& operator=(Arena&& other) noexcept;
  ~Arena();

  template <typename T, typename... Args>
  T* New(Args&&... args) {
    void* p = Allocate(sizeof(T), alignof(T));
    T* obj = ::new (p) T(std::forward<Args>(args)...);
    if constexpr (!std::is_trivially_destructible_v<T>) {
      dtors_.push_back({obj, [](void* o) { static_cast<T*>(o)->~T(); }});
    }
    return obj;
  }

 private:
  struct Dtor {
    void* obj;
    void (*run)(void*);
  };

  void* Allocate(std::size_t size, std::size_t align);
  void Destroy();

  std::vector<std::unique_ptr<std::byte[]>> chunks_;
  std::byte* cur_ = nullptr;
  std::size_t left_ = 0;
  std::size_t next_chunk_ = 0;
  std::vector<Dtor> dtors_;
};

}  // namespace vorn::ast

#endif  // VORN_AST_ARENA_H_
