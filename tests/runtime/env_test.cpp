/*
 * Tests the environment a script runs in: its globals and the cells behind them, the host-shared
 * marks that decide what a module receives, types, contexts, streams, environment variables and
 * coverage keys. Most tests build their own environment, either a bare Env or one from NewEnv that
 * already holds the prelude, so no global leaks between them. FdStream, Context::Background and
 * the process environment are shared more widely, and ThreadContext acts on the calling thread
 * until its scope ends. Tests with worker threads join them before the final checks, so those
 * checks see finished state.
 */
#include "runtime/env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace vorn::runtime {
namespace {

using std::chrono::milliseconds;

// Waits (bounded) for a context's timer to fire; the bound only keeps a broken timer
// from hanging the suite.
bool WaitDone(const Context& c) {
  // Up to 1000 sleeps of 5 ms give a timer about five seconds, far beyond the timeouts used here.
  // The loop stops as soon as the context is done, and the last Done() call turns an expired bound
  // into false.
  for (int i = 0; i < 1000 && !c.Done(); i++) std::this_thread::sleep_for(milliseconds(5));
  return c.Done();
}

TEST(EnvTest, FreshEnvHasPreludeGlobalsAndBuiltInTypes) {
  auto env = NewEnv();
  for (const char* name : {"println", "Error", "int", "unit"}) {
    Value v;
    EXPECT_TRUE(env->Get(name, &v)) << name;
    EXPECT_FALSE(v.IsNull()) << name;
  }
  // Starting from 7 shows that a failed Get overwrites its output with null instead of leaving the
  // old value there.
  Value v = Int(7);
  EXPECT_FALSE(env->Get("no_such_global", &v));
  EXPECT_TRUE(v.IsNull());
  // The names come back sorted by byte, so the capital in "Error" puts it before the lowercase
  // ones.
  EXPECT_EQ(env->TypeNames(),
            (std::vector<std::string>{"Error", "any", "bool", "float", "int", "str", "unit"}));
  // Comparing pointers checks that the environment holds the shared built-in type itself, not an
  // equal copy.
  EXPECT_EQ(env->GetType("int").get(), TypeInt().get());
  EXPECT_EQ(env->GetType("unit").get(), TypeUnit().get());
  EXPECT_FALSE(env->GetType("nope"));
}

TEST(EnvTest, FreshEnvFieldsStartEmpty) {
  auto env = NewEnv();
  EXPECT_NE(env->Stdout, nullptr);
  EXPECT_NE(env->Stderr, nullptr);
  // FdStream hands out one stream per descriptor, so the default outputs are the same objects
  // other callers get for 1 and 2.
  EXPECT_EQ(env->Stdout.get(), FdStream(1).get());
  EXPECT_EQ(env->Stderr.get(), FdStream(2).get());
  EXPECT_EQ(env->HTTPClient, nullptr);
  EXPECT_EQ(env->Environ, nullptr);
  EXPECT_TRUE(env->LLMBaseURL.empty());
  EXPECT_FALSE(env->Call);
  EXPECT_FALSE(env->LLMDo);
  EXPECT_EQ(env->Modules, nullptr);
  EXPECT_EQ(env->Coverage, nullptr);
  EXPECT_TRUE(env->ImportStack.empty());
  EXPECT_FALSE(env->RaceDetect.load());
  EXPECT_TRUE(env->ContextErr().empty());
}

TEST(EnvTest, EveryPreludeGlobalIsHostShared) {
  auto env = NewEnv();
  std::vector<std::string> names = env->GlobalNames();
  // The size of the prelude is pinned here and again in ModuleEnvReceivesThePrelude, so adding or
  // removing a prelude global means changing both numbers.
  EXPECT_EQ(names.size(), 36u);
  for (const auto& n : names) EXPECT_TRUE(env->IsHostShared(n)) << n;
  // With every name known to be marked, equal sizes show there is no mark left over for a name
  // that is not bound.
  EXPECT_EQ(env->HostSharedNames().size(), names.size());
}

TEST(EnvTest, SetReplacesWithoutMarkingAndSharesTheValue) {
  Env env;
  Value list = List({Int(1)});
  env.Set("xs", list);
  EXPECT_FALSE(env.IsHostShared("xs"));
  Value got = env.Get("xs");
  EXPECT_EQ(got.Obj(), list.Obj());  // stored and returned without a copy
  // The push goes through the test's own handle, yet the global grows from one item to two,
  // because both refer to the same list.
  list.AsList()->Push(Int(2));
  EXPECT_EQ(env.Get("xs").AsList()->Len(), 2u);

  env.Set("xs", Int(3));
  EXPECT_EQ(env.Get("xs").I(), 3);
  env.SetShared("ys", Int(4));
  EXPECT_TRUE(env.IsHostShared("ys"));
  EXPECT_EQ(env.GlobalNames(), (std::vector<std::string>{"xs", "ys"}));
}

// Several globals at once: as SetShared one by one, in order, a later pair for the same
// name winning, a pending build dropped unbuilt.
TEST(EnvTest, SetSharedTogetherIsSetSharedInTurn) {
  Env env;
  env.Set("old", Int(1));
  int builds = 0;
  env.SetSharedLazy("pending", [&builds] {
    ++builds;
    return Int(0);
  });
  // "b" appears twice to test that the later pair wins: it is bound to 2, then to 6. "old" is
  // already bound, "pending" still waits for its build, and the last name is empty.
  std::vector<std::pair<std::string_view, Value>> globals = {
      {"b", Int(2)}, {"a", Int(3)}, {"old", Int(4)}, {"pending", Int(5)}, {"b", Int(6)}, {"", Int(7)}};
  env.SetShared(globals);
  // Names are listed in the order they were first bound: "old" came before the call, "b" keeps its
  // first place although it was stored twice, and "pending" is placed by its store, not by the
  // earlier lazy registration.
  EXPECT_EQ(env.GlobalNames(), (std::vector<std::string>{"old", "b", "a", "pending", ""}));
  EXPECT_EQ(env.Get("b").I(), 6);
  EXPECT_EQ(env.Get("a").I(), 3);
  EXPECT_EQ(env.Get("old").I(), 4);
  EXPECT_EQ(env.Get("pending").I(), 5);
  EXPECT_EQ(builds, 0);
  // This list is sorted, unlike GlobalNames, and leaves out the empty name: that one is bound but
  // never marked.
  EXPECT_EQ(env.HostSharedNames(), (std::vector<std::string>{"a", "b", "old", "pending"}));
}

// Registering the prelude again also marks the globals bound before it shared, as it
// always did.
TEST(EnvTest, PreludeOverOtherGlobalsSharesThemToo) {
  auto env = NewEnv();
  env->Set("mine", Int(1));
  EXPECT_FALSE(env->IsHostShared("mine"));
  env->RegisterPrelude();
  EXPECT_TRUE(env->IsHostShared("mine"));
  EXPECT_TRUE(env->IsHostShared("println"));
}

TEST(EnvTest, MarkSharedSkipsEmptyNames) {
  Env env;
  // An empty name is dropped both inside a list and when passed alone, without affecting its
  // neighbours.
  env.MarkShared({"", "a", "b"});
  env.MarkShared("");
  EXPECT_EQ(env.HostSharedNames(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(env.IsHostShared(""));
}

TEST(EnvTest, CopyHostSharedIntoCopiesMarkedBoundGlobalsOnly) {
  Env src;
  Value shared = List({Int(1)});
  src.SetShared("pkg", shared);
  src.Set("local", Int(2));
  src.MarkShared("ghost");  // marked, never bound
  src.SetShared("gone", Int(3));
  src.Delete("gone");  // still marked, no longer bound

  Env dst;
  dst.Set("own", Int(9));
  src.CopyHostSharedInto(&dst);

  Value v;
  ASSERT_TRUE(dst.Get("pkg", &v));
  EXPECT_EQ(v.Obj(), shared.Obj());
  EXPECT_TRUE(dst.IsHostShared("pkg"));
  // A global is copied only if it is both marked and bound. "local" lacks the mark, "ghost" and
  // "gone" lack a value, and the target must not receive a bare mark for them either.
  for (const char* name : {"local", "ghost", "gone"}) {
    EXPECT_FALSE(dst.Has(name)) << name;
    EXPECT_FALSE(dst.IsHostShared(name)) << name;
  }
  EXPECT_EQ(dst.Get("own").I(), 9);
  // A null target and copying into itself must both return without changing the source.
  src.CopyHostSharedInto(nullptr);
  src.CopyHostSharedInto(&src);
  EXPECT_EQ(src.Get("pkg").Obj(), shared.Obj());
}

TEST(EnvTest, ModuleEnvReceivesThePrelude) {
  auto env = NewEnv();
  env->Set("script_only", Int(1));
  Env module;
  env->CopyHostSharedInto(&module);
  // The count stays at 36 although the source has 37 globals, since "script_only" was set without
  // a mark.
  EXPECT_EQ(module.GlobalNames().size(), 36u);
  EXPECT_EQ(module.Get("len").Obj(), env->Get("len").Obj());
  EXPECT_FALSE(module.Has("script_only"));
}

TEST(EnvTest, RevokeHostRemovesGlobalAndMark) {
  auto env = NewEnv();
  std::vector<std::string> before = env->GlobalNames();
  // Revoking an unknown name must change neither the globals nor the marks.
  env->RevokeHost("no_such_name");
  EXPECT_EQ(env->GlobalNames(), before);
  EXPECT_EQ(env->HostSharedNames().size(), before.size());

  env->RevokeHost("spawn");
  EXPECT_FALSE(env->Has("spawn"));
  EXPECT_FALSE(env->IsHostShared("spawn"));
  EXPECT_EQ(env->GlobalNames().size(), before.size() - 1);
  // The module is filled after the revoke, so it shows that a revoked global cannot come back
  // through the copy.
  Env module;
  env->CopyHostSharedInto(&module);
  EXPECT_FALSE(module.Has("spawn"));
  EXPECT_TRUE(module.Has("println"));
}

TEST(EnvTest, CellsAreStableAndMayStartUnbound) {
  Env env;
  EXPECT_EQ(env.FindCell("x"), nullptr);
  // Cell creates a missing cell, while FindCell only looks. The new cell has no value yet, so Has
  // and GlobalNames must treat the name as absent.
  Env::GlobalCell* cell = env.Cell("x");
  EXPECT_EQ(env.FindCell("x"), cell);
  EXPECT_FALSE(env.Has("x"));
  EXPECT_TRUE(env.GlobalNames().empty());
  // A thousand more globals make the table grow. Callers hold raw cell pointers, so a cell must
  // not move when that happens.
  for (int i = 0; i < 1000; i++) env.Set("g" + std::to_string(i), Int(i));
  EXPECT_EQ(env.Cell("x"), cell);
  // A store straight through the cell binds the name, so a lookup by name finds it without any
  // call to Set.
  cell->Store(Int(5));
  EXPECT_EQ(env.Get("x").I(), 5);
  EXPECT_EQ(cell->Load().I(), 5);
  env.Delete("x");
  EXPECT_FALSE(env.Has("x"));
  EXPECT_EQ(env.FindCell("x"), cell);  // a revoked global keeps its cell
  env.Set("x", Int(6));
  EXPECT_EQ(cell->Load().I(), 6);
}

TEST(EnvTest, ConcurrentGlobalWritesAndReads) {
  Env env;
  env.Set("shared", Int(0));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&env, t] {
      for (int i = 0; i < 500; i++) {
        env.Set("t" + std::to_string(t) + "_" + std::to_string(i), Int(i));
        // Each write stores a fresh two-item list. A reader may see another thread's list, but
        // anything other than a list of length 2 means it saw a half-written value.
        env.Set("shared", List({Int(t), Int(i)}));
        Value v = env.Get("shared");
        // Whatever thread wrote last, the value is whole.
        if (!v.IsList() || v.AsList()->Len() != 2) ADD_FAILURE() << "torn global";
      }
    });
  }
  for (auto& th : threads) th.join();
  // Eight threads with 500 names of their own give 4000, plus the one global they all write.
  EXPECT_EQ(env.GlobalNames().size(), 8u * 500u + 1u);
  EXPECT_EQ(env.Get("t7_499").I(), 499);
}

