/*
 * Runs the interactive prompt: a line is either a command handled on the spot or source text added
 * to a buffer. The buffer grows until brackets, quotes and the last token suggest a complete
 * entry, which is then recorded in the history, evaluated in one Context and printed, so
 * definitions can carry over from entry to entry. Input comes from a terminal line reader when one
 * is available and otherwise from the plain stream. The history lives in memory with its original
 * line breaks and in a file with one line per entry. The free functions below the class hold the
 * parts that need no session state.
 */
#include "vorn/repl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cstdlib>
#include <istream>
#include <limits>
#include <ostream>

#include "diag/diag.h"
#include "runtime/quote.h"
#include "stdlib/common/helpers.h"
#include "stdlib/pkg.h"
#include "token/utf8.h"
#include "vorn/lineedit.h"
#include "vorn/std_streams.h"

namespace vorn {
namespace {

using runtime::HostErr;

// Applied when the file is loaded; neither the file nor the list of a running session is cut to
// this size.
constexpr std::size_t kMaxHistory = 500;
constexpr std::size_t kHistoryShown = 40;
constexpr std::size_t kMaxLine = 1 << 20;

constexpr std::string_view kHelp =
    "commands:\n"
    "  :help              this text\n"
    "  :quit / :q         exit\n"
    "  :clear             clear screen\n"
    "  :cancel / :c       abort multi-line input\n"
    "  :stdlib            list stdlib packages\n"
    "  :stdlib fs         show members of a package\n"
    "  :history           show recent history\n"
    "  :history <text>    filter history by substring\n"
    "  :!N  or  !N        re-run history entry N\n"
    "  :version           show version\n"
    "\n"
    "multi-line:\n"
    "  open braces/parens/brackets continue on the next line\n"
    "  trailing operators (+, ,, :=, \xe2\x80\xa6) also continue\n"
    "  :cancel (or :c while multi-line) aborts the buffer\n"
    "\n"
    "examples:\n"
    "  1 + 2\n"
    "  x := \"hello\"\n"
    "  say(\"$x, vorn\")\n"
    "  fn double(x) { x * 2 }\n"
    "  double(21)\n"
    "  map([1,2,3], fn(x) { x * x })\n"
    "\n"
    "history saved to ~/.vorn/history\n"
    "interactive TTY: Tab completes keywords/stdlib/:commands; \xe2\x86\x91/\xe2\x86\x93 history\n"
    "(non-TTY / pipes still work; rlwrap optional)\n";

// Splits text at runs of white space.
std::vector<std::string_view> Fields(std::string_view s) {
  // The pieces are views into s, so they are valid only as long as its text is. A start of npos
  // means the scan is between words.
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    token::Rune r = token::DecodeRune(s, i);
    if (stdlib::isWhiteSpace(r.cp)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += r.width;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    token::Rune r = token::DecodeRune(s, b);
    if (!stdlib::isWhiteSpace(r.cp)) break;
    b += r.width;
  }
  std::size_t e = s.size();
  // UTF-8 can't be decoded backwards, so this steps over up to three continuation bytes to a
  // possible lead byte and decodes forwards from there.
  while (e > b) {
    // Step back to the start of the last character.
    std::size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && e - k < 4) --k;
    token::Rune r = token::DecodeRune(s, k);
    // If the decoded character doesn't end exactly at e, the tail isn't one whole character and is
    // kept.
    if (k + r.width != e || !stdlib::isWhiteSpace(r.cp)) break;
    e = k;
  }
  return s.substr(b, e - b);
}

std::string ToLower(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    token::Rune r = token::DecodeRune(s, i);
    // A width of 1 marks a byte that didn't decode; it is copied as it stands, so malformed text
    // keeps its bytes.
    if (r.cp == token::kRuneError && r.width == 1) {
      out.push_back(s[i]);
    } else {
      token::AppendRune(
          out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.cp))));
    }
    i += r.width;
  }
  return out;
}

