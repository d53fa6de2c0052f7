/*
 * Pins down what the lexer returns for a text: kinds, literals, positions, and the comments it
 * keeps aside. One helper collects the tokens of a text up to EOF and another reduces them to kind
 * and literal for the tables; tests of positions look at the tokens themselves. A position holds a
 * line, a column counted in characters from 1, and a byte offset from 0. Towards the end, random
 * and very long texts check general rules in place of fixed token lists.
 */
#include "lex/lex.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "token/utf8.h"

namespace vorn::lex {
namespace {

using token::Kind;
using token::Pos;
using token::Token;

// All tokens of src up to and including the first EOF.
std::vector<Token> All(std::string src) {
  Lexer lx = New(std::move(src));
  std::vector<Token> out;
  // The bound turns a lexer that never reaches EOF into a failure instead of an endless loop.
  // Texts with more than 100000 tokens must drive the lexer directly.
  for (int guard = 0; guard < 100000; ++guard) {
    out.push_back(lx.Next());
    if (out.back().Kind == Kind::kEof) return out;
  }
  ADD_FAILURE() << "no EOF";
  return out;
}

// A token without its position, so that tables need not spell positions out. The equality and the
// stream operator let gtest compare whole vectors and print the difference readably.
struct KL {
  Kind kind;
  std::string lit;
  friend bool operator==(const KL&, const KL&) = default;
  friend std::ostream& operator<<(std::ostream& os, const KL& k) {
    return os << token::String(k.kind) << " " << ::testing::PrintToString(k.lit);
  }
};

// Kinds and literals of all tokens, EOF left out.
std::vector<KL> Toks(std::string src) {
  std::vector<KL> out;
  for (const Token& t : All(std::move(src))) {
    if (t.Kind != Kind::kEof) out.push_back({t.Kind, t.Lit});
  }
  return out;
}

KL I(std::string s) { return {Kind::kIdent, std::move(s)}; }
KL N(std::string s) { return {Kind::kInt, std::move(s)}; }
KL F(std::string s) { return {Kind::kFloat, std::move(s)}; }
KL S(std::string s) { return {Kind::kString, std::move(s)}; }
// For an illegal token the literal is either an error message or the offending character itself.
KL Bad(std::string s) { return {Kind::kIllegal, std::move(s)}; }
KL O(Kind k, std::string s) { return {k, std::move(s)}; }

struct Case {
  std::string src;
  std::vector<KL> want;
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(Toks(c.src), c.want) << "source: " << ::testing::PrintToString(c.src);
  }
}

TEST(LexTest, FirstExamplePositions) {
  auto t = All("x := 1;");
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[0].Kind, Kind::kIdent);
  EXPECT_EQ(t[0].Lit, "x");
  EXPECT_EQ(t[0].Pos, (Pos{1, 1, 0}));
  EXPECT_EQ(t[1].Kind, Kind::kDefine);
  EXPECT_EQ(t[1].Lit, ":=");
  EXPECT_EQ(t[1].Pos, (Pos{1, 3, 2}));
  EXPECT_EQ(t[2].Kind, Kind::kInt);
  EXPECT_EQ(t[2].Pos, (Pos{1, 6, 5}));
  EXPECT_EQ(t[3].Kind, Kind::kSemicolon);
  EXPECT_EQ(t[3].Pos, (Pos{1, 7, 6}));
  EXPECT_EQ(t[4].Kind, Kind::kEof);
  EXPECT_EQ(t[4].Lit, "");
  // At EOF the column stays on the last character read, here the semicolon in column 7, while the
  // offset is the text's length.
  EXPECT_EQ(t[4].Pos, (Pos{1, 7, 7}));
}

TEST(LexTest, TabCountsOneColumn) {
  auto t = All("a\n\tb");
  EXPECT_EQ(t[1].Lit, "b");
  EXPECT_EQ(t[1].Pos, (Pos{2, 2, 3}));
}

TEST(LexTest, EofPositions) {
  // Nothing has been read, so the column is 0.
  EXPECT_EQ(All("")[0].Pos, (Pos{1, 0, 0}));
  EXPECT_EQ(All("a\n")[1].Pos, (Pos{1, 2, 2}));
  EXPECT_EQ(All("a\n\n")[1].Pos, (Pos{2, 1, 3}));
  EXPECT_EQ(All("   ")[0].Pos, (Pos{1, 3, 3}));
}

