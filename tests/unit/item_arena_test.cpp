// The item arena hands out blocks in request order and never takes them back.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "item/arena.h"

namespace {

using quellan::ItemArena;

class Arena : public ::testing::Test {
 protected:
  std::unique_ptr<ItemArena> arena_ = std::make_unique<ItemArena>();
};

TEST_F(Arena, BlocksFollowEachOtherAlignedAndApart) {
  auto* a = static_cast<uint8_t*>(arena_->allocate(13));
  auto* b = static_cast<uint8_t*>(arena_->allocate(40));
  auto* c = static_cast<uint8_t*>(arena_->allocate(1));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % ItemArena::kAlignment, 0u);
  EXPECT_EQ(b, a + 16);
  EXPECT_EQ(c, b + 40);
  EXPECT_EQ(arena_->fillMark(), 57u);
  // Blocks are the arena's own memory: writing one leaves the others alone.
  for (int i = 0; i < 40; ++i) b[i] = 0xEE;
  EXPECT_EQ(a[12], 0);
  EXPECT_EQ(c[0], 0);
}

TEST_F(Arena, TheWholeRegionCanBeHandedOut) {
  EXPECT_NE(arena_->allocate(ItemArena::kSize - 8), nullptr);
  EXPECT_NE(arena_->allocate(8), nullptr);
  EXPECT_EQ(arena_->fillMark(), ItemArena::kSize);
  EXPECT_EQ(arena_->allocate(1), nullptr);
}

TEST_F(Arena, ExhaustionIsPermanent) {
  ASSERT_NE(arena_->allocate(ItemArena::kSize - 16), nullptr);
  EXPECT_EQ(arena_->allocate(17), nullptr);
  EXPECT_EQ(arena_->fillMark(), ItemArena::kSize + 1);  // the mark stays advanced
  // Requests that would have fit before the failure fail now.
  EXPECT_EQ(arena_->allocate(8), nullptr);
  EXPECT_EQ(arena_->allocate(0), nullptr);
}

TEST_F(Arena, HugeRequestsCannotWrapTheMarkBackIntoRange) {
  ASSERT_NE(arena_->allocate(64), nullptr);
  EXPECT_EQ(arena_->allocate(0xFFFFFFF0u), nullptr);
  EXPECT_GT(arena_->fillMark(), ItemArena::kSize);
  EXPECT_EQ(arena_->allocate(0xFFFFFFFFu), nullptr);
  EXPECT_EQ(arena_->allocate(1), nullptr);
  EXPECT_GT(arena_->fillMark(), ItemArena::kSize);
}

}  // namespace
