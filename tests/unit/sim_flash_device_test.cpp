// The simulated SPI flash: NOR rules, the read-only decode windows, the ROM page register that
// picks what the window below 4 GiB shows, worn blocks and the state kept between runs.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/tarmo.h"
#include "sim/boards/default_image.h"
#include "sim/core/state_files.h"
#include "sim/devices/fch_spi.h"
#include "sim/devices/spi_flash.h"
#include "tests/support/board_fixture.h"
#include "tests/support/flashsim_files.h"

namespace {

using testing_support::ScopedBoard;

struct ProgramCase {
  uint8_t before;
  uint8_t written;
  uint8_t after;
};

TEST(SimulatedFlash, AProgramOnlyClearsBits) {
  const ProgramCase cases[] = {
      {0xFF, 0x5A, 0x5A},  // erased byte takes the value
      {0x0F, 0xF0, 0x00},  // no bit comes back to 1
      {0x00, 0xFF, 0x00},  // writing ones changes nothing
      {0xA5, 0xA5, 0xA5}, {0xF3, 0x3F, 0x33},
  };
  ScopedBoard board;
  sim::SpiFlash& flash = board->get<sim::SpiFlash>();
  for (const ProgramCase& c : cases) {
    ASSERT_TRUE(flash.erase(0x100000, 0x1000));
    ASSERT_TRUE(flash.program(0x100010, std::vector<uint8_t>{c.before}));
    ASSERT_TRUE(flash.program(0x100010, std::vector<uint8_t>{c.written}));
    EXPECT_EQ(flash.contents()[0x100010], c.after)
        << std::hex << "before " << int(c.before) << " written " << int(c.written);
  }
}

TEST(SimulatedFlash, EraseTakesOnlyWholeBlocksInsideTheFlash) {
  struct EraseCase {
    uint32_t offset;
    uint32_t length;
    bool taken;
  };
  const EraseCase cases[] = {
      {0x0, 0x1000, true},         {0x1BE0000, 0x20000, true},
      {0x1FFF000, 0x1000, true},   {0x0, 0x2000000, true},
      {0x800, 0x1000, false},      // not block-aligned
      {0x1000, 0x800, false},      // partial block
      {0x1FFF000, 0x2000, false},  // runs past the end
      {0x2000000, 0x1000, false},  {0x1000, 0, false},
      {0xFFFFF000, 0x2000, false},  // wraps around
  };
  for (const EraseCase& c : cases) {
    ScopedBoard board;
    sim::SpiFlash& flash = board->get<sim::SpiFlash>();
    const std::vector<uint8_t> before(flash.contents().begin(), flash.contents().end());
    EXPECT_EQ(flash.erase(c.offset, c.length), c.taken) << std::hex << c.offset << "+" << c.length;
    if (c.taken) {
      for (uint32_t i = 0; i < c.length; i += 0x1000) {
        ASSERT_EQ(flash.contents()[c.offset + i], 0xFF);
      }
      EXPECT_EQ(board->counters().flashErases, 1u);
    } else {
      EXPECT_TRUE(std::equal(before.begin(), before.end(), flash.contents().begin()));
      EXPECT_EQ(board->counters().flashErases, 0u);
    }
  }
}

TEST(SimulatedFlash, ProgramsPastTheEndAreRefused) {
  ScopedBoard board;
  sim::SpiFlash& flash = board->get<sim::SpiFlash>();
  const std::vector<uint8_t> two{0, 0};
  EXPECT_FALSE(flash.program(0x1FFFFFF, two));
  EXPECT_FALSE(flash.program(0x2000000, two));
  EXPECT_FALSE(flash.program(0x100, {}));
  EXPECT_TRUE(flash.program(0x1FFFFFE, two));
  EXPECT_EQ(board->counters().flashWrites, 1u);
}

TEST(SimulatedFlash, TheFullWindowShowsTheFlashAndFollowsIt) {
  ScopedBoard board;
  sim::SpiFlash& flash = board->get<sim::SpiFlash>();
  // Above 4 GiB: out of a 32-bit driver's reach, so through the board's own map.
  uint64_t handle = 0;
  const uint8_t* window = board->memory().map(0xFD00000000, 0x2000000, &handle);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(std::memcmp(window, flash.contents().data(), 0x2000000), 0);
  ASSERT_TRUE(flash.erase(0x1B80000, 0x1000));
  EXPECT_EQ(window[0x1B80028], 0xFF);
  ASSERT_TRUE(flash.program(0x1B80028, std::vector<uint8_t>{'_', 'F', 'V', 'H'}));
  EXPECT_EQ(std::memcmp(window + 0x1B80028, "_FVH", 4), 0);
  board->memory().unmap(handle, window);
}

TEST(SimulatedFlashDeathTest, AWriteThroughADecodeWindowFaults) {
  for (const uint64_t address : {uint64_t{0xFD00000000}, uint64_t{0xFF000000}}) {
    EXPECT_DEATH(
        {
          ScopedBoard board;
          uint64_t handle = 0;
          uint8_t* window = board->memory().map(address, 0x1000, &handle);
          if (window != nullptr) window[0x10] = 0;
          std::exit(window == nullptr ? 2 : 0);  // not reached when the write faults
        },
        "")
        << std::hex << address;
  }
}

// Writes the ROM page register through a mapping of the controller, as a driver user does.
void writeRomPage(uint8_t value) {
  tarmo::Handle handle = 0;
  uint8_t* spi = MapPhysToLin(0xFEC10000, 0x100, &handle);
  ASSERT_NE(spi, nullptr);
  spi[0x5C] = value;
  UnmapPhysicalMemory(handle, spi);
}

TEST(SimulatedFlash, TheRomPageRegisterPicksWhatTheTopWindowShows) {
  struct PageCase {
    uint8_t value;
    uint32_t flashOffset;  // what window offset 0 shows
  };
  // Only bit 0 of the register counts.
  const PageCase cases[] = {{0, 0}, {1, 0x1000000}, {2, 0}, {3, 0x1000000}, {0x80, 0}};
  ScopedBoard board;
  const auto flash = board->get<sim::SpiFlash>().contents();
  tarmo::Handle handle = 0;
  // One mapping made before any switch: it must follow the decode.
  const uint8_t* window = MapPhysToLin(0xFF000000, 0x1000000, &handle);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(std::memcmp(window, flash.data() + 0x1000000, 0x1000000), 0) << "reset page";
  for (const PageCase& c : cases) {
    writeRomPage(c.value);
    EXPECT_EQ(board->get<sim::FchSpiController>().romPage(), c.value);
    EXPECT_EQ(std::memcmp(window, flash.data() + c.flashOffset, 0x1000000), 0)
        << "register " << int(c.value);
  }
  UnmapPhysicalMemory(handle, const_cast<uint8_t*>(window));
}

TEST(SimulatedFlash, AWindowMappedWhileTheControllerIsStillMappedShowsTheNewPage) {
  ScopedBoard board;
  const auto flash = board->get<sim::SpiFlash>().contents();
  tarmo::Handle spiHandle = 0, windowHandle = 0;
  uint8_t* spi = MapPhysToLin(0xFEC10000, 0x100, &spiHandle);
  ASSERT_NE(spi, nullptr);
  spi[0x5C] = 0;
  const uint8_t* window = MapPhysToLin(0xFF000000, 0x1000, &windowHandle);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(std::memcmp(window, flash.data(), 0x1000), 0);
  UnmapPhysicalMemory(windowHandle, const_cast<uint8_t*>(window));
  UnmapPhysicalMemory(spiHandle, spi);
}

TEST(SimulatedFlash, ABoardCanStartOnTheLowerPage) {
  ScopedBoard board(nlohmann::json{{"flash", {{"romPage", 0}}}});
  const auto flash = board->get<sim::SpiFlash>().contents();
  EXPECT_EQ(std::memcmp(board->memory().pointer(0xFF000000, 0x1000), flash.data(), 0x1000), 0);
}

TEST(SimulatedFlash, AStuckBlockIgnoresProgramsButNotErases) {
  ScopedBoard board(nlohmann::json{{"flash", {{"stuckBlocks", {"0x1001000"}}}}});
  sim::SpiFlash& flash = board->get<sim::SpiFlash>();
  ASSERT_TRUE(flash.erase(0x1000000, 0x3000));
  const std::vector<uint8_t> zeros(0x3000, 0);
  ASSERT_TRUE(flash.program(0x1000000, zeros));
  EXPECT_EQ(flash.contents()[0x1000FFF], 0x00);
  EXPECT_EQ(flash.contents()[0x1001000], 0xFF);
  EXPECT_EQ(flash.contents()[0x1001FFF], 0xFF);
  EXPECT_EQ(flash.contents()[0x1002000], 0x00);
}

// Against a byte-at-a-time model: spans that start and end off any word, cross blocks, and
// touch a worn block at either end or in the middle.
TEST(SimulatedFlash, AProgramOfAnySpanMatchesTheByteRule) {
  struct SpanCase {
    uint32_t offset;
    uint32_t length;
  };
  const SpanCase cases[] = {
      {0x1000000, 1},      {0x1000003, 5},      {0x1000007, 9}, {0x1000FFD, 6},
      {0x1000FF9, 0x1010}, {0x1000001, 0x2FFE}, {0x1001FFF, 2}, {0x1002000, 0x1000},
      {0x1002FFF, 1},      {0x1000005, 0x3FF7}, {0x1FFFFF9, 7},
  };
  constexpr uint32_t kBase = 0x1000000;
  constexpr uint32_t kArea = 0x4000;
  ScopedBoard board(nlohmann::json{{"flash", {{"stuckBlocks", {"0x1001000", "0x1FFF000"}}}}});
  sim::SpiFlash& flash = board->get<sim::SpiFlash>();
  auto stuck = [](uint32_t at) { return at / 0x1000 == 0x1001 || at / 0x1000 == 0x1FFF; };
  for (const SpanCase& c : cases) {
    ASSERT_TRUE(flash.erase(kBase, kArea));
    ASSERT_TRUE(flash.erase(0x1FFF000, 0x1000));
    // Earlier contents with bits cleared, so the AND shows where a byte went.
    const std::vector<uint8_t> pattern(kArea, 0x5F);
    ASSERT_TRUE(flash.program(kBase, pattern));
    std::vector<uint8_t> data(c.length);
    for (uint32_t i = 0; i < c.length; ++i) data[i] = static_cast<uint8_t>(0xA3 ^ (i * 37));
    std::vector<uint8_t> expected(flash.contents().begin(), flash.contents().end());
    for (uint32_t i = 0; i < c.length; ++i) {
      if (!stuck(c.offset + i)) expected[c.offset + i] &= data[i];
    }
    ASSERT_TRUE(flash.program(c.offset, data));
    const auto now = flash.contents();
    for (uint32_t at : {kBase, 0x1FFF000u}) {
      const uint32_t size = at == kBase ? kArea : 0x1000;
      EXPECT_EQ(std::memcmp(now.data() + at, expected.data() + at, size), 0)
          << std::hex << c.offset << "+" << c.length << " around " << at;
    }
  }
}
class FlashState : public ::testing::Test {
 protected:
  testing_support::TempDir files_;
  const std::filesystem::path& dir_ = files_.dir();
};

TEST_F(FlashState, TheFlashComesBackInTheNextRun) {
  {
    ScopedBoard board;
    sim::SpiFlash& flash = board->get<sim::SpiFlash>();
    ASSERT_TRUE(flash.erase(0x1B80000, 0x1000));
    board->saveState(dir_.string());
  }
  auto reopened = sim::openBoard("", dir_.string());
  EXPECT_EQ(reopened->get<sim::SpiFlash>().contents()[0x1B80028], 0xFF);
  auto fresh = sim::openBoard("", "");
  EXPECT_EQ(fresh->get<sim::SpiFlash>().contents()[0x1B80028], '_');
}

TEST_F(FlashState, TheRomPageComesBackAndTheWindowShowsItsPage) {
  {
    ScopedBoard board;
    writeRomPage(0);
    board->saveState(dir_.string());
  }
  auto board = sim::openBoard("", dir_.string());
  EXPECT_EQ(board->get<sim::FchSpiController>().romPage(), 0);
  const auto flash = board->get<sim::SpiFlash>().contents();
  EXPECT_EQ(std::memcmp(board->memory().pointer(0xFF000000, 0x1000), flash.data(), 0x1000), 0);
}

TEST_F(FlashState, AShortStateFileIsRefusedNotReplaced) {
  std::ofstream(dir_ / "flash.bin", std::ios::binary) << std::string(0x1000, '\0');
  EXPECT_THROW(sim::openBoard("", dir_.string()), sim::StateError);
  EXPECT_EQ(std::filesystem::file_size(dir_ / "flash.bin"), 0x1000u);
}

// A host that opens the board with its flash made on first use sees the same flash as one that
// has it made at once, through every way in: a driver mapping, a flash command, a state save.
TEST_F(FlashState, AFlashMadeOnFirstUseHoldsWhatAReadyOneHolds) {
  const std::string saved = (dir_ / "saved").string();
  {
    ScopedBoard board;
    ASSERT_TRUE(board->get<sim::SpiFlash>().erase(0x1B80000, 0x1000));
    board->saveState(saved);
  }
  const auto& factory = sim::image::defaultImage();
  struct Case {
    const char* what;
    std::string state;
    uint8_t at1B80028;  // '_' from the board's image, 0xFF from the saved state
  };
  for (const Case& c : {Case{"the board's image", "", '_'}, Case{"a saved state", saved, 0xFF}}) {
    SCOPED_TRACE(c.what);
    {
      ScopedBoard board(ScopedBoard::Adopt{},
                        sim::openBoard("", c.state, sim::FlashContents::OnFirstUse));
      tarmo::Handle handle = 0;
      const uint8_t* window = MapPhysToLin(0xFF000000, 0x1000000, &handle);
      ASSERT_NE(window, nullptr);
      EXPECT_EQ(std::memcmp(window, factory.data() + 0x1000000, 0x100000), 0);
      EXPECT_EQ(window[0xB80028], c.at1B80028);
      UnmapPhysicalMemory(handle, const_cast<uint8_t*>(window));
    }
    {
      // A program works on the made contents, not on the blank storage below them.
      auto board = sim::openBoard("", c.state, sim::FlashContents::OnFirstUse);
      sim::SpiFlash& flash = board->get<sim::SpiFlash>();
      ASSERT_TRUE(flash.program(0x1300000, std::vector<uint8_t>{0xFF, 0x00}));
      EXPECT_EQ(flash.contents()[0x1300000], factory[0x1300000]);
      EXPECT_EQ(flash.contents()[0x1300001], 0x00);
      EXPECT_EQ(flash.contents()[0x1B80028], c.at1B80028);
    }
    {
      // Never touched, then saved elsewhere: the new state holds the whole flash, not blanks.
      const std::string copy = (dir_ / "copy").string();
      std::filesystem::remove_all(copy);
      sim::openBoard("", c.state, sim::FlashContents::OnFirstUse)->saveState(copy);
      auto again = sim::openBoard("", copy);
      const auto flash = again->get<sim::SpiFlash>().contents();
      EXPECT_EQ(std::memcmp(flash.data(), factory.data(), 0x1B80000), 0);
      EXPECT_EQ(flash[0x1B80028], c.at1B80028);
    }
  }
  // Saved back where it came from without a touch, the state still holds the erased block.
  sim::openBoard("", saved, sim::FlashContents::OnFirstUse)->saveState(saved);
  EXPECT_EQ(sim::openBoard("", saved)->get<sim::SpiFlash>().contents()[0x1B80028], 0xFF);
}

}  // namespace