TEST(LexTest, EofForever) {
  Lexer lx = New("a // c");
  EXPECT_EQ(lx.Next().Kind, Kind::kIdent);
  for (int i = 0; i < 5; ++i) {
    Token t = lx.Next();
    EXPECT_EQ(t.Kind, Kind::kEof);
    EXPECT_EQ(t.Lit, "");
    EXPECT_EQ(t.Pos, (Pos{1, 6, 6}));
  }
  Lexer empty = New("");
  EXPECT_EQ(empty.Next().Pos, (Pos{1, 0, 0}));
  EXPECT_EQ(empty.Next().Pos, (Pos{1, 0, 0}));
}

TEST(LexTest, InvalidUtf8Positions) {
  // An invalid byte right after a newline starts the next line.
  auto t =
      All("a\n\xFF"
          "b");
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[1].Kind, Kind::kIllegal);
  EXPECT_EQ(t[1].Lit, "\xEF\xBF\xBD");
  // The literal is U+FFFD, three bytes long, but the offset moves on by the one byte in the
  // source: 2 here, then 3 for b.
  EXPECT_EQ(t[1].Pos, (Pos{2, 1, 2}));
  EXPECT_EQ(t[2].Lit, "b");
  EXPECT_EQ(t[2].Pos, (Pos{2, 2, 3}));
  // "ab" directly followed by an invalid byte.
  t = All("ab\x80");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].Kind, Kind::kIdent);
  EXPECT_EQ(t[0].Lit, "ab");
  EXPECT_EQ(t[1].Kind, Kind::kIllegal);
  EXPECT_EQ(t[1].Lit, "\xEF\xBF\xBD");
  EXPECT_EQ(t[1].Pos, (Pos{1, 3, 2}));
  EXPECT_EQ(t[2].Pos, (Pos{1, 3, 3}));
  // A truncated sequence: each byte is one character and one column.
  t = All("\xE2\x82 x");
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0].Pos, (Pos{1, 1, 0}));
  EXPECT_EQ(t[1].Pos, (Pos{1, 2, 1}));
  EXPECT_EQ(t[2].Lit, "x");
  EXPECT_EQ(t[2].Pos, (Pos{1, 4, 3}));
}

TEST(LexTest, MultibyteIdentifier) {
  auto t = All("größe x");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].Kind, Kind::kIdent);
  EXPECT_EQ(t[0].Lit, "größe");
  EXPECT_EQ(t[1].Pos, (Pos{1, 7, 8}));  // column +5 (+1 space), offset +7 (+1)
  t = All("日本 = \"€\"; y");
  EXPECT_EQ(t[0].Lit, "日本");
  // 日本 is two characters in six bytes; with the space, = lands in column 4 at offset 7. The € adds
  // three bytes for one column, which is why ; has column 9 and offset 14.
  EXPECT_EQ(t[1].Pos, (Pos{1, 4, 7}));
  EXPECT_EQ(t[2].Pos, (Pos{1, 6, 9}));
  EXPECT_EQ(t[2].Lit, "€");
  EXPECT_EQ(t[3].Pos, (Pos{1, 9, 14}));
  EXPECT_EQ(t[4].Pos, (Pos{1, 11, 16}));
}

TEST(LexTest, NulEndsInput) {
  // The length is given because a std::string built from the bare literal would stop at the NUL. 9
  // + 1 + 9 bytes make 19, and the second function yields no tokens.
  auto t = All(std::string("fn a() {}\0fn b() {}", 19));
  ASSERT_EQ(t.size(), 7u);
  EXPECT_EQ(t[5].Kind, Kind::kRBrace);
  EXPECT_EQ(t[6].Kind, Kind::kEof);
  EXPECT_EQ(t[6].Pos, (Pos{1, 10, 10}));  // just past the NUL
  // NUL at the very start.
  t = All(std::string("\0x", 2));
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].Pos, (Pos{1, 1, 1}));
  // NUL right after a newline.
  t = All(std::string("a\n\0", 3));
  EXPECT_EQ(t[1].Pos, (Pos{2, 1, 3}));
  // NUL inside a string or a comment counts as the end of input.
  EXPECT_EQ(Toks(std::string("\"ab\0cd\"", 7)), (std::vector<KL>{Bad("unterminated string")}));
  EXPECT_EQ(Toks(std::string("`ab\0cd`", 7)), (std::vector<KL>{Bad("unterminated raw string")}));
  EXPECT_EQ(Toks(std::string("x // c\0y", 8)), (std::vector<KL>{I("x")}));
  t = All(std::string("/* a\0 */ y", 10));
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].Lit, "unterminated block comment");
  EXPECT_EQ(t[0].Pos, (Pos{1, 5, 10}));  // last character read; Offset the text's length
  EXPECT_EQ(t[1].Kind, Kind::kEof);
  // EOF stands just past the NUL, at offset 5, whereas the error token above carries the full
  // length 10.
  EXPECT_EQ(t[1].Pos, (Pos{1, 5, 5}));
  // A NUL ends an identifier and a number without being part of them.
  EXPECT_EQ(Toks(std::string("ab\0", 3)), (std::vector<KL>{I("ab")}));
  // The search for an exponent after 1 meets the NUL, so the e is given back and becomes an
  // identifier.
  EXPECT_EQ(Toks(std::string("1e\0", 3)), (std::vector<KL>{N("1"), I("e")}));
  EXPECT_EQ(Toks(std::string("\"a\\\0", 4)), (std::vector<KL>{Bad("unterminated string")}));
}

