/*
 * Exercises the task builtins spawn, parallel, race, timeout and group, plus the thread,
 * multiplication and deadline helpers. Tests typically build an Env with a Call hook, create
 * builtins from it and call them directly with functions made by small factories. Failures arrive
 * by two routes: an Outcome with err set, or an ordinary value holding an Err, which ErrText
 * flattens for comparison. Tasks can outlive the test that started them, so the gates and counters
 * they touch are held by shared pointers, and a test opens its gate before ending so that blocked
 * tasks can finish.
 */
#include "runtime/task.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/env.h"
#include "runtime/errors.h"
#include "runtime/value.h"

namespace vorn::runtime {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A one-way latch shared by a test and its tasks. Tasks hold it by shared pointer, so a
// task that outlives its test still finds it.
class Gate {
 public:
  void Open() {
    // Setting the flag under the lock stops a waiter from reading false, missing the notification
    // and then sleeping forever.
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    // Several tasks may be blocked on one gate, so waking a single waiter would not be enough.
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate lets a Wait that comes after Open return at once, and it absorbs spurious
    // wakeups.
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_. It goes from false to true and is never reset.
  bool open_ = false;
};

// Tasks run builtins directly, as the host's hook does for builtins.
Outcome CallBuiltin(const Value& f, Args a) { return f.AsBuiltin()->fn(a); }

// The hook goes straight to AsBuiltin, so an Env from here can run builtins only. Builtins are
// made from the raw pointer, so a test keeps the returned shared pointer in a local while it calls
// them.
std::shared_ptr<Env> HookedEnv() {
  auto env = std::make_shared<Env>();
  env->Call = CallBuiltin;
  return env;
}

struct Prelude {
  explicit Prelude(Env* env)
      : spawn(SpawnBuiltin(env)),
        parallel(ParallelBuiltin(env)),
        race(RaceBuiltin(env)),
        timeout(TimeoutBuiltin(env)),
        group(GroupBuiltin(env)) {}
  Value spawn, parallel, race, timeout, group;
};

// Goes straight to the function without comparing the argument count to the declared arity, which
// lets tests pass too few or too many arguments.
Outcome Call(const Value& b, std::vector<Value> args) { return b.AsBuiltin()->fn(args); }

// Calls a builtin that must not fail with a host error.
Value Must(const Value& b, std::vector<Value> args) {
  Outcome o = Call(b, std::move(args));
  // EXPECT is used because ASSERT needs a void function. After a failure the test carries on with
  // whatever value the Outcome holds.
  EXPECT_TRUE(o.ok()) << b.String() << ": " << (o.err ? o.err->Message() : "");
  return o.value;
}

// Looks in a map or a struct, so one helper serves both task handles and error values. For a value
// that is neither, the result is a default Value.
Value Get(const Value& v, const std::string& key) {
  Value out;
  if (v.IsMap()) v.AsMap()->Get(key, &out);
  if (v.IsStruct()) v.AsStruct()->Get(key, &out);
  return out;
}

bool IsOk(const Value& r) { return r.IsResult() && r.AsResult()->ok; }

// Gives "kind: message", so kind "task" with message "g broke" reads "task: g broke". Anything
// that is not an Err yields a descriptive text instead, so a comparison fails readably rather than
// reading the wrong type.
std::string ErrText(const Value& r) {
  if (!r.IsResult() || r.AsResult()->ok) return "not an Err: " + r.String();
  const Value& e = r.AsResult()->err;
  return Get(e, "kind").String() + ": " + Get(e, "message").String();
}

Value Fn(std::function<Outcome(Args)> f) { return MakeBuiltin("f", -1, std::move(f)); }
Value Returns(Value v) {
  // Every call returns the same captured value, which the tests comparing AsResult() pointers rely
  // on.
  return Fn([v](Args) -> Outcome { return v; });
}
// Fails through the Outcome's err, as a host error, and not by returning an Err value. Compare
// Returns(Err(...)), which counts as a normal finish.
Value Fails(std::string message) {
  return Fn([message](Args) -> Outcome { return MakeError(message); });
}
Value SleepsThen(int ms, Value v) {
  return Fn([ms, v](Args) -> Outcome {
    std::this_thread::sleep_for(milliseconds(ms));
    return v;
  });
}
// Marks itself started, then waits for the gate before returning `v`.
Value Blocks(std::shared_ptr<Gate> gate, std::shared_ptr<std::atomic<int>> started, Value v) {
  // The captured shared pointers keep the gate and counter alive for a task still blocked when the
  // test function returns.
  return Fn([gate, started, v](Args) -> Outcome {
    (*started)++;
    gate->Wait();
    return v;
  });
}

// Polls every millisecond for up to ten seconds, so a passing test waits only as long as it must
// while a slow machine still has time.
bool Eventually(const std::function<bool()>& pred) {
  auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  // One last check covers a condition that became true during the final sleep.
  return pred();
}

TEST(TaskBuiltins, NamesAndArity) {
  auto env = HookedEnv();
  Prelude p(env.get());
  std::vector<std::pair<std::string, int>> got;
  for (const Value& b : {p.spawn, p.parallel, p.race, p.timeout, p.group}) {
    got.emplace_back(b.AsBuiltin()->name, b.AsBuiltin()->arity);
  }
  std::vector<std::pair<std::string, int>> want = {
      {"spawn", -1}, {"parallel", 1}, {"race", 1}, {"timeout", 2}, {"group", 0}};
  EXPECT_EQ(got, want);
}

TEST(TaskBuiltins, UsageFailures) {
  auto env = HookedEnv();
  Prelude p(env.get());
  Value f = Returns(Int(1));
  struct Case {
    Value builtin;
    std::vector<Value> args;
    std::string want;
  };
  // The last row breaks both timeout rules at once and expects the function complaint, which pins
  // that check ahead of the duration check.
  std::vector<Case> cases = {
      {p.parallel, {}, "task: parallel([fn, ...])"},
      {p.parallel, {f}, "task: parallel([fn, ...])"},
      {p.race, {}, "task: race([fn, ...])"},
      {p.race, {Int(5)}, "task: race([fn, ...])"},
      {p.race, {List({})}, "task: race([]) needs at least one fn"},
      {p.timeout, {}, "task: timeout(seconds, fn)"},
      {p.timeout, {Int(1)}, "task: timeout(seconds, fn)"},
      {p.timeout, {Int(1), Int(5)}, "task: timeout: expected function"},
      {p.timeout, {Int(0), f}, "task: timeout: duration must be positive"},
      {p.timeout, {Int(-1), f}, "task: timeout: duration must be positive"},
      {p.timeout, {Int(0), Int(5)}, "task: timeout: expected function"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrText(Must(c.builtin, c.args)), c.want)
        << c.builtin.String() << " with " << c.args.size() << " args";
  }
}

TEST(TaskBuiltins, WithoutACallHook) {
  auto env = std::make_shared<Env>();
  Prelude p(env.get());
  Value f = Returns(Int(1));
  Value g = Must(p.group, {});
  // Queuing works without a hook because go runs nothing; the missing hook surfaces at wait.
  Must(Get(g, "go"), {f});
  // The empty list and the non-function passed to timeout show that the hook is checked before the
  // arguments' contents: with a hook they would give Ok([]) and "expected function".
  for (auto& [b, args] : std::vector<std::pair<Value, std::vector<Value>>>{
           {p.parallel, {List({f})}},
           {p.parallel, {List({})}},
           {p.race, {List({f})}},
           {p.timeout, {Int(1), f}},
           {p.timeout, {Int(1), Int(5)}},
           {Get(g, "wait"), {}},
       }) {
    EXPECT_EQ(ErrText(Must(b, args)), "task: Call not configured") << b.String();
  }
  // Unlike the other builtins, spawn reports this as a host error, so Must cannot be used here.
  Outcome o = Call(p.spawn, {f});
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.err->Message(), "spawn: Call not configured");
}

TEST(TaskSpawn, HostErrors) {
  auto hooked = HookedEnv();
  auto bare = std::make_shared<Env>();
  struct Case {
    Env* env;
    std::vector<Value> args;
    std::string want;
  };
  // The bare Env given Int(5) expects the function complaint, so spawn checks its argument before
  // the hook, the reverse of timeout.
  std::vector<Case> cases = {
      {hooked.get(), {}, "spawn(fn, args...)"},
      {hooked.get(), {Int(5)}, "spawn: expected function"},
      {hooked.get(), {Str("f"), Int(1)}, "spawn: expected function"},
      {bare.get(), {Int(5)}, "spawn: expected function"},
      {bare.get(), {Returns(Int(1))}, "spawn: Call not configured"},
  };
  for (const Case& c : cases) {
    Outcome o = Call(SpawnBuiltin(c.env), c.args);
    ASSERT_FALSE(o.ok()) << c.want;
    EXPECT_EQ(o.err->Message(), c.want);
  }
}

TEST(TaskSpawn, HandleIsAMapOfJoinAndAwait) {
  auto env = HookedEnv();
  Value h = Must(SpawnBuiltin(env.get()), {Returns(Int(1))});
  ASSERT_TRUE(h.IsMap());
  std::vector<std::string> keys;
  for (const Value& k : h.AsMap()->Keys()) keys.emplace_back(k.S());
  EXPECT_EQ(keys, (std::vector<std::string>{"join", "await"}));
  EXPECT_EQ(Get(h, "join").AsBuiltin()->name, "task.join");
  EXPECT_EQ(Get(h, "join").AsBuiltin()->arity, 0);
  EXPECT_EQ(Get(h, "await").AsBuiltin()->name, "task.await");
  EXPECT_EQ(Get(h, "await").AsBuiltin()->arity, 0);
  EXPECT_TRUE(Equal(Must(Get(h, "join"), {}), Int(1)));
}

TEST(TaskSpawn, JoinAndAwaitReadOneResult) {
  auto env = HookedEnv();
  auto runs = std::make_shared<std::atomic<int>>(0);
  Value f = Fn([runs](Args) -> Outcome {
    (*runs)++;
    return List({Str("x")});
  });
  Value h = Must(SpawnBuiltin(env.get()), {f});
  Value first = Must(Get(h, "join"), {});
  // The surplus argument has no effect on join.
  Value second = Must(Get(h, "join"), {Int(99)});
  Value awaited = Must(Get(h, "await"), {});
  EXPECT_EQ(first.String(), "[x]");
  // This compares pointers: both joins must hand out the same list object, not equal copies.
  EXPECT_EQ(first.AsList(), second.AsList());
  ASSERT_TRUE(IsOk(awaited));
  EXPECT_EQ(awaited.AsResult()->val.AsList(), first.AsList());
  EXPECT_EQ(runs->load(), 1);
}

// When the task itself returns a Result, await passes that object through instead of wrapping it
// as Ok(Err(...)), and join returns the same object.
TEST(TaskSpawn, AwaitKeepsAReturnedResult) {
  auto env = HookedEnv();
  Value err = Err(NewError("nope", "user"));
  Value h = Must(SpawnBuiltin(env.get()), {Returns(err)});
  EXPECT_EQ(Must(Get(h, "await"), {}).AsResult(), err.AsResult());
  EXPECT_EQ(Must(Get(h, "join"), {}).AsResult(), err.AsResult());
}

TEST(TaskSpawn, FailureComesBackAsTaskErr) {
  auto env = HookedEnv();
  Value h = Must(SpawnBuiltin(env.get()), {Fails("line 3: index out of range")});
  EXPECT_EQ(ErrText(Must(Get(h, "join"), {})), "task: line 3: index out of range");
  EXPECT_EQ(ErrText(Must(Get(h, "await"), {})), "task: line 3: index out of range");

  // An exit signal raised inside a task becomes an ordinary task Err and does not end the process.
  auto exit = std::make_shared<ExitSignal>(3, "bye");
  Value h2 = Must(SpawnBuiltin(env.get()), {Fn([exit](Args) -> Outcome { return HostErr(exit); })});
  EXPECT_EQ(ErrText(Must(Get(h2, "join"), {})), "task: " + exit->Message());
}

TEST(TaskSpawn, ArgumentsAreDeepCopied) {
  auto env = HookedEnv();
  auto gate = std::make_shared<Gate>();
  Value f = Fn([gate](Args a) -> Outcome {
    // Holding the task here until the caller has changed its own list makes sharing visible: with
    // a shared list, both pushes would show up in one value.
    gate->Wait();
    a[0].AsList()->Push(Str("task"));
    return List({a[0], a[1]});
  });
  Value xs = List({Int(1)});
  Value h = Must(SpawnBuiltin(env.get()), {f, xs, Int(7)});
  xs.AsList()->Push(Str("caller"));
  gate->Open();
  Value got = Must(Get(h, "join"), {});
  EXPECT_EQ(got.String(), "[[1, task], 7]");
  EXPECT_EQ(xs.String(), "[1, caller]");
}

TEST(TaskSpawn, ArgumentTooDeepToCopyIsAHostError) {
  auto env = HookedEnv();
  Value deep = List({});
  // Each pass wraps the list once more, so the nesting ends up beyond kMaxValueDepth.
  for (int i = 0; i < kMaxValueDepth + 5; i++) deep = List({deep});
  Value probe;
  std::string want;
  // The copier supplies its own message, so the expected text below follows any change in its
  // wording.
  ASSERT_FALSE(DeepCopyChecked(deep, &probe, &want));
  auto runs = std::make_shared<std::atomic<int>>(0);
  Value f = Fn([runs](Args) -> Outcome { return Int(++*runs); });
  Outcome o = Call(SpawnBuiltin(env.get()), {f, Int(1), deep});
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.err->Message(), "spawn: " + want);
  // Gives a wrongly started task time to bump the counter before the check.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(runs->load(), 0);
}

