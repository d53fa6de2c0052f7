/*
 * Exercises the channel builtins by calling their function pointers from a name table, and checks
 * the Result values they return. Small helpers build on each other: a raw call, a call that must
 * yield a Result, then send, receive and select. Blocking behaviour is tested with a second
 * thread, which gets a short sleep to reach its wait before the main thread acts on the same
 * channel. Results written by such a thread are read after it is joined, so plain variables
 * suffice. The cases cover cancellation, argument errors, copying, buffering, closing, contention
 * between threads and the choice among ready channels.
 */
#include "runtime/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/env.h"
#include "runtime/errors.h"
#include "runtime/iter.h"
#include "runtime/value.h"

namespace vorn::runtime {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The prelude's channel builtins by name.
const std::map<std::string, Value>& Builtins() {
  // Built once, even when several test threads arrive here first, because initialisation of a
  // local static is synchronised. The map is never freed, so no destructor runs at exit.
  static const auto* table = [] {
    auto* m = new std::map<std::string, Value>();
    for (auto& [name, v] : ChannelBuiltins()) m->emplace(name, v);
    return m;
  }();
  return *table;
}

Outcome Call(const std::string& name, std::vector<Value> args) {
  // Calls the function directly, so a wrong number of arguments reaches the builtin's own check.
  // An unknown name makes at() throw.
  return Builtins().at(name).AsBuiltin()->fn(args);
}

// Calls a builtin that must not fail with a host error and returns its Result.
Value Res(const std::string& name, std::vector<Value> args) {
  Outcome o = Call(name, std::move(args));
  EXPECT_TRUE(o.ok()) << name << ": " << (o.err ? o.err->Message() : "");
  EXPECT_TRUE(o.value.IsResult()) << name << " gave " << o.value.String();
  return o.value;
}

Value Field(const Value& v, const std::string& name) {
  Value out;
  // Channels are structs, while try_recv and select_recv deliver maps, so both are looked into.
  // Other kinds give a default Value.
  if (v.IsStruct()) v.AsStruct()->Get(name, &out);
  if (v.IsMap()) v.AsMap()->Get(name, &out);
  return out;
}

bool IsOk(const Value& r) { return r.IsResult() && r.AsResult()->ok; }
// The caller must pass a Result; whether it is Ok is not checked here.
Value OkVal(const Value& r) { return r.AsResult()->val; }

// "kind: message" of an Err result, or a note saying it is not one.
std::string ErrText(const Value& r) {
  // Returning a note instead of failing lets the caller's EXPECT_EQ print the unexpected value
  // beside the wanted text.
  if (!r.IsResult() || r.AsResult()->ok) return "not an Err: " + r.String();
  const Value& e = r.AsResult()->err;
  return Field(e, "kind").String() + ": " + Field(e, "message").String();
}

// The pointer is borrowed from ch. It is null when "__ch" does not hold a channel object.
ChanObj* ChanOf(const Value& ch) { return dynamic_cast<ChanObj*>(Field(ch, "__ch").Obj()); }

Value NewChan(int64_t cap) { return Call("channel", {Int(cap)}).value; }

Value Send(const Value& ch, Value v) { return Res("send", {ch, std::move(v)}); }
Value Recv(const Value& ch) { return Res("recv", {ch}); }

bool Eventually(const std::function<bool()>& pred) {
  auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  // One last look after the deadline, in case the condition came true during the final sleep.
  return pred();
}

// Waits blocked on a channel end, with the context's error, once the context of their
// thread ends; values the channel holds are left as they were.
TEST(ChanCancel, BlockedWaitsEndWithTheContext) {
  struct Case {
    const char* name;
    std::function<Value(const Value& ch)> wait;
  };
  for (const Case& c : std::vector<Case>{
           {"recv", [](const Value& ch) { return Recv(ch); }},
           {"send", [](const Value& ch) { return Send(ch, Int(1)); }},
           {"select_recv", [](const Value& ch) { return Res("select_recv", {List({ch})}); }},
       }) {
    // With no buffer and no partner thread, each of the three calls has to block.
    Value ch = NewChan(0);
    auto ctx = Context::WithCancel();
    std::atomic<bool> entered{false};
    Value got;
    std::thread waiter([&] {
      // The context is bound to a thread, so it must be installed inside the waiter and not in the
      // test body.
      ThreadContext scope(ctx);
      entered = true;
      got = c.wait(ch);
    });
    ASSERT_TRUE(Eventually([&] { return entered.load(); }));
    // The flag is set just before the call, so the sleep gives the thread time to block. If the
    // cancel still came first, the wait would end with the same error, as the second half of the
    // test shows.
    std::this_thread::sleep_for(milliseconds(20));
    ctx->Cancel();
    waiter.join();
    EXPECT_EQ(ErrText(got), "chan: context canceled") << c.name;
    // Nothing of the ended wait is left in the channel.
    Value v;
    // For the send case this proves that the offered 1 was withdrawn; otherwise a later receiver
    // could take a value whose send had reported an error.
    EXPECT_EQ(ChanOf(ch)->TryTake(&v), ChanObj::Take::kEmpty) << c.name;
  }
  // A context that has already ended ends the wait at once; one never ending leaves
  // ready values to be taken as before.
  Value ch = NewChan(1);
  auto done = Context::WithCancel();
  done->Cancel();
  {
    ThreadContext scope(done);
    // The channel is empty, so this receive would have to wait, and the ended context stops it.
    // The two calls below can finish without waiting and therefore succeed under the same context.
    EXPECT_EQ(ErrText(Recv(ch)), "chan: context canceled");
    EXPECT_TRUE(IsOk(Send(ch, Int(5))));  // room in the buffer: no wait at all
    EXPECT_TRUE(Equal(OkVal(Recv(ch)), Int(5)));
  }
}

TEST(ChanBuiltins, RegisteredInOrderWithDeclaredArity) {
  auto builtins = ChannelBuiltins();
  std::vector<std::pair<std::string, int>> got;
  for (auto& [name, v] : builtins) {
    ASSERT_TRUE(v.IsBuiltin()) << name;
    EXPECT_EQ(v.AsBuiltin()->name, name);
    got.emplace_back(name, v.AsBuiltin()->arity);
  }
  // An arity of -1 goes with the two builtins that take a varying number of arguments: channel may
  // be called with none, and select_recv has an optional timeout.
  std::vector<std::pair<std::string, int>> want = {{"channel", -1}, {"send", 2},
                                                   {"recv", 1},     {"try_recv", 1},
                                                   {"close", 1},    {"select_recv", -1}};
  EXPECT_EQ(got, want);
}

TEST(ChanBuiltins, MisuseGivesChanErr) {
  Value ch = NewChan(0);
  // One value has the right type name but no channel inside, the other a real channel under a
  // wrong type name. Both must be refused, so a builtin has to check the name as well as the
  // content.
  Value fake = Struct("channel", {{"__ch", Int(1)}}, {"__ch"});
  Value renamed = Struct("pipe", {{"__ch", Field(ch, "__ch")}}, {"__ch"});
  struct Case {
    std::string builtin;
    std::vector<Value> args;
    std::string want;
  };
  std::vector<Case> cases = {
      {"send", {}, "chan: send(ch, value)"},
      {"send", {ch}, "chan: send(ch, value)"},
      {"send", {Int(5), Int(1)}, "chan: not a channel"},
      {"send", {fake, Int(1)}, "chan: not a channel"},
      {"send", {renamed, Int(1)}, "chan: not a channel"},
      {"recv", {}, "chan: recv(ch)"},
      {"recv", {Int(5)}, "chan: not a channel"},
      {"recv", {Str("ch")}, "chan: not a channel"},
      {"try_recv", {}, "chan: try_recv(ch)"},
      {"try_recv", {List({})}, "chan: not a channel"},
      {"close", {}, "chan: close(ch)"},
      {"close", {NewMap()}, "chan: not a channel"},
      {"select_recv", {}, "chan: select_recv([ch, ...], timeout_ms?)"},
      {"select_recv", {ch}, "chan: select_recv([ch, ...], timeout_ms?)"},
      {"select_recv", {List({})}, "chan: select_recv: empty"},
      {"select_recv", {List({ch, Int(5)})}, "chan: not a channel"},
  };
  for (const Case& c : cases) {
    // Misuse comes back as an Err value and not as a host error, which is why Res can be used
    // here.
    EXPECT_EQ(ErrText(Res(c.builtin, c.args)), c.want) << c.builtin << " with "
                                                      << c.args.size() << " args";
  }
}

TEST(ChanValue, IsChannelStructHoldingTheChannelInAnIterValue) {
  Value ch = NewChan(3);
  ASSERT_TRUE(ch.IsStruct());
  EXPECT_EQ(ch.AsStruct()->TypeName(), "channel");
  EXPECT_EQ(ch.AsStruct()->OrderSnapshot(), std::vector<std::string>{"__ch"});
  EXPECT_EQ(ch.AsStruct()->FieldCount(), 1u);
  Value inner = Field(ch, "__ch");
  EXPECT_EQ(inner.kind(), Kind::Iter);
  ASSERT_NE(ChanOf(ch), nullptr);
  EXPECT_EQ(ChanOf(ch)->Capacity(), 3);
  EXPECT_EQ(ch.String(), "channel{__ch: <iter>}");

  // The "__ch" value itself is accepted wherever a channel is.
  EXPECT_TRUE(IsOk(Send(inner, Int(7))));
  EXPECT_TRUE(Equal(OkVal(Recv(ch)), Int(7)));
}

TEST(ChanValue, CannotBeWalkedByALoop) {
  Value ch = NewChan(1);
  Ref<IterObj> it;
  std::string err;
  // The struct is refused for its type. The inner value is of the Iter kind and gets past that
  // check, so it needs a refusal of its own, with another message.
  EXPECT_FALSE(AsIter(ch, &it, &err));
  EXPECT_EQ(err, "cannot iterate struct");
  EXPECT_FALSE(AsIter(Field(ch, "__ch"), &it, &err));
  EXPECT_EQ(err, "invalid iterator");
}

TEST(ChanValue, CapacityConversion) {
  struct Case {
    std::vector<Value> args;
    int64_t want;
  };
  // Floats lose their fraction (2.9 gives 2, -0.5 gives 0), negative numbers become 0, numeric
  // strings are parsed, and arguments after the first are ignored.
  std::vector<Case> cases = {
      {{}, 0},          {{Int(0)}, 0},          {{Int(-5)}, 0},
      {{Float(2.9)}, 2}, {{Str("4")}, 4},        {{Int(1), Str("extra")}, 1},
      {{Float(-0.5)}, 0},
  };
  for (const Case& c : cases) {
    Outcome o = Call("channel", c.args);
    ASSERT_TRUE(o.ok());
    ASSERT_NE(ChanOf(o.value), nullptr);
    EXPECT_EQ(ChanOf(o.value)->Capacity(), c.want) << (c.args.empty() ? "none" : c.args[0].String());
  }
}

TEST(ChanValue, UnconvertibleCapacityIsAHostErrorWithTheConversionMessage) {
  // The twenty-digit string is numeric but exceeds the 64-bit range, so it fails like the text
  // that is no number.
  for (Value bad : {Str("many"), Bool(true), NewMap(), Str("99999999999999999999")}) {
    int64_t n;
    std::string want;
    // The wanted text is taken from AsInt itself, so the test holds if the wording of the
    // conversion errors changes.
    ASSERT_FALSE(AsInt(bad, &n, &want));
    Outcome o = Call("channel", {bad});
    ASSERT_FALSE(o.ok()) << bad.String();
    EXPECT_EQ(o.err->Message(), want);
  }
}

TEST(ChanValue, HugeCapacityIsNotAllocatedUpFront) {
  // Storage for this many slots could not be reserved, so the capacity has to act as a limit while
  // the buffer grows with its contents.
  Value ch = NewChan(1'000'000'000'000'000'000);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(IsOk(Send(ch, Int(i))));
  for (int i = 0; i < 3; i++) EXPECT_TRUE(Equal(OkVal(Recv(ch)), Int(i)));
}

TEST(ChanValue, DeepCopyIsTheSameChannel) {
  Value ch = NewChan(1);
  Value copy = DeepCopy(ch);
  // The copy is a new struct around the same channel object, so a value sent through one can be
  // received through the other.
  EXPECT_NE(copy.AsStruct(), ch.AsStruct());
  EXPECT_EQ(ChanOf(copy), ChanOf(ch));
  Send(copy, Str("via copy"));
  EXPECT_EQ(OkVal(Recv(ch)).String(), "via copy");
}

TEST(ChanSend, ValueIsCopiedOnSend) {
  Value ch = NewChan(1);
  Value xs = List({Int(1), List({Int(2)})});
  Send(ch, xs);
  // Both levels are changed after the send: 3 goes into the outer list and 4 into the nested one.
  // The receiver still sees [1, [2]], so the copy is deep and made at send time.
  xs.AsList()->Push(Int(3));
  Value inner;
  xs.AsList()->Get(1, &inner);
  inner.AsList()->Push(Int(4));
  Value got = OkVal(Recv(ch));
  EXPECT_EQ(got.String(), "[1, [2]]");
  EXPECT_EQ(xs.String(), "[1, [2, 4], 3]");
}

TEST(ChanSend, ChannelSentThroughAChannelIsTheSameChannel) {
  Value outer = NewChan(1);
  Value inner = NewChan(1);
  Send(outer, inner);
  Value got = OkVal(Recv(outer));
  // Sending copies the value, yet a channel inside keeps its identity, which is what lets a reply
  // channel be passed to another thread.
  EXPECT_EQ(ChanOf(got), ChanOf(inner));
  Send(got, Int(9));
  EXPECT_TRUE(Equal(OkVal(Recv(inner)), Int(9)));
}

TEST(ChanSend, ChannelSentThroughItself) {
  Value ch = NewChan(1);
  // The buffer of one lets the send finish without a receiver. Until the receive below, the
  // channel holds a value that refers back to itself.
  EXPECT_TRUE(IsOk(Send(ch, ch)));
  Value got = OkVal(Recv(ch));
  EXPECT_EQ(ChanOf(got), ChanOf(ch));
}

// A value too deep to copy fails the send as an Err and leaves the channel untouched.
TEST(ChanSend, TooDeeplyNestedValueIsRefused) {
  Value deep = List({});
  // Each round wraps the list once more, ending a few levels beyond the depth limit.
  for (int i = 0; i < kMaxValueDepth + 5; i++) deep = List({deep});
  Value probe;
  std::string want;
  ASSERT_FALSE(DeepCopyChecked(deep, &probe, &want));
  Value ch = NewChan(1);
  EXPECT_EQ(ErrText(Send(ch, deep)), "chan: " + want);
  // The buffer had room, so an empty channel here shows that the copy failed before anything was
  // queued.
  EXPECT_EQ(OkVal(Res("try_recv", {ch})).String(), R"({"ok": false, "value": null})");
}

TEST(ChanBuffer, FillsToCapacityThenSenderWaits) {
  Value ch = NewChan(2);
  EXPECT_TRUE(IsOk(Send(ch, Int(1))));
  EXPECT_TRUE(IsOk(Send(ch, Int(2))));
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    Value r = Send(ch, Int(3));
    EXPECT_TRUE(IsOk(r)) << ErrText(r);
    sent = true;
  });
  std::this_thread::sleep_for(milliseconds(50));
  // Both slots are taken, so the third send must still be waiting.
  EXPECT_FALSE(sent.load());
  // Taking 1 frees a slot for the waiting 3, which must line up behind 2: the values come out as
  // 1, 2, 3.
  EXPECT_TRUE(Equal(OkVal(Recv(ch)), Int(1)));
  sender.join();
  EXPECT_TRUE(sent.load());
  EXPECT_TRUE(Equal(OkVal(Recv(ch)), Int(2)));
  EXPECT_TRUE(Equal(OkVal(Recv(ch)), Int(3)));
}

