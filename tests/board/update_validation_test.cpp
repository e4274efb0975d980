// Board and capsule validation on the simulated board: the identity block, the board checks,
// the downgrade rule, the installed layout, the capsule checks, the caller gate and the
// "BiosUpdateFlag" write, each with its status and the message it leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sim/boards/default_image.h"
#include "sim/devices/cmos.h"
#include "sim/firmware/flash_service.h"
#include "sim/firmware/secure_flash_service.h"
#include "sim/firmware/variable_store.h"
#include "tests/support/update_harness.h"
#include "update/bytes.h"

namespace {

using namespace update;
using update_testing::UpdateHarness;
namespace opt = update::UpdateOption;

// Physical address of the record whose field at +28 points to the last verify request;
// WhenAndHowTheFirmwareVerifies reads the request's mode through it.
constexpr sim::PhysAddr kQflzRecord = 0x7A200000;
constexpr const char* kPrevious = "previous message";

sim::Guid guid(const char* text) {
  // The parse result is dereferenced unchecked, so the text must be a well-formed GUID.
  return *sim::Guid::parse(text);
}

// Runs the downgrade check alone, on a block the test made up. It borrows the harness library's
// own channels, scratch and message, so a refusal shows up in h.message() just as in a full pass.
uint32_t checkRollback(UpdateHarness& h, const FirmwareIdBlock& block) {
  UpdateLibrary& lib = h.library();
  return CheckRollback(block, lib.variables(), lib.acpi(), lib.scratch(), lib.message());
}

// Nests the fields under flash.identity, the place in the board description where the harness
// takes the installed firmware's identity from. Fields not given keep the board's normal values.
nlohmann::json identity(const nlohmann::json& fields) {
  return {{"flash", {{"identity", fields}}}};
}

// Looks for a kFlashWrite in the commands the flash service received. Other commands do not count,
// so a pass that only opened or queried the flash still reads as not written.
bool flashWritten(sim::Board& board) {
  for (const auto& command : board.get<sim::FlashService>().history()) {
    if (command.command == kFlashWrite) return true;
  }
  return false;
}

// The capsule the firmware will verify in an update pass must be loaded first, as a
// validation pass would have done.
void preload(UpdateHarness& h, const std::vector<uint8_t>& capsule) {
  // The service has to be open before pieces can be loaded. A failed ASSERT here only leaves this
  // helper: the calling test is marked failed but carries on.
  ASSERT_TRUE(h.library().secureFlash().open(h.library().acpi()));
  ASSERT_TRUE(h.library().secureFlash().loadCapsule(capsule.data(), kCapsuleSize));
}

// Copies without a bound, so the text must fit the host's message buffer with its NUL. Tests seed
// a known text this way to tell "message left alone" from "message set".
void setMessage(UpdateHarness& h, const char* text) {
  std::strcpy(h.host.message, text);
}

// --- identity block ---------------------------------------------------------------------------

constexpr uint32_t kTop = 0x1000000;  // the identity window shows image offsets from here

// windowOffset counts from the start of the identity window, not of the image: 0x1000 lands at
// image offset 0x1001000.
void putLocator(std::span<uint8_t> flash, uint32_t windowOffset) {
  std::copy(kIdBlockLocator.begin(), kIdBlockLocator.end(), flash.begin() + kTop + windowOffset);
}

// Writes just the signature and the model; the other bytes keep what was in the flash. Offset 14
// must agree with FirmwareIdBlock::kModel, through which modelOf reads the name back.
void putBlock(std::span<uint8_t> flash, uint32_t windowOffset, const char* model) {
  uint8_t* b = flash.data() + kTop + windowOffset;
  std::memcpy(b, "$BOOTEFI$", 9);
  std::strcpy(reinterpret_cast<char*>(b + 14), model);
}

// Reads up to the first NUL, so it fits only blocks whose model was written with a terminator, as
// putBlock does.
std::string modelOf(const FirmwareIdBlock& block) {
  return reinterpret_cast<const char*>(block.bytes.data() + FirmwareIdBlock::kModel);
}

// Compares the library's result with an independent search of the same flash by the simulator, so
// an error in the library's own search cannot hide itself.
TEST(UpdateIdentityBlock, FindsTheInstalledBlock) {
  UpdateHarness h;
  FirmwareIdBlock block{};
  ASSERT_EQ(FindFirmwareIdBlock(&block), KVUP_SUCCESS);
  const auto flash = h.flash();
  const std::optional<uint32_t> at = sim::image::findIdentityBlock(flash);
  ASSERT_TRUE(at.has_value());
  EXPECT_TRUE(std::equal(block.bytes.begin(), block.bytes.end(), flash.begin() + *at));
  testing_support::ExpectNoOpenMappings(h.board());
}

TEST(UpdateIdentityBlock, SearchRules) {
  struct Case {
    const char* what;
    void (*arrange)(std::span<uint8_t>);
    // Also selects the expected status: a value means KVUP_SUCCESS, nullopt means
    // KVUP_ID_BLOCK_NOT_FOUND.
    std::optional<std::string> model;  // of the block found; nullopt: not found
  };
  // Together the cases fix a two-step search: the highest locator on the 8-byte grid, position 0
  // excluded, and then forward from it to the first signature with room for a whole block.
  const Case cases[] = {
      {"no locator", [](std::span<uint8_t>) {}, std::nullopt},
      {"locator only at window position 0",
       [](std::span<uint8_t> f) {
         putLocator(f, 0);
         putBlock(f, 0x100, "AT-ZERO");
       },
       std::nullopt},
      {"locator at 8",
       [](std::span<uint8_t> f) {
         // Position 8 is the next grid step after 0, so this case and the one before it pin down
         // the lower end of the locator search.
         putLocator(f, 8);
         putBlock(f, 0x100, "AT-EIGHT");
       },
       "AT-EIGHT"},
      {"the highest locator wins",
       [](std::span<uint8_t> f) {
         // Both pairs are complete, so only the direction of the search decides. From the locator
         // at 0x800000 the forward search meets HIGH at 0x800100; LOW lies below it and is never
         // reached.
         putLocator(f, 0x1000);
         putBlock(f, 0x1100, "LOW");
         putLocator(f, 0x800000);
         putBlock(f, 0x800100, "HIGH");
       },
       "HIGH"},
      {"a locator off the 8-byte grid is not seen",
       [](std::span<uint8_t> f) {
         // 0x1004 is 4 past a multiple of 8. The block behind it is well formed, so the result
         // depends on the locator's alignment alone.
         putLocator(f, 0x1004);
         putBlock(f, 0x1100, "ODD");
       },
       std::nullopt},
      {"the block must follow the locator",
       [](std::span<uint8_t> f) {
         // The signature search runs only upwards: from 0x2000 it cannot see the block at 0x1000.
         putBlock(f, 0x1000, "BEFORE");
         putLocator(f, 0x2000);
       },
       std::nullopt},
      {"the first signature after the locator is taken",
       [](std::span<uint8_t> f) {
         putLocator(f, 0x2000);
         // 0x2013 is an odd offset on purpose: unlike the locator, the signature is not bound to a
         // grid.
         putBlock(f, 0x2013, "FIRST");
         putBlock(f, 0x3000, "SECOND");
       },
       "FIRST"},
      {"locator in the last possible place", [](std::span<uint8_t> f) { putLocator(f, 0xFFFFF0); },
       std::nullopt},
      {"a block cut off by the window's end",
       [](std::span<uint8_t> f) {
         putLocator(f, 0xFFFF00);
         // From 0xFFFF80 only 128 bytes remain in the window, fewer than the 157 the next case
         // needs, so a matching signature alone is not enough.
         putBlock(f, 0xFFFF80, "CUT");
       },
       std::nullopt},
      {"a block that just fits",
       [](std::span<uint8_t> f) {
         putLocator(f, 0xFFFE00);
         // The block starts at 0xFFFF63 and its 157 bytes end exactly at the window's end, which
         // makes this the highest start that still counts. A larger block layout would need this
         // number changed.
         putBlock(f, 0x1000000 - 157, "FITS");
       },
       "FITS"},
  };
  for (const Case& c : cases) {
    UpdateHarness h;
    auto flash = h.factoryFlash();
    // Wipes the window first, since the factory image has a locator and block of its own that the
    // "not found" cases would otherwise find. It must come before arrange, or it would erase what
    // the case placed.
    std::fill(flash.begin() + kTop, flash.end(), 0xFF);
    c.arrange(flash);
    FirmwareIdBlock block{};
    const uint32_t status = FindFirmwareIdBlock(&block);
    if (c.model) {
      EXPECT_EQ(status, KVUP_SUCCESS) << c.what;
      EXPECT_EQ(modelOf(block), *c.model) << c.what;
    } else {
      EXPECT_EQ(status, KVUP_ID_BLOCK_NOT_FOUND) << c.what;
    }
    // Checked for failed searches as well: each way out of the search has to release the window.
    testing_support::ExpectNoOpenMappings(h.board());
  }
}

TEST(UpdateIdentityBlock, AnUnmappableWindowIsADriverFailure) {
  UpdateHarness h;
  // failMapAt is compared with a running count, so the maps made while the harness was built are
  // added in. With kLomvari64 the very next mapping fails, otherwise the one after it.
  h.board().faults().failMapAt = h.board().counters().maps + (kLomvari64 ? 1 : 2);
  FirmwareIdBlock block{};
  EXPECT_EQ(FindFirmwareIdBlock(&block), KVUP_DRIVER_ERROR);
}

// --- board identity ---------------------------------------------------------------------------

FirmwareIdBlock blockWith(const char* project, const char* model, const char* brand,
                          uint8_t compatibility) {
  FirmwareIdBlock block{};
  std::memcpy(block.bytes.data(), "$BOOTEFI$", 9);
  // The project code is copied without its NUL and cut at 51 bytes. The zeroed block supplies the
  // end for shorter codes, while model and brand bring their own terminator.
  std::memcpy(block.bytes.data() + FirmwareIdBlock::kProject, project,
              std::min<size_t>(std::strlen(project), 51));
  std::strcpy(reinterpret_cast<char*>(block.bytes.data() + FirmwareIdBlock::kModel), model);
  std::strcpy(reinterpret_cast<char*>(block.bytes.data() + FirmwareIdBlock::kBrand), brand);
  block.bytes[FirmwareIdBlock::kCompatibility] = compatibility;
  return block;
}

// Calls the check directly on made-up blocks, so no board is needed. Cases with several wrong
// fields show the order: project, model, brand, compatibility.
TEST(UpdateBoardIdentity, ChecksInOrderAndStopsAtTheFirstFailure) {
  const char* model = "TALON-Z770Q-B-NETX";
  struct Case {
    const char* what;
    FirmwareIdBlock block;
    uint32_t options;
    uint32_t expected;
  };
  // The project code only has to match as a prefix, so "K3094Z" passes. Model and brand must match
  // exactly: one character more or less is refused, and so is the model in lower case.
  // Compatibility passes up to 8 and is refused from 9, unless NO_COMPAT_CHECK is set.
  const Case cases[] = {
      {"all as built", blockWith("K3094", model, "ZORV", 8), 0, KVUP_SUCCESS},
      {"project code followed by more bytes", blockWith("K3094Z", model, "ZORV", 8), 0,
       KVUP_SUCCESS},
      {"other project", blockWith("K3095", model, "ZORV", 8), 0, KVUP_WRONG_PROJECT},
      {"project before model", blockWith("K3095", "OTHER", "ACME", 9), 0, KVUP_WRONG_PROJECT},
      {"longer model", blockWith("K3094", "TALON-Z770Q-B-NETXX", "ZORV", 8), 0, KVUP_WRONG_MODEL},
      {"shorter model", blockWith("K3094", "TALON-Z770Q-B-NET", "ZORV", 8), 0, KVUP_WRONG_MODEL},
      {"model before brand", blockWith("K3094", "talon-z770q-b-netx", "ACME", 9), 0,
       KVUP_WRONG_MODEL},
      {"other brand", blockWith("K3094", model, "ZORVX", 8), 0, KVUP_WRONG_BRAND},
      {"brand before compatibility", blockWith("K3094", model, "ZOR", 9), 0, KVUP_WRONG_BRAND},
      {"compatibility 9", blockWith("K3094", model, "ZORV", 9), 0, KVUP_INCOMPATIBLE},
      {"compatibility 255", blockWith("K3094", model, "ZORV", 255), 0, KVUP_INCOMPATIBLE},
      {"compatibility 9 unchecked", blockWith("K3094", model, "ZORV", 9), opt::NO_COMPAT_CHECK,
       KVUP_SUCCESS},
      {"compatibility 0", blockWith("K3094", model, "ZORV", 0), 0, KVUP_SUCCESS},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckBoardIdentity(c.block, c.options), c.expected) << c.what;
  }
}

