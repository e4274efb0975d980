// The simulated board's own rules, on which every other test relies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/os.h"
#include "platform/tarmo.h"
#include "sim/core/host.h"
#include "tests/support/board_fixture.h"

namespace {

using testing_support::ScopedBoard;

// The second mapping starts 8 bytes into the first, so a[8] and b[0] are both the byte at
// 0x7A000008. Overlapping ranges still count as two open mappings, and each is released with its
// own handle and pointer.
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
  // The range starts below 1 MiB but its last byte would be 0x100007, so part of it has no memory
  // behind it. A map is refused whole and is not shortened to the part that exists.
  EXPECT_EQ(MapPhysToLin(0x0FFFF8, 16, &handle), nullptr);   // runs past the end
  EXPECT_EQ(MapPhysToLin(0x7A000000, 0, &handle), nullptr);  // empty
  // A refused map must not leave an entry behind, since the caller got no pointer to release it
  // with.
  testing_support::ExpectNoOpenMappings(*board);
}

TEST(SimulatedMemory, TheNthMapFailsWhenAsked) {
  // The count starts at 1 and takes in successful maps: the first call passes, the second fails
  // and the third passes again, so the fault strikes once and does not stay.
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
  // The second range may begin no earlier than the end of the first, otherwise the two allocations
  // would share bytes.
  EXPECT_GE(b, a + 0x20000);
  EXPECT_EQ(AllocatePhysMemory(16, &h3), 0u);  // the injected failure
  FreePhysMemory(h1);
  // The freed 0x20000 bytes at a are free again, and the smaller request is placed at their start.
  // That leaves two open allocations, b and this one; the failed call added none.
  EXPECT_EQ(AllocatePhysMemory(0x1000, &h3), a);
  EXPECT_EQ(board->memory().openAllocations().size(), 2u);
}

// The sections of boards that are gone are handed to later boards: each must read as a new one.
TEST(SharedSection, ASectionHandedOutAgainReadsAsZeros) {
  constexpr size_t kFlash = 0x2000000, kSmall = 0x20000;
  struct Case {
    const char* what;
    size_t size;
    size_t at;  // written from here
    size_t length;
  };
  // The order of the cases matters, because sections given back in one round can be handed out in
  // the next. The last row asks for the flash size again after a round with the smaller size.
  const Case cases[] = {
      {"every byte", kFlash, 0, kFlash},
      {"a page in the middle, holes around it", kFlash, 0x1000000, 0x1000},
      {"the last byte", kFlash, kFlash - 1, 1},
      {"nothing", kFlash, 0, 0},
      {"a smaller section", kSmall, 0x100, 0x10000},
      {"the flash after the smaller one", kFlash, 0x123, 0x4567},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The inner scope ends this section's life before the next ones are made, so that its
      // written bytes are up for reuse when they ask for the same size.
      sim::host::SharedSection used(c.size);
      uint8_t* view = used.map(0, c.size, true);
      std::memset(view + c.at, 0xA5, c.length);
      used.unmap(view, c.size);
    }
    // Three at once: more than are kept, so some are new ones.
    std::vector<std::unique_ptr<sim::host::SharedSection>> next;
    for (int i = 0; i < 3; ++i) {
      next.push_back(std::make_unique<sim::host::SharedSection>(c.size));
      const uint8_t* view = next.back()->map(0, c.size, false);
      EXPECT_TRUE(std::all_of(view, view + c.size, [](uint8_t b) { return b == 0; })) << i;
      next.back()->unmap(const_cast<uint8_t*>(view), c.size);
    }
    // Written in turn, each through its own view: no two share their bytes.
    std::vector<uint8_t*> views;
    for (size_t i = 0; i < next.size(); ++i) {
      views.push_back(next[i]->map(0, c.size, true));
      // The views stay open together and get the marks 1, 2 and 3 in their last byte. If two
      // sections shared memory, the later mark would overwrite the earlier one and the loop below
      // would find it.
      views.back()[c.size - 1] = static_cast<uint8_t>(i + 1);
    }
    for (size_t i = 0; i < next.size(); ++i) {
      EXPECT_EQ(views[i][c.size - 1], i + 1);
      next[i]->unmap(views[i], c.size);
    }
  }
}

TEST(SimulatedBoard, SleepAdvancesOnlyVirtualTime) {
  ScopedBoard board;
  // Ten thousand sleeps of 1 ms must add up to exactly 10000 ms on the board's clock, with one log
  // entry for each call and none merged.
  for (int i = 0; i < 10000; ++i) os::Sleep(1);
  EXPECT_EQ(board->nowMs(), 10000u);
  EXPECT_EQ(board->log().count("Sleep"), 10000u);
}

}  // namespace
