// Manifest and execution-report rules and the calling contract of a loaded plugin:
// size limits before data crosses to the provider and as soon as it returns, reports
// cross-checked, temporary copies given back to the pool on every way out.
#include <nlohmann/json.hpp>
#include <set>

#include "accelerator/accelerator.h"

#include "runtime/quote.h"

namespace vorn::accelerator {

namespace internal {
// Defined in policy.cpp and declared again here because accelerator.h does not carry it, so the
// two signatures must stay in step.
std::string Trim(std::string_view s);
}  // namespace internal

namespace {

using internal::Trim;
using nlohmann::json;

// Names are compared after trimming, so "add" and " add " count as duplicates. The trimmed text
// lives only in `seen`; the manifest keeps its own spelling.
Status validateNames(const std::vector<std::string>& names, std::string_view kind) {
  std::set<std::string> seen;
  for (const std::string& n : names) {
    std::string t = Trim(n);
    if (t.empty()) return "accelerator manifest contains an empty " + std::string(kind);
    if (!seen.insert(t).second) {
      return "accelerator manifest contains duplicate " + std::string(kind) + " " +
             runtime::QuoteString(t);
    }
  }
  return {};
}

// An exact, case-sensitive match against the names as the manifest spells them.
bool declared(const Manifest& m, std::string_view op) {
  for (const std::string& o : m.operations) {
    if (o == op) return true;
  }
  return false;
}

std::string sizeText(int64_t n) { return std::to_string(n); }

}  // namespace

// `reported` stays false, which makes ValidateExecInfo accept the value without looking at its
// other fields.
ExecInfo UnreportedExecInfo() {
  ExecInfo e;
  e.status = "unreported";
  return e;
}

ExecInfo UnavailableExecInfo() {
  ExecInfo e;
  e.status = "unavailable";
  return e;
}

// The first broken rule decides the message, and an empty Status means the manifest is valid.
// `abi` starts at 0, so a manifest without that key fails with "unsupported accelerator ABI 0
// (want 1)". Metadata is not checked.
Status ValidateManifest(const Manifest& m) {
  if (Trim(m.name).empty()) return "accelerator manifest name is required";
  if (m.abi != 1) return "unsupported accelerator ABI " + std::to_string(m.abi) + " (want 1)";
  if (Trim(m.version).empty()) return "accelerator manifest version is required";
  if (m.vendors.empty()) return "accelerator manifest must declare at least one vendor";
  if (m.operations.empty()) return "accelerator manifest must declare at least one operation";
  Status st = validateNames(m.vendors, "vendor");
  if (!st.empty()) return st;
  return validateNames(m.operations, "operation");
}

Status DecodeManifest(const std::string& text, Manifest* out) {
  // With the last argument false, malformed text yields a discarded value instead of an exception.
  json j = json::parse(text, nullptr, false);
  Manifest m;
  auto fail = [] {
    return std::string("accelerator manifest is not valid JSON: invalid manifest");
  };
  if (j.is_discarded() || !j.is_object()) return fail();
  // A value of the wrong type makes get() throw, for example a number under "name" or a null
  // "abi". The handler below turns that into the same message as malformed text.
  try {
    if (j.contains("name")) m.name = j["name"].get<std::string>();
    if (j.contains("version")) m.version = j["version"].get<std::string>();
    if (j.contains("abi")) m.abi = j["abi"].get<int64_t>();
    // A null list is treated like a missing one and stays empty, so ValidateManifest then rejects
    // it for having no entries. Null metadata simply leaves an empty map.
    if (j.contains("vendors") && !j["vendors"].is_null())
      m.vendors = j["vendors"].get<std::vector<std::string>>();
    if (j.contains("operations") && !j["operations"].is_null()) {
      m.operations = j["operations"].get<std::vector<std::string>>();
    }
    if (j.contains("metadata") && !j["metadata"].is_null()) {
      m.metadata = j["metadata"].get<std::map<std::string, std::string>>();
    }
  } catch (const json::exception&) {
    return fail();
  }
  // Validation works on the local copy, so `*out` keeps its earlier value on every failure.
  Status st = ValidateManifest(m);
  if (!st.empty()) return st;
  *out = std::move(m);
  return {};
}

// A missing or malformed report is not an error here: it becomes "unreported". Only a non-empty
// "device" string together with a boolean or null "fallback" counts as a report.
ExecInfo ParseExecInfo(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("device") || !j.contains("fallback")) {
    return UnreportedExecInfo();
  }
  const json& dev = j["device"];
  const json& fb = j["fallback"];
  if (!dev.is_string() || dev.get<std::string>().empty() || !(fb.is_boolean() || fb.is_null())) {
    return UnreportedExecInfo();
  }
  ExecInfo e;
  e.device = dev.get<std::string>();
  e.fallback = fb.is_boolean() && fb.get<bool>();
  // Defaulting to the actual device means a report that names no requested device passes the
  // mismatch check in ValidateExecInfo.
  e.requested_device = e.device;
  if (j.contains("requested_device") && j["requested_device"].is_string() &&
      !j["requested_device"].get<std::string>().empty()) {
    e.requested_device = j["requested_device"].get<std::string>();
  }
  // The status follows from `fallback` unless the report gives one of the three known words. With
  // fallback false, "status": "busy" is ignored and gives "device", while "status": "fallback" is
  // kept and later refused by ValidateExecInfo.
  e.status = e.fallback ? "fallback" : "device";
  if (j.contains("status") && j["status"].is_string()) {
    std::string s = j["status"].get<std::string>();
    if (s == "device" || s == "fallback" || s == "unavailable") e.status = s;
  }
  e.reported = true;
  return e;
}

