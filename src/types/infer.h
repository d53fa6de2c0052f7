// Static type inference over one parsed file: an advisory, forward walk that
// never changes the program. It reports names that resolve to nothing and `?`
// outside Result functions as errors, and every other suspicion as a warning.
#ifndef VORN_TYPES_INFER_H_
#define VORN_TYPES_INFER_H_

#include <string>
#include <unordered_map>

#include "ast/ast.h"
#include "diag/diag.h"
#include "types/types.h"

namespace vorn::types {

struct Info {
  // Everything visible at the top level: prelude, packages, imports, declared
  // types, enums, constants and functions (with their final fn types).
  std::unordered_map<std::string, TypeRef> Globals;
  // Result type of each top-level function: the declared one, else the inferred.
  std::unordered_map<std::string, TypeRef> FnRet;
  // Every name bound by let, for or a match arm anywhere in the file, keyed by
  // the bare name; the binding met last in the walk wins.
  std::unordered_map<std::string, TypeRef> Bindings;
  // In walk order; no source lines attached.
  diag::List Diags;
};

// Infers the file's types. Never fails; safe to run on several files at once.
Info Infer(const ast::File& file);
// The diagnostics of Infer alone.
diag::List Check(const ast::File& file);

}  // namespace vorn::types

#endif  // VORN_TYPES_INFER_H_
