// The `copy` package: one-level and deep copies of values.
#include <string>
#include <utility>
#include <vector>

#include "stdlib/common/package.h"
#include "stdlib/core/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

Outcome deepcopy(Args a) {
  if (a.empty()) return Value();
  Value out;
  std::string err;
  // Only a value nested past the runtime's depth limit fails; returning it uncopied
  // would silently share what the script asked to copy.
  if (!runtime::DeepCopyChecked(a[0], &out, &err)) return Outcome(runtime::MakeError(err));
  return out;
}

Outcome shallowCopy(Args a) {
  if (a.empty()) return Value();
  const Value& v = a[0];
  if (v.IsList()) return runtime::List(v.AsList()->Snapshot());
  if (v.IsMap()) {
    Value m = runtime::NewMap();
    runtime::MapObj* dst = m.AsMap();
    for (auto& [k, val] : v.AsMap()->Entries()) dst->SetUnlocked(k, std::move(val));
    return m;
  }
  return v;
}

}  // namespace

Value packageCopy() {
  Value m = pkg();
  set(m, "deepcopy", deepcopy, 1);
  set(m, "copy", shallowCopy, 1);
  return m;
}

}  // namespace vorn::stdlib