TEST(TaskSpawn, ConcurrentJoinsAllSeeTheResult) {
  auto env = HookedEnv();
  auto gate = std::make_shared<Gate>();
  auto started = std::make_shared<std::atomic<int>>(0);
  Value h = Must(SpawnBuiltin(env.get()), {Blocks(gate, started, Str("done"))});
  std::vector<Value> seen(8);
  std::vector<std::thread> readers;
  for (size_t i = 0; i < seen.size(); i++) {
    // Each reader writes only its own slot, so no lock is needed. Odd indexes join and see the
    // bare value; even ones await and see it wrapped in Ok.
    readers.emplace_back([&, i] { seen[i] = Must(Get(h, i % 2 ? "join" : "await"), {}); });
  }
  gate->Open();
  for (auto& t : readers) t.join();
  for (size_t i = 0; i < seen.size(); i++) {
    EXPECT_EQ(seen[i].String(), i % 2 ? "done" : "Ok(done)");
  }
  EXPECT_EQ(started->load(), 1);
}

TEST(TaskSpawn, FallsBackToTheFunctionsOwnHook) {
  auto caller = std::make_shared<Env>();
  auto home = std::make_shared<Env>();
  // This hook only describes the call. A count of 2 for spawn(fn, 1, 2) shows that the function
  // itself is not among the arguments passed on.
  home->Call = [](const Value& f, Args a) -> Outcome {
    return Str("ran " + f.AsFunc()->name + " with " + std::to_string(a.size()));
  };
  auto fn = MakeRef<FuncObj>();
  fn->name = "work";
  fn->env = home.get();
  Value h = Must(SpawnBuiltin(caller.get()), {Func(fn), Int(1), Int(2)});
  EXPECT_EQ(Must(Get(h, "join"), {}).String(), "ran work with 2");

  auto homeless = MakeRef<FuncObj>();
  // Here the function's own Env has no hook either, so there is nothing to fall back to.
  homeless->env = caller.get();
  Outcome o = Call(SpawnBuiltin(caller.get()), {Func(homeless)});
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.err->Message(), "spawn: Call not configured");
}