TEST(UpdateBoardIdentity, TheUpdateStopsWithTheCheckStatusAndLeavesTheMessage) {
  struct Case {
    nlohmann::json identity;
    uint32_t options;
    uint32_t expected;
  };
  const Case cases[] = {
      {{{"project", "K3095"}}, 0, KVUP_WRONG_PROJECT},
      {{{"model", "TALON-Z770Q-B-NETX2"}}, 0, KVUP_WRONG_MODEL},
      {{{"brand", "ACME"}}, 0, KVUP_WRONG_BRAND},
      {{{"compatibility", 9}}, 0, KVUP_INCOMPATIBLE},
  };
  std::vector<uint8_t> capsule = update_testing::releaseCapsule();
  for (const Case& c : cases) {
    UpdateHarness h(identity(c.identity));
    // Caller 0x0100 may write with options 0, so it is the identity check and not the caller gate
    // that stops these updates.
    h.host.callerId = 0x0100;
    setMessage(h, kPrevious);
    EXPECT_EQ(h.library().updateBiosFirmware(capsule.data(), 0, c.options), c.expected);
    // The identity checks report through the status alone. A host that shows the message would
    // still be showing the text of an earlier call.
    EXPECT_EQ(h.message(), kPrevious);
    EXPECT_FALSE(h.library().secureFlash().isOpen());  // nothing after the check ran
  }
}