TEST(ChanRendezvous, SendCompletesOnlyWhenReceived) {
  // Leaving out the capacity must give the same unbuffered channel as passing 0.
  for (Value ch : {Call("channel", {}).value, NewChan(0)}) {
    // Finding nothing to take is a normal answer for try_recv: an Ok whose map says false, not an
    // Err.
    Value r = Res("try_recv", {ch});
    EXPECT_EQ(OkVal(r).String(), R"({"ok": false, "value": null})");
    std::atomic<bool> sent{false};
    std::thread sender([&] {
      EXPECT_TRUE(IsOk(Send(ch, Int(42))));
      sent = true;
    });
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(sent.load());
    EXPECT_TRUE(Equal(OkVal(Recv(ch)), Int(42)));
    sender.join();
    EXPECT_TRUE(sent.load());
  }
}

TEST(ChanRendezvous, TryRecvTakesFromAWaitingSender) {
  Value ch = NewChan(0);
  std::thread sender([&] { EXPECT_TRUE(IsOk(Send(ch, Str("hi")))); });
  // try_recv does not wait, so the sender must already be offering its value. Polling Ready()
  // makes sure of that, where a fixed sleep could be too short.
  ASSERT_TRUE(Eventually([&] { return ChanOf(ch)->Ready(); }));
  Value r = OkVal(Res("try_recv", {ch}));
  EXPECT_EQ(r.String(), R"({"ok": true, "value": hi})");
  sender.join();
}

