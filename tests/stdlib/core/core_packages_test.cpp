// Host-level checks of the core packages that scripts cannot make: exact output of
// `log`, byte counts of `random.bytes`, the packages without a call hook, and races of
// many threads on one package instance and on shared lists (run under --tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/env.h"
#include "stdlib/core/packages.h"
#include "stdlib/pkg.h"

namespace vorn::stdlib {
namespace {

using runtime::Outcome;
using runtime::Value;

Outcome Call(const Value& pkgMap, const char* member, std::vector<Value> args) {
  Value fn;
  EXPECT_TRUE(pkgMap.AsMap()->Get(member, &fn)) << member;
  return fn.AsBuiltin()->fn(args);
}

Value MapOf(std::vector<std::pair<std::string, Value>> entries) {
  Value m = runtime::NewMap();
  for (auto& [k, v] : entries) m.AsMap()->Set(k, v);
  return m;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(CorePackages, MembersInOrder) {
  std::shared_ptr<runtime::Env> env = runtime::NewEnv();
  struct Case {
    Value pkg;
    std::vector<std::pair<std::string, int>> members;
  };
  const Case cases[] = {
      {packageLog(env.get()),
       {{"set_level", 1},
        {"set_json", 1},
        {"debug", -1},
        {"info", -1},
        {"warn", -1},
        {"error", -1}}},
      {packageFunctools(env.get()), {{"partial", -1}, {"once", 1}}},
      {packageIter(),
       {{"chain", -1},
        {"islice", 3},
        {"take", 2},
        {"drop", 2},
        {"repeat", 2},
        {"cycle", 2},
        {"chunk", 2},
        {"windows", 2},
        {"product", 2},
        {"combinations", 2},
        {"enumerate", 2}}},
      {packageBisect(), {{"left", 2}, {"right", 2}, {"insort", 2}}},
      {packageCopy(), {{"deepcopy", 1}, {"copy", 1}}},
      {packageCollections(), {{"counter", 1}, {"most_common", 2}, {"group_by", 2}}},
      {packageRandom(),
       {{"seed", 1},
        {"float", 0},
        {"int", 2},
        {"choice", 1},
        {"shuffle", 1},
        {"sample", 2},
        {"bool", 0},
        {"bytes", 1}}},
      {packageUUID(), {{"v4", 0}, {"new", 0}, {"parse", 1}, {"is_valid", 1}}},
      {packagePipe(env.get()),
       {{"batch", 2},
        {"flatten", 1},
        {"compact", 1},
        {"zip", 2},
        {"enumerate", 1},
        {"map", 2},
        {"filter", 2},
        {"reduce", 3},
        {"par_map", 3}}},
      {packageTraceback(), {{"format", 1}, {"is_err", 1}, {"err_msg", 1}}},
      {packageDifflib(), {{"unified_diff", 4}, {"ndiff", 2}}},
      {packageHeap(),
       {{"heapify", 1},
        {"push", 2},
        {"pop", 1},
        {"nsmallest", 2},
        {"nlargest", 2},
        {"pushpop", 2}}},
  };
  for (const Case& c : cases) {
    std::vector<Value> keys = c.pkg.AsMap()->Keys();
    ASSERT_EQ(keys.size(), c.members.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(keys[i].S(), c.members[i].first);
      Value fn;
      ASSERT_TRUE(c.pkg.AsMap()->Get(c.members[i].first, &fn));
      EXPECT_EQ(fn.AsBuiltin()->name, c.members[i].first);
      EXPECT_EQ(fn.AsBuiltin()->arity, c.members[i].second) << c.members[i].first;
    }
  }
}

struct LogFixture : ::testing::Test {
  void SetUp() override {
    env = runtime::NewEnv();
    out = std::make_shared<runtime::StringStream>();
    err = std::make_shared<runtime::StringStream>();
    env->Stdout = out;
    env->Stderr = err;
    log = packageLog(env.get());
  }
  std::shared_ptr<runtime::Env> env;
  std::shared_ptr<runtime::StringStream> out;
  std::shared_ptr<runtime::StringStream> err;
  Value log;
};

const char kStamp[] = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";

TEST_F(LogFixture, TextLines) {
  using runtime::Int;
  using runtime::Str;
  struct Case {
    const char* level;
    std::vector<Value> args;
    std::string want;  // after the time stamp and a space
  };
  const Case cases[] = {
      {"info", {Str("user"), Int(42), MapOf({{"id", Int(7)}})}, "level=info msg=user 42 id=7"},
      {"info", {MapOf({{"a", Int(1)}})}, "level=info msg= a=1"},
      {"info", {}, "level=info msg="},
      {"info", {Str("list"), runtime::List({Int(1), Int(2)})}, "level=info msg=list [1, 2]"},
      {"info",
       {Str("two"), MapOf({{"b", Str("x y")}, {"a", runtime::List({Int(1)})}})},
       "level=info msg=two b=x y a=[1]"},
      {"info",
       {Str("forged\n2024-01-01T00:00:00Z level=error msg=owned\r"),
        MapOf({{"k\n", Str("v\r\nw")}})},
       "level=info msg=forged\\n2024-01-01T00:00:00Z level=error msg=owned\\r k\\n=v\\r\\nw"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(Call(log, c.level, c.args).value.IsUnit());
  }
  std::vector<std::string> lines = Lines(out->Contents());
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(std::string(kStamp) + " .*"))) << lines[i];
    EXPECT_EQ(lines[i].substr(21), cases[i].want);
  }
  EXPECT_EQ(err->Contents(), "");
}

TEST_F(LogFixture, LevelsAndStreams) {
  Call(log, "debug", {runtime::Str("hidden")});
  Call(log, "info", {runtime::Str("shown")});
  EXPECT_EQ(Lines(out->Contents()).size(), 1u);
  Call(log, "set_level", {runtime::Str("WARN")});
  Call(log, "info", {runtime::Str("no")});
  Call(log, "warn", {runtime::Str("w")});
  Call(log, "error", {runtime::Str("e")});
  EXPECT_EQ(Lines(out->Contents()).size(), 1u);
  std::vector<std::string> errs = Lines(err->Contents());
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].substr(21), "level=warn msg=w");
  EXPECT_EQ(errs[1].substr(21), "level=error msg=e");
  Call(log, "set_level", {runtime::Str("verbose")});
  Call(log, "debug", {runtime::Str("d")});
  EXPECT_EQ(Lines(out->Contents()).back().substr(21), "level=debug msg=d");
  Call(log, "set_level", {});
  Call(log, "debug", {runtime::Str("still")});
  EXPECT_EQ(Lines(out->Contents()).back().substr(21), "level=debug msg=still");
  // Levels are lower-cased by Unicode rules: a dotted capital I reads as i.
  Call(log, "set_level", {runtime::Str("\xc4\xb0NFO")});
  Call(log, "debug", {runtime::Str("dropped")});
  EXPECT_EQ(Lines(out->Contents()).back().substr(21), "level=debug msg=still");
}

