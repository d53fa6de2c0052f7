// The shared JSON encoding and reader on bytes scripts cannot spell: invalid UTF-8,
// control bytes, and the round trip of arbitrary byte strings.
#include "stdlib/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace vorn::stdlib {
namespace {

using runtime::Value;

std::string encode(const Value& v) {
  std::string out;
  std::string err;
  EXPECT_TRUE(jsonBytes(v, &out, &err)) << err;
  return out;
}

TEST(JsonBytes, InvalidUtf8BecomesReplacement) {
  // The literal is split because the b would otherwise be read as part of the hex escape.
  EXPECT_EQ(encode(runtime::Str("a\xff" "b")), R"("a\ufffdb")");
  // An incomplete sequence gives one replacement for each of its bytes, not one for the whole.
  EXPECT_EQ(encode(runtime::Str("\xe2\x82")), R"("\ufffd\ufffd")");
  // A validly encoded U+FFFD and other non-ASCII text stay as they are.
  EXPECT_EQ(encode(runtime::Str("\xef\xbf\xbd\xc3\xa9")), "\"\xef\xbf\xbd\xc3\xa9\"");
  EXPECT_EQ(encode(runtime::Str("\xe2\x80\xa8")), R"("\u2028")");
  EXPECT_EQ(encode(runtime::Str(std::string("\0\x1f\x7f", 3))), "\"\\u0000\\u001f\x7f\"");
}

TEST(JsonParse, InvalidUtf8InStringsBecomesReplacement) {
  Value v;
  std::string err;
  ASSERT_TRUE(jsonParse("\"a\xff\xc3\"", &v, &err)) << err;
  EXPECT_EQ(v.S(), "a\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_FALSE(jsonParse("\xc3\xa9", &v, &err));
  // Outside a string the message takes the first byte alone as a code point: C3 becomes U+00C3,
  // written C3 83 in UTF-8.
  EXPECT_EQ(err, "invalid character '\xc3\x83' looking for beginning of value");
  EXPECT_FALSE(jsonParse("\x80", &v, &err));
  EXPECT_EQ(err, "invalid character '\\u0080' looking for beginning of value");
}

TEST(JsonParse, ByteStringsRoundTrip) {
  std::string all;
  // Stops at 127 because a lone byte from 128 up is encoded as U+FFFD and would not come back.
  for (int c = 0; c < 128; ++c) all.push_back(static_cast<char>(c));
  Value v;
  std::string err;
  ASSERT_TRUE(jsonParse(encode(runtime::Str(all)), &v, &err)) << err;
  EXPECT_EQ(v.S(), all);
}

TEST(JsonParse, NumbersAtTheEdges) {
  // One below the int64 minimum is read as a float, and as doubles both are -2^63, so isInt is
  // what tells them apart. Exponents out of range give zero or infinity rather than an error.
  struct Case {
    const char* text;
    bool isInt;
    double value;
  } cases[] = {
      {"-9223372036854775808", true, -9223372036854775808.0},
      {"-9223372036854775809", false, -9223372036854775809.0},
      {"1e-400", false, 0.0},
      {"-1e400", false, -HUGE_VAL},
      {"0.1", false, 0.1},
  };
  for (const Case& c : cases) {
    Value v;
    std::string err;
    ASSERT_TRUE(jsonParse(c.text, &v, &err)) << c.text;
    EXPECT_EQ(v.IsInt(), c.isInt) << c.text;
    EXPECT_EQ(v.IsInt() ? static_cast<double>(v.I()) : v.F(), c.value) << c.text;
  }
}

}  // namespace
}  // namespace vorn::stdlib
