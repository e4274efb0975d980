// The simulated board's own rules, on which every other test relies.
#include <gtest/gtest.h>

#include "platform/os.h"
#include "platform/tarmo.h"
#include "tests/support/board_fixture.h"

namespace {

using testing_support::ScopedBoard;

TEST(SimulatedMemory, MappingsReachTheSameBytesAndAreReleased) {
  ScopedBoard board;
  tarmo::Handle first = 0, second = 0;
  uint8_t* a = MapPhysToLin(0x7A000000, 16, &first);
  uint8_t* b = MapPhysToLin(0x7A000008, 8, &second);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  a[8] = 0x5A;
  EXPECT_EQ(b[0], 0x5A);
  EXPECT_EQ(board->memory().openMappings().size(), 2u);
  UnmapPhysicalMemory(first, a);
  UnmapPhysicalMemory(second, b);
  testing_support::ExpectNoOpenMappings(*board);
}

TEST(SimulatedMemory, RangesOutsideOneRegionDoNotMap) {
  ScopedBoard board;
  tarmo::Handle handle = 0;
  EXPECT_EQ(MapPhysToLin(0x200000, 16, &handle), nullptr);   // no memory there
  EXPECT_EQ(MapPhysToLin(0x0FFFF8, 16, &handle), nullptr);   // runs past the end
  EXPECT_EQ(MapPhysToLin(0x7A000000, 0, &handle), nullptr);  // empty
  testing_support::ExpectNoOpenMappings(*board);
}

TEST(SimulatedMemory, TheNthMapFailsWhenAsked) {
  ScopedBoard board(nlohmann::json{{"faults", {{"failMapAt", 2}}}});
  tarmo::Handle handle = 0;
  uint8_t* first = MapPhysToLin(0x1000, 4, &handle);
  EXPECT_NE(first, nullptr);
  UnmapPhysicalMemory(handle, first);
  EXPECT_EQ(MapPhysToLin(0x1000, 4, &handle), nullptr);
  uint8_t* third = MapPhysToLin(0x1000, 4, &handle);
  EXPECT_NE(third, nullptr);
  UnmapPhysicalMemory(handle, third);
}

TEST(SimulatedMemory, AllocationsAreDistinctAndReusedAfterFree) {
  ScopedBoard board(nlohmann::json{{"faults", {{"failAllocationAt", 3}}}});
  tarmo::Handle h1 = 0, h2 = 0, h3 = 0;
  const tarmo::PhysAddr a = AllocatePhysMemory(0x20000, &h1);
  const tarmo::PhysAddr b = AllocatePhysMemory(17, &h2);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_GE(b, a + 0x20000);
  EXPECT_EQ(AllocatePhysMemory(16, &h3), 0u);  // the injected failure
  FreePhysMemory(h1);
  EXPECT_EQ(AllocatePhysMemory(0x1000, &h3), a);
  EXPECT_EQ(board->memory().openAllocations().size(), 2u);
}

TEST(SimulatedBoard, SleepAdvancesOnlyVirtualTime) {
  ScopedBoard board;
  for (int i = 0; i < 10000; ++i) os::Sleep(1);
  EXPECT_EQ(board->nowMs(), 10000u);
  EXPECT_EQ(board->log().count("Sleep"), 10000u);
}

}  // namespace