// The text stored with version i: long enough to be allocated on its own, so the address
// sanitizer sees it freed, and unlike its neighbours' in every byte.
std::string VersionText(int64_t i) {
  // The letter cycles with the version and the number follows it: version 27 is 300 times 'b' and
  // then "27", so versions that share a letter still differ.
  return std::string(300, static_cast<char>('a' + i % 26)) + std::to_string(i);
}

// Readers copy a global while a writer keeps replacing it with fresh objects: every copy
// is one whole version, alive while the reader holds it, and a reader's versions never
// go back.
TEST(EnvTest, GlobalReadersWhileAWriterReplacesTheValue) {
  Env env;
  env.Set("g", List({Int(0), Str(VersionText(0))}));
  Env::GlobalCell* cell = env.FindCell("g");
  constexpr int64_t kVersions = 5000;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; t++) {
    readers.emplace_back([&] {
      int64_t last = 0;
      // Each reader makes at least 1000 reads and goes on until the writer is done, so reads
      // overlap the writes however the threads are scheduled. The flag only ends the loop, which
      // is why a relaxed load is enough.
      for (int n = 0; n < 1000 || !done.load(std::memory_order_relaxed); n++) {
        Value v;
        // The reads rotate through the three ways to fetch a global: by name, by a cell load that
        // returns the value, and by a cell read into an existing one.
        if (n % 3 == 0) {
          v = env.Get("g");
        } else if (n % 3 == 1) {
          v = cell->Load();
        } else {
          cell->Read(&v);
        }
        Value i;
        Value s;
        // The order matters: the kind checks guard the accessors after them. Reading the same
        // version twice is fine, so only a number below the last one counts as going back.
        if (!v.IsList() || !v.AsList()->Get(0, &i) || !v.AsList()->Get(1, &s) || !i.IsInt() ||
            !s.IsStr() || i.I() < last || s.S() != VersionText(i.I())) {
          bad.fetch_add(1);
          continue;
        }
        last = i.I();
      }
    });
  }
  // The writer runs on the main thread and drops the previous list with each store, while readers
  // may still be holding it.
  for (int64_t i = 1; i <= kVersions; i++) env.Set("g", List({Int(i), Str(VersionText(i))}));
  done.store(true);
  for (auto& th : readers) th.join();
  EXPECT_EQ(bad.load(), 0);
  Value last = env.Get("g");
  // Only the cell and this copy hold the last version: no reader kept or lost a reference.
  EXPECT_EQ(last.AsList()->RefCount(), 2u);
  EXPECT_EQ(last.AsList()->items[0].I(), kVersions);
}

