/*
 * Edits one line of terminal input by turning bytes into keys, keys into changes of a code point
 * buffer, and changes into escape sequences appended to an output string. ReadLine enters raw mode
 * and then loops: feed the buffered bytes, write the echo, read more, until a key ends the line.
 * Feed cuts off one key at a time and hands it to HandleKey, which mostly just marks the line as
 * changed, so that one redraw covers the batch. Bytes behind a finished line wait in pending_ for
 * the next call. The editor holds history and catalog by reference, so both must outlive it.
 */
#include "vorn/lineedit.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <istream>
#include <ostream>

#include "token/utf8.h"
#include "vorn/std_streams.h"

namespace vorn {
namespace {

constexpr char kEsc = 27;

// Built on first use; Tab lists the matching commands in this order.
const std::vector<std::string>& ReplCommands() {
  static const std::vector<std::string> kCommands = {":help",    ":quit", ":q",      ":exit",
                                                     ":clear",   ":c",    ":cancel", ":history",
                                                     ":version", ":v",    ":stdlib"};
  return kCommands;
}

const std::vector<std::string>& CompletionWords() {
  static const std::vector<std::string> kWords = {
      "fn",       "mut",     "use",     "import",  "pub",        "type",   "const",  "enum",
      "match",    "if",      "else",    "while",   "for",        "in",     "return", "defer",
      "as",       "map",     "seq_map", "filter",  "seq_filter", "reduce", "each",   "spawn",
      "parallel", "gather",  "race",    "timeout", "channel",    "send",   "recv",   "close",
      "say",      "println", "Ok",      "Err",     "len",        "range",  "push",   "ensure",
      "bail",     "true",    "false",   "null"};
  return kWords;
}

// Duplicates are not removed: a package named like a keyword is offered twice, since
// replCompletions calls this once for each pool.
void AddMatches(const std::vector<std::string>& pool, std::string_view word,
                std::vector<std::string>& out) {
  for (const auto& c : pool) {
    if (c.size() >= word.size() && c.compare(0, word.size(), word) == 0) out.push_back(c);
  }
}

// Line positions count code points, not bytes, so one step of the cursor or one Backspace covers a
// whole multi-byte character. The loop relies on a width of at least 1 to move on.
std::u32string Decode(std::string_view s) {
  std::u32string r;
  for (std::size_t i = 0; i < s.size();) {
    token::Rune rn = token::DecodeRune(s, i);
    r.push_back(rn.cp);
    i += rn.width;
  }
  return r;
}

std::string Encode(std::u32string_view s) {
  std::string r;
  for (char32_t c : s) token::AppendRune(r, c);
  return r;
}

// The dot counts as part of a word so that "pkg.mem" reaches replCompletions in one piece.
bool IsWordChar(char32_t c) {
  return c == '_' || c == '.' || token::IsLetter(c) || token::IsDigit(c);
}

// Restores the terminal settings saved when raw mode was entered, on every way out.
class RawMode {
 public:
  explicit RawMode(int fd) : fd_(fd) {}
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  // Restores only what Enter changed: active_ stays false when Enter failed, and then saved_ may
  // hold nothing usable.
  ~RawMode() {
    if (active_) tcsetattr(fd_, TCSADRAIN, &saved_);
  }