TEST(TaskSpawn, TaskKeepsItsEnvAliveAfterTheCallerLetsGo) {
  auto env = HookedEnv();
  std::weak_ptr<Env> weak = env;
  auto gate = std::make_shared<Gate>();
  auto started = std::make_shared<std::atomic<int>>(0);
  Value h = Must(SpawnBuiltin(env.get()), {Blocks(gate, started, Int(1))});
  // The task must be running before the test drops its reference, so that the check below concerns
  // a live task.
  ASSERT_TRUE(Eventually([&] { return started->load() == 1; }));
  env.reset();
  EXPECT_FALSE(weak.expired());
  gate->Open();
  EXPECT_TRUE(Equal(Must(Get(h, "join"), {}), Int(1)));
  // The task's thread may let go of the Env slightly after join returns, hence the polling. The
  // handle is still in scope, so it must not keep the Env alive.
  EXPECT_TRUE(Eventually([&] { return weak.expired(); }));
}

TEST(TaskParallel, ResultsInFunctionOrder) {
  auto env = HookedEnv();
  Prelude p(env.get());
  // The functions finish in the order third, first, second, yet the results keep list order. The
  // returned Err is an ordinary result and does not fail the whole call.
  Value r = Must(p.parallel, {List({SleepsThen(30, Int(1)), SleepsThen(80, Str("two")),
                                    Returns(Err(NewError("kept", "user")))})});
  ASSERT_TRUE(IsOk(r)) << ErrText(r);
  EXPECT_EQ(r.AsResult()->val.String(),
            "[1, two, Err(Error{message: kept, kind: user, code: null, cause: null, at: null})]");
  EXPECT_EQ(Must(p.parallel, {List({})}).String(), "Ok([])");
}

