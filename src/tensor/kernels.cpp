// Typed loops: the same element order and the same conversions as the general index
// path, so every result is bit-identical to it. Contiguous and stride-0 inner loops
// vectorise; the matrix product runs i-t-j so each output keeps one sequential chain
// of fused multiply-adds in t, vectorised across j.
#include "tensor/kernels.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "runtime/cpu_features.h"

namespace vorn::tensor::internal {

namespace {

// The low bits of the signed 64-bit pattern `v` as storage type S.
template <typename S>
S lowBits(uint64_t v) {
  // For int8_t, 0x7FFFFFFFFFFFFFFF gives -1 and 2^63 gives 0.
  return static_cast<S>(v);
}

// Integer arithmetic that wraps to the width of S. The work is done in unsigned types because
// signed overflow is undefined: int8 100 + 100 becomes 200 and is stored as -56. W is at least 32
// bits wide, since uint16_t operands would promote to int and 65535 * 65535 would overflow it.
template <typename S>
struct IntOps {
  using U = std::make_unsigned_t<S>;
  using W = std::conditional_t<(sizeof(S) < 4), uint32_t, U>;
  static S add(S a, S b) { return static_cast<S>(static_cast<U>(W(U(a)) + W(U(b)))); }
  static S sub(S a, S b) { return static_cast<S>(static_cast<U>(W(U(a)) - W(U(b)))); }
  static S mul(S a, S b) { return static_cast<S>(static_cast<U>(W(U(a)) * W(U(b)))); }
  static S div(S a, S b) {
    // Division by zero must not reach the hardware. 0 / 0 gives 0; otherwise the result is the
    // int64 limit on the dividend's side, cut to the width of S. So int8 5 / 0 is -1, -5 / 0 is 0,
    // and uint8 5 / 0 is 255.
    if (b == 0) {
      if (a == 0) return 0;
      if constexpr (std::is_signed_v<S>) {
        return a > 0 ? lowBits<S>(uint64_t{0x7FFFFFFFFFFFFFFF}) : lowBits<S>(uint64_t{1} << 63);
      } else {
        return lowBits<S>(uint64_t{0x7FFFFFFFFFFFFFFF});
      }
    }
    if constexpr (std::is_signed_v<S>) {
      // The minimum divided by -1 overflows and can trap, so the negation is done in unsigned
      // arithmetic, where the minimum maps to itself.
      if (b == -1) return static_cast<S>(static_cast<U>(U(0) - U(a)));
    }
    return static_cast<S>(a / b);
  }
};

// Any nonzero byte counts as true and results are 0 or 1. Addition is or, subtraction is xor and
// multiplication is and. Division is false only for 0 / 1, as both 1 / 0 and 0 / 0 give true.
struct BoolOps {
  static uint8_t add(uint8_t a, uint8_t b) { return (a != 0) | (b != 0); }
  static uint8_t sub(uint8_t a, uint8_t b) { return (a != 0) != (b != 0); }
  static uint8_t mul(uint8_t a, uint8_t b) { return (a != 0) & (b != 0); }
  static uint8_t div(uint8_t a, uint8_t b) { return (a != 0) | (b == 0); }
};

struct F64Ops {
  static double add(double a, double b) { return a + b; }
  static double sub(double a, double b) { return a - b; }
  static double mul(double a, double b) { return a * b; }
  static double div(double a, double b) { return a / b; }
};

// Each operation runs in double and is rounded to float once at the end.
struct F32Ops {
  static float add(float a, float b) { return static_cast<float>(double(a) + double(b)); }
  static float sub(float a, float b) { return static_cast<float>(double(a) - double(b)); }
  static float mul(float a, float b) { return static_cast<float>(double(a) * double(b)); }
  static float div(float a, float b) { return static_cast<float>(double(a) / double(b)); }
};

// The uint16_t operands are float16 bit patterns, not integers, so each is widened to double and
// the result packed again.
struct F16Ops {
  static uint16_t f(double r) { return Float16FromFloat64(r); }
  static double w(uint16_t h) { return Float16ToFloat64(h); }
  static uint16_t add(uint16_t a, uint16_t b) { return f(w(a) + w(b)); }
  static uint16_t sub(uint16_t a, uint16_t b) { return f(w(a) - w(b)); }
  static uint16_t mul(uint16_t a, uint16_t b) { return f(w(a) * w(b)); }
  static uint16_t div(uint16_t a, uint16_t b) { return f(w(a) / w(b)); }
};

// Per-operand strides over the output's dimensions (0 where the operand broadcasts),
// after checking that every reachable position lies inside the storage.
bool alignStrides(const Tensor& t, const std::vector<int64_t>& outShape, std::vector<int64_t>* st) {
  if (!t.has_storage || t.strides.size() != t.shape.size()) return false;
  // Shapes align at their last dimension: {3} against an output of {2, 3} has base 1, leaving
  // stride 0 in front. The operand's rank must not exceed the output's, or this subtraction wraps.
  size_t base = outShape.size() - t.shape.size();
  st->assign(outShape.size(), 0);
  // The lowest and highest positions the strides can reach. Negative strides pull lo down, and 128
  // bits keep size times stride from overflowing.
  __int128 lo = t.offset;
  __int128 hi = t.offset;
  for (size_t i = 0; i < t.shape.size(); ++i) {
    // A size-1 dimension keeps stride 0, so its single element repeats along the output.
    if (t.shape[i] == 1) continue;
    (*st)[base + i] = t.strides[i];
    __int128 span = static_cast<__int128>(t.shape[i] - 1) * t.strides[i];
    if (span < 0)
      lo += span;
    else
      hi += span;
  }
  return lo >= 0 && hi < t.storage_elements;
}

// One inner row. F is a template argument, so it can be inlined and the unit-stride and
// repeated-operand loops can vectorise. __restrict promises that the output overlaps neither
// input.
template <typename S, S (*F)(S, S)>
void run(const S* __restrict a, const S* __restrict b, S* __restrict o, int64_t n, int64_t sa,
         int64_t sb) {
  if (sa == 1 && sb == 1) {
    for (int64_t j = 0; j < n; ++j) o[j] = F(a[j], b[j]);
  } else if (sa == 0 && sb == 1) {
    const S x = a[0];
    for (int64_t j = 0; j < n; ++j) o[j] = F(x, b[j]);
  } else if (sa == 1 && sb == 0) {
    const S y = b[0];
    for (int64_t j = 0; j < n; ++j) o[j] = F(a[j], y);
  } else {
    // Covers what remains: larger or negative strides, and both operands repeated.
    for (int64_t j = 0; j < n; ++j) o[j] = F(a[j * sa], b[j * sb]);
  }
}

// Applies F over the whole output, one innermost row per step. The output is written densely from
// its first element, so its storage must be row-major without an offset and storage_elements must
// equal the product of its shape.
template <typename S, S (*F)(S, S)>
void walk(const Tensor& a, const Tensor& b, const std::vector<int64_t>& sa,
          const std::vector<int64_t>& sb, Tensor* out) {
  const S* pa = reinterpret_cast<const S*>(a.storage.data());
  const S* pb = reinterpret_cast<const S*>(b.storage.data());
  S* po = reinterpret_cast<S*>(out->storage.data());
  const std::vector<int64_t>& shape = out->shape;
  int64_t total = out->storage_elements;
  if (total == 0) return;
  size_t r = shape.size();
  // A rank-0 output has no inner dimension to take, so its single element is computed here.
  if (r == 0) {
    po[0] = F(pa[a.offset], pb[b.offset]);
    return;
  }
  int64_t inner = shape[r - 1];
  std::vector<int64_t> idx(r, 0);
  int64_t offA = a.offset;
  int64_t offB = b.offset;
  for (int64_t done = 0; done < total; done += inner) {
    run<S, F>(pa + offA, pb + offB, po + done, inner, sa[r - 1], sb[r - 1]);
    // Advances the outer dimensions like an odometer, starting next to the innermost. With shape
    // {2, 2, 3} and strides {6, 3, 1}, the row offsets are 0, 3, 6, 9: after the second row,
    // dimension 1 rewinds by 6 and dimension 0 adds 6.
    for (size_t d = r - 1; d-- > 0;) {
      ++idx[d];
      offA += sa[d];
      offB += sb[d];
      if (idx[d] < shape[d]) break;
      offA -= sa[d] * shape[d];
      offB -= sb[d] * shape[d];
      idx[d] = 0;
    }
  }
}

// The operation is chosen once, outside the loops, so each one gets its own instance of walk.
template <typename S, typename Ops>
void dispatchOp(const Tensor& a, const Tensor& b, BinOp op, const std::vector<int64_t>& sa,
                const std::vector<int64_t>& sb, Tensor* out) {
  switch (op) {
    case BinOp::kAdd:
      return walk<S, Ops::add>(a, b, sa, sb, out);
    case BinOp::kSub:
      return walk<S, Ops::sub>(a, b, sa, sb, out);
    case BinOp::kMul:
      return walk<S, Ops::mul>(a, b, sa, sb, out);
    case BinOp::kDiv:
      return walk<S, Ops::div>(a, b, sa, sb, out);
  }
}

template <typename S>
const S* typed(const Tensor& t) {
  return reinterpret_cast<const S*>(t.storage.data());
}

// True when element i sits at storage index i and the tensor covers its whole storage. Loops that
// run straight over storage_elements depend on this.
bool compact(const Tensor& t) {
  return t.has_storage && t.offset == 0 && t.IsContiguous() && t.Numel() == t.storage_elements;
}

// Signed elements are sign-extended before adding, so the total is right modulo 2^64 for both
// signs: int8 -1 and 2 sum to 1.
template <typename S>
uint64_t sumInts(const Tensor& t) {
  const S* p = typed<S>(t);
  uint64_t acc = 0;
  for (int64_t i = 0; i < t.storage_elements; ++i) acc += static_cast<uint64_t>(p[i]);
  return acc;
}

// Each element of a compact operand as the float the general path computes with.
void toDoubles(const Tensor& t, std::vector<double>* out) {
  int64_t n = t.storage_elements;
  out->resize(static_cast<size_t>(n));
  if (t.dtype == DType::kFloat64) {
    // An empty tensor may have null data pointers, which memcpy must not be given even for zero
    // bytes.
    if (n > 0) std::memcpy(out->data(), t.storage.data(), static_cast<size_t>(n) * 8);
    return;
  }
  for (int64_t i = 0; i < n; ++i) {
    Element e;
    t.ReadAt(i, &e);
    NumericToFloat64(e, &(*out)[static_cast<size_t>(i)]);
  }
}

// Rows of the product, four at a time so each row of b is read once per four rows of a.
// Inlined into a copy built for FMA hardware and a plain one (where `std::fma` is a
// library call, slower but the same bits).
__attribute__((always_inline)) inline void fmaRows(const double* a, const double* b, double* c,
                                                   int64_t m, int64_t k, int64_t n) {
  // The products are added to what c already holds, so c must start zeroed.
  int64_t i = 0;
  for (; i + 4 <= m; i += 4) {
    double* __restrict c0 = c + i * n;
    double* __restrict c1 = c0 + n;
    double* __restrict c2 = c1 + n;
    double* __restrict c3 = c2 + n;
    // For each output element t still runs from 0 to k - 1 in order, so taking four rows together
    // gives the same bits as taking them singly.
    for (int64_t t = 0; t < k; ++t) {
      const double* __restrict bt = b + t * n;
      const double x0 = a[i * k + t];
      const double x1 = a[(i + 1) * k + t];
      const double x2 = a[(i + 2) * k + t];
      const double x3 = a[(i + 3) * k + t];
      for (int64_t j = 0; j < n; ++j) {
        const double y = bt[j];
        c0[j] = std::fma(x0, y, c0[j]);
        c1[j] = std::fma(x1, y, c1[j]);
        c2[j] = std::fma(x2, y, c2[j]);
        c3[j] = std::fma(x3, y, c3[j]);
      }
    }
  }
  // The rows left when m is not a multiple of 4: for m = 6, rows 0 to 3 go above and rows 4 and 5
  // here.
  for (; i < m; ++i) {
    double* __restrict ci = c + i * n;
    for (int64_t t = 0; t < k; ++t) {
      const double* __restrict bt = b + t * n;
      const double x = a[i * k + t];
      for (int64_t j = 0; j < n; ++j) ci[j] = std::fma(x, bt[j], ci[j]);
    }
  }
}

// The target attribute lets the inlined loops use FMA instructions, so this may run only on a CPU
// that has them; fmaProduct checks first.
__attribute__((target("fma"))) void fmaProductFma(const double* a, const double* b, double* c,
                                                  int64_t m, int64_t k, int64_t n) {
  fmaRows(a, b, c, m, k, n);
}

void fmaProductPlain(const double* a, const double* b, double* c, int64_t m, int64_t k, int64_t n) {
  fmaRows(a, b, c, m, k, n);
}

// Chosen at run time without an ifunc resolver, which sanitizer builds cannot run
// before their own start-up.
void fmaProduct(const double* a, const double* b, double* c, int64_t m, int64_t k, int64_t n) {
  // A function-local static, so the CPU is queried once, on the first call, even with several
  // threads.
  static const bool kHasFma = runtime::CpuHasFma();
  if (kHasFma) {
    fmaProductFma(a, b, c, m, k, n);
  } else {
    fmaProductPlain(a, b, c, m, k, n);
  }
}

}  // namespace

// Handles operands that already share the output's dtype. Every refusal comes before the first
// write, so the caller can still take the general path with the output unchanged.
bool BinaryFast(const Tensor& a, const Tensor& b, BinOp op, Tensor* out) {
  if (a.dtype != b.dtype || a.dtype != out->dtype) return false;
  std::vector<int64_t> sa;
  std::vector<int64_t> sb;
  if (!alignStrides(a, out->shape, &sa) || !alignStrides(b, out->shape, &sb)) return false;
  switch (out->dtype) {
    case DType::kBool:
      // Bool and float16 are stored as integers, so the Ops type, not the storage type, gives them
      // their arithmetic.
      dispatchOp<uint8_t, BoolOps>(a, b, op, sa, sb, out);
      break;
    case DType::kInt8:
      dispatchOp<int8_t, IntOps<int8_t>>(a, b, op, sa, sb, out);
      break;
    case DType::kInt16:
      dispatchOp<int16_t, IntOps<int16_t>>(a, b, op, sa, sb, out);
      break;
    case DType::kInt32:
      dispatchOp<int32_t, IntOps<int32_t>>(a, b, op, sa, sb, out);
      break;
    case DType::kInt64:
      dispatchOp<int64_t, IntOps<int64_t>>(a, b, op, sa, sb, out);
      break;
    case DType::kUint8:
      dispatchOp<uint8_t, IntOps<uint8_t>>(a, b, op, sa, sb, out);
      break;
    case DType::kUint16:
      dispatchOp<uint16_t, IntOps<uint16_t>>(a, b, op, sa, sb, out);
      break;
    case DType::kUint32:
      dispatchOp<uint32_t, IntOps<uint32_t>>(a, b, op, sa, sb, out);
      break;
    case DType::kUint64:
      dispatchOp<uint64_t, IntOps<uint64_t>>(a, b, op, sa, sb, out);
      break;
    case DType::kFloat16:
      dispatchOp<uint16_t, F16Ops>(a, b, op, sa, sb, out);
      break;
    case DType::kFloat32:
      dispatchOp<float, F32Ops>(a, b, op, sa, sb, out);
      break;
    case DType::kFloat64:
      dispatchOp<double, F64Ops>(a, b, op, sa, sb, out);
      break;
  }
  return true;
}

// Adds in storage order with a double accumulator. Splitting or reordering the loop would change
// the rounding and so the result; an empty tensor gives 0.
bool SumFloatFast(const Tensor& t, double* total) {
  if (!compact(t)) return false;
  double acc = 0;
  int64_t n = t.storage_elements;
  if (t.dtype == DType::kFloat64) {
    const double* p = typed<double>(t);
    for (int64_t i = 0; i < n; ++i) acc += p[i];
  } else if (t.dtype == DType::kFloat32) {
    const float* p = typed<float>(t);
    for (int64_t i = 0; i < n; ++i) acc += static_cast<double>(p[i]);
  } else {
    // Whatever is not float64 or float32 is read as float16, so the caller must pass a float
    // dtype.
    const uint16_t* p = typed<uint16_t>(t);
    for (int64_t i = 0; i < n; ++i) acc += Float16ToFloat64(p[i]);
  }
  *total = acc;
  return true;
}

// Gives the wrapped 64-bit pattern, which the caller reads as signed or unsigned. Bool and float
// dtypes are refused.
bool SumIntFast(const Tensor& t, uint64_t* bits) {
  if (!compact(t)) return false;
  switch (t.dtype) {
    case DType::kInt8:
      *bits = sumInts<int8_t>(t);
      return true;
    case DType::kInt16:
      *bits = sumInts<int16_t>(t);
      return true;
    case DType::kInt32:
      *bits = sumInts<int32_t>(t);
      return true;
    case DType::kInt64:
      *bits = sumInts<int64_t>(t);
      return true;
    case DType::kUint8:
      *bits = sumInts<uint8_t>(t);
      return true;
    case DType::kUint16:
      *bits = sumInts<uint16_t>(t);
      return true;
    case DType::kUint32:
      *bits = sumInts<uint32_t>(t);
      return true;
    case DType::kUint64:
      *bits = sumInts<uint64_t>(t);
      return true;
    default:
      return false;
  }
}

// Reads one byte per element without looking at the dtype, so it is meant for bool tensors.
bool CountTrueFast(const Tensor& t, int64_t* count) {
  if (!compact(t)) return false;
  const uint8_t* p = typed<uint8_t>(t);
  int64_t c = 0;
  for (int64_t i = 0; i < t.storage_elements; ++i) c += p[i] != 0;
  *count = c;
  return true;
}

// Multiplies a (m by k) by b (k by n); the shapes are taken as already matched. Returning true
// means the call was dealt with, which includes a failure put in *st, so the caller must look at
// both.
bool MatMulFast(const Tensor& a, const Tensor& b, Tensor* out, Status* st) {
  if (!compact(a) || !compact(b)) return false;
  int64_t m = out->shape[0];
  int64_t n = out->shape[1];
  int64_t k = a.shape[1];
  DType od = out->dtype;
  if (IsFloat(od) || od == DType::kBool) {
    std::vector<double> da;
    std::vector<double> db;
    toDoubles(a, &da);
    toDoubles(b, &db);
    std::vector<double> scratch;
    double* c;
    if (od == DType::kFloat64) {
      // The product accumulates right in the output, so its storage must arrive zero-filled; the
      // scratch buffer for other dtypes is zeroed here.
      c = reinterpret_cast<double*>(out->storage.data());
    } else {
      scratch.assign(static_cast<size_t>(m * n), 0.0);
      c = scratch.data();
    }
    fmaProduct(da.data(), db.data(), c, m, k, n);
    if (od != DType::kFloat64) {
      // Narrower results are converted once, after the full sum in double, so no rounding to od
      // happens between terms.
      for (int64_t f = 0; f < m * n; ++f) out->SetElement(f, CastToDType(c[f], od));
    }
    return true;
  }
  // Integer products wrap modulo 2^64 and then to the result width, which is what
  // wrapping at every step gives.
  if (k > 0 && m > 0 && n > 0 && (a.dtype == DType::kBool || b.dtype == DType::kBool)) {
    *st = "integer matmul cannot represent operand dtype " + std::string(DTypeName(od));
    return true;
  }
  // Widens each element to 64 bits, sign-extending the signed ones. The kU8 comparison relies on
  // Element::Kind listing the unsigned kinds after the signed ones.
  auto bitsOf = [](const Tensor& t, std::vector<uint64_t>* v) {
    v->resize(static_cast<size_t>(t.storage_elements));
    for (int64_t i = 0; i < t.storage_elements; ++i) {
      Element e;
      t.ReadAt(i, &e);
      // Bool operands come this far only when m, n or k is 0, as the check above has returned for
      // the rest.
      if (e.kind == Element::Kind::kBool) {
        (*v)[static_cast<size_t>(i)] = e.b ? 1 : 0;
      } else {
        (*v)[static_cast<size_t>(i)] =
            e.kind >= Element::Kind::kU8 ? e.u : static_cast<uint64_t>(e.i);
      }
    }
  };
  std::vector<uint64_t> ua;
  std::vector<uint64_t> ub;
  bitsOf(a, &ua);
  bitsOf(b, &ub);
  // With k = 0 the loops add nothing and the output is all zeros.
  std::vector<uint64_t> c(static_cast<size_t>(m * n), 0);
  for (int64_t i = 0; i < m; ++i) {
    uint64_t* ci = c.data() + i * n;
    for (int64_t t = 0; t < k; ++t) {
      const uint64_t x = ua[static_cast<size_t>(i * k + t)];
      const uint64_t* bt = ub.data() + t * n;
      for (int64_t j = 0; j < n; ++j) ci[j] += x * bt[j];
    }
  }
  // The cut to the output's width happens only here: a uint8 sum of 200 * 2 = 400 is stored as
  // 144.
  for (int64_t f = 0; f < m * n; ++f) out->SetElement(f, WrapTo(c[static_cast<size_t>(f)], od));
  return true;
}

}  // namespace vorn::tensor::internal
