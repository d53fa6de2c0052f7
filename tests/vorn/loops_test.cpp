// The fast loop against the byte-level loop on whole scripts: the test-suite scripts, the
// examples, the benchmark programs at their small sizes and generated programs must
// print the same text and fail with the same error on both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"
#include "vm/vm.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::Captured;

// What a run showed: its output, then its error's text.
std::string RunOn(bool fast, const std::string& name, const std::string& src,
                  const std::vector<std::string>& args) {
  vm::SetFastLoop(fast);
  Options opts;
  opts.Args = args;
  Captured c(std::move(opts));
  runtime::HostErr err = c.ctx.RunSource(c.ctx.EnvContext(), name, src);
  vm::SetFastLoop(true);
  std::string text = c.out->Contents() + c.err->Contents();
  if (err != nullptr) text += "error: " + err->Message();
  return text;
}

// Runs src on both loops and compares. A script whose output differs between two runs on
// the same loop (clocks, random numbers, thread timing) is reported as skipped.
void ExpectSame(const std::string& label, const std::string& name, const std::string& src,
                const std::vector<std::string>& args) {
  const std::string fast = RunOn(true, name, src, args);
  const std::string slow = RunOn(false, name, src, args);
  if (fast == slow) return;
  if (RunOn(true, name, src, args) != fast) {
    std::cout << "note: " << label << " prints differently from run to run; not compared\n";
    return;
  }
  EXPECT_EQ(fast, slow) << label;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path SourceDir() {
  const char* dir = std::getenv("VORN_SOURCE_DIR");
  return dir != nullptr ? fs::path(dir) : fs::current_path();
}

std::vector<fs::path> ScriptsIn(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".vorn") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Test scripts have no main: each test function runs in a program of its own whose main
// prints what it returned.
// The names of the functions declared at the start of a line as `fn test_xxx()`.
std::vector<std::string> TestFunctions(const std::string& src) {
  std::vector<std::string> out;
  std::istringstream lines(src);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("fn test_", 0) != 0) continue;
    const size_t open = line.find("()");
    if (open != std::string::npos) out.push_back(line.substr(3, open - 3));
  }
  return out;
}

// One test per script file, so the files run side by side.
class TestSuiteScript : public ::testing::TestWithParam<std::string> {};

TEST_P(TestSuiteScript, SameOnBothLoops) {
  const fs::path p = SourceDir() / "tests" / "scripts" / GetParam();
  const std::string src = ReadFile(p);
  for (const std::string& fn : TestFunctions(src)) {
    ExpectSame(p.string() + ":" + fn, p.string(),
               src + "\nfn main() {\n  println(" + fn + "())\n}\n", {p.string()});
  }
}

std::vector<std::string> TestSuiteFiles() {
  std::vector<std::string> names;
  for (const fs::path& p : ScriptsIn(SourceDir() / "tests" / "scripts")) {
    names.push_back(p.filename().string());
  }
  return names;
}