// Refuses reports that contradict themselves. Requested "gpu:0" but run on "cpu" is an error with
// fallback=false and acceptable with fallback=true and status "fallback". The status "unavailable"
// is tied to neither value of `fallback`.
Status ValidateExecInfo(std::string_view provider, const ExecInfo& info) {
  if (!info.reported) return {};
  std::string name = runtime::QuoteString(provider);
  if (!info.fallback && !info.requested_device.empty() && info.requested_device != info.device) {
    return "accelerator: provider " + name + " reports device " + runtime::QuoteString(info.device) +
           " but no fallback for requested device " + runtime::QuoteString(info.requested_device);
  }
  if (info.status == "fallback" && !info.fallback) {
    return "accelerator: provider " + name + " reports status " + runtime::QuoteString(info.status) +
           " but fallback=false";
  }
  if (info.status == "device" && info.fallback) {
    return "accelerator: provider " + name + " reports status " + runtime::QuoteString(info.status) +
           " but fallback=true";
  }
  return {};
}

// `*info` is set on every path, while `*out` is written only on success. When the report
// contradicts itself, `*info` still holds that report next to the error.
Status Plugin::RunJSONEx(std::string_view op, const std::string& input, std::string* out,
                         ExecInfo* info) const {
  if (!native_) {
    *info = UnavailableExecInfo();
    return "accelerator plugin is not loaded";
  }
  *info = UnreportedExecInfo();
  // Trimming serves only the blank test. The lookup below and the provider both get `op`
  // unchanged.
  if (Trim(op).empty()) return "accelerator operation is required";
  if (!declared(manifest_, op)) {
    return "accelerator operation " + runtime::QuoteString(op) + " is not declared by the provider";
  }
  // The limit is inclusive: exactly kMaxBytes passes and one byte more fails.
  if (static_cast<int64_t>(input.size()) > kMaxBytes) {
    return "accelerator input exceeds " + sizeText(kMaxBytes) + " bytes";
  }
  std::string result;
  Status st = native_->Run(op, input, &result);
  if (!st.empty()) return "accelerator " + std::string(op) + ": " + st;
  if (static_cast<int64_t>(result.size()) > kMaxBytes) {
    return "accelerator result exceeds " + sizeText(kMaxBytes) + " bytes";
  }
  // This checks syntax only. A valid result without report fields, such as [1,2], still succeeds
  // and is marked unreported.
  if (!json::accept(result)) return "accelerator returned invalid JSON";
  *info = ParseExecInfo(result);
  st = ValidateExecInfo(manifest_.name, *info);
  if (!st.empty()) return st;
  *out = std::move(result);
  return {};
}

