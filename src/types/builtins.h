// What inference knows of the runtime without looking at it: the static types of
// the prelude globals and the result types of package member calls. Both
// tables are fixed; a global they lack is undefined, a member call they lack is any.
#ifndef VORN_TYPES_BUILTINS_H_
#define VORN_TYPES_BUILTINS_H_

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "types/types.h"

namespace vorn::types {

// One prelude global and its type in display text. The entry whose name is
// empty stands for the script packages: every package name, typed
// "package:" + name.
struct PreludeEntry {
  std::string_view name;
  std::string_view type;
};

// The prelude rows in installation order; a later row of a name wins.
std::span<const PreludeEntry> PreludeTable();

// Enters every prelude global, each with a fresh type record, into `globals`.
void installPrelude(std::unordered_map<std::string, TypeRef>& globals);

// The static result of calling member `member` of the package named `pkg`
// (matched by exact text): a fresh record; unit for every member of log and
// test; any for a pair the table does not know.
TypeRef MemberResult(std::string_view pkg, std::string_view member);
// The "pkg.member" keys of the member table, in no particular order (the rules for
// log and test are no rows).
std::vector<std::string> MemberResultKeys();

// The type written in display text (as String prints it). Meant for the fixed
// tables; text it cannot read gives any.
TypeRef ParseDisplay(std::string_view text);

}  // namespace vorn::types

#endif  // VORN_TYPES_BUILTINS_H_