TEST(TaskParallel, FirstFailureReturnsWithoutWaiting) {
  auto env = HookedEnv();
  Prelude p(env.get());
  auto gate = std::make_shared<Gate>();
  auto started = std::make_shared<std::atomic<int>>(0);
  // The first task cannot finish until the gate opens below, so parallel returning at all proves
  // it did not wait for that task.
  Value r = Must(p.parallel, {List({Blocks(gate, started, Int(1)), Fails("g broke")})});
  EXPECT_EQ(ErrText(r), "task: g broke");
  gate->Open();
}

TEST(TaskParallel, NonFunctionStopsAfterStartingTheEarlierOnes) {
  auto env = HookedEnv();
  Prelude p(env.get());
  auto gate = std::make_shared<Gate>();
  auto started = std::make_shared<std::atomic<int>>(0);
  Value r = Must(p.parallel, {List({Blocks(gate, started, Int(1)), Int(5), Returns(Int(3))})});
  EXPECT_EQ(ErrText(r), "task: parallel[1]: not a function");
  // Polled because parallel returns without waiting for the task it had already started at index
  // 0.
  EXPECT_TRUE(Eventually([&] { return started->load() == 1; }));
  gate->Open();
}

TEST(TaskRace, FirstFinisherWins) {
  auto env = HookedEnv();
  Prelude p(env.get());
  auto gate = std::make_shared<Gate>();
  auto started = std::make_shared<std::atomic<int>>(0);
  // Stays blocked through all three races, so the other entry must win whether it is listed first
  // or second.
  Value slow = Blocks(gate, started, Int(1));
  EXPECT_EQ(Must(p.race, {List({slow, SleepsThen(10, Str("fast"))})}).String(), "Ok(fast)");
  // Finishing first is what counts, even when the finish is a failure.
  EXPECT_EQ(ErrText(Must(p.race, {List({Fails("fast failure"), slow})})), "task: fast failure");
  Value result = Err(NewError("as is", "user"));
  EXPECT_EQ(Must(p.race, {List({slow, Returns(result)})}).AsResult(), result.AsResult());
  gate->Open();
}

