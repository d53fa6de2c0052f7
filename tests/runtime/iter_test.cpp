/*
 * Checks how runtime values are iterated: AsIter turns a value into an IterObj or fails with a
 * message, and Next hands out one element per call until it returns false. The tests cover strings
 * split into code points, lists, maps, iterators wrapped by MakeIter, a slice iterator shared by
 * threads and a channel iterator fed by a producer. Drain and DrainStrs run an iterator to its end
 * so that a whole sequence can be compared at once. Tests about position or single steps call Next
 * themselves, since a drained iterator has nothing left to give.
 */
#include "runtime/iter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vorn::runtime {
namespace {

// Everything an iterator yields.
std::vector<Value> Drain(IterObj* it) {
  std::vector<Value> out;
  Value v;
  while (it->Next(&v)) out.push_back(v);
  return out;
}

std::vector<std::string> DrainStrs(const Value& v) {
  Ref<IterObj> it;
  std::string err;
  // EXPECT is used because the ASSERT macros need a function returning void; the null check below
  // then stops a failed AsIter from being dereferenced.
  EXPECT_TRUE(AsIter(v, &it, &err)) << err;
  std::vector<std::string> out;
  if (!it) return out;
  for (const Value& x : Drain(it.get())) out.emplace_back(x.S());
  return out;
}

const std::string kFFFD = "\xEF\xBF\xBD";

struct StrCase {
  std::string text;
  std::vector<std::string> chars;
};

TEST(IterTest, StrYieldsCodePointsWithReplacementForBadBytes) {
  const std::vector<StrCase> cases = {
      {"", {}},
      {"h\xC3\xA9llo", {"h", "\xC3\xA9", "l", "l", "o"}},
      {"\xFF", {kFFFD}},
      {"a\xF0\x9F\x99\x82"
       "b",
       {"a", "\xF0\x9F\x99\x82", "b"}},
      {"\xEF\xBF\xBD", {kFFFD}},                           // a real U+FFFD stays one
      {"\xC0\x80", {kFFFD, kFFFD}},                        // overlong NUL
      {"\xED\xA0\x80", {kFFFD, kFFFD, kFFFD}},             // surrogate
      {"\xE2\x82", {kFFFD, kFFFD}},                        // truncated at the end
      {"\xE2\x82x", {kFFFD, kFFFD, "x"}},                  // truncated before ASCII
      {"\xF4\x90\x80\x80", {kFFFD, kFFFD, kFFFD, kFFFD}},  // past U+10FFFF
      {"\x80\xBF", {kFFFD, kFFFD}},                        // stray continuations
      {std::string("a\0b", 3), {"a", std::string(1, '\0'), "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DrainStrs(Str(c.text)), c.chars) << "text of " << c.text.size() << " bytes";
    // The count must agree with the iterator on bad bytes too: "\xE2\x82x" is three bytes and
    // counts as 3, two replacements and the x.
    EXPECT_EQ(CountCodePoints(c.text), c.chars.size()) << c.text;
  }
}

TEST(IterTest, DecodeUtf8ReportsCodePointAndLength) {
  char32_t cp = 0;
  EXPECT_EQ(DecodeUtf8("\xC3\xA9", 0, &cp), 2u);
  EXPECT_EQ(cp, U'\u00E9');
  // The second argument is a byte offset, here past the x, and the result is the length of the
  // sequence, not the offset after it.
  EXPECT_EQ(DecodeUtf8("x\xF0\x9F\x99\x82", 1, &cp), 4u);
  EXPECT_EQ(cp, U'\U0001F642');
  EXPECT_EQ(DecodeUtf8("\xF4\x8F\xBF\xBF", 0, &cp), 4u);
  EXPECT_EQ(cp, U'\U0010FFFF');
  // A bad sequence reports length 1 with the replacement character, so a caller that advances by
  // the result looks at the very next byte afresh.
  EXPECT_EQ(DecodeUtf8("\xE0\x9F\x80", 0, &cp), 1u);  // overlong three-byte form
  EXPECT_EQ(cp, kReplacementChar);
}

TEST(IterTest, ListLoopSeesASnapshot) {
  Value list = List({Int(1), Int(2), Int(3)});
  Ref<IterObj> it;
  std::string err;
  ASSERT_TRUE(AsIter(list, &it, &err));
  int passes = 0;
  Value v;
  while (it->Next(&v)) {
    // A loop over the live list would never end, since each pass appends an item. With the
    // snapshot there are 3 passes, leaving 3 + 3 = 6 items.
    list.AsList()->Push(Int(99));
    passes++;
  }
  EXPECT_EQ(passes, 3);
  EXPECT_EQ(list.AsList()->Len(), 6u);
}

TEST(IterTest, ListElementsAreShared) {
  Value inner = List({});
  Value list = List({inner});
  Ref<IterObj> it;
  std::string err;
  ASSERT_TRUE(AsIter(list, &it, &err));
  Value v;
  ASSERT_TRUE(it->Next(&v));
  // The snapshot is shallow: the element is the same object, not a copy of it.
  EXPECT_EQ(v.Obj(), inner.Obj());
}

TEST(IterTest, MapLoopYieldsKeysInInsertionOrder) {
  Value m = NewMap();
  m.AsMap()->Set("z", Int(1));
  m.AsMap()->Set("a", Int(2));
  Ref<IterObj> it;
  std::string err;
  ASSERT_TRUE(AsIter(m, &it, &err));
  // Both changes come after AsIter, so neither shows: "later" is not visited and the deleted "a"
  // still is.
  m.AsMap()->Set("later", Int(3));
  m.AsMap()->Delete("a");
  std::vector<std::string> keys;
  for (const Value& k : Drain(it.get())) keys.emplace_back(k.S());
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a"}));
}

TEST(IterTest, IterValueIsItsOwnIterator) {
  Value iv = MakeIter(MakeRef<SliceIter>(std::vector<Value>{Int(1), Int(2), Int(3)}));
  Ref<IterObj> first, second;
  std::string err;
  ASSERT_TRUE(AsIter(iv, &first, &err));
  Value v;
  ASSERT_TRUE(first->Next(&v));
  EXPECT_EQ(v.I(), 1);
  ASSERT_TRUE(AsIter(iv, &second, &err));
  // Both loops hold one iterator and so one position, which is why the next value is 2 and not 1.
  EXPECT_EQ(first.get(), second.get());
  ASSERT_TRUE(second->Next(&v));
  EXPECT_EQ(v.I(), 2);  // the second loop continues where the first stopped
}

class NotAnIterator final : public Object {};

TEST(IterTest, IterValueWithoutNextIsInvalid) {
  // MakeIter takes the object as it is; the refusal comes only when AsIter looks for an iterator
  // inside.
  Value iv = MakeIter(MakeRef<NotAnIterator>());
  Ref<IterObj> it;
  std::string err;
  EXPECT_FALSE(AsIter(iv, &it, &err));
  EXPECT_EQ(err, "invalid iterator");
}

TEST(IterTest, OtherKindsCannotBeIterated) {
  // These names differ from those of type_of, which says "result", "func" and "type" where the
  // messages here say Result, builtin and TypeInfo.
  const std::vector<std::pair<Value, std::string>> cases = {
      {Int(5), "cannot iterate int"},
      {Value(), "cannot iterate null"},
      {Bool(true), "cannot iterate bool"},
      {Float(1.5), "cannot iterate float"},
      {Struct("Point", {{"x", Int(1)}}, {"x"}), "cannot iterate struct"},
      {Ok(Int(1)), "cannot iterate Result"},
      {Unit(), "cannot iterate unit"},
      {MakeBuiltin("f", 0, [](Args) { return Outcome(Value()); }), "cannot iterate builtin"},
      {TypeInfoValue(TypeInt()), "cannot iterate TypeInfo"},
      {Value::FromObject(Kind::Reserved, nullptr), "cannot iterate ?"},
  };
  for (const auto& [v, want] : cases) {
    Ref<IterObj> it;
    std::string err;
    EXPECT_FALSE(AsIter(v, &it, &err)) << want;
    EXPECT_EQ(err, want);
  }
}

TEST(IterTest, ExhaustedSliceIterStaysExhausted) {
  SliceIter it({Int(1)});
  Value v;
  ASSERT_TRUE(it.Next(&v));
  for (int i = 0; i < 3; i++) {
    // The 42 shows that a Next that returns false leaves its output alone.
    Value untouched = Int(42);
    EXPECT_FALSE(it.Next(&untouched));
    EXPECT_EQ(untouched.I(), 42);
  }
}

TEST(IterTest, SliceIterSharedBetweenThreadsGivesEachItemOnce) {
  const int n = 20000;
  std::vector<Value> items;
  for (int i = 0; i < n; i++) items.push_back(Str("item " + std::to_string(i)));
  auto it = MakeRef<SliceIter>(std::move(items));
  std::vector<std::thread> threads;
  // Atomics can be neither copied nor moved, so the vector gets its full size at once instead of
  // growing.
  std::vector<std::atomic<int>> seen(n);
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      Value v;
      while (it->Next(&v)) {
        // Text of another form leaves i at -1, which is reported below instead of being used as an
        // index.
        int i = -1;
        if (v.IsStr() && v.S().substr(0, 5) == "item ") i = std::stoi(std::string(v.S().substr(5)));
        if (i < 0 || i >= n) {
          ADD_FAILURE() << "bad element";
          continue;
        }
        seen[i]++;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < n; i++) EXPECT_EQ(seen[i].load(), 1) << i;
  Value v;
  EXPECT_FALSE(it->Next(&v));
}

TEST(IterTest, SliceIterDroppedPartWayFreesTheRest) {
  // The raw pointer is good only while keep holds the iterator, so it must not be used after keep
  // is reset.
  SliceIter* it = new SliceIter({Str("a"), Str("b"), Str("c")});
  Value keep = MakeIter(Ref<Object>(it));
  Value v;
  ASSERT_TRUE(it->Next(&v));
  EXPECT_EQ(v.S(), "a");
  keep = Value();  // the leak checker sees "b" and "c" freed
  EXPECT_EQ(v.S(), "a");
}

TEST(IterTest, ChanIterReceivesUntilClosedAndDrained) {
  auto q = std::make_shared<ValueQueue>();
  auto it = MakeRef<ChanIter>(q);
  std::thread producer([q] {
    for (int i = 0; i < 100; i++) q->Push(Int(i));
    q->Close();
    q->Push(Int(1000));  // too late: dropped
  });
  // Drain runs while the producer is still pushing, and it ends only because the queue gets
  // closed.
  std::vector<Value> got = Drain(it.get());
  producer.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; i++) EXPECT_EQ(got[i].I(), i);
  Value v;
  // After the join the late push has surely run, so a false here means 1000 was dropped and not
  // merely slow to arrive.
  EXPECT_FALSE(it->Next(&v));

  Value iv = MakeIter(it);
  Ref<IterObj> same;
  std::string err;
  ASSERT_TRUE(AsIter(iv, &same, &err));
  EXPECT_EQ(same.get(), it.get());
}

}  // namespace
}  // namespace vorn::runtime
