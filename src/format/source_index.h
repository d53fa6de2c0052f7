// What the printer needs to know of a source text beyond its tree, to put the
// comments back: every token's offset with its matching bracket, and every
// comment with the blank lines and code around it. Internal to the formatter.
#ifndef VORN_FORMAT_SOURCE_INDEX_H_
#define VORN_FORMAT_SOURCE_INDEX_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "token/token.h"

namespace vorn::format {

struct CommentInfo {
  std::string text;          // as written; a line comment without trailing blanks
  int offset = 0;            // of the first '/'
  bool line = false;         // "//": nothing may follow it on its line
  bool trailing = false;     // code or another comment precedes it on its line
  bool blankBefore = false;  // a blank line separates it from what precedes it
  bool blankAfter = false;   // a blank line separates it from what follows it
};

// A line comment's text as the formatter writes it: trailing blanks and a
// carriage return dropped. Block comments are kept byte for byte.
std::string NormalizeComment(std::string_view text, bool line);

class SourceIndex {
 public:
  explicit SourceIndex(std::string_view src);

  const std::vector<CommentInfo>& comments() const { return comments_; }

  // The token that starts at byte `offset`, or -1 when none does.
  int tokenAt(int offset) const;
  int size() const { return static_cast<int>(tokens_.size()); }
  token::Kind kind(int i) const { return tokens_[i].kind; }
  int offset(int i) const { return tokens_[i].offset; }
  // The bracket matching the bracket at index i, or -1.
  int match(int i) const { return tokens_[i].match; }
  // The offset of the bracket matching the one at byte `offset`, or -1.
  int closeOf(int offset) const;

  // The position of the first string literal whose interpolations hold a
  // comment; the tree keeps nothing of such a comment.
  const std::optional<token::Pos>& interpolationComment() const { return interpComment_; }

 private:
  struct Tok {
    token::Kind kind;
    int offset;
    int match;
  };

  void checkInterpolation(const token::Token& t);

  std::vector<Tok> tokens_;
  std::vector<CommentInfo> comments_;
  std::optional<token::Pos> interpComment_;
};

}  // namespace vorn::format

#endif  // VORN_FORMAT_SOURCE_INDEX_H_
