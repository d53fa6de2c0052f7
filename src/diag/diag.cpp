#include "diag/diag.h"

#include <ostream>
#include <utility>

namespace vorn::diag {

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
  out += Source;
  if (Pos.Column > 0 && static_cast<std::size_t>(Pos.Column) <= Source.size() + 1) {
    out += "\n  ";
    out.append(static_cast<std::size_t>(Pos.Column - 1), ' ');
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