TEST(UpdateBoardIdentity, NoBoardCheckSkipsThemAll) {
  // Three fields are wrong at once, so the pass gets through only if the option skips the whole
  // check and not just one comparison.
  UpdateHarness h(identity({{"project", "K3095"}, {"brand", "ACME"}, {"compatibility", 9}}));
  h.host.callerId = 0x0200;
  std::vector<uint8_t> capsule = update_testing::releaseCapsule();
  preload(h, capsule);
  EXPECT_EQ(h.library().updateBiosFirmware(capsule.data(), 0, opt::NO_BOARD_CHECK), 0u);
  // This is the text a pass leaves when it gets to the end without writing, as caller 0x0200 does
  // here; with status 0 it shows that the board check was passed over.
  EXPECT_EQ(h.message(), "Image integrity check failed.");
}

TEST(UpdateBoardIdentity, MissingIdentityBlockLeavesThePreviousMessage) {
  UpdateHarness h;
  auto flash = h.factoryFlash();
  // Erasing the window removes locator and block together, so the search fails before there is any
  // identity to compare.
  std::fill(flash.begin() + kTop, flash.end(), 0xFF);
  h.host.callerId = 0x0100;
  setMessage(h, kPrevious);
  std::vector<uint8_t> capsule = update_testing::releaseCapsule();
  EXPECT_EQ(h.library().updateBiosFirmware(capsule.data(), 0, 0), KVUP_ID_BLOCK_NOT_FOUND);
  EXPECT_EQ(h.message(), kPrevious);
  // A stale count makes the reset visible: checkBiosImage clears blockCount even when it fails
  // this early.
  h.host.blockCount = 5;
  EXPECT_EQ(h.library().checkBiosImage(capsule.data(), 0, 0), KVUP_ID_BLOCK_NOT_FOUND);
  EXPECT_EQ(h.host.blockCount, 0u);
}

// --- downgrade rule ---------------------------------------------------------------------------

struct RollbackCase {
  const char* what;
  // nullopt means the test does not store the variable at all; an empty vector stores it with no
  // data, which is a case of its own.
  std::optional<std::vector<uint8_t>> rollbackSetting;
  std::optional<std::vector<uint8_t>> setup;
  uint8_t major;
  uint8_t minor;
  // Gives both expectations: a refusal means KVUP_SECURITY_FAILED with its message, otherwise
  // success with the seeded message untouched.
  bool refused;
};

// Only byte 296 carries the setting, and the 0x5A filler is neither 1 nor 2. With a size of 296 or
// less the byte does not exist and the second argument has no effect: setupWith(200, 1) holds no
// setting.
std::vector<uint8_t> setupWith(size_t size, uint8_t byte296) {
  std::vector<uint8_t> setup(size, 0x5A);
  if (size > 296) setup[296] = byte296;
  return setup;
}

