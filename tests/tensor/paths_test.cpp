// The typed loops against the general index path, bit for bit, on random shapes,
// dtypes, broadcasts and strided views.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "tensor/tensor.h"

namespace vorn::tensor {
namespace {

// Integer draws are cut to the width of the dtype, so they cover its whole range and the store
// cannot refuse them. The three float types share the default case, and the store rounds to the
// narrower ones.
Element randomElement(DType d, std::mt19937_64& rng) {
  uint64_t r = rng();
  switch (d) {
    case DType::kBool:
      return Element::Bool(r & 1);
    case DType::kInt8:
      return Element::Int(Element::Kind::kI64, static_cast<int8_t>(r));
    case DType::kInt16:
      return Element::Int(Element::Kind::kI64, static_cast<int16_t>(r));
    case DType::kInt32:
      return Element::Int(Element::Kind::kI64, static_cast<int32_t>(r));
    case DType::kInt64:
      // Small values too, so division by zero and by ±1 come up.
      return Element::Int(Element::Kind::kI64,
                          r % 4 == 0 ? static_cast<int64_t>(r % 5) - 2 : static_cast<int64_t>(r));
    case DType::kUint8:
      return Element::Uint(Element::Kind::kU64, static_cast<uint8_t>(r));
    case DType::kUint16:
      return Element::Uint(Element::Kind::kU64, static_cast<uint16_t>(r));
    case DType::kUint32:
      return Element::Uint(Element::Kind::kU64, static_cast<uint32_t>(r));
    // A quarter of the draws become 0, 1 or 2, so a zero divisor comes up about once in 12.
    case DType::kUint64:
      return Element::Uint(Element::Kind::kU64, r % 4 == 0 ? r % 3 : r);
    default: {
      // Signed zeros and values at or beyond the limits of the narrow floats: 65504 is the largest
      // finite float16, 1e-8 rounds to 0 there, and 1e300 overflows both float16 and float32.
      static const double specials[] = {0.0, -0.0, 1.0, -1.5, 1e-8, 65504, 1e300, -1e300};
      if (r % 5 == 0) return Element::F64(specials[(r >> 8) % 8]);
      std::uniform_real_distribution<double> u(-1000, 1000);
      return Element::F64(u(rng));
    }
  }
}

// Fills the storage by flat position, so any rank works: a scalar gets one value and a shape with
// a 0 gets none.
TensorPtr randomTensor(DType d, const std::vector<int64_t>& shape, std::mt19937_64& rng) {
  TensorPtr t;
  EXPECT_EQ(New(d, shape, &t), "");
  for (int64_t i = 0; i < t->storage_elements; ++i) {
    EXPECT_EQ(t->SetElement(i, randomElement(d, rng)), "");
  }
  return t;
}

// Rank is 0 to 3 and each dimension 0 to 4, so scalars and empty tensors take part.
std::vector<int64_t> randomShape(std::mt19937_64& rng) {
  std::vector<int64_t> s(rng() % 4);
  for (int64_t& x : s) x = static_cast<int64_t>(rng() % 5);
  return s;
}

// A copy of the shape with some dimensions set to 1 or dropped from the front, so the
// two operands broadcast against each other.
std::vector<int64_t> broadcastPartner(std::vector<int64_t> s, std::mt19937_64& rng) {
  // A dimension is either kept or becomes 1, so the result still broadcasts with the original: {2,
  // 3, 4} may become {1, 4}. The drop can equal the rank, which leaves a scalar.
  for (int64_t& x : s) {
    if (rng() % 3 == 0) x = 1;
  }
  size_t drop = s.empty() ? 0 : rng() % (s.size() + 1);
  return std::vector<int64_t>(s.begin() + static_cast<int64_t>(drop), s.end());
}

TEST(Paths, ElementwiseMatchesGeneralBitForBit) {
  // The fixed seed repeats the same draws on each run, so a failure can be reproduced.
  std::mt19937_64 rng(7);
  for (int iter = 0; iter < 3000; ++iter) {
    DType d = static_cast<DType>(rng() % kDTypeCount);
    DType d2 = rng() % 4 == 0 ? static_cast<DType>(rng() % kDTypeCount) : d;
    std::vector<int64_t> sa = randomShape(rng);
    std::vector<int64_t> sb = broadcastPartner(sa, rng);
    // The stretched operand can then be on the left as well as on the right, which matters for
    // subtraction and division.
    if (rng() % 2) std::swap(sa, sb);
    TensorPtr a = randomTensor(d, sa, rng);
    TensorPtr b = randomTensor(d2, sb, rng);
    // A transposed view of a square-ish operand exercises strided reads.
    if (a->shape.size() == 2 && rng() % 2) {
      // Shape and strides must be swapped together to stay within the storage: {2, 3} with strides
      // {3, 1} becomes {3, 2} with {1, 3}. The new shape may no longer broadcast with b, which is
      // one reason a refusal is accepted below. sa and sb keep the shapes from before the swap.
      std::swap(a->shape[0], a->shape[1]);
      std::swap(a->strides[0], a->strides[1]);
    }
    BinOp op = static_cast<BinOp>(rng() % 4);
    TensorPtr fast;
    TensorPtr general;
    Status s1 = Binary(a.get(), b.get(), op, &fast, Path::kAuto);
    Status s2 = Binary(a.get(), b.get(), op, &general, Path::kGeneral);
    // A refusal must carry the same text on both paths; such a pair has no result to compare and
    // is skipped.
    ASSERT_EQ(s1, s2);
    if (!s1.empty()) continue;
    ASSERT_EQ(fast->dtype, general->dtype);
    ASSERT_EQ(fast->shape, general->shape);
    // Storage is compared as bytes, so 0.0 against -0.0, or NaNs with different bits, count as a
    // mismatch.
    ASSERT_EQ(fast->storage, general->storage)
        << DTypeName(d) << " " << DTypeName(d2) << " op " << static_cast<int>(op) << " "
        << FormatShape(sa) << " " << FormatShape(sb);
  }
}

TEST(Paths, SumMatchesGeneral) {
  std::mt19937_64 rng(11);
  for (int iter = 0; iter < 500; ++iter) {
    DType d = static_cast<DType>(rng() % kDTypeCount);
    TensorPtr t = randomTensor(d, randomShape(rng), rng);
    TensorPtr fast;
    TensorPtr general;
    ASSERT_EQ(Sum(t.get(), &fast, Path::kAuto), "");
    ASSERT_EQ(Sum(t.get(), &general, Path::kGeneral), "");
    ASSERT_EQ(fast->dtype, general->dtype);
    // Float addition depends on its order, so equal bytes mean the fast loop may not regroup the
    // additions in a way that changes the rounding.
    ASSERT_EQ(fast->storage, general->storage) << DTypeName(d);
  }
}

TEST(Paths, MatMulMatchesGeneral) {
  std::mt19937_64 rng(13);
  for (int iter = 0; iter < 400; ++iter) {
    DType d = static_cast<DType>(rng() % kDTypeCount);
    DType d2 = rng() % 3 == 0 ? static_cast<DType>(rng() % kDTypeCount) : d;
    // Sizes run from 0 to 8, so empty results come up, as do products with an inner dimension of
    // 0, where each element is an empty sum.
    int64_t m = static_cast<int64_t>(rng() % 9);
    int64_t k = static_cast<int64_t>(rng() % 9);
    int64_t n = static_cast<int64_t>(rng() % 9);
    TensorPtr a = randomTensor(d, {m, k}, rng);
    TensorPtr b = randomTensor(d2, {k, n}, rng);
    TensorPtr fast;
    TensorPtr general;
    Status s1 = MatMul(a.get(), b.get(), &fast, Path::kAuto);
    Status s2 = MatMul(a.get(), b.get(), &general, Path::kGeneral);
    ASSERT_EQ(s1, s2);
    // Some promoted dtypes, int8 among them, are refused by matmul. The paths have already agreed
    // on the text, so there is nothing more to compare.
    if (!s1.empty()) continue;
    ASSERT_EQ(fast->storage, general->storage) << DTypeName(d) << " " << DTypeName(d2);
  }
}

TEST(Paths, LargeFloatProductKeepsEachChainSequential) {
  std::mt19937_64 rng(17);
  // 37, 129 and 45 are odd, so a loop that works in blocks of 2, 4 or 8 has leftovers to handle in
  // each dimension.
  TensorPtr a = randomTensor(DType::kFloat64, {37, 129}, rng);
  TensorPtr b = randomTensor(DType::kFloat64, {129, 45}, rng);
  TensorPtr fast;
  ASSERT_EQ(MatMul(a.get(), b.get(), &fast), "");
  const double* pa = reinterpret_cast<const double*>(a->storage.data());
  const double* pb = reinterpret_cast<const double*>(b->storage.data());
  const double* pc = reinterpret_cast<const double*>(fast->storage.data());
  for (int64_t i = 0; i < 37; ++i) {
    for (int64_t j = 0; j < 45; ++j) {
      double acc = 0;
      // The reference for one output element is a single chain of fused steps in order of t, each
      // rounded once, read from row-major storage. Splitting a chain into partial sums could
      // change the last bits, which memcmp would catch. Work may be reordered between elements,
      // but not within one.
      for (int64_t t = 0; t < 129; ++t) acc = std::fma(pa[i * 129 + t], pb[t * 45 + j], acc);
      ASSERT_EQ(std::memcmp(&acc, &pc[i * 45 + j], 8), 0) << i << "," << j;
    }
  }
}

}  // namespace
}  // namespace vorn::tensor
