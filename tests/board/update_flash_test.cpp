// Flash access on the simulated board: the windows and buffers, the five flash commands with
// their progress records, and reading the installed image back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sim/devices/cmos.h"
#include "sim/devices/fch_spi.h"
#include "sim/devices/post_code.h"
#include "sim/devices/spi_flash.h"
#include "sim/firmware/flash_service.h"
#include "tests/support/update_harness.h"

namespace {

using namespace update;
using update_testing::ProgressRecorder;
using update_testing::UpdateHarness;

// The published record holds the physical address of the data buffer at +8 and that of the command
// block at +12, both as 32-bit values; the tests read them back from here.
constexpr sim::PhysAddr kQflzRecord = 0x7A200000;

size_t countOps(sim::Board& board, const char* op) {
  return board.log().count(op);
}

// Returns a copy of what the simulated firmware carried out, so commands sent later do not alter a
// result already taken.
std::vector<sim::FlashService::Record> commands(sim::Board& board) {
  return board.get<sim::FlashService>().history();
}

// --- opening and closing ----------------------------------------------------------------------

TEST(UpdateFlashAccess, OpensOnThePublishedBuffersAndClosesAllButTheSecureChannel) {
  UpdateHarness h;
  UpdateLibrary& lib = h.library();
  ASSERT_EQ(lib.openFlashAccess(), KVUP_SUCCESS);
  // The text is already set when the open succeeds, so only the status tells success from failure.
  EXPECT_EQ(h.message(), "Driver shell error.");
  // With reporting off, the port write that enable makes is the last entry in the driver log,
  // which the checks on log.back() depend on. A report would follow it.
  lib.flash().setCallback(0);
  lib.flash().enable();
  const uint32_t dataBuffer = h.board().memory().readValue<uint32_t>(kQflzRecord + 8);
  const uint32_t commandBlock = h.board().memory().readValue<uint32_t>(kQflzRecord + 12);
  EXPECT_EQ(lib.flash().progress().bufferAddress, dataBuffer);
  const auto& log = h.board().log().entries();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(std::string(log.back().op()), "SetPortValReg");
  // Argument 3 of the port write carries the address of the command block, as argument 1 carries
  // the command number.
  EXPECT_EQ(log.back().arg(3), commandBlock);
  // Must be taken before the close, because it is the figure the later count has to fall below.
  const size_t held = h.board().memory().openMappings().size();
  lib.closeFlashAccess();
  // The secure-flash channel keeps its record and four buffers; nothing else stays.
  EXPECT_EQ(h.board().memory().openMappings().size(), 5u);
  EXPECT_LT(h.board().memory().openMappings().size(), held);
  // The buffers came from the published record, so there was nothing to allocate and nothing may
  // be left allocated.
  EXPECT_TRUE(h.board().memory().openAllocations().empty());
}

TEST(UpdateFlashAccess, WithoutQflzItAllocatesItsBuffersAndFreesThemAtClose) {
  // A null value takes QFLZ out of the simulated ACPI names, which forces the library to provide
  // the buffers itself.
  UpdateHarness h(nlohmann::json{{"acpi", {{"dsdt", {{"names", {{"QFLZ", nullptr}}}}}}}});
  UpdateLibrary& lib = h.library();
  ASSERT_EQ(lib.openFlashAccess(), KVUP_SUCCESS);
  // Four channel buffers and the data buffer and command block.
  EXPECT_EQ(h.board().memory().openAllocations().size(), 6u);
  lib.flash().setCallback(0);
  lib.flash().enable();
  std::vector<uint8_t> block(4096, 0x3C);
  lib.flash().erase(0x1B60000, 4096);
  lib.flash().write(0x1B60000, 4096, block.data());
  EXPECT_TRUE(std::equal(block.begin(), block.end(), h.flash().begin() + 0x1B60000));
  lib.closeFlashAccess();
  // Of the six allocations the close frees two, the data buffer and the command block. The four
  // channel buffers stay with the secure-flash channel.
  EXPECT_EQ(h.board().memory().openAllocations().size(), 4u);
}

TEST(UpdateFlashAccess, ADriverFailureIsReportedAndNothingExtraIsHeld) {
  for (uint64_t failAt = 1; failAt <= 9; ++failAt) {
    UpdateHarness h;
    // The fault is set by the absolute number of the mapping call, so mappings already made are
    // added. With 2 made so far, failAt 3 makes the fifth call fail, which is the third one of
    // this open.
    h.board().faults().failMapAt = h.board().counters().maps + failAt;
    const uint32_t status = h.library().openFlashAccess();
    // Disarmed before anything else runs, so that a fault the open never reached cannot hit a
    // later mapping.
    h.board().faults().failMapAt = 0;
    // Once the secure-flash channel and both buffers are mapped no further mapping is made.
    if (status == KVUP_SUCCESS) {
      h.library().closeFlashAccess();
      continue;
    }
    EXPECT_EQ(status, KVUP_DRIVER_ERROR) << failAt;
    EXPECT_EQ(h.message(), "Driver shell error.") << failAt;
    // Five is the channel's record plus its four buffers; any other count but zero would mean that
    // a failed open left something half mapped.
    const size_t left = h.board().memory().openMappings().size();
    // At most the secure-flash channel, when it did open.
    EXPECT_TRUE(left == 0 || (left == 5 && h.library().secureFlash().isOpen())) << failAt;
  }
}

// --- commands ---------------------------------------------------------------------------------

class UpdateFlashCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes googletest skip the test body, so the tests can take an open
    // flash for granted.
    ASSERT_EQ(lib().openFlashAccess(), KVUP_SUCCESS);
    lib().flash().setCallback(ProgressRecorder::callback());
    // Cleared after the open, so that counts and orders taken from the log cover only what the
    // test itself does.
    h.board().log().clear();
    // The recorder's list is reached through static functions and outlives a single test, so it
    // has to be emptied for each one.
    ProgressRecorder::records().clear();
  }
  void TearDown() override { lib().closeFlashAccess(); }

  UpdateLibrary& lib() { return h.library(); }
  // This is a reference to the device's own list, so it also shows codes written after the call.
  const std::vector<uint8_t>& debugCodes() { return h.board().get<sim::PostCodes>().debugCodes(); }

  UpdateHarness h;
};