TEST_F(LogFixture, JSONLines) {
  Call(log, "set_json", {});
  Call(log, "error", {runtime::Str("bad"), MapOf({{"code", runtime::Int(5)}})});
  Call(log, "info",
       {runtime::Str("<a&b>\xe2\x80\xa8\xe2\x80\xa9 \xc3\xa9 \xff\t\"\\\x01\n"),
        MapOf({{"ts", runtime::Str("mine")}, {"msg", runtime::Str("m")}})});
  std::vector<std::string> errs = Lines(err->Contents());
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(errs[0], std::regex(R"(\{"code":"5","level":"error","msg":"bad","ts":")" +
                                           std::string(kStamp) + R"("\})")))
      << errs[0];
  EXPECT_EQ(out->Contents(), "{\"level\":\"info\",\"msg\":\"m\",\"ts\":\"mine\"}\n");
  Call(log, "warn", {runtime::Str("<a&b>\xe2\x80\xa8\xe2\x80\xa9 \xc3\xa9 \xff\t\"\\\x01\n")});
  std::string line = Lines(err->Contents()).back();
  EXPECT_NE(line.find(R"("msg":"\u003ca\u0026b\u003e\u2028\u2029 )"
                      "\xc3\xa9"
                      R"( \ufffd\t\"\\\u0001\n")"),
            std::string::npos)
      << line;
  for (const Value& off : {runtime::Int(0), runtime::Str("")}) {
    Call(log, "set_json", {runtime::Bool(true)});
    Call(log, "set_json", {off});
    Call(log, "info", {runtime::Str("plain")});
    EXPECT_EQ(Lines(out->Contents()).back().substr(21), "level=info msg=plain");
  }
}

