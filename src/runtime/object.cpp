#include "runtime/object.h"

#include <vector>

namespace vorn::runtime {

namespace {
thread_local bool t_freeing = false;
thread_local std::vector<const Object*>* t_pending = nullptr;
}  // namespace

void Object::Destroy(const Object* o) {
  if (t_freeing) {
    t_pending->push_back(o);
    return;
  }
  std::vector<const Object*> pending;
  t_pending = &pending;
  t_freeing = true;
  o->Free();
  while (!pending.empty()) {
    const Object* next = pending.back();
    pending.pop_back();
    next->Free();
  }
  t_freeing = false;
  t_pending = nullptr;
}

}  // namespace vorn::runtime
