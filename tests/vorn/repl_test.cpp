/*
 * Drives the interactive prompt in three ways: sessions fed from a string and compared with their
 * exact output, direct calls to the history and text helpers, and a child process on a
 * pseudo-terminal that receives typed keys. The fixture points HOME at a temporary directory, so
 * history written by one session is read by the next one in the same test. Expected strings hold
 * the banner, a prompt per input line ("> " for a new entry, "... " for a continued one) and the
 * results between them; end of input adds a last prompt and a line break.
 */
#include "vorn/repl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/env.h"
#include "stdlib/pkg.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// The three escaped bytes are the UTF-8 form of a dash; the final line break matters to the
// terminal test, which has to strip it.
const std::string kBanner = "vorn 0.6.2 \xe2\x80\x94 type :help, :quit\n";

// Sets or unsets HOME for a scope. Instances may nest, as in the test without a home directory:
// they are destroyed in reverse order, so each puts back what the one outside it had set.
class ScopedHome {
 public:
  explicit ScopedHome(std::optional<std::string> home) {
    // Copied into a string at once, since the pointer from getenv may not survive the setenv
    // below. An unset HOME leaves old_ empty, which the destructor tells apart from a HOME set to
    // an empty string.
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (home) {
      setenv("HOME", home->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  ~ScopedHome() {
    if (old_) {
      setenv("HOME", old_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

// A file that cannot be opened reads as an empty string, so a missing history file shows up as a
// failed comparison.
std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// umask has no read-only form: the mask can be learned only by setting another, so it is set to 0
// and put back at once.
mode_t CurrentUmask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

// A REPL fed from a string, with a home directory of its own.
class ReplTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters in place, so it needs the writable buffer of a local string.
  // HOME is switched only after the directory exists, and before a test body can start a session.
  ReplTest() {
    std::string pattern = (fs::temp_directory_path() / "repl-test-XXXXXX").string();
    home_ = mkdtemp(pattern.data());
    scoped_home_.emplace(home_.string());
  }
  ~ReplTest() override {
    // HOME goes back before the directory it named is deleted. The error_code overload keeps a
    // failed removal from throwing out of the destructor.
    scoped_home_.reset();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // Runs a whole session in a fresh context; the REPL's output.
  std::string Session(const std::string& input) {
    // New for every session and kept as a member, so a test can look afterwards at what the script
    // printed apart from what the REPL printed.
    script_out_ = std::make_shared<runtime::StringStream>();
    Options opts;
    opts.Stdout = script_out_;
    opts.Stderr = script_out_;
    Context ctx = New(opts);
    std::istringstream in(input);
    std::ostringstream out;
    runtime::HostErr err = RunREPL(ctx, in, out);
    // The message is streamed only when the check fails, so a null err is never dereferenced here.
    EXPECT_EQ(err, nullptr) << err->Message();
    return out.str();
  }

  fs::path HistoryFile() const { return home_ / ".vorn" / "history"; }

  // Lays down a history file as an earlier session would have left it, one entry per line;
  // lines[0] becomes entry 1.
  void WriteHistory(const std::vector<std::string>& lines) {
    fs::create_directories(HistoryFile().parent_path());
    std::ofstream f(HistoryFile());
    for (const auto& l : lines) f << l << "\n";
  }

  fs::path home_;
  std::optional<ScopedHome> scoped_home_;
  std::shared_ptr<runtime::StringStream> script_out_;
};

TEST_F(ReplTest, EndOfInputEndsAfterAPromptAndLineBreak) {
  EXPECT_EQ(Session(""), kBanner + "> \n");
  // An unfinished entry is dropped unevaluated.
  EXPECT_EQ(Session("fn f() {\n"), kBanner + "> ... \n");
  // Neither session completed an entry, so there was nothing to record and the file was not even
  // created.
  EXPECT_FALSE(fs::exists(HistoryFile()));
}

// Three lines make one entry: "> " for the first, "... " for each of the next two. The definition
// itself prints nothing, then the call gives 42.
TEST_F(ReplTest, MultiLineDefinitionPersists) {
  std::string out = Session("fn double(x) {\n  x * 2\n}\ndouble(21)\n");
  EXPECT_EQ(out, kBanner + "> ... ... > 42\n> \n");
  // The file holds one entry per line, so the line breaks and indentation of the definition are
  // squeezed to single spaces.
  EXPECT_EQ(ReadAll(HistoryFile()), "fn double(x) { x * 2 }\ndouble(21)\n");

  struct stat st;
  ASSERT_EQ(stat(HistoryFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(HistoryFile().parent_path().c_str(), &st), 0);
  // The directory's mode depends on the umask of whoever runs the test: 022 leaves 0755, 077
  // leaves 0700.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~CurrentUmask());
}

// The REPL runs what a script runs: a line ending in the `?` operator is complete, a
// reassignment of a `mut` binding works, and error positions count the entry's lines.
TEST_F(ReplTest, EntriesRunAsInAScript) {
  std::string out = Session(
      "fn f() -> Result { Ok(1) }\n"
      "fn g() -> Result {\n  v := f()?\n  Ok(v + 1)\n}\n"
      "g()\n"
      "mut z := 1\nz = 5\nz\n"
      "if true {\n  say(2 +* 3)\n}\n");
  // The output is cut before a possible second error at column 12, so only the first is compared.
  // The `*` is column 10 of the entry's second line; the source is shown indented by two, which
  // puts the caret under column 12. Without a second error, find gives npos and the whole output
  // is compared.
  EXPECT_EQ(out.substr(0, out.find("\n<repl>:2:12")),
            kBanner + "> > ... ... ... > Ok(2)\n> > > 5\n> ... ... "
                      "<repl>:2:10: error: expected expression, got *\n"
                      "    say(2 +* 3)\n           ^");
}

// Spaces around the word are ignored. The output ends right after the prompt, with no line break
// and no 2, which shows that the next line was not evaluated.
TEST_F(ReplTest, QuitCommands) {
  for (const char* quit : {":q", "  :quit  ", ":exit", "quit", "exit"}) {
    std::string out = Session(std::string(quit) + "\n1 + 1\n");
    EXPECT_EQ(out, kBanner + "> ") << quit;
  }
  // Only the exact words quit: others are code.
  std::string out = Session(":Quit\n1 + 1\n");
  EXPECT_NE(out.find("\n> 2\n"), std::string::npos) << out;
}

// The same :c has two meanings: with no entry open it sends the sequences that home the cursor and
// clear the screen, with one open it drops that entry.
TEST_F(ReplTest, ClearAndCancel) {
  EXPECT_EQ(Session(":c\n"), kBanner + "> \033[H\033[2J> \n");
  std::string out = Session("fn f() {\n:c\n1 + 1\n");
  EXPECT_EQ(out, kBanner + "> ... (cancelled)\n> 2\n> \n");
  out = Session("[1,\n  :cancel  \n");
  EXPECT_EQ(out, kBanner + "> ... (cancelled)\n> \n");
  // Outside an entry, :cancel does nothing.
  EXPECT_EQ(Session(":cancel\n"), kBanner + "> > \n");
}

TEST_F(ReplTest, EntryCompleteness) {
  struct Case {
    const char* name;
    std::string input;
    std::string prompts;  // the prompts shown before the result
    std::string result;
  };
  // A brace inside a string opens nothing, so the first case needs no "... ". In the last one, `}
  // else` closes all braces but still waits for another line because of the keyword at its end.
  for (const Case& c : std::vector<Case>{
           {"brace in string", "s := \"{\"\ns\n", "> > ", "{\n"},
           {"trailing plus", "1 +\n2\n", "> ... ", "3\n"},
           {"trailing comma", "[1,\n2]\n", "> ... ", "[1, 2]\n"},
           {"comment after operator", "1 +\n// more\n2\n", "> ... ... ", "3\n"},
           {"keyword at the end", "if true {\n1\n} else\n{ 2 }\n", "> ... ... ... ", "1\n"},
       }) {
    std::string out = Session(c.input);
    EXPECT_EQ(out, kBanner + c.prompts + c.result + "> \n") << c.name;
  }
}

// An unmatched closer must not count as open or negative depth, or the entry would wait for input
// that cannot complete it.
TEST_F(ReplTest, LoneClosingParenIsEvaluated) {
  std::string out = Session(")\n1 + 1\n");
  ASSERT_EQ(out.rfind(kBanner + "> ", 0), 0u);
  // Drops the banner and the two characters of the first prompt.
  std::string rest = out.substr(kBanner.size() + 2);
  // The parse error comes at once (no "... "), then the REPL goes on.
  EXPECT_NE(rest.rfind("...", 0), 0u) << rest;
  EXPECT_NE(rest.find("\n> 2\n"), std::string::npos) << rest;
}

// Quotes are not skipped inside comments when an entry is judged complete, so the unclosed one
// keeps it open past the next line until :c cancels it.
TEST_F(ReplTest, QuoteInACommentKeepsTheEntryOpen) {
  std::string out = Session("1 // say \"hi\n2\n:c\n");
  EXPECT_EQ(out, kBanner + "> ... ... (cancelled)\n> \n");
}

TEST_F(ReplTest, EmptyLinesAddNothing) {
  EXPECT_EQ(Session("\n   \n"), kBanner + "> > > \n");
  EXPECT_FALSE(fs::exists(HistoryFile()));
}

TEST_F(ReplTest, ResultsAndErrors) {
  std::string out = Session("null\nsay(\"x\")\nno_such_name\n7\n");
  // null and unit print nothing; the error prints and the REPL goes on.
  ASSERT_EQ(out.rfind(kBanner + "> > > ", 0), 0u) << out;
  // Skips the banner and three prompts of two characters each, for null, say and the unknown name,
  // so rest begins with the error message.
  std::string rest = out.substr(kBanner.size() + 6);
  std::size_t nl = rest.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_NE(rest.substr(0, nl).find("no_such_name"), std::string::npos) << rest;
  // Comparing everything after the first line break proves that the error takes exactly one line.
  EXPECT_EQ(rest.substr(nl + 1), "> 7\n> \n");
  // What say prints goes to the context's Stdout, not to the REPL's own stream, which is why it is
  // absent from out.
  EXPECT_EQ(script_out_->Contents(), "x\n");
}

// An exit request from an entry does not end the session: the next entry is still evaluated.
TEST_F(ReplTest, ExitSignalIsPrintedNotFatal) {
  std::string out = Session("cli.exit(3)\n1 + 1\n");
  EXPECT_NE(out.find("\n> 2\n"), std::string::npos) << out;
}

// Entries are numbered from 1, and both :!n and !n select one. Number 0, a word and nothing at all
// are refused with the text as typed and the current count.
TEST_F(ReplTest, RerunHistoryEntries) {
  WriteHistory({"1 + 1", "2 * 21", "3", "4", "5"});
  std::string out = Session(":!0\n:!abc\n:!\n!2\n");
  EXPECT_EQ(out, kBanner +
                     "> no history entry 0 (have 5)\n"
                     "> no history entry abc (have 5)\n"
                     "> no history entry  (have 5)\n"
                     "> // re-run 2: 2 * 21\n42\n"
                     "> \n");
  // A re-run is recorded as its expanded text, while the refused commands leave no trace. That
  // makes six entries, hence "have 6" in the next session.
  EXPECT_EQ(ReadAll(HistoryFile()), "1 + 1\n2 * 21\n3\n4\n5\n2 * 21\n");
  EXPECT_EQ(Session(":!7\n"), kBanner + "> no history entry 7 (have 6)\n> \n");

  // "!" before anything but a digit is code, not a re-run.
  out = Session("!abc\n");
  EXPECT_EQ(out.find("no history entry"), std::string::npos) << out;
}

// Only the last 40 entries are listed: of 50, numbers 11 to 50.
TEST_F(ReplTest, HistoryListing) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 50; ++i) lines.push_back("x" + std::to_string(i) + " + 0");
  // Index 2 is entry 3, outside the last 40, so searching for it finds nothing even though it is
  // in the file.
  lines[2] = "special_three";
  // Index 44 is entry 45, inside the last 40; it is found although the search word differs in
  // case.
  lines[44] = "Mixed_Case";
  WriteHistory(lines);
  std::string want = kBanner + "> ";
  for (int i = 11; i <= 50; ++i) want += "  " + std::to_string(i) + "  " + lines[i - 1] + "\n";
  want += "> \n";
  EXPECT_EQ(Session(":history\n"), want);
  EXPECT_EQ(Session(":history special_three\n"),
            kBanner + "> (no history matching \"special_three\")\n> \n");
  EXPECT_EQ(Session(":history   mixed_CASE \n"), kBanner + "> " + "  45  Mixed_Case\n> \n");
  // ":historyx" is no command.
  EXPECT_EQ(Session(":historyx\n").find("  45  "), std::string::npos);
}

TEST_F(ReplTest, NoHistory) {
  EXPECT_EQ(Session(":history\n:history x\n"), kBanner + "> (no history)\n> (no history)\n> \n");
}

TEST_F(ReplTest, WithoutAHomeDirectoryHistoryStaysInMemory) {
  // Hides the fixture's HOME until the end of the test. With no path, entries live only as long as
  // the session, but :history and its numbering still work.
  ScopedHome none(std::nullopt);
  EXPECT_EQ(historyPath(), "");
  EXPECT_EQ(Session("40 + 2\n:history\n"), kBanner + "> 42\n>   1  40 + 2\n> \n");
}

// The second session sees the entry as read back from the file, on one line. Re-running it must
// still define the function, which add(2, 3) then shows.
TEST_F(ReplTest, MultiLineEntryComesBackFlattened) {
  Session("fn add(a,\n       b) {\n  a + b\n}\n");
  EXPECT_EQ(Session(":history\n"), kBanner + "> " + "  1  fn add(a, b) { a + b }\n> \n");
  EXPECT_EQ(Session("!1\nadd(2, 3)\n"),
            kBanner + "> // re-run 1: fn add(a, b) { a + b }\n> 5\n> \n");
}

TEST_F(ReplTest, VersionHelpAndStdlib) {
  EXPECT_EQ(Session(":version\n:v\n"), kBanner + "> vorn 0.6.2\n> vorn 0.6.2\n> \n");

  for (const char* cmd : {":help", ":h", "help"}) {
    std::string out = Session(std::string(cmd) + "\n");
    // Only the beginning and the end of the help text are pinned, so lines between them can change
    // freely.
    EXPECT_EQ(out.rfind(kBanner + "> commands:\n  :help              this text\n", 0), 0u);
    EXPECT_NE(out.find("\n(non-TTY / pipes still work; rlwrap optional)\n> \n"), std::string::npos);
  }

  std::vector<std::string> names = stdlib::Names();
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
  EXPECT_EQ(Session(":stdlib\n"), kBanner + "> " + std::to_string(names.size()) + " packages: " +
                                      list + "\n  :stdlib <name> for members\n> \n");
  // A fixed count, to be updated whenever a package is added or removed.
  EXPECT_EQ(names.size(), 83u);

  std::vector<std::string> members = stdlib::PackageMembers("cli");
  ASSERT_FALSE(members.empty());
  std::string want = "cli (" + std::to_string(members.size()) + " members):\n";
  for (const auto& m : members) want += "  cli." + m + "\n";
  // The name may follow :stdlib without a space, unlike :history, where a letter stuck to the
  // command makes it code.
  EXPECT_EQ(Session(":stdlibcli\n"), kBanner + "> " + want + "> \n");
  EXPECT_EQ(Session(":stdlib nosuch\n"), kBanner + "> unknown package: nosuch\n> \n");
}

// Calls RunREPL directly because Session expects a null error. The line is 1,048,577 bytes, one
// more than 1 MiB. The entry before it has already run, and the output stops at the prompt without
// the line break that a normal end of input adds.
TEST_F(ReplTest, OverlongLineIsAReadError) {
  Options opts;
  opts.Stdout = std::make_shared<runtime::StringStream>();
  Context ctx = New(opts);
  std::istringstream in("1 + 1\n" + std::string((1 << 20) + 1, 'x') + "\n");
  std::ostringstream out;
  runtime::HostErr err = RunREPL(ctx, in, out);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Message().find("1 MiB"), std::string::npos);
  EXPECT_EQ(out.str(), kBanner + "> 2\n> ");
}

TEST_F(ReplTest, CarriageReturnsAreDropped) {
  EXPECT_EQ(Session("6 * 7\r\n"), kBanner + "> 42\n> \n");
}

TEST(ReplHistory, LoadKeepsTheLast500) {
  std::string pattern = (fs::temp_directory_path() / "repl-hist-XXXXXX").string();
  fs::path dir = mkdtemp(pattern.data());
  fs::path file = dir / "history";
  {
    std::ofstream f(file, std::ios::binary);
    // Every entry is followed by a carriage return and an empty line, neither of which may turn up
    // in the loaded list.
    for (int i = 1; i <= 600; ++i) f << "e" << i << "\r\n\n";
  }
  std::vector<std::string> h = loadHistory(file.string());
  ASSERT_EQ(h.size(), 500u);
  // Of 600 entries the oldest 100 are dropped, so the first one left is e101.
  EXPECT_EQ(h.front(), "e101");
  EXPECT_EQ(h.back(), "e600");
  EXPECT_TRUE(loadHistory((dir / "missing").string()).empty());

  std::vector<std::string> mem;
  // Text made of whitespace alone is added neither to the list nor to the file.
  appendHistoryLine(mem, file.string(), "  \t\n ");
  EXPECT_TRUE(mem.empty());
  appendHistoryLine(mem, file.string(), "  a\n\tb   c  ");
  // The list in memory keeps the entry as typed, trimmed only at both ends; the file gets it with
  // each run of whitespace turned into one space, "a b c".
  EXPECT_EQ(mem, std::vector<std::string>{"a\n\tb   c"});
  h = loadHistory(file.string());
  EXPECT_EQ(h.back(), "a b c");
  fs::remove_all(dir);
}

TEST(ReplText, BraceDepth) {
  struct Case {
    std::string text;
    int depth;
  };
  // Depth is openers minus closers with the floor of 0 applied at the end, not along the way: ")))
  // (" comes to -2 and so gives 0, not 1. Double-quoted text is skipped, escaped quotes included,
  // and an unclosed quote hides everything after it. Single quotes and comments are not skipped.
  for (const Case& c : std::vector<Case>{{"fn double(x) {", 1},
                                         {"[({", 3},
                                         {"s := \"{\"", 0},
                                         {"\"a\\\"{\" + (", 1},
                                         {")", 0},
                                         {"))) (", 0},
                                         {"'{'", 1},
                                         {"// {", 1},
                                         {"\xc3\xa9{", 1},
                                         {"{ \"}", 1}}) {
    EXPECT_EQ(braceDepth(c.text), c.depth) << c.text;
  }
}

TEST(ReplText, IncompleteLine) {
  struct Case {
    std::string text;
    bool more;
  };
  for (const Case& c : std::vector<Case>{{"1 +", true},
                                         {"f(a,", true},
                                         {"x =", true},
                                         {"x :=", true},
                                         {"a |", true},
                                         {"a.", true},
                                         {"x  \t\r\n", false},
                                         {"return", true},
                                         {"} else", true},
                                         {"import", true},
                                         {"x := y_else", false},
                                         {"1 +\n// comment", true},
                                         {"1 +\n// one\n// two", false},
                                         {"\n// only", false},
                                         {"1\n  //  trailing  \n", false},
                                         {"", false},
                                         {"  \n ", false},
                                         {"returns", false},
                                         {"v := f()?", false},
                                         {"v := a ??", true},
                                         {"?", false},
                                         {"x1", false}}) {
    EXPECT_EQ(incompleteLine(c.text), c.more) << testing::PrintToString(c.text);
  }
}

TEST(ReplText, LastAndFirstLine) {
  EXPECT_EQ(lastWord("x := a_return"), "a_return");
  // A digit is no word character here, so a text ending in one has no last word.
  EXPECT_EQ(lastWord("x1"), "");
  // Bytes are judged one by one as Latin-1: 0xE9 is a letter, 0xA9 is not.
  EXPECT_EQ(lastWord("x caf\xe9"), "caf\xe9");
  EXPECT_EQ(lastWord("caf\xc3\xa9"), "");
  EXPECT_EQ(firstLine("one\ntwo"), "one");
  std::string eighty(80, 'a');
  EXPECT_EQ(firstLine(eighty), eighty);
  // 80 bytes fit as they are; at 81 the line is cut to 77 plus three dots, which makes 80 again.
  EXPECT_EQ(firstLine(eighty + "b"), std::string(77, 'a') + "...");
  // No character is cut in half.
  std::string wide = std::string(76, 'a') + "\xc3\xa9" + std::string(10, 'b');
  // A cut at 77 bytes would fall between the two bytes of the accented letter, so it moves back to
  // 76.
  EXPECT_EQ(firstLine(wide), std::string(76, 'a') + "...");
}

// A REPL in a child process on a pseudo-terminal, driven by typed keys.
class PtyRepl {
 public:
  explicit PtyRepl(const std::string& home) {
    // Returns in both processes: 0 in the child, whose standard streams are now the terminal, and
    // the child's id in the parent, which keeps the master end. On failure it gives -1, which
    // started() reports.
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      setenv("HOME", home.c_str(), 1);
      runtime::HostErr err = StartREPL();
      std::cout.flush();
      // _exit skips the exit handlers and buffers copied from the parent, so the child cannot go
      // on as a second test run; it also flushes nothing, hence the explicit flush before it.
      _exit(err ? 1 : 0);
    }
  }
  // Covers tests that stop early at a failed ASSERT: the child is killed and then waited for, so
  // that no process or zombie stays behind.
  ~PtyRepl() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  bool started() const { return pid_ > 0; }
  int master() const { return master_; }

  void Type(std::string_view keys) {
    // write may take only part of the keys, so the rest is sent again until none is left.
    while (!keys.empty()) {
      ssize_t n = write(master_, keys.data(), keys.size());
      if (n <= 0) return;
      keys.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads until `text` has appeared since the last match; false if it never does.
  bool Expect(const std::string& text) {
    // One deadline for the whole call, not for each read, so a slow trickle of output cannot
    // stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      // Searches all output kept since the last match, so text split over two reads is still
      // found, and a prompt that was matched once cannot satisfy a later call.
      std::size_t at = seen_.find(text, mark_);
      if (at != std::string::npos) {
        mark_ = at + text.size();
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = read(master_, buf, sizeof buf);
      // End of file or an error: the child's side of the terminal is gone and no more output will
      // come.
      if (n <= 0) return false;
      seen_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // The child's exit code once it ends, or -1.
  int Wait() {
    // Drain the output so the child never blocks writing it.
    char buf[4096];
    while (read(master_, buf, sizeof buf) > 0) {
    }
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    // Keeps the destructor from signalling a process id that the system may have given to another
    // process by then.
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& seen() const { return seen_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string seen_;
  // Offset in seen_ just past the last match; Expect moves it forward and nothing moves it back.
  std::size_t mark_ = 0;
};

TEST_F(ReplTest, TerminalSession) {
  PtyRepl repl(home_.string());
  ASSERT_TRUE(repl.started());
  // The banner is matched without its line break, which the terminal sends as "\r\n".
  ASSERT_TRUE(repl.Expect(kBanner.substr(0, kBanner.size() - 1))) << repl.seen();
  ASSERT_TRUE(repl.Expect("> ")) << repl.seen();

  // A definition over three lines, then a call.
  repl.Type("fn double(x) {\r");
  ASSERT_TRUE(repl.Expect("... ")) << repl.seen();
  repl.Type("x * 2\r");
  ASSERT_TRUE(repl.Expect("... ")) << repl.seen();
  repl.Type("}\r");
  ASSERT_TRUE(repl.Expect("> ")) << repl.seen();
  repl.Type("double(21)\r");
  ASSERT_TRUE(repl.Expect("42\r\n> ")) << repl.seen();

  // Up brings the last entry back; Enter runs it again.
  repl.Type("\x1b[A");
  // The editor redraws the line by returning to column one, clearing to the end and printing the
  // prompt with the recalled text.
  ASSERT_TRUE(repl.Expect("\r\033[K> double(21)")) << repl.seen();
  repl.Type("\r");
  ASSERT_TRUE(repl.Expect("42\r\n> ")) << repl.seen();

  // Tab completes a keyword.
  repl.Type("pri\t");
  ASSERT_TRUE(repl.Expect("\r\033[K> println")) << repl.seen();
  repl.Type("(\"done\")\r");
  ASSERT_TRUE(repl.Expect("done\r\n> ")) << repl.seen();

  // Ctrl-C drops the open entry.
  repl.Type("fn f() {\r");
  ASSERT_TRUE(repl.Expect("... ")) << repl.seen();
  repl.Type("\x03");
  ASSERT_TRUE(repl.Expect("^C\r\n> ")) << repl.seen();
  repl.Type("1 + 1\r");
  ASSERT_TRUE(repl.Expect("2\r\n> ")) << repl.seen();

  // Two lines pasted in one go both run.
  repl.Type("10 + 1\r20 + 2\r");
  ASSERT_TRUE(repl.Expect("11\r\n")) << repl.seen();
  // Wait for the next prompt: a Ctrl-D typed while the terminal is still in cooked mode
  // between two entries is taken by the line discipline and never reaches the editor.
  ASSERT_TRUE(repl.Expect("22\r\n> ")) << repl.seen();

  // Ctrl-D on an empty line ends the REPL with success, the terminal back as it was.
  repl.Type("\x04");
  EXPECT_EQ(repl.Wait(), 0) << repl.seen();
  termios t;
  // The terminal's settings can still be read from the master end after the child is gone. Line
  // mode and echo must both be on again.
  ASSERT_EQ(tcgetattr(repl.master(), &t), 0);
  EXPECT_TRUE(t.c_lflag & ICANON);
  EXPECT_TRUE(t.c_lflag & ECHO);

  // The recalled call is recorded a second time, so repeats are kept, while the entry dropped with
  // Ctrl-C is missing.
  EXPECT_EQ(ReadAll(HistoryFile()),
            "fn double(x) { x * 2 }\ndouble(21)\ndouble(21)\nprintln(\"done\")\n1 + 1\n10 + 1\n"
            "20 + 2\n");
}

}  // namespace
}  // namespace vorn