TEST(LexTest, CrLf) {
  auto t = All("a\r\nb\r\n");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[1].Lit, "b");
  EXPECT_EQ(t[1].Pos, (Pos{2, 1, 3}));
  EXPECT_EQ(t[2].Pos, (Pos{2, 3, 6}));
  // A carriage return alone is whitespace that starts no line.
  t = All("a\rb");
  EXPECT_EQ(t[1].Pos, (Pos{1, 3, 2}));
  // In a string a carriage return goes in unchanged.
  EXPECT_EQ(Toks("\"a\rb\""), (std::vector<KL>{S("a\rb")}));
  // A line comment stops at the newline, not the carriage return.
  EXPECT_EQ(Toks("// c\r\nx"), (std::vector<KL>{I("x")}));
}

TEST(LexTest, KeywordsAndIdentifiers) {
  // Keywords match by exact case. The f starts an f-string only when it stands alone directly
  // before the quote: f "s" and fx"s" are both an identifier and a plain string. A digit of
  // another script, as in x٣, may continue an identifier.
  RunCases({
      {"fn let const mut if else for in while return break continue type struct import use as "
       "true false null pub defer say match enum select try catch interface",
       {O(Kind::kFn, "fn"),
        O(Kind::kLet, "let"),
        O(Kind::kConst, "const"),
        O(Kind::kMut, "mut"),
        O(Kind::kIf, "if"),
        O(Kind::kElse, "else"),
        O(Kind::kFor, "for"),
        O(Kind::kIn, "in"),
        O(Kind::kWhile, "while"),
        O(Kind::kReturn, "return"),
        O(Kind::kBreak, "break"),
        O(Kind::kContinue, "continue"),
        O(Kind::kType, "type"),
        O(Kind::kStruct, "struct"),
        O(Kind::kImport, "import"),
        O(Kind::kUse, "use"),
        O(Kind::kAs, "as"),
        O(Kind::kTrue, "true"),
        O(Kind::kFalse, "false"),
        O(Kind::kNull, "null"),
        O(Kind::kPub, "pub"),
        O(Kind::kDefer, "defer"),
        O(Kind::kSay, "say"),
        O(Kind::kMatch, "match"),
        O(Kind::kEnum, "enum"),
        O(Kind::kSelect, "select"),
        O(Kind::kTry, "try"),
        O(Kind::kCatch, "catch"),
        O(Kind::kInterface, "interface")}},
      {"True Null Fn _ _1 __0 a1b2 f foo fn",
       {I("True"), I("Null"), I("Fn"), I("_"), I("_1"), I("__0"), I("a1b2"), I("f"), I("foo"),
        O(Kind::kFn, "fn")}},
      {"größe δx x٣ 変数", {I("größe"), I("δx"), I("x٣"), I("変数")}},
      {"f \"s\"", {I("f"), S("s")}},
      {"fx\"s\"", {I("fx"), S("s")}},
  });
}

