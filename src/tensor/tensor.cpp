// Tensor layout: element counts and storage sizes with overflow checks, row-major
// strides, index positions, and reading and writing single elements in place.
#include "tensor/tensor.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "runtime/quote.h"

namespace vorn::tensor {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// A memcpy reads the value without breaking the aliasing or alignment rules that a pointer cast on
// a byte buffer could break.
template <typename T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void store(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

std::string refuseValue(const Element& v, DType d) {
  return "cannot store " + FormatElement(v) + " in " + std::string(DTypeName(d)) + " tensor";
}

std::string refuseKind(const Element& v, DType d) {
  return "cannot store " + std::string(KindName(v.kind)) + " in " + std::string(DTypeName(d)) +
         " tensor";
}

}  // namespace

// An empty shape counts as one element, a scalar. After the first zero the later dimensions are
// only checked for a negative size, so [0 -1] still fails.
Status ElementCount(const std::vector<int64_t>& shape, int64_t* out) {
  int64_t n = 1;
  bool zero = false;
  for (int64_t d : shape) {
    if (d < 0) return std::string(kErrInvalidShape);
    if (zero) continue;
    if (d == 0) {
      zero = true;
      n = 0;
      continue;
    }
    // Divides before multiplying so that the product cannot overflow; d is positive here.
    if (n > kMax / d) return "tensor shape element count overflows int64";
    n *= d;
  }
  *out = n;
  return {};
}

Status CheckedBytes(int64_t count, int64_t item, int64_t* out) {
  if (count < 0 || item <= 0 || (count > 0 && count > kMax / item))
    return std::string(kErrTooLarge);
  *out = count * item;
  return {};
}

std::vector<int64_t> ContiguousStrides(const std::vector<int64_t>& shape) {
  std::vector<int64_t> strides(shape.size());
  int64_t run = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    strides[i] = run;
    // Zero dimensions are left out of the running product, so strides do not collapse to 0. [2 3
    // 4] gives [12 4 1] and [2 0 3] gives [3 3 1].
    if (shape[i] > 0) run *= shape[i];
  }
  return strides;
}

void Unravel(int64_t f, const std::vector<int64_t>& shape, std::vector<int64_t>* index) {
  index->assign(shape.size(), 0);
  for (size_t i = 0; i < shape.size(); ++i) {
    int64_t p = 1;
    for (size_t j = i + 1; j < shape.size(); ++j) p *= shape[j];
    // For f = 5 in shape [2 3], p is 3 and then 1, giving [1 2]. A zero dimension further right
    // makes p zero, and the test avoids dividing by it, leaving that index at 0.
    if (p != 0) {
      (*index)[i] = f / p;
      f %= p;
    }
  }
}

int64_t Tensor::Numel() const {
  int64_t n = 0;
  // An invalid or overflowing shape counts as 0 elements, so loops over Numel do nothing instead
  // of failing.
  if (!ElementCount(shape, &n).empty()) return 0;
  return n;
}

bool Tensor::IsContiguous() const {
  if (offset < 0) return false;
  // A positive offset still counts as contiguous, so callers that treat an element's number as its
  // position must test offset == 0 as well, as Contiguous and ToList do.
  return strides.size() == shape.size() && strides == ContiguousStrides(shape);
}

Status Tensor::Position(const std::vector<int64_t>& index, int64_t* pos) const {
  if (index.size() != shape.size()) {
    return "tensor index rank " + std::to_string(index.size()) + " does not match tensor rank " +
           std::to_string(shape.size());
  }
  int64_t p = offset;
  for (size_t i = 0; i < shape.size(); ++i) {
    int64_t ix = index[i];
    // A negative index counts from the end, once: in a dimension of 4, -1 becomes 3, while -5
    // becomes -1 and is refused.
    if (ix < 0) ix += shape[i];
    if (ix < 0 || ix >= shape[i]) return std::string(kErrOutOfBounds);
    int64_t step = 0;
    if (__builtin_mul_overflow(ix, strides[i], &step) || __builtin_add_overflow(p, step, &p)) {
      return std::string(kErrOutOfBounds);
    }
  }
  // An index may fit the shape and still miss the buffer, depending on strides and offset, so the
  // final position is checked against the storage. After a release storage_elements is 0 and each
  // position fails.
  if (p < 0 || p >= storage_elements) return std::string(kErrOutOfBounds);
  *pos = p;
  return {};
}

