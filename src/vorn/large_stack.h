// Runs a script's entry function on a large native stack, so that deep recursion
// through nested machines and library callbacks meets the machine's frame limit long
// before the native stack runs out.
#pragma once

#include <cstddef>
#include <functional>

#include "runtime/value.h"

namespace vorn {

// Native stack reserved for a script's main thread (address space; pages are only
// committed as they are touched).
inline constexpr size_t kScriptStackBytes = size_t{256} << 20;

// Runs `fn` to completion with kScriptStackBytes of stack, seen by the machines as a
// fresh thread: on the calling thread switched to a stack it keeps for its runs, or, for
// a run nested in another (and in sanitizer builds), on a new thread it waits for. When
// neither can be had, runs it on the calling thread as it is. An exception `fn` throws
// comes back to the caller.
runtime::Outcome RunOnLargeStack(const std::function<runtime::Outcome()>& fn);

}  // namespace vorn
