// The plug-in's variables live in the flash's NVRAM: loading it and getting an item make that
// region of the flash and no other.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "deliverables/group_chains.h"
#include "item/chain.h"
#include "sim/boards/board_file.h"
#include "sim/boards/default_image.h"
#include "sim/devices/spi_flash.h"
#include "tests/support/board_fixture.h"

namespace {

using namespace quellan;
using testing_support::ScopedBoard;

// Walks the plug-in's group chains on a board whose flash contents are made on first use, then
// gets one item and checks which flash regions came into being. The callback has no context
// argument, so it reaches the test's list through this pointer, which must be set before the walk.
std::vector<std::array<void*, 3>>* collecting = nullptr;

uint32_t VIMBEL_CALL Collect(DescribeEntry describe, GetEntry get, SetEntry set) {
  collecting->push_back({reinterpret_cast<void*>(describe), reinterpret_cast<void*>(get),
                         reinterpret_cast<void*>(set)});
  return 1;
}

TEST(PluginFlashUse, ALoadAndAGetMakeOnlyNvram) {
  ScopedBoard board(ScopedBoard::Adopt{}, sim::openBoard("", "", sim::FlashContents::OnFirstUse));
  auto state = std::make_unique<PluginState>();
  std::vector<std::array<void*, 3>> entries;
  collecting = &entries;
  WalkGroupChains(*state, &Collect, kGroupChains);
  collecting = nullptr;
  const std::vector<uint32_t> nvram{sim::image::region("NVRAM").offset};
  // Checked before the get as well, so a failure shows whether the load or the get touched another
  // region.
  EXPECT_EQ(board->get<sim::SpiFlash>().madeRegions(), nvram);

  bool got = false;
  for (const auto& e : entries) {
    ItemDescriptor d{};
    reinterpret_cast<DescribeEntry>(e[0])(&d);
    // The collected entries carry no id; only describing an item reveals it.
    if (d.id != 0x00060001) continue;
    ItemStatus record{};
    reinterpret_cast<GetEntry>(e[1])(&record);
    got = true;
  }
  EXPECT_TRUE(got) << "00060001 is not registered";
  EXPECT_EQ(board->get<sim::SpiFlash>().madeRegions(), nvram);
  // Cleared while the local state still exists, so no active pointer outlives it.
  SetActivePlugin(nullptr);
}

}  // namespace
