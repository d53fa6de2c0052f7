/*
 * Exercises the list operations directly as host builtins, with C++ lambdas standing in for script
 * callbacks. The fixture installs the operations into an Env and sets its Call hook; a test
 * fetches an operation by name, runs it, and the operation reaches the callback back through that
 * hook. Table tests turn each Outcome into one line of text and compare it with the wanted text.
 * Tests of map and filter use a barrier and thread ids to observe how many callbacks overlap and
 * on which thread they run. The last tests bypass the Env and compare the sorting functions with a
 * plain insertion sort on generated values.
 */
#include "stdlib/core/listops.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/env.h"
#include "runtime/errors.h"
#include "stdlib/common/helpers.h"
#include "stdlib/core/packages.h"
#include "stdlib/pkg.h"

namespace vorn::stdlib {
namespace {

using runtime::Args;
using runtime::Bool;
using runtime::Float;
using runtime::Int;
using runtime::Outcome;
using runtime::Str;
using runtime::Value;

Value L(std::vector<Value> items) { return runtime::List(std::move(items)); }

// The arity of -1 is paired with lambdas that take whatever arguments arrive, so one helper serves
// one-argument predicates and the two-argument reduce callback. Wrapping the lambda as a builtin
// is what lets the fixture's Call hook run it.
Value Fn(std::function<Outcome(Args)> f) { return runtime::MakeBuiltin("cb", -1, std::move(f)); }

// A compact text of a result: "err <kind>: <message>" for an Err holding an Error
// record, the display text otherwise.
std::string Describe(const Outcome& o) {
  // A failed Outcome gets its own prefix, so a host error that an operation passes through cannot
  // be mistaken for the pipe Err the tables expect in its place.
  if (!o.ok()) return "host error: " + o.err->Message();
  const Value& v = o.value;
  if (v.IsResult() && !v.AsResult()->ok && runtime::IsError(v.AsResult()->err)) {
    Value kind;
    v.AsResult()->err.AsStruct()->Get("kind", &kind);
    return "err " + kind.String() + ": " + runtime::ErrorMessage(v);
  }
  return v.String();
}

// The callbacks the tables use.
Value Double() {
  return Fn([](Args a) -> Outcome { return Int(a[0].I() * 2); });
}
Value IsEven() {
  return Fn([](Args a) -> Outcome { return Bool(a[0].I() % 2 == 0); });
}
Value OkOf() {
  // Rows using this callback expect plain items back: seq_map over [1, 2, 3] gives [1, 2, 3], so
  // the operation has to unwrap an Ok result.
  return Fn([](Args a) -> Outcome { return runtime::Ok(a[0]); });
}
// Captures the bad item by value because the returned callback outlives this call. The IsInt test
// comes before I(), so an item of another kind is handed back unchanged.
Value ErrAt(int64_t bad) {
  return Fn([bad](Args a) -> Outcome {
    if (a[0].IsInt() && a[0].I() == bad) return runtime::Err(runtime::NewError("bad item", "mine"));
    return a[0];
  });
}
// Fails at the host level instead of returning a script Err. Rows that pair it with an empty list
// also prove that the callback is not called there, since one call would turn the result into an
// error.
Value HostFail() {
  return Fn([](Args) -> Outcome { return Outcome(runtime::MakeError("boom")); });
}
// Returns an ExitSignal as the host error, the way a callback would ask the run to end. The rows
// expect a list operation to turn it into an ordinary pipe Err with the text "exit 3".
Value Exits() {
  return Fn(
      [](Args) -> Outcome { return Outcome(std::make_shared<runtime::ExitSignal>(3, "exit 3")); });
}
Value Pair() {
  return Fn([](Args a) -> Outcome { return L({a[0], a[0]}); });
}
// The empty map tells the two truth tests apart: truthy() accepts it while IsTruthy() does not.
// Rows that keep or count every item with this callback therefore fix which of the two the
// operations follow.
Value EmptyMap() {
  return Fn([](Args) -> Outcome { return runtime::NewMap(); });
}
Value AddInts() {
  return Fn([](Args a) -> Outcome { return Int(a[0].I() + a[1].I()); });
}
Value Identity() {
  return Fn([](Args a) -> Outcome { return a[0]; });
}

// Gives each test a new Env. The hook is set after the operations are installed, which works
// because they look it up when called; a test may replace or clear it at any point.
struct ListOpsTest : ::testing::Test {
  void SetUp() override {
    env = runtime::NewEnv();
    installListOps(env.get());
    // Builtins are called directly; anything else is not callable, as under the host.
    env->Call = [](const Value& callee, Args args) -> Outcome {
      // Callees that are not builtins, such as Int(5) in the tables, end in the host error below,
      // which the operations then report as "err pipe: not callable".
      if (callee.IsBuiltin()) return callee.AsBuiltin()->fn(args);
      return Outcome(runtime::MakeError("not callable"));
    };
  }

  // Runs the builtin's function directly, without the Call hook and without looking at the
  // recorded arity. That is why rows can pass too few arguments and reach the operation's own
  // usage message.
  Outcome Call(const std::string& name, std::vector<Value> args) {
    Value op = env->Get(name);
    EXPECT_TRUE(op.IsBuiltin()) << name;
    // EXPECT_TRUE does not leave the function, and the ASSERT macros cannot be used where a value
    // is returned, so this check keeps a missing operation from being called.
    if (!op.IsBuiltin()) return Value();
    return op.AsBuiltin()->fn(args);
  }