// substr clamps its length, so an s shorter than p simply compares unequal.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Whether the entry holds an odd number of unescaped double quotes.
bool OddQuotes(std::string_view text) {
  bool odd = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      odd = !odd;
    }
  }
  return odd;
}

std::string_view TrimTrailingBreaks(std::string_view s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// A decimal integer with an optional sign, as the whole text.
bool ParseInt(std::string_view s, long long* v) {
  std::size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  // Rejects empty text and a lone sign.
  if (i == s.size()) return false;
  unsigned long long acc = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    unsigned digit = static_cast<unsigned>(s[i] - '0');
    // Tests before multiplying, so acc never passes the largest long long. With acc at
    // 922337203685477580, a digit of 7 gives exactly the maximum and is accepted, while 8 lowers
    // the limit to 922337203685477579 and is refused. The bound is the same for negative numbers,
    // so the negation can't overflow.
    if (acc >
        (static_cast<unsigned long long>(std::numeric_limits<long long>::max()) - digit) / 10) {
      return false;
    }
    acc = acc * 10 + digit;
  }
  *v = neg ? -static_cast<long long>(acc) : static_cast<long long>(acc);
  return true;
}

void PrintOutcome(std::ostream& out, const runtime::Outcome& o) {
  if (!o.ok()) {
    out << o.err->Message() << "\n";
    return;
  }
  runtime::Kind k = o.value.kind();
  // Null and unit results print nothing, so entries run for their effect leave no extra line.
  if (k != runtime::Kind::Null && k != runtime::Kind::Unit) out << o.value.String() << "\n";
}

runtime::Outcome EvalEntry(Context& ctx, std::ostream& out, std::string_view source) {
  // Scripts write to the process's descriptors directly; keep our own output ahead.
  out.flush();
  return ctx.Eval(source);
}

enum class LineStatus { kOk, kEof, kInterrupt, kError };

// Reads lines from a plain stream: up to 1 MiB each, a trailing CR dropped.
LineStatus ReadPlainLine(std::istream& in, std::string* line, std::string* err) {
  line->clear();
  // Reading through the buffer leaves the stream's own state flags untouched; the end of input is
  // reported by the return value instead.
  std::streambuf* sb = in.rdbuf();
  // Separates the end of input from a last line without a newline: "x" followed by the end is
  // returned as a line, and the next call reports the end.
  bool any = false;
  for (;;) {
    int c = sb->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      if (!any) return LineStatus::kEof;
      break;
    }
    any = true;
    if (c == '\n') break;
    // Tested after the newline check, so a line of exactly 1 MiB still passes.
    if (line->size() >= kMaxLine) {
      *err = "read: line longer than 1 MiB";
      return LineStatus::kError;
    }
    line->push_back(static_cast<char>(c));
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return LineStatus::kOk;
}

// One session. An entry under construction lives in pending_, with its bracket count in depth_;
// both are reset together. A null term_ means plain stream input.
class Repl {
 public:
  Repl(Context& ctx, std::istream& in, std::ostream& out)
      : ctx_(ctx), in_(in), out_(out), path_(historyPath()) {}

  HostErr Run() {
    out_ << "vorn " << kVersion << " \xe2\x80\x94 type :help, :quit\n";
    // Must come before the terminal reader is made, since that is handed history_.
    history_ = loadHistory(path_);
    CompletionCatalog catalog{stdlib::Names(),
                              [](const std::string& pkg) { return stdlib::PackageMembers(pkg); }};
    term_ = tryTermReader(in_, out_, history_, std::move(catalog));
    for (;;) {
      std::string prompt = (!pending_.empty() || depth_ > 0) ? "... " : "> ";
      std::string line;
      std::string err;
      switch (Read(prompt, &line, &err)) {
        // The end of input leaves the session without evaluating a half-typed entry. In plain mode
        // the newline ends the line on which the prompt stands.
        case LineStatus::kEof:
          if (!term_) out_ << "\n";
          out_.flush();
          return nullptr;
        // An interrupt drops the unfinished entry but keeps the session and its definitions.
        case LineStatus::kInterrupt:
          pending_.clear();
          depth_ = 0;
          continue;
        case LineStatus::kError:
          out_.flush();
          return runtime::MakeError(err);
        case LineStatus::kOk:
          break;
      }
      if (!Handle(line)) {
        out_.flush();
        return nullptr;
      }
      out_.flush();
    }
  }