  // Empty on success, else what failed.
  std::string Enter() {
    if (tcgetattr(fd_, &saved_) != 0) return std::strerror(errno);
    termios raw = saved_;
    // Raw mode stops the terminal from turning Ctrl-C into a signal, so it arrives as byte 3 for
    // HandleKey. It also stops "\n" from returning to the first column, which is why Enter is
    // echoed as "\r\n".
    cfmakeraw(&raw);
    // A read blocks until at least one byte is there and has no timeout, so ReadLine can take 0
    // bytes as a hang-up rather than as a pause in typing.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // Drain rather than flush: keys typed ahead while the last entry ran stay.
    if (tcsetattr(fd_, TCSADRAIN, &raw) != 0) return std::strerror(errno);
    active_ = true;
    return "";
  }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

}  // namespace

// The cursor is clamped to the line's length first. For "  :he" with the cursor at 5, the walk
// stops at 3, finds the colon at 2 with only blanks before it, and gives ":he" starting at 2. For
// "a :he" the "a" rules the colon out and the word is "he".
CompletionWord completablePrefix(const std::u32string& line, std::size_t cursor) {
  std::size_t end = cursor < line.size() ? cursor : line.size();
  std::size_t start = end;
  while (start > 0 && IsWordChar(line[start - 1])) --start;
  if (start > 0 && line[start - 1] == ':') {
    bool only_blanks = true;
    for (std::size_t i = 0; i + 1 < start; ++i) {
      if (line[i] != ' ' && line[i] != '\t') {
        only_blanks = false;
        break;
      }
    }
    if (only_blanks) --start;
  }
  return {Encode(std::u32string_view(line).substr(start, end - start)), start};
}

std::vector<std::string> replCompletions(std::string_view word, const CompletionCatalog& catalog) {
  std::vector<std::string> out;
  // Without this, an empty word would match every keyword and package.
  if (word.empty()) return out;
  if (word[0] == ':') {
    AddMatches(ReplCommands(), word, out);
    return out;
  }
  // The last dot splits the word, so "a.b.c" asks for members of "a.b" that begin with "c". With
  // nothing after the dot, all members match.
  std::size_t dot = word.rfind('.');
  if (dot != std::string_view::npos) {
    std::string pkg(word.substr(0, dot));
    std::string_view rest = word.substr(dot + 1);
    bool known = false;
    for (const auto& p : catalog.packages) {
      if (p == pkg) {
        known = true;
        break;
      }
    }
    // An unknown package ends the search here instead of falling back to keywords. An empty
    // members function must be caught too, because calling it would throw.
    if (!known || !catalog.members) return out;
    for (const auto& m : catalog.members(pkg)) {
      if (m.size() >= rest.size() && m.compare(0, rest.size(), rest) == 0) {
        // The package name is put back in front because Complete replaces the whole word, not just
        // the part after the dot.
        out.push_back(pkg + "." + m);
      }
    }
    return out;
  }
  AddMatches(CompletionWords(), word, out);
  AddMatches(catalog.packages, word, out);
  return out;
}

// A result of 0 makes Feed stop and wait for more bytes, so it may be given only when further
// bytes can complete the key.
std::size_t NextKeyLength(std::string_view b) {
  if (b.empty()) return 0;
  if (b[0] != kEsc) return 1;
  if (b.size() == 1) return 1;  // a lone ESC key
  if (b[1] == '[') {
    // Control sequence: parameter and intermediate bytes, then one final byte.
    for (std::size_t i = 2; i < b.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(b[i]);
      // ESC [ 1 ; 5 C ends at index 5 and has length 6. HandleKey knows only three-byte sequences
      // and ignores this one, but it is consumed whole, so none of its bytes land in the line.
      if (c >= 0x40 && c <= 0x7e) return i + 1;
      // The offending byte is not counted: for ESC [ followed by Ctrl-C the length is 2, and
      // Ctrl-C is then handled as the next key.
      if (c < 0x20 || c > 0x3f) return i;  // malformed: drop what came so far
    }
    return 0;
  }
  if (b[1] == 'O') return b.size() >= 3 ? 3 : 0;
  // ESC before a control byte (or another ESC) is a key of its own; before any
  // other byte it is an Alt chord, ignored together with that byte.
  return static_cast<unsigned char>(b[1]) < 0x20 ? 1 : 2;
}

LineEditor::LineEditor(std::string prompt, const std::vector<std::string>& history,
                       const CompletionCatalog& catalog)
    : prompt_(std::move(prompt)), hist_(history), catalog_(catalog) {}

std::string LineEditor::Text() const { return Encode(line_); }

FeedResult LineEditor::Feed(std::string_view bytes, std::string& out) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t n = NextKeyLength(bytes.substr(pos));
    if (n == 0) break;
    std::string_view key = bytes.substr(pos, n);
    pos += n;
    EditStatus st = HandleKey(key, out);
    // Returning without a redraw is fine here, because HandleKey flushes before it appends the
    // echo of a key that ends the line. Unused bytes stay with the caller.
    if (st != EditStatus::kEditing) {
      // A CR LF pair is one Enter, not an Enter and an empty line.
      if (st == EditStatus::kEnter && key == "\r" && pos < bytes.size() && bytes[pos] == '\n') {
        ++pos;
      }
      return {pos, st};
    }
  }
  FlushRedraw(out);
  return {pos, EditStatus::kEditing};
}