TEST(UpdateRollback, SettingAndVersionDecide) {
  // The installed version is measured against 10.65 and refused only if it is newer while the
  // setting in effect is 2. Major is compared first, so 11.0 is newer; minor is compared as a
  // number, so 100 is above 65. The setting comes from the first byte of "ImageRollbackSetting",
  // else from Setup byte 296, else it is 2.
  const RollbackCase cases[] = {
      {"setting 2, same version", std::vector<uint8_t>{2}, std::nullopt, 10, 65, false},
      {"setting 2, newer minor", std::vector<uint8_t>{2}, std::nullopt, 10, 66, true},
      {"setting 2, minor 100", std::vector<uint8_t>{2}, std::nullopt, 10, 100, true},
      {"setting 2, older", std::vector<uint8_t>{2}, std::nullopt, 10, 60, false},
      {"setting 2, newer major", std::vector<uint8_t>{2}, std::nullopt, 11, 0, true},
      {"setting 1 never refuses", std::vector<uint8_t>{1}, std::nullopt, 10, 100, false},
      {"setting 0 does not refuse", std::vector<uint8_t>{0}, std::nullopt, 12, 0, false},
      {"setting takes precedence over Setup", std::vector<uint8_t>{1}, setupWith(338, 2), 10, 66,
       false},
      {"a longer setting variable is read again", std::vector<uint8_t>{1, 2, 2}, std::nullopt, 10,
       66, false},
      {"neither readable counts as 2", std::nullopt, std::nullopt, 10, 66, true},
      {"neither readable, same version", std::nullopt, std::nullopt, 10, 65, false},
      {"Setup byte 296 is 1", std::nullopt, setupWith(338, 1), 10, 66, false},
      {"Setup byte 296 is 2", std::nullopt, setupWith(338, 2), 10, 66, true},
      {"a longer Setup is read again", std::nullopt, setupWith(600, 1), 10, 66, false},
      {"a Setup without byte 296 counts as 2", std::nullopt, setupWith(200, 1), 10, 66, true},
      {"an empty setting variable falls back to Setup", std::vector<uint8_t>{}, setupWith(338, 1),
       10, 66, false},
  };
  for (const RollbackCase& c : cases) {
    UpdateHarness h;
    auto& store = h.board().get<sim::VariableStore>();
    if (c.rollbackSetting) {
      store.set(guid(sim::kSetupGuid), u"ImageRollbackSetting", {*c.rollbackSetting, 7});
    }
    if (c.setup) store.set(guid(sim::kSetupGuid), u"Setup", {*c.setup, 7});
    // Only the version bytes are filled in. That is enough because the downgrade check is called
    // directly and no identity check sees this block.
    FirmwareIdBlock block{};
    block.bytes[FirmwareIdBlock::kMajor] = c.major;
    block.bytes[FirmwareIdBlock::kMinor] = c.minor;
    setMessage(h, kPrevious);
    EXPECT_EQ(checkRollback(h, block), c.refused ? KVUP_SECURITY_FAILED : KVUP_SUCCESS) << c.what;
    EXPECT_EQ(h.message(), c.refused ? "Security verification failed." : kPrevious) << c.what;
    testing_support::ExpectNoOpenMappings(h.board());
    // The longer variables are read a second time, so this also shows that no buffer from either
    // read is left behind, on refusals as well.
    EXPECT_TRUE(h.board().memory().openAllocations().empty()) << c.what;
  }
}

TEST(UpdateRollback, WithoutAVariableChannelEveryUpdateIsRefused) {
  // The record "QMRZ" names cannot be mapped, so the channel never opens.
  UpdateHarness h(nlohmann::json{{"acpi", {{"dsdt", {{"names", {{"QMRZ", "0x90000000"}}}}}}}});
  FirmwareIdBlock block{};
  block.bytes[FirmwareIdBlock::kMajor] = 1;  // far older than this release
  // Version 1.0 would pass under any setting, so the refusal can come only from the missing
  // channel: being unable to read variables is not treated like a variable that is absent.
  EXPECT_EQ(checkRollback(h, block), KVUP_SECURITY_FAILED);
  h.host.callerId = 0x0100;
  std::vector<uint8_t> capsule = update_testing::releaseCapsule();
  EXPECT_EQ(h.library().checkBiosImage(capsule.data(), 0, 0), KVUP_SECURITY_FAILED);
  EXPECT_EQ(h.message(), "Security verification failed.");
}

TEST(UpdateRollback, ANewerInstalledReleaseStopsTheUpdate) {
  // No setting is stored here, so it counts as 2, and 10.66 is one minor step above the 10.65
  // still accepted.
  UpdateHarness h(identity({{"major", 10}, {"minor", 66}}));
  h.host.callerId = 0x0100;
  std::vector<uint8_t> capsule = update_testing::releaseCapsule();
  EXPECT_EQ(h.library().checkBiosImage(capsule.data(), 0, 0), KVUP_SECURITY_FAILED);
  EXPECT_EQ(h.message(), "Security verification failed.");
  // Nothing was loaded, which places the downgrade check ahead of handing the capsule to the
  // firmware.
  EXPECT_EQ(h.board().get<sim::SecureFlashService>().loadedLength(), 0u);
}

// --- installed layout -------------------------------------------------------------------------

