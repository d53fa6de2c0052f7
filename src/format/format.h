// The source formatter: reprints a script in the language's one canonical
// layout, from its syntax tree alone, so the output never depends on how the
// source was spaced. `Source` is the entry for tools that write the result back
// over a file: it keeps comments and refuses any text it cannot reprint whole.
#ifndef VORN_FORMAT_FORMAT_H_
#define VORN_FORMAT_FORMAT_H_

#include <string>
#include <string_view>

#include "ast/ast.h"
#include "diag/diag.h"

namespace vorn::format {

struct Options {
  // The text of one indentation level; empty means four spaces.
  std::string Indent;
  // The text `file` was parsed from. When given, the comments in it are
  // printed too: before the declaration, statement or element they precede,
  // or at the end of the line they trail. Without it only the tree is printed.
  std::string_view Source;
};

// Prints `file` in the canonical layout. It never fails: records it does not
// know print as a comment naming them, absent parts print nothing.
std::string File(const ast::File& file, const Options& opts = {});

struct SourceResult {
  std::string text;  // the formatted text; empty when errs holds an error
  diag::List errs;   // empty on success

  bool ok() const { return !errs.HasErrors(); }
};

// Parses `src` under `path` and prints it with its comments, indenting by four
// spaces. Refused, with no text: a source with parse errors (errs is then the
// parser's list); a source holding a NUL byte or invalid UTF-8, which the lexer
// would cut or rewrite; and any result that would not parse back to the same
// tree with the same comments.
SourceResult Source(std::string_view path, std::string_view src);

}  // namespace vorn::format

#endif  // VORN_FORMAT_FORMAT_H_