 private:
  LineStatus Read(const std::string& prompt, std::string* line, std::string* err) {
    if (!term_) {
      // Flushed because the prompt has no newline and must be visible before the read blocks.
      out_ << prompt << std::flush;
      return ReadPlainLine(in_, line, err);
    }
    ReadLineResult r = term_->ReadLine(prompt);
    *line = std::move(r.line);
    switch (r.status) {
      case ReadStatus::kOk:
        return LineStatus::kOk;
      case ReadStatus::kEof:
        return LineStatus::kEof;
      case ReadStatus::kInterrupt:
        return LineStatus::kInterrupt;
      case ReadStatus::kError:
        *err = r.error;
        return LineStatus::kError;
    }
    return LineStatus::kError;
  }

  // Handles one line; false when the REPL should end.
  bool Handle(const std::string& line) {
    std::string_view t = TrimSpace(line);
    // Inside an unfinished entry only the cancel words act as commands; `:quit` or a blank line
    // typed here becomes part of the source.
    if (!pending_.empty()) {
      if (t == ":cancel" || t == ":c") {
        pending_.clear();
        depth_ = 0;
        out_ << "(cancelled)\n";
        return true;
      }
      AddLine(line);
      return true;
    }
    if (t == ":q" || t == ":quit" || t == ":exit" || t == "quit" || t == "exit") return false;
    if (t == ":help" || t == ":h" || t == "help") {
      out_ << kHelp;
    } else if (t == ":clear" || t == ":c") {
      // Moves the cursor home and erases the screen. With no entry pending `:c` means clear, while
      // during one it means cancel, which is caught above.
      out_ << "\033[H\033[2J";
    } else if (t == ":history" || StartsWith(t, ":history ")) {
      // Eight is the length of ":history", so `:history map` filters by "map" and the bare command
      // gives an empty filter.
      showHistoryFiltered(out_, history_, TrimSpace(t.substr(8)));
    } else if (StartsWith(t, ":!") ||
               (t.size() >= 2 && t[0] == '!' && t[1] >= '0' && t[1] <= '9')) {
      // The form without a colon needs a digit right after the mark, so an expression such as
      // `!ready` still reaches the evaluator.
      Rerun(t);
    } else if (t == ":version" || t == ":v") {
      out_ << "vorn " << kVersion << "\n";
    } else if (StartsWith(t, ":stdlib")) {
      showStdlibHelp(out_, TrimSpace(t.substr(7)));
    } else if (t == ":cancel" || t.empty()) {
      // Nothing to do: prompt again.
    } else {
      // Passes the line untrimmed, because its indentation may lie inside a string that spans
      // lines.
      AddLine(line);
    }
    return true;
  }

  void AddLine(const std::string& line) {
    pending_ += line;
    pending_ += "\n";
    // Counted afresh over the whole buffer, because a string opened on an earlier line decides
    // whether brackets on this one count.
    depth_ = braceDepth(pending_);
    // One sign of incompleteness is enough to wait. `x :=` has no open bracket or quote but ends
    // in an operator; after a second line `5` the entry evaluated is both lines together.
    if (depth_ > 0 || OddQuotes(pending_) || incompleteLine(pending_)) return;
    std::string source(TrimSpace(pending_));
    pending_.clear();
    depth_ = 0;
    if (source.empty()) return;
    // Recorded before evaluation, so an entry that fails can still be recalled and run again.
    appendHistoryLine(history_, path_, source);
    PrintOutcome(out_, EvalEntry(ctx_, out_, source));
  }

