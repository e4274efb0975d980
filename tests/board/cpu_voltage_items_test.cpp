// The CPU core and SOC rails and the board rails over the simulated regulator controller and
// regulators.
#include <gtest/gtest.h>

#include "cpu/group03_voltage.h"
#include "tests/support/smbus_items.h"

namespace {

using namespace quellan;
using testing_support::kAuxiliaries;
using testing_support::Merged;
using testing_support::SmbusDevice;
using testing_support::SmbusItems;

// The core and SOC rails sit behind the regulator controller, on its pages 3 and 4. The other five
// are registers of the two board regulators listed in kRails.
constexpr ItemId kCore = 0x03020012;
constexpr ItemId kSoc = 0x03020015;
constexpr ItemId kVddio = 0x03020032;
constexpr ItemId kMiscAlw = 0x0302004F;
constexpr ItemId kPll = 0x03020047;
constexpr ItemId kStandby = 0x03020046;
constexpr ItemId kChipset = 0x03020037;

// The regulator controller's registers, "page:register": byte.
nlohmann::json Controller(const nlohmann::json& registers) {
  return SmbusDevice(1, "vr-controller", {{"registers", registers}});
}

const nlohmann::json kLockHeld = {{"globalLock", {{"owner", "firmware"}}}};

// Bit 0 of register 0x0B on the rail's page fits the modes here: 0x01 and 0x03 are absolute, 0x00
// and 0xFE offset. The low 24 bits of the minimum are hundredths of a millivolt: 0x013880 is
// 80000, or 800 mV, and 0xFF3CB0 is -50000 as a signed number, or -500 mV. A step of 500 is 5 mV,
// so 151 values end at 1550 mV.
TEST(CpuVoltageItem, RangeFollowsTheControllersModeAtConstruction) {
  struct Case {
    const char* what;
    ItemId id;
    nlohmann::json board;
    uint32_t minimum, step, count;
  };
  const Case cases[] = {
      {"core, absolute", kCore, Controller({{"3:0x0B", "0x01"}}), 0xFE013880, 500, 151},
      {"core, offset", kCore, Controller({{"3:0x0B", "0xFE"}}), 0xFEFF3CB0, 500, 101},
      {"SOC, absolute", kSoc, Controller({{"4:0x0B", "0x03"}}), 0xFE013880, 500, 101},
      {"SOC, offset", kSoc, Controller({{"4:0x0B", "0x00"}}), 0xFEFF3CB0, 500, 101},
      // The core's page says absolute: the SOC reads its own.
      {"SOC reads page 4", kSoc, Controller({{"3:0x0B", "0x01"}, {"4:0x0B", "0x00"}}), 0xFEFF3CB0,
       500, 101},
      {"lock not obtained", kCore, kLockHeld, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SmbusItems items(c.board, kGroup03VoltageLinks);
    const ItemDescriptor d = items.describe(c.id);
    EXPECT_EQ(d.minimum, c.minimum);
    EXPECT_EQ(d.step, c.step);
    EXPECT_EQ(d.count, c.count);
    EXPECT_EQ(d.flags, ITEM_FLAG_BIT27);
  }
}

// The VID code is the item's value plus 111: 0x6F is 111 and reads as 0, 0xA1 is 161 and reads as
// 50. Value 150 becomes 261 = 0x105, split into 0x05 in register 0x0C and 0x01 in 0x0D.
TEST(CpuVoltageItem, AbsoluteModeReadsAndWritesTheVidCodeOfItsPage) {
  SmbusItems items(
      Controller({{"3:0x0C", "0x6F"}, {"3:0x0D", "0x00"}, {"4:0x0C", "0xA1"}, {"0xEF", "0x05"}}),
      kGroup03VoltageLinks);
  auto& vr = items.device("vr-controller");
  EXPECT_EQ(items.get(kCore).value, 0u);  // 800 mV
  EXPECT_EQ(items.get(kSoc).value, 50u);  // 1050 mV
  const ItemStatus set = items.set(kCore, 150, MODE_APPLY);
  EXPECT_EQ(set.status, STS_SUCCESS);
  EXPECT_EQ(vr.value(3, 0x0C), 0x05);
  EXPECT_EQ(vr.value(3, 0x0D), 0x01);  // 0x105: 1550 mV
  EXPECT_EQ(vr.value(4, 0x0C), 0xA1);
  EXPECT_EQ(items.get(kCore).value, 150u);
  // Each access gave the page back and closed the protection again.
  EXPECT_EQ(vr.page(), 0x05);
  EXPECT_TRUE(vr.locked());
}

// The register is a signed byte and the value is that byte plus 100: 0x9C is -100 and gives 0,
// 0xCE is -50 and gives 50.
TEST(CpuVoltageItem, OffsetModeReadsAndWritesTheSignedOffset) {
  struct Case {
    uint8_t reg;
    uint32_t value;
  };
  const Case cases[] = {{0x9C, 0}, {0x00, 100}, {0xCE, 50}, {0xFF, 99}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    SmbusItems items(Controller({{"3:0x0B", "0x00"}, {"3:0x08", c.reg}}), kGroup03VoltageLinks);
    EXPECT_EQ(items.get(kCore).value, c.value);
    // Overwritten in between, so that the expected byte must come from the set.
    items.device("vr-controller").set(3, 0x08, 0x11);
    items.set(kCore, c.value, MODE_APPLY);
    EXPECT_EQ(items.device("vr-controller").value(3, 0x08), c.reg);
  }
}

// The store bit blocks the write even when MODE_APPLY is set with it, and nothing is saved either,
// yet the status is success. The board rails treat the two bits independently.
TEST(CpuVoltageItem, AStoreRequestWritesNothing) {
  for (uint32_t mode : {MODE_STORE, MODE_STORE | MODE_APPLY, 0u}) {
    SCOPED_TRACE(mode);
    SmbusItems items(Controller({{"3:0x0C", "0x6F"}}), kGroup03VoltageLinks);
    const size_t before = items.controller(1).transactions().size();
    EXPECT_EQ(items.set(kCore, 150, mode).status, STS_SUCCESS);
    EXPECT_EQ(items.controller(1).transactions().size(), before);
    EXPECT_EQ(items.ocmrByte(545), 0);
    EXPECT_EQ(items.ocmrByte(546), 0);
  }
}

// A template because kAuxiliaries takes the bits as a template argument. A hidden item still
// answers success to a set, so the register tells the outcome: 0x6F if untouched, 0x05 as the low
// byte of code 0x105 if written.
template <uint32_t AutoDetect>
void ExpectHiding(uint32_t signature, bool hidden) {
  SmbusItems items(
      Merged({Controller({{"3:0x0C", "0x6F"}}), testing_support::Processor(signature)}),
      kGroup03VoltageLinks, kAuxiliaries<AutoDetect>);
  for (ItemId id : {kCore, kSoc}) {
    EXPECT_EQ((items.describe(id).flags & ITEM_FLAG_HIDDEN) != 0, hidden) << std::hex << id;
  }
  EXPECT_EQ(items.set(kCore, 150, MODE_APPLY).status, STS_SUCCESS);
  EXPECT_EQ(items.device("vr-controller").value(3, 0x0C), hidden ? 0x6F : 0x05);
}

TEST(CpuVoltageItem, HiddenAndUnchangeableOnType0002WithBit4) {
  {
    SCOPED_TRACE("type 0x0002, bit 0x4");
    ExpectHiding<0x4>(0x00A60F12, true);
  }
  {
    SCOPED_TRACE("type 0x0002, other bits");
    ExpectHiding<0xFB>(0x00A60F12, false);
  }
  {
    SCOPED_TRACE("type 0x0001, bit 0x4");
    ExpectHiding<0x4>(0x00A40F41, false);
  }
}

TEST(CpuVoltageItem, WithoutTheLockNothingIsTouchedAndTheGetFails) {
  SmbusItems items(kLockHeld, kGroup03VoltageLinks);
  EXPECT_EQ(items.get(kCore).status, STS_FAILED);
  // The rail did not move: the set is not a success.
  EXPECT_EQ(items.set(kCore, 3, MODE_APPLY).status, STS_FAILED);
  EXPECT_TRUE(items.controller(1).transactions().empty());
}

// Every rail item's apply through a controller whose semaphore another owner holds: no
// transaction takes, so none may answer success.
TEST(VoltageItems, AnApplyTheDevicesDidNotTakeFails) {
  // The global lock is free on this board; it is the SMBus controller that cannot be had, so the
  // items get as far as trying a transfer.
  SmbusItems items(
      nlohmann::json{{"smbus", {{"port1", {{"controller", {{"semaphoreOwner", "firmware"}}}}}}}},
      kGroup03VoltageLinks);
  for (ItemId id : {kCore, kSoc, kVddio, kMiscAlw, kPll, kStandby, kChipset}) {
    EXPECT_EQ(items.set(id, 3, MODE_APPLY).status, STS_FAILED) << std::hex << id;
  }
}

struct RailCase {
  ItemId id;
  const char* device;
  uint8_t reg;
};
// Device and register together identify a rail: register 0x02 is kVddio on one regulator and
// kStandby on the other.
constexpr RailCase kRails[] = {
    {kVddio, "board-regulator-a", 0x02},   {kMiscAlw, "board-regulator-a", 0x03},
    {kPll, "board-regulator-b", 0x01},     {kStandby, "board-regulator-b", 0x02},
    {kChipset, "board-regulator-b", 0x03},
};

// The low seven bits hold the magnitude and bit 7 the sign, not two's complement. For kVddio a set
// bit means negative, so 0x85 is -5. kMiscAlw has it the other way round: 0x84 is 4 and 0x04 is
// -4.
TEST(RegulatorVoltageItem, ReadsTheSignAndMagnitudeOfItsRegister) {
  struct Case {
    ItemId id;
    uint8_t reg;
    int32_t value;
  };
  const Case cases[] = {
      {kVddio, 0x0A, 10},   {kVddio, 0x85, -5},  {kVddio, 0x00, 0},     {kMiscAlw, 0x84, 4},
      {kMiscAlw, 0x04, -4}, {kMiscAlw, 0x80, 0}, {kChipset, 0x9E, -30}, {kPll, 0x50, 80},
  };
  for (const Case& c : cases) {
    // The result is dereferenced without a check for the end, so a new case must use an id listed
    // in kRails.
    const RailCase& rail = *std::find_if(std::begin(kRails), std::end(kRails),
                                         [&](const RailCase& r) { return r.id == c.id; });
    SCOPED_TRACE(::testing::Message() << std::hex << c.id << " reg " << int{c.reg});
    SmbusItems items(
        SmbusDevice(1, rail.device, {{"registers", {{std::to_string(rail.reg), c.reg}}}}),
        kGroup03VoltageLinks);
    const ItemStatus got = items.get(c.id);
    EXPECT_EQ(got.status, STS_SUCCESS);
    EXPECT_EQ(static_cast<int32_t>(got.value), c.value);
  }
}

// Zero on kMiscAlw is written as 0x80, since that rail marks non-negative values with bit 7. The
// registers start at 0x55, so a written 0x00 can be told from no write.
TEST(RegulatorVoltageItem, ApplyWritesTheRegisterOfItsDevice) {
  struct Case {
    ItemId id;
    int32_t value;
    uint8_t reg;
  };
  const Case cases[] = {
      {kVddio, 10, 0x0A},  {kVddio, 0, 0x00},    {kMiscAlw, 4, 0x84},
      {kMiscAlw, 0, 0x80}, {kStandby, 36, 0x24}, {kChipset, 30, 0x1E},
  };
  for (const Case& c : cases) {
    const RailCase& rail = *std::find_if(std::begin(kRails), std::end(kRails),
                                         [&](const RailCase& r) { return r.id == c.id; });
    SCOPED_TRACE(::testing::Message() << std::hex << c.id << " value " << std::dec << c.value);
    SmbusItems items(
        SmbusDevice(1, rail.device, {{"registers", {{std::to_string(rail.reg), "0x55"}}}}),
        kGroup03VoltageLinks);
    EXPECT_EQ(items.set(c.id, static_cast<uint32_t>(c.value), MODE_APPLY).status, STS_SUCCESS);
    EXPECT_EQ(items.device(rail.device).value(0, rail.reg), c.reg);
    EXPECT_EQ(static_cast<int32_t>(items.get(c.id).value), c.value);
  }
}

// The default index is 0 for every rail and the comparison is unsigned, so only the values
// above it up to 255 have a register byte; anything else (a negative value, say) is not written.
TEST(RegulatorVoltageItem, AValueWithoutARegisterByteIsNotWritten) {
  for (int32_t value : {300, 256, -1, -5}) {
    SCOPED_TRACE(value);
    SmbusItems items(SmbusDevice(1, "board-regulator-a", {{"registers", {{"2", "0x55"}}}}),
                     kGroup03VoltageLinks);
    // Success is reported although the register keeps its byte, so the status does not tell a
    // caller that the value was skipped.
    EXPECT_EQ(items.set(kVddio, static_cast<uint32_t>(value), MODE_APPLY).status, STS_SUCCESS);
    EXPECT_EQ(items.device("board-regulator-a").value(0, 2), 0x55);
  }
}

// The stored form differs from the value: 7 is kept as 6 and 0 as 0xFF, low byte first. Storing
// alone leaves the register at 0x55, and applying alone leaves the stored bytes at 0.
TEST(RegulatorVoltageItem, StoreAndApplyAreIndependent) {
  struct Case {
    uint32_t mode;
    uint32_t value;
    uint16_t stored;  // in the two bytes at 558
    uint8_t reg;
  };
  const Case cases[] = {
      {MODE_STORE, 0, 0x00FF, 0x55},
      {MODE_STORE, 7, 0x0006, 0x55},
      {MODE_APPLY, 7, 0x0000, 0x07},
      {MODE_STORE | MODE_APPLY, 7, 0x0006, 0x07},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " value " << c.value);
    SmbusItems items(SmbusDevice(1, "board-regulator-a", {{"registers", {{"2", "0x55"}}}}),
                     kGroup03VoltageLinks);
    EXPECT_EQ(items.set(kVddio, c.value, c.mode).status, STS_SUCCESS);
    EXPECT_EQ(items.ocmrByte(558) | items.ocmrByte(559) << 8, c.stored);
    EXPECT_EQ(items.device("board-regulator-a").value(0, 2), c.reg);
  }
}

TEST(RegulatorVoltageItem, AFailedTransferIsTriedOnceMore) {
  struct Case {
    const char* what;
    nlohmann::json board;
    uint32_t status;
    uint32_t value;
    size_t transactions;
  };
  const Case cases[] = {
      {"first read fails",
       Merged({SmbusDevice(1, "board-regulator-a", {{"registers", {{"2", "0x03"}}}}),
               {{"smbus", {{"port1", {{"controller", {{"failTransactionAt", 1}}}}}}}}}),
       STS_SUCCESS, 3, 2},
      // The default index would pass for a reading.
      {"device absent: no reading", SmbusDevice(1, "board-regulator-a", {{"answers", false}}),
       STS_FAILED, 0, 2},
  };
  // The board rails alone: the CPU rails' constructors would run transactions of their own.
  const auto boardRails = std::span(kGroup03VoltageLinks).subspan(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SmbusItems items(c.board, boardRails);
    const size_t before = items.controller(1).transactions().size();
    const ItemStatus got = items.get(kVddio);
    EXPECT_EQ(got.status, c.status);
    if (c.status == STS_SUCCESS) {
      EXPECT_EQ(got.value, c.value);
    }
    EXPECT_EQ(items.controller(1).transactions().size() - before, c.transactions);
  }
}

// These rails answer STS_NOT_SET where the core rail answers STS_FAILED for the same held lock, so
// a caller has to treat both as "not done".
TEST(RegulatorVoltageItem, WithoutTheLockTheStatusStaysUnset) {
  SmbusItems items(kLockHeld, kGroup03VoltageLinks);
  EXPECT_EQ(items.get(kVddio).status, STS_NOT_SET);
  EXPECT_EQ(items.set(kVddio, 3, MODE_APPLY).status, STS_NOT_SET);
  EXPECT_TRUE(items.controller(1).transactions().empty());
}

}  // namespace
