// The stdlib command's member descriptions, probes and result summaries, with a small
// catalog of member help given in place of the editor's.
#include "vorn/stdlib_cmd.h"

#include <map>
#include <sstream>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "stdlib/pkg.h"

namespace vorn {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Runs the stdlib command in-process and compares its output streams and exit code, then tests the
// probe helpers on their own. Lookup serves this catalog to cmdStdlib as a callback, so the
// expected help text is fixed here. Stdlib wraps each command call in stream capture and returns
// the three results together. The later tables cover the decision whether a member can be run
// without arguments and the layout of what it returned.
const std::map<std::string, std::pair<std::string, std::string>> kCatalog = {
    {"bisect.left", {"left(list, x) -> int", "insertion point before equal items"}},
    {"uuid.v4", {"v4() -> str", "a random UUID"}},
    {"random.float", {"float(lo?, hi?) -> float", "a random float"}},
    {"bisect.right", {"", "an entry without a signature counts as no help"}},
    {"json.parse", {"parse(text?) -> Result", "parse JSON text"}},
};

// Returns false for an unknown key and leaves both outputs as they were. An entry with an empty
// signature still returns true, so it is the command that must treat it as having no help.
bool Lookup(std::string_view key, std::string* sig, std::string* detail) {
  auto it = kCatalog.find(std::string(key));
  if (it == kCatalog.end()) return false;
  *sig = it->second.first;
  *detail = it->second.second;
  return true;
}

struct Captured {
  int code;
  std::string out;
  std::string err;
};

// Both captures must start before the command and be collected after it, since gtest allows one
// active capture per stream and the next call starts new ones.
Captured Stdlib(const std::vector<std::string>& args) {
  CaptureStdout();
  CaptureStderr();
  int code = cmdStdlib(args, Lookup);
  std::string out = GetCapturedStdout();
  return Captured{code, out, GetCapturedStderr()};
}

// Mixes both sources in one listing: left has a catalog signature, insort has no entry and right
// has an empty signature, so the last two fall back to a form made from their argument count.
TEST(StdlibCommand, PackageListingUsesTheCatalog) {
  Captured r = Stdlib({"bisect"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "bisect (3 members)\n\n"
            "  bisect.insort(arg1, arg2)\n"
            "  left(list, x) -> int     insertion point before equal items\n"
            "  bisect.right(arg1, arg2)\n"
            "\nuse bisect\n");
}

TEST(StdlibCommand, MemberWithRequiredArgumentsIsNotRun) {
  // The dotted and the two-word spelling must give the same output. Declining to run the member is
  // not an error: the exit code is 0 and stderr stays empty.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"bisect.left"}, std::vector<std::string>{"bisect", "left"}}) {
    Captured r = Stdlib(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out,
              "\n  left(list, x) -> int\n  insertion point before equal items\n\n"
              "  (not run: this member requires arguments)\n\n");
    EXPECT_EQ(r.err, "");
  }
}

// A member the catalog does not describe shows the call form its declared arity gives,
// and is never run.
TEST(StdlibCommand, MemberWithoutHelpShowsItsArityAndIsNeverRun) {
  // A single argument is shown as arg without a number, while two become arg1 and arg2. The
  // escaped bytes in the io.eprint row are a UTF-8 ellipsis, and math.inf has no parentheses at
  // all.
  struct Case {
    std::string member;
    std::string form;
  } cases[] = {
      {"bisect.right", "bisect.right(arg1, arg2)"},
      {"str.dedent", "str.dedent(arg)"},
      {"str.builder", "str.builder()"},
      {"io.eprint", "io.eprint(args\xe2\x80\xa6)"},
      {"math.inf", "math.inf"},
  };
  for (const Case& c : cases) {
    Captured r = Stdlib({c.member});
    EXPECT_EQ(r.code, 0) << c.member;
    EXPECT_EQ(r.out, "\n  " + c.form + "\n\n");
  }
}

TEST(StdlibCommand, ProbeOfAMemberWithoutArguments) {
  // The result is shown as JSON, so this test about uuid depends on the json package as well.
  if (!stdlib::IsPackageAvailable("json")) GTEST_SKIP() << "json is not in this build";
  Captured r = Stdlib({"uuid.v4"});
  EXPECT_EQ(r.code, 0) << r.err;
  // A plain string shows as a JSON string in double quotes.
  EXPECT_THAT(r.out, ::testing::MatchesRegex("\n  v4\\(\\) -> str\n  a random UUID\n\n"
                                             "\"[0-9a-f-]{36}\"\n\n"));
}

// The question mark in the signature marks text as optional, so the command does call parse
// without arguments, and that call fails. The help has already gone to stdout by then; the error
// goes to stderr and the exit code becomes 1.
TEST(StdlibCommand, AResultMemberThatFailsIsReported) {
  if (!stdlib::IsPackageAvailable("json")) GTEST_SKIP() << "json is not in this build";
  Captured r = Stdlib({"json", "parse"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "\n  parse(text?) -> Result\n  parse JSON text\n\n");
  EXPECT_THAT(r.err, ::testing::StartsWith("unable to run json.parse: "));
}

TEST(StdlibProbe, CanProbeWithoutArgs) {
  struct Case {
    std::string sig;
    bool want;
  };
  // Running without arguments needs a closed parameter list in which each parameter ends in a
  // question mark, or a blank one. "g(a?, b)" fails because of b, and the trailing comma in
  // "h(a?,)" leaves an empty parameter that is not optional.
  const Case cases[] = {
      {"now() -> int", true},        {"float(lo?, hi?) -> float", true},
      {"f( ) -> int", true},         {"left(list, x) -> int", false},
      {"g(a?, b) -> int", false},    {"h(a?,) -> int", false},
      {"no parentheses", false},     {"open( only", false},
      {"read(path?) -> Result", true},
  };
  for (const Case& c : cases) EXPECT_EQ(canProbeWithoutArgs(c.sig), c.want) << c.sig;
}

TEST(StdlibProbe, FormatBytes) {
  struct Case {
    double n;
    std::string want;
  };
  // Units change at 1024, so 1023 stays in bytes and 1536 / 1024 gives 1.50 KiB. PiB is the
  // largest unit, hence 1024.00 PiB for 1024 to the sixth power. Negative, NaN and infinite sizes
  // have no meaningful form and give "unknown".
  const Case cases[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {8.0 * 1024 * 1024 * 1024, "8.00 GiB"},
      {1024.0 * 1024 * 1024 * 1024 * 1024 * 1024, "1024.00 PiB"},
      {-1, "unknown"},
      {std::numeric_limits<double>::quiet_NaN(), "unknown"},
      {std::numeric_limits<double>::infinity(), "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatBytes(c.n), c.want) << c.n;
}

TEST(StdlibProbe, Summaries) {
  struct Case {
    std::string pkg, member, output, want;
  };
  // Sizes may be numbers or numeric strings: 17179869184 / 1024^3 = 16.00 GiB, and 1536.5 is
  // rounded to 1537 bytes. Null fields such as group are left out. A shape that does not fit, like
  // a load average of two numbers, falls back to JSON indented by two spaces. There, braces and
  // escaped quotes inside strings must not affect nesting, and trailing newlines are kept. Text
  // that is not JSON passes through unchanged.
  const Case cases[] = {
      {"sysinfo", "memory",
       R"({"total": 17179869184, "available": "8589934592", "used": 1536.5, "percent": 50, "unit": "bytes"})"
       "\n",
       "  total:     16.00 GiB (17179869184 bytes)\n"
       "  available: 8.00 GiB (8589934592 bytes)\n"
       "  used:      1.50 KiB (1537 bytes)\n"
       "  percent:   50.00% used\n"
       "  unit: bytes\n"},
      {"sysinfo", "disk", R"({"total": 2048, "free": 1024, "path": "/"})",
       "  total:     2.00 KiB (2048 bytes)\n"
       "  free:      1.00 KiB (1024 bytes)\n"
       "  note: free is space available to the current user\n"
       "  path: /\n"},
      {"sysinfo", "uptime", R"({"seconds": 3600.5, "human": "1h0m0s"})",
       "  seconds: 3600.5\n  duration: 1h0m0s\n"},
      {"sysinfo", "loadavg", "[0.5, 1.25, 2]\n", "  1m: 0.5\n  5m: 1.25\n  15m: 2\n"},
      {"sysinfo", "loadavg", "[0.5, 1.25]\n", "[\n  0.5,\n  1.25\n]\n"},
      {"sysinfo", "cpu_count", "8\n", "  logical CPUs visible to this process: 8\n"},
      {"proc", "self",
       R"({"pid": 1234567, "ppid": 1.0, "uid": 1000, "user": "ann", "group": null, "cwd": "/tmp"})",
       "  pid:                1234567\n"
       "  parent pid:         1\n"
       "  user id:            1000\n"
       "  user:               ann\n"
       "  working directory:  /tmp\n"},
      {"proc", "self", "[1]\n", "[\n  1\n]\n"},
      {"uuid", "v4", "\"abc\"\n", "\"abc\"\n"},
      {"x", "y", R"(  {"a":[],"b":{},"c":[1,{"d":"q\"}"}]})" "\n\n",
       "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": \"q\\\"}\"\n    }\n  ]\n}\n\n"},
      {"x", "y", "not json at all\n", "not json at all\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    printStdlibProbe(c.pkg, c.member, c.output, out);
    EXPECT_EQ(out.str(), c.want) << c.pkg << "." << c.member << " " << c.output;
  }
}

}  // namespace
}  // namespace vorn
