#include "diag/diag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace vorn::diag {
namespace {

using token::Pos;

Diagnostic D(Severity s, Pos p, std::string msg, std::string file = "", std::string src = "") {
  return Diagnostic{s, p, std::move(msg), std::move(file), std::move(src)};
}

TEST(DiagnosticTest, HeadLayouts) {
  EXPECT_EQ(D(Severity::kError, {3, 9, 0}, "boom", "main.vorn").String(),
            "main.vorn:3:9: error: boom");
  EXPECT_EQ(D(Severity::kError, {3, 9, 0}, "boom").String(), "3:9: error: boom");
  EXPECT_EQ(D(Severity::kError, {0, 9, 0}, "boom", "main.vorn").String(), "main.vorn:error: boom");
  EXPECT_EQ(D(Severity::kError, {-1, 0, 0}, "boom").String(), "error: boom");
  EXPECT_EQ(D(Severity::kWarning, {1, 1, 0}, "hm", "a.vorn").String(), "a.vorn:1:1: warning: hm");
  EXPECT_EQ(D(static_cast<Severity>(2), {1, 1, 0}, "odd").String(), "1:1: error: odd");
}

TEST(DiagnosticTest, SourceAndCaret) {
  // Example: line 2, column 5 of a.vorn whose second line is "  if x {".
  EXPECT_EQ(D(Severity::kError, {2, 5, 0}, "msg", "a.vorn", "  if x {").String(),
            "a.vorn:2:5: error: msg\n    if x {\n      ^");
  // Three-line example: column 9 puts 2 + 8 spaces before the caret.
  EXPECT_EQ(D(Severity::kError, {3, 9, 0}, "m", "main.vorn", "let x = @").String(),
            "main.vorn:3:9: error: m\n  let x = @\n          ^");
}

TEST(DiagnosticTest, CaretBounds) {
  const std::string src = "abc";  // 3 bytes
  EXPECT_EQ(D(Severity::kError, {1, 0, 0}, "m", "", src).String(), "1:0: error: m\n  abc");
  EXPECT_EQ(D(Severity::kError, {1, 1, 0}, "m", "", src).String(), "1:1: error: m\n  abc\n  ^");
  EXPECT_EQ(D(Severity::kError, {1, 4, 0}, "m", "", src).String(), "1:4: error: m\n  abc\n     ^");
  EXPECT_EQ(D(Severity::kError, {1, 5, 0}, "m", "", src).String(), "1:5: error: m\n  abc");
  EXPECT_EQ(D(Severity::kError, {1, -3, 0}, "m", "", src).String(), "1:-3: error: m\n  abc");
  // The bound is the byte length: "ö" is 2 bytes, so column 3 still gets a caret.
  EXPECT_EQ(D(Severity::kError, {1, 3, 0}, "m", "", "\xC3\xB6").String(),
            "1:3: error: m\n  \xC3\xB6\n    ^");
  // Tabs are printed unchanged and count one space in the caret line.
  EXPECT_EQ(D(Severity::kError, {1, 2, 0}, "m", "", "\tx").String(), "1:2: error: m\n  \tx\n   ^");
}

TEST(DiagnosticTest, LongLinesShowAWindowAroundTheColumn) {
  std::string line;
  for (int i = 0; i < 1000; ++i) line += static_cast<char>('a' + i % 26);
  auto shown = [&](int col) {
    std::string s = D(Severity::kError, {1, col, 0}, "m", "", line).String();
    return s.substr(s.find('\n') + 1);
  };
  struct Case {
    int col;
    std::string text;   // the shown line after its two-space indent
    std::size_t caret;  // spaces before the caret after the indent
  };
  for (const Case& c : std::vector<Case>{
           {5, line.substr(0, 160) + "...", 4},
           {140, line.substr(0, 160) + "...", 139},
           {500, "..." + line.substr(419, 160) + "...", 83},
           {1001, "..." + line.substr(840), 163},
       }) {
    EXPECT_EQ(shown(c.col), "  " + c.text + "\n  " + std::string(c.caret, ' ') + "^") << c.col;
  }
  // Without a caret the line's start is shown.
  EXPECT_EQ(shown(0), "  " + line.substr(0, 160) + "...");
  // Lines up to the width stay exact, caret included.
  std::string fits(160, 'x');
  EXPECT_EQ(D(Severity::kError, {1, 161, 0}, "m", "", fits).String(),
            "1:161: error: m\n  " + fits + "\n  " + std::string(160, ' ') + "^");
}

TEST(DiagnosticTest, LongLineWindowKeepsCharactersWhole) {
  std::string line;
  for (int i = 0; i < 400; ++i) line += "\xC3\xB6";  // 400 two-byte characters
  std::string s = D(Severity::kError, {1, 201, 0}, "m", "", line).String();
  std::string shown = s.substr(s.find('\n') + 3, s.rfind('\n') - s.find('\n') - 3);
  std::string window;
  for (int i = 0; i < 160; ++i) window += "\xC3\xB6";
  EXPECT_EQ(shown, "..." + window + "...");
  EXPECT_EQ(s.substr(s.rfind('\n')), "\n  " + std::string(83, ' ') + "^");
}

TEST(DiagnosticTest, SourceWithoutPosition) {
  EXPECT_EQ(D(Severity::kError, {0, 0, 0}, "m", "f", "line").String(), "f:error: m\n  line");
}

TEST(ErrorfTest, MakesRecords) {
  Diagnostic e = Errorf("x.vorn", {2, 3, 7}, "bad");
  EXPECT_EQ(e.Severity, Severity::kError);
  EXPECT_EQ(e.Pos, (Pos{2, 3, 7}));
  EXPECT_EQ(e.File, "x.vorn");
  EXPECT_EQ(e.Message, "bad");
  EXPECT_TRUE(e.Source.empty());
  Diagnostic w = Warnf("", {1, 1, 0}, "meh");
  EXPECT_EQ(w.Severity, Severity::kWarning);
  EXPECT_EQ(w.String(), "1:1: warning: meh");
}

TEST(ListTest, ErrorText) {
  List l;
  EXPECT_EQ(l.Error(), "");
  l.Errorf("a.vorn", {1, 2, 0}, "one");
  EXPECT_EQ(l.Error(), "a.vorn:1:2: error: one");
  l.Warnf("a.vorn", {3, 4, 0}, "two");
  EXPECT_EQ(l.Error(), "a.vorn:1:2: error: one\na.vorn:3:4: warning: two");
  std::string text = l.Error();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  std::ostringstream os;
  os << l;
  EXPECT_EQ(os.str(), l.Error());
  EXPECT_EQ(l.size(), 2u);
  EXPECT_EQ(l[1].Message, "two");
}

TEST(ListTest, MultiLineDiagnosticsJoin) {
  List l;
  l.Errorf("f", {1, 1, 0}, "a");
  l.Errorf("f", {2, 2, 0}, "b");
  l.AttachSource("xy\nzw");
  EXPECT_EQ(l.Error(), "f:1:1: error: a\n  xy\n  ^\nf:2:2: error: b\n  zw\n   ^");
}

TEST(ListTest, HasErrors) {
  List l;
  EXPECT_FALSE(l.HasErrors());
  l.Warnf("", {1, 1, 0}, "w1");
  l.Warnf("", {1, 1, 0}, "w2");
  EXPECT_FALSE(l.HasErrors());
  l.Add(D(static_cast<Severity>(2), {1, 1, 0}, "odd"));
  EXPECT_FALSE(l.HasErrors());
  l.Errorf("", {1, 1, 0}, "e");
  l.Warnf("", {1, 1, 0}, "w3");
  EXPECT_TRUE(l.HasErrors());
}

TEST(AttachSourceTest, FillsInPlaceAndReturnsList) {
  List l;
  l.Errorf("a", {1, 1, 0}, "first");
  l.Errorf("a", {3, 1, 0}, "third");
  l.Errorf("a", {4, 1, 0}, "last");   // the empty line after the final newline
  l.Errorf("a", {10, 1, 0}, "past");  // out of range: left empty
  l.Errorf("a", {0, 1, 0}, "none");
  List& r = l.AttachSource("one\ntwo\nthree\n");
  EXPECT_EQ(&r, &l);
  EXPECT_EQ(l[0].Source, "one");
  EXPECT_EQ(l[1].Source, "three");
  EXPECT_EQ(l[2].Source, "");
  EXPECT_EQ(l[3].Source, "");
  EXPECT_EQ(l[3].String(), "a:10:1: error: past");
  EXPECT_EQ(l[4].Source, "");
}

TEST(AttachSourceTest, KeepsCarriageReturns) {
  List l;
  l.Errorf("w", {2, 1, 0}, "m");
  l.AttachSource("a\r\nb\r\n");
  EXPECT_EQ(l[0].Source, "b\r");
  EXPECT_EQ(l[0].String(), "w:2:1: error: m\n  b\r\n  ^");
}

TEST(AttachSourceTest, ReplacesEarlierSourceOnlyInRange) {
  List l;
  l.Add(D(Severity::kError, {1, 1, 0}, "m", "", "old"));
  l.Add(D(Severity::kError, {5, 1, 0}, "m", "", "kept"));
  l.AttachSource("new");
  EXPECT_EQ(l[0].Source, "new");
  EXPECT_EQ(l[1].Source, "kept");
}

TEST(AttachSourceTest, EmptyText) {
  List l;
  l.Errorf("", {1, 1, 0}, "m");
  l.AttachSource("");
  EXPECT_EQ(l[0].Source, "");
  EXPECT_EQ(l.Error(), "1:1: error: m");
}

}  // namespace
}  // namespace vorn::diag
