#include <gtest/gtest.h>

#include "diag/diag.h"

namespace vorn::diag {
namespace {

TEST(QuoteTest, GoStyle) {
  EXPECT_EQ(Quote(""), "\"\"");
  EXPECT_EQ(Quote("abc"), "\"abc\"");
  EXPECT_EQ(Quote("a b"), "\"a b\"");
  EXPECT_EQ(Quote("say \"hi\"\\"), "\"say \\\"hi\\\"\\\\\"");
  EXPECT_EQ(Quote("\a\b\f\n\r\t\v"), "\"\\a\\b\\f\\n\\r\\t\\v\"");
  EXPECT_EQ(Quote(std::string_view("\0\x01\x1f\x7f", 4)), "\"\\x00\\x01\\x1f\\x7f\"");
  EXPECT_EQ(Quote("größe 日本 €"), "\"größe 日本 €\"");
  EXPECT_EQ(Quote("\xFF"
                  "a\xC3"),
            "\"\\xffa\\xc3\"");
  EXPECT_EQ(Quote("\xC2\xA0"), "\"\\u00a0\"");              // no-break space
  EXPECT_EQ(Quote("\xEF\xBB\xBF"), "\"\\ufeff\"");          // byte-order mark
  EXPECT_EQ(Quote("\xF3\xA0\x80\x81"), "\"\\U000e0001\"");  // LANGUAGE TAG (Cf)
  EXPECT_EQ(Quote("\xEF\xBF\xBD"), "\"\xEF\xBF\xBD\"");     // a real U+FFFD is printable
  EXPECT_EQ(Quote("\xF0\x9F\x98\x80"), "\"\xF0\x9F\x98\x80\"");
  EXPECT_EQ(Quote("'$`"), "\"'$`\"");
}

}  // namespace
}  // namespace vorn::diag
