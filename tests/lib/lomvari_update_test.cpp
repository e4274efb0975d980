// The built library driven as a flashing host drives it, over the simulated board: validate,
// update, read the image back, the pre-check, and what it leaves in its exported data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sim/devices/cmos.h"
#include "sim/firmware/flash_service.h"
#include "sim/firmware/variable_store.h"
#include "tests/support/flashsim_requests.h"
#include "tests/support/update_harness.h"
#include "tests/support/update_loader.h"

namespace {

using update_testing::LoadedLomvari;
using update_testing::ProgressRecorder;
using update_testing::UpdateHarness;

// Where the image starts in a capsule. Past it, an index into the image is also the offset in the
// flash, which lets the region comparison use one offset for both.
constexpr uint32_t kHeader = 0x1000;

// Command 0x23 in the flash service's history counts as a write. The whole history is searched, so
// a false answer covers the validation pass as well as the update.
bool anyWrite(sim::Board& board) {
  for (const auto& c : board.get<sim::FlashService>().history()) {
    if (c.command == 0x23) return true;
  }
  return false;
}

TEST(LomvariHost, ValidatesThenUpdatesAndReportsProgress) {
  UpdateHarness board;
  LoadedLomvari lib;
  lib.callerId() = 0x0100;
  std::vector<uint8_t> capsule = update_testing::releaseCapsule();
  // Copied before the library gets the capsule buffer, so the comparison with the flash does not
  // depend on what the calls do to that buffer.
  const std::vector<uint8_t> release(capsule.begin() + kHeader, capsule.end());

  EXPECT_EQ(lib.check(capsule.data(), ProgressRecorder::callback(), 0), 0u);
  EXPECT_EQ(lib.blockCount(), 8037u);
  EXPECT_STREQ(lib.message(), "Image validation sucessfully completed. ");
  EXPECT_FALSE(anyWrite(board.board()));

  // Validation was given the same recorder. Without this clear, its records could satisfy the
  // check below even if the update reported nothing.
  ProgressRecorder::records().clear();
  EXPECT_EQ(lib.update(capsule.data(), ProgressRecorder::callback(), 0), 0u);
  EXPECT_STREQ(lib.message(), "BIOS update successfully completed. ");
  EXPECT_EQ(lib.blockCount(), 0u);
  EXPECT_FALSE(ProgressRecorder::records().empty());
  EXPECT_EQ(board.board().get<sim::Cmos>().byte(0x6D), 0);
  const auto flash = board.flash();
  for (const char* region : {"FV_MAIN", "PspData", "SECOND_FV_BB_AMD_FEATURE_FV"}) {
    const update::FlashRegion* r = update::findRegion(region);
    EXPECT_TRUE(std::equal(release.begin() + r->offset, release.begin() + r->offset + r->size,
                           flash.begin() + r->offset))
        << region;
  }
}

// The caller id is left at its initial 0xFFFFFFFF, which validation refuses. The block count is
// set to 5 first so that the 0 afterwards must come from the refused call, and the log is cleared
// so that an empty one shows the refusal came before any logged board call.
TEST(LomvariHost, TheDefaultCallerIsRefusedValidationAndWritesNothing) {
  UpdateHarness board;
  LoadedLomvari lib;
  std::vector<uint8_t> capsule = update_testing::releaseCapsule();
  lib.blockCount() = 5;
  board.board().log().clear();
  EXPECT_EQ(lib.check(capsule.data(), 0, 0), 0x80000022u);
  EXPECT_EQ(lib.blockCount(), 0u);
  EXPECT_TRUE(board.board().log().entries().empty());
  // Without FULL_VERIFY the update validates (the firmware verifies the capsule another host
  // loaded) and stops.
  ASSERT_TRUE(testing_support::LoadCapsule(board.board(), capsule));
  // The return value is 0 although nothing was written: here only the message and the flash
  // history tell that the update stopped.
  EXPECT_EQ(lib.update(capsule.data(), 0, 0), 0u);
  EXPECT_STREQ(lib.message(), "Image integrity check failed.");
  EXPECT_FALSE(anyWrite(board.board()));
}

TEST(LomvariHost, AnUpdateThatStopsAfterValidationStillSucceeds) {
  UpdateHarness board;
  LoadedLomvari lib;
  lib.callerId() = 0x0200;
  std::vector<uint8_t> capsule = update_testing::releaseCapsule();
  ASSERT_EQ(lib.check(capsule.data(), 0, 0), 0u);
  // Taken after validation, so the later comparison covers the update call alone.
  const auto before = board.flash();
  EXPECT_EQ(lib.update(capsule.data(), 0, 0), 0u);
  EXPECT_STREQ(lib.message(), "Image integrity check failed.");
  // Kind 2 leaves its option word for the firmware, in NVRAM.
  EXPECT_TRUE(update_testing::SameOutsideNvram(board.flash(), before));
  const sim::Variable* flag = board.board().get<sim::VariableStore>().find(
      *sim::Guid::parse(sim::kCpuTempGuid), u"BiosUpdateFlag");
  ASSERT_NE(flag, nullptr);
  // The update was called with options 0, stored here as a four-byte word.
  EXPECT_EQ(flag->data, (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST(LomvariHost, ReadsTheWholeInstalledImage) {
  UpdateHarness board;
  LoadedLomvari lib;
  std::vector<uint8_t> buffer(0x2000000, 0);
  uint32_t size = 0x2000000;
  EXPECT_EQ(lib.getImage(buffer.data(), &size), 0u);
  EXPECT_EQ(size, 0x2000000u);
  EXPECT_STREQ(lib.message(), "Image read successfully completed.");
  EXPECT_TRUE(buffer == board.flash());
}

// The size is 0x1FFFFFF, one below the 0x2000000 of the image. The 0x3E fill makes a partial copy
// visible, and the size must come back as it was given.
TEST(LomvariHost, ABufferOneByteShortIsRefusedUntouched) {
  UpdateHarness board;
  LoadedLomvari lib;
  std::vector<uint8_t> buffer(0x1FFFFFF, 0x3E);
  uint32_t size = 0x1FFFFFF;
  EXPECT_EQ(lib.getImage(buffer.data(), &size), 0x80000021u);
  EXPECT_STREQ(lib.message(), "Incorrect bios size in DMI.");
  EXPECT_EQ(size, 0x1FFFFFFu);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0x3E; }));
}

TEST(LomvariHost, AShorterMessageLeavesTheTailOfTheLongerOne) {
  UpdateHarness board;
  LoadedLomvari lib;
  lib.callerId() = 0x0100;
  std::vector<uint8_t> capsule = update_testing::releaseCapsule();
  // Byte 17 is the second byte of a little-endian field, so 0x08 there reads as 0x800 and 0x10 as
  // 0x1000, the real header size put back below.
  capsule[17] = 0x08;  // header size 0x800
  ASSERT_EQ(lib.check(capsule.data(), 0, 0), 0x80001000u);
  const std::string longer = lib.message();
  ASSERT_EQ(longer, "The file format is not correct. Ensure that the filename extension is .CAP.");
  // The firmware's record now names no flash data buffer, so the flash access cannot be opened:
  // "Driver shell error." over the longer text.
  board.board().memory().writeValue<uint32_t>(0x7A200000 + 8, 0);
  capsule[17] = 0x10;
  ASSERT_EQ(lib.check(capsule.data(), 0, 0), 0x80000020u);
  const std::string shorter = "Driver shell error.";
  EXPECT_STREQ(lib.message(), shorter.c_str());
  // The shorter text has 19 characters, so its NUL lands at index 19 and the longer text must
  // still stand from index 20 on. This needs one loaded library for both calls.
  EXPECT_EQ(std::string(lib.message() + shorter.size() + 1), longer.substr(shorter.size() + 1));
}

TEST(LomvariHost, PlatformPreCheck) {
  UpdateHarness board;
  std::vector<uint8_t> setup(338, 0);
  setup[219] = 1;
  board.board().get<sim::VariableStore>().set(*sim::Guid::parse(sim::kSetupGuid), u"Setup",
                                              {setup, 7});
  LoadedLomvari lib;
  // A nonzero start, so the 0 expected after the first refused call must have been written by it.
  uint32_t result = 0xAAAA;
  EXPECT_EQ(lib.preCheck(0, &result), 0xFFFFFFFFu);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(lib.preCheck(2, &result), 0xFFFFFFFFu);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(lib.preCheck(3, &result), 0u);
  EXPECT_EQ(result, 0x12u);
  // Byte 219 of the Setup variable decides the answer: 1 gives 0x12 and 0 gives 0x13. The library
  // stays loaded over the change, so it must read the variable again on each call.
  setup[219] = 0;
  board.board().get<sim::VariableStore>().set(*sim::Guid::parse(sim::kSetupGuid), u"Setup",
                                              {setup, 7});
  EXPECT_EQ(lib.preCheck(3, &result), 0u);
  EXPECT_EQ(result, 0x13u);
  // Holds for the refused calls as well as the two that succeeded.
  testing_support::ExpectNoOpenMappings(board.board());
}

}  // namespace
