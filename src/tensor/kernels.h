// Typed loops behind the engine's operations and the element conversions they share
// with the general routines. Each loop returns false when it does not apply (mixed
// dtypes, a layout it does not cover), and the caller walks the general path instead.
#pragma once

#include "tensor/tensor.h"

namespace vorn::tensor::internal {

Element WrapTo(uint64_t bits, DType d);
bool ExactIntegerBinary(const Element& a, const Element& b, DType out, BinOp op, Element* res);
bool ExactIntegerDivide(const Element& a, const Element& b, DType out, Element* res);
int64_t TruncToInt64(double r);
Element CastToDType(double r, DType d);
double FloatOp(double x, double y, BinOp op);

bool BinaryFast(const Tensor& a, const Tensor& b, BinOp op, Tensor* out);
bool SumFloatFast(const Tensor& t, double* total);
bool SumIntFast(const Tensor& t, uint64_t* bits);
bool CountTrueFast(const Tensor& t, int64_t* count);
// Operands compact; on an operand the product cannot represent, *st holds the failure.
bool MatMulFast(const Tensor& a, const Tensor& b, Tensor* out, Status* st);

}  // namespace vorn::tensor::internal
