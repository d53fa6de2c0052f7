// The tensor engine: n-dimensional arrays of twelve element types in one little-endian
// byte buffer addressed by shape, strides (in elements) and offset; the process-wide
// storage pool; element-wise arithmetic with broadcasting and promotion, sums and the
// rank-2 product. Knows nothing of script values: elements cross as `Element`s.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::tensor {

enum class DType : uint8_t {
  kBool,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kFloat16,
  kFloat32,
  kFloat64,
};
inline constexpr int kDTypeCount = 12;

// A failure's text; empty means success.
using Status = std::string;

// The name, one of the twelve; `ParseDType` fails with "unsupported tensor dtype %q".
std::string_view DTypeName(DType d);
Status ParseDType(std::string_view name, DType* out);
int64_t ItemSize(DType d);
bool IsFloat(DType d);
bool IsSigned(DType d);
int BitWidth(DType d);

// One element read from or written to a tensor: a host scalar of eleven kinds, kept
// small because lists of a million of them are common. The member that `kind` names
// holds the value: `b` for bool, `i` for the signed kinds, `u` for the unsigned ones,
// `f` for both float kinds (a float32 widened exactly).
struct Element {
  enum class Kind : uint8_t { kBool, kI8, kI16, kI32, kI64, kU8, kU16, kU32, kU64, kF32, kF64 };
  Kind kind = Kind::kI64;
  union {
    int64_t i = 0;
    bool b;
    uint64_t u;
    double f;
  };

  static Element Bool(bool v);
  static Element Int(Kind k, int64_t v);
  static Element Uint(Kind k, uint64_t v);
  static Element F32(float v);
  static Element F64(double v);
};

std::string_view KindName(Element::Kind k);   // %T
std::string FormatElement(const Element& e);  // %v

bool NumericInt64(const Element& e, int64_t* out);
bool NumericUint64(const Element& e, uint64_t* out);
bool NumericToFloat64(const Element& e, double* out);

uint16_t Float16FromFloat64(double f);
double Float16ToFloat64(uint16_t h);

// Decimal float in the shortest form that reads back, exponent form below 1e-4 and
// from 1e6 up ("1e+06").
std::string FormatFloat(double f, bool single);
// A shape as "[2 3]".
std::string FormatShape(const std::vector<int64_t>& shape);

inline constexpr std::string_view kErrInvalidShape =
    "tensor shape must contain non-negative dimensions";
inline constexpr std::string_view kErrOutOfBounds = "tensor index is out of bounds";
inline constexpr std::string_view kErrTooLarge = "tensor allocation is too large";

// Byte storage whose elements are left uninitialised on resize, so buffers that are
// written in full are not cleared first; every other buffer is cleared explicitly.
template <typename T>
struct UninitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <typename U>
  UninitAllocator(const UninitAllocator<U>&) {}
  template <typename U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... A>
  void construct(U* p, A&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
  }
};
using Bytes = std::vector<uint8_t, UninitAllocator<uint8_t>>;

struct Tensor {
  DType dtype = DType::kFloat64;
  std::vector<int64_t> shape;
  std::vector<int64_t> strides;
  int64_t offset = 0;
  Bytes storage;
  bool has_storage = false;
  int64_t storage_elements = 0;
  bool owned = false;

  int64_t Numel() const;
  bool IsContiguous() const;
  Status Value(const std::vector<int64_t>& index, Element* out) const;
  Status Set(const Element& v, const std::vector<int64_t>& index);
  Status Float64Values(std::vector<double>* out) const;

  // Engine internals shared by the pool and the operations.
  Status Position(const std::vector<int64_t>& index, int64_t* pos) const;
  Status ReadAt(int64_t pos, Element* out) const;
  Status SetElement(int64_t pos, const Element& v);
};

using TensorPtr = std::unique_ptr<Tensor>;

Status ElementCount(const std::vector<int64_t>& shape, int64_t* out);
Status CheckedBytes(int64_t count, int64_t item, int64_t* out);
std::vector<int64_t> ContiguousStrides(const std::vector<int64_t>& shape);
// Row-major index of element number f.
void Unravel(int64_t f, const std::vector<int64_t>& shape, std::vector<int64_t>* index);

Status New(DType d, const std::vector<int64_t>& shape, TensorPtr* out);
Status FromBytes(DType d, const std::vector<int64_t>& shape, const std::vector<uint8_t>& data,
                 TensorPtr* out);
Status FromFloat64(const std::vector<int64_t>& shape, const std::vector<double>& values,
                   TensorPtr* out);
// `*out` is null when `t` itself is already compact with offset 0.
Status Contiguous(const Tensor* t, TensorPtr* out);

// The storage pool: released buffers by exact byte size, the last released first out.
class Pool {
 public:
  Status Acquire(DType d, const std::vector<int64_t>& shape, TensorPtr* out, bool zero = true);
  void Release(Tensor* t);
  // The number of buffers waiting for `bytes`; for tests.
  size_t FreeCount(int64_t bytes);

 private:
  struct Impl;
  Impl* impl();
};
Pool& GlobalPool();
Status Acquire(DType d, const std::vector<int64_t>& shape, TensorPtr* out);
// As `Acquire`, for a caller that writes every element before anyone reads the tensor
// (or releases it unread): the buffer is not cleared first.
Status AcquireForOverwrite(DType d, const std::vector<int64_t>& shape, TensorPtr* out);
void Release(Tensor* t);

// A tensor that goes back to the global pool when its last user drops it.
std::shared_ptr<Tensor> Share(TensorPtr t);

DType PromoteDType(DType a, DType b);
Status BroadcastShape(const std::vector<int64_t>& a, const std::vector<int64_t>& b,
                      std::vector<int64_t>* out);

enum class BinOp : uint8_t { kAdd, kSub, kMul, kDiv };
// Which code computes: `kAuto` takes the typed loops where they apply; `kGeneral` walks
// every element through the index path (the reference the loops must match bit for bit).
enum class Path : uint8_t { kAuto, kGeneral };

Status Binary(const Tensor* a, const Tensor* b, BinOp op, TensorPtr* out, Path path = Path::kAuto);
Status Add(const Tensor* a, const Tensor* b, TensorPtr* out);
Status Sub(const Tensor* a, const Tensor* b, TensorPtr* out);
Status Mul(const Tensor* a, const Tensor* b, TensorPtr* out);
Status Div(const Tensor* a, const Tensor* b, TensorPtr* out);
Status Sum(const Tensor* t, TensorPtr* out, Path path = Path::kAuto);
Status MatMul(const Tensor* a, const Tensor* b, TensorPtr* out, Path path = Path::kAuto);
Status FromList(DType d, const std::vector<int64_t>& shape, const std::vector<Element>& values,
                TensorPtr* out);
Status ToList(const Tensor* t, std::vector<Element>* out);

}  // namespace vorn::tensor
