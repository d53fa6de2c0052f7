/*
 * Pins the numbering, display names and classes of token kinds, along with keyword lookup,
 * positions and tokens. The number of a kind is treated as part of its contract: names are checked
 * by index, keywords run from kFn to kInterface, and operators from kAssign to kRBracket. Adding
 * or moving a kind therefore means changing the name list, the counts and the fixed numbers here
 * together.
 */
#include "token/token.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace vorn::token {
namespace {

TEST(KindTest, DisplayNamesInOrder) {
  const std::vector<std::string> want = {
      "ILLEGAL", "EOF",   "COMMENT", "IDENT", "INT",      "FLOAT",     "STRING", "RAWSTRING",
      "FSTRING", "fn",    "let",     "const", "mut",      "if",        "else",   "for",
      "in",      "while", "return",  "break", "continue", "type",      "struct", "import",
      "use",     "as",    "true",    "false", "null",     "pub",       "defer",  "say",
      "match",   "enum",  "select",  "try",   "catch",    "interface", "=",      "+",
      "-",       "*",     "/",       "%",     "!",        "==",        "!=",     "<",
      "<=",      ">",     ">=",      "&&",    "||",       "??",        "?",      ".",
      ",",       ":",     ":=",      ";",     "->",       "|>",        "(",      ")",
      "{",       "}",     "[",       "]"};
  // The loop reads want[i] unchecked, so the list must be as long as kNumKinds.
  ASSERT_EQ(want.size(), 68u);
  for (int i = 0; i < kNumKinds; ++i) {
    EXPECT_EQ(String(static_cast<Kind>(i)), want[i]) << i;
  }
}

TEST(KindTest, DisplayNameExamples) {
  EXPECT_EQ(String(static_cast<Kind>(53)), "??");
  EXPECT_EQ(String(Kind::kCoalesce), "??");
  // 68 is one past the last kind and -1 one before the first; both must give the fallback text.
  EXPECT_EQ(String(static_cast<Kind>(68)), "token(?)");
  EXPECT_EQ(String(static_cast<Kind>(-1)), "token(?)");
  EXPECT_EQ(static_cast<int>(Kind::kFn), 9);
  EXPECT_EQ(static_cast<int>(Kind::kInterface), 37);
  EXPECT_EQ(static_cast<int>(Kind::kAssign), 38);
  EXPECT_EQ(static_cast<int>(Kind::kRBracket), 67);
}

TEST(KindTest, StreamsDisplayName) {
  std::ostringstream os;
  os << Kind::kDefine << ' ' << Kind::kIdent;
  EXPECT_EQ(os.str(), ":= IDENT");
}

// The checks sit on the edges of the two ranges: kFString comes just before the first keyword, and
// kInterface and kAssign are neighbours.
TEST(KindTest, Classes) {
  EXPECT_TRUE(IsKeyword(Kind::kFn));
  EXPECT_TRUE(IsKeyword(Kind::kInterface));
  EXPECT_FALSE(IsKeyword(Kind::kFString));
  EXPECT_FALSE(IsKeyword(Kind::kAssign));
  EXPECT_TRUE(IsOperator(Kind::kAssign));
  EXPECT_TRUE(IsOperator(Kind::kRBracket));
  EXPECT_FALSE(IsOperator(Kind::kInterface));
}

TEST(LookupIdentTest, AllKeywords) {
  int n = 0;
  for (int i = static_cast<int>(Kind::kFn); i <= static_cast<int>(Kind::kInterface); ++i) {
    Kind k = static_cast<Kind>(i);
    // Display name and lookup must be inverses for keywords: the printed name leads back to the
    // same kind.
    auto got = LookupIdent(String(k));
    ASSERT_TRUE(got.has_value()) << String(k);
    EXPECT_EQ(*got, k);
    ++n;
  }
  // Kinds 9 to 37 inclusive make 37 - 9 + 1 = 29 keywords.
  EXPECT_EQ(n, 29);
}

TEST(LookupIdentTest, NonKeywords) {
  // Lookup is case-sensitive and matches whole words, so "Fn" and "fnx" fail. Display names of
  // other kinds, such as "EOF" and "==", are not keywords either.
  for (const char* s : {"True", "Null", "Fn", "x", "_", "", "IDENT", "EOF", "==", "fnx", "in_"}) {
    EXPECT_FALSE(LookupIdent(s).has_value()) << s;
  }
}

TEST(PosTest, DefaultsAndEquality) {
  Pos p;
  EXPECT_EQ(p.Line, 0);
  EXPECT_EQ(p.Column, 0);
  EXPECT_EQ(p.Offset, 0);
  EXPECT_EQ((Pos{1, 2, 3}), (Pos{1, 2, 3}));
  EXPECT_NE((Pos{1, 2, 3}), (Pos{1, 2, 4}));
  std::ostringstream os;
  os << Pos{3, 9, 40};
  // The form is line:column@offset.
  EXPECT_EQ(os.str(), "3:9@40");
}

TEST(TokenTest, Fields) {
  Token t{Kind::kIdent, "x", Pos{1, 1, 0}};
  EXPECT_EQ(t.Kind, Kind::kIdent);
  EXPECT_EQ(t.Lit, "x");
  EXPECT_EQ(t.Pos.Line, 1);
  Token d;
  // A token that was never filled in reads as illegal, not as a real kind.
  EXPECT_EQ(d.Kind, Kind::kIllegal);
}

}  // namespace
}  // namespace vorn::token