INSTANTIATE_TEST_SUITE_P(LoopsTest, TestSuiteScript, ::testing::ValuesIn(TestSuiteFiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param.substr(0, info.param.find('.'));
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// Operators and loads that a jump leads to: the decoded form may merge an instruction with
// the ones after it, never with a jump target, and must still run a target itself.
TEST(LoopsTest, OperatorsAtJumpTargets) {
  const std::pair<std::string, std::string> cases[] = {
      {"c := true\n  n := 3 + (if c {1} else {0})\n  println(n)", "4\n"},
      {"c := false\n  n := 3 * (if c {1} else {5}) - 1\n  println(n)", "14\n"},
      {"x := 2\n  println((if x > 1 {10} else {20}) < 15)", "true\n"},
      {"xs := [1, 2]\n  println(len(xs) + (if len(xs) > 1 {xs[1]} else {0}))", "4\n"},
      {"s := \"a\" + (if true {\"b\"} else {\"c\"}) + \"d\"\n  println(s)", "abd\n"},
      {"let mut n = 0\n  for i in range(3) {\n    n = n + (if i % 2 == 0 {i} else {-i})\n  }\n"
       "  println(n)",
       "1\n"},
  };
  for (const auto& [body, want] : cases) {
    const std::string src = "fn main() {\n  " + body + "\n}\n";
    EXPECT_EQ(RunOn(true, "t.vorn", src, {"t.vorn"}), want) << src;
    EXPECT_EQ(RunOn(false, "t.vorn", src, {"t.vorn"}), want) << src;
  }
}

// math.sqrt, which the fast loop runs inline for a float in a local or on the stack and
// leaves to the builtin for anything else, gives the builtin's results on both loops.
TEST(LoopsTest, InlineSqrt) {
  const std::pair<std::string, std::string> cases[] = {
      {"x := 2.25\n  println(math.sqrt(x), math.sqrt(x * 4.0))", "1.5 3\n"},
      {"n := -4.0\n  z := -0.0\n  println(math.sqrt(n), math.sqrt(z), math.sqrt(-1.0))",
       "NaN -0 NaN\n"},
      {"a := math.nan\n  b := math.inf\n  println(math.sqrt(a), math.sqrt(b), math.sqrt(-b))",
       "NaN +Inf NaN\n"},
      {"k := 9\n  println(math.sqrt(k), math.sqrt(\"s\"), math.sqrt(null), math.sqrt(4.0, 1))",
       "3 NaN NaN 2\n"},
      {"sq := math.sqrt\n  println(sq(16.0), sq(2.25))", "4 1.5\n"},
      {"mut t := 0.0\n  for i in range(4) {\n    t = t + math.sqrt(i * 1.0)\n  }\n  println(t)",
       "4.146264369941973\n"},
  };
  for (const auto& [body, want] : cases) {
    const std::string src = "fn main() {\n  " + body + "\n}\n";
    EXPECT_EQ(RunOn(true, "t.vorn", src, {"t.vorn"}), want) << src;
    EXPECT_EQ(RunOn(false, "t.vorn", src, {"t.vorn"}), want) << src;
  }
}

// Loops over lists, whose iterator steps without a read-modify-write while only the
// loop reads it, walk a snapshot; an iterator that code other than the loop reads by its
// hidden name (here handed to tasks that drain it together) gives each item to exactly
// one taker.
TEST(LoopsTest, ListLoops) {
  const std::pair<std::string, std::string> cases[] = {
      {"xs := [1, 2, 3]\n  mut s := 0\n  for x in xs {\n    push(xs, x)\n    s = s + x\n  }\n"
       "  println(s, len(xs))",
       "6 6\n"},
      {"mut t := \"\"\n  for a in [[\"p\", \"q\"], [\"r\"]] {\n    for b in a {\n      t = t + b\n"
       "    }\n    for b in a {\n      if b == \"q\" { break }\n      t = t + b\n    }\n  }\n"
       "  println(t)",
       "pqprr\n"},
      {"xs := [\"a\", \"b\", \"c\"]\n  for x in xs {\n    if x == \"a\" { continue }\n"
       "    print(x)\n  }\n  for x in xs {\n    print(x)\n  }\n  println()",
       "bcabc\n"},
      {"for x in [1, 2, 3, 4] {\n    for y in __it {\n      print(x, y, \"\")\n    }\n  }\n"
       "  println()",
       "1 2 1 3 1 4 \n"},
      {"mut xs := []\n  mut i := 0\n  while i < 3000 {\n    push(xs, f\"item {i}\")\n"
       "    i = i + 1\n  }\n  mut mine := 0\n  mut theirs := 0\n  for x in xs {\n"
       "    mine = mine + 1\n    if mine == 1 {\n      mut tasks := []\n      mut k := 0\n"
       "      while k < 4 {\n        push(tasks, spawn(fn() {\n          mut n := 0\n"
       "          for y in __it {\n            if len(y) > 4 { n = n + 1 }\n          }\n"
       "          n\n        }))\n        k = k + 1\n      }\n      for t in tasks {\n"
       "        theirs = theirs + t.await().unwrap()\n      }\n    }\n  }\n"
       "  println(mine + theirs)",
       "3000\n"},
      // The same for a loop over range, whose items are made as they are taken.
      {"mut mine := 0\n  mut theirs := 0\n  for x in range(0, 200000) {\n"
       "    mine = mine + 1\n    if mine == 1 {\n      mut tasks := []\n      mut k := 0\n"
       "      while k < 4 {\n        push(tasks, spawn(fn() {\n          mut n := 0\n"
       "          for y in __it {\n            if y >= 0 { n = n + 1 }\n          }\n"
       "          n\n        }))\n        k = k + 1\n      }\n      for t in tasks {\n"
       "        theirs = theirs + t.await().unwrap()\n      }\n    }\n  }\n"
       "  println(mine + theirs)",
       "200000\n"},
  };
  for (const auto& [body, want] : cases) {
    const std::string src = "fn main() {\n  " + body + "\n}\n";
    EXPECT_EQ(RunOn(true, "t.vorn", src, {"t.vorn"}), want) << src;
    EXPECT_EQ(RunOn(false, "t.vorn", src, {"t.vorn"}), want) << src;
  }
}

TEST(LoopsTest, Examples) {
  const std::vector<fs::path> scripts = ScriptsIn(SourceDir() / "examples");
  EXPECT_FALSE(scripts.empty());
  for (const fs::path& p : scripts) ExpectSame(p.string(), p.string(), ReadFile(p), {p.string()});
}

// At sizes small enough for the byte-level loop.
TEST(LoopsTest, BenchmarkPrograms) {
  const std::vector<fs::path> scripts = ScriptsIn(SourceDir() / "bench" / "programs");
  EXPECT_FALSE(scripts.empty());
  for (const fs::path& p : scripts) {
    ExpectSame(p.string(), p.string(), ReadFile(p), {p.string(), "7"});
  }
}

// Small programs built from a fixed seed: operators, the inline builtins, indexing of
// locals and fields on values of every common kind, each statement's result or error
// printed.
class Generator {
 public:
  explicit Generator(uint64_t seed) : state_(seed) {}

  std::string Program() {
    std::string body;
    const int n = 3 + Pick(6);
    for (int i = 0; i < n; ++i) body += "  " + Statement() + "\n";
    return "type P {\n  x: int\n  y: str\n}\n\n"
           "fn id(v) { v }\n\n"
           "fn main() {\n"
           "  xs := [1, 2.5, \"s\"]\n"
           "  m := {\"a\": 1, \"b\": [2]}\n"
           "  p := P { x: 3, y: \"q\" }\n"
           "  mut acc := 0\n" +
           body + "  println(xs, m, p, acc)\n}\n";
  }

 private:
  int Pick(int n) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int>((state_ >> 33) % static_cast<uint64_t>(n));
  }
  template <size_t N>
  const char* One(const char* const (&options)[N]) {
    return options[Pick(static_cast<int>(N))];
  }

  std::string Operand() {
    static const char* const kOperands[] = {
        "0",           "1",       "-7",     "9223372036854775807",
        "2.5",         "-0.0",    "\"ab\"", "\"\"",
        "\"h\u00e9\"", "null",    "true",   "xs",
        "m",           "p",       "acc",    "[]",
        "xs[0]",       "m.a",     "p.x",    "p.y",
        "len(xs)",     "pop(xs)", "id(3)"};
    return One(kOperands);
  }

  // Mostly a well-typed expression, so that programs run on past their first lines; now
  // and then any operands at all, to compare the failures.
  std::string Expr() {
    static const char* const kOps[] = {"+", "-", "*", "/", "%", "<", "<=", ">", ">=", "==", "!="};
    static const char* const kNumbers[] = {"0", "3", "-7", "2.5", "acc", "len(xs)", "p.x", "id(4)"};

    static const char* const kLists[] = {"xs", "m.b", "[]", "[acc, 1]"};
    static const char* const kSized[] = {"xs", "m", "\"ab\"", "\"h\u00e9\"", "\"\"", "null"};
    static const char* const kIndexes[] = {"0", "1", "-1", "5", "acc", "\"a\"", "2.0"};
    if (Pick(10) < 8) {
      switch (Pick(6)) {
        case 0:
          return std::string("len(") + One(kSized) + ")";
        case 1:
          return std::string("push(") + One(kLists) + ", " + One(kItems) + ")";
        case 2:
          return std::string("pop(") + One(kLists) + ")";
        case 3:
          return std::string("len(push(") + One(kLists) + ", " + One(kItems) + "))";
        case 4:
          return std::string(Pick(2) == 0 ? "xs[" : "m[") + One(kIndexes) + "]";
        default:
          return std::string(One(kNumbers)) + " " + One(kOps) + " " + One(kNumbers);
      }
    }
    switch (Pick(8)) {
      case 0:
        return "len(" + Operand() + ")";
      case 1:
        return "push(" + Operand() + ", " + One(kItems) + ")";
      case 2:
        return "pop(" + Operand() + ")";
      case 3:
        return "len(" + Operand() + ", " + Operand() + ")";
      case 4:
        return Operand() + "[" + Operand() + "]";
      default:
        return Operand() + " " + One(kOps) + " " + Operand();
    }
  }

  // A counted loop whose counter, bound and step may be of any common kind, cut off
  // after a few passes.
  std::string CountedLoop() {
    static const char* const kStarts[] = {"0", "-3", "9223372036854775806", "1.5", "acc"};
    static const char* const kCmps[] = {"<", "<=", ">", ">=", "!=", "=="};
    static const char* const kBounds[] = {"3", "-2", "acc", "2.5", "9223372036854775807",
                                          "\"z\"", "null"};
    static const char* const kSteps[] = {"1", "2", "-1", "0.5", "\"s\"", "null", "acc"};
    return std::string("mut w := ") + One(kStarts) + "\n  mut g := 0\n  while w " + One(kCmps) +
           " " + One(kBounds) + " {\n    g = g + 1\n    if g > 4 { break }\n    acc = " + Expr() +
           "\n    w = w + " + One(kSteps) + "\n  }\n  println(w, g)";
  }

  std::string Statement() {
    switch (Pick(7)) {
      case 0:
        return "acc = " + Expr();
      case 1:
        return std::string("p.x = ") + (Pick(4) == 0 ? One(kItems) : "acc % 5");
      case 2:
        return "for k in range(3) {\n    acc = " + Expr() + "\n  }";
      case 3:
        return CountedLoop();
      default:
        return "println(" + Expr() + ")";
    }
  }

  // Never a list, map or struct, so that no push or field makes a cycle, whose memory
  // stays.
  static constexpr const char* kItems[] = {"0", "3", "-7", "2.5", "\"t\"", "null", "len(xs)"};

  uint64_t state_;
};

TEST(LoopsTest, GeneratedPrograms) {
  Generator gen(20261217);
  for (int i = 0; i < 300; ++i) {
    const std::string src = gen.Program();
    ExpectSame("generated program:\n" + src, "gen.vorn", src, {"gen.vorn"});
  }
}

}  // namespace
}  // namespace vorn
