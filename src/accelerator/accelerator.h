// Native accelerator plugins: the load policy (off switch, allow-list, SHA-256 pin),
// manifest and execution-report rules, and the calling contract of a loaded plugin.
// This build has no native loader: `Load` runs every check and then reports that
// plugins are unavailable. Providers are reached only through the `Provider` interface.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/tensor.h"

namespace vorn::accelerator {

using Status = std::string;

inline constexpr std::string_view kErrUnavailable =
    "native accelerator plugins are unavailable in this build";
inline constexpr int64_t kMaxBytes = 268435456;
inline constexpr int64_t kMaxTensorInputs = 1024;

struct Manifest {
  std::string name;
  std::string version;
  int64_t abi = 0;
  std::vector<std::string> vendors;
  std::vector<std::string> operations;
  std::map<std::string, std::string> metadata;
};

struct ExecInfo {
  std::string status;
  std::string device;
  std::string requested_device;
  bool fallback = false;
  bool reported = false;
};
ExecInfo UnreportedExecInfo();
ExecInfo UnavailableExecInfo();

// What a loader hands over for one opened library.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual Status Close() = 0;
  virtual Status ManifestJSON(std::string* out) = 0;
  virtual Status Run(std::string_view op, const std::string& input, std::string* out) = 0;
  virtual bool HasRunTensor() const { return false; }
  virtual Status RunTensor(std::string_view op, const std::vector<const tensor::Tensor*>& inputs,
                           tensor::TensorPtr* out) {
    return "not implemented";
  }
  virtual bool HasExecInfo() const { return false; }
  virtual Status ExecInfoJSON(std::string* out) { return "not implemented"; }
};

class Plugin {
 public:
  Plugin(std::string path, Manifest manifest, std::unique_ptr<Provider> native)
      : path_(std::move(path)), manifest_(std::move(manifest)), native_(std::move(native)) {}

  const std::string& Path() const { return path_; }
  const Manifest& GetManifest() const { return manifest_; }

  Status RunJSONEx(std::string_view op, const std::string& input, std::string* out,
                   ExecInfo* info) const;
  Status RunTensor(std::string_view op, const std::vector<const tensor::Tensor*>& inputs,
                   tensor::TensorPtr* out, ExecInfo* info) const;
  Status Close();

 private:
  std::string path_;
  Manifest manifest_;
  std::unique_ptr<Provider> native_;
};

// Runs every policy check on `path`, then fails: this build opens no libraries.
Status Load(std::string_view path, std::unique_ptr<Plugin>* out);

Status ValidateManifest(const Manifest& m);
// A provider's manifest JSON decoded and validated.
Status DecodeManifest(const std::string& json, Manifest* out);
ExecInfo ParseExecInfo(std::string_view json);
Status ValidateExecInfo(std::string_view provider, const ExecInfo& info);

// Policy pieces, exposed for tests.
bool EnvTruthy(const char* value);
Status NormalizeHexChecksum(std::string_view text, std::string* out);
Status FileSHA256(const std::string& path, std::string* hex);

}  // namespace vorn::accelerator
