// The YAML writer and reader on bytes scripts cannot spell, other encodings, and
// hostile nesting.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "stdlib/files/packages.h"
#include "stdlib/pkg.h"
#include "vorn/large_stack.h"

namespace vorn::stdlib {
namespace {

using runtime::Value;

// Runs the builtin directly with a span over the one argument, so it fits members of a single
// parameter. Callers unwrap the Result it gives.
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
  // Sixty bytes make 80 base64 digits, written here as an indented block. The 19 characters
  // compared are 11 for the header with its break, 4 of indent and the first group, gICA, which
  // stands for three 0x80 bytes.
  EXPECT_EQ(text.substr(0, 19), "!!binary |\n    gICA");
  EXPECT_EQ(parse(text).S(), big);
}

TEST(YamlWriter, SpecialCharactersRoundTrip) {
  // The first string is given its size because construction from a plain literal would stop at the
  // NUL. C2 85 is U+0085 and E2 80 A8 is U+2028, which YAML 1.1 counts as line breaks.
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

// Readers run on script threads, whose stacks are large.
Value parseOnLargeStack(const std::string& text) {
  return RunOnLargeStack([&] { return runtime::Outcome(call("parse", runtime::Str(text))); }).value;
}

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Nesting fails at the limit, however much of it follows, and brackets inside strings
// do not count.
TEST(YamlReader, NestingIsBounded) {
  const std::string tooDeep = "Err(Error{message: yaml: line 1: exceeded max depth, kind: yaml";
  // The limit is 10000 levels: 10001 block sequences are one too many, while the 10000 brackets
  // below pass. The two largest inputs are 16 MiB each. In the last case the 20000 brackets after
  // the string cause the failure, not the 200000 inside it.
  const std::string cases[] = {std::string(20000, '['), std::string(16 << 20, '['),
                               repeat("{a: ", 4 << 20), repeat("- ", 10001),
                               "[\"" + std::string(200000, '[') + "\", " + std::string(20000, '[')};
  for (const std::string& text : cases) {
    EXPECT_EQ(parseOnLargeStack(text).String().substr(0, tooDeep.size()), tooDeep)
        << text.substr(0, 40);
  }
  Value deepest = parseOnLargeStack(std::string(10000, '[') + std::string(10000, ']'));
  EXPECT_TRUE(deepest.AsResult()->ok) << deepest.String().substr(0, 200);
  Value quoted = parseOnLargeStack("[\"" + std::string(200000, '[') + "\", '" +
                                   std::string(100000, '{') + "']");
  ASSERT_TRUE(quoted.AsResult()->ok) << quoted.String().substr(0, 200);
  EXPECT_EQ(quoted.AsResult()->val.AsList()->Len(), 2u);
}

// UTF-16 and UTF-32 streams are recoded; text outside YAML's characters is refused
// with its place, never read short.
TEST(YamlReader, Encodings) {
  auto wide = [](std::u32string_view text, int unit, bool big, bool bom) {
    std::string out;
    auto put = [&](uint32_t v) {
      for (int k = 0; k < unit; ++k) {
        // For U+00E9 in two bytes, big-endian shifts by 8 then 0 and gives 00 E9; little-endian
        // shifts by 0 then 8 and gives E9 00.
        int shift = 8 * (big ? unit - 1 - k : k);
        out.push_back(static_cast<char>((v >> shift) & 0xFF));
      }
    };
    if (bom) put(0xFEFF);
    for (char32_t c : text) {
      // Above U+FFFF, UTF-16 needs a surrogate pair. U+1F600 less 0x10000 is 0xF600, whose upper
      // part 0x3D gives D83D and whose low ten bits, 0x200, give DE00.
      if (unit == 2 && c >= 0x10000) {
        put(0xD800 + ((c - 0x10000) >> 10));
        put(0xDC00 + ((c - 0x10000) & 0x3FF));
      } else {
        put(c);
      }
    }
    return out;
  };
  const std::u32string doc = U"a: \u00e9\U0001F600\nb: [1, 2]\n";
  for (int unit : {2, 4}) {
    for (bool big : {false, true}) {
      for (bool bom : {false, true}) {
        Value v = parse(wide(doc, unit, big, bom));
        EXPECT_EQ(v.String(), "{\"a\": \u00e9\U0001F600, \"b\": [1, 2]}") << unit << big << bom;
      }
    }
  }
  // Columns count from 1 and leave out the byte order mark, so the lone surrogate D800 after the
  // mark and one letter is at column 2. C2 80 is well-formed UTF-8 for a control character, while
  // ED A0 80 would spell a surrogate, which UTF-8 does not allow; hence their different messages.
  const std::pair<std::string, std::string> refused[] = {
      {"a: b\nc: d\xff\n", "yaml: line 2: column 5: invalid UTF-8"},
      {std::string("a: b\0c", 7), "yaml: line 1: column 5: control characters are not allowed"},
      {"k: \xc2\x80", "yaml: line 1: column 4: control characters are not allowed"},
      {"k: \xed\xa0\x80", "yaml: line 1: column 4: invalid UTF-8"},
      {"%\"\xa6", "yaml: line 1: column 3: invalid UTF-8"},
      {wide(U"a", 2, false, true) + std::string("\x00\xd8", 2),
       "yaml: line 1: column 2: invalid UTF-16"},
  };
  for (const auto& [text, message] : refused) {
    Value r = call("parse", runtime::Str(text));
    ASSERT_FALSE(r.AsResult()->ok) << text;
    Value got;
    ASSERT_TRUE(r.AsResult()->err.AsStruct()->Get("message", &got));
    EXPECT_EQ(got.String(), message) << text;
  }
}

// Texts on which libfyaml 0.7 corrupts its own state before failing: the reading fails
// and the process goes on.
TEST(YamlReader, FailuresThatUpsetTheParser) {
  const char* cases[] = {"? a: \t: x\n", "? [] [] []: \t: x\n",
                         "compex1:\n  ? - a\ncomplex2:\n  ? omplex2:\t- a\n  : b\n"};
  for (const char* text : cases) {
    // Repeats the reading so that state left behind by one failure would show in the next.
    for (int i = 0; i < 3; ++i) {
      Value r = call("parse", runtime::Str(text));
      ASSERT_FALSE(r.AsResult()->ok) << text;
      EXPECT_NE(r.String().find("cannot use tab for indentation of block entry"), std::string::npos)
          << r.String();
    }
  }
}

// Parsers share nothing: readings on many threads at once give their own results.
TEST(YamlReader, ThreadsReadAtOnce) {
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (size_t t = 0; t < got.size(); ++t) {
    // t is copied because the loop changes it while threads run. Each thread writes just its own
    // element of got, whose size is fixed, so no lock is needed.
    threads.emplace_back([t, &got] {
      std::string text = "k: &a [" + std::to_string(t) + ", {x: y}]\nj: *a\nbad: [\n";
      for (int i = 0; i < 200; ++i) {
        // Cutting 8 characters removes the line break and the unclosed last entry, leaving a valid
        // document. The full text must fail, and its false ok becomes the 0 that ends the expected
        // string.
        Value ok = call("parse", runtime::Str(text.substr(0, text.size() - 8)));
        Value bad = call("parse", runtime::Str(text));
        got[t] = ok.String() + " " + std::to_string(bad.AsResult()->ok);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < got.size(); ++t) {
    std::string n = std::to_string(t);
    EXPECT_EQ(got[t], "Ok({\"k\": [" + n + ", {\"x\": y}], \"j\": [" + n + ", {\"x\": y}]}) 0");
  }
}

}  // namespace
}  // namespace vorn::stdlib
