// Internals shared by the prelude's source files: the builtins that every environment
// binds by default. `Env::RegisterPrelude` is the public entry point.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "runtime/value.h"

namespace vorn::runtime::prelude {

// The largest list `range` builds.
inline constexpr int64_t kMaxRange = 10'000'000;

// A failed builtin call: the host error that ends the run with `message`.
inline Outcome Fail(std::string message) { return Outcome(MakeError(std::move(message))); }

// The collection and conversion globals bound between `type_of` and `unit`, in binding
// order: int, len, push, concat, slice, range, pop, contains, keys, values, delete.
std::vector<std::pair<std::string, Value>> CollectionGlobals();

// The `deepcopy` builtin, bound last.
Value DeepcopyBuiltin();

// The bounds `range` takes from its arguments (empty when end <= start), or the failure
// a call of it reports before building its list.
HostErr RangeBounds(Args a, int64_t* start, int64_t* end);
// Whether b is the prelude's `range`.
bool IsRange(const BuiltinObj* b);

}  // namespace vorn::runtime::prelude