TEST(LexTest, Operators) {
  // Operators take the longest match from the left. So ||> is || and >, not | and |>, and -->
  // gives - and -> because -- is no operator. A single & or | is illegal, which makes the third &
  // in &&& an error while the first two still pair up.
  RunCases({
      {"= + - * / % ! == != < <= > >= && || ?? ? . , : := ; -> |> ( ) { } [ ]",
       {O(Kind::kAssign, "="),    O(Kind::kPlus, "+"),     O(Kind::kMinus, "-"),
        O(Kind::kStar, "*"),      O(Kind::kSlash, "/"),    O(Kind::kPercent, "%"),
        O(Kind::kBang, "!"),      O(Kind::kEq, "=="),      O(Kind::kNotEq, "!="),
        O(Kind::kLt, "<"),        O(Kind::kLtEq, "<="),    O(Kind::kGt, ">"),
        O(Kind::kGtEq, ">="),     O(Kind::kAndAnd, "&&"),  O(Kind::kOrOr, "||"),
        O(Kind::kCoalesce, "??"), O(Kind::kQuestion, "?"), O(Kind::kDot, "."),
        O(Kind::kComma, ","),     O(Kind::kColon, ":"),    O(Kind::kDefine, ":="),
        O(Kind::kSemicolon, ";"), O(Kind::kArrow, "->"),   O(Kind::kPipe, "|>"),
        O(Kind::kLParen, "("),    O(Kind::kRParen, ")"),   O(Kind::kLBrace, "{"),
        O(Kind::kRBrace, "}"),    O(Kind::kLBracket, "["), O(Kind::kRBracket, "]")}},
      {"&&&", {O(Kind::kAndAnd, "&&"), Bad("&")}},
      {"||>", {O(Kind::kOrOr, "||"), O(Kind::kGt, ">")}},
      {"::", {O(Kind::kColon, ":"), O(Kind::kColon, ":")}},
      {"..", {O(Kind::kDot, "."), O(Kind::kDot, ".")}},
      {"=>", {O(Kind::kAssign, "="), O(Kind::kGt, ">")}},
      {"+=", {O(Kind::kPlus, "+"), O(Kind::kAssign, "=")}},
      {"**", {O(Kind::kStar, "*"), O(Kind::kStar, "*")}},
      {"<<>>", {O(Kind::kLt, "<"), O(Kind::kLt, "<"), O(Kind::kGt, ">"), O(Kind::kGt, ">")}},
      {"!==", {O(Kind::kNotEq, "!="), O(Kind::kAssign, "=")}},
      {"???", {O(Kind::kCoalesce, "??"), O(Kind::kQuestion, "?")}},
      {"-->", {O(Kind::kMinus, "-"), O(Kind::kArrow, "->")}},
      {"a & b", {I("a"), Bad("&"), I("b")}},
      {"a | b", {I("a"), Bad("|"), I("b")}},
      {"x|", {I("x"), Bad("|")}},
      {"a/b", {I("a"), O(Kind::kSlash, "/"), I("b")}},
      {"a;b\nc", {I("a"), O(Kind::kSemicolon, ";"), I("b"), I("c")}},
  });
}

TEST(LexTest, IllegalCharacters) {
  // An illegal character is returned as its own literal and lexing goes on after it, as the x
  // after the no-break space shows. An invalid byte is the exception: its literal is U+FFFD.
  RunCases({
      {"$ # @ ' ^ ~ \\", {Bad("$"), Bad("#"), Bad("@"), Bad("'"), Bad("^"), Bad("~"), Bad("\\")}},
      {"\f\v", {Bad("\f"), Bad("\v")}},
      {"\xC2\xA0x", {Bad("\xC2\xA0"), I("x")}},          // no-break space
      {"\xEF\xBB\xBFx", {Bad("\xEF\xBB\xBF"), I("x")}},  // byte-order mark
      {"\xFF", {Bad("\xEF\xBF\xBD")}},
      {"€", {Bad("€")}},
      {"²", {Bad("²")}},  // a digit, but not Nd
  });
}

