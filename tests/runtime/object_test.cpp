// The small-object blocks: every size class hands out distinct blocks of the size asked
// for, blocks freed by another thread or left behind by a thread that ended are reused
// safely, and structs keep their values through every move between inline and heap slots.
#include "runtime/object.h"

#include <gtest/gtest.h>

#include <cstring>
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

}  // namespace
}  // namespace vorn::runtime
