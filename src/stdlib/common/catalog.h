// The built-in one-line documentation of the script library: a signature and a short
// description for each prelude builtin and for a chosen set of package members. Built
// once, read-only afterwards; the language server and the `stdlib` command read it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::stdlib {

struct MemberHelp {
  std::string Sig;
  std::string Detail;
};

// The row of an exact key: a prelude name ("len"), "pkg.member", or "conn.member".
// False, with both texts empty, when the key has no row.
bool LookupMemberHelp(std::string_view key, MemberHelp* out);
size_t MemberCatalogSize();
// Every key, in no particular order.
std::vector<std::string> MemberCatalogKeys();

}  // namespace vorn::stdlib