TEST(ChanClose, DrainsBufferThenFails) {
  Value ch = NewChan(2);
  Send(ch, Int(1));
  Send(ch, Int(2));
  EXPECT_TRUE(IsOk(Res("close", {ch})));
  // Closing stops new sends at once, while the two buffered values stay available.
  EXPECT_EQ(ErrText(Send(ch, Int(3))), "chan: send on closed channel");
  EXPECT_TRUE(Equal(OkVal(Recv(ch)), Int(1)));
  EXPECT_EQ(OkVal(Res("try_recv", {ch})).String(), R"({"ok": true, "value": 2})");
  EXPECT_EQ(ErrText(Recv(ch)), "chan: recv on closed channel");
  // Once drained, try_recv answers just as it does for an open but empty channel; recv is the one
  // that reports the closing.
  EXPECT_EQ(OkVal(Res("try_recv", {ch})).String(), R"({"ok": false, "value": null})");
}

TEST(ChanClose, IsIdempotent) {
  Value ch = NewChan(0);
  Value first = Res("close", {ch});
  Value second = Res("close", {ch});
  EXPECT_TRUE(IsOk(first));
  EXPECT_TRUE(IsOk(second));
  EXPECT_TRUE(OkVal(second).IsUnit());
  EXPECT_TRUE(ChanOf(ch)->Closed());
}