TEST(LexTest, Numbers) {
  // One underscore may stand between digits, after a base prefix as in 0x_FF, or before exponent
  // digits as in 1e_5. A misplaced one is not consumed: 1__0 gives the error and then __0 as an
  // identifier. A dot or an e joins the number only if digits follow, so 1. and 1e+ fall back to 1
  // and the rest is lexed anew. In 0x1e5 the e is a hex digit, in 0b1e5 it starts an identifier.
  // After a bare prefix the error comes first and lexing goes on: 0b2 continues with 2.
  RunCases({
      {"1_000 1_000.5 1e-3 0x_FF 0b1010 0O17",
       {N("1_000"), F("1_000.5"), F("1e-3"), N("0x_FF"), N("0b1010"), N("0O17")}},
      {"1__0", {Bad("number cannot end with _"), I("__0")}},
      {"0x1_", {Bad("number cannot end with _"), I("_")}},
      {"1_", {Bad("number cannot end with _"), I("_")}},
      {"1.5_", {Bad("number cannot end with _"), I("_")}},
      {"1e5_", {Bad("number cannot end with _"), I("_")}},
      {"0x", {Bad("incomplete hex number")}},
      {"0X", {Bad("incomplete hex number")}},
      {"0b", {Bad("incomplete binary number")}},
      {"0B2", {Bad("incomplete binary number"), N("2")}},
      {"0b2", {Bad("incomplete binary number"), N("2")}},
      {"0o", {Bad("incomplete octal number")}},
      {"0o8", {Bad("incomplete octal number"), N("8")}},
      {"0xg", {Bad("incomplete hex number"), I("g")}},
      {"0x_", {Bad("incomplete hex number"), I("_")}},
      {"0x__1", {Bad("incomplete hex number"), I("__1")}},
      {"1.", {N("1"), O(Kind::kDot, ".")}},
      {"1e", {N("1"), I("e")}},
      {"1E", {N("1"), I("E")}},
      {"1e+", {N("1"), I("e"), O(Kind::kPlus, "+")}},
      {"1e-x", {N("1"), I("e"), O(Kind::kMinus, "-"), I("x")}},
      {"1ex", {N("1"), I("ex")}},
      {"1.5e", {F("1.5"), I("e")}},
      {"1e+5 2E3 1e1_0 1e_5 1.5E-2", {F("1e+5"), F("2E3"), F("1e1_0"), F("1e_5"), F("1.5E-2")}},
      {"1.abs", {N("1"), O(Kind::kDot, "."), I("abs")}},
      {"1..2", {N("1"), O(Kind::kDot, "."), O(Kind::kDot, "."), N("2")}},
      {"1.2.3", {F("1.2"), O(Kind::kDot, "."), N("3")}},
      {".5", {O(Kind::kDot, "."), N("5")}},
      {"007", {N("007")}},
      {"12ab", {N("12"), I("ab")}},
      {"0x1.5", {N("0x1"), O(Kind::kDot, "."), N("5")}},
      {"0b102", {N("0b10"), N("2")}},
      {"0x_ff 0B1010 0o7_7 0xDead_Beef", {N("0x_ff"), N("0B1010"), N("0o7_7"), N("0xDead_Beef")}},
      {"0x1e5", {N("0x1e5")}},
      {"0b1e5", {N("0b1"), I("e5")}},
      {"0", {N("0")}},
      {"0.5", {F("0.5")}},
      {"0_1", {N("0_1")}},
      {"٣٤", {N("٣٤")}},  // Arabic-Indic digits: a number, converted later
      {"1٣.٤", {F("1٣.٤")}},
      {"0x٣", {N("0x٣")}},  // hex takes all Nd digits
      {"-1", {O(Kind::kMinus, "-"), N("1")}},
  });
}

TEST(LexTest, NumberErrorPositions) {
  auto t = All("x 12_ y");
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[1].Lit, "number cannot end with _");
  EXPECT_EQ(t[1].Pos, (Pos{1, 3, 2}));
  EXPECT_EQ(t[2].Lit, "_");
  // The error covers 12 alone; the underscore at offset 4 is still there for the next token.
  EXPECT_EQ(t[2].Pos, (Pos{1, 5, 4}));
  t = All("  0x;");
  EXPECT_EQ(t[0].Lit, "incomplete hex number");
  EXPECT_EQ(t[0].Pos, (Pos{1, 3, 2}));
  EXPECT_EQ(t[1].Pos, (Pos{1, 5, 4}));
  // The exponent step-back restores the position exactly.
  t = All("1e\nx");
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[1].Lit, "e");
  EXPECT_EQ(t[1].Pos, (Pos{1, 2, 1}));
  // The look past e saw the newline. Had that advanced the line for good, the positions of e and x
  // would be off.
  EXPECT_EQ(t[2].Pos, (Pos{2, 1, 3}));
  t = All("1e");
  EXPECT_EQ(t[1].Pos, (Pos{1, 2, 1}));
  EXPECT_EQ(t[2].Pos, (Pos{1, 2, 2}));
}

// The escapes for quote, backslash, n, r, t, 0 and the two braces are decoded. Others, such as \q
// or \x41, keep their backslash, so the first case ends up as 9 bytes with a NUL in the middle. A
// bare newline ends the string as unterminated and is consumed, so the next token is x; a newline
// after a backslash stays in the string together with the backslash. $name and ${x} pass through
// as text.
TEST(LexTest, Strings) {
  // a \" b \\ c \0 d \q
  RunCases({
      {"\"a\\\"b\\\\c\\0d\\q\"", {S(std::string("a\"b\\c\0d\\q", 9))}},
      {"\"\\n\\r\\t\\{\\}\"", {S("\n\r\t{}")}},
      {"\"\\x41\\u0041\\a\\b\\$\\1\\9\"", {S("\\x41\\u0041\\a\\b\\$\\1\\9")}},
      {"\"\"", {S("")}},
      {"\"tab\there\"", {S("tab\there")}},
      {"\"ö€\"", {S("ö€")}},
      {"\"a\xFF"
       "b\"",
       {S("a\xEF\xBF\xBD"
          "b")}},
      {"\"\\\xFF\"", {S("\\\xEF\xBF\xBD")}},
      {"\"$name ${x}\"", {S("$name ${x}")}},
      {"\"a'b`c\"", {S("a'b`c")}},
      {"\"a\\\nb\"", {S("a\\\nb")}},
      {"\"abc\nx", {Bad("unterminated string"), I("x")}},
      {"\"abc", {Bad("unterminated string")}},
      {"\"abc\\", {Bad("unterminated string")}},
      {"\"", {Bad("unterminated string")}},
  });
}