TEST(EnvTest, TypesReplaceAndList) {
  Env env;
  auto a = MakeRef<TypeInfo>("Point", "struct");
  auto b = MakeRef<TypeInfo>("Point", "alias");
  env.SetType("Point", a);
  env.SetType("Point", b);
  EXPECT_EQ(env.GetType("Point").get(), b.get());
  // The name passed in is the key, not the name inside the type: this type calls itself "Point"
  // but is listed as "Area".
  env.SetType("Area", a);
  EXPECT_EQ(env.TypeNames(), (std::vector<std::string>{"Area", "Point"}));
}

TEST(EnvTest, ContextCancelAndErrors) {
  Env env;
  EXPECT_TRUE(env.ContextErr().empty());
  EXPECT_FALSE(env.ContextDone());
  // An environment without a context of its own reports the shared background context, and setting
  // null below returns it to that state.
  EXPECT_EQ(env.GetContext().get(), Context::Background().get());

  auto ctx = Context::WithCancel();
  env.SetContext(ctx);
  EXPECT_EQ(env.GetContext().get(), ctx.get());
  EXPECT_FALSE(env.ContextDone());
  EXPECT_FALSE(ctx->HasDeadline());
  ctx->Cancel();
  EXPECT_TRUE(env.ContextDone());
  EXPECT_EQ(env.ContextErr(), "context canceled");
  ctx->Cancel();
  EXPECT_EQ(ctx->Err(), "context canceled");

  env.SetContext(nullptr);
  EXPECT_TRUE(env.ContextErr().empty());
  EXPECT_EQ(env.GetContext().get(), Context::Background().get());
}

