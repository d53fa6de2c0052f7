// The `tensor` package: scripts hold handle maps naming tensors in one process-wide
// registry. The registry shares ownership with every call using a tensor, so `free`
// while another task computes only drops the registry's share; the storage returns to
// the pool when the last user lets go.
#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "runtime/errors.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/data/packages.h"
#include "tensor/tensor.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;
namespace tn = vorn::tensor;

namespace {

// The process-wide table from handle id to tensor. `mu` guards `items`: lookups take it shared,
// inserts and erases take it exclusively. `next` is atomic, so ids are drawn without the lock. An
// entry stays, and keeps its tensor alive, until `free` erases it.
struct Registry {
  std::shared_mutex mu;
  std::atomic<uint64_t> next{0};
  std::unordered_map<std::string, std::shared_ptr<tn::Tensor>> items;
};

// Built on first use, which the language makes thread-safe, and never deleted. No destructor runs
// at process exit, so a task still running then can keep using the registry.
Registry& hostTensors() {
  static Registry* r = new Registry();
  return *r;
}

// Every failure in this package goes through here, so all of them carry the error kind "tensor".
Value fail(std::string_view msg) { return errRes(msg, "tensor"); }

Value intsValue(const std::vector<int64_t>& xs) {
  std::vector<Value> out;
  out.reserve(xs.size());
  for (int64_t x : xs) out.push_back(runtime::Int(x));
  return runtime::List(std::move(out));
}

// Takes over a freshly computed tensor, registers it under a new id and returns the map that
// scripts hold. The map carries copies of the metadata; later calls find the tensor through `id`
// alone, so changing `shape` or `dtype` in the map does not change the tensor.
Value tensorHandle(tn::TensorPtr t) {
  Registry& reg = hostTensors();
  // fetch_add returns the old counter, so the first handle is "tensor-1". Two tasks registering at
  // once get different ids, so the insert below does not replace another tensor.
  std::string id = "tensor-" + std::to_string(reg.next.fetch_add(1) + 1);
  // The metadata is read before `t` is moved into the registry, since `t` must not be used after
  // that.
  std::string dtype(tn::DTypeName(t->dtype));
  std::vector<int64_t> shape = t->shape;
  int64_t numel = t->Numel();
  {
    std::unique_lock lock(reg.mu);
    reg.items[id] = tn::Share(std::move(t));
  }
  Value h = runtime::NewMap();
  h.AsMap()->Set("_tensor", runtime::Bool(true));
  h.AsMap()->Set("id", runtime::Str(id));
  h.AsMap()->Set("dtype", runtime::Str(dtype));
  h.AsMap()->Set("shape", intsValue(shape));
  h.AsMap()->Set("numel", runtime::Int(numel));
  return h;
}

// Checks only that the value is a map with a non-empty string `id`. The `_tensor` mark is not
// looked at, and the registry is not consulted, which lets `free` accept an id that is no longer
// loaded.
bool tensorHandleID(const Value& v, std::string* id, std::string* err) {
  if (!v.IsMap()) {
    *err = "tensor handle must be a map from tensor.from_list";
    return false;
  }
  Value idv;
  if (!v.AsMap()->Get("id", &idv) || !idv.IsStr() || idv.S().empty()) {
    *err = "tensor handle id is invalid";
    return false;
  }
  *id = std::string(idv.S());
  return true;
}

// Resolves a handle to a shared owner of its tensor. `*out` must be null on entry, because a null
// pointer after the search is what signals a missing id. `idOut` is written only on success.
bool tensorFromHandle(const Value& v, std::shared_ptr<tn::Tensor>* out, std::string* err,
                      std::string* idOut = nullptr) {
  std::string id;
  if (!tensorHandleID(v, &id, err)) return false;
  Registry& reg = hostTensors();
  {
    std::shared_lock lock(reg.mu);
    auto it = reg.items.find(id);
    // The pointer is copied while the shared lock is held, so a concurrent `free` either comes
    // first and the id is missing, or comes later and this copy keeps the tensor alive.
    if (it != reg.items.end()) *out = it->second;
  }
  if (!*out) {
    *err = "tensor handle " + runtime::QuoteString(id) + " is not loaded";
    return false;
  }
  if (idOut != nullptr) *idOut = id;
  return true;
}

bool lookupTensor(Args args, std::shared_ptr<tn::Tensor>* out, std::string* err,
                  std::string* id = nullptr) {
  if (args.empty()) {
    *err = "tensor handle required";
    return false;
  }
  return tensorFromHandle(args[0], out, err, id);
}

using Engine = tn::Status (*)(const tn::Tensor*, const tn::Tensor*, tn::TensorPtr*);

// Shared body of the two-operand members. The local `a` and `b` hold their tensors until the
// result is registered, and both may name the same tensor. The left handle is resolved first, so
// its error is the one reported when both are bad.
Outcome binaryTensor(Args args, Engine op) {
  if (args.size() < 2) return fail("tensor binary op expects two handles");
  std::shared_ptr<tn::Tensor> a;
  std::shared_ptr<tn::Tensor> b;
  std::string err;
  if (!tensorFromHandle(args[0], &a, &err) || !tensorFromHandle(args[1], &b, &err)) {
    return fail(err);
  }
  tn::TensorPtr out;
  tn::Status st = op(a.get(), b.get(), &out);
  // An empty status means success; otherwise its text becomes the script's error and nothing is
  // registered.
  if (!st.empty()) return fail(st);
  return runtime::Ok(tensorHandle(std::move(out)));
}

tn::Status matmulEngine(const tn::Tensor* a, const tn::Tensor* b, tn::TensorPtr* out) {
  return tn::MatMul(a, b, out);
}

// Reads a list of sizes, where zero is allowed and an empty list gives an empty vector. On failure
// `*out` may already hold the items before the bad one, so callers must discard it. For [2, -1]
// the message names index 1.
bool intList(const Value& v, std::string_view label, std::vector<int64_t>* out, std::string* err) {
  if (!v.IsList()) {
    *err = "tensor " + std::string(label) + " must be a list";
    return false;
  }
  std::vector<Value> items = v.AsList()->Snapshot();
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].IsInt() || items[i].I() < 0) {
      *err =
          "tensor " + std::string(label) + "[" + std::to_string(i) + "] must be a non-negative int";
      return false;
    }
    out->push_back(items[i].I());
  }
  return true;
}

