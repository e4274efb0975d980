// The update library's firmware channels on the simulated board: finding the service records
// in the DSDT, the secure-flash service, UEFI variables and the platform pre-check.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/firmware/secure_flash_service.h"
#include "sim/firmware/variable_service.h"
#include "sim/firmware/variable_store.h"
#include "tests/support/update_harness.h"

namespace {

using namespace update;
using update_testing::UpdateHarness;

// Physical addresses of the two records on the simulated board. The tests read the published
// buffer addresses straight from them, at offset 16 for QFLZ and offset 8 for QMRZ.
constexpr sim::PhysAddr kQflzRecord = 0x7A200000;
constexpr sim::PhysAddr kQmrzRecord = 0x7A300000;

// Builds a board configuration in which the DSDT does not declare this name, which makes the
// library fall back to buffers it allocates itself.
nlohmann::json withoutName(const char* name) {
  return {{"acpi", {{"dsdt", {{"names", {{name, nullptr}}}}}}}};
}

// Register words of the SMIs sent with this command byte on port 0xB2, in order.
std::vector<sim::DriverCall> smis(sim::Board& board, uint8_t command) {
  std::vector<sim::DriverCall> out;
  for (const sim::DriverCall& e : board.log().entries()) {
    // Argument 0 is the port and argument 1 the command byte; the later arguments hold the
    // register words that the tests check for buffer addresses.
    if (std::string(e.op()) == "SetPortValReg" && e.arg(0) == 0xB2 && e.arg(1) == command) {
      out.push_back(e);
    }
  }
  return out;
}

// The simulated memory hands out allocations from this 64 MiB range, end excluded. An address
// inside it therefore marks a buffer the library allocated itself.
bool inAllocationPool(uint64_t address) {
  return address >= 0x10000000 && address < 0x14000000;
}

// The parse result is used unchecked, so the text must be a well-formed GUID.
sim::Guid guid(const char* text) {
  return *sim::Guid::parse(text);
}

// Mappings and allocations are tracked apart, and a channel that is closed or failed to open must
// have given back both.
void expectNothingHeld(sim::Board& board) {
  testing_support::ExpectNoOpenMappings(board);
  EXPECT_TRUE(board.memory().openAllocations().empty())
      << board.memory().openAllocations().size() << " allocations left";
}

// --- service records --------------------------------------------------------------------------

TEST(UpdateServiceRecords, SecureFlashUsesTheBuffersThePublishedRecordNames) {
  UpdateHarness h;
  ASSERT_TRUE(h.library().secureFlash().open(h.library().acpi()));
  EXPECT_TRUE(h.library().secureFlash().published());
  EXPECT_TRUE(h.library().secureFlash().servicePresent());
  const auto info = smis(h.board(), kSecureInfo);
  ASSERT_EQ(info.size(), 1u);
  // The register must carry the very address the record publishes, not that of a buffer of the
  // library's own.
  EXPECT_EQ(info[0].arg(3), h.board().memory().readValue<uint32_t>(kQflzRecord + 16));
  // The temporary table and DSDT mappings are gone; the record and four buffers stay.
  EXPECT_EQ(h.board().memory().openMappings().size(), 5u);
  // With published buffers, nothing that the opening allocated outlives it.
  EXPECT_TRUE(h.board().memory().openAllocations().empty());
}

TEST(UpdateServiceRecords, WithoutQflzTheLibrarysOwnBuffersTravelInTheRegisters) {
  UpdateHarness h(withoutName("QFLZ"));
  ASSERT_TRUE(h.library().secureFlash().open(h.library().acpi()));
  EXPECT_FALSE(h.library().secureFlash().published());
  EXPECT_TRUE(h.library().secureFlash().servicePresent());
  const auto info = smis(h.board(), kSecureInfo);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_TRUE(inAllocationPool(info[0].arg(3))) << std::hex << info[0].arg(3);
  // These are the library's own four buffers, which stay allocated as long as the channel is open;
  // with a published record the count is 0.
  EXPECT_EQ(h.board().memory().openAllocations().size(), 4u);
}

// Each of the first eight mappings is made to fail in turn, so the opening has to undo every
// partly finished state, from nothing mapped yet to almost everything mapped.
TEST(UpdateServiceRecords, AFailedMappingLeavesTheChannelClosedAndNothingHeld) {
  // The first mapping is the ACPI table buffer, later ones the DSDT, record and buffers.
  for (int failAt = 1; failAt <= 8; ++failAt) {
    UpdateHarness h;
    // The fault counts mappings over the board's whole life, so the ones already made are added:
    // after N earlier mappings, failAt 1 hits number N + 1.
    const uint64_t mapsBefore = h.board().counters().maps;
    h.board().faults().failMapAt = mapsBefore + static_cast<uint64_t>(failAt);
    EXPECT_FALSE(h.library().variables().open(h.library().acpi())) << failAt;
    EXPECT_FALSE(h.library().variables().isOpen()) << failAt;
    expectNothingHeld(h.board());
  }
}

TEST(UpdateServiceRecords, AFailedAllocationOfAnOwnBufferFailsTheOpening) {
  UpdateHarness h(withoutName("QMRZ"));
  // Allocations: the table buffer, then the request, descriptor, name and data buffers.
  h.board().faults().failAllocationAt = h.board().counters().allocations + 4;
  // The fourth allocation is the name buffer, so the request and descriptor buffers already exist
  // and must be released again.
  EXPECT_FALSE(h.library().variables().open(h.library().acpi()));
  expectNothingHeld(h.board());
  // Zero switches the fault off. The same channel object must then open normally, so a failed
  // opening leaves no lasting mark.
  h.board().faults().failAllocationAt = 0;
  EXPECT_TRUE(h.library().variables().open(h.library().acpi()));
  h.library().variables().close();
  expectNothingHeld(h.board());
}

// --- secure flash -----------------------------------------------------------------------------

TEST(UpdateSecureFlash, ServiceAnswerIsFixedAtTheFirstRequest) {
  UpdateHarness h;
  SecureFlashChannel& channel = h.library().secureFlash();
  ASSERT_TRUE(channel.open(h.library().acpi()));
  EXPECT_TRUE(channel.servicePresent());
  // The service vanishes after the first answer. The channel still says present and sends no
  // second request, because the first answer is kept.
  h.board().get<sim::SecureFlashService>().present = false;
  EXPECT_TRUE(channel.servicePresent());
  EXPECT_EQ(smis(h.board(), kSecureInfo).size(), 1u);
}

// The kept answer also covers a question asked too early: servicePresent() on a closed channel
// settles on absent, and opening the channel later does not ask again. A caller must therefore
// open the channel first.
TEST(UpdateSecureFlash, FirstRequestOnAClosedChannelMeansAbsentForGood) {
  UpdateHarness h;
  SecureFlashChannel& channel = h.library().secureFlash();
  EXPECT_FALSE(channel.servicePresent());
  ASSERT_TRUE(channel.open(h.library().acpi()));
  EXPECT_FALSE(channel.servicePresent());
  EXPECT_TRUE(smis(h.board(), kSecureInfo).empty());
  // Nothing that needs the service goes out either.
  const std::vector<uint8_t> piece(16, 1);
  // Both calls depend on the kept answer and fail before any SMI is sent, although the channel is
  // open by now.
  EXPECT_FALSE(channel.loadCapsule(piece.data(), 16));
  EXPECT_FALSE(channel.verify(kVerifyModeNormal, kCapsuleSize));
  EXPECT_TRUE(smis(h.board(), kSecureLoad).empty());
  EXPECT_TRUE(smis(h.board(), kSecureVerify).empty());
}

TEST(UpdateSecureFlash, AnAbsentServiceIsToldByItsSilence) {
  UpdateHarness h(nlohmann::json{{"secureFlash", {{"present", false}}}});
  SecureFlashChannel& channel = h.library().secureFlash();
  // Opening succeeds even so, since it depends on the DSDT and the buffers and not on the service;
  // only servicePresent() tells the difference.
  ASSERT_TRUE(channel.open(h.library().acpi()));
  EXPECT_FALSE(channel.servicePresent());
}

TEST(UpdateSecureFlash, LoadsTheCapsuleInPiecesAndHasItVerified) {
  UpdateHarness h;
  SecureFlashChannel& channel = h.library().secureFlash();
  ASSERT_TRUE(channel.open(h.library().acpi()));
  std::vector<uint8_t> capsule = update_testing::releaseCapsule();
  ASSERT_TRUE(channel.loadCapsule(capsule.data(), kCapsuleSize));
  const auto& service = h.board().get<sim::SecureFlashService>();
  EXPECT_EQ(service.loadedLength(), kCapsuleSize);
  // Compares just the capsule's own length, whatever the size of the firmware's capsule memory.
  EXPECT_TRUE(std::equal(capsule.begin(), capsule.end(), service.loaded().begin()));
  // Pieces are 0x10000 bytes and the division rounds up, so that a shorter last piece counts:
  // 0x10001 bytes would take 2 requests.
  EXPECT_EQ(smis(h.board(), kSecureLoad).size(), (kCapsuleSize + 0xFFFF) / 0x10000);
  EXPECT_TRUE(channel.verify(kVerifyModeNormal, kCapsuleSize));
  // The loaded capsule survives a verification, so a second mode can be checked without loading it
  // again.
  EXPECT_TRUE(channel.verify(kVerifyModeFull, kCapsuleSize));
  // A length of 0 is refused even though a good capsule is loaded.
  EXPECT_FALSE(channel.verify(kVerifyModeNormal, 0));

  // A capsule altered after signing is refused.
  capsule[0x1000 + 0x1000000] ^= 1;
  // Loading does not look at the contents, so the altered capsule is accepted here and only the
  // verification turns it down.
  ASSERT_TRUE(channel.loadCapsule(capsule.data(), kCapsuleSize));
  EXPECT_FALSE(channel.verify(kVerifyModeNormal, kCapsuleSize));
}

TEST(UpdateSecureFlash, LoadingStopsAtTheFirstRefusedPiece) {
  UpdateHarness h;
  SecureFlashChannel& channel = h.library().secureFlash();
  ASSERT_TRUE(channel.open(h.library().acpi()));
  const std::vector<uint8_t> capsule = update_testing::releaseCapsule();
  // More than the firmware's capsule memory holds: the piece beyond it is refused.
  std::vector<uint8_t> longer(capsule);
  // Adds 0x30000 bytes, three pieces' worth, beyond what the firmware can take.
  longer.resize(kCapsuleSize + 0x30000, 0);
  EXPECT_FALSE(channel.loadCapsule(longer.data(), static_cast<uint32_t>(longer.size())));
  // One request more than the capsule memory has room for: the refused piece is still sent, but
  // none of those after it.
  EXPECT_EQ(smis(h.board(), kSecureLoad).size(), kCapsuleSize / 0x10000 + 1);
  // An empty capsule counts as a failure, not as a load with nothing to do.
  EXPECT_FALSE(channel.loadCapsule(capsule.data(), 0));
}

TEST(UpdateSecureFlash, VerificationRefusedByTheFirmwareFails) {
  UpdateHarness h(nlohmann::json{{"secureFlash", {{"verifyFails", true}}}});
  SecureFlashChannel& channel = h.library().secureFlash();
  ASSERT_TRUE(channel.open(h.library().acpi()));
  const std::vector<uint8_t> capsule = update_testing::releaseCapsule();
  // The setting affects the verification alone. Loading an unaltered capsule still works, so the
  // failure below comes from the firmware's verdict.
  ASSERT_TRUE(channel.loadCapsule(capsule.data(), kCapsuleSize));
  EXPECT_FALSE(channel.verify(kVerifyModeNormal, kCapsuleSize));
}

// --- variables --------------------------------------------------------------------------------

class UpdateVariables : public ::testing::TestWithParam<bool> {
 protected:
  // Parameter: whether the DSDT declares "QMRZ".
  UpdateVariables() : h(GetParam() ? nlohmann::json::object() : withoutName("QMRZ")) {
    // Placed directly in the store, so that the reading tests do not depend on setVariable: two
    // bytes, 0x12 and 0x34, with attributes 3.
    store().set(guid(sim::kSetupGuid), u"Two", {{0x12, 0x34}, 3});
    // This has to be EXPECT, since gtest's ASSERT macros cannot be used in a constructor.
    EXPECT_TRUE(channel().open(h.library().acpi()));
  }
  // Also runs after a test that closed the channel itself, which is fine because a second close
  // does nothing.
  ~UpdateVariables() override { channel().close(); }