TEST(ChanClose, WakesBlockedSendersAndReceivers) {
  // The sender blocks for a different reason in each round: with capacity 0 it lacks a receiver,
  // with capacity 1 the buffer has been filled beforehand.
  for (int64_t cap : {0, 1}) {
    Value ch = NewChan(cap);
    if (cap == 1) Send(ch, Str("buffered"));
    Value sendResult;
    std::thread sender([&] { sendResult = Send(ch, Str("blocked")); });
    Value other = NewChan(0);
    Value recvResult;
    std::thread receiver([&] { recvResult = Recv(other); });
    // If a thread has not blocked by then, it meets a channel that is already closed and reports
    // the same error, so the checks do not depend on timing.
    std::this_thread::sleep_for(milliseconds(30));
    Res("close", {ch});
    Res("close", {other});
    sender.join();
    receiver.join();
    EXPECT_EQ(ErrText(sendResult), "chan: send on closed channel") << "capacity " << cap;
    EXPECT_EQ(ErrText(recvResult), "chan: recv on closed channel");
    if (cap == 1) {
      // The buffered value survives the close but the blocked one does not: the next receive
      // already reports a closed channel.
      EXPECT_EQ(OkVal(Recv(ch)).String(), "buffered");
    }
    EXPECT_EQ(ErrText(Recv(ch)), "chan: recv on closed channel");
  }
}

