// The equivalence under which the formatter's output reads back as its input:
// strings are compared by what they hold, not by how they were spelled.
// Internal to the formatter (and its tests).
#ifndef VORN_FORMAT_NORMALIZE_H_
#define VORN_FORMAT_NORMALIZE_H_

#include "ast/ast.h"

namespace vorn::format {

// Rewrites `file`'s interpolated strings in place: adjacent literal pieces are
// merged, and a string left without interpolations becomes the plain string
// literal it prints as. The printer writes every interpolated string in `$`
// form, where `$$` reads back as a piece of its own and a string without
// interpolations as a plain literal.
void NormalizeStrings(ast::File& file);

}  // namespace vorn::format

#endif  // VORN_FORMAT_NORMALIZE_H_
