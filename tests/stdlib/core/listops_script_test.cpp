// The list operations driven by real scripts through the host API: script callbacks
// run on fresh machines through the call hook, on worker threads for map and filter.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/env.h"
#include "vorn/vorn.h"

namespace vorn {
namespace {

using runtime::Args;
using runtime::HostErr;
using runtime::Outcome;
using runtime::Value;

struct Script {
  Script() {
    out = std::make_shared<runtime::StringStream>();
    Options opts;
    opts.Stdout = out;
    opts.Stderr = std::make_shared<runtime::StringStream>();
    ctx = New(std::move(opts));
  }
  HostErr Run(const std::string& source) { return ctx.RunSource(nullptr, "lists.vorn", source); }
  std::shared_ptr<runtime::StringStream> out;
  Context ctx;
};

// The printed line of `say(expr)` in a fresh context.
std::string SayOf(const std::string& expr) {
  Script s;
  HostErr err = s.Run("fn main() {\n  say(" + expr + ")\n}\n");
  if (err) return "run failed: " + err->Message();
  std::string text = s.out->Contents();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string PipeErr(const std::string& message) {
  return "Err(Error{message: " + message + ", kind: pipe, code: null, cause: null, at: null})";
}

TEST(ListOpsScript, Table) {
  struct Case {
    std::string expr;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"map([1, 2, 3], fn(x) { x * 10 })", "[10, 20, 30]"},
      {"map([1, 2, 3], fn(x) { x * 10 }, 1)", "[10, 20, 30]"},
      {"par_map([1, 2, 3], fn(x) { Ok(x + 1) }, 2)", "[2, 3, 4]"},
      {"map([], fn(x) { 1 / 0 })", "[]"},
      {"map(3, fn(x) { x })", PipeErr("map(list, fn, workers?)")},
      {"filter([1, 2, 3, 4], fn(x) { x % 2 == 0 })", "[2, 4]"},
      {"filter([1, 2], fn(x) { Err(\"no\") }, 1)",
       PipeErr("Error{message: no, kind: user, code: null, cause: null, at: null}")},
      {"seq_map([1, 2], fn(x) { [x] })", "[[1], [2]]"},
      {"seq_map([1], 5)", PipeErr("not callable")},
      {"seq_filter([0, 1, \"\", \"a\"], fn(x) { x })", "[1, a]"},
      {"reduce([1, 2, 3], 10, fn(acc, x) { acc + x })", "16"},
      {"each([1, 2, 3], fn(x) { if x == 2 { return Err(\"two\") }\n x })",
       "Err(Error{message: two, kind: user, code: null, cause: null, at: null})"},
      {"each([1, 2], fn(x) { x })", "unit"},
      {"flat_map([1, 2], fn(x) { [x, x] })", "[1, 1, 2, 2]"},
      {"flat_map([1], fn(x) { x })", PipeErr("flat_map fn must return list")},
      {"find([1, 2, 3], fn(x) { x > 1 })", "2"},
      {"any([1, 2], fn(x) { Err(\"e\") })", "false"},
      {"all(5, fn(x) { false })", "true"},
      {"count([1, 2.0, 2], 2)", "2"},
      {"count([1, 2, 3], fn(x) { x > 1 })", "2"},
      {"sort([3, 1, 2], fn(x) { -x })", "[3, 2, 1]"},
      {"sort([\"10\", \"9\", \"a\"])", "[9, 10, a]"},
      {"min_of([3, 1, 1.0])", "1"},
      {"max_of([1, \"2\"])", "2"},
      {"first([])", "null"},
      {"last([1, 2])", "2"},
      {"sum_of([1, 2.5])", "3.5"},
      {"reverse([1, 2])", "[2, 1]"},
      {"unique([1, 1.0, \"1\", true, 1])", "[1, 1, 1, true]"},
      {"zip([1, 2, 3], [\"a\", \"b\"])", "[[1, a], [2, b]]"},
      {"flatten([[1, [2]], 3])", "[1, [2], 3]"},
      {"enumerate([\"a\", \"b\"])", "[[0, a], [1, b]]"},
  };
  for (const Case& c : cases) EXPECT_EQ(SayOf(c.expr), c.want) << c.expr;
  // A runtime error inside a key function: the message carries the error's text.
  std::string got = SayOf("sort([2, 1], fn(x) { 1 / 0 })");
  EXPECT_EQ(got.rfind("Err(Error{message: sort key function error: ", 0), 0u) << got;
  EXPECT_NE(got.find("division by zero"), std::string::npos) << got;
  EXPECT_NE(got.find("kind: pipe"), std::string::npos) << got;
}

TEST(ListOpsScript, ExitInsideACallbackBecomesAnErr) {
  Script s;
  HostErr err = s.Run(
      "fn main() {\n"
      "  say(map([1, 2], fn(x) { cli.exit(7) }))\n"
      "  say(seq_map([1], fn(x) { cli.exit(8) }))\n"
      "  say(\"after\")\n"
      "}\n");
  ASSERT_EQ(err, nullptr) << err->Message();
  EXPECT_EQ(s.out->Contents(), PipeErr("exit 7") + "\n" + PipeErr("exit 8") + "\nafter\n");
  // Outside a list operation the same call ends the run with its code.
  Script direct;
  HostErr end = direct.Run("fn main() {\n  cli.exit(7)\n  say(\"after\")\n}\n");
  const ExitError* exit = AsExitError(end);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->Code, 7);
  EXPECT_EQ(direct.out->Contents(), "");
}

// A reusable barrier of four parties that records how many callers were inside at
// once; a party left waiting too long gives up and marks the gate, so a pool narrower
// than four fails the test instead of hanging it.
class Gate {
 public:
  void Arrive() {
    std::unique_lock<std::mutex> lock(mu_);
    inside_++;
    max_inside_ = std::max(max_inside_, inside_);
    int gen = generation_;
    if (++waiting_ == 4) {
      waiting_ = 0;
      generation_++;
      cv_.notify_all();
    } else if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return generation_ != gen; })) {
      timed_out_ = true;
    }
    inside_--;
  }
  int MaxInside() {
    std::lock_guard<std::mutex> lock(mu_);
    return max_inside_;
  }
  bool TimedOut() {
    std::lock_guard<std::mutex> lock(mu_);
    return timed_out_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  int max_inside_ = 0;
  int waiting_ = 0;
  int generation_ = 0;
  bool timed_out_ = false;
};