TEST_F(UpdateFlashCommands, EraseAndWriteReachTheFlashWithTheirProgressRecords) {
  const uint32_t offset = 0x1B60000;  // FV_EVENT_LOG, never part of an update
  std::vector<uint8_t> data(4096);
  // Because 7 is odd, i * 7 modulo 256 takes all 256 byte values before it repeats, so
  // neighbouring bytes differ and a small shift of the data would show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  h.host.blockCount = 10;
  lib().flash().enable();
  lib().flash().erase(offset, 4096);
  lib().flash().write(offset, 4096, data.data());
  lib().flash().disable();

  EXPECT_TRUE(std::equal(data.begin(), data.end(), h.flash().begin() + offset));
  EXPECT_EQ(h.host.blockCount, 9u);  // the write counts one step down
  const uint32_t buffer = h.board().memory().readValue<uint32_t>(kQflzRecord + 8);
  const auto& records = ProgressRecorder::records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].command, kFlashEnable);
  EXPECT_EQ(records[0].bufferAddress, buffer);
  EXPECT_EQ(records[1].command, kFlashErase);
  EXPECT_EQ(records[1].offset, offset);
  EXPECT_EQ(records[1].length, 4096u);
  EXPECT_EQ(records[2].command, kFlashWrite);
  EXPECT_EQ(records[2].offset, offset);
  // The expected checksum is the complement of the sum of the block's 32-bit words, where the sum
  // wraps modulo 2^32. The length must therefore be a multiple of 4 for this loop.
  uint32_t sum = 0;
  for (size_t i = 0; i < data.size(); i += 4) {
    uint32_t word = 0;
    std::memcpy(&word, data.data() + i, 4);
    sum += word;
  }
  EXPECT_EQ(records[2].checksum, ~sum);
  // Disable keeps the last write's fields.
  EXPECT_EQ(records[3].command, kFlashDisable);
  EXPECT_EQ(records[3].offset, offset);
  EXPECT_EQ(records[3].checksum, records[2].checksum);
  // The debug codes equal the command numbers, 0x22 (34) for the erase and 0x23 (35) for the
  // write. Enable and disable leave none.
  EXPECT_EQ(debugCodes(), (std::vector<uint8_t>{0x22, 0x23}));
  EXPECT_EQ(h.board().get<sim::Cmos>().byte(0x78), 0);
  for (const auto& command : commands(h.board())) {
    EXPECT_EQ(command.status, sim::FlashStatus::kDone) << int{command.command};
  }
}

