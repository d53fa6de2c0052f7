// The shared JSON encoding and reader on bytes scripts cannot spell: invalid UTF-8,
// control bytes, and the round trip of arbitrary byte strings.
#include "stdlib/common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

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
  EXPECT_EQ(encode(runtime::Str("a\xff" "b")), R"("a\ufffdb")");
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
  EXPECT_EQ(err, "invalid character '\xc3\x83' looking for beginning of value");
  EXPECT_FALSE(jsonParse("\x80", &v, &err));
  EXPECT_EQ(err, "invalid character '\\u0080' looking for beginning of value");
}

TEST(JsonParse, ByteStringsRoundTrip) {
  std::string all;
  for (int c = 0; c < 128; ++c) all.push_back(static_cast<char>(c));
  Value v;
  std::string err;
  ASSERT_TRUE(jsonParse(encode(runtime::Str(all)), &v, &err)) << err;
  EXPECT_EQ(v.S(), all);
}

TEST(JsonParse, NumbersAtTheEdges) {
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

// Repeated keys and short values share one str each (the memory a parsed document
// holds); longer values are their own, and an escaped value shares with its decoding.
TEST(JsonParse, RepeatedKeysAndShortValuesShareOneStr) {
  const std::string longText(17, 'x');
  const std::string doc = R"([{"tag": "red", "long": ")" + longText + R"("},)" +
                          R"({"tag": "r\u0065d", "long": ")" + longText + R"("}])";
  Value v;
  std::string err;
  ASSERT_TRUE(jsonParse(doc, &v, &err)) << err;
  std::vector<Value> rows = v.AsList()->Snapshot();
  ASSERT_EQ(rows.size(), 2u);
  std::vector<std::pair<Value, Value>> a = rows[0].AsMap()->Entries();
  std::vector<std::pair<Value, Value>> b = rows[1].AsMap()->Entries();
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(a[0].first.Obj(), b[0].first.Obj()) << "key";
  EXPECT_EQ(a[1].first.Obj(), b[1].first.Obj()) << "key";
  EXPECT_EQ(b[0].second.S(), "red");
  EXPECT_EQ(a[0].second.Obj(), b[0].second.Obj()) << "short value";
  EXPECT_EQ(b[1].second.S(), longText);
  EXPECT_NE(a[1].second.Obj(), b[1].second.Obj()) << "long value";
}

}  // namespace
}  // namespace vorn::stdlib
