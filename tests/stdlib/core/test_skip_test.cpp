// The skip signal of the test package as the host sees it: the record's text and its
// recognition, also once it has become the text of another error.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "stdlib/core/test.h"

namespace vorn::stdlib {
namespace {

TEST(TestSkip, TextAndRecognition) {
  auto empty = std::make_shared<TestSkip>("");
  EXPECT_EQ(empty->Message(), "vorn:test:skip:skipped");
  std::string msg = "x";
  EXPECT_TRUE(IsTestSkip(empty, &msg));
  EXPECT_EQ(msg, "");

  EXPECT_TRUE(IsTestSkip(std::make_shared<TestSkip>("needs network"), &msg));
  EXPECT_EQ(msg, "needs network");

  struct Case {
    std::string text;
    bool skip;
    std::string msg;
  };
  const Case cases[] = {
      {"a.vorn:3: vorn:test:skip:needs network", true, "needs network"},
      {"vorn:test:skip:", true, ""},
      {"x vorn:test:skip:a vorn:test:skip:b", true, "a vorn:test:skip:b"},
      {"vorn:test:ski", false, ""},
      {"test.eq: got 1, want 2", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsTestSkip(runtime::MakeError(c.text), &msg), c.skip) << c.text;
    EXPECT_EQ(msg, c.msg) << c.text;
  }
  EXPECT_FALSE(IsTestSkip(nullptr, &msg));
  EXPECT_EQ(msg, "");
}

}  // namespace
}  // namespace vorn::stdlib