TEST_F(UpdateFlashCommands, OrderOfReportAndCommandWithinEachStep) {
  // The host hears of an erase or a write before the firmware carries it out, of an enable
  // after it.
  lib().flash().enable();
  std::vector<uint8_t> data(16, 0);
  lib().flash().erase(0x1B60000, 4096);
  lib().flash().write(0x1B60000, 16, data.data());
  lib().flash().disable();
  std::vector<std::string> order;
  // The log is reduced to three kinds of entry. For reports and sends argument 1 is the command
  // number, and for plain port writes argument 0 is the port, of which only 0xE0 matters here.
  for (const sim::DriverCall& e : h.board().log().entries()) {
    const std::string op = e.op();
    if (op == "SEG32_CALLBACK") order.push_back("report " + std::to_string(e.arg(1)));
    if (op == "SetPortValReg") order.push_back("send " + std::to_string(e.arg(1)));
    if (op == "SetPortVal" && e.arg(0) == 0xE0) order.push_back("E0");
  }
  const std::vector<std::string> expected = {"send 32",   "report 32", "report 34", "E0",
                                             "send 34",   "report 35", "E0",        "send 35",
                                             "report 36", "send 36"};
  EXPECT_EQ(order, expected);
}

TEST_F(UpdateFlashCommands, ChecksumOfAllOnesBlock) {
  const std::vector<uint8_t> ones(4096, 0xFF);
  lib().flash().enable();
  lib().flash().write(0x1B60000, 4096, ones.data());
  // The block is 1024 words of 0xFFFFFFFF, each worth -1 modulo 2^32. They add up to -1024, or
  // 0xFFFFFC00, whose complement is 0x3FF.
  EXPECT_EQ(lib().flash().progress().checksum, 0x000003FFu);
}

TEST_F(UpdateFlashCommands, ClearNvramCarriesItsKeyWithoutAReport) {
  // This is a writable view, so the fill changes the simulated flash itself. Zeros are put there
  // so that 0xFF afterwards can only come from the clear.
  auto flash = h.factoryFlash();
  std::fill(flash.begin() + 0x1BC0000, flash.begin() + 0x1C00000, 0x00);
  lib().flash().enable();
  // Enable has just reported itself, so its record must go before the check that the clear adds
  // none.
  ProgressRecorder::records().clear();
  lib().flash().clearNvram();
  EXPECT_TRUE(ProgressRecorder::records().empty());
  EXPECT_TRUE(debugCodes().empty());
  const auto history = commands(h.board());
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.back().command, kFlashClearNvram);
  EXPECT_EQ(history.back().status, sim::FlashStatus::kDone);
  // Fetched again after the command, since the result of flash() is a snapshot and does not follow
  // later changes.
  const auto now = h.flash();
  EXPECT_TRUE(std::all_of(now.begin() + 0x1BC0000, now.begin() + 0x1C00000,
                          [](uint8_t b) { return b == 0xFF; }));
}

TEST_F(UpdateFlashCommands, WithACallbackValueOfZeroNothingIsReported) {
  lib().flash().setCallback(0);
  h.host.blockCount = 5;
  std::vector<uint8_t> data(4096, 0);
  lib().flash().enable();
  lib().flash().erase(0x1B60000, 4096);
  lib().flash().write(0x1B60000, 4096, data.data());
  lib().flash().disable();
  EXPECT_EQ(countOps(h.board(), "SEG32_CALLBACK"), 0u);
  // The block count is kept apart from the reporting: one write still takes it from 5 to 4 with no
  // callback.
  EXPECT_EQ(h.host.blockCount, 4u);
  EXPECT_EQ(commands(h.board()).size(), 4u);
}

TEST_F(UpdateFlashCommands, AValidationPassOnlyCountsAndClearsTheCmosByte) {
  // The counter offers the same calls as the real flash object, so the same sequence can be run
  // through it without a command being sent.
  BlockCounter counter = lib().validationPass();
  // A value other than zero is planted first, so that the zero found later proves the byte was
  // cleared.
  h.board().get<sim::Cmos>().setByte(0x78, 0x33);
  h.host.blockCount = 5;
  std::vector<uint8_t> data(4096, 0);
  const auto before = h.flash();
  counter.enable();
  counter.clearNvram();
  counter.erase(0x1B60000, 4096);
  counter.write(0x1B60000, 4096, data.data());
  counter.disable();
  // Only the write counts, and it counts up from 5 to 6, where a real write counts down. Erase,
  // clear and the other calls add nothing. A check can thus build the total that the update then
  // works off.
  EXPECT_EQ(h.host.blockCount, 6u);
  EXPECT_EQ(h.board().get<sim::Cmos>().byte(0x78), 0);
  EXPECT_EQ(countOps(h.board(), "SetPortValReg"), 0u);
  EXPECT_TRUE(ProgressRecorder::records().empty());
  EXPECT_TRUE(commands(h.board()).empty());
  EXPECT_TRUE(debugCodes().empty());
  EXPECT_EQ(h.flash(), before);
}