  std::shared_ptr<runtime::Env> env;
};

struct Row {
  std::string op;
  std::vector<Value> args;
  std::string want;
};

// Uses EXPECT so that one wrong row does not hide the rest. Rows of a table often hold the same
// list value, so they also depend on operations leaving their input unchanged.
void RunTable(ListOpsTest& t, const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    EXPECT_EQ(Describe(t.Call(r.op, r.args)), r.want) << r.op << " " << L(r.args).String();
  }
}

TEST_F(ListOpsTest, InstalledAsHostSharedBuiltinsInOrder) {
  // The order matters, since names are compared by position. The arity is not a required argument
  // count: map records 3, yet other tests call it with just a list and a function.
  const std::vector<std::pair<std::string, int>> want = {
      {"map", 3},     {"seq_map", 2},   {"filter", 3},  {"seq_filter", 2}, {"reduce", 3},
      {"each", 2},    {"flat_map", 2},  {"par_map", 3}, {"find", 2},       {"any", 2},
      {"all", 2},     {"sort", -1},     {"min_of", 1},  {"max_of", 1},     {"first", 1},
      {"last", 1},    {"sum_of", 1},    {"reverse", 1}, {"unique", 1},     {"zip", -1},
      {"flatten", 1}, {"enumerate", 1}, {"count", -1}};
  auto fresh = std::make_shared<runtime::Env>();
  // Installing into a new Env, together with the size check below, demands exactly these names; a
  // newly added operation must be put in the table at its place. The size check is an ASSERT
  // because the loop indexes names by the table's length.
  installListOps(fresh.get());
  std::vector<std::string> names = fresh->GlobalNames();
  ASSERT_EQ(names.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(names[i], want[i].first);
    Value b = fresh->Get(want[i].first);
    ASSERT_TRUE(b.IsBuiltin());
    EXPECT_EQ(b.AsBuiltin()->name, want[i].first);
    EXPECT_EQ(b.AsBuiltin()->arity, want[i].second) << want[i].first;
    EXPECT_TRUE(fresh->IsHostShared(want[i].first));
  }
}

TEST_F(ListOpsTest, SeqMapFilterReduceEachFlatMap) {
  Value xs = L({Int(1), Int(2), Int(3)});
  // These rows fix how callback failures surface. seq_map, seq_filter and reduce wrap a failure in
  // a new error of kind pipe, whereas each hands back the callback's own Err, so ErrAt(2) gives
  // kind mine there. On an empty list the callback is not run: reduce returns its initial value 5,
  // while a full run gives 10 + 1 + 2 + 3 = 16.
  RunTable(
      *this,
      {
          {"seq_map", {xs, Double()}, "[2, 4, 6]"},
          {"seq_map", {L({}), HostFail()}, "[]"},
          {"seq_map", {xs, OkOf()}, "[1, 2, 3]"},
          {"seq_map",
           {xs, ErrAt(2)},
           "err pipe: Error{message: bad item, kind: mine, code: null, cause: null, at: null}"},
          {"seq_map", {xs, Int(5)}, "err pipe: not callable"},
          {"seq_map", {xs, HostFail()}, "err pipe: boom"},
          {"seq_map", {xs, Exits()}, "err pipe: exit 3"},
          {"seq_map", {xs}, "err pipe: seq_map(list, fn)"},
          {"seq_map", {Str("abc"), Double()}, "err pipe: seq_map(list, fn)"},
          {"seq_filter", {xs, IsEven()}, "[2]"},
          {"seq_filter", {xs, EmptyMap()}, "[1, 2, 3]"},
          {"seq_filter", {L({}), HostFail()}, "[]"},
          {"seq_filter",
           {xs, ErrAt(3)},
           "err pipe: Error{message: bad item, kind: mine, code: null, cause: null, at: null}"},
          {"seq_filter", {Int(1), IsEven()}, "err pipe: seq_filter(list, fn)"},
          {"reduce", {xs, Int(10), AddInts()}, "16"},
          {"reduce", {L({}), Int(5), HostFail()}, "5"},
          {"reduce", {xs, Int(0), HostFail()}, "err pipe: boom"},
          {"reduce", {xs, Int(0)}, "err pipe: reduce(list, init, fn)"},
          {"each", {xs, Identity()}, "unit"},
          {"each", {L({}), HostFail()}, "unit"},
          {"each", {xs, ErrAt(2)}, "err mine: bad item"},
          {"each", {xs, HostFail()}, "err pipe: boom"},
          {"each", {Value(), Identity()}, "err pipe: each(list, fn)"},
          {"flat_map", {xs, Pair()}, "[1, 1, 2, 2, 3, 3]"},
          {"flat_map", {L({}), Pair()}, "[]"},
          {"flat_map", {xs, Identity()}, "err pipe: flat_map fn must return list"},
          {"flat_map", {xs}, "err pipe: flat_map(list, fn)"},
      });
}

TEST_F(ListOpsTest, SearchAndCount) {
  Value xs = L({Int(1), Int(2), Int(3), Int(4)});
  Value errs = Fn([](Args) -> Outcome { return runtime::Err(Str("no")); });
  // Predicates treat a returned Err as false, but a host failure still ends the operation with a
  // pipe Err. A first argument that is not a list behaves like an empty one: find gives null, any
  // false, all true and count 0. Without a second argument count gives the list's length, and with
  // a plain value it counts equal items, where 2.0 equals 2.
  RunTable(*this, {
                      {"find", {xs, IsEven()}, "2"},
                      {"find", {L({}), IsEven()}, "null"},
                      {"find", {xs, errs}, "null"},
                      {"find", {xs, HostFail()}, "err pipe: boom"},
                      {"find", {Int(5), IsEven()}, "null"},
                      {"any", {xs, IsEven()}, "true"},
                      {"any", {L({Int(1), Int(3)}), IsEven()}, "false"},
                      {"any", {L({}), IsEven()}, "false"},
                      {"any", {xs, errs}, "false"},
                      {"any", {Int(5), IsEven()}, "false"},
                      {"all", {xs, IsEven()}, "false"},
                      {"all", {L({Int(2), Int(4)}), IsEven()}, "true"},
                      {"all", {L({}), IsEven()}, "true"},
                      {"all", {xs, errs}, "false"},
                      {"all", {Int(5), IsEven()}, "true"},
                      {"all", {xs, EmptyMap()}, "true"},
                      {"count", {xs, IsEven()}, "2"},
                      {"count", {L({Int(1), Float(2.0), Int(2)}), Int(2)}, "2"},
                      {"count", {L({Int(1), Int(2)})}, "2"},
                      {"count", {L({}), IsEven()}, "0"},
                      {"count", {xs, errs}, "0"},
                      {"count", {xs, EmptyMap()}, "4"},
                      {"count", {Str("ab"), Str("a")}, "0"},
                      {"count", {}, "0"},
                      {"count", {xs, HostFail()}, "err pipe: boom"},
                  });
}

TEST_F(ListOpsTest, PredicatesStopAtTheDecidingItem) {
  struct Case {
    std::string op;
    int want_calls;
  };
  // Items 1, 2, 3, 4 with "is even": find and any stop at 2, all at 1, count sees all.
  for (const Case& c : std::vector<Case>{{"find", 2}, {"any", 2}, {"all", 1}, {"count", 4}}) {
    // A plain int is enough because these four operations run their callbacks one after another on
    // the calling thread; the captured reference stays valid as Call returns before the loop body
    // ends.
    int calls = 0;
    Value counted = Fn([&calls](Args a) -> Outcome {
      calls++;
      return Bool(a[0].I() % 2 == 0);
    });
    Call(c.op, {L({Int(1), Int(2), Int(3), Int(4)}), counted});
    EXPECT_EQ(calls, c.want_calls) << c.op;
  }
}

TEST_F(ListOpsTest, PlainOperations) {
  int64_t max = std::numeric_limits<int64_t>::max();
  // Int sums wrap around, so the largest int plus 1 gives the smallest. zip stops at the shortest
  // list, which makes the result empty when one list is empty, and needs at least two lists.
  // flatten opens a single level: [[1, [2]], 3] becomes [1, [2], 3].
  RunTable(
      *this,
      {
          {"first", {L({Int(1), Int(2)})}, "1"},
          {"first", {L({})}, "null"},
          {"first", {Str("x")}, "null"},
          {"last", {L({Int(1), Int(2)})}, "2"},
          {"last", {L({})}, "null"},
          {"last", {}, "null"},
          {"sum_of", {L({Int(1), Int(2)})}, "3"},
          {"sum_of", {L({Int(1), Float(2.5)})}, "3.5"},
          {"sum_of", {L({Int(1), Str("2")})}, "3"},
          {"sum_of", {L({Str("1.5"), Value(), Bool(true)})}, "0"},
          {"sum_of", {L({})}, "0"},
          {"sum_of", {L({Int(max), Int(1)})}, std::to_string(std::numeric_limits<int64_t>::min())},
          {"sum_of", {Int(3)}, "err pipe: sum_of(list)"},
          {"reverse", {L({Int(1), Str("a"), Int(3)})}, "[3, a, 1]"},
          {"reverse", {L({})}, "[]"},
          {"reverse", {}, "err pipe: reverse(list)"},
          {"zip", {L({Int(1), Int(2), Int(3)}), L({Str("a"), Str("b")})}, "[[1, a], [2, b]]"},
          {"zip", {L({Int(1)}), L({Int(2)}), L({Int(3)})}, "[[1, 2, 3]]"},
          {"zip", {L({Int(1)}), L({})}, "[]"},
          {"zip", {L({Int(1)})}, "err pipe: zip(list, list, ...)"},
          {"zip", {L({Int(1)}), Int(2), Value()}, "err pipe: zip: all args must be lists"},
          {"flatten", {L({L({Int(1), L({Int(2)})}), Int(3)})}, "[1, [2], 3]"},
          {"flatten", {L({})}, "[]"},
          {"flatten", {Int(1)}, "err pipe: flatten(list)"},
          {"enumerate", {L({Str("a"), Str("b")})}, "[[0, a], [1, b]]"},
          {"enumerate", {L({})}, "[]"},
          {"enumerate", {Str("ab")}, "err pipe: enumerate(list)"},
      });
  // sum_of's result kind follows the int-only rule.
  EXPECT_TRUE(Call("sum_of", {L({Int(1), Str("2")})}).value.IsFloat());
  // With neither an int nor a float in the list the sum is the int 0, although "1.5" is numeric
  // text. Next to the int 1, the text "2" is added and the result is the float 3, which prints
  // just like the int.
  EXPECT_TRUE(Call("sum_of", {L({Str("1.5"), Value()})}).value.IsInt());
}

TEST_F(ListOpsTest, ResultsShareItemsAndNeverChangeTheInput) {
  // A nested list is used because it has an object address, which makes it possible to tell a
  // shared item from an equal copy.
  Value inner = L({Int(7)});
  Value xs = L({inner, Int(2)});
  for (const char* op : {"reverse", "sort", "unique"}) {
    Value out = Call(op, {xs}).value;
    ASSERT_TRUE(out.IsList()) << op;
    // Compares list objects, not contents: the operation must build a new list even when the items
    // come out in the same order.
    EXPECT_NE(out.AsList(), xs.AsList()) << op;
    bool shared = false;
    // Snapshot gives the items for the loop to walk; finding inner's own address among them shows
    // that the result refers to the same nested list.
    for (const Value& v : out.AsList()->Snapshot()) shared |= v.Obj() == inner.Obj();
    EXPECT_TRUE(shared) << op;
  }
  EXPECT_EQ(xs.String(), "[[7], 2]");
}

TEST_F(ListOpsTest, CallbackThatChangesTheListSeesTheStartingItemsOnly) {
  struct Case {
    std::string op;
    std::string want;
  };
  // Each operation must finish with the items present when it started, whatever the callback does
  // to the list. The callback returns its item, so count sees three true values and sort uses the
  // items as their own keys.
  const std::vector<Case> cases = {
      {"seq_map", "[1, 2, 3]"}, {"map", "[1, 2, 3]"}, {"filter", "[1, 2, 3]"},
      {"sort", "[1, 2, 3]"},    {"each", "unit"},     {"count", "3"},
  };
  for (const Case& c : cases) {
    Value xs = L({Int(3), Int(1), Int(2)});
    // sort starts from [3, 1, 2] so that the wanted [1, 2, 3] is not simply the input order. For
    // the others the emptying call belongs to the middle item; an operation reading the live list
    // in order would lose 3 or meet 100 instead.
    if (c.op != "sort") xs = L({Int(1), Int(2), Int(3)});
    // Every call appends; the call for 2 also empties the list.
    Value change = Fn([xs](Args a) -> Outcome {
      // Run in order over [1, 2, 3], the list grows to four items, is emptied by the call for 2,
      // and ends as [100] after the call for 3.
      xs.AsList()->Push(Int(100));
      if (a[0].IsInt() && a[0].I() == 2) {
        Value dropped;
        while (xs.AsList()->Pop(&dropped)) {
        }
      }
      return a[0];
    });
    EXPECT_EQ(Describe(Call(c.op, {xs, change})), c.want) << c.op;
    // Confirms that the callback really changed the list; otherwise the result check above would
    // prove nothing.
    EXPECT_NE(xs.String(), "[1, 2, 3]") << c.op;
  }
}

TEST_F(ListOpsTest, WithoutAHookEveryCallbackFails) {
  // With no hook, callbacks cannot run on either the serial or the worker path, and both must
  // report this as a pipe Err. sort puts its usual key function prefix in front of the same text.
  env->Call = nullptr;
  Value xs = L({Int(2), Int(1)});
  RunTable(*this, {
                      {"seq_map", {xs, Double()}, "err pipe: runtime Call not configured"},
                      {"map", {xs, Double()}, "err pipe: runtime Call not configured"},
                      {"filter", {xs, Double()}, "err pipe: runtime Call not configured"},
                      {"any", {xs, IsEven()}, "err pipe: runtime Call not configured"},
                      {"sort",
                       {xs, Identity()},
                       "err pipe: sort key function error: runtime Call not configured"},
                  });
}

TEST_F(ListOpsTest, HookIsReadAtEachCall) {
  env->Call = nullptr;
  Value xs = L({Int(1)});
  EXPECT_EQ(Describe(Call("seq_map", {xs, Double()})), "err pipe: runtime Call not configured");
  // The operations were installed during SetUp, so this new hook takes effect only if they read
  // env->Call at each call and do not keep a copy from installation time.
  env->Call = [](const Value& callee, Args args) -> Outcome {
    return callee.AsBuiltin()->fn(args);
  };
  EXPECT_EQ(Describe(Call("seq_map", {xs, Double()})), "[2]");
}

// ---- map, par_map and filter ----------------------------------------------------------

// A reusable barrier of `width` parties that records how many callbacks were inside at
// once. A party that is not joined by the others within a generous bound gives up, so a
// pool narrower than `width` fails the test instead of hanging it.
class Barrier {
 public:
  // The number of callbacks in a test must be a multiple of the width, as 8 items are for width 4.
  // A leftover party would wait out the full time limit and mark the barrier as timed out.
  explicit Barrier(int width) : width_(width) {}

