/*
 * Checks line editing from the bytes a terminal sends to the text it shows. Feed takes a run of
 * key bytes, updates the line and cursor, appends the screen output to a string, and reports a
 * status and how many bytes it used; the caller passes the unused rest in again. Some tests look
 * at the resulting state, others at the exact output, and one runs the reader on a
 * pseudo-terminal. Key splitting and completion are also tested on their own, without an editor.
 * The history and catalog handed to an editor outlive it.
 */
#include "vorn/lineedit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stdlib/pkg.h"

namespace vorn {
namespace {

// These are std::string objects rather than literals so that "ab" + kLeft concatenates.
const std::string kUp = "\x1b[A";
const std::string kDown = "\x1b[B";
const std::string kRight = "\x1b[C";
const std::string kLeft = "\x1b[D";

// Uses the real package list, so a new package whose name starts with "pr" changes the candidates
// that several tests spell out.
CompletionCatalog RealCatalog() {
  return {stdlib::Names(), [](const std::string& p) { return stdlib::PackageMembers(p); }};
}

// The history runs from oldest to newest, so the first Up shows its last element. The name becomes
// part of the gtest name and must be unique, using only letters, digits and underscores.
struct KeyCase {
  const char* name;
  std::vector<std::string> history;
  std::string keys;
  std::string line;
  std::size_t cursor;
  EditStatus status;
};

class KeyTable : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyTable, FeedGivesLine) {
  const KeyCase& c = GetParam();
  CompletionCatalog catalog = RealCatalog();
  LineEditor ed("> ", c.history, catalog);
  // The echo is collected but not compared here; the LineEditor tests below pin its exact bytes.
  std::string out;
  FeedResult r = ed.Feed(c.keys, out);
  EXPECT_EQ(ed.Text(), c.line);
  EXPECT_EQ(ed.cursor(), c.cursor);
  EXPECT_EQ(r.status, c.status);
}

// In insert_after_left, "ab" puts the cursor at 2, Left moves it to 1, and X goes in there, giving
// "aXb" with the cursor at 2. In tab_mid_word_keeps_rest, three Lefts take the cursor from 6 to 3,
// so Tab completes just "pri" and "(x)" stays behind it. Ctrl-D means end of input only on an
// empty line. Going Down past the newest entry brings back the typed text. Literals such as
// "a\x1b" "xb" are split where a following letter could be read as part of the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyTable,
    ::testing::Values(
        KeyCase{"typing", {}, "x := 1", "x := 1", 6, EditStatus::kEditing},
        KeyCase{"insert_after_left", {}, "ab" + kLeft + "X", "aXb", 2, EditStatus::kEditing},
        KeyCase{"backspace_at_start", {}, "\x7f", "", 0, EditStatus::kEditing},
        KeyCase{"left_at_start", {}, kLeft, "", 0, EditStatus::kEditing},
        KeyCase{"right_at_end", {}, "ab" + kRight, "ab", 2, EditStatus::kEditing},
        KeyCase{"backspace_mid", {}, "abc" + kLeft + "\x08", "ac", 1, EditStatus::kEditing},
        KeyCase{"ctrl_d_with_text", {}, "a\x04", "a", 1, EditStatus::kEditing},
        KeyCase{"ctrl_d_empty", {}, "\x04", "", 0, EditStatus::kEof},
        KeyCase{"ctrl_c", {}, "abc\x03", "", 0, EditStatus::kInterrupt},
        KeyCase{"enter_cr", {}, "1 + 2\r", "1 + 2", 5, EditStatus::kEnter},
        KeyCase{"enter_lf", {}, "1\n", "1", 1, EditStatus::kEnter},
        KeyCase{"up_empty_history", {}, kUp, "", 0, EditStatus::kEditing},
        KeyCase{"up_newest", {"one", "two"}, "t" + kUp, "two", 3, EditStatus::kEditing},
        KeyCase{"up_up", {"one", "two"}, kUp + kUp, "one", 3, EditStatus::kEditing},
        KeyCase{
            "up_stays_at_oldest", {"one", "two"}, kUp + kUp + kUp, "one", 3, EditStatus::kEditing},
        KeyCase{"up_up_down", {"one", "two"}, kUp + kUp + kDown, "two", 3, EditStatus::kEditing},
        KeyCase{"up_up_down_down_restores",
                {"one", "two"},
                "typed" + kUp + kUp + kDown + kDown,
                "typed",
                5,
                EditStatus::kEditing},
        KeyCase{"down_without_up", {"one"}, "x" + kDown, "x", 1, EditStatus::kEditing},
        KeyCase{
            "multiline_entry", {"fn f() {\n1\n}"}, kUp, "fn f() {\n1\n}", 12, EditStatus::kEditing},
        KeyCase{"non_ascii_ignored",
                {},
                "a\xc3\xa9"
                "b",
                "ab",
                2,
                EditStatus::kEditing},
        KeyCase{"home_end_delete_ignored",
                {},
                "a\x1b[H\x1b[F\x1b[3~\x1bOHb",
                "ab",
                2,
                EditStatus::kEditing},
        KeyCase{"alt_chord_ignored",
                {},
                "a\x1b"
                "xb",
                "ab",
                2,
                EditStatus::kEditing},
        KeyCase{"tab_one_candidate", {}, "pri\t", "println", 7, EditStatus::kEditing},
        KeyCase{"tab_several_candidates", {}, "pr\t", "pr", 2, EditStatus::kEditing},
        KeyCase{"tab_package_member", {}, "cli.ex\t", "cli.exit", 8, EditStatus::kEditing},
        KeyCase{"tab_unknown_package", {}, "nosuch.x\t", "nosuch.x", 8, EditStatus::kEditing},
        KeyCase{"tab_mid_word_keeps_rest",
                {},
                "pri(x)" + kLeft + kLeft + kLeft + "\t",
                "println(x)",
                7,
                EditStatus::kEditing},
        KeyCase{"tab_command", {}, ":his\t", ":history", 8, EditStatus::kEditing}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LineEditor, RedrawMovesCursorBack) {
  std::vector<std::string> hist;
  CompletionCatalog catalog = RealCatalog();
  LineEditor ed("> ", hist, catalog);
  std::string out;
  ed.Feed("ab" + kLeft, out);
  // Drops the echo of the first Feed, so that only the redraw caused by X is compared.
  out.clear();
  ed.Feed("X", out);
  // Return to column 0, erase the line, print prompt and text, then step back 3 - 2 = 1 column to
  // the cursor.
  EXPECT_EQ(out, "\r\033[K> aXb\033[1D");
}

// One Feed draws the line once, however many keys it holds. Drawing after each of the 20000 keys
// would print about 200 million characters of text instead of 20000.
TEST(LineEditor, PasteRedrawsOncePerRead) {
  std::vector<std::string> hist;
  CompletionCatalog catalog = RealCatalog();
  LineEditor ed("> ", hist, catalog);
  std::string text(20000, 'x');
  std::string out;
  FeedResult r = ed.Feed(text, out);
  EXPECT_EQ(r.consumed, text.size());
  EXPECT_EQ(ed.Text(), text);
  EXPECT_EQ(out, "\r\033[K> " + text);
  // Keys that write text of their own show the line drawn so far before it.
  out.clear();
  // Tab prints a candidate list, so the pending "x pr" must be drawn first; otherwise the list
  // would appear under a line the user never saw. The prompt and line are then drawn again below
  // the list.
  LineEditor listed("> ", hist, catalog);
  listed.Feed("x pr\t", out);
  EXPECT_EQ(out, "\r\033[K> x pr\r\nprintln  proc\n\r\033[K> x pr");
  out.clear();
  LineEditor entered("> ", hist, catalog);
  EXPECT_EQ(entered.Feed("ab\r", out).status, EditStatus::kEnter);
  EXPECT_EQ(out, "\r\033[K> ab\r\n");
}

// A pasted line through a real terminal: its echo grows with the line, not with its
// square.
TEST(TermLineReader, PasteThroughATerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // Raw from the start, so no byte of the paste meets the canonical line limit.
  termios raw;
  ASSERT_EQ(tcgetattr(slave, &raw), 0);
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
  std::string paste(40000, 'y');
  // Writing needs its own thread: a terminal's input buffer is far smaller than 40001 bytes, so a
  // write from this thread would block before ReadLine began to drain it. The final "\r" is what
  // makes ReadLine return.
  std::thread writer([&] {
    std::string all = paste + "\r";
    std::size_t done = 0;
    while (done < all.size()) {
      // A write may accept only part of the data, so the loop goes on from the count already sent.
      ssize_t n = write(master, all.data() + done, all.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  });
  std::vector<std::string> hist;
  std::ostringstream echo;
  // The echo goes to a string stream, not to the terminal, so that its size can be measured.
  TermLineReader reader(slave, echo, hist, RealCatalog());
  ReadLineResult res = reader.ReadLine("> ");
  // The writer uses master, so it has to finish before the descriptors are closed.
  writer.join();
  close(slave);
  close(master);
  EXPECT_EQ(res.status, ReadStatus::kOk);
  EXPECT_EQ(res.line, paste);
  // The bound is 800000 bytes, room for nearly twenty full redraws. A redraw per key would need
  // about 800 million.
  EXPECT_LT(echo.str().size(), 20 * paste.size());
}

TEST(LineEditor, CtrlCAndEnterEcho) {
  std::vector<std::string> hist;
  CompletionCatalog catalog = RealCatalog();
  std::string out;
  LineEditor a("> ", hist, catalog);
  a.Feed("q\x03", out);
  // Only the last four bytes are compared, so the drawing of "q" before them is left open.
  EXPECT_EQ(out.substr(out.size() - 4), "^C\r\n");
  out.clear();
  LineEditor b("> ", hist, catalog);
  b.Feed("\r", out);
  // Nothing was typed, so no redraw comes before the line break.
  EXPECT_EQ(out, "\r\n");
}

TEST(LineEditor, EditingAnEntryLeavesTheHistory) {
  std::vector<std::string> hist = {"one", "two"};
  CompletionCatalog catalog = RealCatalog();
  LineEditor ed("> ", hist, catalog);
  std::string out;
  ed.Feed(kUp + "x", out);
  EXPECT_EQ(ed.Text(), "twox");
  // A position of -1 means no entry is being browsed: typing x turned the recalled "two" into a
  // new line of its own.
  EXPECT_EQ(ed.history_pos(), -1);
  // The next Up starts again from the newest entry and keeps the edited line.
  ed.Feed(kUp, out);
  EXPECT_EQ(ed.Text(), "two");
  ed.Feed(kDown, out);
  EXPECT_EQ(ed.Text(), "twox");
}

TEST(LineEditor, PasteIsHandledKeyByKey) {
  std::vector<std::string> hist;
  CompletionCatalog catalog = RealCatalog();
  std::string paste = "1 + 2\r\n3 * 4\rtail";
  std::string out;
  LineEditor first("> ", hist, catalog);
  // The first Feed stops after Enter and uses 7 bytes, "1 + 2" plus CR LF. The second uses 6, "3 *
  // 4" plus CR, which leaves "tail" for a third editor that sees no Enter.
  FeedResult r = first.Feed(paste, out);
  EXPECT_EQ(r.status, EditStatus::kEnter);
  EXPECT_EQ(first.Text(), "1 + 2");
  // CR LF is one Enter; the rest is left for the following lines.
  std::string rest = paste.substr(r.consumed);
  EXPECT_EQ(rest, "3 * 4\rtail");
  LineEditor second("> ", hist, catalog);
  r = second.Feed(rest, out);
  EXPECT_EQ(r.status, EditStatus::kEnter);
  EXPECT_EQ(second.Text(), "3 * 4");
  LineEditor third("> ", hist, catalog);
  r = third.Feed(rest.substr(r.consumed), out);
  EXPECT_EQ(r.status, EditStatus::kEditing);
  EXPECT_EQ(third.Text(), "tail");
}

TEST(LineEditor, CutOffEscapeWaitsForTheNextRead) {
  std::vector<std::string> hist;
  CompletionCatalog catalog = RealCatalog();
  LineEditor ed("> ", hist, catalog);
  std::string out;
  FeedResult r = ed.Feed("ab\x1b[", out);
  // Only "ab" is used. The editor does not keep the unfinished "\x1b[", so the next Feed passes
  // those two bytes again, now completed by D, and the cursor moves from 2 to 1.
  EXPECT_EQ(r.consumed, 2u);
  ed.Feed("\x1b[D", out);
  EXPECT_EQ(ed.cursor(), 1u);
}

TEST(LineEditor, SeveralCandidatesAreListed) {
  std::vector<std::string> hist;
  CompletionCatalog catalog = RealCatalog();
  LineEditor ed("> ", hist, catalog);
  std::string out;
  ed.Feed("pr", out);
  out.clear();
  ed.Feed("\t", out);
  // The line was already drawn by the earlier Feed, so the list follows without another redraw
  // before it.
  EXPECT_EQ(out, "\r\nprintln  proc\n\r\033[K> pr");
}

// A length of 0 means the sequence is cut off and needs more bytes. A lone ESC counts as a whole
// key, so it does not wait. ESC before another ESC or a CR is also one byte long, which leaves the
// second byte to be a key itself, while ESC x is taken as a pair.
TEST(NextKeyLength, Table) {
  struct Case {
    std::string bytes;
    std::size_t len;
  };
  for (const Case& c : std::vector<Case>{{"a", 1},
                                         {"\x1b", 1},
                                         {"\x1b[A", 3},
                                         {"\x1b[Ab", 3},
                                         {"\x1b[3~", 4},
                                         {"\x1b[1;5C", 6},
                                         {"\x1b[", 0},
                                         {"\x1b[1;", 0},
                                         {"\x1bO", 0},
                                         {"\x1bOH", 3},
                                         {"\x1bx", 2},
                                         {"\x1b\x1b[A", 1},
                                         {"\x1b\r", 1}}) {
    EXPECT_EQ(NextKeyLength(c.bytes), c.len) << testing::PrintToString(c.bytes);
  }
}

// Positions count code points, but the word comes back as UTF-8: the accented case starts at 4 and
// ends at 7, yet its text is five bytes. A colon belongs to the word only when nothing but blanks
// comes before it, and a cursor past the end, such as 99, is treated as the end.
TEST(Completion, PrefixWord) {
  struct Case {
    std::u32string line;
    std::size_t cursor;
    std::string word;
    std::size_t start;
  };
  for (const Case& c : std::vector<Case>{{U"say(pri", 7, "pri", 4},
                                         {U":h", 2, ":h", 0},
                                         {U"  :his", 6, ":his", 2},
                                         {U"x :h", 4, "h", 3},
                                         {U"bisect.l", 8, "bisect.l", 0},
                                         {U"a + \u00e9t\u00e9", 7, "\xc3\xa9t\xc3\xa9", 4},
                                         {U"abc", 99, "abc", 0},
                                         {U"foo(", 4, "", 4}}) {
    CompletionWord w = completablePrefix(c.line, c.cursor);
    EXPECT_EQ(w.text, c.word);
    EXPECT_EQ(w.start, c.start);
  }
}

TEST(Completion, Pools) {
  CompletionCatalog catalog = RealCatalog();
  EXPECT_TRUE(replCompletions("", catalog).empty());
  EXPECT_EQ(replCompletions(":h", catalog), (std::vector<std::string>{":help", ":history"}));
  // An exact match stays in the list, and the commands keep their own order rather than an
  // alphabetical one.
  EXPECT_EQ(replCompletions(":v", catalog), (std::vector<std::string>{":version", ":v"}));
  EXPECT_EQ(replCompletions("pr", catalog), (std::vector<std::string>{"println", "proc"}));
  EXPECT_TRUE(replCompletions("nosuch.x", catalog).empty());
  EXPECT_TRUE(replCompletions("Pri", catalog).empty());

  // Words first in their fixed order, then the package names in ascending order.
  std::vector<std::string> want = {"seq_map", "seq_filter", "spawn", "send", "say"};
  // Taken from the live list, so adding a package that starts with s does not break the test.
  for (const auto& p : stdlib::Names()) {
    if (p[0] == 's') want.push_back(p);
  }
  EXPECT_EQ(replCompletions("s", catalog), want);
}

TEST(Completion, PackageMembers) {
  // A small fixed catalog keeps these results independent of the real packages.
  CompletionCatalog catalog{{"bisect", "cli"}, [](const std::string& p) {
                              return p == "bisect"
                                         ? std::vector<std::string>{"insort", "left", "right"}
                                         : std::vector<std::string>{};
                            }};
  EXPECT_EQ(replCompletions("bisect.l", catalog), std::vector<std::string>{"bisect.left"});
  EXPECT_EQ(replCompletions("bisect.", catalog),
            (std::vector<std::string>{"bisect.insort", "bisect.left", "bisect.right"}));
  // The part before the dot must equal a package name; sharing a prefix with one is not enough.
  EXPECT_TRUE(replCompletions("bisectx.l", catalog).empty());

  std::vector<std::string> hist;
  LineEditor ed("> ", hist, catalog);
  std::string out;
  // Tab replaces the word that starts at 5 with "bisect.left" and leaves the cursor after it, so
  // the remaining keys of the same Feed land behind the completed name.
  ed.Feed("x := bisect.l\t(xs, 3)", out);
  EXPECT_EQ(ed.Text(), "x := bisect.left(xs, 3)");
}

}  // namespace
}  // namespace vorn
