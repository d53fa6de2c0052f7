// The tensor engine's tables: dtypes, float16 bit patterns, layout, element stores,
// promotion, broadcasting, wrapping and division, sums, products and the pool.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "tensor/tensor.h"

namespace vorn::tensor {
namespace {

using K = Element::Kind;

// Builds a tensor from values that are expected to fit; an empty Status means success. EXPECT is
// used because ASSERT cannot return from a function that has a result.
TensorPtr make(DType d, std::vector<int64_t> shape, std::vector<Element> vals) {
  TensorPtr t;
  Status st = FromList(d, shape, vals, &t);
  EXPECT_EQ(st, "");
  return t;
}

// These makers use the widest integer and float kinds. Fitting a value to the tensor's dtype is
// left to the store, which is how a test can offer 300 to an int8 tensor.
Element I(int64_t v) { return Element::Int(K::kI64, v); }
Element U(uint64_t v) { return Element::Uint(K::kU64, v); }
Element F(double v) { return Element::F64(v); }

// Reads the values back as text, so one kind of comparison serves signed, unsigned, bool and float
// results, including +Inf.
std::vector<std::string> texts(const Tensor& t) {
  std::vector<Element> out;
  EXPECT_EQ(ToList(&t, &out), "");
  std::vector<std::string> s;
  for (const Element& e : out) s.push_back(FormatElement(e));
  return s;
}

TEST(DType, ParsesExactlyTheTwelveNames) {
  DType d;
  // Names must match exactly: a capital letter, a shortened name or an empty one is refused, and
  // the message quotes the input.
  for (std::string_view bad : {"Float32", "float", "int", "complex64", ""}) {
    EXPECT_EQ(ParseDType(bad, &d), "unsupported tensor dtype \"" + std::string(bad) + "\"");
  }
  EXPECT_EQ(ParseDType("uint16", &d), "");
  EXPECT_EQ(d, DType::kUint16);
  EXPECT_EQ(ItemSize(DType::kFloat16), 2);
}

// The inputs sit on rounding edges. 65504 is the largest finite value; 65520 is halfway to the
// next step and goes to infinity. 2^-24 is the smallest subnormal: half of it ties to even and
// gives 0, while three quarters of it rounds up to 1. 1023 such steps plus half a step carry into
// the exponent and give 0x0400, the smallest normal value. 1 + 3 * 2^-11 lies between 0x3C01 and
// 0x3C02 and takes the even one.
TEST(Float16, BitPatterns) {
  struct {
    double in;
    uint16_t want;
  } cases[] = {
      {1.0, 0x3C00},
      {65504, 0x7BFF},
      {65520, 0x7C00},
      {std::ldexp(1, -24), 0x0001},
      {std::ldexp(1, -25), 0x0000},
      {std::ldexp(1.5, -25), 0x0001},
      {-0.0, 0x8000},
      {1e10, 0x7C00},
      {-std::numeric_limits<double>::infinity(), 0xFC00},
      {std::numeric_limits<double>::quiet_NaN(), 0x7E00},
      {-std::numeric_limits<double>::quiet_NaN(), 0xFE00},
      {std::ldexp(1023, -24) + std::ldexp(1, -25), 0x0400},
      {1.0 + std::ldexp(1, -11), 0x3C00},  // tie to even
      {1.0 + 3 * std::ldexp(1, -11), 0x3C02},
  };
  for (const auto& c : cases) EXPECT_EQ(Float16FromFloat64(c.in), c.want) << c.in;
  // Widening moves the 10 mantissa bits to the top of the 52, a shift of 42. The NaN payload 1
  // must land on bit 42 with no other mantissa bit set, so the conversion may not turn on the
  // quiet bit.
  uint64_t nan = std::bit_cast<uint64_t>(Float16ToFloat64(0x7C01));
  EXPECT_EQ(nan & ((uint64_t{1} << 52) - 1), uint64_t{1} << 42);
  EXPECT_EQ(Float16ToFloat64(0x3555), 0.333251953125);
  EXPECT_TRUE(std::signbit(Float16ToFloat64(0x8000)));
  EXPECT_EQ(Float16ToFloat64(0x0001), std::ldexp(1, -24));
  // Apart from the NaNs, which are skipped, each 16-bit pattern must survive the trip through
  // double, including both zeros and infinities. The counter is 32 bits wide because a 16-bit one
  // would wrap to 0 and never reach the bound.
  for (uint32_t h = 0; h < 0x10000; ++h) {
    if ((h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0) continue;
    EXPECT_EQ(Float16FromFloat64(Float16ToFloat64(static_cast<uint16_t>(h))), h);
  }
}

TEST(Layout, ShapesStridesAndIndices) {
  TensorPtr t;
  ASSERT_EQ(New(DType::kInt32, {3, 0, 5}, &t), "");
  // Strides build up from the right, and a dimension of 0 counts as 1 there: 1, then 1 * 5 = 5,
  // then 5 * 1 = 5. The element count is still 0.
  EXPECT_EQ(t->strides, (std::vector<int64_t>{5, 5, 1}));
  EXPECT_EQ(t->storage.size(), 0u);
  EXPECT_EQ(New(DType::kInt32, {2, -1}, &t), kErrInvalidShape);
  // The negative dimension is reported even though the 0 before it would make the product 0.
  EXPECT_EQ(New(DType::kInt32, {0, -1}, &t), kErrInvalidShape);
  // 2^62 * 4 is 2^64, past int64 as an element count.
  EXPECT_EQ(New(DType::kInt32, {4611686018427387904, 4}, &t),
            "tensor shape element count overflows int64");
  // 2^60 elements can be counted, but at 8 bytes each they need 2^63 bytes, one more than int64
  // can hold.
  EXPECT_EQ(New(DType::kInt64, {1152921504606846976}, &t), kErrTooLarge);
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  // A size the system cannot provide is a failure, not a crash. (Sanitizer allocators
  // end the process on such a request instead of failing it.)
  EXPECT_EQ(New(DType::kInt64, {int64_t{1} << 52}, &t), kErrTooLarge);
#endif
  EXPECT_EQ(FromBytes(DType::kInt16, {2}, {1, 2, 3}, &t),
            "tensor byte length 3 does not match shape/dtype storage 4");
  ASSERT_EQ(New(DType::kInt64, {2, 3}, &t), "");
  // Negative indices count from the end: in shape {2, 3}, {-1, -1} is {1, 2}, where the next read
  // finds the 9. The lowest valid first index is -2, so -3 is out of bounds.
  ASSERT_EQ(t->Set(I(9), {-1, -1}), "");
  Element e;
  ASSERT_EQ(t->Value({1, 2}, &e), "");
  EXPECT_EQ(e.i, 9);
  EXPECT_EQ(t->Value({2, 0}, &e), kErrOutOfBounds);
  EXPECT_EQ(t->Value({-3, 0}, &e), kErrOutOfBounds);
  TensorPtr r3;
  ASSERT_EQ(New(DType::kInt8, {1, 2, 3}, &r3), "");
  EXPECT_EQ(r3->Value({0, 0}, &e), "tensor index rank 2 does not match tensor rank 3");
  TensorPtr same;
  // An already contiguous tensor gives success and leaves the output null, so a caller has to
  // treat null as "use the input".
  EXPECT_EQ(Contiguous(t.get(), &same), "");
  EXPECT_EQ(same, nullptr);
  // The row stride drops from 3 to 1, so the layout no longer matches the shape.
  t->strides[0] = 1;
  EXPECT_FALSE(t->IsContiguous());
}

TEST(Layout, StoreConversions) {
  TensorPtr t;
  // Each call replaces t with a fresh one-element tensor, so a texts(*t) after it shows what the
  // latest store wrote.
  auto store = [&](DType d, Element v) {
    EXPECT_EQ(New(d, {1}, &t), "");
    return t->Set(v, {0});
  };
  // A float loses its fraction before the range check: 127.9 becomes 127 and fits int8, while
  // 128.5 becomes 128 and fails, with the original value in the message.
  EXPECT_EQ(store(DType::kInt8, F(127.9)), "");
  EXPECT_EQ(texts(*t), std::vector<std::string>{"127"});
  EXPECT_EQ(store(DType::kInt8, I(128)), "cannot store 128 in int8 tensor");
  EXPECT_EQ(store(DType::kInt8, F(128.5)), "cannot store 128.5 in int8 tensor");
  EXPECT_EQ(store(DType::kUint8, I(-1)), "cannot store -1 in uint8 tensor");
  EXPECT_EQ(store(DType::kInt64, Element::Bool(true)), "cannot store bool in int64 tensor");
  EXPECT_EQ(store(DType::kInt64, F(NAN)), "cannot store float64 in int64 tensor");
  EXPECT_EQ(store(DType::kInt16, F(1e6)), "cannot store 1e+06 in int16 tensor");
  // int64 clamps a float that is too large to its maximum, where int16 above refuses 1e6. NaN is
  // refused for int64.
  EXPECT_EQ(store(DType::kInt64, F(1e300)), "");
  EXPECT_EQ(texts(*t), std::vector<std::string>{"9223372036854775807"});
  // 0.5 stores as false in a bool tensor, so a non-zero float is not enough to give true.
  EXPECT_EQ(store(DType::kBool, F(0.5)), "");
  EXPECT_EQ(texts(*t), std::vector<std::string>{"false"});
  EXPECT_EQ(store(DType::kFloat32, Element::Bool(true)), "");
  EXPECT_EQ(texts(*t), std::vector<std::string>{"1"});
}

TEST(Promotion, FullTable) {
  // Rows and columns follow the numeric order of DType, so the table also fixes that order. A
  // signed and an unsigned type meet in a signed type that holds both: int8 with uint8 gives
  // int16. No integer type holds both int64 and uint64, so they give float64. A float widens when
  // the integer needs it: float16 with int16 gives float32, and float32 with int32 gives float64.
  const char* want[12][12] = {
      {"bool", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "float16",
       "float32", "float64"},
      {"int8", "int8", "int16", "int32", "int64", "int16", "int32", "int64", "float64", "float16",
       "float32", "float64"},
      {"int16", "int16", "int16", "int32", "int64", "int16", "int32", "int64", "float64", "float32",
       "float32", "float64"},
      {"int32", "int32", "int32", "int32", "int64", "int32", "int32", "int64", "float64", "float64",
       "float64", "float64"},
      {"int64", "int64", "int64", "int64", "int64", "int64", "int64", "int64", "float64", "float64",
       "float64", "float64"},
      {"uint8", "int16", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64",
       "float16", "float32", "float64"},
      {"uint16", "int32", "int32", "int32", "int64", "uint16", "uint16", "uint32", "uint64",
       "float32", "float32", "float64"},
      {"uint32", "int64", "int64", "int64", "int64", "uint32", "uint32", "uint32", "uint64",
       "float64", "float64", "float64"},
      {"uint64", "float64", "float64", "float64", "float64", "uint64", "uint64", "uint64", "uint64",
       "float64", "float64", "float64"},
      {"float16", "float16", "float32", "float64", "float64", "float16", "float32", "float64",
       "float64", "float16", "float32", "float64"},
      {"float32", "float32", "float32", "float64", "float64", "float32", "float32", "float64",
       "float64", "float32", "float32", "float64"},
      {"float64", "float64", "float64", "float64", "float64", "float64", "float64", "float64",
       "float64", "float64", "float64", "float64"},
  };
  for (int i = 0; i < kDTypeCount; ++i) {
    for (int j = 0; j < kDTypeCount; ++j) {
      EXPECT_EQ(DTypeName(PromoteDType(static_cast<DType>(i), static_cast<DType>(j))), want[i][j])
          << i << "," << j;
    }
  }
}

// Shapes line up from the right, and a 1 stretches to the other side's size, even to 0 as in {1}
// with {0}. {2, 3} with {2} fails because 3 meets 2 and neither is 1.
TEST(Broadcast, Shapes) {
  struct {
    std::vector<int64_t> a, b, want;
  } ok[] = {{{2, 3}, {3}, {2, 3}}, {{2, 1}, {1, 3}, {2, 3}}, {{}, {4}, {4}}, {{1}, {0}, {0}}};
  for (const auto& c : ok) {
    std::vector<int64_t> out;
    EXPECT_EQ(BroadcastShape(c.a, c.b, &out), "");
    EXPECT_EQ(out, c.want);
  }
  std::vector<int64_t> out;
  EXPECT_EQ(BroadcastShape({2, 3}, {2}, &out),
            "operands could not be broadcast together: [2 3] vs [2]");
}

// Integer results wrap at the width of the promoted dtype: 100 + 100 = 200 becomes 200 - 256 = -56
// in int8, and 3 - 5 = -2 becomes 254 in uint8. int8 with bool stays int8, so 127 + true gives
// -128.
TEST(Arithmetic, WrappingAndDivision) {
  // Division truncates toward zero, so -7 / 2 is -3, and the minimum divided by -1 wraps back to
  // itself. In int64, x / 0 gives the maximum or minimum by the sign of x, and 0 / 0 gives 0.
  // Narrower types keep the low bits of that maximum, which are ones: -1 in int8, 255 in uint8.
  // uint64 also gives the int64 maximum, not its own. 9007199254740993 is 2^53 + 1, which a double
  // cannot hold, so a detour through floating point would show.
  struct Case {
    DType da;
    Element a;
    DType db;
    Element b;
    BinOp op;
    std::string want;
  } cases[] = {
      {DType::kInt8, I(100), DType::kInt8, I(100), BinOp::kAdd, "-56"},
      {DType::kUint8, I(3), DType::kUint8, I(5), BinOp::kSub, "254"},
      {DType::kInt64, I(std::numeric_limits<int64_t>::max()), DType::kInt64, I(1), BinOp::kAdd,
       "-9223372036854775808"},
      {DType::kUint64, I(0), DType::kUint64, I(1), BinOp::kSub, "18446744073709551615"},
      // Integer division is exact: uint64 max ÷ 1 keeps its value.
      {DType::kUint64, U(~uint64_t{0}), DType::kUint64, I(1), BinOp::kDiv, "18446744073709551615"},
      {DType::kInt64, I(9007199254740993), DType::kInt64, I(1), BinOp::kDiv, "9007199254740993"},
      {DType::kInt64, I(std::numeric_limits<int64_t>::min()), DType::kInt64, I(-1), BinOp::kDiv,
       "-9223372036854775808"},
      {DType::kInt8, I(-128), DType::kInt8, I(-1), BinOp::kDiv, "-128"},
      {DType::kInt32, I(7), DType::kInt32, I(2), BinOp::kDiv, "3"},
      {DType::kInt32, I(-7), DType::kInt32, I(2), BinOp::kDiv, "-3"},
      {DType::kInt64, I(7), DType::kInt64, I(0), BinOp::kDiv, "9223372036854775807"},
      {DType::kInt64, I(-7), DType::kInt64, I(0), BinOp::kDiv, "-9223372036854775808"},
      {DType::kInt64, I(0), DType::kInt64, I(0), BinOp::kDiv, "0"},
      {DType::kInt8, I(7), DType::kInt8, I(0), BinOp::kDiv, "-1"},
      {DType::kUint8, I(7), DType::kUint8, I(0), BinOp::kDiv, "255"},
      {DType::kUint64, I(7), DType::kUint64, I(0), BinOp::kDiv, "9223372036854775807"},
      {DType::kBool, Element::Bool(true), DType::kBool, Element::Bool(true), BinOp::kAdd, "true"},
      {DType::kBool, Element::Bool(true), DType::kBool, Element::Bool(true), BinOp::kSub, "false"},
      {DType::kBool, Element::Bool(false), DType::kBool, Element::Bool(false), BinOp::kDiv, "true"},
      {DType::kInt8, I(127), DType::kBool, Element::Bool(true), BinOp::kAdd, "-128"},
      {DType::kFloat64, F(1), DType::kFloat64, F(0), BinOp::kDiv, "+Inf"},
  };
  for (const Case& c : cases) {
    TensorPtr a = make(c.da, {1}, {c.a});
    TensorPtr b = make(c.db, {1}, {c.b});
    // Both the automatically chosen path and the general one must give the expected text, so a
    // change to an edge case has to be made in both.
    for (Path p : {Path::kAuto, Path::kGeneral}) {
      TensorPtr o;
      ASSERT_EQ(Binary(a.get(), b.get(), c.op, &o, p), "");
      EXPECT_EQ(texts(*o), std::vector<std::string>{c.want})
          << FormatElement(c.a) << " " << static_cast<int>(c.op);
    }
  }
}

// int8 keeps its dtype and wraps, float32 is summed into float64, and bools are counted in int64.
// The result has rank 0, and an empty tensor sums to 0. The tensors made inside the calls live
// until the full expression ends, so the raw pointers stay valid for Sum.
TEST(Sum, ResultsByDType) {
  TensorPtr o;
  ASSERT_EQ(Sum(make(DType::kInt8, {2}, {I(100), I(100)}).get(), &o), "");
  EXPECT_EQ(o->dtype, DType::kInt8);
  EXPECT_TRUE(o->shape.empty());
  EXPECT_EQ(texts(*o), std::vector<std::string>{"-56"});
  ASSERT_EQ(Sum(make(DType::kFloat32, {2}, {F(0.5), F(0.25)}).get(), &o), "");
  EXPECT_EQ(o->dtype, DType::kFloat64);
  EXPECT_EQ(texts(*o), std::vector<std::string>{"0.75"});
  ASSERT_EQ(
      Sum(make(DType::kBool, {3}, {Element::Bool(true), Element::Bool(false), Element::Bool(true)})
              .get(),
          &o),
      "");
  EXPECT_EQ(o->dtype, DType::kInt64);
  EXPECT_EQ(texts(*o), std::vector<std::string>{"2"});
  ASSERT_EQ(Sum(make(DType::kFloat64, {0}, {}).get(), &o), "");
  EXPECT_EQ(texts(*o), std::vector<std::string>{"0"});
  EXPECT_EQ(Sum(nullptr, &o), "cannot sum a nil tensor");
}

TEST(MatMul, ShapesAndFailures) {
  TensorPtr o;
  TensorPtr a = make(DType::kFloat64, {2, 3}, {F(1), F(2), F(3), F(4), F(5), F(6)});
  EXPECT_EQ(MatMul(a.get(), a.get(), &o), "matmul inner dimensions do not match: 3 vs 2");
  TensorPtr v = make(DType::kFloat64, {3}, {F(1), F(2), F(3)});
  // The sizes 3 and 2 do not match here either, so the message shows that rank is checked before
  // the inner dimension.
  EXPECT_EQ(MatMul(v.get(), a.get(), &o), "matmul currently requires rank-2 tensors");
  TensorPtr b1 = make(DType::kBool, {1, 1}, {Element::Bool(true)});
  TensorPtr i1 = make(DType::kInt8, {1, 1}, {I(3)});
  for (Path p : {Path::kAuto, Path::kGeneral}) {
    // bool with int8 promotes to int8, which integer matmul refuses. Both paths must give the same
    // message, which names the promoted dtype.
    EXPECT_EQ(MatMul(b1.get(), i1.get(), &o, p),
              "integer matmul cannot represent operand dtype int8");
  }
  // With an inner dimension of 0, each of the 2 * 3 results is an empty sum, so the output must be
  // filled with zeros.
  TensorPtr z1 = make(DType::kInt32, {2, 0}, {});
  TensorPtr z2 = make(DType::kInt32, {0, 3}, {});
  ASSERT_EQ(MatMul(z1.get(), z2.get(), &o), "");
  EXPECT_EQ(texts(*o), std::vector<std::string>(6, "0"));
}

TEST(Pool, ReuseOrderAndZeroFill) {
  TensorPtr a;
  ASSERT_EQ(Acquire(DType::kFloat64, {2, 2}, &a), "");
  ASSERT_EQ(a->Set(F(3.5), {0, 0}), "");
  const uint8_t* buf = a->storage.data();
  // 2 * 2 float64 values take 32 bytes, and the pool counts free buffers by byte size. The pool is
  // shared by the whole process, so the test compares against an earlier count.
  size_t before = GlobalPool().FreeCount(32);
  Release(a.get());
  // A second release must do nothing. If it listed the buffer twice, two later tensors could share
  // the same memory.
  Release(a.get());
  EXPECT_EQ(GlobalPool().FreeCount(32), before + 1);
  EXPECT_EQ(a->dtype, DType::kFloat64);
  EXPECT_TRUE(a->shape.empty());
  EXPECT_EQ(a->storage_elements, 0);
  TensorPtr b;
  // Eight int32 values also take 32 bytes, so the buffer comes back under another dtype and shape.
  // It must be zeroed, or the 3.5 written earlier would show through.
  ASSERT_EQ(Acquire(DType::kInt32, {8}, &b), "");
  EXPECT_EQ(b->storage.data(), buf);
  for (uint8_t x : b->storage) EXPECT_EQ(x, 0);

  TensorPtr x;
  TensorPtr y;
  ASSERT_EQ(Acquire(DType::kInt64, {1}, &x), "");
  ASSERT_EQ(Acquire(DType::kInt64, {1}, &y), "");
  const uint8_t* px = x->storage.data();
  const uint8_t* py = y->storage.data();
  // Buffers come back last in, first out: x goes in, then y, so the first 8-byte request gets y's
  // buffer and the second gets x's.
  Release(x.get());
  Release(y.get());
  TensorPtr first;
  TensorPtr second;
  ASSERT_EQ(Acquire(DType::kUint8, {8}, &first), "");
  ASSERT_EQ(Acquire(DType::kUint8, {8}, &second), "");
  EXPECT_EQ(first->storage.data(), py);
  EXPECT_EQ(second->storage.data(), px);

  TensorPtr empty;
  ASSERT_EQ(Acquire(DType::kInt8, {3, 0}, &empty), "");
  // A tensor without bytes has nothing to reuse, so releasing it must not add a free entry for
  // size 0.
  Release(empty.get());
  EXPECT_EQ(GlobalPool().FreeCount(0), 0u);
  TensorPtr bad;
  EXPECT_EQ(Acquire(static_cast<DType>(DType::kFloat64), {-1}, &bad), kErrInvalidShape);
}

TEST(FromList, FailuresGiveTheTensorBack) {
  TensorPtr t;
  size_t before = GlobalPool().FreeCount(2);
  // Two int8 values take 2 bytes. The 1 is stored, then 300 fails, and the buffer made for the
  // tensor must end up in the pool.
  EXPECT_EQ(FromList(DType::kInt8, {2}, {I(1), I(300)}, &t), "cannot store 300 in int8 tensor");
  EXPECT_EQ(GlobalPool().FreeCount(2), before + 1);
  EXPECT_EQ(FromList(DType::kInt8, {2}, {I(1), I(2), I(3)}, &t),
            "tensor value count 3 does not match shape element count 2");
  // An empty shape is a scalar with one element, so an empty value list does not match it.
  EXPECT_EQ(FromList(DType::kInt8, {}, {}, &t),
            "tensor value count 0 does not match shape element count 1");
}

}  // namespace
}  // namespace vorn::tensor