  // Counts the caller in, then blocks until a whole round has arrived. All counters change under
  // mu_, which wait_for releases while it sleeps, so the other parties can get in.
  void Arrive() {
    std::unique_lock<std::mutex> lock(mu_);
    inside_++;
    max_inside_ = std::max(max_inside_, inside_);
    // Each waiter remembers the round it joined and wakes when the number moves on. Waiting for
    // waiting_ to become 0 instead could miss the release, because a party of the next round may
    // raise it again before this one wakes.
    int gen = generation_;
    if (++waiting_ == width_) {
      waiting_ = 0;
      generation_++;
      cv_.notify_all();
    } else if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return generation_ != gen; })) {
      timed_out_ = true;
    }
    // A thread counts as inside until it gets the lock back and leaves, and it cannot arrive twice
    // at once. The recorded maximum therefore never exceeds the number of threads running
    // callbacks.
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
  const int width_;
  int inside_ = 0;
  int max_inside_ = 0;
  int waiting_ = 0;
  int generation_ = 0;
  bool timed_out_ = false;
};

// Yields 0 to n - 1, so an item's value is also its index; the ordering and failure tests rely on
// that. Range(0) is the empty list.
Value Range(int n) {
  std::vector<Value> xs;
  for (int i = 0; i < n; i++) xs.push_back(Int(i));
  return L(std::move(xs));
}

