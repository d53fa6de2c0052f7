// The parser: a hand-written recursive-descent parser with three tokens of
// lookahead that turns one source text into a syntax tree and a diagnostic
// list. It never stops at the first error: it reports, recovers and always
// returns a tree, with placeholder nodes where the source held none.
#ifndef VORN_PARSE_PARSER_H_
#define VORN_PARSE_PARSER_H_

#include <string_view>

#include "ast/ast.h"
#include "diag/diag.h"

namespace vorn::parse {

// The deepest nesting accepted: parentheses, brackets, prefix operators,
// blocks, type expressions and interpolations inside one another, and the
// height of the resulting tree (operator chains included). Past it the parser
// reports "nesting too deep (more than 1000 levels)" and stops, so no input can
// overflow the stack of the parser or of any later recursive tree walker.
inline constexpr int kMaxNesting = 1000;

struct FileResult {
  ast::File file;   // never absent, even with errors
  diag::List errs;  // with the source lines attached
};

// Parses one source file. `path` is copied into the File and every diagnostic.
// The parse gives up after more than 20 diagnostics (checked between top-level
// declarations), at a lexical error between declarations, and at nesting
// deeper than kMaxNesting.
FileResult ParseFile(std::string_view path, std::string_view src);

struct ExprResult {
  ast::Arena arena;             // owns the tree of expr
  ast::Expr* expr = nullptr;    // never null: a null literal when src holds none
  diag::List errs;              // no source lines attached
};

// Parses one expression from `src`; tokens after it are ignored. Positions are
// relative to `src`.
ExprResult ParseExpr(std::string_view file, std::string_view src);

}  // namespace vorn::parse

#endif  // VORN_PARSE_PARSER_H_
