// Compile-time diagnostics: the Diagnostic record, its Severity,
// and the List that the parser, inference and compiler collect them in. A List
// is also the front end's error value: Error() is its text.
#ifndef VORN_DIAG_DIAG_H_
#define VORN_DIAG_DIAG_H_

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "token/token.h"

namespace vorn::diag {

// A signed integer: 0 is an error, 1 a warning. Any other value prints as
// "error" but does not count for HasErrors.
enum class Severity : int {
  kError = 0,
  kWarning = 1,
};

struct Diagnostic {
  diag::Severity Severity = diag::Severity::kError;
  token::Pos Pos;       // Line <= 0 means no position
  std::string Message;  // already formatted
  std::string File;     // empty when the maker gave none
  std::string Source;   // the source line of Pos.Line, empty until AttachSource

  // The printed form: "file:line:col: error: message", then, when Source is
  // set, "  " + Source, and, when 1 <= Column <= len(Source) + 1, a caret line.
  std::string String() const;

  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

std::ostream& operator<<(std::ostream& os, const Diagnostic& d);

// A diagnostic of severity error (Warnf: warning) with an empty Source.
// Messages are built by the caller, names quoted with runtime::QuoteString.
Diagnostic Errorf(std::string file, token::Pos pos, std::string message);
Diagnostic Warnf(std::string file, token::Pos pos, std::string message);

// An ordered list of diagnostics, in the order reported.
class List {
 public:
  List() = default;

  void Add(Diagnostic d) { items_.push_back(std::move(d)); }
  // Append diag::Errorf / diag::Warnf of the arguments; return the new record.
  Diagnostic& Errorf(std::string file, token::Pos pos, std::string message);
  Diagnostic& Warnf(std::string file, token::Pos pos, std::string message);

  // Every diagnostic's String(), joined by "\n", no trailing newline; "" when empty.
  std::string Error() const;
  // True when at least one diagnostic has severity kError (0).
  bool HasErrors() const;
  // Fills each diagnostic's Source from `src` (split at '\n'; a '\r' before it
  // stays) when its Line lies in 1..number of lines; others keep theirs.
  List& AttachSource(std::string_view src);

  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  Diagnostic& operator[](std::size_t i) { return items_[i]; }
  const Diagnostic& operator[](std::size_t i) const { return items_[i]; }
  std::vector<Diagnostic>::iterator begin() { return items_.begin(); }
  std::vector<Diagnostic>::iterator end() { return items_.end(); }
  std::vector<Diagnostic>::const_iterator begin() const { return items_.begin(); }
  std::vector<Diagnostic>::const_iterator end() const { return items_.end(); }
  void push_back(Diagnostic d) { items_.push_back(std::move(d)); }
  void clear() { items_.clear(); }
  const std::vector<Diagnostic>& Items() const { return items_; }
  std::vector<Diagnostic>& Items() { return items_; }

 private:
  std::vector<Diagnostic> items_;
};

std::ostream& operator<<(std::ostream& os, const List& l);  // prints Error()

}  // namespace vorn::diag

#endif  // VORN_DIAG_DIAG_H_