// Sets a process environment variable for one test and restores it afterwards.
class ScopedEnvVar {
 public:
  // A null value removes the variable for the lifetime of the object, which is different from
  // setting it to empty text.
  ScopedEnvVar(const char* name, const char* value) : name_(name) {
    // The old text is copied before the variable changes, since the pointer from getenv may no
    // longer be valid after setenv. had_ keeps a variable that was set but empty apart from one
    // that was not set.
    if (const char* old = ::getenv(name)) old_ = old, had_ = true;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnvVar() {
    if (had_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

TEST_F(ListOpsTest, MapRunsWidthCallbacksAtOnceAndKeepsOrder) {
  for (const char* op : {"map", "par_map"}) {
    // Eight items with width 4 make two full rounds, so both the release and the reuse of the
    // barrier are exercised.
    Barrier barrier(4);
    // Later items finish first: the result order must not follow the finishing order.
    Value slow = Fn([&barrier](Args a) -> Outcome {
      barrier.Arrive();
      // The pause shrinks as the index grows: 1600 microseconds for item 0, 1000 for item 3 and
      // 200 for item 7. Within a round, items therefore tend to finish in reverse.
      std::this_thread::sleep_for(std::chrono::microseconds(200 * (8 - a[0].I())));
      return Int(a[0].I() * 10);
    });
    Outcome r = Call(op, {Range(8), slow, Int(4)});
    EXPECT_FALSE(barrier.TimedOut()) << op;
    EXPECT_EQ(barrier.MaxInside(), 4) << op;
    EXPECT_EQ(Describe(r), "[0, 10, 20, 30, 40, 50, 60, 70]") << op;
  }
}

TEST_F(ListOpsTest, FilterRunsWidthCallbacksAtOnceAndKeepsOrder) {
  // Nine items fill three rounds of three. The predicate keeps the odd numbers, so a result out of
  // order would show directly in the list.
  Barrier barrier(3);
  Value slow = Fn([&barrier](Args a) -> Outcome {
    barrier.Arrive();
    return Bool(a[0].I() % 2 == 1);
  });
  Outcome r = Call("filter", {Range(9), slow, Int(3)});
  EXPECT_FALSE(barrier.TimedOut());
  EXPECT_EQ(barrier.MaxInside(), 3);
  EXPECT_EQ(Describe(r), "[1, 3, 5, 7]");
}

TEST_F(ListOpsTest, WorkerArgumentAndEnvironmentSetTheWidth) {
  // The fallback of 3 differs from the explicit widths 2 and 4, so those cases show the argument
  // taking precedence over the environment.
  ScopedEnvVar workers("VORN_WORKERS", "3");
  struct Case {
    Value arg;  // null: no third argument
    bool given;
    int width;
  };
  // A float is cut to its whole part, so 2.9 gives 2. Zero, a negative number, null, text that is
  // not a number and a missing argument all fall back to the width from the environment.
  const std::vector<Case> cases = {
      {Float(2.9), true, 2}, {Str("3"), true, 3}, {Int(4), true, 4},   {Int(0), true, 3},
      {Int(-2), true, 3},    {Value(), true, 3},  {Str("x"), true, 3}, {Value(), false, 3},
  };
  for (const Case& c : cases) {
    Barrier barrier(c.width);
    Value fn = Fn([&barrier](Args a) -> Outcome {
      barrier.Arrive();
      return a[0];
    });
    // Twice as many items as the width gives exactly two barrier rounds for each case, so no
    // callback is left waiting.
    std::vector<Value> args = {Range(c.width * 2), fn};
    if (c.given) args.push_back(c.arg);
    Outcome r = Call("map", args);
    EXPECT_TRUE(r.ok() && r.value.IsList()) << c.arg.String();
    EXPECT_FALSE(barrier.TimedOut()) << c.arg.String();
    EXPECT_EQ(barrier.MaxInside(), c.width) << c.arg.String();
  }
}

TEST_F(ListOpsTest, DefaultWorkersComeFromTheProcessEnvironmentOnly) {
  int64_t fallback;
  {
    ScopedEnvVar unset("VORN_WORKERS", nullptr);
    // Read while the variable is removed, so a value set for the test run cannot leak in; the
    // inner scope then restores it before the other cases.
    fallback = defaultMapWorkers();
  }
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  // The default follows the processors this thread is allowed to use, which may be fewer than the
  // machine has, and does not go below 2: one allowed processor still gives two workers.
  EXPECT_EQ(fallback, std::max(2, CPU_COUNT(&set)));
  // Each of these must be ignored in favour of the default: not positive, not a whole number,
  // empty, or, as with the last one, too large for a 64-bit int.
  for (const char* bad : {"0", "-3", "four", "", "2.5", "99999999999999999999"}) {
    ScopedEnvVar v("VORN_WORKERS", bad);
    EXPECT_EQ(defaultMapWorkers(), fallback) << bad;
  }
  for (auto [text, want] : std::vector<std::pair<const char*, int64_t>>{{"7", 7}, {"+5", 5}}) {
    ScopedEnvVar v("VORN_WORKERS", text);
    EXPECT_EQ(defaultMapWorkers(), want) << text;
  }
  // The host's overlay for scripts does not size the pool.
  ScopedEnvVar unset("VORN_WORKERS", nullptr);
  // If this overlay set the width, the single worker would run the two callbacks in turn and the
  // maximum inside would be 1. The process default is at least 2, so both callbacks can meet at
  // the barrier.
  env->Environ = std::make_shared<std::map<std::string, std::string>>();
  (*env->Environ)["VORN_WORKERS"] = "1";
  Barrier barrier(2);
  Value fn = Fn([&barrier](Args a) -> Outcome {
    barrier.Arrive();
    return a[0];
  });
  Call("map", {Range(2), fn});
  EXPECT_EQ(barrier.MaxInside(), 2);
}

TEST_F(ListOpsTest, LowestFailingIndexWinsAfterAllItemsRan) {
  for (const char* op : {"map", "filter"}) {
    // Atomic because the workers raise it concurrently while item 1 polls it.
    std::atomic<int> finished{0};
    // Item 1 fails last: it waits until every other item has finished.
    Value fn = Fn([&finished](Args a) -> Outcome {
      int64_t i = a[0].I();
      Outcome r = Bool(true);
      if (i == 1) {
        // Of ten items, nine are the others. Item 1 holds one of the four workers while the
        // remaining three finish the rest; the spin limit, roughly 20 seconds of sleeping, keeps
        // the test from hanging if they do not.
        for (int spin = 0; finished.load() < 9 && spin < 20000; spin++) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        r = runtime::Err(Str("second"));
      } else if (i == 4) {
        // Item 4 fails earlier in time and in another way, with a host error. The operation must
        // still report item 1, because the lowest index decides and not the first failure to
        // happen.
        r = Outcome(runtime::MakeError("fifth"));
      }
      // Raised only after the wait, so item 1 does not count itself. A final value of 10 shows
      // that a failure does not cancel the items after it.
      finished++;
      return r;
    });
    Outcome r = Call(op, {Range(10), fn, Int(4)});
    EXPECT_EQ(Describe(r), "err pipe: second") << op;
    EXPECT_EQ(finished.load(), 10) << op;
  }
}

TEST_F(ListOpsTest, NarrowMapRunsOnTheCallerAndStopsAtTheFirstFailure) {
  std::thread::id caller = std::this_thread::get_id();
  struct Case {
    int items;
    Value workers;
  };
  // Two ways to be narrow: a width of 1, or at most one item whatever the width. Both must stay on
  // the calling thread, which is why seen and on_caller are used without a lock.
  for (const Case& c : std::vector<Case>{{5, Int(1)}, {1, Int(8)}, {0, Int(8)}}) {
    std::vector<int64_t> seen;
    bool on_caller = true;
    Value fn = Fn([&](Args a) -> Outcome {
      on_caller &= std::this_thread::get_id() == caller;
      seen.push_back(a[0].I());
      if (a[0].I() == 2) return runtime::Err(Str("stop"));
      return a[0];
    });
    Outcome r = Call("map", {Range(c.items), fn, c.workers});
    EXPECT_TRUE(on_caller) << c.items;
    std::vector<int64_t> want;
    // The callback fails at item 2, so five items yield calls for 0, 1 and 2 only, while one item
    // or none never reaches the failure.
    for (int i = 0; i < std::min(c.items, 3); i++) want.push_back(i);
    EXPECT_EQ(seen, want) << c.items;
    EXPECT_EQ(Describe(r), c.items > 2 ? "err pipe: stop" : Range(c.items).String()) << c.items;
  }
}

// Width 1 means something different for filter than for map: the callbacks run on another thread
// and go on after a failure. All five items are seen although item 1 already failed, and its error
// is reported rather than that of item 3.
TEST_F(ListOpsTest, NarrowFilterRunsInOrderOffTheCallerAndRunsEveryItem) {
  std::thread::id caller = std::this_thread::get_id();
  std::vector<int64_t> seen;  // written by one worker at a time, read after the call
  std::mutex mu;
  bool off_caller = true;
  Value fn = Fn([&](Args a) -> Outcome {
    std::lock_guard<std::mutex> lock(mu);
    off_caller &= std::this_thread::get_id() != caller;
    seen.push_back(a[0].I());
    if (a[0].I() == 1 || a[0].I() == 3) return Outcome(runtime::MakeError("item " + a[0].String()));
    return Bool(true);
  });
  Outcome r = Call("filter", {Range(5), fn, Int(1)});
  EXPECT_EQ(Describe(r), "err pipe: item 1");
  EXPECT_TRUE(off_caller);
  EXPECT_EQ(seen, (std::vector<int64_t>{0, 1, 2, 3, 4}));
}

TEST_F(ListOpsTest, ParallelUsageAndEdgeResults) {
  // The worker paths must treat callback results as the serial ones do: Ok is unwrapped, an exit
  // becomes a pipe Err and an empty map counts as true. par_map answers wrong arguments with the
  // usage text of map.
  RunTable(
      *this,
      {
          {"map", {L({}), HostFail()}, "[]"},
          {"filter", {L({}), HostFail()}, "[]"},
          {"map", {L({Int(1)}), OkOf(), Int(4)}, "[1]"},
          {"map",
           {Range(4), ErrAt(2), Int(4)},
           "err pipe: Error{message: bad item, kind: mine, code: null, cause: null, at: null}"},
          {"map", {Range(3), Exits(), Int(2)}, "err pipe: exit 3"},
          {"filter", {Range(3), EmptyMap(), Int(2)}, "[0, 1, 2]"},
          {"filter", {Range(3), Int(5), Int(2)}, "err pipe: not callable"},
          {"map", {Range(3)}, "err pipe: map(list, fn, workers?)"},
          {"par_map", {Str("x"), Double()}, "err pipe: map(list, fn, workers?)"},
          {"filter", {Int(1), IsEven()}, "err pipe: filter(list, fn, workers?)"},
      });
}

TEST_F(ListOpsTest, ParallelMapOverSharedData) {
  // Every worker reads the same list and map and writes into one shared map and list;
  // under the thread sanitizer this must show no race.
  Value table = runtime::NewMap();
  // Keys k0 to k49 exist before the run, and each callback adds one "seen" key of its own, which
  // explains the final size of 100.
  for (int i = 0; i < 50; i++) table.AsMap()->Set("k" + std::to_string(i), Int(i));
  Value log = L({});
  Value shared = L({Int(1), Int(2), Int(3)});
  Value fn = Fn([table, log, shared](Args a) -> Outcome {
    Value v;
    table.AsMap()->Get("k" + a[0].String(), &v);
    table.AsMap()->Set("seen" + a[0].String(), Bool(true));
    log.AsList()->Push(a[0]);
    Value first;
    shared.AsList()->Get(0, &first);
    // For item i the table holds i and the first shared item is 1, so the result is i + 1. The
    // result list keeps the input order, but pushes to log may land in any order, so only its
    // length is checked.
    return Int(v.I() + first.I());
  });
  Outcome r = Call("map", {Range(50), fn, Int(8)});
  ASSERT_TRUE(r.ok());
  std::vector<Value> out = r.value.AsList()->Snapshot();
  ASSERT_EQ(out.size(), 50u);
  for (int i = 0; i < 50; i++) EXPECT_EQ(out[i].I(), i + 1);
  EXPECT_EQ(log.AsList()->Len(), 50u);
  EXPECT_EQ(table.AsMap()->Len(), 100u);
}

// ---- sort, min_of, max_of, unique -----------------------------------------------------

TEST_F(ListOpsTest, SortCases) {
  // From 2^53 upward a double cannot hold every int: 2^53 + 1 rounds to 2^53. The sort without
  // keys sees the two as equal and keeps their order, while the keyed sort compares ints exactly
  // and swaps them.
  const int64_t two53 = int64_t{1} << 53;
  const double nan = std::nan("");
  // NaN is neither less nor greater than its neighbours, so in [3, NaN, 1] no item moves, and
  // min_of keeps a NaN that comes first. A second argument to sort that is not callable is
  // ignored. unique compares by key text: the lists ["1, 2"] and [1, 2] both print as [1, 2] and
  // count as one, while 0 and -0 stay apart.
  RunTable(
      *this,
      {
          {"sort", {L({Int(3), Int(1), Int(2)})}, "[1, 2, 3]"},
          {"sort", {L({Str("10"), Str("9"), Str("a")})}, "[9, 10, a]"},
          {"sort",
           {L({Int(two53 + 1), Int(two53)})},
           "[" + std::to_string(two53 + 1) + ", " + std::to_string(two53) + "]"},
          {"sort",
           {L({Int(two53 + 1), Int(two53)}), Identity()},
           "[" + std::to_string(two53) + ", " + std::to_string(two53 + 1) + "]"},
          {"sort", {L({Int(3), Float(nan), Int(1)})}, "[3, NaN, 1]"},
          {"sort", {L({Int(2), Int(1)}), Int(5)}, "[1, 2]"},
          {"sort", {L({})}, "[]"},
          {"sort", {L({}), HostFail()}, "[]"},
          {"sort", {L({Int(2), Int(1)}), HostFail()}, "err pipe: sort key function error: boom"},
          {"sort", {L({Int(2), Int(1)}), Int(5), Int(6)}, "[1, 2]"},
          {"sort", {}, "err pipe: sort(list, key_fn?)"},
          {"sort", {Str("ba")}, "err pipe: sort(list, key_fn?)"},
          // Ok keys compare by their display text: Ok(10) sorts before Ok(9).
          {"sort", {L({Int(9), Int(10)}), OkOf()}, "[10, 9]"},
          {"min_of", {L({Int(3), Int(1), Float(1.0)})}, "1"},
          {"max_of", {L({Int(1), Str("2")})}, "2"},
          {"min_of", {L({})}, "null"},
          {"max_of", {L({})}, "null"},
          {"min_of", {L({Float(nan), Int(1)})}, "NaN"},
          {"min_of", {Int(1)}, "err pipe: min_of(list)"},
          {"max_of", {}, "err pipe: max_of(list)"},
          {"unique", {L({Int(1), Float(1.0), Str("1"), Bool(true), Int(1)})}, "[1, 1, 1, true]"},
          {"unique", {L({L({Str("1, 2")}), L({Int(1), Int(2)})})}, "[[1, 2]]"},
          {"unique", {L({Float(nan), Float(nan)})}, "[NaN]"},
          {"unique", {L({Float(0.0), Float(-0.0)})}, "[0, -0]"},
          {"unique", {L({})}, "[]"},
          {"unique", {Value()}, "err pipe: unique(list)"},
      });
  // min_of keeps the int, not the equal float met later.
  EXPECT_TRUE(Call("min_of", {L({Int(3), Int(1), Float(1.0)})}).value.IsInt());
  // The text "2" is compared as a number but returned as it was, still a text.
  EXPECT_TRUE(Call("max_of", {L({Int(1), Str("2")})}).value.IsStr());
  // Both maps hold the same entries, added in opposite order. unique is expected to keep both, so
  // insertion order counts when maps are told apart.
  Value a = runtime::NewMap();
  a.AsMap()->Set("x", Int(1));
  a.AsMap()->Set("y", Int(2));
  Value b = runtime::NewMap();
  b.AsMap()->Set("y", Int(2));
  b.AsMap()->Set("x", Int(1));
  EXPECT_EQ(Call("unique", {L({a, b})}).value.AsList()->Len(), 2u);
}

TEST_F(ListOpsTest, SortKeysAreComputedOncePerItemInOrder) {
  std::vector<int64_t> seen;
  // One key for all items makes every comparison a tie, so the result [3, 1, 2] shows that the
  // sort is stable.
  Value same = Fn([&seen](Args a) -> Outcome {
    seen.push_back(a[0].I());
    return Str("k");
  });
  Outcome r = Call("sort", {L({Int(3), Int(1), Int(2)}), same});
  EXPECT_EQ(Describe(r), "[3, 1, 2]");
  EXPECT_EQ(seen, (std::vector<int64_t>{3, 1, 2}));
  seen.clear();
  Value failing = Fn([&seen](Args a) -> Outcome {
    seen.push_back(a[0].I());
    if (a[0].I() == 1) return Outcome(runtime::MakeError("no key"));
    return a[0];
  });
  EXPECT_EQ(Describe(Call("sort", {L({Int(3), Int(1), Int(2)}), failing})),
            "err pipe: sort key function error: no key");
  // Keys are computed in list order before sorting, and the first failure ends the work: 3
  // succeeds, 1 fails and 2 is not asked for.
  EXPECT_EQ(seen, (std::vector<int64_t>{3, 1}));
}

TEST(ValueKey, Table) {
  Value record = runtime::NewError("m", "k");
  // The prefix keeps values that print alike apart: 1, 1.0, "1" and true have the keys i:1, f:1,
  // s:1 and b:1. Lists, unit and results share the x: prefix followed by their display text, so
  // two of them with the same text have the same key.
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value(), "null"},
      {Bool(true), "b:1"},
      {Bool(false), "b:0"},
      {Int(-12), "i:-12"},
      {Float(1.5), "f:1.5"},
      {Float(1.0), "f:1"},
      {Str("x y"), "s:x y"},
      {L({Int(1), Str("a")}), "x:[1, a]"},
      {runtime::Unit(), "x:" + runtime::Unit().String()},
      {runtime::Ok(Int(1)), "x:" + runtime::Ok(Int(1)).String()},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(valueKey(v), want) << v.String();
}

TEST(Truthy, Table) {
  // Results follow their state and not their content, so Ok(null) is true and any Err here is
  // false, while a bare error record is true. Text is false only when empty, which makes "0" true,
  // and NaN is true although both zeros are false.
  const std::vector<std::pair<Value, bool>> cases = {
      {Value(), false},
      {runtime::Unit(), false},
      {Bool(false), false},
      {Bool(true), true},
      {Int(0), false},
      {Int(-1), true},
      {Float(0.0), false},
      {Float(-0.0), false},
      {Float(std::nan("")), true},
      {Str(""), false},
      {Str("0"), true},
      {L({}), false},
      {L({Value()}), true},
      {runtime::NewMap(), true},
      {runtime::Ok(Value()), true},
      {runtime::Err(Str("e")), false},
      {runtime::NewError("m", "k"), true},
      {Fn([](Args) -> Outcome { return Value(); }), true},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(truthy(v), want) << v.String();
  // Unlike the general truth test, the empty map is true here.
  EXPECT_FALSE(runtime::NewMap().IsTruthy());
}

// ---- Sorting against the reference procedure ----------------------------------------

// The stable insertion sort that defines the order, comparison for comparison.
template <typename Less>
std::vector<size_t> ReferenceOrder(const std::vector<Value>& v, Less less) {
  // Sorts positions and leaves the values alone, so one procedure can give the order of a list by
  // its own items or by a separate list of keys.
  std::vector<size_t> order(v.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  for (size_t i = 1; i < order.size(); i++) {
    // An item moves left only while it is strictly less than its neighbour, so ties keep their
    // order and the first neighbour that is not greater stops it. With NaN or mixed kinds the
    // comparison need not be a consistent ordering, so the result depends on exactly this sequence
    // of steps.
    for (size_t j = i; j > 0 && less(v[order[j]], v[order[j - 1]]); j--) {
      std::swap(order[j], order[j - 1]);
    }
  }
  return order;
}

// Random values from one of several pools, each exercising a different path: all
// numbers (with and without NaN, ints beyond 2^53), all texts, and everything mixed.
class ValueGen {
 public:
  // The fixed seed makes a failing round repeat with the same values on the next run.
  explicit ValueGen(uint32_t seed) : rng_(seed) {}

  Value Number(bool nans, bool huge) {
    // The default case, NaN, can be drawn only when nans is true, because Pick(5) ends at 4.
    switch (Pick(nans ? 6 : 5)) {
      case 0:
      case 1:
        return Int(static_cast<int64_t>(Pick(21)) - 10);
      case 2:
        return Float(static_cast<double>(Pick(21)) / 2 - 5);
      case 3:
        // A number written as text, from "-10" to "10", so that texts and numbers meet in the same
        // comparison.
        return Str(std::to_string(static_cast<int64_t>(Pick(21)) - 10));
      case 4:
        // Gives ints from 2^53 - 2 to 2^53 + 2, where neighbouring ints start to share one double.
        if (huge) return Int((int64_t{1} << 53) + static_cast<int64_t>(Pick(5)) - 2);
        return Float(-0.0);
      default:
        return Float(std::nan(""));
    }
  }
  Value Text() {
    // Includes texts that resemble numbers, such as "10a", "NaN", "-" and "1.5", beside plain
    // words, the empty text and one that is not ASCII.
    static const char* const kTexts[] = {"a", "b", "ab", "", "10a", "NaN", "-", "Z", "é", "1.5"};
    switch (Pick(4)) {
      case 0:
        return Value();
      case 1:
        return Bool(Pick(2) == 1);
      case 2:
        return L({Int(static_cast<int64_t>(Pick(3)))});
      default:
        return Str(kTexts[Pick(10)]);
    }
  }
  std::vector<Value> List(int pool, size_t n) {
    std::vector<Value> out;
    for (size_t i = 0; i < n; i++) {
      switch (pool) {
        case 0:
          out.push_back(Number(false, false));
          break;
        case 1:
          out.push_back(Number(true, false));
          break;
        case 2:
          // NaN is allowed for about a quarter of the draws only, so many lists in this pool have
          // none and the large ints decide the order.
          out.push_back(Number(Pick(4) == 0, true));
          break;
        case 3:
          out.push_back(Text());
          break;
        default:
          out.push_back(Pick(2) ? Number(true, true) : Text());
          break;
      }
    }
    return out;
  }
  // Returns 0 to n - 1. n must be at least 1, since n - 1 would wrap around to the largest
  // unsigned value for 0.
  uint32_t Pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }

 private:
  std::mt19937 rng_;
};

// The items by identity: kind, display text and, for heap values, the object.
std::string Shape(const std::vector<Value>& items) {
  // Display text alone is too weak here, as 1, 1.0 and "1" print the same. The kind separates
  // those, and the address separates two equal lists, so a swap of tied items shows up as a
  // difference.
  std::string s;
  for (const Value& v : items) {
    s += v.KindName();
    s += ':';
    s += v.String();
    if (v.Obj() != nullptr) s += '@' + std::to_string(reinterpret_cast<uintptr_t>(v.Obj()));
    s += ' ';
  }
  return s;
}

TEST(SortReference, PlainSortMatchesInsertionSort) {
  ValueGen gen(12345);
  for (int round = 0; round < 600; round++) {
    // Cycling through the five pools gives each 120 of the 600 rounds. List sizes run from 0 to
    // 39, so empty and single-item lists are covered too.
    int pool = round % 5;
    std::vector<Value> input = gen.List(pool, gen.Pick(40));
    std::vector<Value> want;
    for (size_t p : ReferenceOrder(input, valueLess)) want.push_back(input[p]);
    // sortValues works in place, so it gets a copy and the input stays available for the failure
    // message.
    std::vector<Value> got = input;
    sortValues(got);
    ASSERT_EQ(Shape(got), Shape(want)) << "pool " << pool << ": " << L(input).String();
  }
}

TEST(SortReference, KeyedSortMatchesInsertionSort) {
  ValueGen gen(777);
  // Only a result of -1 counts as less; whatever else compareValues returns leaves the two items
  // in their order.
  auto keyedLess = [](const Value& a, const Value& b) { return compareValues(a, b) == -1; };
  for (int round = 0; round < 600; round++) {
    int pool = round % 5;
    std::vector<Value> keys = gen.List(pool, gen.Pick(40));
    std::vector<Value> items;
    // Each item is its own starting index, so the sorted items spell out the permutation and any
    // tie that changed places is visible.
    for (size_t i = 0; i < keys.size(); i++) items.push_back(Int(static_cast<int64_t>(i)));
    std::vector<Value> want;
    for (size_t p : ReferenceOrder(keys, keyedLess)) want.push_back(items[p]);
    sortByKeys(items, keys);
    ASSERT_EQ(L(items).String(), L(want).String()) << "pool " << pool << ": " << L(keys).String();
  }
}

TEST(SortReference, LargeIntKeysSortExactly) {
  // All ints beyond 2^53: the keyed order is that of the ints, not of their floats.
  std::vector<Value> keys;
  std::vector<Value> items;
  std::mt19937_64 rng(9);
  for (int i = 0; i < 2000; i++) {
    // Dropping one bit leaves 63, so the cast always gives a non-negative int.
    keys.push_back(Int(static_cast<int64_t>(rng() >> 1)));
    items.push_back(Int(i));
  }
  sortByKeys(items, keys);
  for (size_t i = 1; i < items.size(); i++) {
    // An item's value is the index of its key, which works because keys keeps its order while
    // items is rearranged. Equal keys are allowed, hence the comparison for less or equal.
    EXPECT_LE(keys[items[i - 1].I()].I(), keys[items[i].I()].I());
  }
}

}  // namespace
}  // namespace vorn::stdlib
