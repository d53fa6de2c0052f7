#include <gtest/gtest.h>

#include "runtime/quote.h"

namespace vorn::runtime {
namespace {

TEST(QuoteTest, GoStyle) {
  EXPECT_EQ(QuoteString(""), "\"\"");
  EXPECT_EQ(QuoteString("abc"), "\"abc\"");
  EXPECT_EQ(QuoteString("a b"), "\"a b\"");
  EXPECT_EQ(QuoteString("say \"hi\"\\"), "\"say \\\"hi\\\"\\\\\"");
  EXPECT_EQ(QuoteString("\a\b\f\n\r\t\v"), "\"\\a\\b\\f\\n\\r\\t\\v\"");
  // The explicit length keeps the leading NUL, which would otherwise end the string.
  EXPECT_EQ(QuoteString(std::string_view("\0\x01\x1f\x7f", 4)), "\"\\x00\\x01\\x1f\\x7f\"");
  EXPECT_EQ(QuoteString("größe 日本 €"), "\"größe 日本 €\"");
  // The split literal keeps the hex escape from absorbing the "a".
  EXPECT_EQ(QuoteString("\xFF"
                  "a\xC3"),
            "\"\\xffa\\xc3\"");
  EXPECT_EQ(QuoteString("\xC2\xA0"), "\"\\u00a0\"");              // no-break space
  EXPECT_EQ(QuoteString("\xEF\xBB\xBF"), "\"\\ufeff\"");          // byte-order mark
  EXPECT_EQ(QuoteString("\xF3\xA0\x80\x81"), "\"\\U000e0001\"");  // LANGUAGE TAG (Cf)
  EXPECT_EQ(QuoteString("\xEF\xBF\xBD"), "\"\xEF\xBF\xBD\"");     // a real U+FFFD is printable
  EXPECT_EQ(QuoteString("\xF0\x9F\x98\x80"), "\"\xF0\x9F\x98\x80\"");
  EXPECT_EQ(QuoteString("'$`"), "\"'$`\"");
}

}  // namespace
}  // namespace vorn::runtime
