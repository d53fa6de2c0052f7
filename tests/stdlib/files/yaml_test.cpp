// The YAML writer and reader on bytes scripts cannot spell, and hostile nesting.
#include <gtest/gtest.h>

#include <string>

#include "stdlib/files/packages.h"
#include "stdlib/pkg.h"
#include "vorn/large_stack.h"

namespace vorn::stdlib {
namespace {

using runtime::Value;

Value call(const char* member, const Value& arg) {
  Value fn;
  EXPECT_TRUE(packageYAML().AsMap()->Get(member, &fn));
  return fn.AsBuiltin()->fn(std::span<const Value>(&arg, 1)).value;
}

std::string stringify(const Value& v) { return call("stringify", v).AsResult()->val.String(); }

Value parse(const std::string& text) {
  Value r = call("parse", runtime::Str(text));
  EXPECT_TRUE(r.AsResult()->ok) << text << " -> " << r.String();
  return r.AsResult()->val;
}

TEST(YamlWriter, NonUtf8AsBinary) {
  EXPECT_EQ(stringify(runtime::Str("\xff\xfe")), "!!binary //4=\n");
  std::string big(60, '\x80');
  std::string text = stringify(runtime::Str(big));
  EXPECT_EQ(text.substr(0, 19), "!!binary |\n    gICA");
  EXPECT_EQ(parse(text).S(), big);
}

TEST(YamlWriter, SpecialCharactersRoundTrip) {
  const std::string cases[] = {std::string("nul\0byte", 8), "bell\x07", " lead\nsecond", "\nstarts with a break",
                               "trailing space \nx", "\xc2\x85next", "a\r\nb", "\t", "x\xe2\x80\xa8y"};
  for (const std::string& s : cases) {
    Value m = runtime::NewMap();
    m.AsMap()->Set("k", runtime::Str(s));
    m.AsMap()->Set(s, runtime::Int(1));
    std::string text = stringify(m);
    Value back = parse(text);
    ASSERT_TRUE(back.IsMap()) << text;
    Value got;
    ASSERT_TRUE(back.AsMap()->Get("k", &got)) << text;
    EXPECT_EQ(got.S(), s) << text;
    EXPECT_TRUE(back.AsMap()->Has(s)) << text;
  }
}

TEST(YamlReader, NestingIsBounded) {
  // Readers run on script threads, whose stacks are large.
  Value r = RunOnLargeStack([] { return runtime::Outcome(call("parse", runtime::Str(std::string(20000, '[')))); }).value;
  ASSERT_FALSE(r.AsResult()->ok);
}

}  // namespace
}  // namespace vorn::stdlib