TEST(UpdateInstalledLayout, APartialUpdateNeedsEveryVolumeSignature) {
  struct Case {
    const char* what;
    const char* brokenRegion;  // its "_FVH" is damaged; null: none
    uint32_t options;
    // Status expected where kLomvari64 holds. In the other build each case is expected to succeed,
    // because the layout check does not apply there.
    uint32_t expected64;
    bool blank = false;   // the signature erased, as a cut write of the region leaves it
    bool marker = false;  // CMOS 0x6D shows an interrupted update
  };
  // CLEAR_NVRAM makes NVRAM a region this pass writes, which exempts it from the check.
  // VALIDATE_ONLY ends the pass before any write.
  constexpr uint32_t partial = opt::PARTIAL_UPDATE | opt::CLEAR_NVRAM | opt::VALIDATE_ONLY;
  // An erased signature and a damaged one are judged differently. Erased is accepted only for
  // FV_US_MAIN and only with the interrupted-update marker set; a damaged one is refused even
  // then, and FV_MAIN gets no such allowance.
  const Case cases[] = {
      {"all signatures in place", nullptr, partial, KVUP_SUCCESS},
      // A region the pass writes whole is not held to it: a cut of that very pass leaves it so.
      {"NVRAM lacks it, cleared by the pass", "NVRAM", partial, KVUP_SUCCESS},
      {"NVRAM lacks it, kept by the pass", "NVRAM",
       opt::PARTIAL_UPDATE | opt::WRITE_FV_BACKUP | opt::VALIDATE_ONLY, KVUP_LAYOUT_MISMATCH},
      {"FV_US_MAIN lacks it", "FV_US_MAIN", partial, KVUP_LAYOUT_MISMATCH},
      {"FV_US_MAIN lacks it, written by the pass", "FV_US_MAIN", partial | opt::WRITE_FV_US_MAIN,
       KVUP_SUCCESS},
      // A cut pass left it half written: the partial pass completes it.
      {"FV_US_MAIN erased, interrupted", "FV_US_MAIN", partial, KVUP_SUCCESS, true, true},
      {"FV_US_MAIN erased, nothing interrupted", "FV_US_MAIN", partial, KVUP_LAYOUT_MISMATCH, true},
      {"FV_US_MAIN damaged, interrupted", "FV_US_MAIN", partial, KVUP_LAYOUT_MISMATCH, false, true},
      {"FV_MAIN erased, interrupted", "FV_MAIN", partial, KVUP_LAYOUT_MISMATCH, true, true},
      {"FV_MAIN lacks it", "FV_MAIN", partial, KVUP_LAYOUT_MISMATCH},
      {"FV_BB_AMD_FEATURE_FV lacks it", "FV_BB_AMD_FEATURE_FV", partial, KVUP_LAYOUT_MISMATCH},
      {"a region not checked", "SECOND_FV_BB_AMD_FEATURE_FV", partial, KVUP_SUCCESS},
      {"skipped on request", "FV_US_MAIN", partial | opt::NO_LAYOUT_CHECK, KVUP_SUCCESS},
      {"skipped with the board check", "FV_US_MAIN", partial | opt::NO_BOARD_CHECK, KVUP_SUCCESS},
      {"not for a full update", "FV_US_MAIN", opt::VALIDATE_ONLY, KVUP_SUCCESS},
  };
  std::vector<uint8_t> capsule = update_testing::releaseCapsule();
  for (const Case& c : cases) {
    UpdateHarness h;
    if (c.brokenRegion != nullptr) {
      // The "_FVH" signature sits 40 bytes into a firmware volume header, after the 16-byte zero
      // vector, the 16-byte GUID and the 8-byte length. The region name must be one findRegion
      // knows, since its result is used unchecked.
      uint8_t* signature = h.factoryFlash().data() + findRegion(c.brokenRegion)->offset + 40;
      if (c.blank) {
        std::fill(signature, signature + 4, 0xFF);
      } else {
        // One changed letter is enough: the signature is then neither valid nor erased.
        signature[0] = 'X';
      }
    }
    // Written in both cases, so that "nothing interrupted" does not depend on what CMOS holds by
    // default.
    h.board().get<sim::Cmos>().setByte(0x6D, c.marker ? 0x5A : 0);
    h.host.callerId = 0x0100;
    const uint32_t expected = kLomvari64 ? c.expected64 : KVUP_SUCCESS;
    EXPECT_EQ(h.library().updateBiosFirmware(capsule.data(), 0, c.options), expected) << c.what;
    if (expected == KVUP_LAYOUT_MISMATCH) {
      EXPECT_EQ(h.message(), "Driver shell error.") << c.what;
      EXPECT_EQ(h.board().get<sim::SecureFlashService>().loadedLength(), 0u) << c.what;
    }
    // The library keeps its five mappings open after the call, whether the pass succeeded or was
    // refused.
    EXPECT_EQ(h.board().memory().openMappings().size(), 5u) << c.what;
  }
}

// --- capsule ----------------------------------------------------------------------------------