// Every value accepted by a send is received exactly once, each sender's values in the
// order it sent them, whatever the capacity.
TEST(ChanConcurrency, ManySendersAndReceivers) {
  constexpr int kSenders = 4, kReceivers = 4, kPerSender = 500;
  for (int64_t cap : {0, 3, 1000}) {
    Value ch = NewChan(cap);
    std::vector<std::vector<int64_t>> got(kReceivers);
    std::vector<std::thread> threads;
    for (int s = 0; s < kSenders; s++) {
      threads.emplace_back([&, s] {
        // The value encodes its sender: sender 2 at step 6 sends 2 * 500 + 6 = 1006, and 1006 /
        // 500 gives 2 again when the order is checked.
        for (int i = 0; i < kPerSender; i++) Send(ch, Int(s * kPerSender + i));
      });
    }
    for (int r = 0; r < kReceivers; r++) {
      threads.emplace_back([&, r] {
        for (;;) {
          Value v = Recv(ch);
          if (!IsOk(v)) return;
          // Each receiver appends to its own vector, and the outer one was sized beforehand, so no
          // lock is needed.
          got[r].push_back(OkVal(v).I());
        }
      });
    }
    // The order matters. Closing before the senders finish would refuse some of their values, and
    // the receivers leave their loop when the channel is closed and drained, so they are joined
    // last.
    for (int s = 0; s < kSenders; s++) threads[s].join();
    Res("close", {ch});
    for (size_t t = kSenders; t < threads.size(); t++) threads[t].join();

    std::set<int64_t> all;
    size_t total = 0;
    for (const auto& seq : got) {
      total += seq.size();
      all.insert(seq.begin(), seq.end());
      std::vector<int64_t> last(kSenders, -1);
      for (int64_t v : seq) {
        // One receiver sees just part of a sender's values, so they may have gaps but must keep
        // rising.
        EXPECT_GT(v, last[v / kPerSender]) << "out of order, capacity " << cap;
        last[v / kPerSender] = v;
      }
    }
    EXPECT_EQ(total, size_t{kSenders * kPerSender});
    // The total finds lost values and the set finds repeated ones: with 2000 sent, both must be
    // 2000.
    EXPECT_EQ(all.size(), size_t{kSenders * kPerSender});
  }
}