// The inputs stay the caller's; only copies made here are released. A result belongs to this
// method until it is moved into `*out`, so the later rejections must release it themselves.
Status Plugin::RunTensor(std::string_view op, const std::vector<const tensor::Tensor*>& inputs,
                         tensor::TensorPtr* out, ExecInfo* info) const {
  if (!native_) {
    *info = UnavailableExecInfo();
    return "accelerator plugin is not loaded";
  }
  *info = UnreportedExecInfo();
  if (Trim(op).empty()) return "accelerator operation required";
  if (!declared(manifest_, op)) {
    return "accelerator operation " + runtime::QuoteString(op) + " is not declared by provider";
  }
  if (inputs.empty()) return "accelerator tensor operation requires at least one input";
  if (static_cast<int64_t>(inputs.size()) > kMaxTensorInputs) {
    return "accelerator tensor operation accepts at most " + std::to_string(kMaxTensorInputs) +
           " inputs";
  }
  // Compact copies made here; they go back to the pool on every way out.
  std::vector<tensor::TensorPtr> temps;
  // Holds a pointer to `temps`, so it also covers copies added after this point. Being declared
  // after `temps`, it is destroyed first, while the entries still exist.
  struct ReleaseTemps {
    std::vector<tensor::TensorPtr>* t;
    ~ReleaseTemps() {
      for (tensor::TensorPtr& p : *t) tensor::Release(p.get());
    }
  } releaser{&temps};
  std::vector<const tensor::Tensor*> prepared;
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i] == nullptr) return "accelerator tensor operation received a nil input";
    tensor::TensorPtr copy;
    Status st = tensor::Contiguous(inputs[i], &copy);
    if (!st.empty()) return "prepare accelerator tensor input " + std::to_string(i) + ": " + st;
    // Contiguous may leave `copy` empty, and then the input itself is passed on. The raw pointer
    // is taken before `copy` is moved away, since `copy` cannot supply it afterwards.
    const tensor::Tensor* use = copy ? copy.get() : inputs[i];
    if (copy) temps.push_back(std::move(copy));
    // Measures the storage that is really handed over. The copy is already in `temps`, so this
    // return releases it too.
    if (static_cast<int64_t>(use->storage.size()) > kMaxBytes) {
      return "accelerator tensor input exceeds " + sizeText(kMaxBytes) + " bytes";
    }
    prepared.push_back(use);
  }
  if (!native_->HasRunTensor()) return "accelerator provider does not implement binary tensor ABI";
  tensor::TensorPtr result;
  Status st = native_->RunTensor(op, prepared, &result);
  if (!st.empty()) return "accelerator tensor " + std::string(op) + ": " + st;
  if (!result) return "accelerator tensor operation returned no result";
  if (static_cast<int64_t>(result->storage.size()) > kMaxBytes) {
    tensor::Release(result.get());
    return "accelerator tensor result exceeds " + sizeText(kMaxBytes) + " bytes";
  }
  std::string report;
  // Here the report comes from a separate call rather than from the result. If that call fails,
  // `*info` stays unreported and the run still succeeds.
  if (native_->HasExecInfo() && native_->ExecInfoJSON(&report).empty()) {
    *info = ParseExecInfo(report);
  }
  st = ValidateExecInfo(manifest_.name, *info);
  if (!st.empty()) {
    tensor::Release(result.get());
    return st;
  }
  *out = std::move(result);
  return {};
}

// The provider is dropped even when its Close fails, so a second call returns success and later
// runs answer "not loaded".
Status Plugin::Close() {
  if (!native_) return {};
  Status st = native_->Close();
  native_.reset();
  return st;
}

}  // namespace vorn::accelerator
