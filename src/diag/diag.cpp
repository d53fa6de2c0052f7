#include "diag/diag.h"

#include <algorithm>
#include <ostream>
#include <utility>

namespace vorn::diag {
namespace {

// Source lines longer than this many characters are shown as a window of that width
// around the column, the cut ends marked by an ellipsis, so a diagnostic stays small
// however long its line is.
constexpr std::size_t kMaxShownChars = 160;
// Characters the first window keeps after the column before it moves along the line.
constexpr std::size_t kShownAfter = 20;
constexpr std::string_view kEllipsis = "...";

// The byte offset where each character of `s` starts, then s.size().
std::vector<std::size_t> CharStarts(std::string_view s) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  starts.push_back(s.size());
  return starts;
}

// Appends the shown source line and returns the caret's 0-based column in it;
// `col` is the 0-based character the caret points at.
std::size_t AppendSource(std::string& out, std::string_view src, std::size_t col) {
  std::vector<std::size_t> starts = CharStarts(src);
  const std::size_t n = starts.size() - 1;
  if (n <= kMaxShownChars) {
    out += src;
    return col;
  }
  col = std::min(col, n);
  std::size_t begin = 0;
  if (col + kShownAfter > kMaxShownChars) begin = col - kMaxShownChars / 2;
  std::size_t end = std::min(n, begin + kMaxShownChars);
  if (end - begin < kMaxShownChars) begin = end - kMaxShownChars;
  std::size_t caret = col - begin;
  if (begin > 0) {
    out += kEllipsis;
    caret += kEllipsis.size();
  }
  out += src.substr(starts[begin], starts[end] - starts[begin]);
  if (end < n) out += kEllipsis;
  return caret;
}

}  // namespace

std::string Diagnostic::String() const {
  std::string out;
  if (!File.empty()) {
    out += File;
    out += ':';
  }
  if (Pos.Line > 0) {
    out += std::to_string(Pos.Line);
    out += ':';
    out += std::to_string(Pos.Column);
    out += ": ";
  }
  out += Severity == diag::Severity::kWarning ? "warning" : "error";
  out += ": ";
  out += Message;
  if (Source.empty()) return out;
  out += "\n  ";
  const bool caret = Pos.Column > 0 && static_cast<std::size_t>(Pos.Column) <= Source.size() + 1;
  std::size_t at = AppendSource(out, Source, caret ? static_cast<std::size_t>(Pos.Column - 1) : 0);
  if (caret) {
    out += "\n  ";
    out.append(at, ' ');
    out += '^';
  }
  return out;
}

std::ostream& operator<<(std::ostream& os, const Diagnostic& d) { return os << d.String(); }

Diagnostic Errorf(std::string file, token::Pos pos, std::string message) {
  return Diagnostic{Severity::kError, pos, std::move(message), std::move(file), {}};
}

Diagnostic Warnf(std::string file, token::Pos pos, std::string message) {
  return Diagnostic{Severity::kWarning, pos, std::move(message), std::move(file), {}};
}

Diagnostic& List::Errorf(std::string file, token::Pos pos, std::string message) {
  items_.push_back(diag::Errorf(std::move(file), pos, std::move(message)));
  return items_.back();
}

Diagnostic& List::Warnf(std::string file, token::Pos pos, std::string message) {
  items_.push_back(diag::Warnf(std::move(file), pos, std::move(message)));
  return items_.back();
}

std::string List::Error() const {
  std::string out;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) out += '\n';
    out += items_[i].String();
  }
  return out;
}

bool List::HasErrors() const {
  for (const auto& d : items_) {
    if (d.Severity == Severity::kError) return true;
  }
  return false;
}

List& List::AttachSource(std::string_view src) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = src.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(src.substr(start));
      break;
    }
    lines.push_back(src.substr(start, nl - start));
    start = nl + 1;
  }
  for (auto& d : items_) {
    if (d.Pos.Line >= 1 && static_cast<std::size_t>(d.Pos.Line) <= lines.size()) {
      d.Source = std::string(lines[d.Pos.Line - 1]);
    }
  }
  return *this;
}

std::ostream& operator<<(std::ostream& os, const List& l) { return os << l.Error(); }

}  // namespace vorn::diag