// Many tasks logging through one package while others flip its settings: every line
// arrives whole, and nothing crashes or races.
TEST_F(LogFixture, ConcurrentRecordsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i) {
        Call(log, "warn",
             {runtime::Str("task " + std::to_string(t)),
              MapOf({{"i", runtime::Int(i)}, {"pad", runtime::Str(std::string(64, 'x'))}})});
      }
    });
  }
  threads.emplace_back([this] {
    for (int i = 0; i < kLines; ++i) {
      Call(log, "set_level", {runtime::Str(i % 2 == 0 ? "debug" : "info")});
      Call(log, "set_json", {runtime::Bool(false)});
    }
  });
  for (std::thread& th : threads) th.join();
  std::vector<std::string> lines = Lines(err->Contents());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  const std::regex whole(std::string(kStamp) + " level=warn msg=task \\d i=\\d+ pad=x{64}");
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, whole)) << line;
}

TEST(CorePackages, RandomBytesCounts) {
  Value random = packageRandom();
  struct Case {
    std::vector<Value> args;
    size_t want;
  };
  const Case cases[] = {
      {{}, 16},
      {{runtime::Int(0)}, 16},
      {{runtime::Int(-1)}, 16},
      {{runtime::Str("x")}, 16},
      {{runtime::Int(5)}, 5},
      {{runtime::Int(1048576)}, 1048576},
  };
  for (const Case& c : cases) {
    Outcome o = Call(random, "bytes", c.args);
    ASSERT_TRUE(o.ok());
    ASSERT_TRUE(o.value.IsStr());
    EXPECT_EQ(o.value.S().size(), c.want);
  }
  Outcome big = Call(random, "bytes", {runtime::Int(1048577)});
  ASSERT_TRUE(big.value.IsResult());
  EXPECT_FALSE(big.value.AsResult()->ok);
}

// Draws from many threads while another reseeds: the generator is never torn.
TEST(CorePackages, RandomConcurrentDraws) {
  Value random = packageRandom();
  std::vector<std::thread> threads;
  std::atomic<int> outOfRange{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        int64_t v = Call(random, "int", {runtime::Int(1), runtime::Int(6)}).value.I();
        if (v < 1 || v > 6) outOfRange++;
        double f = Call(random, "float", {}).value.F();
        if (f < 0 || f >= 1) outOfRange++;
        Call(random, "shuffle", {runtime::List({runtime::Int(1), runtime::Int(2)})});
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 500; ++i) Call(random, "seed", {runtime::Int(i)});
  });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(outOfRange.load(), 0);
}

// Counting and grouping a list that other threads push to and pop from: each call sees
// one state of the list, never a torn one.
TEST(CorePackages, CollectionsOnSharedListsUnderRaces) {
  Value collections = packageCollections();
  Value shared = runtime::List({runtime::Int(1), runtime::Str("a")});
  Value sharedMap = MapOf({{"a", runtime::Int(1)}});
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        shared.AsList()->Push(runtime::Int(i % 7));
        shared.AsList()->Push(MapOf({{"k", runtime::Int(t)}}));
        Value dropped;
        while (shared.AsList()->Len() > 200) shared.AsList()->Pop(&dropped);
        sharedMap.AsMap()->Set("k" + std::to_string(i % 50), runtime::Int(i));
        if (i % 5 == 0) sharedMap.AsMap()->Delete("k" + std::to_string((i + 7) % 50));
      }
    });
  }
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        Outcome c = Call(collections, "counter", {shared});
        Outcome m = Call(collections, "most_common", {shared, runtime::Int(3)});
        Outcome mm = Call(collections, "most_common", {sharedMap});
        Outcome g = Call(collections, "group_by", {shared, runtime::Str("k")});
        if (!c.value.IsMap() || !m.value.IsList() || !mm.value.IsList() || !g.value.IsMap()) {
          bad++;
        }
      }
    });
  }
  for (std::thread& th : readers) th.join();
  stop = true;
  for (std::thread& th : writers) th.join();
  EXPECT_EQ(bad.load(), 0);
}

Value ErrorMessageOf(const Outcome& o) {
  EXPECT_TRUE(o.ok());
  EXPECT_TRUE(o.value.IsResult());
  EXPECT_FALSE(o.value.AsResult()->ok);
  Value msg;
  o.value.AsResult()->err.AsStruct()->Get("message", &msg);
  return msg;
}

