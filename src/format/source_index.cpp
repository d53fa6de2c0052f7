/*
 * Lexes the source text separately from the parser and records what the tree does not hold. The
 * constructor does all the work: it stores the tokens in source order, pairs brackets with a
 * stack, looks for comments inside string interpolations, and then measures the white space around
 * each comment. Afterwards the index is only read, and its lookups by offset rely on the tokens
 * being sorted.
 */
#include "format/source_index.h"

#include <algorithm>
#include <climits>

#include "lex/lex.h"

namespace vorn::format {
namespace {

using token::Kind;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool isSpace(char c) { return isBlank(c) || c == '\n'; }

Kind openerOf(Kind k) {
  switch (k) {
    case Kind::kRParen:
      return Kind::kLParen;
    case Kind::kRBracket:
      return Kind::kLBracket;
    default:
      return Kind::kLBrace;
  }
}

// Declared ahead because the two functions call each other: a piece may hold strings, whose
// interpolations are pieces again.
bool pieceHasComment(std::string_view src);

// Whether a string token's interpolations, at any depth, hold a comment. The
// pieces are cut as the parser cuts them: `${...}` by brace counting in a
// plain string, `{...}` (but not `{{`/`}}`) in an f-string.
bool interpolationHasComment(const token::Token& t) {
  const std::string& s = t.Lit;
  const std::size_t n = s.size();
  // Depth starts at 1 for the brace already passed. In `${f({})}` the scan from index 2 rises to
  // depth 2 at the inner brace and returns 7. Without a closing brace it returns n, and the rest
  // of the string is the piece.
  auto closing = [&](std::size_t from) {
    int depth = 1;
    for (std::size_t j = from; j < n; ++j) {
      if (s[j] == '{') ++depth;
      if (s[j] == '}' && --depth == 0) return j;
    }
    return n;
  };
  std::size_t i = 0;
  while (i < n) {
    std::size_t open = n;
    if (t.Kind == Kind::kString && s[i] == '$' && i + 1 < n) {
      // `$$` is skipped as a pair, so in `$${x}` the brace is plain text and opens no
      // interpolation.
      if (s[i + 1] == '$') {
        i += 2;
        continue;
      }
      if (s[i + 1] == '{') open = i + 2;
    } else if (t.Kind == Kind::kFString && (s[i] == '{' || s[i] == '}')) {
      if (i + 1 < n && s[i + 1] == s[i]) {
        i += 2;
        continue;
      }
      if (s[i] == '{') open = i + 1;
    }
    if (open == n) {
      ++i;
      continue;
    }
    std::size_t close = closing(open);
    if (pieceHasComment(std::string_view(s).substr(open, close - open))) return true;
    i = close + 1;
  }
  return false;
}

bool pieceHasComment(std::string_view src) {
  lex::Lexer lx{std::string(src)};
  for (token::Token t = lx.Next(); t.Kind != Kind::kEof; t = lx.Next()) {
    if ((t.Kind == Kind::kString || t.Kind == Kind::kFString) && interpolationHasComment(t)) {
      return true;
    }
  }
  // Asked only after the last token, so that a comment behind it counts too.
  return !lx.Comments().empty();
}

}  // namespace

std::string NormalizeComment(std::string_view text, bool line) {
  if (line) {
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  }
  return std::string(text);
}

SourceIndex::SourceIndex(std::string_view src) {
  lex::Lexer lx{std::string(src)};
  std::vector<int> open;
  for (token::Token t = lx.Next(); t.Kind != Kind::kEof; t = lx.Next()) {
    const int idx = static_cast<int>(tokens_.size());
    tokens_.push_back(Tok{t.Kind, t.Pos.Offset, -1});
    switch (t.Kind) {
      case Kind::kLParen:
      case Kind::kLBracket:
      case Kind::kLBrace:
        open.push_back(idx);
        break;
      case Kind::kRParen:
      case Kind::kRBracket:
      case Kind::kRBrace:
        // A closer that does not fit the innermost open bracket stays unpaired and leaves the
        // stack alone: in `( ] )` the `]` keeps -1 and the parentheses still match.
        if (!open.empty() && tokens_[open.back()].kind == openerOf(t.Kind)) {
          tokens_[open.back()].match = idx;
          tokens_[idx].match = open.back();
          open.pop_back();
        }
        break;
      case Kind::kString:
      case Kind::kFString:
        if (!interpComment_ && interpolationHasComment(t)) interpComment_ = t.Pos;
        break;
      default:
        break;
    }
  }

  // The lexer reads no further than INT_MAX bytes; neither does this.
  const int n = static_cast<int>(std::min<std::size_t>(src.size(), INT_MAX));
  for (const lex::Comment& c : lx.Comments()) {
    CommentInfo info;
    info.text = NormalizeComment(c.Text, !c.Block);
    info.offset = c.Pos.Offset;
    info.line = !c.Block;

    int i = c.Pos.Offset - 1;
    while (i >= 0 && isBlank(src[i])) --i;
    info.trailing = i >= 0 && src[i] != '\n';
    int newlines = 0;
    for (i = c.Pos.Offset - 1; i >= 0 && isSpace(src[i]); --i) newlines += src[i] == '\n';
    // Two line feeds make one blank line. When only white space precedes the comment, i ends at -1
    // and the blank lines do not count.
    info.blankBefore = i >= 0 && newlines >= 2;

    newlines = 0;
    for (i = c.EndPos.Offset; i < n && isSpace(src[i]); ++i) newlines += src[i] == '\n';
    info.blankAfter = i < n && newlines >= 2;
    comments_.push_back(std::move(info));
  }
}

int SourceIndex::tokenAt(int offset) const {
  auto it = std::lower_bound(tokens_.begin(), tokens_.end(), offset,
                             [](const Tok& t, int off) { return t.offset < off; });
  if (it == tokens_.end() || it->offset != offset) return -1;
  return static_cast<int>(it - tokens_.begin());
}

// Works from either end: for `f(a)`, offset 1 gives 3 and offset 3 gives 1.
int SourceIndex::closeOf(int offset) const {
  int i = tokenAt(offset);
  if (i < 0 || tokens_[i].match < 0) return -1;
  return tokens_[tokens_[i].match].offset;
}

}  // namespace vorn::format