EditStatus LineEditor::HandleKey(std::string_view key, std::string& out) {
  if (key.size() == 3 && key[0] == kEsc && key[1] == '[') {
    switch (key[2]) {
      case 'A':
        HistoryUp();
        return EditStatus::kEditing;
      case 'B':
        HistoryDown();
        return EditStatus::kEditing;
      case 'C':
        if (cursor_ < line_.size()) {
          ++cursor_;
          redraw_ = true;
        }
        return EditStatus::kEditing;
      case 'D':
        if (cursor_ > 0) {
          --cursor_;
          redraw_ = true;
        }
        return EditStatus::kEditing;
      default:
        return EditStatus::kEditing;
    }
  }
  // Longer keys that are not arrows, such as Alt chords, are swallowed without effect.
  if (key.size() != 1) return EditStatus::kEditing;
  unsigned char c = static_cast<unsigned char>(key[0]);
  switch (c) {
    case 3:
      // Pending changes are drawn first, so the mark appears behind the text as it stood when the
      // key was pressed.
      FlushRedraw(out);
      out += "^C\r\n";
      line_.clear();
      cursor_ = 0;
      return EditStatus::kInterrupt;
    case 4:
      // Ctrl-D ends the input only on an empty line; with text present it does nothing.
      if (!line_.empty()) return EditStatus::kEditing;
      FlushRedraw(out);
      out += "\n";
      return EditStatus::kEof;
    case 8:
    case 127:
      if (cursor_ > 0) {
        line_.erase(cursor_ - 1, 1);
        --cursor_;
        redraw_ = true;
      }
      return EditStatus::kEditing;
    case 9:
      Complete(out);
      return EditStatus::kEditing;
    case 10:
    case 13:
      FlushRedraw(out);
      out += "\r\n";
      return EditStatus::kEnter;
    default:
      // Only printable ASCII enters the line; other control bytes are ignored.
      if (c >= 32 && c <= 126) {
        line_.insert(line_.begin() + static_cast<std::ptrdiff_t>(cursor_),
                     static_cast<char32_t>(c));
        ++cursor_;
        redraw_ = true;
        // Typing leaves the history walk, so the next Up saves the edited text and starts again
        // from the last entry.
        hist_pos_ = -1;
      }
      return EditStatus::kEditing;
  }
}

// Needs an index below the history's size. It leaves hist_pos_ to the caller.
void LineEditor::ShowEntry(std::size_t index) {
  line_ = Decode(hist_[index]);
  cursor_ = line_.size();
  redraw_ = true;
}

void LineEditor::HistoryUp() {
  if (hist_.empty()) return;
  // The first Up saves the unfinished line and starts one past the end. With 3 entries the
  // position becomes 3, then 2, and the last entry is shown. At 0 further presses change nothing.
  if (hist_pos_ == -1) {
    saved_ = line_;
    hist_pos_ = static_cast<long>(hist_.size());
  }
  if (hist_pos_ == 0) return;
  --hist_pos_;
  ShowEntry(static_cast<std::size_t>(hist_pos_));
}

void LineEditor::HistoryDown() {
  if (hist_pos_ == -1) return;
  ++hist_pos_;
  // Stepping past the last entry brings back the line saved by HistoryUp and ends the walk.
  if (hist_pos_ < static_cast<long>(hist_.size())) {
    line_ = Decode(hist_[static_cast<std::size_t>(hist_pos_)]);
  } else {
    line_ = saved_;
    hist_pos_ = -1;
  }
  cursor_ = line_.size();
  redraw_ = true;
}

