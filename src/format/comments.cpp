// Putting the source's comments back. The tree holds no comments, so they are
// placed by source offsets at the points where the printer starts a line:
//
// - before a declaration, statement, field, variant, arm or element of a
//   multi-line collection, every comment that comes before it in the source
//   (an anchor); one that trailed code in the source goes to the end of the
//   line printed last, the others on lines of their own at the current depth;
// - before a closing bracket that stands on its own line, every comment left
//   inside the brackets;
// - at the end of any line, every comment that comes before source already
//   printed on it, so a comment inside an expression printed on one line ends
//   that line.
//
// A block or collection holding a comment is printed over several lines, so
// its comments stay inside it; inside one printed on a single line (whose
// content may still span lines, a function literal in a call), only its own
// comments are printed, so none moves into it and changes its layout on the
// next run. Comments are always printed in source order, and a blank line next
// to an own-line comment is kept as one blank line.
#include <algorithm>
#include <climits>

#include "format/printer.h"

namespace vorn::format {

using ast::Tag;
using token::Kind;

void Printer::mark(int offset) { reached_ = std::max(reached_, offset); }

int Printer::closeOf(int openOffset) const {
  if (!commenting() || openOffset < 0) return -1;
  return index_->closeOf(openOffset);
}

// Only comments not yet printed count: a pipeline prints its callee first, and
// the end of that line may already have taken comments from its argument.
bool Printer::commentsWithin(int open, int close) const {
  if (!commenting() || open < 0 || close < 0) return false;
  // When the next comment may not be printed here, none after it may.
  if (next_ < comments_->size() && !emittable((*comments_)[next_])) return false;
  auto it =
      std::upper_bound(comments_->begin() + static_cast<std::ptrdiff_t>(next_), comments_->end(),
                       open, [](int off, const CommentInfo& c) { return off < c.offset; });
  return it != comments_->end() && it->offset < close;
}

void Printer::anchor(int start, bool first) {
  if (!commenting()) return;
  trailingComments(start);
  ownLineComments(start, !first, true);
}

void Printer::closeAnchor(int close, bool empty) {
  if (!commenting()) return;
  trailingComments(close);
  ownLineComments(close, !empty, false);
}

void Printer::trailingComments(int bound) {
  if (!commenting()) return;
  while (next_ < comments_->size()) {
    const CommentInfo& c = (*comments_)[next_];
    if (c.offset >= bound || !c.trailing || !canAppend() || !emittable(c)) return;
    appendToLastLine(c);
    ++next_;
  }
}

void Printer::ownLineComments(int bound, bool blankFirst, bool blankAfter) {
  if (!commenting()) return;
  const CommentInfo* last = nullptr;
  bool anyOwn = false;
  while (next_ < comments_->size() && (*comments_)[next_].offset < bound &&
         emittable((*comments_)[next_])) {
    const CommentInfo& c = (*comments_)[next_++];
    last = &c;
    if (c.trailing && canAppend()) {
      appendToLastLine(c);
      continue;
    }
    const bool lastBlank = buf_.empty() || buf_.ends_with("\n\n");
    if (c.blankBefore && (blankFirst || anyOwn) && !lastBlank) newline();
    write(c.text);
    lineClosed_ = c.line;
    newline();
    anyOwn = true;
  }
  if (blankAfter && anyOwn && last->blankAfter) newline();
}

void Printer::lineEndComments() {
  while (next_ < comments_->size() && !lineClosed_) {
    const CommentInfo& c = (*comments_)[next_];
    if (c.offset >= reached_ || !emittable(c)) return;
    buf_ += ' ';
    buf_ += c.text;
    lineClosed_ = c.line;
    ++next_;
  }
}

bool Printer::emittable(const CommentInfo& c) const {
  return c.offset > window_.lo && c.offset < window_.hi;
}

Printer::Window Printer::enterOneLine(int open, int close) {
  Window saved = window_;
  if (commenting() && open >= 0) {
    window_.lo = std::max(window_.lo, open);
    window_.hi = std::min(window_.hi, close >= 0 ? close : INT_MAX);
  }
  return saved;
}

// A comment can join the line printed last unless that line is empty or
// already ends in a line comment.
bool Printer::canAppend() const {
  return bol_ && buf_.size() >= 2 && buf_.back() == '\n' && buf_[buf_.size() - 2] != '\n' &&
         !lastClosed_;
}

void Printer::appendToLastLine(const CommentInfo& c) {
  buf_.insert(buf_.size() - 1, " " + c.text);
  lastClosed_ = c.line;
}

// Variants hold no positions: they are the names at the top level of the
// enum's braces.
std::vector<int> Printer::variantOffsets(const ast::EnumDecl* d) const {
  std::vector<int> out;
  int t = index_->tokenAt(d->Pos_.Offset);
  if (t < 0 || t + 2 >= index_->size() || index_->kind(t + 2) != Kind::kLBrace) return out;
  int close = index_->match(t + 2);
  int parens = 0;
  for (int i = t + 3; i < close; ++i) {
    Kind k = index_->kind(i);
    if (k == Kind::kLParen) ++parens;
    if (k == Kind::kRParen) --parens;
    if (k == Kind::kIdent && parens == 0) out.push_back(index_->offset(i));
  }
  return out;
}

// The index of the last token of an expression or block in the source, or -1.
int Printer::lastToken(const ast::Node* n) const {
  if (n == nullptr) return -1;
  const int t = index_->tokenAt(n->Pos_.Offset);
  if (t < 0) return -1;
  auto closing = [&](int open) {
    return open >= 0 && open < index_->size() ? index_->match(open) : -1;
  };
  switch (n->tag) {
    case Tag::kBlock:
    case Tag::kListLit:
    case Tag::kMapLit:
    case Tag::kIndexExpr:
      return closing(t);
    case Tag::kStructLit:
      return closing(t + 1);
    case Tag::kFieldExpr:
      return t + 1;
    case Tag::kUnaryExpr:
      return lastToken(static_cast<const ast::UnaryExpr*>(n)->X);
    case Tag::kBinaryExpr:
      return lastToken(static_cast<const ast::BinaryExpr*>(n)->Y);
    case Tag::kCallExpr: {
      auto* c = static_cast<const ast::CallExpr*>(n);
      if (index_->kind(t) == Kind::kLParen) return closing(t);
      // A pipeline: its parts, whichever stands last.
      int last = lastToken(c->Fun);
      for (const ast::Expr* a : c->Args) last = std::max(last, lastToken(a));
      return last;
    }
    case Tag::kIfExpr: {
      auto* e = static_cast<const ast::IfExpr*>(n);
      return lastToken(e->Else != nullptr ? e->Else : e->Then);
    }
    case Tag::kMatchExpr: {
      const int close = matchClose(static_cast<const ast::MatchExpr*>(n));
      return close >= 0 ? index_->tokenAt(close) : -1;
    }
    case Tag::kFuncLit:
      return lastToken(static_cast<const ast::FuncLit*>(n)->Body);
    default:
      return t;
  }
}

// The offset of a match's closing brace: its `{` follows the scrutinee and the
// parentheses closed after it.
int Printer::matchClose(const ast::MatchExpr* m) const {
  if (!commenting()) return -1;
  int t = lastToken(m->Scrutinee);
  if (t < 0) return -1;
  for (++t; t < index_->size() && index_->kind(t) == Kind::kRParen;) ++t;
  if (t >= index_->size() || index_->kind(t) != Kind::kLBrace || index_->match(t) < 0) return -1;
  return index_->offset(index_->match(t));
}

}  // namespace vorn::format