// Does no bounds check: pos must be from 0 to storage_elements - 1, which Value ensures through
// Position and ToList through its own tests.
Status Tensor::ReadAt(int64_t pos, Element* out) const {
  const uint8_t* p = storage.data() + pos * ItemSize(dtype);
  using K = Element::Kind;
  switch (dtype) {
    case DType::kBool:
      *out = Element::Bool(*p != 0);
      break;
    case DType::kInt8:
      *out = Element::Int(K::kI8, load<int8_t>(p));
      break;
    case DType::kInt16:
      *out = Element::Int(K::kI16, load<int16_t>(p));
      break;
    case DType::kInt32:
      *out = Element::Int(K::kI32, load<int32_t>(p));
      break;
    case DType::kInt64:
      *out = Element::Int(K::kI64, load<int64_t>(p));
      break;
    case DType::kUint8:
      *out = Element::Uint(K::kU8, *p);
      break;
    case DType::kUint16:
      *out = Element::Uint(K::kU16, load<uint16_t>(p));
      break;
    case DType::kUint32:
      *out = Element::Uint(K::kU32, load<uint32_t>(p));
      break;
    case DType::kUint64:
      *out = Element::Uint(K::kU64, load<uint64_t>(p));
      break;
    case DType::kFloat16:
      *out = Element::F32(static_cast<float>(Float16ToFloat64(load<uint16_t>(p))));
      break;
    case DType::kFloat32:
      *out = Element::F32(load<float>(p));
      break;
    case DType::kFloat64:
      *out = Element::F64(load<double>(p));
      break;
  }
  return {};
}

Status Tensor::Value(const std::vector<int64_t>& index, Element* out) const {
  int64_t pos = 0;
  Status st = Position(index, &pos);
  if (!st.empty()) return st;
  return ReadAt(pos, out);
}

Status Tensor::Set(const Element& v, const std::vector<int64_t>& index) {
  int64_t pos = 0;
  Status st = Position(index, &pos);
  if (!st.empty()) return st;
  for (size_t i = 0; i < shape.size(); ++i) {
    // With stride 0, all indices along the dimension share one stored element, so a write to one
    // would change the others. A dimension of size 1 has no others and may be written.
    if (strides[i] == 0 && shape[i] > 1) return "cannot write through a broadcast tensor view";
  }
  return SetElement(pos, v);
}

Status Tensor::SetElement(int64_t pos, const Element& v) {
  if (pos < 0 || pos >= storage_elements) return std::string(kErrOutOfBounds);
  if (!has_storage) return "cannot write to a released tensor";
  uint8_t* p = storage.data() + pos * ItemSize(dtype);
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  // This helper and the next also leave the converted number in i or u, which the store after them
  // reads, so the range test has to come first.
  auto signedInto = [&](int64_t lo, int64_t hi) {
    return NumericInt64(v, &i) && i >= lo && i <= hi;
  };
  auto unsignedInto = [&](uint64_t hi) { return NumericUint64(v, &u) && u <= hi; };
  switch (dtype) {
    case DType::kBool:
      if (v.kind == Element::Kind::kBool) {
        *p = v.b ? 1 : 0;
      } else if (NumericInt64(v, &i)) {
        *p = i != 0 ? 1 : 0;
      } else {
        return refuseKind(v, dtype);
      }
      return {};
    case DType::kInt8:
      if (!signedInto(-128, 127)) return refuseValue(v, dtype);
      store(p, static_cast<int8_t>(i));
      return {};
    case DType::kInt16:
      if (!signedInto(-32768, 32767)) return refuseValue(v, dtype);
      store(p, static_cast<int16_t>(i));
      return {};
    case DType::kInt32:
      if (!signedInto(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max())) {
        return refuseValue(v, dtype);
      }
      store(p, static_cast<int32_t>(i));
      return {};
    case DType::kInt64:
      if (!NumericInt64(v, &i)) return refuseKind(v, dtype);
      store(p, i);
      return {};
    case DType::kUint8:
      if (!unsignedInto(255)) return refuseValue(v, dtype);
      store(p, static_cast<uint8_t>(u));
      return {};
    case DType::kUint16:
      if (!unsignedInto(65535)) return refuseValue(v, dtype);
      store(p, static_cast<uint16_t>(u));
      return {};
    case DType::kUint32:
      if (!unsignedInto(4294967295u)) return refuseValue(v, dtype);
      store(p, static_cast<uint32_t>(u));
      return {};
    case DType::kUint64:
      if (!NumericUint64(v, &u)) return refuseKind(v, dtype);
      store(p, u);
      return {};
    case DType::kFloat16:
      NumericToFloat64(v, &f);
      store(p, Float16FromFloat64(f));
      return {};
    case DType::kFloat32:
      NumericToFloat64(v, &f);
      store(p, static_cast<float>(f));
      return {};
    case DType::kFloat64:
      NumericToFloat64(v, &f);
      store(p, f);
      return {};
  }
  return "unsupported tensor dtype " + runtime::QuoteString(DTypeName(dtype));
}