TEST(ListOpsScript, ScriptCallbacksOverlapOnWorkers) {
  // Every script callback calls this host builtin, which returns only once four
  // callbacks are inside it at the same time.
  auto gate = std::make_shared<Gate>();
  Script s;
  s.ctx.Env()->Set("arrive", runtime::MakeBuiltin("arrive", 0, [gate](Args) -> Outcome {
                     gate->Arrive();
                     return runtime::Unit();
                   }));
  HostErr err = s.Run(
      "fn main() {\n"
      "  say(map(range(8), fn(x) { arrive()\n x * 2 }, 4))\n"
      "  say(filter(range(8), fn(x) { arrive()\n x > 5 }, 4))\n"
      "}\n");
  ASSERT_EQ(err, nullptr) << err->Message();
  EXPECT_EQ(s.out->Contents(), "[0, 2, 4, 6, 8, 10, 12, 14]\n[6, 7]\n");
  EXPECT_FALSE(gate->TimedOut());
  EXPECT_EQ(gate->MaxInside(), 4);
}

TEST(ListOpsScript, WorkersShareGlobalsAndLists) {
  // Under the thread sanitizer this run must report no race.
  Script s;
  HostErr err = s.Run(
      "fn main() {\n"
      "  total = 0\n"
      "  shared = [1, 2, 3]\n"
      "  let out = map(range(200), fn(x) {\n"
      "    total = total + 1\n"
      "    push(shared, x)\n"
      "    x + shared[0]\n"
      "  }, 8)\n"
      "  say(len(out))\n"
      "  say(out[0], out[199])\n"
      "  say(len(shared))\n"
      "  say(total > 0 && total <= 200)\n"
      "}\n");
  ASSERT_EQ(err, nullptr) << err->Message();
  EXPECT_EQ(s.out->Contents(), "200\n1 200\n203\ntrue\n");
}

// Sanitizers enlarge native frames, and the thread sanitizer records at most 65536
// frames of one stack, so their builds nest less deeply.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kNestingDepth = 1000;
#else
constexpr int kNestingDepth = 9000;
#endif

TEST(ListOpsScript, DeepNestingRunsOnWorkerStacks) {
  // Each level re-enters the machine through seq_map, so the native stack of the worker
  // thread grows with the depth; a thread with a default-sized stack would stop far
  // short of it with a stack-overflow error.
  Script s;
  std::string depth = std::to_string(kNestingDepth);
  HostErr err = s.Run(
      "fn down(n) {\n"
      "  if n == 0 { return 0 }\n"
      "  return seq_map([n - 1], down)[0] + 1\n"
      "}\n"
      "fn main() {\n"
      "  say(map([" +
      depth +
      ", 3], fn(n) { down(n) }, 2))\n"
      "}\n");
  ASSERT_EQ(err, nullptr) << err->Message();
  EXPECT_EQ(s.out->Contents(), "[" + depth + ", 3]\n");
}

TEST(ListOpsScript, ModulesSeeTheOperations) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-listops-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  std::filesystem::path dir(tmpl);
  std::ofstream(dir / "vorn.json") << "{}";
  std::ofstream(dir / "twice.vorn")
      << "fn doubled(xs) {\n  return map(xs, fn(x) { x * 2 }, 2)\n}\n";
  std::ofstream(dir / "main.vorn") << "import \"./twice.vorn\"\n"
                                      "fn main() {\n  say(twice.doubled([1, 2, 3]))\n}\n";
  Script s;
  HostErr err = s.ctx.RunFile(nullptr, (dir / "main.vorn").string());
  std::filesystem::remove_all(dir);
  ASSERT_EQ(err, nullptr) << err->Message();
  EXPECT_EQ(s.out->Contents(), "[2, 4, 6]\n");
}

}  // namespace
}  // namespace vorn