// Script values keep their own kind here: bool, 64-bit int or 64-bit float. The requested dtype
// plays no part until tn::FromList receives it with these elements.
bool anyList(const Value& v, std::vector<tn::Element>* out, std::string* err) {
  if (!v.IsList()) {
    *err = "tensor data must be a list";
    return false;
  }
  std::vector<Value> items = v.AsList()->Snapshot();
  out->reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const Value& x = items[i];
    if (x.IsBool()) {
      out->push_back(tn::Element::Bool(x.B()));
    } else if (x.IsInt()) {
      out->push_back(tn::Element::Int(tn::Element::Kind::kI64, x.I()));
    } else if (x.IsFloat()) {
      out->push_back(tn::Element::F64(x.F()));
    } else {
      *err = "tensor data[" + std::to_string(i) + "] must be bool, int, or float";
      return false;
    }
  }
  return true;
}

// An element as script value: a uint64 above the int range is the int with the same 64
// bits (a float would change the value on the way back), and a whole float64 within the
// int range an int, as the project's host conversions do.
Value elementValue(const tn::Element& e) {
  using K = tn::Element::Kind;
  switch (e.kind) {
    case K::kBool:
      return runtime::Bool(e.b);
    case K::kU8:
    case K::kU16:
    case K::kU32:
    case K::kU64:
      // The cast keeps the bits, so the uint64 18446744073709551615 comes back as -1, while the
      // narrower unsigned kinds always fit.
      return runtime::Int(static_cast<int64_t>(e.u));
    case K::kF32:
      // A float32 stays a float even when whole: 2.0 comes back as 2.0 here, but as the int 2 from
      // a float64.
      return runtime::Float(e.f);
    case K::kF64:
      return goToValue(Plain::F64(e.f));
    default:
      return runtime::Int(e.i);
  }
}

Outcome fromList(Args args) {
  if (args.size() < 3 || !args[0].IsStr() || !args[1].IsList() || !args[2].IsList()) {
    return fail("tensor.from_list(dtype, shape, data)");
  }
  tn::DType d;
  tn::Status st = tn::ParseDType(args[0].S(), &d);
  if (!st.empty()) return fail(st);
  std::vector<int64_t> shape;
  std::vector<tn::Element> data;
  std::string err;
  // Short-circuiting means a bad shape is reported before the data is read.
  if (!intList(args[1], "shape", &shape, &err) || !anyList(args[2], &data, &err)) return fail(err);
  tn::TensorPtr t;
  st = tn::FromList(d, shape, data, &t);
  if (!st.empty()) return fail(st);
  return runtime::Ok(tensorHandle(std::move(t)));
}

// The members that read one tensor and answer from it.
template <typename F>
Outcome withTensor(Args args, F f) {
  // This share lives until `f` returns, so the reference passed to `f` stays valid even if another
  // task frees the handle meanwhile. `f` must not keep that reference beyond the call.
  std::shared_ptr<tn::Tensor> t;
  std::string err;
  std::string id;
  if (!lookupTensor(args, &t, &err, &id)) return fail(err);
  return f(*t, id);
}

}  // namespace