TEST(LexTest, StringPositions) {
  auto t = All("x = \"a\nb\"");
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[2].Lit, "unterminated string");
  // The error sits at the opening quote, offset 4. The quote after b then opens a second string,
  // which has no end either.
  EXPECT_EQ(t[2].Pos, (Pos{1, 5, 4}));
  EXPECT_EQ(t[3].Lit, "b");
  EXPECT_EQ(t[3].Pos, (Pos{2, 1, 7}));
  EXPECT_EQ(t[4].Lit, "unterminated string");
  EXPECT_EQ(t[4].Pos, (Pos{2, 2, 8}));
  // A backslash before the newline continues the string on the next line.
  t = All("\"a\\\nb\" c");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].Kind, Kind::kString);
  EXPECT_EQ(t[1].Pos, (Pos{2, 4, 7}));
}

TEST(LexTest, FStrings) {
  // Unlike in a plain string, \0 is not decoded and stays as two characters. Doubled and single
  // braces alike are passed on unchanged.
  RunCases({
      {"f\"x\\0y\"", {O(Kind::kFString, "x\\0y")}},
      {"f\"\\{a\\}\"", {O(Kind::kFString, "{a}")}},
      {"f\"{{x}} {y}\\n\\\"\"", {O(Kind::kFString, "{{x}} {y}\n\"")}},
      {"f\"\"", {O(Kind::kFString, "")}},
      {"f\"abc\nx", {Bad("unterminated f-string"), I("x")}},
      {"f\"abc", {Bad("unterminated f-string")}},
      {"f\"a\\", {Bad("unterminated f-string")}},
  });
  auto t = All("  f\"a\"");
  EXPECT_EQ(t[0].Pos, (Pos{1, 3, 2}));
  t = All("  f\"a");
  EXPECT_EQ(t[0].Pos, (Pos{1, 3, 2}));
}

TEST(LexTest, RawStrings) {
  // Escapes mean nothing here, so \n stays two characters, and real newlines and carriage returns
  // are kept. An invalid byte is still replaced. Since a newline does not end the string, an
  // unclosed one swallows the rest and no x follows. Three backticks are an empty string and the
  // start of an unclosed one.
  RunCases({
      {"`a\\nb`", {O(Kind::kRawString, "a\\nb")}},
      {"`line1\nline2\r\n`", {O(Kind::kRawString, "line1\nline2\r\n")}},
      {"``", {O(Kind::kRawString, "")}},
      {"`\"q\"`", {O(Kind::kRawString, "\"q\"")}},
      {"`a\xFF`", {O(Kind::kRawString, "a\xEF\xBF\xBD")}},
      {"`abc\nx", {Bad("unterminated raw string")}},
      {"``` x", {O(Kind::kRawString, ""), Bad("unterminated raw string")}},
  });
  auto t = All("`a\nbc` d");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].Pos, (Pos{1, 1, 0}));
  EXPECT_EQ(t[1].Pos, (Pos{2, 5, 7}));
  t = All("x `ab\ncd");
  EXPECT_EQ(t[1].Lit, "unterminated raw string");
  EXPECT_EQ(t[1].Pos, (Pos{1, 3, 2}));
}

TEST(LexTest, Comments) {
  RunCases({
      {"a // comment\nb", {I("a"), I("b")}},
      {"x // no newline", {I("x")}},
      {"x //", {I("x")}},
      {"/*a/*b*/c*/", {I("c"), O(Kind::kStar, "*"), O(Kind::kSlash, "/")}},
      {"/**/x", {I("x")}},
      {"/***/x", {I("x")}},
      {"/*/ x", {Bad("unterminated block comment")}},
      {"/* a\nb */ c", {I("c")}},
      {"a /* x */ b", {I("a"), I("b")}},
      {"/ /", {O(Kind::kSlash, "/"), O(Kind::kSlash, "/")}},
      {"/*", {Bad("unterminated block comment")}},
  });
  auto t = All("x\n/* ab\ncd");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[1].Lit, "unterminated block comment");
  EXPECT_EQ(t[1].Pos, (Pos{3, 2, 10}));
  EXPECT_EQ(t[2].Kind, Kind::kEof);
  EXPECT_EQ(t[2].Pos, (Pos{3, 2, 10}));
  t = All("/* a */ b");
  EXPECT_EQ(t[0].Pos, (Pos{1, 9, 8}));
}