// Closing while senders race: what was accepted is exactly what can be drained.
TEST(ChanConcurrency, CloseRacingWithSenders) {
  Value ch = NewChan(8);
  std::atomic<int> accepted{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < 8; s++) {
    senders.emplace_back([&] {
      for (int i = 0; i < 100; i++) {
        if (IsOk(Send(ch, Int(i)))) accepted++;
      }
    });
  }
  std::this_thread::sleep_for(milliseconds(5));
  Res("close", {ch});
  // The count of accepted sends is final once all senders are joined, so draining starts after
  // that.
  for (auto& t : senders) t.join();
  int drained = 0;
  while (IsOk(Recv(ch))) drained++;
  EXPECT_EQ(drained, accepted.load());
  // Nobody receives before the close, so no more than the 8 buffer slots can have been accepted.
  EXPECT_LE(drained, 8);
}

Value Select(std::vector<Value> chs, std::vector<Value> more = {}) {
  // The channels become one list argument, and a timeout, if given, follows it.
  std::vector<Value> args{List(std::move(chs))};
  for (Value& v : more) args.push_back(std::move(v));
  return Res("select_recv", std::move(args));
}

TEST(ChanSelect, ReceivesFromTheReadyChannel) {
  Value a = NewChan(1), b = NewChan(1);
  Send(b, Str("from b"));
  Value r = Select({a, b});
  ASSERT_TRUE(IsOk(r)) << ErrText(r);
  EXPECT_EQ(OkVal(r).String(), R"({"i": 1, "value": from b})");
}