// A run cancelled on its own (a supervised child) ends on its thread only, while the
// environment's context goes on.
TEST(EnvTest, ThreadContextEndsTheMachineOnItsThread) {
  Env env;
  auto run = Context::WithCancel();
  {
    ThreadContext scope(run);
    EXPECT_FALSE(env.ContextDone());
    run->Cancel();
    EXPECT_TRUE(env.ContextDone());
    EXPECT_EQ(env.ContextErr(), "context canceled");
    bool elsewhere = true;
    // The flag starts as true, so false proves that the other thread ran the check and did not see
    // this thread's cancelled run. The join comes before the read.
    std::thread([&] { elsewhere = env.ContextDone(); }).join();
    EXPECT_FALSE(elsewhere);
    {
      // An inner scope replaces the outer one instead of adding to it, so the cancelled run is
      // hidden until this scope ends and the outer context is back in force.
      ThreadContext inner(Context::Background());
      EXPECT_FALSE(env.ContextDone());
    }
    EXPECT_TRUE(env.ContextDone());
  }
  EXPECT_FALSE(env.ContextDone());
  EXPECT_TRUE(env.ContextErr().empty());
  // The environment's own end is reported first.
  auto envCtx = Context::WithTimeout(std::chrono::nanoseconds(0));
  env.SetContext(envCtx);
  ThreadContext scope(run);
  EXPECT_EQ(env.ContextErr(), "context deadline exceeded");
}