TEST(LexTest, CommentSideList) {
  Lexer lx = New("a // one\n/* two\n x */ b //\n/* ö */");
  // Comments produce no token and are gathered while lexing, so the list is complete only once EOF
  // is reached.
  while (lx.Next().Kind != Kind::kEof) {
  }
  const auto& c = lx.Comments();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].Text, "// one");
  EXPECT_FALSE(c[0].Block);
  EXPECT_EQ(c[0].Pos, (Pos{1, 3, 2}));
  // EndPos pairs the column of the last character with the offset just past it: the comment fills
  // columns 3 to 8 and bytes 2 to 7, so its end is column 8, offset 8.
  EXPECT_EQ(c[0].EndPos, (Pos{1, 8, 8}));
  EXPECT_EQ(c[1].Text, "/* two\n x */");
  EXPECT_TRUE(c[1].Block);
  EXPECT_EQ(c[1].Pos, (Pos{2, 1, 9}));
  EXPECT_EQ(c[1].EndPos, (Pos{3, 5, 21}));
  EXPECT_EQ(c[2].Text, "//");
  EXPECT_EQ(c[2].Pos, (Pos{3, 9, 24}));
  EXPECT_EQ(c[2].EndPos, (Pos{3, 10, 26}));
  EXPECT_EQ(c[3].Text, "/* ö */");
  EXPECT_EQ(c[3].Pos, (Pos{4, 1, 27}));
  // ö is one column but two bytes, so 7 columns span the 8 bytes from offset 27 to 35.
  EXPECT_EQ(c[3].EndPos, (Pos{4, 7, 35}));
  auto taken = lx.TakeComments();
  EXPECT_EQ(taken.size(), 4u);
  // An unterminated block comment is no comment.
  Lexer bad = New("/* x");
  bad.Next();
  EXPECT_TRUE(bad.Comments().empty());
}

TEST(LexTest, WholeProgram) {
  std::string src =
      "import \"str\" as s\n"
      "pub fn add(a: int, b: int) -> int {\n"
      "  return a + b // sum\n"
      "}\n"
      "fn main() {\n"
      "  mut xs := [1, 2.5, 0xff]\n"
      "  say f\"{xs[0]}\" ?? `raw`\n"
      "  x |> g()?\n"
      "}\n";
  std::vector<KL> want = {O(Kind::kImport, "import"),
                          S("str"),
                          O(Kind::kAs, "as"),
                          I("s"),
                          O(Kind::kPub, "pub"),
                          O(Kind::kFn, "fn"),
                          I("add"),
                          O(Kind::kLParen, "("),
                          I("a"),
                          O(Kind::kColon, ":"),
                          I("int"),
                          O(Kind::kComma, ","),
                          I("b"),
                          O(Kind::kColon, ":"),
                          I("int"),
                          O(Kind::kRParen, ")"),
                          O(Kind::kArrow, "->"),
                          I("int"),
                          O(Kind::kLBrace, "{"),
                          O(Kind::kReturn, "return"),
                          I("a"),
                          O(Kind::kPlus, "+"),
                          I("b"),
                          O(Kind::kRBrace, "}"),
                          O(Kind::kFn, "fn"),
                          I("main"),
                          O(Kind::kLParen, "("),
                          O(Kind::kRParen, ")"),
                          O(Kind::kLBrace, "{"),
                          O(Kind::kMut, "mut"),
                          I("xs"),
                          O(Kind::kDefine, ":="),
                          O(Kind::kLBracket, "["),
                          N("1"),
                          O(Kind::kComma, ","),
                          F("2.5"),
                          O(Kind::kComma, ","),
                          N("0xff"),
                          O(Kind::kRBracket, "]"),
                          O(Kind::kSay, "say"),
                          O(Kind::kFString, "{xs[0]}"),
                          O(Kind::kCoalesce, "??"),
                          O(Kind::kRawString, "raw"),
                          I("x"),
                          O(Kind::kPipe, "|>"),
                          I("g"),
                          O(Kind::kLParen, "("),
                          O(Kind::kRParen, ")"),
                          O(Kind::kQuestion, "?"),
                          O(Kind::kRBrace, "}")};
  EXPECT_EQ(Toks(src), want);
  auto t = All(src);
  EXPECT_EQ(t.back().Pos, (Pos{9, 2, static_cast<int>(src.size())}));
}