TEST(UpdateCapsule, HeaderAndSizeChecks) {
  struct Case {
    const char* what;
    void (*damage)(std::vector<uint8_t>&);
    uint32_t expected;
    const char* message;
  };
  // Byte 15 is the last of the GUID, so the whole GUID has to be compared. The header size is at
  // 16, the image size at 24 and the 16-bit image offset at 28, low byte first. With header and
  // size both wrong, the header's status and message win.
  const Case cases[] = {
      {"another GUID", [](std::vector<uint8_t>& c) { c[15] ^= 1; }, KVUP_BAD_CAPSULE_HEADER,
       Message::kFileFormat},
      {"header size 0x800", [](std::vector<uint8_t>& c) { StoreU32(c.data() + 16, 0x800); },
       KVUP_BAD_CAPSULE_HEADER, Message::kFileFormat},
      {"image size 0x2000000", [](std::vector<uint8_t>& c) { StoreU32(c.data() + 24, 0x2000000); },
       KVUP_BAD_CAPSULE_SIZE, Message::kSecureLoad},
      {"header and size both wrong",
       [](std::vector<uint8_t>& c) {
         StoreU32(c.data() + 16, 0x800);
         StoreU32(c.data() + 24, 0);
       },
       KVUP_BAD_CAPSULE_HEADER, Message::kFileFormat},
      // An offset past the header would put the image beyond the end of the capsule.
      {"image offset 0x1001",
       [](std::vector<uint8_t>& c) {
         // 0x01 then 0x10 gives 0x1001, one past the largest offset accepted, 0x1000.
         c[28] = 0x01;
         c[29] = 0x10;
       },
       KVUP_BAD_CAPSULE_HEADER, Message::kFileFormat},
      {"image offset 0xFFFF",
       [](std::vector<uint8_t>& c) {
         c[28] = 0xFF;
         c[29] = 0xFF;
       },
       KVUP_BAD_CAPSULE_HEADER, Message::kFileFormat},
  };
  for (const Case& c : cases) {
    UpdateHarness h;
    h.host.callerId = 0x0100;
    std::vector<uint8_t> capsule = update_testing::releaseCapsule();
    c.damage(capsule);
    // Kept to show that a refused capsule is handed back byte for byte as it came in.
    const std::vector<uint8_t> before = capsule;
    EXPECT_EQ(h.library().checkBiosImage(capsule.data(), 0, 0), c.expected) << c.what;
    EXPECT_EQ(h.message(), c.message) << c.what;
    EXPECT_EQ(h.board().get<sim::SecureFlashService>().loadedLength(), 0u) << c.what;
    EXPECT_TRUE(capsule == before) << c.what;
  }
  UpdateHarness h;
  h.host.callerId = 0x0100;
  // A null capsule is treated as a bad header, provided the secure flash service is present;
  // without the service the refusal comes earlier and has another status.
  EXPECT_EQ(h.library().checkBiosImage(nullptr, 0, 0), KVUP_BAD_CAPSULE_HEADER);
  EXPECT_EQ(h.message(), Message::kFileFormat);
}

TEST(UpdateCapsule, TheImageOffsetLocatesTheImage) {
  // 0x1000 is the upper limit and 0 the lower. The image pointer must follow the field even where
  // it points into the header area.
  for (uint16_t offset : {uint16_t{0x1000}, uint16_t{0x800}, uint16_t{0}}) {
    UpdateHarness h;
    h.host.callerId = 0x0200;  // stops after validation
    std::vector<uint8_t> capsule = update_testing::releaseCapsule();
    capsule[28] = static_cast<uint8_t>(offset);
    capsule[29] = static_cast<uint8_t>(offset >> 8);
    // ValidateCapsule is called directly here, so the test has to open flash access first and
    // close it again, which the library's entry points otherwise take care of.
    ASSERT_EQ(h.library().openFlashAccess(), KVUP_SUCCESS);
    uint8_t* image = nullptr;
    EXPECT_EQ(ValidateCapsule(capsule.data(), opt::VALIDATE_ONLY, h.library().secureFlash(),
                              h.library().message(), &image),
              KVUP_SUCCESS)
        << offset;
    EXPECT_EQ(image, capsule.data() + offset);
    h.library().closeFlashAccess();
  }
}

TEST(UpdateCapsule, AnAbsentSecureFlashServiceRefusesBeforeTheHeaderIsRead) {
  UpdateHarness h(nlohmann::json{{"secureFlash", {{"present", false}}}});
  h.host.callerId = 0x0100;
  // The null capsule proves the order: had the header been looked at first, the status would be
  // KVUP_BAD_CAPSULE_HEADER.
  EXPECT_EQ(h.library().checkBiosImage(nullptr, 0, 0), KVUP_SECURITY_FAILED);
  EXPECT_EQ(h.message(), "Image integrity check failed.");
}

TEST(UpdateCapsule, AFailedLoadIsReported) {
  UpdateHarness h;
  // The service answered present, then stops taking pieces: their status byte stays set.
  ASSERT_TRUE(h.library().secureFlash().open(h.library().acpi()));
  // This has to be asked before the service is switched off. The first answer still counts later;
  // a fresh "absent" would end in KVUP_SECURITY_FAILED, as in the test above, and never reach the
  // load.
  ASSERT_TRUE(h.library().secureFlash().servicePresent());
  h.board().get<sim::SecureFlashService>().present = false;
  h.host.callerId = 0x0100;
  std::vector<uint8_t> capsule = update_testing::releaseCapsule();
  // A failed load shares its status with a wrong image size, so the status alone does not tell the
  // two apart.
  EXPECT_EQ(h.library().checkBiosImage(capsule.data(), 0, 0), KVUP_BAD_CAPSULE_SIZE);
  EXPECT_EQ(h.message(), "Failed to securely load BIOS.");
}

struct VerifyCase {
  const char* what;
  uint32_t callerId;
  // Selects the entry point: checkBiosImage, which loads the capsule itself, or updateBiosFirmware
  // on a capsule loaded beforehand.
  bool validationPass;
  uint32_t options;
  bool tampered;
  uint32_t verifyRequests;
  uint8_t mode;  // of the last request
  uint32_t expected;
};