TEST(ChanSelect, TimesOut) {
  Value a = NewChan(0), b = NewChan(4);
  auto start = Clock::now();
  Value r = Select({a, b}, {Int(50)});
  auto elapsed = Clock::now() - start;
  EXPECT_EQ(ErrText(r), "chan: select_recv: timeout");
  // The lower bound leaves a few milliseconds for timer rounding; the upper one is wide so that a
  // busy machine does not fail the test.
  EXPECT_GE(elapsed, milliseconds(45));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(ChanSelect, NonPositiveOrUnconvertibleTimeoutWaitsWithoutLimit) {
  // 0.5 becomes 0 when converted to whole milliseconds, and "soon" cannot be converted. Neither is
  // an error; both mean no time limit.
  for (Value t : {Int(0), Int(-1), Str("soon"), Float(0.5)}) {
    Value a = NewChan(0), b = NewChan(0);
    Value r;
    std::atomic<bool> done{false};
    std::thread selector([&] {
      r = Select({a, b}, {t});
      done = true;
    });
    std::this_thread::sleep_for(milliseconds(80));
    EXPECT_FALSE(done.load()) << t.String();
    Send(b, Int(5));
    selector.join();
    EXPECT_EQ(OkVal(r).String(), R"({"i": 1, "value": 5})") << t.String();
  }
}

TEST(ChanSelect, HugeTimeoutStillWaitsForAValue) {
  Value a = NewChan(0);
  Value r;
  // Adding this many milliseconds to the current time would overflow the clock. A wrapped deadline
  // would lie in the past and give a timeout instead of the value.
  std::thread selector([&] { r = Select({a}, {Int(INT64_MAX)}); });
  Send(a, Str("late"));
  selector.join();
  EXPECT_EQ(OkVal(r).String(), R"({"i": 0, "value": late})");
}

TEST(ChanSelect, ClosedDrainedChannelsAreDroppedButPositionsKept) {
  Value a = NewChan(0), b = NewChan(2), c = NewChan(0);
  Send(b, Str("left in b"));
  Res("close", {a});
  Res("close", {b});
  // Although closed, b still holds a value and so remains a candidate; a is closed and empty and
  // is passed over.
  Value first = Select({a, b, c});
  EXPECT_EQ(OkVal(first).String(), R"({"i": 1, "value": left in b})");

  Value r;
  // Now a and b are both drained and just c can deliver. Its index must still be 2, its place in
  // the caller's list, not its rank among the channels left.
  std::thread selector([&] { r = Select({a, b, c}); });
  std::this_thread::sleep_for(milliseconds(30));
  Send(c, Str("from c"));
  selector.join();
  EXPECT_EQ(OkVal(r).String(), R"({"i": 2, "value": from c})");
}

TEST(ChanSelect, AllClosed) {
  Value a = NewChan(0), b = NewChan(3);
  Res("close", {a});
  Res("close", {b});
  EXPECT_EQ(ErrText(Select({a, b})), "chan: select_recv: all channels closed");
  // With nothing left to wait for, the closed error is given even though a timeout was set.
  EXPECT_EQ(ErrText(Select({a, b}, {Int(1000)})), "chan: select_recv: all channels closed");
}

TEST(ChanSelect, WakesWhenTheLastOpenChannelCloses) {
  Value a = NewChan(0), b = NewChan(0);
  Res("close", {a});
  Value r;
  std::thread selector([&] { r = Select({a, b}); });
  std::this_thread::sleep_for(milliseconds(30));
  // The selector is already waiting on b alone, so the close has to wake it and make it notice
  // that no channel is left.
  Res("close", {b});
  selector.join();
  EXPECT_EQ(ErrText(r), "chan: select_recv: all channels closed");
}

TEST(ChanSelect, TakesFromABlockedRendezvousSender) {
  Value a = NewChan(0), b = NewChan(0);
  std::thread sender([&] { EXPECT_TRUE(IsOk(Send(a, Int(11)))); });
  // It does not matter whether the select or the send starts first; the value is handed over
  // either way.
  Value r = Select({b, a});
  sender.join();
  EXPECT_EQ(OkVal(r).String(), R"({"i": 1, "value": 11})");
}

TEST(ChanSelect, ManySelectorsShareOneChannel) {
  Value ch = NewChan(0), never = NewChan(0);
  constexpr int kSelectors = 6, kEach = 200;
  std::atomic<int64_t> sum{0};
  std::vector<std::thread> selectors;
  for (int s = 0; s < kSelectors; s++) {
    selectors.emplace_back([&] {
      for (int i = 0; i < kEach; i++) {
        // The silent channel makes each select wait on two channels at once, so the wait on the
        // unused one has to be given up each time.
        Value r = Select({never, ch});
        ASSERT_TRUE(IsOk(r)) << ErrText(r);
        sum += Field(OkVal(r), "value").I();
      }
    });
  }
  int64_t want = 0;
  // Sends and selects match in number, 6 * 200 = 1200, so every thread can finish. The sum must be
  // 1200 * 1201 / 2 = 720600; a lost or doubled value would change it.
  for (int i = 1; i <= kSelectors * kEach; i++) {
    Send(ch, Int(i));
    want += i;
  }
  for (auto& t : selectors) t.join();
  EXPECT_EQ(sum.load(), want);
}

// Ready channels are chosen uniformly: counts must sit far inside a bound of many
// standard deviations around the even share.
TEST(ChanSelect, ChoosesUniformlyAmongReadyChannels) {
  constexpr int kRounds = 3000;
  // Each channel gets 3000 values and there are 3000 selects in total, so none can run empty
  // before the last round and all three are ready every time.
  Value a = NewChan(kRounds), b = NewChan(kRounds), c = NewChan(kRounds);
  for (int i = 0; i < kRounds; i++) {
    for (const Value& ch : {a, b, c}) Send(ch, Int(i));
  }
  std::vector<int> hits(3);
  for (int i = 0; i < kRounds; i++) {
    Value r = Select({a, b, c});
    hits[Field(OkVal(r), "i").I()]++;
  }
  for (int h : hits) {
    // The even share is 1000 and the standard deviation about 26, so the allowed 250 is more than
    // nine deviations.
    EXPECT_GT(h, kRounds / 3 - 250);
    EXPECT_LT(h, kRounds / 3 + 250);
  }
}

TEST(ChanSelect, ChannelListedTwiceIsTwoCandidates) {
  constexpr int kRounds = 400;
  Value a = NewChan(kRounds);
  for (int i = 0; i < kRounds; i++) Send(a, Int(i));
  std::vector<int> hits(2);
  // Both positions lead to the same buffer of 400 values, one for each select, so no round has to
  // wait. The even share is 200 and each position must pass 100.
  for (int i = 0; i < kRounds; i++) hits[Field(OkVal(Select({a, a})), "i").I()]++;
  EXPECT_GT(hits[0], kRounds / 4);
  EXPECT_GT(hits[1], kRounds / 4);
}

TEST(ChanSelect, ListIsNotChangedAndResultIsAnIntPosition) {
  Value a = NewChan(1);
  Send(a, List({Int(1)}));
  Value chs = List({a});
  Value r = OkVal(Res("select_recv", {chs}));
  EXPECT_TRUE(Field(r, "i").IsInt());
  // Dropping channels or choosing among them must work on a private list, since the caller's list
  // may be used again.
  EXPECT_EQ(chs.AsList()->Len(), 1u);
  EXPECT_EQ(r.String(), R"({"i": 0, "value": [1]})");
}

}  // namespace
}  // namespace vorn::runtime
