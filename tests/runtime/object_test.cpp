// The small-object blocks: every size class hands out distinct blocks of the size asked
// for, blocks freed by another thread or left behind by a thread that ended are reused
// safely, and structs keep their values through every move between inline and heap slots.
// The objects' lock: readers share it, writers have it alone.
#include "runtime/object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/value.h"

namespace vorn::runtime {
namespace {

struct Block {
  unsigned char* p;
  size_t bytes;
  unsigned char fill;
};

void FillAll(std::vector<Block>& blocks) {
  for (Block& b : blocks) std::memset(b.p, b.fill, b.bytes);
}

// Every byte of every live block still holds what was written there: no two overlap.
void ExpectIntact(const std::vector<Block>& blocks) {
  for (const Block& b : blocks) {
    for (size_t i = 0; i < b.bytes; ++i) {
      ASSERT_EQ(b.p[i], b.fill) << "block of " << b.bytes << " bytes, byte " << i;
    }
  }
}

std::vector<Block> AllocEverySize(int rounds) {
  std::vector<Block> blocks;
  for (int r = 0; r < rounds; ++r) {
    for (size_t bytes = 1; bytes <= kMaxSmallBlock; ++bytes) {
      blocks.push_back({static_cast<unsigned char*>(AllocSmall(bytes)), bytes,
                        static_cast<unsigned char>(blocks.size() * 7 + 1)});
    }
  }
  return blocks;
}

void FreeAll(const std::vector<Block>& blocks) {
  for (const Block& b : blocks) FreeSmall(b.p, b.bytes);
}

TEST(SmallBlocksTest, EverySizeGetsItsOwnBytes) {
  std::vector<Block> blocks = AllocEverySize(3);
  FillAll(blocks);
  ExpectIntact(blocks);
  // Half freed and taken again: the new blocks must not overlap the ones still live.
  std::vector<Block> kept, freed;
  for (size_t i = 0; i < blocks.size(); ++i) (i % 2 == 0 ? kept : freed).push_back(blocks[i]);
  FreeAll(freed);
  std::vector<Block> again = AllocEverySize(1);
  FillAll(again);
  ExpectIntact(kept);
  ExpectIntact(again);
  FreeAll(kept);
  FreeAll(again);
}

TEST(SmallBlocksTest, BlocksFreedOnOtherThreadsAndLeftByEndedThreads) {
  // Made here, freed on another thread, more than one thread keeps of a class.
  std::vector<Block> made;
  for (int i = 0; i < 10000; ++i) {
    made.push_back(
        {static_cast<unsigned char*>(AllocSmall(48)), 48, static_cast<unsigned char>(i % 251)});
  }
  FillAll(made);
  std::thread([&made] { FreeAll(made); }).join();

  // A thread that ends holding free blocks and live ones it hands over.
  std::vector<Block> handed;
  std::thread([&handed] {
    FreeAll(AllocEverySize(2));
    handed = AllocEverySize(1);
  }).join();
  FillAll(handed);

  std::vector<Block> mine = AllocEverySize(4);
  FillAll(mine);
  ExpectIntact(handed);
  ExpectIntact(mine);
  FreeAll(handed);
  FreeAll(mine);
}

TEST(SmallBlocksTest, ObjectsMadeOnOneThreadDieOnAnother) {
  std::vector<Value> values;
  for (int i = 0; i < 5000; ++i) {
    values.push_back(List({Int(i), Str("item " + std::to_string(i))}));
  }
  std::thread([v = std::move(values)]() mutable { v.clear(); }).join();
  Value again = List({Str("after")});
  EXPECT_EQ(again.String(), "[after]");
}

TEST(StructValuesTest, FieldsSurviveGrowingAndReplacingTheLayout) {
  for (int made : {0, 1, 2, 9}) {
    std::vector<std::pair<std::string, Value>> fields;
    for (int i = 0; i < made; ++i) fields.emplace_back("f" + std::to_string(i), Int(i));
    Value s = Struct("T", fields, {});
    StructObj* obj = s.AsStruct();
    // Added fields move the values to a heap block, which grows again past its room.
    for (int i = made; i < made + 12; ++i)
      obj->Set("f" + std::to_string(i), Str(std::to_string(i)));
    for (int i = 0; i < made + 12; ++i) {
      Value v;
      ASSERT_TRUE(obj->Get("f" + std::to_string(i), &v)) << made << " " << i;
      EXPECT_EQ(v.String(), std::to_string(i)) << made << " " << i;
    }
    EXPECT_EQ(obj->FieldCount(), static_cast<size_t>(made + 12));
    Value copy = DeepCopy(s);
    Value v;
    ASSERT_TRUE(copy.AsStruct()->Get("f" + std::to_string(made + 11), &v));
    EXPECT_EQ(v.String(), std::to_string(made + 11));
  }
}

// A second reader enters while the first holds the lock (a lock that let one holder in
// would never end this test), and a writer waits until both have left.
TEST(SpinLockTest, ReadersShareItAndAWriterWaitsForThem) {
  SpinLock mu;
  mu.lock_shared();
  bool secondReaderIn = false;
  std::thread reader([&] {
    std::shared_lock<SpinLock> g(mu);
    secondReaderIn = true;
  });
  reader.join();
  EXPECT_TRUE(secondReaderIn);
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    std::lock_guard<SpinLock> g(mu);
    wrote.store(true);
  });
  // Time for a writer that did not wait to get in.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(wrote.load());
  mu.unlock_shared();
  writer.join();
  EXPECT_TRUE(wrote.load());
}

// Writers keep two fields equal while readers keep coming: a reader never finds them
// apart or going back, writers exclude each other (no increment is lost), and the
// stream of readers does not starve the writers (or this test would not end).
TEST(SpinLockTest, ReadersNeverSeeAWriteHalfDone) {
  SpinLock mu;
  int64_t a = 0;  // guarded by mu
  int64_t b = 0;  // guarded by mu
  constexpr int64_t kWrites = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&] {
      int64_t last = 0;
      while (!done.load(std::memory_order_relaxed)) {
        std::shared_lock<SpinLock> g(mu);
        if (a != b || a < last) torn.fetch_add(1);
        last = a;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      for (int64_t i = 0; i < kWrites; ++i) {
        std::lock_guard<SpinLock> g(mu);
        a = a + 1;
        b = b + 1;
      }
    });
  }
  for (std::thread& w : writers) w.join();
  done.store(true);
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(a, 2 * kWrites);
  EXPECT_EQ(b, 2 * kWrites);
}

}  // namespace
}  // namespace vorn::runtime
