// Helpers shared by the host API tests: temporary directories and captured runs.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "compile/compiler.h"
#include "runtime/env.h"
#include "vorn/vorn.h"

namespace vorn::testing {

// A fresh directory under the temporary location, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-host-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    path_ = made != nullptr ? std::filesystem::path(made) : std::filesystem::path();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  // Writes `text` to the relative path, making parent directories; returns the full path.
  std::string Write(const std::string& rel, const std::string& text) const {
    std::filesystem::path p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }

 private:
  std::filesystem::path path_;
};

// A context whose script output is captured.
struct Captured {
  explicit Captured(Options opts = {}) {
    out = std::make_shared<runtime::StringStream>();
    err = std::make_shared<runtime::StringStream>();
    opts.Stdout = out;
    opts.Stderr = err;
    ctx = New(std::move(opts));
  }
  std::shared_ptr<runtime::StringStream> out;
  std::shared_ptr<runtime::StringStream> err;
  Context ctx;
};

// Stands in for a build without one standard package while it lives: the compiler's
// availability hook then refuses that name (contexts install the hook, so make one
// before this).
class WithoutPackage {
 public:
  explicit WithoutPackage(std::string name) : saved_(compile::GetPackageHooks()) {
    compile::PackageHooks hooks = saved_;
    hooks.PackageAvailable = [name = std::move(name), inner = saved_.PackageAvailable](std::string_view p) {
      return p != name && (!inner || inner(p));
    };
    compile::SetPackageHooks(std::move(hooks));
  }
  ~WithoutPackage() { compile::SetPackageHooks(saved_); }
  WithoutPackage(const WithoutPackage&) = delete;
  WithoutPackage& operator=(const WithoutPackage&) = delete;

 private:
  compile::PackageHooks saved_;
};

}  // namespace vorn::testing