TEST(TaskRace, NonFunction) {
  auto env = HookedEnv();
  Prelude p(env.get());
  auto runs = std::make_shared<std::atomic<int>>(0);
  Value f = Fn([runs](Args) -> Outcome {
    (*runs)++;
    return Int(1);
  });
  EXPECT_EQ(ErrText(Must(p.race, {List({f, Str("g")})})), "task: race[1]: not a function");
  // The function at index 0 was started before the bad entry at index 1 was reached, and it still
  // runs although race has already returned its Err.
  EXPECT_TRUE(Eventually([&] { return runs->load() == 1; }));
}

TEST(TaskTimeout, ExpiresWhileTheTaskRunsOn) {
  auto env = HookedEnv();
  Prelude p(env.get());
  auto gate = std::make_shared<Gate>();
  auto started = std::make_shared<std::atomic<int>>(0);
  auto start = Clock::now();
  Value r = Must(p.timeout, {Float(0.2), Blocks(gate, started, Int(1))});
  auto elapsed = Clock::now() - start;
  EXPECT_EQ(ErrText(r), "timeout: timeout");
  // The lower bound leaves 10 ms of slack below the 200 ms timeout; the upper one is loose enough
  // for a busy machine.
  EXPECT_GE(elapsed, milliseconds(190));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  gate->Open();
}

TEST(TaskTimeout, TaskFinishingInTime) {
  auto env = HookedEnv();
  Prelude p(env.get());
  Value result = Ok(Int(4));
  EXPECT_EQ(Must(p.timeout, {Int(5), SleepsThen(20, Str("v"))}).String(), "Ok(v)");
  EXPECT_EQ(Must(p.timeout, {Float(0.5), Returns(result)}).AsResult(), result.AsResult());
  EXPECT_EQ(ErrText(Must(p.timeout, {Int(5), Fails("late bug")})), "task: late bug");
}