  void Rerun(std::string_view t) {
    if (StartsWith(t, ":")) t.remove_prefix(1);
    if (StartsWith(t, "!")) t.remove_prefix(1);
    long long n = 0;
    // Entries are numbered from 1. The test for n < 1 comes first, so the cast to unsigned sees
    // only positive values.
    if (!ParseInt(t, &n) || n < 1 || static_cast<unsigned long long>(n) > history_.size()) {
      out_ << "no history entry " << t << " (have " << history_.size() << ")\n";
      return;
    }
    // This has to be a copy: appendHistoryLine grows the same vector, and a reference into it
    // could be left dangling.
    std::string entry = history_[static_cast<std::size_t>(n - 1)];
    out_ << "// re-run " << n << ": " << firstLine(entry) << "\n";
    appendHistoryLine(history_, path_, entry);
    PrintOutcome(out_, EvalEntry(ctx_, out_, entry));
  }

  // The context and both streams are borrowed and must outlive the session.
  Context& ctx_;
  std::istream& in_;
  std::ostream& out_;
  std::string path_;
  std::vector<std::string> history_;
  std::unique_ptr<TermLineReader> term_;
  std::string pending_;
  int depth_ = 0;
};

}  // namespace

int braceDepth(std::string_view text) {
  // Counts brackets outside strings without matching their kinds: `f([1,` gives 2, and `(]` gives
  // 0.
  long depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size();) {
    token::Rune r = token::DecodeRune(text, i);
    i += r.width;
    char32_t c = r.cp;
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '(':
      case '[':
      case '{':
        ++depth;
        break;
      case ')':
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  // Surplus closers count as balanced, so the entry goes to the evaluator instead of waiting for
  // more lines.
  if (depth < 0) return 0;
  return depth > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                 : static_cast<int>(depth);
}

// Underscores belong to the word, so `my_return` comes back whole and isn't mistaken for the
// keyword `return`.
std::string lastWord(std::string_view text) {
  std::size_t i = text.size();
  while (i > 0) {
    unsigned char c = static_cast<unsigned char>(text[i - 1]);
    // Each byte is judged alone as a Latin-1 character.
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == 0xAA || c == 0xB5 ||
                  c == 0xBA || (c >= 0xC0 && c != 0xD7 && c != 0xF7);
    if (!letter && c != '_') break;
    --i;
  }
  return std::string(text.substr(i));
}

bool incompleteLine(std::string_view text) {
  text = TrimTrailingBreaks(text);
  if (text.empty()) return false;
  std::size_t nl = text.rfind('\n');
  // A comment on the last line says nothing about completeness, so the text before it is judged:
  // `a +` followed by a line `// note` still continues.
  if (nl != std::string_view::npos && StartsWith(TrimSpace(text.substr(nl + 1)), "//")) {
    text = TrimTrailingBreaks(text.substr(0, nl));
    if (text.empty()) return false;
  }
  // A lone trailing "?" is the propagation operator and ends the entry; "??" continues.
  if (text.back() == '?') return text.size() >= 2 && text[text.size() - 2] == '?';
  if (std::string_view("!%&*+,-./:<=>|").find(text.back()) != std::string_view::npos) {
    return true;
  }
  static const std::vector<std::string_view> kKeywords = {
      "as",   "fn",   "if",   "in",    "for",   "let",   "mut",   "pub",    "use",
      "else", "enum", "type", "const", "defer", "match", "while", "import", "return"};
  std::string w = lastWord(text);
  for (auto k : kKeywords) {
    // Compares whole words, so an entry ending in `main` isn't held open by the `in` at its end.
    if (w == k) return true;
  }
  return false;
}

std::string firstLine(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  // A line of up to 80 bytes is kept whole; a longer one is cut so that it fits the same width
  // with its three dots.
  if (line.size() <= 80) return std::string(line);
  // Cut at 77 bytes, backing up so no character is split.
  std::size_t cut = 77;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return std::string(line.substr(0, cut)) + "...";
}

std::string historyPath() {
  const char* home = std::getenv("HOME");
  // An empty path tells the load and append functions to work without a file, so history then
  // lasts for the session only.
  if (!home || !*home) return "";
  return std::string(home) + "/.vorn/history";
}

