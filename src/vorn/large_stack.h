// Runs a script's entry function on a thread with a large native stack, so that deep
// recursion through nested machines and library callbacks meets the machine's frame
// limit long before the native stack runs out.
#pragma once

#include <cstddef>
#include <functional>

#include "runtime/value.h"

namespace vorn {

// Native stack reserved for a script's main thread (address space; pages are only
// committed as they are touched).
inline constexpr size_t kScriptStackBytes = size_t{256} << 20;

// Runs `fn` to completion on a fresh thread with kScriptStackBytes of stack and waits
// for it; when no such thread can be made, runs it on the calling thread.
runtime::Outcome RunOnLargeStack(const std::function<runtime::Outcome()>& fn);

}  // namespace vorn