// Apart from `supported`, which returns a bare bool, members wrap their answer in Ok or return a
// `fail` value. Members that compute a tensor register it under a new id, and it stays loaded
// until the script frees that handle.
Value packageTensor() {
  Value p = pkg();
  set(
      p, "supported", [](Args) -> Outcome { return runtime::Bool(true); }, 0);
  set(p, "from_list", fromList, 3);
  set(
      p, "to_list",
      [](Args args) {
        return withTensor(args, [](const tn::Tensor& t, const std::string&) -> Outcome {
          // A script list has a size limit of its own; refuse before building it.
          if (static_cast<uint64_t>(t.Numel()) > runtime::kMaxListItems) {
            return fail(runtime::ListTooLong());
          }
          std::vector<tn::Element> elems;
          tn::Status st = tn::ToList(&t, &elems);
          if (!st.empty()) return fail(st);
          std::vector<Value> out;
          out.reserve(elems.size());
          // The result is one flat list whatever the tensor's shape; scripts get the dimensions
          // from `shape`.
          for (const tn::Element& e : elems) out.push_back(elementValue(e));
          return runtime::Ok(runtime::List(std::move(out)));
        });
      },
      1);
  set(
      p, "shape",
      [](Args args) {
        return withTensor(args, [](const tn::Tensor& t, const std::string&) -> Outcome {
          return runtime::Ok(intsValue(t.shape));
        });
      },
      1);
  set(
      p, "dtype",
      [](Args args) {
        return withTensor(args, [](const tn::Tensor& t, const std::string&) -> Outcome {
          return runtime::Ok(runtime::Str(tn::DTypeName(t.dtype)));
        });
      },
      1);
  set(
      p, "numel",
      [](Args args) {
        return withTensor(args, [](const tn::Tensor& t, const std::string&) -> Outcome {
          return runtime::Ok(runtime::Int(t.Numel()));
        });
      },
      1);
  set(
      p, "add", [](Args args) { return binaryTensor(args, tn::Add); }, 2);
  set(
      p, "sub", [](Args args) { return binaryTensor(args, tn::Sub); }, 2);
  set(
      p, "mul", [](Args args) { return binaryTensor(args, tn::Mul); }, 2);
  set(
      p, "div", [](Args args) { return binaryTensor(args, tn::Div); }, 2);
  set(
      p, "matmul", [](Args args) { return binaryTensor(args, matmulEngine); }, 2);
  set(
      p, "sum",
      [](Args args) {
        return withTensor(args, [](const tn::Tensor& t, const std::string&) -> Outcome {
          tn::TensorPtr out;
          tn::Status st = tn::Sum(&t, &out);
          if (!st.empty()) return fail(st);
          return runtime::Ok(tensorHandle(std::move(out)));
        });
      },
      1);
  set(
      p, "contiguous",
      [](Args args) {
        return withTensor(args, [&args](const tn::Tensor& t, const std::string&) -> Outcome {
          tn::TensorPtr out;
          tn::Status st = tn::Contiguous(&t, &out);
          if (!st.empty()) return fail(st);
          // Success without an output tensor means no new one was made, so the caller's own handle
          // is returned. Both handles then share one id, and freeing either unloads the tensor for
          // both.
          if (!out) return runtime::Ok(args[0]);
          return runtime::Ok(tensorHandle(std::move(out)));
        });
      },
      1);
  set(
      p, "free",
      [](Args args) -> Outcome {
        if (args.empty()) return fail("tensor handle required");
        std::string id;
        std::string err;
        if (!tensorHandleID(args[0], &id, &err)) return fail(err);
        std::shared_ptr<tn::Tensor> dropped;
        {
          Registry& reg = hostTensors();
          std::unique_lock lock(reg.mu);
          auto it = reg.items.find(id);
          if (it != reg.items.end()) {
            // Moving the pointer out first leaves an empty one for erase to destroy, so the tensor
            // is not released while the exclusive lock blocks other tasks.
            dropped = std::move(it->second);
            reg.items.erase(it);
          }
        }
        // The storage goes back to the pool here, outside the lock, unless a call still
        // computing with the tensor holds it; then it goes when that call ends.
        dropped.reset();
        // An id that is not loaded also answers true, so freeing the same handle twice is no
        // error.
        return runtime::Ok(runtime::Bool(true));
      },
      1);
  set(
      p, "info",
      [](Args args) {
        // The values come from the tensor itself, not from the handle map, so they hold even if
        // the script edited its map.
        return withTensor(args, [](const tn::Tensor& t, const std::string& id) -> Outcome {
          Value m = runtime::NewMap();
          m.AsMap()->Set("id", runtime::Str(id));
          m.AsMap()->Set("dtype", runtime::Str(tn::DTypeName(t.dtype)));
          m.AsMap()->Set("shape", intsValue(t.shape));
          m.AsMap()->Set("strides", intsValue(t.strides));
          m.AsMap()->Set("offset", runtime::Int(t.offset));
          m.AsMap()->Set("numel", runtime::Int(t.Numel()));
          m.AsMap()->Set("contiguous", runtime::Bool(t.IsContiguous()));
          return runtime::Ok(m);
        });
      },
      1);
  return p;
}

}  // namespace vorn::stdlib
