// jsonl.read on files scripts cannot write byte for byte: line ends, comments, and the
// longest line the scanner takes.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "stdlib/files/packages.h"
#include "stdlib/pkg.h"

namespace vorn::stdlib {
namespace {

using runtime::Value;

struct JsonlRead : ::testing::Test {
  void SetUp() override {
    env = runtime::NewEnv();
    jsonl = packageJSONL(env.get());
    // ctest runs each case as its own process at once: one file per case.
    path = ::testing::TempDir() + "jsonl_read_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".jsonl";
  }
  void TearDown() override { std::remove(path.c_str()); }
  void Write(const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // The list read, or the Err message as a str.
  Value Read() {
    Value fn;
    EXPECT_TRUE(jsonl.AsMap()->Get("read", &fn));
    Value arg = runtime::Str(path);
    runtime::Outcome o = fn.AsBuiltin()->fn(std::span<const Value>(&arg, 1));
    EXPECT_TRUE(o.ok());
    const runtime::ResultObj* r = o.value.AsResult();
    if (r->ok) return r->val;
    Value m;
    r->err.AsStruct()->Get("message", &m);
    return m;
  }
  std::shared_ptr<runtime::Env> env;
  Value jsonl;
  std::string path;
};

TEST_F(JsonlRead, CountsSkippedLines) {
  Write("1\n\n# comment\n{bad\n");
  EXPECT_EQ(Read().String(), "invalid character 'b' looking for beginning of object key string (line 4)");
  Write("\n# c\n[x]\n");
  EXPECT_EQ(Read().String(), "invalid character 'x' looking for beginning of value (line 3)");
}

TEST_F(JsonlRead, CarriageReturnsAndLastLine) {
  Write("1\r\n\"a\"\r\n[2]");
  EXPECT_EQ(Read().String(), "[1, a, [2]]");
}

TEST_F(JsonlRead, LongestLine) {
  const size_t max = (size_t{16} << 20) - 1;
  std::string line = "\"" + std::string(max - 2, 'x') + "\"";
  Write(line + "\n");
  Value v = Read();
  ASSERT_TRUE(v.IsList());
  EXPECT_EQ(v.AsList()->Len(), 1u);
  Write(line + " \n");
  EXPECT_EQ(Read().String(), "bufio.Scanner: token too long");
  Write("1\n" + line + " ");
  EXPECT_EQ(Read().String(), "bufio.Scanner: token too long");
}

}  // namespace
}  // namespace vorn::stdlib