std::vector<std::string> loadHistory(const std::string& path) {
  std::vector<std::string> out;
  if (path.empty()) return out;
  std::string text;
  // A true result means the read failed; a missing file, as on a first run, simply starts an empty
  // history.
  if (ReadFileText(path, &text)) return out;
  std::size_t i = 0;
  // The bound is inclusive so that a last line without a newline is taken too; a final newline
  // yields one empty piece, which is skipped like other blank lines.
  while (i <= text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    std::string_view piece(text.data() + i, j - i);
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    i = j + 1;
  }
  // Drops from the front, so the newest entries stay.
  if (out.size() > kMaxHistory) out.erase(out.begin(), out.end() - kMaxHistory);
  return out;
}

void appendHistoryLine(std::vector<std::string>& history, const std::string& path,
                       std::string_view entry) {
  std::string_view t = TrimSpace(entry);
  if (t.empty()) return;
  // Memory keeps the entry's line breaks, so re-running it in this session evaluates the text as
  // it was typed.
  history.emplace_back(t);
  if (path.empty()) return;
  std::string dir = path.substr(0, path.rfind('/'));
  // The result is ignored because the directory usually exists already; if it can't be made, the
  // open below fails.
  if (!dir.empty()) mkdir(dir.c_str(), 0755);
  // Append mode puts the entry at the end of the file, and a newly created file is readable and
  // writable by its owner only.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  // A history file that can't be opened isn't an error: the entry is already in the list.
  if (fd < 0) return;
  std::string flat;
  // loadHistory makes an entry of each line, so the entry is folded into one: line breaks and
  // other runs of white space become single spaces.
  for (auto f : Fields(t)) {
    if (!flat.empty()) flat += ' ';
    flat += f;
  }
  flat += '\n';
  std::string_view rest = flat;
  // write may take only part of the text, so the loop goes on from where it stopped; an error
  // gives up on the rest.
  while (!rest.empty()) {
    ssize_t n = write(fd, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  close(fd);
}

void showHistoryFiltered(std::ostream& out, const std::vector<std::string>& history,
                         std::string_view filter) {
  if (history.empty()) {
    out << "(no history)\n";
    return;
  }
  // The window is set before filtering, so a filter searches only the most recent entries. With
  // 100 entries it starts at index 60.
  std::size_t from = history.size() > kHistoryShown ? history.size() - kHistoryShown : 0;
  std::string needle = ToLower(filter);
  bool any = false;
  for (std::size_t i = from; i < history.size(); ++i) {
    if (!filter.empty() && ToLower(history[i]).find(needle) == std::string::npos) continue;
    any = true;
    // The number is the place in the whole list, not in the filtered output, so it can be used
    // with `!N` as shown.
    out << "  " << (i + 1) << "  " << firstLine(history[i]) << "\n";
  }
  if (!filter.empty() && !any) out << "(no history matching " << runtime::QuoteString(filter) << ")\n";
}

void showStdlibHelp(std::ostream& out, std::string_view name) {
  if (name.empty()) {
    std::vector<std::string> names = stdlib::Names();
    out << names.size() << " packages: ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out << ", ";
      out << names[i];
    }
    out << "\n  :stdlib <name> for members\n";
    return;
  }
  if (stdlib::IsPackage(name)) {
    std::vector<std::string> members = stdlib::PackageMembers(name);
    // A package with no members falls through to the same message as an unknown name.
    if (!members.empty()) {
      out << name << " (" << members.size() << " members):\n";
      for (const auto& m : members) out << "  " << name << "." << m << "\n";
      return;
    }
  }
  out << "unknown package: " << name << "\n";
}

// Takes its context and streams from the caller, so a session can run on streams other than the
// process's own; the context stays with the caller afterwards.
HostErr RunREPL(Context& ctx, std::istream& in, std::ostream& out) {
  Repl repl(ctx, in, out);
  return repl.Run();
}

HostErr StartREPL() {
  // Lives on this stack frame, so what the session defined ends with it.
  Context ctx = New();
  return RunREPL(ctx, vorn::StdIn(), vorn::StdOut());
}

}  // namespace vorn