TEST(UpdateCapsule, WhenAndHowTheFirmwareVerifies) {
  // A validation pass asks for verification only with FULL_VERIFY, so a tampered capsule passes it
  // without that option and is caught in the update pass. FULL_VERIFY means mode 4, otherwise mode
  // 2. Caller 0x0300 is verified first and only then turned away as a caller that may not write.
  const VerifyCase cases[] = {
      {"validation pass loads without verifying", 0x0100, true, 0, false, 0, 0, KVUP_SUCCESS},
      {"validation pass of a tampered capsule", 0x0100, true, 0, true, 0, 0, KVUP_SUCCESS},
      {"validation pass with FULL_VERIFY", 0x0100, true, opt::FULL_VERIFY, false, 1, 4,
       KVUP_SUCCESS},
      {"validation pass with FULL_VERIFY, tampered", 0x0100, true, opt::FULL_VERIFY, true, 1, 4,
       KVUP_SECURITY_FAILED},
      {"update pass verifies in mode 2", 0x0200, false, 0, false, 1, 2, KVUP_SUCCESS},
      {"update pass of a tampered capsule", 0x0200, false, 0, true, 1, 2, KVUP_SECURITY_FAILED},
      {"update pass with FULL_VERIFY verifies in mode 4", 0x0300, false, opt::FULL_VERIFY, false, 1,
       4, KVUP_CALLER_MAY_NOT_WRITE},
      {"caller 0 drops FULL_VERIFY", 0, false, opt::FULL_VERIFY, false, 1, 2, KVUP_SUCCESS},
  };
  for (const VerifyCase& c : cases) {
    UpdateHarness h;
    h.host.callerId = c.callerId;
    std::vector<uint8_t> capsule = update_testing::releaseCapsule();
    // Flips one bit 0x100 bytes into the image, behind the 0x1000-byte header, so the header
    // checks still pass and only verification can notice.
    if (c.tampered) capsule[0x1000 + 0x100] ^= 0x40;
    uint32_t status = 0;
    if (c.validationPass) {
      status = h.library().checkBiosImage(capsule.data(), 0, c.options);
      EXPECT_EQ(h.board().get<sim::SecureFlashService>().loadedLength(), kCapsuleSize) << c.what;
    } else {
      // The tampered copy itself is loaded, because verification works on what the service holds.
      preload(h, capsule);
      status = h.library().updateBiosFirmware(capsule.data(), 0, c.options);
    }
    EXPECT_EQ(status, c.expected) << c.what;
    const auto& service = h.board().get<sim::SecureFlashService>();
    EXPECT_EQ(service.verifyRequests(), c.verifyRequests) << c.what;
    if (c.verifyRequests > 0) {
      // The field at +28 holds the address of the request, and the mode is the request's first
      // byte. It is read only if a request was made, since before that the address means nothing.
      const uint32_t request = h.board().memory().readValue<uint32_t>(kQflzRecord + 28);
      EXPECT_EQ(h.board().memory().readValue<uint8_t>(request), c.mode) << c.what;
    }
    if (c.expected == KVUP_SECURITY_FAILED) {
      EXPECT_EQ(h.message(), "Security verification failed.") << c.what;
    }
    EXPECT_FALSE(flashWritten(h.board())) << c.what;
  }
}

// --- caller gate ------------------------------------------------------------------------------

struct GateCase {
  uint32_t callerId;
  uint32_t options;
  uint32_t expected;
  // Kept apart from the status because KVUP_SUCCESS does not imply a write: caller 0x0200 with
  // options 0 succeeds and leaves the flash alone.
  bool writes;
};

TEST(UpdateCallerGate, WhoWritesAfterValidation) {
  constexpr uint32_t kFull = opt::FULL_VERIFY;
  constexpr uint32_t kPartialNvram = opt::FULL_VERIFY | opt::PARTIAL_UPDATE | opt::CLEAR_NVRAM;
  // A caller that may not write gets KVUP_SUCCESS without FULL_VERIFY and
  // KVUP_CALLER_MAY_NOT_WRITE with it; caller 0 is the exception, as the option is dropped for it.
  // 0x0101 writes only with FULL_VERIFY, and the 0x02xx callers only if PARTIAL_UPDATE is set as
  // well. 0x0300 does not write even then.
  const GateCase cases[] = {
      {0x0100, 0, KVUP_SUCCESS, true},
      {0x0142, 0, KVUP_SUCCESS, true},
      {0x0101, 0, KVUP_SUCCESS, false},
      {0x0101, kFull, KVUP_SUCCESS, true},
      {0x0200, 0, KVUP_SUCCESS, false},
      {0x0200, kFull, KVUP_CALLER_MAY_NOT_WRITE, false},
      {0x0200, kPartialNvram, KVUP_SUCCESS, true},
      {0x0202, opt::FULL_VERIFY | opt::PARTIAL_UPDATE | opt::WRITE_FV_BACKUP, KVUP_SUCCESS, true},
      {0x0203, kPartialNvram, KVUP_SUCCESS, true},
      {0x0300, 0, KVUP_SUCCESS, false},
      {0x0300, kPartialNvram, KVUP_CALLER_MAY_NOT_WRITE, false},
      {0x0301, kFull, KVUP_CALLER_MAY_NOT_WRITE, false},
      {0x2101, 0, KVUP_SUCCESS, false},
      {0x2101, kFull, KVUP_CALLER_MAY_NOT_WRITE, false},
      {0xFFFFFFFF, 0, KVUP_SUCCESS, false},
      {0xFFFFFFFF, kFull, KVUP_CALLER_MAY_NOT_WRITE, false},
      {0, kFull, KVUP_SUCCESS, false},
  };
  const std::vector<uint8_t> release = update_testing::releaseCapsule();
  for (const GateCase& c : cases) {
    UpdateHarness h;
    h.host.callerId = c.callerId;
    std::vector<uint8_t> capsule = release;
    preload(h, capsule);
    // Taken after the preload, so the comparison covers the update pass alone.
    const auto before = h.flash();
    EXPECT_EQ(h.library().updateBiosFirmware(capsule.data(), 0, c.options), c.expected)
        << std::hex << c.callerId << " " << c.options;
    EXPECT_EQ(flashWritten(h.board()), c.writes) << std::hex << c.callerId << " " << c.options;
    if (!c.writes) {
      // NVRAM may have taken "BiosUpdateFlag", which the firmware writes there.
      EXPECT_TRUE(update_testing::SameOutsideNvram(h.flash(), before)) << std::hex << c.callerId;
      // The same text stands for the silent KVUP_SUCCESS and for the refusal, so the message
      // cannot replace the status.
      EXPECT_EQ(h.message(), "Image integrity check failed.") << std::hex << c.callerId;
    } else {
      // The trailing space belongs to the text and is compared too.
      EXPECT_EQ(h.message(), "BIOS update successfully completed. ");
    }
  }
}

