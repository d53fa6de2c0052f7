// The REPL's terminal line editor: raw mode for one line at a time, cursor
// movement, history walking and Tab completion of commands, keywords and package
// members. Key handling (`LineEditor`) is a pure function of its state and the
// bytes fed to it; `TermLineReader` connects it to a real terminal.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// Where completion finds package names and their members.
struct CompletionCatalog {
  std::vector<std::string> packages;  // ascending
  // Members of a package, ascending; asked only for names in `packages`.
  std::function<std::vector<std::string>(const std::string& pkg)> members;
};

// The word before the cursor that completion works on.
struct CompletionWord {
  std::string text;   // UTF-8
  std::size_t start;  // character position where the word begins
};

// Walks back from the cursor over letters, digits, "_" and "."; a ":" that only
// blanks precede on the line belongs to the word too.
CompletionWord completablePrefix(const std::u32string& line, std::size_t cursor);

// Candidates for a word, in pool order: REPL commands for ":" words, package
// members for "pkg.prefix", else the keywords followed by the package names.
std::vector<std::string> replCompletions(std::string_view word, const CompletionCatalog& catalog);

// How feeding bytes to the editor left the line.
enum class EditStatus {
  kEditing,    // more keys needed
  kEnter,      // the line is complete
  kInterrupt,  // Ctrl-C: the line is dropped
  kEof,        // Ctrl-D on an empty line
};

struct FeedResult {
  std::size_t consumed;  // bytes used; the rest belongs to later keys or lines
  EditStatus status;
};

// The editing state of one line and its key handling. Output (echo, redraws,
// completion lists) is appended to the string passed to `Feed`.
class LineEditor {
 public:
  LineEditor(std::string prompt, const std::vector<std::string>& history,
             const CompletionCatalog& catalog);

  // Handles the keys at the front of `bytes` one by one until the line ends or the
  // bytes run out, redrawing the line once at the end. An escape sequence cut off at
  // the end is left unconsumed so the caller can complete it with the next read.
  FeedResult Feed(std::string_view bytes, std::string& out);

  const std::u32string& line() const { return line_; }
  std::size_t cursor() const { return cursor_; }
  long history_pos() const { return hist_pos_; }
  // The line as UTF-8 text.
  std::string Text() const;

 private:
  EditStatus HandleKey(std::string_view key, std::string& out);
  void HistoryUp();
  void HistoryDown();
  void ShowEntry(std::size_t index);
  void Complete(std::string& out);
  // Writes the prompt and line again when a key changed them since the last redraw.
  // Keys only mark the line changed, so a paste of any length is drawn once per read.
  void FlushRedraw(std::string& out);

  std::string prompt_;
  const std::vector<std::string>& hist_;
  const CompletionCatalog& catalog_;
  std::u32string line_;
  std::size_t cursor_ = 0;
  long hist_pos_ = -1;  // -1 while editing the line itself
  std::u32string saved_;
  bool redraw_ = false;
};

// Length of the key at the front of `bytes`: 1 for a plain byte, the whole escape
// sequence for ESC-prefixed keys, 0 when an escape sequence is cut off at the end.
std::size_t NextKeyLength(std::string_view bytes);

enum class ReadStatus { kOk, kInterrupt, kEof, kError };

struct ReadLineResult {
  std::string line;
  ReadStatus status = ReadStatus::kOk;
  std::string error;  // for kError: what failed
};

// Reads lines from a terminal in raw mode. Bytes typed or pasted past the end of a
// line are kept for the next line.
class TermLineReader {
 public:
  TermLineReader(int fd, std::ostream& out, const std::vector<std::string>& history,
                 CompletionCatalog catalog);
  ReadLineResult ReadLine(const std::string& prompt);

 private:
  int fd_;
  std::ostream& out_;
  const std::vector<std::string>& hist_;
  CompletionCatalog catalog_;
  std::string pending_;
};

// A terminal reader when `in` is the process's standard input and that is a
// terminal; otherwise none, and the caller reads plain lines.
std::unique_ptr<TermLineReader> tryTermReader(std::istream& in, std::ostream& out,
                                              const std::vector<std::string>& history,
                                              CompletionCatalog catalog);

}  // namespace vorn