  VariableChannel& channel() { return h.library().variables(); }
  sim::VariableStore& store() { return h.board().get<sim::VariableStore>(); }

  UpdateHarness h;
};

TEST_P(UpdateVariables, RequestsTravelThroughTheRightBuffers) {
  uint8_t data[2] = {};
  uint32_t size = 2;
  EXPECT_EQ(channel().getVariable(u"Two", &kSetupGuid, nullptr, &size, data), EFI_SUCCESS);
  const auto calls = smis(h.board(), kVariableCommand);
  ASSERT_EQ(calls.size(), 1u);
  if (GetParam()) {
    // Variable requests carry the buffer address in argument 4, where the secure-flash information
    // request uses argument 3.
    EXPECT_EQ(calls[0].arg(4), h.board().memory().readValue<uint32_t>(kQmrzRecord + 8));
  } else {
    EXPECT_TRUE(inAllocationPool(calls[0].arg(4))) << std::hex << calls[0].arg(4);
  }
}

TEST_P(UpdateVariables, GetReportsDataSizeAndAttributes) {
  uint8_t data[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  // The size works both ways: it goes in as the room available, 8, and comes back as the
  // variable's length, 2.
  uint32_t size = sizeof data;
  uint32_t attributes = 0;
  EXPECT_EQ(channel().getVariable(u"Two", &kSetupGuid, &attributes, &size, data), EFI_SUCCESS);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(attributes, 3u);
  EXPECT_EQ(data[0], 0x12);
  EXPECT_EQ(data[1], 0x34);
  EXPECT_EQ(data[2], 0xAA);  // only the variable's bytes are copied
}

TEST_P(UpdateVariables, TooSmallABufferTellsTheSizeNeeded) {
  uint8_t data[1] = {0xAA};
  uint32_t size = 1;
  EXPECT_EQ(channel().getVariable(u"Two", &kSetupGuid, nullptr, &size, data), EFI_BUFFER_TOO_SMALL);
  // The caller can allocate this many bytes and ask again; until then its data stays untouched.
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(data[0], 0xAA);
}

TEST_P(UpdateVariables, WithoutADataPointerOnlyTheSizeComesBack) {
  uint32_t size = 0;
  // A null data pointer gives EFI_SUCCESS, not EFI_BUFFER_TOO_SMALL as a short buffer does, so
  // success alone does not mean that data was delivered.
  EXPECT_EQ(channel().getVariable(u"Two", &kSetupGuid, nullptr, &size, nullptr), EFI_SUCCESS);
  EXPECT_EQ(size, 2u);
}

TEST_P(UpdateVariables, StatusesOfFailedRequests) {
  uint8_t data[4] = {};
  uint32_t size = 4;
  // "Two" exists only under the setup GUID, so looking it up under this one shows that name and
  // GUID must both match.
  const Guid other = kMbSwVarGuid;
  struct Case {
    const char* what;
    const char16_t* name;
    const Guid* guid;
    uint32_t* size;
    uint64_t expected;
  };
  const Case cases[] = {
      {"unknown name", u"Nothing", &kSetupGuid, &size, EFI_NOT_FOUND},
      {"known name under another GUID", u"Two", &other, &size, EFI_NOT_FOUND},
      {"empty name", u"", &kSetupGuid, &size, EFI_INVALID_PARAMETER},
      {"no name", nullptr, &kSetupGuid, &size, EFI_INVALID_PARAMETER},
      {"no GUID", u"Two", nullptr, &size, EFI_INVALID_PARAMETER},
      {"no size", u"Two", &kSetupGuid, nullptr, EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // Every call may overwrite the size, so each case starts again with the full 4 bytes.
    size = 4;
    EXPECT_EQ(channel().getVariable(c.name, c.guid, nullptr, c.size, data), c.expected) << c.what;
  }
  // A null data pointer, harmless in a get, is refused in a set that states a length of 1.
  EXPECT_EQ(channel().setVariable(u"X", &kSetupGuid, 7, 1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(channel().setVariable(nullptr, &kSetupGuid, 7, 1, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(channel().setVariable(u"X", nullptr, 7, 1, data), EFI_INVALID_PARAMETER);
}

TEST_P(UpdateVariables, SetStoresTheVariable) {
  const uint8_t value[4] = {1, 2, 3, 4};
  EXPECT_EQ(channel().setVariable(u"Four", &kUpdateFlagGuid, 7, 4, value), EFI_SUCCESS);
  // Found under sim::kCpuTempGuid although written with kUpdateFlagGuid: the two constants hold
  // the same GUID.
  const sim::Variable* stored = store().find(guid(sim::kCpuTempGuid), u"Four");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->data, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(stored->attributes, 7u);
}

TEST_P(UpdateVariables, SetCopiesAtMost0x1A000BytesButStatesTheWholeSize) {
  // The attributes given below are 6, which leaves out 0x1, the non-volatile bit in UEFI, and so
  // keeps the variable out of NVRAM.
  const std::vector<uint8_t> big(0x20000, 0xAB);
  // Volatile: NVRAM has no room for 128 KiB.
  EXPECT_EQ(channel().setVariable(u"Big", &kSetupGuid, 6, 0x20000, big.data()), EFI_SUCCESS);
  const sim::Variable* stored = store().find(guid(sim::kSetupGuid), u"Big");
  ASSERT_NE(stored, nullptr);
  // The stored length is the stated 0x20000, of which the first 0x1A000 bytes are the caller's;
  // the remaining 0x6000 are not copied from its data.
  ASSERT_EQ(stored->data.size(), 0x20000u);
  EXPECT_TRUE(std::all_of(stored->data.begin(), stored->data.begin() + 0x1A000,
                          [](uint8_t b) { return b == 0xAB; }));
  EXPECT_FALSE(std::all_of(stored->data.begin() + 0x1A000, stored->data.end(),
                           [](uint8_t b) { return b == 0xAB; }));
}

TEST_P(UpdateVariables, NamesAreCutAt255Characters) {
  const std::u16string longName(300, u'N');
  const uint8_t value[1] = {9};
  EXPECT_EQ(channel().setVariable(longName.c_str(), &kSetupGuid, 7, 1, value), EFI_SUCCESS);
  // The full name of 300 characters must not exist, only its first 255. Two longer names that
  // agree up to there would therefore reach the same variable.
  EXPECT_EQ(store().find(guid(sim::kSetupGuid), longName), nullptr);
  const sim::Variable* stored = store().find(guid(sim::kSetupGuid), std::u16string(255, u'N'));
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->data, std::vector<uint8_t>{9});
}

TEST_P(UpdateVariables, CloseReleasesEveryMappingAndAllocation) {
  // Makes sure that something is mapped at this point, otherwise the checks after close() would
  // prove nothing.
  EXPECT_FALSE(h.board().memory().openMappings().empty());
  channel().close();
  EXPECT_FALSE(channel().isOpen());
  expectNothingHeld(h.board());
  channel().close();  // closing a closed channel does nothing
  expectNothingHeld(h.board());
  // A closed channel can be opened again; the fixture's destructor then closes it.
  EXPECT_TRUE(channel().open(h.library().acpi()));
}

// Runs every test of the fixture twice, once with the library's own buffers and once with the
// published ones, and names the runs accordingly.
INSTANTIATE_TEST_SUITE_P(WithAndWithoutQmrz, UpdateVariables, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "Qmrz" : "OwnBuffers"; });

TEST(UpdateVariableService, AnUnhandledRequestGivesAllOnes) {
  UpdateHarness h(nlohmann::json{{"variableService", {{"present", false}}}});
  VariableChannel& channel = h.library().variables();
  // The channel opens without a service behind it, because opening only needs the records and
  // buffers; the lack shows up with the first request.
  ASSERT_TRUE(channel.open(h.library().acpi()));
  uint8_t data[4] = {};
  uint32_t size = 4;
  EXPECT_EQ(channel.getVariable(u"Setup", &kSetupGuid, nullptr, &size, data),
            0xFFFFFFFFFFFFFFFFull);
  // The size is left as it was, so it must not be taken for the variable's length without checking
  // the status. All ones has the top bit set, which marks an error in a 64-bit EFI status.
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(channel.setVariable(u"Setup", &kSetupGuid, 7, 4, data), 0xFFFFFFFFFFFFFFFFull);
  channel.close();
}

// --- platform pre-check -----------------------------------------------------------------------

TEST(UpdatePreCheck, OnlyKindThreeIsSupported) {
  UpdateHarness h;
  for (uint32_t kind : {0u, 1u, 2u, 4u, 0xFFFFFFFFu}) {
    // Starts with a value that the check never yields, so the 0 afterwards proves that the result
    // is cleared even for a refused kind.
    uint32_t result = 0xDEADBEEF;
    EXPECT_EQ(h.library().platformPreCheck(kind, &result), 0xFFFFFFFFu) << kind;
    EXPECT_EQ(result, 0u) << kind;
  }
  // The kind is turned down before any variable is read.
  EXPECT_TRUE(smis(h.board(), kVariableCommand).empty());
}

TEST(UpdatePreCheck, BitZeroTellsWhetherSetupByte219IsZero) {
  // The result is 0x12 plus bit 0: byte 219 at 0 gives 0x13, any other value 0x12. A missing Setup
  // variable counts like a nonzero byte, so the bit stays clear.
  struct Case {
    const char* what;
    bool setupPresent;
    uint8_t byte219;
    uint32_t expected;
  };
  const Case cases[] = {
      {"byte 219 is 0", true, 0, 0x13},
      {"byte 219 is 1", true, 1, 0x12},
      {"byte 219 is 0xFF", true, 0xFF, 0x12},
      {"no Setup variable", false, 0, 0x12},
  };
  for (const Case& c : cases) {
    UpdateHarness h;
    auto& store = h.board().get<sim::VariableStore>();
    // Erased in every case, so that the last one really has no Setup variable and the others see
    // only the bytes written here.
    store.erase(guid(sim::kSetupGuid), u"Setup");
    if (c.setupPresent) {
      // All other bytes are nonzero, so reading a wrong offset would miss the zero and give 0x12
      // where 0x13 is expected.
      std::vector<uint8_t> setup(kSetupSize, 0x5A);
      setup[kSetupPreCheckByte] = c.byte219;
      store.set(guid(sim::kSetupGuid), u"Setup", {setup, 7});
    }
    uint32_t result = 0xDEADBEEF;
    EXPECT_EQ(h.library().platformPreCheck(3, &result), 0u) << c.what;
    EXPECT_EQ(result, c.expected) << c.what;
    // The test never opens a channel itself, so whatever the pre-check opens for its reading it
    // has to close again.
    expectNothingHeld(h.board());
  }
}

TEST(UpdatePreCheck, WithoutAVariableServiceOnlyTheFixedBitsAreSet) {
  UpdateHarness h(nlohmann::json{{"variableService", {{"present", false}}}});
  uint32_t result = 0;
  // The failed read is not passed on as an error: the call still returns 0 and merely leaves bit 0
  // clear.
  EXPECT_EQ(h.library().platformPreCheck(3, &result), 0u);
  EXPECT_EQ(result, 0x12u);
}

}  // namespace
