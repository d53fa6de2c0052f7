// The `accelerator` package: plugin handles over the process-wide table of loaded
// plugins, JSON and tensor calls with their execution reports, and the tensor
// descriptor form in which tensors cross to a plugin and back.
#include "stdlib/data/accelerator_pkg.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "runtime/errors.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/json.h"
#include "stdlib/common/package.h"
#include "stdlib/data/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;
namespace acc = vorn::accelerator;
namespace tn = vorn::tensor;

namespace {

// One loaded plugin together with the report of its latest successful call. The mutex guards
// `last` alone: run and runTensor hold the table lock only in shared mode, so two calls on the
// same plugin may record at the same moment, and lastExecInfo reads with no table lock at all.
struct Entry {
  std::unique_ptr<acc::Plugin> plugin;
  std::mutex mu;
  acc::ExecInfo last;

  void record(const acc::ExecInfo& info) {
    std::lock_guard<std::mutex> lock(mu);
    last = info;
  }
  // Returns a copy made under the lock, so the caller can read the strings while another call
  // records a new report.
  acc::ExecInfo lastInfo() {
    std::lock_guard<std::mutex> lock(mu);
    return last;
  }
};

// `mu` guards `items`, while `next` is atomic so that an id can be drawn without the lock. Entries
// are shared pointers, which lets a caller keep one alive after it has left the map.
struct Table {
  std::shared_mutex mu;
  std::atomic<uint64_t> next{0};
  std::unordered_map<std::string, std::shared_ptr<Entry>> items;
};

// The table is created on first use, which C++ makes thread-safe for a local static, and is never
// deleted, so no destructor runs over the plugins at process exit.
Table& nativeAccelerators() {
  static Table* t = new Table();
  return *t;
}

// Wraps a message as an error of kind "accelerator"; the package's members report their failures
// through it.
Value fail(std::string_view msg) { return errRes(msg, "accelerator"); }

Value strs(const std::vector<std::string>& xs) {
  std::vector<Value> out;
  for (const std::string& s : xs) out.push_back(runtime::Str(s));
  return runtime::List(std::move(out));
}

// Copies the manifest into a fresh runtime map, so the script's value shares nothing with the
// plugin's own struct.
Value manifestValue(const acc::Manifest& m) {
  Value v = runtime::NewMap();
  v.AsMap()->Set("name", runtime::Str(m.name));
  v.AsMap()->Set("version", runtime::Str(m.version));
  v.AsMap()->Set("abi", runtime::Int(m.abi));
  v.AsMap()->Set("vendors", strs(m.vendors));
  v.AsMap()->Set("operations", strs(m.operations));
  Value meta = runtime::NewMap();
  for (const auto& [k, val] : m.metadata) meta.AsMap()->Set(k, runtime::Str(val));
  v.AsMap()->Set("metadata", meta);
  return v;
}

Value execInfoValue(const acc::ExecInfo& e) {
  Value v = runtime::NewMap();
  v.AsMap()->Set("status", runtime::Str(e.status));
  v.AsMap()->Set("device", runtime::Str(e.device));
  v.AsMap()->Set("requested_device", runtime::Str(e.requested_device));
  v.AsMap()->Set("fallback", runtime::Bool(e.fallback));
  v.AsMap()->Set("reported", runtime::Bool(e.reported));
  return v;
}

// The handle is plain data. Only its "id" leads back to the plugin; "path" and "manifest" are
// there for the script to read and are not consulted when the handle is passed in again.
Value pluginHandle(const std::string& id, const acc::Plugin& p) {
  Value h = runtime::NewMap();
  h.AsMap()->Set("id", runtime::Str(id));
  h.AsMap()->Set("path", runtime::Str(p.Path()));
  h.AsMap()->Set("manifest", manifestValue(p.GetManifest()));
  return h;
}

// Checks the form of a handle, not whether its plugin is still loaded; that is settled later by a
// lookup in the table. On success only *id is written, on failure only *err.
bool acceleratorPluginID(const Value& v, std::string* id, std::string* err) {
  if (!v.IsMap()) {
    *err = "accelerator plugin must be the result of accelerator.load";
    return false;
  }
  Value idv;
  if (!v.AsMap()->Get("id", &idv) || !idv.IsStr() || idv.S().empty()) {
    *err = "accelerator plugin handle is invalid";
    return false;
  }
  *id = std::string(idv.S());
  return true;
}

// Shared by load and the test hook. The counter starts at 0 and fetch_add returns the old value,
// so the first id is "accel-1". The counter only goes up, so closing a plugin does not free its id
// for a later one.
Value registerPlugin(std::unique_ptr<acc::Plugin> plugin) {
  Table& t = nativeAccelerators();
  std::string id = "accel-" + std::to_string(t.next.fetch_add(1) + 1);
  auto entry = std::make_shared<Entry>();
  entry->plugin = std::move(plugin);
  // The handle must be built before the entry is moved into the table, since `entry` is null
  // afterwards. Building it here also keeps the exclusive lock down to the single insertion.
  Value handle = pluginHandle(id, *entry->plugin);
  std::unique_lock lock(t.mu);
  t.items[id] = std::move(entry);
  return handle;
}

// Always returns false, so a converter can set its message and leave in one statement. The text
// carries no error kind yet; the package member adds its prefix and passes it to `fail`.
bool failWith(std::string* err, std::string msg) {
  *err = std::move(msg);
  return false;
}

// Stores v as element i in the machine's own byte order. The index counts elements, not bytes: an
// int32 at i = 3 fills bytes 12 to 15. There is no bounds check, so buf must already hold every
// element. memcpy avoids alignment and aliasing trouble on a byte buffer.
template <typename T>
void put(std::vector<uint8_t>* buf, size_t i, T v) {
  std::memcpy(buf->data() + i * sizeof(T), &v, sizeof(T));
}

// A descriptor map {"dtype", "shape", "data"} as a tensor with fresh storage.
bool tensorFromRuntime(const Value& v, tn::TensorPtr* out, std::string* err) {
  if (!v.IsMap()) return failWith(err, "tensor descriptor must be a map");
  Value dt;
  if (!v.AsMap()->Get("dtype", &dt) || !dt.IsStr()) {
    return failWith(err, "tensor descriptor dtype must be a string");
  }
  tn::DType d;
  std::string st = tn::ParseDType(dt.S(), &d);
  if (!st.empty()) return failWith(err, st);
  // Refused before the shape and data are read, so the conversion switch below has no float16 case
  // to handle.
  if (d == tn::DType::kFloat16) {
    return failWith(err, "tensor dtype float16 is not supported by the native accelerator ABI");
  }
  Value shapeV;
  if (!v.AsMap()->Get("shape", &shapeV) || !shapeV.IsList()) {
    return failWith(err, "tensor descriptor shape must be an integer list");
  }
  std::vector<int64_t> shape;
  std::vector<Value> dims = shapeV.AsList()->Snapshot();
  for (size_t i = 0; i < dims.size(); ++i) {
    if (!dims[i].IsInt() || dims[i].I() < 0) {
      return failWith(err,
                      "tensor descriptor shape[" + std::to_string(i) + "] must be non-negative");
    }
    shape.push_back(dims[i].I());
  }
  // s is the size of one element in bytes and p the running element count. Dividing the limit
  // instead of multiplying p keeps the test itself from overflowing: p <= kMaxBytes / s / dim
  // guarantees that p * dim * s stays within kMaxBytes.
  int64_t s = tn::ItemSize(d);
  int64_t p = 1;
  for (int64_t dim : shape) {
    // Leaving at a zero dimension also keeps the division below from dividing by zero.
    if (dim == 0) break;
    if (p > acc::kMaxBytes / s / dim) {
      return failWith(err,
                      "tensor descriptor exceeds " + std::to_string(acc::kMaxBytes) + " bytes");
    }
    p *= dim;
  }
  Value dataV;
  if (!v.AsMap()->Get("data", &dataV) || !dataV.IsList()) {
    return failWith(err, "tensor descriptor data must be a flat list");
  }
  tn::TensorPtr t;
  // This tensor supplies the expected element count; the values go into `buf` and the result is
  // built from that by FromBytes. It must come after the size check, because it allocates storage
  // for the whole shape.
  st = tn::New(d, shape, &t);
  if (!st.empty()) return failWith(err, st);
  std::vector<Value> data = dataV.AsList()->Snapshot();
  int64_t n = t->storage_elements;
  if (static_cast<int64_t>(data.size()) != n) {
    return failWith(err, "tensor descriptor has " + std::to_string(data.size()) + " values, want " +
                             std::to_string(n));
  }
  std::vector<uint8_t> buf(static_cast<size_t>(n * s), 0);
  std::string name(tn::DTypeName(d));
  for (size_t i = 0; i < data.size(); ++i) {
    const Value& x = data[i];
    std::string at = "[" + std::to_string(i) + "]";
    switch (d) {
      case tn::DType::kBool:
        if (!x.IsBool()) return failWith(err, "tensor bool data" + at + " must be boolean");
        buf[i] = x.B() ? 1 : 0;
        break;
      case tn::DType::kInt8:
      case tn::DType::kInt16:
      case tn::DType::kInt32:
      case tn::DType::kInt64: {
        if (!x.IsInt()) return failWith(err, "tensor " + name + " data" + at + " must be integer");
        int64_t iv = x.I();
        int bits = tn::BitWidth(d);
        // For int8 the bounds are -128 and 127, so 128 is refused. At 64 bits the test is skipped:
        // each runtime integer fits, and the shift by 63 would overflow.
        if (bits < 64 && (iv < -(int64_t{1} << (bits - 1)) || iv >= (int64_t{1} << (bits - 1)))) {
          return failWith(err, "tensor " + name + " data" + at + " out of range");
        }
        if (bits == 8) put(&buf, i, static_cast<int8_t>(iv));
        if (bits == 16) put(&buf, i, static_cast<int16_t>(iv));
        if (bits == 32) put(&buf, i, static_cast<int32_t>(iv));
        if (bits == 64) put(&buf, i, iv);
        break;
      }
      case tn::DType::kUint8:
      case tn::DType::kUint16:
      case tn::DType::kUint32:
      case tn::DType::kUint64: {
        if (!x.IsInt() || x.I() < 0) {
          return failWith(err, "tensor " + name + " data" + at + " must be a non-negative integer");
        }
        // Runtime integers are signed, so even a uint64 tensor can be given values only up to 2^63
        // - 1 here. Below 64 bits the limit is 2^bits, so uint8 takes 255 and refuses 256; a shift
        // by 64 would be undefined, hence the bits < 64 guard.
        uint64_t uv = static_cast<uint64_t>(x.I());
        int bits = tn::BitWidth(d);
        if (bits < 64 && uv >= (uint64_t{1} << bits)) {
          return failWith(err, "tensor " + name + " data" + at + " out of range");
        }
        if (bits == 8) put(&buf, i, static_cast<uint8_t>(uv));
        if (bits == 16) put(&buf, i, static_cast<uint16_t>(uv));
        if (bits == 32) put(&buf, i, static_cast<uint32_t>(uv));
        if (bits == 64) put(&buf, i, uv);
        break;
      }
      default: {
        if (!x.IsNumber())
          return failWith(err, "tensor " + name + " data" + at + " must be numeric");
        // Integers are accepted as floating data and converted to double first; float32 then
        // narrows once more, so either step may round.
        double f = x.IsInt() ? static_cast<double>(x.I()) : x.F();
        if (d == tn::DType::kFloat32) {
          put(&buf, i, static_cast<float>(f));
        } else {
          put(&buf, i, f);
        }
      }
    }
  }
  st = tn::FromBytes(d, shape, buf, out);
  if (!st.empty()) return failWith(err, st);
  return true;
}

// The reverse of tensorFromRuntime, giving a map with the same three keys and the data as a flat
// list. *out is assigned only at the end, so a failure leaves it untouched.
bool tensorToRuntime(const tn::Tensor& t, Value* out, std::string* err) {
  Value m = runtime::NewMap();
  m.AsMap()->Set("dtype", runtime::Str(tn::DTypeName(t.dtype)));
  std::vector<Value> shape;
  for (int64_t x : t.shape) shape.push_back(runtime::Int(x));
  m.AsMap()->Set("shape", runtime::List(std::move(shape)));
  std::vector<Value> data;
  int64_t n = t.Numel();
  std::vector<int64_t> index;
  for (int64_t f = 0; f < n; ++f) {
    // Elements are fetched by their logical index, not by walking storage, so the list follows the
    // order Unravel gives.
    tn::Unravel(f, t.shape, &index);
    tn::Element e;
    std::string st = t.Value(index, &e);
    if (!st.empty()) return failWith(err, st);
    using K = tn::Element::Kind;
    if (e.kind == K::kBool) {
      data.push_back(runtime::Bool(e.b));
    } else if (e.kind == K::kF32 || e.kind == K::kF64) {
      data.push_back(runtime::Float(e.f));
    } else if (e.kind >= K::kU8 && e.kind <= K::kU64) {
      // The range test on `kind` relies on the unsigned kinds standing together in the enum, from
      // kU8 to kU64. A value above 2^63 - 1 has no signed counterpart and fails the whole
      // conversion, where a plain cast would turn it negative.
      if (e.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return failWith(err, "tensor uint64 value " + std::to_string(e.u) +
                                 " cannot be represented by Vorn's signed integer runtime");
      }
      data.push_back(runtime::Int(static_cast<int64_t>(e.u)));
    } else {
      data.push_back(runtime::Int(e.i));
    }
  }
  m.AsMap()->Set("data", runtime::List(std::move(data)));
  *out = m;
  return true;
}

// The caller must hold the table's lock, shared or exclusive, since this takes none. The returned
// pointer is a copy that keeps the entry alive; it is null for an unknown id.
std::shared_ptr<Entry> findEntry(const std::string& id) {
  Table& t = nativeAccelerators();
  auto it = t.items.find(id);
  return it == t.items.end() ? nullptr : it->second;
}

Outcome load(Args args) {
  if (args.empty() || !args[0].IsStr()) return fail("accelerator.load(path)");
  std::unique_ptr<acc::Plugin> plugin;
  std::string st = acc::Load(args[0].S(), &plugin);
  if (!st.empty()) return fail(st);
  return runtime::Ok(registerPlugin(std::move(plugin)));
}

// The input is encoded before the table lock is taken and the output parsed after it is released,
// so the lock covers just the lookup, the plugin call and the record.
Outcome run(Args args) {
  if (args.size() < 3 || !args[1].IsStr()) return fail("accelerator.run(plugin, operation, input)");
  std::string id;
  std::string err;
  if (!acceleratorPluginID(args[0], &id, &err)) return fail(err);
  std::string input;
  if (!jsonBytes(args[2], &input, &err)) return fail("accelerator input: " + err);
  std::string output;
  {
    Table& t = nativeAccelerators();
    // Held in shared mode for the whole plugin call. Other calls can proceed alongside, but
    // closePlugin needs the exclusive lock and so waits until running calls have returned;
    // registering a plugin waits likewise.
    std::shared_lock lock(t.mu);
    std::shared_ptr<Entry> e = findEntry(id);
    if (!e) return fail("accelerator plugin is not loaded");
    acc::ExecInfo info;
    std::string st = e->plugin->RunJSONEx(args[1].S(), input, &output, &info);
    if (!st.empty()) return fail(st);
    // Reached only on success, so a failed call leaves the previous report in place.
    e->record(info);
  }
  Value v;
  if (!jsonParse(output, &v, &err)) return fail("accelerator output: " + err);
  return runtime::Ok(v);
}

Outcome runTensor(Args args) {
  if (args.size() < 3 || !args[1].IsStr() || !args[2].IsList()) {
    return fail("accelerator.run_tensor(plugin, operation, inputs)");
  }
  std::string id;
  std::string err;
  if (!acceleratorPluginID(args[0], &id, &err)) return fail(err);
  // `inputs` owns the tensors and `raw` lists their addresses for the plugin, in the same order.
  // `inputs` must outlive the call, or the raw pointers would dangle.
  std::vector<tn::TensorPtr> inputs;
  std::vector<const tn::Tensor*> raw;
  std::vector<Value> items = args[2].AsList()->Snapshot();
  for (size_t i = 0; i < items.size(); ++i) {
    tn::TensorPtr t;
    if (!tensorFromRuntime(items[i], &t, &err)) {
      return fail("accelerator tensor input " + std::to_string(i) + ": " + err);
    }
    raw.push_back(t.get());
    inputs.push_back(std::move(t));
  }
  tn::TensorPtr result;
  {
    Table& t = nativeAccelerators();
    std::shared_lock lock(t.mu);
    std::shared_ptr<Entry> e = findEntry(id);
    if (!e) return fail("accelerator plugin is not loaded");
    acc::ExecInfo info;
    std::string st = e->plugin->RunTensor(args[1].S(), raw, &result, &info);
    if (!st.empty()) return fail(st);
    e->record(info);
  }
  Value out;
  // The values are copied into runtime objects before the tensor is released, and the release
  // happens whether or not the conversion succeeded.
  bool ok = tensorToRuntime(*result, &out, &err);
  tn::Release(result.get());
  if (!ok) return fail(err);
  return runtime::Ok(out);
}

// Closing a handle whose id is no longer in the table does nothing and still answers true, so a
// repeated close is harmless.
Outcome closePlugin(Args args) {
  if (args.empty()) return fail("accelerator.close(plugin)");
  std::string id;
  std::string err;
  if (!acceleratorPluginID(args[0], &id, &err)) return fail(err);
  std::shared_ptr<Entry> e;
  {
    Table& t = nativeAccelerators();
    std::unique_lock lock(t.mu);
    auto it = t.items.find(id);
    if (it != t.items.end()) {
      // Taking the pointer out before the erase keeps the plugin alive past the locked block.
      // Close then runs without the table lock, and no new call can find the entry.
      e = std::move(it->second);
      t.items.erase(it);
    }
  }
  if (e) {
    std::string st = e->plugin->Close();
    if (!st.empty()) return fail(st);
  }
  return runtime::Ok(runtime::Bool(true));
}

// An unknown or closed plugin is not an error here: the caller gets the "unavailable" report
// instead.
Outcome lastExecInfo(Args args) {
  if (args.empty()) return fail("accelerator.last_exec_info(plugin)");
  std::string id;
  std::string err;
  if (!acceleratorPluginID(args[0], &id, &err)) return fail(err);
  std::shared_ptr<Entry> e;
  {
    Table& t = nativeAccelerators();
    std::shared_lock lock(t.mu);
    e = findEntry(id);
  }
  return runtime::Ok(execInfoValue(e ? e->lastInfo() : acc::UnavailableExecInfo()));
}

// Rebuilds a handle for each entry, with the same id as the one load returned. The order is that
// of an unordered map, so callers cannot rely on it.
Outcome backends(Args) {
  std::vector<Value> out;
  Table& t = nativeAccelerators();
  std::shared_lock lock(t.mu);
  for (const auto& [id, e] : t.items) out.push_back(pluginHandle(id, *e->plugin));
  return runtime::List(std::move(out));
}

}  // namespace

Value registerAcceleratorForTest(std::unique_ptr<acc::Plugin> plugin) {
  return registerPlugin(std::move(plugin));
}

// `supported` answers false whatever the table holds; the other members work on the table's
// entries.
Value packageAccelerator() {
  Value p = pkg();
  set(
      p, "supported", [](Args) -> Outcome { return runtime::Bool(false); }, 0);
  set(p, "load", load, 1);
  set(p, "run", run, 3);
  set(p, "close", closePlugin, 1);
  set(p, "last_exec_info", lastExecInfo, 1);
  set(p, "run_tensor", runTensor, 3);
  set(p, "backends", backends, 0);
  return p;
}

}  // namespace vorn::stdlib
