// Helpers shared by the host API tests: temporary directories and captured runs.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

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

}  // namespace vorn::testing