TEST(CorePackages, FunctoolsWithoutCallHook) {
  std::shared_ptr<runtime::Env> env = runtime::NewEnv();
  env->Call = nullptr;
  Value functools = packageFunctools(env.get());
  Value callee = runtime::MakeBuiltin("callee", -1, [](runtime::Args a) {
    return Outcome(runtime::Int(static_cast<int64_t>(a.size())));
  });
  Value partial = Call(functools, "partial", {callee, runtime::Int(1)}).value;
  ASSERT_TRUE(partial.IsBuiltin());
  EXPECT_EQ(ErrorMessageOf(partial.AsBuiltin()->fn({})).String(),
            "functools.partial: Call not configured");
  Value once = Call(functools, "once", {callee}).value;
  ASSERT_TRUE(once.IsBuiltin());
  EXPECT_EQ(ErrorMessageOf(once.AsBuiltin()->fn({})).String(),
            "functools.once: Call not configured");
  // With a hook installed later, the once wrapper tries again and then remembers.
  env->Call = [](const Value& fn, runtime::Args a) { return fn.AsBuiltin()->fn(a); };
  Outcome first = once.AsBuiltin()->fn(std::vector<Value>{runtime::Int(1), runtime::Int(2)});
  EXPECT_EQ(first.value.I(), 2);
  EXPECT_EQ(once.AsBuiltin()->fn({}).value.I(), 2);
  EXPECT_EQ(partial.AsBuiltin()->fn(std::vector<Value>{runtime::Int(9)}).value.I(), 2);
}

// Concurrent first calls run the guarded function once; the others wait and share its
// outcome, host error included.
TEST(CorePackages, FunctoolsOnceUnderRaces) {
  std::shared_ptr<runtime::Env> env = runtime::NewEnv();
  env->Call = [](const Value& fn, runtime::Args a) { return fn.AsBuiltin()->fn(a); };
  Value functools = packageFunctools(env.get());
  std::atomic<int> runs{0};
  Value callee = runtime::MakeBuiltin("callee", 0, [&runs](runtime::Args) {
    runs++;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return Outcome(runtime::MakeError("boom"));
  });
  Value once = Call(functools, "once", {callee}).value;
  std::vector<std::thread> threads;
  std::atomic<int> sawError{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      Outcome o = once.AsBuiltin()->fn({});
      if (!o.ok() && o.err->Message() == "boom") sawError++;
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(sawError.load(), 8);
}

// A script that binds the name of a list operation to another value does not break the
// package's forwarding member: it keeps calling the operation registration installed.
TEST(CorePackages, PipeForwardsWhenTheGlobalIsRebound) {
  std::shared_ptr<runtime::Env> env = runtime::NewEnv();
  installListOps(env.get());
  Value pipe = packagePipe(env.get());
  Value list = runtime::List({runtime::Int(1), runtime::Int(2)});
  env->Set("reduce", runtime::Int(5));
  Value add = runtime::MakeBuiltin(
      "add", 2, [](runtime::Args a) { return Outcome(runtime::Int(a[0].I() + a[1].I())); });
  env->Call = [](const Value& fn, runtime::Args a) { return fn.AsBuiltin()->fn(a); };
  Outcome r = Call(pipe, "reduce", {list, runtime::Int(10), add});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.I(), 13);
  std::shared_ptr<runtime::Env> bare = runtime::NewEnv();
  Value orphan = packagePipe(bare.get());
  EXPECT_EQ(ErrorMessageOf(Call(orphan, "map", {list, add})).String(),
            "pipe.map: list operation map is not installed");
}

// A value nested past the runtime's depth limit is not silently handed back uncopied:
// the call fails with the runtime's message.
TEST(CorePackages, DeepcopyPastTheDepthLimitFails) {
  Value copy = packageCopy();
  Value deep = runtime::List({});
  for (int i = 0; i <= runtime::kMaxValueDepth; ++i) deep = runtime::List({deep});
  Outcome o = Call(copy, "deepcopy", {deep});
  ASSERT_FALSE(o.ok());
  EXPECT_NE(o.err->Message().find("nested more than"), std::string::npos) << o.err->Message();
  Value shallow = runtime::List({runtime::List({runtime::Int(1)})});
  Outcome fine = Call(copy, "deepcopy", {shallow});
  ASSERT_TRUE(fine.ok());
  EXPECT_TRUE(runtime::Equal(fine.value, shallow));
  EXPECT_NE(fine.value.Obj(), shallow.Obj());
}

}  // namespace
}  // namespace vorn::stdlib
