// Source: format a text only when nothing of it can be lost, and prove it by
// reading the result back.
#include <climits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ast/dump.h"
#include "format/format.h"
#include "format/normalize.h"
#include "format/printer.h"
#include "format/source_index.h"
#include "parse/parser.h"
#include "token/utf8.h"

namespace vorn::format {
namespace {

diag::List refusal(std::string_view path, token::Pos pos, const std::string& why) {
  diag::List errs;
  errs.Errorf(std::string(path), pos, "cannot format: " + why);
  return errs;
}

// The position of byte `offset`, counted as the lexer counts.
token::Pos posAt(std::string_view src, std::size_t offset) {
  // The caller passes an offset that lies on the start of a rune and within the text.
  token::Pos p{1, 1, static_cast<int>(offset)};
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (src[i] == '\n') {
      ++p.Line;
      lineStart = i + 1;
    }
  }
  for (std::size_t i = lineStart; i < offset; i += token::DecodeRune(src, i).width) ++p.Column;
  return p;
}

// Texts the lexer would not read back byte for byte: it stops at a NUL and
// reads an invalid byte as U+FFFD.
std::optional<diag::List> unreadable(std::string_view path, std::string_view src) {
  // Comes first because offsets are held as int, and posAt casts one without a check of its own.
  if (src.size() > static_cast<std::size_t>(INT_MAX)) {
    return refusal(path, {}, "the text is longer than " + std::to_string(INT_MAX) + " bytes");
  }
  if (std::size_t nul = src.find('\0'); nul != std::string_view::npos) {
    return refusal(path, posAt(src, nul),
                   "the text holds a NUL byte, and everything after it would be lost");
  }
  for (std::size_t i = 0; i < src.size();) {
    token::Rune r = token::DecodeRune(src, i);
    // A U+FFFD that the text really holds takes three bytes, so only width 1 marks a byte that
    // failed to decode.
    if (r.cp == token::kRuneError && r.width == 1) {
      return refusal(path, posAt(src, i),
                     "the text is not valid UTF-8, and the invalid bytes would be replaced");
    }
    i += r.width;
  }
  return std::nullopt;
}

std::string normalizedDump(ast::File& f) {
  // Works on the caller's own tree, so Source calls it only after the printer has read that tree.
  NormalizeStrings(f);
  return ast::Dump(f);
}

bool sameComments(const std::vector<lex::Comment>& a, const std::vector<lex::Comment>& b) {
  // Order, kind and text must agree, but positions are not compared, since formatting moves
  // comments.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].Block != b[i].Block ||
        NormalizeComment(a[i].Text, !a[i].Block) != NormalizeComment(b[i].Text, !b[i].Block)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Each early return sets errs and leaves text unassigned, so a caller gets formatted text only
// after the whole chain of checks has passed.
SourceResult Source(std::string_view path, std::string_view src) {
  SourceResult r;
  if (auto refused = unreadable(path, src)) {
    r.errs = std::move(*refused);
    return r;
  }
  parse::FileResult parsed = parse::ParseFile(path, src);
  if (parsed.errs.HasErrors()) {
    r.errs = std::move(parsed.errs);
    return r;
  }
  SourceIndex index(src);
  // Tested before printing because the comparison after the second parse sees only the comments
  // recorded with each tree, and could not notice this loss.
  if (const auto& at = index.interpolationComment()) {
    r.errs = refusal(path, *at,
                     "a comment inside a string interpolation would be lost; move it out of "
                     "the string");
    return r;
  }
  Printer printer("", &index);
  printer.file(parsed.file);
  std::string text = printer.take();

  parse::FileResult again = parse::ParseFile(path, text);
  // The tests run left to right, so the trees are dumped only when the new text parsed and its
  // comments agree.
  if (again.errs.HasErrors() || !sameComments(parsed.file.Comments, again.file.Comments) ||
      normalizedDump(parsed.file) != normalizedDump(again.file)) {
    r.errs = refusal(path, {},
                     "the formatted text would not read back as the same program with the same "
                     "comments; the text is left as it is");
    return r;
  }
  r.text = std::move(text);
  return r;
}

}  // namespace vorn::format