TEST(EnvTest, BackgroundNeverEnds) {
  auto bg = Context::Background();
  // Environments without their own context share this object, so a cancel that took effect here
  // would end them all.
  bg->Cancel();
  EXPECT_FALSE(bg->Done());
  EXPECT_TRUE(bg->Err().empty());
  EXPECT_FALSE(bg->HasDeadline());
}

TEST(EnvTest, DeadlineEndsTheContext) {
  // Taken before the context is made, so its deadline cannot be earlier than this time plus 20 ms.
  auto start = std::chrono::steady_clock::now();
  auto ctx = Context::WithTimeout(milliseconds(20));
  EXPECT_TRUE(ctx->HasDeadline());
  EXPECT_GE(ctx->Deadline(), start + milliseconds(20));
  ASSERT_TRUE(WaitDone(*ctx));
  EXPECT_GE(std::chrono::steady_clock::now(), ctx->Deadline());
  EXPECT_EQ(ctx->Err(), "context deadline exceeded");
  ctx->Cancel();  // the first ending stays
  EXPECT_EQ(ctx->Err(), "context deadline exceeded");
}

TEST(EnvTest, DeadlineEdges) {
  // Zero and negative timeouts are over at creation; the checks follow at once without waiting for
  // a timer.
  auto zero = Context::WithTimeout(std::chrono::nanoseconds(0));
  EXPECT_EQ(zero->Err(), "context deadline exceeded");
  auto negative = Context::WithTimeout(std::chrono::nanoseconds(-5));
  EXPECT_TRUE(negative->Done());

  // Adding this timeout to the current time would overflow, so the deadline is held at the largest
  // time point and the context stays live.
  auto huge = Context::WithTimeout(std::chrono::nanoseconds::max());
  EXPECT_FALSE(huge->Done());
  EXPECT_EQ(huge->Deadline(), std::chrono::steady_clock::time_point::max());

  auto cancelled = Context::WithTimeout(std::chrono::hours(1));
  cancelled->Cancel();
  EXPECT_EQ(cancelled->Err(), "context canceled");
}

