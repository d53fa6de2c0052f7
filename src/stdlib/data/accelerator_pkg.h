// The `accelerator` package's registry seam for tests: this build loads no plugins, so
// the calling contract is exercised with an in-process provider registered here.
#pragma once

#include <memory>

#include "accelerator/accelerator.h"
#include "runtime/value.h"

namespace vorn::stdlib {

// Registers `plugin` as `load` would and returns its handle map.
runtime::Value registerAcceleratorForTest(std::unique_ptr<accelerator::Plugin> plugin);

}  // namespace vorn::stdlib