TEST(TaskTimeout, SecondsConversion) {
  auto env = HookedEnv();
  Prelude p(env.get());
  Value f = Returns(Int(1));
  struct Case {
    Value seconds;
    bool positive;
  };
  // A numeric string is accepted, and huge durations must not wrap round to a negative one. 1e-10
  // seconds is a tenth of a nanosecond and counts as not positive, as do NaN, a bool and
  // non-numeric text.
  std::vector<Case> cases = {
      {Str("2"), true},       {Float(1e300), true},     {Int(INT64_MAX), true},
      {Float(1e-10), false},  {Float(std::nan("")), false}, {Str("soon"), false},
      {Bool(true), false},    {Int(INT64_MIN), false},  {Float(-0.5), false},
  };
  for (const Case& c : cases) {
    Value r = Must(p.timeout, {c.seconds, f});
    if (c.positive) {
      EXPECT_EQ(r.String(), "Ok(1)") << c.seconds.String();
    } else {
      EXPECT_EQ(ErrText(r), "task: timeout: duration must be positive") << c.seconds.String();
    }
  }
}

TEST(TaskGroup, HandleShape) {
  auto env = HookedEnv();
  Value g = Must(GroupBuiltin(env.get()), {Int(1)});
  std::vector<std::string> keys;
  for (const Value& k : g.AsMap()->Keys()) keys.emplace_back(k.S());
  EXPECT_EQ(keys, (std::vector<std::string>{"go", "wait", "spawn"}));
  // Both names lead to the same builtin object, so they feed one queue.
  EXPECT_EQ(Get(g, "go").AsBuiltin(), Get(g, "spawn").AsBuiltin());
  EXPECT_EQ(Get(g, "go").AsBuiltin()->name, "group.go");
  EXPECT_EQ(Get(g, "go").AsBuiltin()->arity, 1);
  EXPECT_EQ(Get(g, "wait").AsBuiltin()->name, "group.wait");
  EXPECT_EQ(Get(g, "wait").AsBuiltin()->arity, 0);
  Outcome o = Call(Get(g, "go"), {});
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.err->Message(), "group.go(fn)");
}

TEST(TaskGroup, StartsNothingUntilWait) {
  auto env = HookedEnv();
  Value g = Must(GroupBuiltin(env.get()), {});
  auto runs = std::make_shared<std::atomic<int>>(0);
  Value f = Fn([runs](Args) -> Outcome { return Int(++*runs); });
  EXPECT_TRUE(Must(Get(g, "go"), {SleepsThen(30, Str("f"))}).IsUnit());
  EXPECT_TRUE(Must(Get(g, "spawn"), {f}).IsUnit());
  // Time for an eagerly started function to show itself in the counter.
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(runs->load(), 0);
  // The sleeping function was queued first, so its result comes first even though the other may
  // finish sooner.
  EXPECT_EQ(Must(Get(g, "wait"), {}).String(), "Ok([f, 1])");
  // The earlier wait emptied the queue, so this one has nothing to run. The group stays usable:
  // the next go and wait run f a second time, giving 2.
  EXPECT_EQ(Must(Get(g, "wait"), {}).String(), "Ok([])");
  Must(Get(g, "go"), {f});
  EXPECT_EQ(Must(Get(g, "wait"), {}).String(), "Ok([2])");
}

TEST(TaskGroup, NonFunctionFailsAtWait) {
  auto env = HookedEnv();
  Value g = Must(GroupBuiltin(env.get()), {});
  EXPECT_TRUE(Must(Get(g, "go"), {Int(5)}).IsUnit());
  // A bad entry is accepted by go and reported here under parallel's name, with its position in
  // the queue.
  EXPECT_EQ(ErrText(Must(Get(g, "wait"), {})), "task: parallel[0]: not a function");
  // A failed wait empties the queue too, so the bad entry does not come back.
  EXPECT_EQ(Must(Get(g, "wait"), {}).String(), "Ok([])");
}