void LineEditor::Complete(std::string& out) {
  CompletionWord w = completablePrefix(line_, cursor_);
  std::vector<std::string> cands = replCompletions(w.text, catalog_);
  if (cands.empty()) return;
  std::string replacement;
  if (cands.size() == 1) {
    replacement = cands[0];
  } else {
    // Shrinks the first candidate to the prefix shared by all. If only keywords match, "seq" finds
    // "seq_map" and "seq_filter" and grows to "seq_". "se" also finds "send", so nothing can be
    // added and the candidates are listed. The shrinking ends at the latest with an empty prefix,
    // which matches everything.
    std::string prefix = cands[0];
    for (const auto& c : cands) {
      while (c.compare(0, prefix.size(), prefix) != 0) prefix.pop_back();
    }
    if (prefix.size() <= w.text.size()) {
      FlushRedraw(out);
      out += "\r\n";
      for (std::size_t i = 0; i < cands.size(); ++i) {
        if (i > 0) out += "  ";
        out += cands[i];
      }
      out += "\n";
      // The list has pushed the prompt off the current row, so the unchanged line must be drawn
      // again.
      redraw_ = true;
      return;
    }
    replacement = prefix;
  }
  // Only the text from the word's start to the cursor is replaced; what follows the cursor stays.
  // These positions count characters, while the prefix comparison above counts bytes.
  std::size_t end = cursor_ < line_.size() ? cursor_ : line_.size();
  std::u32string ins = Decode(replacement);
  line_.replace(w.start, end - w.start, ins);
  cursor_ = w.start + ins.size();
  redraw_ = true;
}

void LineEditor::FlushRedraw(std::string& out) {
  if (!redraw_) return;
  redraw_ = false;
  // Goes to the first column and clears the row before writing. The cursor then ends up behind the
  // text and is moved back by the characters after it: for "abc" with the cursor at 1, by 2.
  out += "\r\033[K";
  out += prompt_;
  out += Encode(line_);
  if (cursor_ < line_.size()) {
    out += "\033[" + std::to_string(line_.size() - cursor_) + "D";
  }
}

TermLineReader::TermLineReader(int fd, std::ostream& out, const std::vector<std::string>& history,
                               CompletionCatalog catalog)
    : fd_(fd), out_(out), hist_(history), catalog_(std::move(catalog)) {}

ReadLineResult TermLineReader::ReadLine(const std::string& prompt) {
  ReadLineResult res;
  // Lives until ReadLine returns, so the terminal is back in its former mode while the caller runs
  // the line.
  RawMode raw(fd_);
  if (std::string err = raw.Enter(); !err.empty()) {
    res.status = ReadStatus::kError;
    res.error = err;
    return res;
  }
  LineEditor ed(prompt, hist_, catalog_);
  std::string echo = prompt;
  std::string buf = std::move(pending_);
  // A moved-from string has no defined content, so it is emptied explicitly.
  pending_.clear();
  char chunk[4096];
  for (;;) {
    // Feeding comes before reading, so a second line pasted together with the first is returned
    // without waiting for another key. On a fresh call it also gets the prompt on screen.
    FeedResult fr = ed.Feed(buf, echo);
    buf.erase(0, fr.consumed);
    out_ << echo << std::flush;
    echo.clear();
    if (fr.status != EditStatus::kEditing) {
      pending_ = std::move(buf);
      res.line = fr.status == EditStatus::kEnter ? ed.Text() : "";
      res.status = fr.status == EditStatus::kEnter       ? ReadStatus::kOk
                   : fr.status == EditStatus::kInterrupt ? ReadStatus::kInterrupt
                                                         : ReadStatus::kEof;
      return res;
    }
    ssize_t n = read(fd_, chunk, sizeof chunk);
    // An interrupted read is simply repeated; an unfinished escape sequence stays in buf
    // meanwhile.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A hang-up reads as 0 bytes forever; treat it as the end of input instead of
      // spinning on it.
      int read_errno = errno;
      // The error number was copied beforehand because this write may change errno.
      out_ << "\n" << std::flush;
      // Unlike Ctrl-C and Ctrl-D, a hang-up or read error hands back the text typed so far.
      res.line = ed.Text();
      if (n == 0) {
        res.status = ReadStatus::kEof;
      } else {
        res.status = ReadStatus::kError;
        res.error = std::strerror(read_errno);
      }
      return res;
    }
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

std::unique_ptr<TermLineReader> tryTermReader(std::istream& in, std::ostream& out,
                                              const std::vector<std::string>& history,
                                              CompletionCatalog catalog) {
  // The stream is compared by address because the reader works on the descriptor, not on the
  // stream; any other stream would have its content bypassed.
  if (&in != &vorn::StdIn() || !isatty(STDIN_FILENO)) return nullptr;
  return std::make_unique<TermLineReader>(STDIN_FILENO, out, history, std::move(catalog));
}

}  // namespace vorn