TEST(EnvTest, ContextsDroppedBeforeTheirDeadlineLeaveTheTimerWorking) {
  // Each context is destroyed at the end of its statement, before its 1 to 7 ms are over. The
  // timer must cope with entries whose context is gone and still end the 20 kept ones, due after
  // 10 to 29 ms.
  for (int i = 0; i < 200; i++) Context::WithTimeout(milliseconds(1 + i % 7));
  std::vector<std::shared_ptr<Context>> kept;
  for (int i = 0; i < 20; i++) kept.push_back(Context::WithTimeout(milliseconds(10 + i)));
  for (auto& c : kept) EXPECT_TRUE(WaitDone(*c));
}

TEST(EnvTest, SetContextWhileAnotherThreadChecks) {
  Env env;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> seen_done{0};
  std::thread reader([&] {
    while (!stop.load()) {
      if (env.ContextDone()) seen_done++;
      // The context may be swapped between the two calls, so their answers are not compared. The
      // text alone must be empty or the full cancel message.
      std::string e = env.ContextErr();
      if (!e.empty() && e != "context canceled") ADD_FAILURE() << e;
    }
  });
  for (int i = 0; i < 2000; i++) {
    auto c = Context::WithCancel();
    // Even rounds set a cancelled context and odd ones a live one. The last round is 1999, which
    // is odd, so the environment ends up live.
    if (i % 2 == 0) c->Cancel();
    env.SetContext(c);
  }
  stop = true;
  reader.join();
  EXPECT_FALSE(env.ContextDone());  // the last context set was live
}

TEST(EnvTest, StreamsKeepWhatIsWritten) {
  StringStream s;
  s.Write("a");
  s.Write("");
  s.Write("bc\n");
  EXPECT_EQ(s.Contents(), "abc\n");

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto out = FdStream(fds[1]);
  EXPECT_EQ(out.get(), FdStream(fds[1]).get());
  out->Write("hello ");
  out->Write("pipe");
  // The write end must be closed before reading, or the loop below would block forever instead of
  // reaching end of file.
  close(fds[1]);
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_EQ(got, "hello pipe");
}

TEST(EnvTest, GetenvUsesTheEnvMapWhenSet) {
  ASSERT_EQ(setenv("VORN_ENV_TEST_VAR", "from-process", 1), 0);
  std::string out;
  EXPECT_TRUE(Getenv(nullptr, "VORN_ENV_TEST_VAR", &out));
  EXPECT_EQ(out, "from-process");

  Env env;
  EXPECT_TRUE(Getenv(&env, "VORN_ENV_TEST_VAR", &out));
  // Once the map is set it replaces the process environment completely: even while it lacks a
  // name, there is no fallback.
  env.Environ = std::make_shared<std::map<std::string, std::string>>();
  (*env.Environ)["ONLY_HERE"] = "x";
  EXPECT_FALSE(Getenv(&env, "VORN_ENV_TEST_VAR", &out));
  EXPECT_TRUE(Getenv(&env, "ONLY_HERE", &out));
  EXPECT_EQ(out, "x");

  // The view is 19 bytes long: 17 for the variable's name, a zero byte and an X. Passed on as a C
  // string it would be cut at the zero byte and match the variable set above, so such a name must
  // be refused.
  EXPECT_FALSE(Getenv(nullptr, std::string_view("VORN_ENV_TEST_VAR\0X", 19), &out));
  EXPECT_FALSE(Getenv(nullptr, "", &out));
  unsetenv("VORN_ENV_TEST_VAR");
}

TEST(EnvTest, CoverageSetCountsDistinctKeysSorted) {
  CoverageSet cov;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&cov] {
      // All four threads add the same three keys, so twelve calls must leave three entries.
      for (const char* k : {"m.vorn:main", "m.vorn:helper", "lib"}) cov.Add(k);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(cov.Size(), 3u);
  EXPECT_EQ(cov.Keys(), (std::vector<std::string>{"lib", "m.vorn:helper", "m.vorn:main"}));
}

}  // namespace
}  // namespace vorn::runtime