TEST_F(UpdateFlashCommands, CmosAndPostWritesGoThroughTheirPorts) {
  CmosWrite(0x6D, 0x5A);
  PostCode(0xF3);
  EXPECT_EQ(h.board().get<sim::Cmos>().byte(0x6D), 0x5A);
  EXPECT_EQ(h.board().get<sim::PostCodes>().postCodes().back(), 0xF3);
}

// --- reading the installed image --------------------------------------------------------------

TEST(UpdateGetImage, GivesTheWholeFlashOffsetForOffset) {
  UpdateHarness h;
  // The buffer is 48 MiB for a 32 MiB image, and its filler shows whether anything is written past
  // the image's end.
  std::vector<uint8_t> buffer(0x3000000, 0xA5);
  // On entry this is the room in the buffer; on success it becomes the number of bytes delivered.
  uint32_t size = 0x3000000;
  EXPECT_EQ(h.library().getBiosImage(buffer.data(), &size), KVUP_SUCCESS);
  EXPECT_EQ(size, 0x2000000u);
  EXPECT_EQ(h.message(), "Image read successfully completed.");
  const auto flash = h.flash();
  EXPECT_TRUE(std::equal(flash.begin(), flash.end(), buffer.begin()));
  // The two halves differ, so a swap of them would show.
  EXPECT_FALSE(std::equal(flash.begin(), flash.begin() + 0x1000000, flash.begin() + 0x1000000));
  EXPECT_TRUE(
      std::all_of(buffer.begin() + 0x2000000, buffer.end(), [](uint8_t b) { return b == 0xA5; }));
  // The window shows the top half again, as it did before.
  EXPECT_EQ(h.board().get<sim::FchSpiController>().romPage(), 1);
  // These five belong to the secure-flash channel, which stays open; the image window itself has
  // been unmapped.
  EXPECT_EQ(h.board().memory().openMappings().size(), 5u);
}

TEST(UpdateGetImage, ReadsWhatTheFlashHoldsNow) {
  UpdateHarness h;
  auto flash = h.factoryFlash();
  flash[0x10] = 0x42;        // first half
  flash[0x1FFFFFF] = 0x24;   // last byte
  // The last byte of the lower half is flipped, not set, so it differs from the default image
  // whatever that holds.
  flash[0x0FFFFFF] ^= 0xFF;  // just below the 16 MiB boundary
  std::vector<uint8_t> buffer(0x2000000);
  uint32_t size = 0x2000000;
  ASSERT_EQ(h.library().getBiosImage(buffer.data(), &size), KVUP_SUCCESS);
  EXPECT_EQ(buffer, h.flash());
}

TEST(UpdateGetImage, RefusesTooSmallABufferWithoutTouchingIt) {
  UpdateHarness h;
  struct Case {
    uint32_t size;
    bool nullBuffer;
  };
  // The first size is one byte short of 0x2000000, and the last case has enough room but no
  // buffer. Both get the same refusal.
  for (const Case c : {Case{0x1FFFFFF, false}, Case{0, false}, Case{0x2000000, true}}) {
    std::vector<uint8_t> buffer(0x2000000, 0x5C);
    uint32_t size = c.size;
    EXPECT_EQ(h.library().getBiosImage(c.nullBuffer ? nullptr : buffer.data(), &size),
              KVUP_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(h.message(), "Incorrect bios size in DMI.");
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0x5C; }));
  }
  std::vector<uint8_t> buffer(16);
  EXPECT_EQ(h.library().getBiosImage(buffer.data(), nullptr), KVUP_BUFFER_TOO_SMALL);
  // No mapping was made in any of the calls above, so the arguments are checked before the
  // hardware is touched.
  EXPECT_EQ(countOps(h.board(), "MapPhysToLin"), 0u);
}

TEST(UpdateGetImage, ChecksTheInstalledProjectCode) {
  UpdateHarness h(nlohmann::json{{"flash", {{"identity", {{"project", "K3095"}}}}}});
  std::vector<uint8_t> buffer(0x2000000, 0x77);
  uint32_t size = 0x2000000;
  EXPECT_EQ(h.library().getBiosImage(buffer.data(), &size), KVUP_WRONG_PROJECT);
  // The text is the same as for a buffer that is too small; only the status tells the two apart.
  EXPECT_EQ(h.message(), "Incorrect bios size in DMI.");
  EXPECT_EQ(buffer[0], 0x77);
  testing_support::ExpectNoOpenMappings(h.board());
}