TEST(TaskThreads, RunOnADetachedThreadWithALargeStack) {
  // A detached thread cannot be joined, so the results live in shared memory and the gate signals
  // when they are ready.
  auto done = std::make_shared<Gate>();
  auto stack = std::make_shared<size_t>(0);
  auto detached = std::make_shared<int>(-1);
  std::string err;
  ASSERT_TRUE(StartThread(
      [done, stack, detached] {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
          pthread_attr_getstacksize(&attr, stack.get());
          pthread_attr_getdetachstate(&attr, detached.get());
          pthread_attr_destroy(&attr);
        }
        // Opening the gate last matters: its mutex orders the writes above before the test's reads
        // after Wait.
        done->Open();
      },
      &err))
      << err;
  done->Wait();
  EXPECT_GE(*stack, kTaskStackBytes);
  EXPECT_EQ(*detached, PTHREAD_CREATE_DETACHED);
}

// Leaves only a little address space, so no thread can get its stack, then starts a
// task through every builtin; exits 0 when each reported the refusal.
[[noreturn]] void StartTasksWithoutAddressSpace() {
  auto env = HookedEnv();
  Prelude p(env.get());
  Value f = Returns(Int(1));
  unsigned long pages = 0;
  FILE* statm = fopen("/proc/self/statm", "r");
  // The first field of statm is the process's total virtual size in pages. Exit codes 2 and 3 mark
  // a failed setup, apart from 1 for a failed check.
  if (!statm || fscanf(statm, "%lu", &pages) != 1) _exit(2);
  fclose(statm);
  rlimit tight;
  getrlimit(RLIMIT_AS, &tight);
  // Allows 16 MiB (16 << 20 bytes) beyond what is already mapped, which suffices for small
  // allocations but not for a task's stack. Only the soft limit is changed.
  tight.rlim_cur = pages * sysconf(_SC_PAGESIZE) + (size_t{16} << 20);
  if (setrlimit(RLIMIT_AS, &tight) != 0) _exit(3);
  Outcome spawned = Call(p.spawn, {f});
  Outcome parallel = Call(p.parallel, {List({f})});
  Outcome race = Call(p.race, {List({f})});
  Outcome timeout = Call(p.timeout, {Int(1), f});
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  auto refused = [](const std::string& text, const std::string& prefix) {
    return text.rfind(prefix + "cannot start task: ", 0) == 0;
  };
  bool ok = !spawned.ok() && refused(spawned.err->Message(), "spawn: ") &&
            refused(ErrText(parallel.value), "task: ") && refused(ErrText(race.value), "task: ") &&
            refused(ErrText(timeout.value), "task: ");
  // Leaves at once, without running static destructors or exit handlers under the tight limit.
  _exit(ok ? 0 : 1);
}

// A thread the system refuses is reported, never the end of the process. Runs in a
// child process so the address-space limit touches nothing else.
TEST(TaskThreads, RefusedThreadIsReportedNotFatal) {
  // This style starts the child by running the test binary afresh, since forking alone is risky
  // when earlier tests may have left threads behind.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StartTasksWithoutAddressSpace(), testing::ExitedWithCode(0), "");
}

TEST(TaskThreads, SaturatingMul) {
  struct Case {
    int64_t a, b, want;
  };
  // INT64_MIN times -1 is one more than INT64_MAX, so it clamps to the maximum. The -9.3e12 row
  // gives -9.3e18, just below the minimum of about -9.22e18, so it clamps there.
  std::vector<Case> cases = {
      {3, 1'000'000'000, 3'000'000'000},
      {-2, 1'000'000, -2'000'000},
      {INT64_MAX, 2, INT64_MAX},
      {INT64_MIN, 2, INT64_MIN},
      {INT64_MIN, -1, INT64_MAX},
      {-9'300'000'000'000, 1'000'000, INT64_MIN},
      {0, INT64_MIN, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(SaturatingMul(c.a, c.b), c.want) << c.a << " * " << c.b;
}

TEST(TaskThreads, DeadlineAfterNeverOverflows) {
  auto now = Clock::now();
  // INT64_MAX nanoseconds is about 292 years; added plainly to a nanosecond clock reading it could
  // wrap into the past. The test asks only for more than 50 years ahead.
  EXPECT_GT(DeadlineAfter(INT64_MAX), now + std::chrono::hours(24 * 365 * 50));
  // The argument is in nanoseconds, so this is 5 ms. Since now was read earlier, the lower bound
  // holds however slowly the test runs.
  auto soon = DeadlineAfter(5'000'000);
  EXPECT_GE(soon, now + milliseconds(5));
  EXPECT_LT(soon, now + std::chrono::seconds(5));
}

}  // namespace
}  // namespace vorn::runtime
