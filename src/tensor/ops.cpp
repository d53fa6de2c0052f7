// Element-wise arithmetic with broadcasting and promotion, sums, the rank-2 product,
// and flat lists. The general routines walk every element through the index path;
// kernels.cpp holds typed loops that give the same bits where they apply.
#include <cmath>
#include <limits>

#include "tensor/kernels.h"
#include "tensor/tensor.h"

namespace vorn::tensor {

namespace {

constexpr DType kSignedByWidth[] = {DType::kInt16, DType::kInt32, DType::kInt64};

}  // namespace

// The tests run in order of precedence and rely on that order: floats are settled first, then bool
// gives way to the other dtype, and only integers reach the signedness tests.
DType PromoteDType(DType a, DType b) {
  if (a == b) return a;
  if (a == DType::kFloat64 || b == DType::kFloat64) return DType::kFloat64;
  auto wide = [](DType d) {
    return d == DType::kInt32 || d == DType::kInt64 || d == DType::kUint32 || d == DType::kUint64;
  };
  // A float32 has a 24-bit significand, so 32-bit and 64-bit integers move the result up to
  // float64, while bool, float16 and the smaller integers stay in float32.
  if (a == DType::kFloat32 || b == DType::kFloat32) {
    DType other = a == DType::kFloat32 ? b : a;
    return wide(other) ? DType::kFloat64 : DType::kFloat32;
  }
  if (a == DType::kFloat16 || b == DType::kFloat16) {
    DType other = a == DType::kFloat16 ? b : a;
    if (other == DType::kInt16 || other == DType::kUint16) return DType::kFloat32;
    return wide(other) ? DType::kFloat64 : DType::kFloat16;
  }
  if (a == DType::kBool) return b;
  if (b == DType::kBool) return a;
  if (IsSigned(a) == IsSigned(b)) return BitWidth(a) >= BitWidth(b) ? a : b;
  DType s = IsSigned(a) ? a : b;
  DType u = IsSigned(a) ? b : a;
  // An unsigned dtype needs a signed one of twice its width to hold its full range. int8 with
  // uint8 needs max(8, 16) = 16 and gives int16; int64 with uint64 needs 128, which no entry has,
  // so the loop ends and float64 is returned.
  int need = std::max(BitWidth(s), 2 * BitWidth(u));
  for (DType d : kSignedByWidth) {
    if (BitWidth(d) >= need) return d;
  }
  return DType::kFloat64;
}

Status BroadcastShape(const std::vector<int64_t>& a, const std::vector<int64_t>& b,
                      std::vector<int64_t>* out) {
  size_t r = std::max(a.size(), b.size());
  std::vector<int64_t> res(r);
  for (size_t i = 0; i < r; ++i) {
    // Shapes are aligned at their last dimension, and the shorter one counts as having leading
    // ones. With a = [3 1] and b = [4], position 0 compares 3 with 1 and position 1 compares 1
    // with 4, giving [3 4]. A zero dimension pairs only with 0 or 1, and gives 0.
    int64_t x = i < r - a.size() ? 1 : a[i - (r - a.size())];
    int64_t y = i < r - b.size() ? 1 : b[i - (r - b.size())];
    if (x == y) {
      res[i] = x;
    } else if (x == 1) {
      res[i] = y;
    } else if (y == 1) {
      res[i] = x;
    } else {
      return "operands could not be broadcast together: " + FormatShape(a) + " vs " +
             FormatShape(b);
    }
  }
  *out = std::move(res);
  return {};
}

namespace internal {

// Keeps the low bits that fit the dtype and reads them with its signedness, so 200 becomes -56 in
// int8 and 300 becomes 44. Bool tests the whole word instead, so 256 is true.
Element WrapTo(uint64_t bits, DType d) {
  using K = Element::Kind;
  switch (d) {
    case DType::kBool:
      return Element::Bool(bits != 0);
    case DType::kInt8:
      return Element::Int(K::kI8, static_cast<int8_t>(bits));
    case DType::kInt16:
      return Element::Int(K::kI16, static_cast<int16_t>(bits));
    case DType::kInt32:
      return Element::Int(K::kI32, static_cast<int32_t>(bits));
    case DType::kUint8:
      return Element::Uint(K::kU8, static_cast<uint8_t>(bits));
    case DType::kUint16:
      return Element::Uint(K::kU16, static_cast<uint16_t>(bits));
    case DType::kUint32:
      return Element::Uint(K::kU32, static_cast<uint32_t>(bits));
    case DType::kUint64:
      return Element::Uint(K::kU64, bits);
    default:
      return Element::Int(K::kI64, static_cast<int64_t>(bits));
  }
}

// Returns false to decline, leaving *res untouched, and binaryGeneral then takes the float path.
// Both operands are copied into x and y before *res is written, so res may point at a or b, as the
// accumulators in Sum and matmulGeneral do.
bool ExactIntegerBinary(const Element& a, const Element& b, DType out, BinOp op, Element* res) {
  if (IsFloat(out) || op == BinOp::kDiv) return false;
  uint64_t x = 0;
  uint64_t y = 0;
  if (out == DType::kUint64) {
    if (!NumericUint64(a, &x) || !NumericUint64(b, &y)) return false;
  } else {
    int64_t sx = 0;
    int64_t sy = 0;
    if (!NumericInt64(a, &sx) || !NumericInt64(b, &sy)) return false;
    x = static_cast<uint64_t>(sx);
    y = static_cast<uint64_t>(sy);
  }
  // Unsigned arithmetic wraps on overflow where signed overflow would be undefined, and the low
  // bits come out the same. int8 100 + 100 gives 200 here, which WrapTo turns into -56.
  uint64_t r = op == BinOp::kAdd ? x + y : op == BinOp::kSub ? x - y : x * y;
  *res = WrapTo(r, out);
  return true;
}

// Integer division in integer arithmetic, so 64-bit operands keep every digit. A zero
// divisor declines: the float path gives the infinities' and NaN's conversions.
bool ExactIntegerDivide(const Element& a, const Element& b, DType out, Element* res) {
  if (IsFloat(out) || out == DType::kBool) return false;
  if (out == DType::kUint64) {
    uint64_t x = 0;
    uint64_t y = 0;
    if (!NumericUint64(a, &x) || !NumericUint64(b, &y) || y == 0) return false;
    *res = WrapTo(x / y, out);
    return true;
  }
  int64_t x = 0;
  int64_t y = 0;
  if (!NumericInt64(a, &x) || !NumericInt64(b, &y) || y == 0) return false;
  // The smallest int64 divided by -1 does not fit in int64 and would be undefined, so that divisor
  // uses an unsigned negation, which wraps back to the smallest value. Other quotients truncate
  // toward zero: -7 / 2 is -3.
  uint64_t q = y == -1 ? uint64_t{0} - static_cast<uint64_t>(x) : static_cast<uint64_t>(x / y);
  *res = WrapTo(q, out);
  return true;
}

int64_t TruncToInt64(double r) {
  if (std::isnan(r)) return 0;
  // The constant is 2^63, since the largest int64 has no exact double. The upper test includes it,
  // while -2^63 does fit in int64, so the lower test is strict.
  if (r >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (r < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

Element CastToDType(double r, DType d) {
  switch (d) {
    case DType::kBool:
      return Element::Bool(r != 0 || std::isnan(r));
    case DType::kInt8:
    case DType::kInt16:
    case DType::kInt32:
    case DType::kInt64:
      // Saturates at 64 bits first and wraps to the width second, so positive infinity in int32 is
      // the low half of the largest int64, which is -1. That is what 5 / 0 gives in int32; 0 / 0
      // is NaN and gives 0.
      return WrapTo(static_cast<uint64_t>(TruncToInt64(r)), d);
    case DType::kUint8:
    case DType::kUint16:
    case DType::kUint32:
    case DType::kUint64:
      return WrapTo(r < 0 ? 0 : static_cast<uint64_t>(TruncToInt64(std::floor(r))), d);
    case DType::kFloat16:
      return Element::F32(static_cast<float>(Float16ToFloat64(Float16FromFloat64(r))));
    case DType::kFloat32:
      return Element::F32(static_cast<float>(r));
    case DType::kFloat64:
      return Element::F64(r);
  }
  return Element::F64(r);
}

double FloatOp(double x, double y, BinOp op) {
  switch (op) {
    case BinOp::kAdd:
      return x + y;
    case BinOp::kSub:
      return x - y;
    case BinOp::kMul:
      return x * y;
    case BinOp::kDiv:
      return x / y;
  }
  return 0;
}

}  // namespace internal

namespace {

using internal::CastToDType;

double asFloat64(const Element& e) {
  double d = 0;
  return NumericToFloat64(e, &d) ? d : std::nan("");
}

// The element of `t` at output index `out` of an output of rank `outShape.size()`.
Status broadcastValue(const Tensor& t, const std::vector<int64_t>& out, std::vector<int64_t>* idx,
                      Element* e) {
  size_t r = t.shape.size();
  size_t base = out.size() - r;
  idx->assign(r, 0);
  // A dimension of size 1 is pinned to 0, so its one element is repeated, and base skips the
  // leading output dimensions that t lacks. For output index [2 3], shape [5 1] reads [2 0] and
  // shape [4] reads [3].
  for (size_t i = 0; i < r; ++i) (*idx)[i] = t.shape[i] == 1 ? 0 : out[base + i];
  return t.Value(*idx, e);
}

// Walks the output in row-major order and uses f as the storage position too, so out must be
// compact with offset 0, as a tensor fresh from the pool is.
Status binaryGeneral(const Tensor& a, const Tensor& b, BinOp op, Tensor* out) {
  std::vector<int64_t> index;
  std::vector<int64_t> ia;
  std::vector<int64_t> ib;
  int64_t n = out->storage_elements;
  for (int64_t f = 0; f < n; ++f) {
    Unravel(f, out->shape, &index);
    Element x;
    Element y;
    Status st = broadcastValue(a, index, &ia, &x);
    if (st.empty()) st = broadcastValue(b, index, &ib, &y);
    if (!st.empty()) return st;
    Element r;
    bool exact = op == BinOp::kDiv ? internal::ExactIntegerDivide(x, y, out->dtype, &r)
                                   : internal::ExactIntegerBinary(x, y, out->dtype, op, &r);
    if (!exact) r = CastToDType(internal::FloatOp(asFloat64(x), asFloat64(y), op), out->dtype);
    st = out->SetElement(f, r);
    if (!st.empty()) return st;
  }
  return {};
}

}  // namespace

Status Binary(const Tensor* a, const Tensor* b, BinOp op, TensorPtr* out, Path path) {
  if (a == nullptr || b == nullptr) return "binary tensor op requires two tensors";
  std::vector<int64_t> shape;
  Status st = BroadcastShape(a->shape, b->shape, &shape);
  if (!st.empty()) return st;
  // Every element of the output is written below, or the output goes back unread.
  TensorPtr o;
  st = AcquireForOverwrite(PromoteDType(a->dtype, b->dtype), shape, &o);
  if (!st.empty()) return st;
  // A false from BinaryFast means it declined, and binaryGeneral then writes the whole output, so
  // nothing the fast loop may have left behind survives.
  if (path == Path::kGeneral || !internal::BinaryFast(*a, *b, op, o.get())) {
    st = binaryGeneral(*a, *b, op, o.get());
    if (!st.empty()) {
      Release(o.get());
      return st;
    }
  }
  *out = std::move(o);
  return {};
}

Status Add(const Tensor* a, const Tensor* b, TensorPtr* out) {
  return Binary(a, b, BinOp::kAdd, out);
}
Status Sub(const Tensor* a, const Tensor* b, TensorPtr* out) {
  return Binary(a, b, BinOp::kSub, out);
}
Status Mul(const Tensor* a, const Tensor* b, TensorPtr* out) {
  return Binary(a, b, BinOp::kMul, out);
}
Status Div(const Tensor* a, const Tensor* b, TensorPtr* out) {
  return Binary(a, b, BinOp::kDiv, out);
}

// The result has rank 0. Floats add up in float64 and return it, bool returns an int64 count of
// the true elements, and integers keep their own dtype and wrap, so uint8 200 + 100 is 44.
Status Sum(const Tensor* t, TensorPtr* out, Path path) {
  if (t == nullptr) return "cannot sum a nil tensor";
  if (IsFloat(t->dtype)) {
    double total = 0;
    if (path == Path::kGeneral || !internal::SumFloatFast(*t, &total)) {
      std::vector<double> values;
      Status st = t->Float64Values(&values);
      if (!st.empty()) return st;
      // Starts over from zero whatever a declined fast path left in total. Float addition depends
      // on order, so adding in another order than row-major could change the last bits.
      total = 0;
      for (double v : values) total += v;
    }
    return FromFloat64({}, {total}, out);
  }
  if (t->dtype == DType::kBool) {
    int64_t count = 0;
    if (path == Path::kGeneral || !internal::CountTrueFast(*t, &count)) {
      std::vector<Element> values;
      Status st = ToList(t, &values);
      if (!st.empty()) return st;
      count = 0;
      for (const Element& e : values) count += e.b ? 1 : 0;
    }
    return FromList(DType::kInt64, {}, {Element::Int(Element::Kind::kI64, count)}, out);
  }
  Element acc = internal::WrapTo(0, t->dtype);
  uint64_t bits = 0;
  if (path != Path::kGeneral && internal::SumIntFast(*t, &bits)) {
    // Wrapping once at the end equals wrapping after each addition, as the loop below does,
    // because the low bits of a sum depend only on the low bits of its terms.
    acc = internal::WrapTo(bits, t->dtype);
  } else {
    std::vector<Element> values;
    Status st = ToList(t, &values);
    if (!st.empty()) return st;
    for (const Element& e : values) {
      if (!internal::ExactIntegerBinary(acc, e, t->dtype, BinOp::kAdd, &acc)) {
        return "integer sum cannot represent dtype " + std::string(DTypeName(t->dtype));
      }
    }
  }
  return FromList(t->dtype, {}, {acc}, out);
}

namespace {

Status matmulGeneral(const Tensor& a, const Tensor& b, Tensor* o) {
  int64_t m = o->shape[0];
  int64_t n = o->shape[1];
  int64_t k = a.shape[1];
  // Bool products are accumulated as floats, and CastToDType then makes a cell true when its total
  // is not zero.
  bool floatPath = IsFloat(o->dtype) || o->dtype == DType::kBool;
  for (int64_t i = 0; i < m; ++i) {
    for (int64_t j = 0; j < n; ++j) {
      Element r;
      if (floatPath) {
        double acc = 0;
        for (int64_t t = 0; t < k; ++t) {
          Element x;
          Element y;
          Status st = a.Value({i, t}, &x);
          if (st.empty()) st = b.Value({t, j}, &y);
          if (!st.empty()) return st;
          // fma rounds once per step instead of once for the product and again for the sum, so a
          // loop that must match these bits has to fuse too and keep the order of t. The total is
          // narrowed to the output dtype once per cell.
          acc = std::fma(asFloat64(x), asFloat64(y), acc);
        }
        r = CastToDType(acc, o->dtype);
      } else {
        r = internal::WrapTo(0, o->dtype);
        for (int64_t t = 0; t < k; ++t) {
          Element x;
          Element y;
          Status st = a.Value({i, t}, &x);
          if (st.empty()) st = b.Value({t, j}, &y);
          if (!st.empty()) return st;
          Element p;
          if (!internal::ExactIntegerBinary(x, y, o->dtype, BinOp::kMul, &p)) {
            return "integer matmul cannot represent operand dtype " +
                   std::string(DTypeName(o->dtype));
          }
          if (!internal::ExactIntegerBinary(r, p, o->dtype, BinOp::kAdd, &r)) {
            return "integer matmul cannot represent result dtype " +
                   std::string(DTypeName(o->dtype));
          }
        }
      }
      Status st = o->Set(r, {i, j});
      if (!st.empty()) return st;
    }
  }
  return {};
}

}  // namespace

Status MatMul(const Tensor* a, const Tensor* b, TensorPtr* out, Path path) {
  if (a == nullptr || b == nullptr) return "matmul requires two tensors";
  if (a->shape.size() != 2 || b->shape.size() != 2)
    return "matmul currently requires rank-2 tensors";
  if (a->shape[1] != b->shape[0]) {
    return "matmul inner dimensions do not match: " + std::to_string(a->shape[1]) + " vs " +
           std::to_string(b->shape[0]);
  }
  TensorPtr ca;
  TensorPtr cb;
  Status st = Contiguous(a, &ca);
  if (!st.empty()) return st;
  st = Contiguous(b, &cb);
  if (!st.empty()) {
    Release(ca.get());
    return st;
  }
  const Tensor* ua = ca ? ca.get() : a;
  const Tensor* ub = cb ? cb.get() : b;
  TensorPtr o;
  st = Acquire(PromoteDType(a->dtype, b->dtype), {a->shape[0], b->shape[1]}, &o);
  if (st.empty()) {
    // MatMulFast can take the job and still fail, which it reports through st; a false return
    // means it declined, and matmulGeneral sets st instead.
    if (path == Path::kGeneral || !internal::MatMulFast(*ua, *ub, o.get(), &st)) {
      st = matmulGeneral(*ua, *ub, o.get());
    }
    if (!st.empty()) Release(o.get());
  }
  // Reached after success and failure alike, so the temporary copies go back to the pool either
  // way. Release ignores the null pointers of inputs that were already compact and not copied.
  Release(ca.get());
  Release(cb.get());
  if (!st.empty()) return st;
  *out = std::move(o);
  return {};
}

namespace internal {
Status Measure(DType d, const std::vector<int64_t>& shape, int64_t* n, int64_t* bytes);
}  // namespace internal

Status FromList(DType d, const std::vector<int64_t>& shape, const std::vector<Element>& values,
                TensorPtr* out) {
  // The count is compared before any storage is taken, so a huge shape with few values
  // fails at once instead of first allocating and clearing its buffer.
  int64_t n = 0;
  int64_t bytes = 0;
  Status st = internal::Measure(d, shape, &n, &bytes);
  if (!st.empty()) return st;
  if (static_cast<int64_t>(values.size()) != n) {
    return "tensor value count " + std::to_string(values.size()) +
           " does not match shape element count " + std::to_string(n);
  }
  TensorPtr t;
  st = AcquireForOverwrite(d, shape, &t);
  if (!st.empty()) return st;
  for (size_t i = 0; i < values.size(); ++i) {
    // SetElement refuses a value outside the dtype's range instead of wrapping it, so 300 in a
    // uint8 list fails the call and the half-filled buffer is released.
    st = t->SetElement(static_cast<int64_t>(i), values[i]);
    if (!st.empty()) {
      Release(t.get());
      return st;
    }
  }
  *out = std::move(t);
  return {};
}

Status ToList(const Tensor* t, std::vector<Element>* out) {
  if (t == nullptr) return "cannot materialize a nil tensor";
  out->clear();
  int64_t n = t->Numel();
  // Here an element's row-major number is also its storage position and n matches the buffer, so
  // ReadAt, which does no bounds check, can be called directly.
  if (t->IsContiguous() && t->offset == 0 && t->has_storage && n == t->storage_elements) {
    out->resize(static_cast<size_t>(n));
    for (int64_t f = 0; f < n; ++f) t->ReadAt(f, &(*out)[static_cast<size_t>(f)]);
    return {};
  }
  // Views and released tensors take the checked path. A released tensor has an empty shape, which
  // counts as one element, but no storage, so Value reports it as out of bounds.
  std::vector<int64_t> index;
  out->reserve(static_cast<size_t>(n));
  for (int64_t f = 0; f < n; ++f) {
    Unravel(f, t->shape, &index);
    Element e;
    Status st = t->Value(index, &e);
    if (!st.empty()) return st;
    out->push_back(e);
  }
  return {};
}

}  // namespace vorn::tensor