TEST(UpdateGetImage, NoIdentityBlockAndDriverFailures) {
  {
    UpdateHarness h;
    auto flash = h.factoryFlash();
    std::fill(flash.begin() + 0x1000000, flash.end(), 0xFF);  // no locator in the top half
    std::vector<uint8_t> buffer(0x2000000);
    uint32_t size = 0x2000000;
    EXPECT_EQ(h.library().getBiosImage(buffer.data(), &size), KVUP_ID_BLOCK_NOT_FOUND);
  }
  {
    UpdateHarness h;
    std::vector<uint8_t> buffer(0x2000000);
    uint32_t size = 0x2000000;
    // lomvari32 maps the SPI controller before the window; fail whichever is the window.
    h.board().faults().failMapAt = h.board().counters().maps + (kLomvari64 ? 1 : 2);
    // A window that cannot be mapped is reported as a missing identity block and not as a driver
    // error, unlike the failed allocation below.
    EXPECT_EQ(h.library().getBiosImage(buffer.data(), &size), KVUP_ID_BLOCK_NOT_FOUND);
  }
  {
    UpdateHarness h;
    std::vector<uint8_t> buffer(0x2000000, 0x66);
    uint32_t size = 0x2000000;
    // Makes the next allocation fail. The caller's size and buffer must then come back unchanged.
    h.board().faults().failAllocationAt = h.board().counters().allocations + 1;
    EXPECT_EQ(h.library().getBiosImage(buffer.data(), &size), KVUP_DRIVER_ERROR);
    EXPECT_EQ(h.message(), "Driver shell error.");
    EXPECT_EQ(size, 0x2000000u);
    EXPECT_EQ(buffer[0], 0x66);
  }
}

TEST(UpdateInstalledImage, RangesAcrossTheHalvesOrOutsideTheImageAreRefused) {
  UpdateHarness h;
  InstalledImage& image = h.library().installed();
  ASSERT_TRUE(image.open());
  const auto flash = h.flash();
  struct Case {
    uint32_t offset;
    uint32_t length;
    bool given;
  };
  // A range may end exactly on a boundary but not cross it: 0xFFFFF0 + 16 is 0x1000000 and is
  // given, 0xFFFFF8 + 16 is 0x1000008 and is not. An offset at the image's end is refused even for
  // length 0. In 32 bits 0x100 + 0xFFFFFFFF wraps to 0xFF, so a test on the plain sum would let
  // that one through.
  const Case cases[] = {
      {0, 16, true},         {0xFFFFF0, 16, true},
      {0xFFFFF8, 16, false}, {0x1000000, 0x1000000, true},
      {0x1FFFFFF, 1, true},  {0x1FFFFFF, 2, false},
      {0x2000000, 0, false}, {0x100, 0xFFFFFFFF, false},
  };
  // Alternate the halves so that the 32-bit build switches pages between reads.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      const uint8_t* bytes = image.bytes(c.offset, c.length);
      EXPECT_EQ(bytes != nullptr, c.given) << std::hex << c.offset << "+" << c.length;
      if (bytes != nullptr && c.length > 0) {
        // The bytes are compared before the next request, which may switch the page behind the
        // pointer. The first 64 are enough to tell that the right place is shown.
        EXPECT_EQ(std::memcmp(bytes, flash.data() + c.offset, std::min(c.length, 64u)), 0)
            << std::hex << c.offset;
      }
    }
  }
  image.close();
  EXPECT_EQ(h.board().get<sim::FchSpiController>().romPage(), 1);
}

TEST(UpdateInstalledImage, The32BitBuildRestoresTheResetPageBeforeLookingForTheIdentity) {
  if (kLomvari64) GTEST_SKIP() << "lomvari64 reads the identity window as it finds it";
  // The board starts on page 0, with the lower half in the window, while the identity is looked up
  // in the top half. The lookup must select page 1 itself and leave it selected.
  UpdateHarness h(nlohmann::json{{"flash", {{"romPage", 0}}}});
  FirmwareIdBlock block{};
  EXPECT_EQ(FindFirmwareIdBlock(&block), KVUP_SUCCESS);
  EXPECT_EQ(h.board().get<sim::FchSpiController>().romPage(), 1);
}

}  // namespace
