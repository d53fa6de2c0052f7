// Shared libraries a package or component loads on first use rather than links: every
// library linked into vorn is mapped and relocated on each start, even by scripts that
// never use it.
#pragma once

#include <dlfcn.h>

#include <string>

namespace vorn::runtime {

// One library opened with dlopen and the functions looked up in it. error() is empty
// while the library and every function bound so far were found.
class DynLib {
 public:
  explicit DynLib(const char* soname) : soname_(soname) {
    handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* why = dlerror();
      error_ =
          std::string("cannot load ") + soname + ": " + (why != nullptr ? why : "unknown error");
    }
  }

  // Points *slot at the function `name`, typed by the slot (decltype of the header's
  // declaration); records the first name not found.
  template <typename F>
  void Bind(const char* name, F* slot) {
    if (!error_.empty()) return;
    *slot = reinterpret_cast<F>(dlsym(handle_, name));
    if (*slot == nullptr) error_ = std::string("cannot load ") + soname_ + ": no function " + name;
  }

  const std::string& error() const { return error_; }

 private:
  const char* soname_;
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace vorn::runtime