// Every token's Offset agrees with its Line and Column, and every non-string
// literal is the source text at its Offset.
TEST(LexTest, PositionsConsistent) {
  std::string src = "let größe = 1_0.5e+3 // c\n\t/* 日本\n */ x != `a\nb` ?? 0x1F\r\n  y";
  std::vector<int> lineStart = {0};
  for (std::size_t i = 0; i < src.size(); ++i) {
    if (src[i] == '\n') lineStart.push_back(static_cast<int>(i) + 1);
  }
  for (const Token& t : All(src)) {
    if (t.Kind == Kind::kEof) break;
    int off = lineStart[t.Pos.Line - 1];
    int col = 1;
    // Walks whole characters from the line start to the token. For 1_0.5e+3 that is 12 steps over
    // 14 bytes, giving column 13.
    while (off < t.Pos.Offset) {
      off += token::DecodeRune(src, static_cast<std::size_t>(off)).width;
      ++col;
    }
    EXPECT_EQ(col, t.Pos.Column) << t.Lit;
    // A raw string's literal lacks the backticks, so it does not match the source at the token's
    // offset, which is that of the opening one.
    if (t.Kind != Kind::kRawString) {
      EXPECT_EQ(src.substr(t.Pos.Offset, t.Lit.size()), t.Lit);
    }
  }
}

// Random byte soup from a small alphabet: every text reaches EOF, token
// offsets never go back, and each Line and Column matches its Offset.
TEST(LexTest, RandomInputs) {
  const std::vector<std::string> pieces = {
      "a", "_",  "1",  "0x",  "0b",   ".",        "e",
      "+", "-",  "\"", "f\"", "`",    "\\",       "/",
      "*", "\n", "\r", "\t",  " ",    "&",        "|",
      ">", "=",  "{",  "ö",   "\xFF", "\xE2\x82", std::string("\0", 1),
      "$", "日"};
  // A fixed seed with mt19937 gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (int iter = 0; iter < 3000; ++iter) {
    std::string src;
    int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) src += pieces[rng() % pieces.size()];
    std::vector<int> lineStart = {0};
    for (std::size_t i = 0; i < src.size(); ++i) {
      if (src[i] == '\n') lineStart.push_back(static_cast<int>(i) + 1);
    }
    std::size_t nul = src.find('\0');
    // The first NUL ends the input and counts as read, so EOF stands one past it; without a NUL it
    // stands at the text's length.
    int eofOffset = static_cast<int>(nul == std::string::npos ? src.size() : nul + 1);
    int last = 0;
    for (const Token& t : All(src)) {
      SCOPED_TRACE(::testing::PrintToString(src) + " token " + t.Lit);
      if (t.Kind == Kind::kEof) {
        EXPECT_EQ(t.Pos.Offset, eofOffset);
        break;
      }
      // This token's offset is the end of the text, and when a NUL cut the comment short, its line
      // and column do not belong to that offset. It is left out of the checks below, and last
      // stays as it was.
      if (t.Lit == "unterminated block comment") {
        EXPECT_EQ(t.Pos.Offset, static_cast<int>(src.size()));
        continue;
      }
      EXPECT_GE(t.Pos.Offset, last);
      last = t.Pos.Offset;
      // These two must be ASSERTs: the line is used as an index next.
      ASSERT_GE(t.Pos.Line, 1);
      ASSERT_LE(t.Pos.Line, static_cast<int>(lineStart.size()));
      int off = lineStart[t.Pos.Line - 1];
      int col = 1;
      while (off < t.Pos.Offset) {
        off += token::DecodeRune(src, static_cast<std::size_t>(off)).width;
        ++col;
      }
      // Steps of more than one byte could jump past the offset; equality shows that the token
      // starts on a character boundary.
      EXPECT_EQ(off, t.Pos.Offset);
      EXPECT_EQ(col, t.Pos.Column);
    }
  }
}

TEST(LexTest, LinearOnLongInputs) {
  std::string big;
  // Each line gives 5 tokens, the name, :=, the number, + and the string; the comment gives none.
  // That makes 1000000 tokens, past the bound in All, so the loop below calls Next itself.
  for (int i = 0; i < 200000; ++i) big += "abc_1 := 12.5e3 + \"s\\n\" // c\n";
  Lexer lx = New(big);
  int n = 0;
  while (lx.Next().Kind != Kind::kEof) ++n;
  EXPECT_EQ(n, 200000 * 5);
  // One long token of each kind.
  EXPECT_EQ(Toks(std::string(1000000, 'a')).size(), 1u);
  EXPECT_EQ(Toks("\"" + std::string(1000000, 'a') + "\"").size(), 1u);
  // Each star could begin the closing mark, yet the whole text ends in a single error token. A
  // scan that started over at each star would make this run far too long.
  EXPECT_EQ(Toks("/*" + std::string(1000000, '*')).size(), 1u);
}

}  // namespace
}  // namespace vorn::lex
