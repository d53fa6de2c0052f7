/*
 * Pins the UTF-8 decoder, the encoder and the character-class predicates to known characters and
 * byte sequences. Decoding gives a code point together with the width to advance by. Empty input
 * has width 0, while each malformed sequence tried here gives kRuneError with width 1, so a
 * scanning loop can step past a bad byte and carry on.
 */
#include "token/utf8.h"

#include <gtest/gtest.h>

namespace vorn::token {
namespace {

TEST(DecodeRuneTest, Valid) {
  EXPECT_EQ(DecodeRune("a", 0).cp, U'a');
  EXPECT_EQ(DecodeRune("a", 0).width, 1);
  EXPECT_EQ(DecodeRune("\xC3\xB6", 0).cp, U'ö');
  EXPECT_EQ(DecodeRune("\xC3\xB6", 0).width, 2);
  EXPECT_EQ(DecodeRune("\xE2\x82\xAC", 0).cp, U'€');
  EXPECT_EQ(DecodeRune("\xF0\x9F\x98\x80", 0).cp, U'\U0001F600');
  EXPECT_EQ(DecodeRune("\xF0\x9F\x98\x80", 0).width, 4);
  // The explicit length keeps the NUL byte. A bare "\0" literal would convert to an empty view and
  // give width 0, like the empty case below.
  EXPECT_EQ(DecodeRune(std::string_view("\0", 1), 0).cp, 0u);
  EXPECT_EQ(DecodeRune(std::string_view("\0", 1), 0).width, 1);
  EXPECT_EQ(DecodeRune("", 0).width, 0);
}

TEST(DecodeRuneTest, InvalidTakesOneByte) {
  // Covers stray continuation bytes, overlong forms, a surrogate, values above U+10FFFF and
  // truncated sequences.
  for (const char* s :
       {"\x80", "\xFF", "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xED\xA0\x80", "\xF0\x80\x80\x80",
        "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xC3", "\xE2\x82", "\xE2\x28\xA1"}) {
    Rune r = DecodeRune(s, 0);
    EXPECT_EQ(r.cp, kRuneError) << s;
    EXPECT_EQ(r.width, 1) << s;
  }
}

TEST(AppendRuneTest, Encodes) {
  std::string s;
  AppendRune(s, U'a');
  AppendRune(s, U'ö');
  AppendRune(s, U'€');
  AppendRune(s, U'\U0001F600');
  // A surrogate has no UTF-8 encoding, so U+FFFD is appended instead; it accounts for the last
  // three expected bytes.
  AppendRune(s, 0xD800);
  EXPECT_EQ(s, "a\xC3\xB6\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

TEST(ClassesTest, LettersDigitsPrint) {
  EXPECT_TRUE(IsLetter(U'a'));
  EXPECT_TRUE(IsLetter(U'ß'));
  EXPECT_TRUE(IsLetter(U'日'));
  EXPECT_FALSE(IsLetter(U'_'));
  EXPECT_FALSE(IsLetter(U'1'));
  EXPECT_FALSE(IsLetter(kRuneError));
  EXPECT_TRUE(IsDigit(U'7'));
  EXPECT_TRUE(IsDigit(U'٣'));   // ARABIC-INDIC DIGIT THREE
  EXPECT_FALSE(IsDigit(U'²'));  // No, not Nd
  EXPECT_FALSE(IsDigit(U'a'));
  EXPECT_TRUE(IsPrint(U' '));
  EXPECT_TRUE(IsPrint(U'é'));
  EXPECT_FALSE(IsPrint(0xA0));  // no-break space
  EXPECT_FALSE(IsPrint(0xAD));  // soft hyphen (Cf)
  EXPECT_FALSE(IsPrint(0x7F));
  EXPECT_FALSE(IsPrint(U'\n'));
}

}  // namespace
}  // namespace vorn::token
