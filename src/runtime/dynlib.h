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

// A library loaded on first use names the functions it calls once, as an X-macro list:
//   #define SQLITE_FUNCTIONS(X) X(sqlite3_open_v2) X(sqlite3_close_v2) ...
// VORN_DYNLIB_FUNCTIONS(LIST) inside a struct declares one pointer per function, named
// and typed as the library's header declares it; VORN_DYNLIB_BIND(lib, api, LIST) looks
// each up in the DynLib `lib` and stores it in the struct `api`. Adding a function is
// one line of the list.
#define VORN_DYNLIB_DECLARE_(name) decltype(&::name) name = nullptr;
#define VORN_DYNLIB_BIND_(name) vorn_dynlib_lib_.Bind(#name, &vorn_dynlib_api_.name);
#define VORN_DYNLIB_FUNCTIONS(LIST) LIST(VORN_DYNLIB_DECLARE_)
#define VORN_DYNLIB_BIND(lib, api, LIST) \
  do {                                   \
    auto& vorn_dynlib_lib_ = (lib);      \
    auto& vorn_dynlib_api_ = (api);      \
    LIST(VORN_DYNLIB_BIND_)              \
  } while (0)
