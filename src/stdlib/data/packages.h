// The data packages: tensors and accelerators, datasets, metrics, tables and charts.
// This header declares their builders for the package table.
#pragma once

#include "runtime/env.h"
#include "runtime/value.h"

namespace vorn::stdlib {

runtime::Value packageAccelerator();
runtime::Value packageDataset();
runtime::Value packageMetrics();
runtime::Value packageTable(runtime::Env* env);
runtime::Value packageTensor();
runtime::Value packageViz(runtime::Env* env);

}  // namespace vorn::stdlib