TEST(UpdateCallerGate, WhoMayValidate) {
  struct Case {
    uint32_t callerId;
    uint32_t expected;
  };
  // A low byte of 1 is refused for 0x02xx and 0x03xx but not for 0x0101 or 0x2101. Passing here
  // says nothing about writing: 0x0300 may validate, yet the gate above never lets it write.
  const Case cases[] = {
      {0x0100, KVUP_SUCCESS},        {0x0101, KVUP_SUCCESS},
      {0x0200, KVUP_SUCCESS},        {0x0202, KVUP_SUCCESS},
      {0x0300, KVUP_SUCCESS},        {0x2101, KVUP_SUCCESS},
      {0x0201, KVUP_CALLER_REFUSED}, {0x0301, KVUP_CALLER_REFUSED},
      {0, KVUP_CALLER_REFUSED},      {0xFFFFFFFF, KVUP_CALLER_REFUSED},
  };
  const std::vector<uint8_t> release = update_testing::releaseCapsule();
  for (const Case& c : cases) {
    UpdateHarness h;
    h.host.callerId = c.callerId;
    h.host.blockCount = 99;
    setMessage(h, kPrevious);
    std::vector<uint8_t> capsule = release;
    // Building the harness may already have logged board activity; clearing it leaves only what
    // checkBiosImage does.
    h.board().log().clear();
    EXPECT_EQ(h.library().checkBiosImage(capsule.data(), 0, 0), c.expected)
        << std::hex << c.callerId;
    if (c.expected == KVUP_CALLER_REFUSED) {
      // A refused caller still gets its block count cleared, but the message stays and the empty
      // log shows that the board was not touched.
      EXPECT_EQ(h.host.blockCount, 0u);
      EXPECT_EQ(h.message(), kPrevious);
      EXPECT_TRUE(h.board().log().entries().empty()) << std::hex << c.callerId;
    } else {
      // Spelling and trailing space are part of the expected text and must stay equal to the
      // library's string.
      EXPECT_EQ(h.message(), "Image validation sucessfully completed. ");
      EXPECT_EQ(h.host.blockCount, 8037u);
    }
    EXPECT_FALSE(flashWritten(h.board()));
  }
}

// --- "BiosUpdateFlag" -------------------------------------------------------------------------

TEST(UpdateFlag, StoredForKindsTwoAndThreeBeforeAnyCheck) {
  struct Case {
    uint32_t callerId;
    uint32_t options;
    bool stored;
  };
  // Stored for 0x02xx and 0x03xx whatever the low byte, unless FULL_VERIFY or VALIDATE_ONLY is
  // set. The value is the complete option word, as the 0x12345600 case shows.
  const Case cases[] = {
      {0x0200, 0x00000800, true},          {0x0300, 0x12345600, true},
      {0x0355, 0x00000001, true},          {0x0100, 0x00000800, false},
      {0x2101, 0x00000800, false},         {0x0200, opt::FULL_VERIFY, false},
      {0x0200, opt::VALIDATE_ONLY, false},
  };
  const std::vector<uint8_t> release = update_testing::releaseCapsule();
  for (const Case& c : cases) {
    // The installed firmware fails the board check, which comes after the write.
    UpdateHarness h(identity({{"brand", "ACME"}}));
    h.host.callerId = c.callerId;
    std::vector<uint8_t> capsule = release;
    EXPECT_EQ(h.library().updateBiosFirmware(capsule.data(), 0, c.options), KVUP_WRONG_BRAND);
    const sim::Variable* flag =
        h.board().get<sim::VariableStore>().find(guid(sim::kCpuTempGuid), u"BiosUpdateFlag");
    // Has to be an ASSERT: after a mere EXPECT, a flag missing where one is expected would slip
    // through the continue below with its data unchecked.
    ASSERT_EQ(flag != nullptr, c.stored) << std::hex << c.callerId << " " << c.options;
    if (flag == nullptr) continue;
    std::vector<uint8_t> expected(4);
    StoreU32(expected.data(), c.options);
    EXPECT_EQ(flag->data, expected);
    // 7 is the UEFI combination of non-volatile (1), boot service access (2) and runtime access
    // (4), so the flag survives the reset.
    EXPECT_EQ(flag->attributes, 7u);
  }
}

TEST(UpdateFlag, CallerZeroStoresNothingAndValidatesInModeTwo) {
  UpdateHarness h;
  h.host.callerId = 0;
  std::vector<uint8_t> capsule = update_testing::releaseCapsule();
  preload(h, capsule);
  const auto before = h.flash();
  EXPECT_EQ(h.library().updateBiosFirmware(capsule.data(), 0, 0x0800 | opt::FULL_VERIFY), 0u);
  EXPECT_EQ(h.board().get<sim::VariableStore>().find(guid(sim::kCpuTempGuid), u"BiosUpdateFlag"),
            nullptr);
  // The whole flash is compared, NVRAM included. That is stricter than the gate test and possible
  // only because no flag is stored for caller 0.
  EXPECT_TRUE(h.flash() == before);
}

}  // namespace
