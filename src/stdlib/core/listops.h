// The global list operations (`map`, `filter`, `reduce`, `sort`, `unique`, ...) that
// every environment receives: their callback protocol through the environment's call
// hook, the worker pool of the concurrent `map` and `filter`, and the plain order and
// identity keys of script values. `installListOps` (stdlib/pkg.h) binds them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/value.h"

namespace vorn::stdlib {

// The truth of a callback's (unwrapped) result: like `IsTruthy`, except that every map,
// the empty one included, is true.
bool truthy(const runtime::Value& v);

// The worker count of `map` and `filter` when the call gives none: `VORN_WORKERS` of
// the process environment when it is a positive decimal integer, else the number of
// processors the process may use, at least 2. Read afresh on every call.
int64_t defaultMapWorkers();

// Whether a sorts strictly before b in the plain order: as floats when both read as
// numbers (never true with a NaN), else by display text.
bool valueLess(const runtime::Value& a, const runtime::Value& b);

// Sorts `items` in place into the order that the stable insertion sort, moving each
// item left while `valueLess`(item, left neighbour), produces.
void sortValues(std::vector<runtime::Value>& items);

// Reorders `items` by `keys` (one key per item, same positions) into the order that the
// stable insertion sort, moving a pair left while `compareValues`(its key, the left
// pair's key) is -1, produces.
void sortByKeys(std::vector<runtime::Value>& items, const std::vector<runtime::Value>& keys);

// The identity of a value for `unique`: its kind's tag and its text ("i:1", "f:1",
// "s:1", "b:1", "null", "x:[1, 2]").
std::string valueKey(const runtime::Value& v);

}  // namespace vorn::stdlib