Status Tensor::Float64Values(std::vector<double>* out) const {
  out->clear();
  int64_t n = Numel();
  out->reserve(static_cast<size_t>(n));
  std::vector<int64_t> index;
  for (int64_t f = 0; f < n; ++f) {
    Unravel(f, shape, &index);
    Element e;
    Status st = Value(index, &e);
    if (!st.empty()) return st;
    double d = 0;
    NumericToFloat64(e, &d);
    out->push_back(d);
  }
  return {};
}

namespace internal {

// A buffer of `bytes` (cleared when `zero`), or false when the system cannot provide it.
bool Allocate(int64_t bytes, bool zero, Bytes* out) {
  try {
    // Swapping in a fresh vector, rather than resizing *out, normally leaves no spare capacity,
    // which Pool::Release requires before it keeps a buffer. If the allocation throws, *out is
    // unchanged.
    Bytes(static_cast<size_t>(bytes)).swap(*out);
    // Bytes does not initialise its elements, so clearing has to be done by hand.
    if (zero && bytes > 0) std::memset(out->data(), 0, static_cast<size_t>(bytes));
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

}  // namespace internal

namespace internal {

Status Measure(DType d, const std::vector<int64_t>& shape, int64_t* n, int64_t* bytes) {
  Status st = ElementCount(shape, n);
  if (!st.empty()) return st;
  return CheckedBytes(*n, ItemSize(d), bytes);
}

// Describes storage that the caller has already sized to n elements of d; nothing here checks it.
// Setting owned is what lets Pool::Release keep the buffer later.
void Lay(Tensor* t, DType d, const std::vector<int64_t>& shape, int64_t n) {
  t->dtype = d;
  t->shape = shape;
  t->strides = ContiguousStrides(shape);
  t->offset = 0;
  t->has_storage = true;
  t->storage_elements = n;
  t->owned = true;
}

}  // namespace internal

// Takes fresh cleared memory rather than a pooled buffer, yet the result is owned, so releasing it
// can feed the pool.
Status New(DType d, const std::vector<int64_t>& shape, TensorPtr* out) {
  int64_t n = 0;
  int64_t bytes = 0;
  Status st = internal::Measure(d, shape, &n, &bytes);
  if (!st.empty()) return st;
  auto t = std::make_unique<Tensor>();
  if (!internal::Allocate(bytes, true, &t->storage)) return std::string(kErrTooLarge);
  internal::Lay(t.get(), d, shape, n);
  *out = std::move(t);
  return {};
}

// The bytes are copied as they stand, in the machine's byte order and without checking values;
// ReadAt treats a non-zero bool byte as true.
Status FromBytes(DType d, const std::vector<int64_t>& shape, const std::vector<uint8_t>& data,
                 TensorPtr* out) {
  TensorPtr t;
  Status st = New(d, shape, &t);
  if (!st.empty()) return st;
  if (data.size() != t->storage.size()) {
    return "tensor byte length " + std::to_string(data.size()) +
           " does not match shape/dtype storage " + std::to_string(t->storage.size());
  }
  if (!data.empty()) std::memcpy(t->storage.data(), data.data(), data.size());
  *out = std::move(t);
  return {};
}

Status FromFloat64(const std::vector<int64_t>& shape, const std::vector<double>& values,
                   TensorPtr* out) {
  // The count is compared before any storage is taken (see FromList).
  int64_t n = 0;
  int64_t bytes = 0;
  Status st = internal::Measure(DType::kFloat64, shape, &n, &bytes);
  if (!st.empty()) return st;
  if (static_cast<int64_t>(values.size()) != n) {
    return "tensor value count " + std::to_string(values.size()) +
           " does not match shape element count " + std::to_string(n);
  }
  TensorPtr t;
  st = AcquireForOverwrite(DType::kFloat64, shape, &t);
  if (!st.empty()) return st;
  if (n > 0) std::memcpy(t->storage.data(), values.data(), values.size() * sizeof(double));
  *out = std::move(t);
  return {};
}

Status Contiguous(const Tensor* t, TensorPtr* out) {
  if (t == nullptr) return "cannot copy a nil tensor";
  // A null *out together with success tells the caller to go on using t, so any former value is
  // dropped first.
  out->reset();
  if (t->IsContiguous() && t->offset == 0) return {};
  TensorPtr c;
  Status st = Acquire(t->dtype, t->shape, &c);
  if (!st.empty()) return st;
  std::vector<int64_t> index;
  for (int64_t f = 0; f < c->storage_elements; ++f) {
    Unravel(f, t->shape, &index);
    Element e;
    // Value follows the strides and offset of t, while f is directly the position in c, because a
    // fresh tensor is compact. A failure on either side gives the new buffer back.
    st = t->Value(index, &e);
    if (st.empty()) st = c->SetElement(f, e);
    if (!st.empty()) {
      Release(c.get());
      return st;
    }
  }
  *out = std::move(c);
  return {};
}

}  // namespace vorn::tensor
