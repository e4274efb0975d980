// The firmware's variable store in the flash's NVRAM region: what it reads from flash it does not
// trust, it writes as NOR flash allows (append, then clear bits), and whatever erases NVRAM takes
// the non-volatile variables with it while the volatile ones stay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "sim/boards/board_file.h"
#include "sim/boards/default_image.h"
#include "sim/devices/spi_flash.h"
#include "sim/firmware/nvram_store.h"
#include "sim/firmware/variable_store.h"
#include "tests/support/flashsim_files.h"

namespace {

namespace nvram = sim::nvram;
using Bytes = std::vector<uint8_t>;

nvram::Record Named(const std::u16string& name, Bytes data) {
  nvram::Record record;
  record.guid = sim::Guid::parse(sim::kSetupGuid)->bytes;
  record.name = name;
  record.attributes = 7;
  record.data = std::move(data);
  return record;
}

TEST(NvramStore, ARegionThatIsNoStoreReadsEmpty) {
  Bytes random(nvram::kRegionSize);
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<uint8_t>(i * 131 + 7);
  for (const Bytes& region :
       {Bytes(nvram::kRegionSize, 0xFF), Bytes(nvram::kRegionSize, 0), random, Bytes(100, 0xFF)}) {
    const nvram::Parsed parsed = nvram::parse(region);
    EXPECT_FALSE(parsed.formatted);
    EXPECT_TRUE(parsed.live.empty());
  }
  const nvram::Parsed empty = nvram::parse(nvram::emptyRegion());
  EXPECT_TRUE(empty.formatted);
  EXPECT_TRUE(empty.clean);
  EXPECT_TRUE(empty.live.empty());
}

TEST(NvramStore, RecordsThatDoNotFitLeaveAnEmptyStore) {
  // Two records of 70 KiB: the first fits, the second does not.
  const std::vector<nvram::Record> records = {Named(u"A", Bytes(70000, 1)),
                                              Named(u"B", Bytes(70000, 2))};
  Bytes region(nvram::kRegionSize, 0x00);
  EXPECT_FALSE(nvram::writeRegionWith(region, records));
  EXPECT_EQ(region, nvram::emptyRegion());
  EXPECT_TRUE(nvram::regionWith(records).empty());
  ASSERT_TRUE(nvram::writeRegionWith(region, {records[0]}));
  EXPECT_EQ(region, nvram::regionWith({records[0]}));
  EXPECT_EQ(nvram::parse(region).live.size(), 1u);
}

TEST(NvramStore, EveryDamagedByteOfARecordMakesItAbsent) {
  const Bytes region = nvram::regionWith({Named(u"Led", {1, 2, 3, 4, 5})});
  ASSERT_EQ(nvram::parse(region).live.size(), 1u);
  const uint32_t size = static_cast<uint32_t>(nvram::encode(Named(u"Led", {1, 2, 3, 4, 5})).size());
  const uint32_t used = nvram::kRecordHeaderSize + 8 + 5;  // header, "Led" and terminator, data
  for (uint32_t i = 0; i < used; ++i) {
    Bytes damaged = region;
    damaged[nvram::kFirstRecord + i] ^= 0x10;
    const nvram::Parsed parsed = nvram::parse(damaged);
    EXPECT_TRUE(parsed.live.empty()) << "byte " << i;
  }
  // The padding is not part of the record.
  for (uint32_t i = used; i < size; ++i) {
    Bytes padded = region;
    padded[nvram::kFirstRecord + i] = 0;
    EXPECT_EQ(nvram::parse(padded).live.size(), 1u) << "byte " << i;
  }
}

TEST(NvramStore, SizesThatRunPastTheRegionEndTheLog) {
  Bytes region = nvram::regionWith({Named(u"A", {1}), Named(u"B", {2})});
  const uint32_t second =
      nvram::kFirstRecord + static_cast<uint32_t>(nvram::encode(Named(u"A", {1})).size());
  struct Case {
    const char* what;
    uint32_t field;  // offset in the record
    uint32_t value;
  };
  for (const Case c : {Case{"data size", 12, 0xFFFFFFF0}, Case{"name size", 8, 0x20000},
                       Case{"odd name size", 8, 5}, Case{"data size just past", 12, 0x20000}}) {
    Bytes damaged = region;
    std::memcpy(damaged.data() + second + c.field, &c.value, 4);
    const nvram::Parsed parsed = nvram::parse(damaged);
    ASSERT_EQ(parsed.live.size(), 1u) << c.what;
    EXPECT_EQ(parsed.live[0].name, u"A") << c.what;
    EXPECT_FALSE(parsed.clean) << c.what;  // the next write must reclaim
  }
}

TEST(NvramStore, RecordsCarryTheStandardCrc32) {
  // Saved flash images hold these sums: the check value of CRC-32, whole or chained.
  const std::string text = "123456789";
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), 9);
  EXPECT_EQ(nvram::checksum(bytes), 0xCBF43926u);
  EXPECT_EQ(nvram::checksum(bytes.subspan(4), nvram::checksum(bytes.first(4))), 0xCBF43926u);
  EXPECT_EQ(nvram::checksum({}), 0u);
}

TEST(NvramStore, AnyWrittenByteAfterTheLogMakesItUnclean) {
  const Bytes region = nvram::regionWith({Named(u"Led", {1, 2, 3})});
  const uint32_t end = nvram::parse(region).end;
  ASSERT_TRUE(nvram::parse(region).clean);
  // Each alignment of the erased rest's first words, and its very last bytes.
  for (uint32_t at : {end, end + 1, end + 7, end + 8, end + 13, nvram::kRegionSize - 9,
                      nvram::kRegionSize - 8, nvram::kRegionSize - 1}) {
    Bytes stray = region;
    stray[at] = 0xFE;
    const nvram::Parsed parsed = nvram::parse(stray);
    EXPECT_FALSE(parsed.clean) << at;
    EXPECT_EQ(parsed.live.size(), 1u) << at;
  }
}

class VariableStoreInFlash : public ::testing::Test {
 protected:
  sim::VariableStore& store() { return board->get<sim::VariableStore>(); }
  sim::SpiFlash& flash() { return board->get<sim::SpiFlash>(); }
  nvram::Parsed inFlash() {
    return nvram::parse(flash().contents().subspan(nvram::kRegionOffset, nvram::kRegionSize));
  }
  bool inFlash(const std::u16string& name) {
    const auto live = inFlash().live;
    return std::any_of(live.begin(), live.end(), [&](const auto& r) { return r.name == name; });
  }

  // The records a factory-fresh NVRAM holds.
  static size_t builtinCount() { return sim::image::builtinVariables().size(); }

  std::unique_ptr<sim::Board> board = sim::builtinBoard();
  sim::Guid guid = *sim::Guid::parse(sim::kSetupGuid);
};

TEST_F(VariableStoreInFlash, TheBuiltInVariablesAreInNvramAndAnEraseTakesThem) {
  EXPECT_TRUE(inFlash(u"AutoDetectData"));
  ASSERT_TRUE(store().set(guid, u"Volatile", {{9}, 6}));
  ASSERT_TRUE(store().set(guid, u"Lasting", {{8}, 7}));
  EXPECT_FALSE(inFlash(u"Volatile"));
  EXPECT_TRUE(inFlash(u"Lasting"));
  // Read once, so that only the erase can tell the store that NVRAM changed (no writable view
  // of the flash was handed out on this board).
  ASSERT_NE(store().find(guid, u"Lasting"), nullptr);
  ASSERT_FALSE(flash().spansHandedOut());
  ASSERT_TRUE(flash().erase(nvram::kRegionOffset, nvram::kRegionSize));
  EXPECT_EQ(store().find(guid, u"AutoDetectData"), nullptr);
  EXPECT_EQ(store().find(guid, u"Lasting"), nullptr);
  ASSERT_NE(store().find(guid, u"Volatile"), nullptr);
  // The next write formats the region anew.
  ASSERT_TRUE(store().set(guid, u"Lasting", {{7}, 7}));
  EXPECT_TRUE(inFlash().formatted);
  EXPECT_EQ(std::memcmp(flash().contents().data() + nvram::kRegionOffset + 40, "_FVH", 4), 0);
}

TEST_F(VariableStoreInFlash, ChangesAreAppendedAndAFullStoreIsReclaimed) {
  const Bytes big(0x3000, 0xA5);
  ASSERT_TRUE(store().set(guid, u"Other", {{1, 2}, 7}));
  const uint32_t before = inFlash().end;
  ASSERT_TRUE(store().set(guid, u"Big", {big, 7}));
  Bytes data = big;
  // 64 rewrites of 12 KiB cannot fit in 128 KiB without reclaiming the deleted records.
  for (int i = 0; i < 64; ++i) {
    data[0] = static_cast<uint8_t>(i);
    ASSERT_TRUE(store().set(guid, u"Big", {data, 7})) << i;
  }
  EXPECT_EQ(store().find(guid, u"Big")->data, data);
  EXPECT_EQ(store().find(guid, u"Other")->data, (Bytes{1, 2}));
  EXPECT_GT(inFlash().end, before);
  EXPECT_EQ(inFlash().live.size(), builtinCount() + 2);
  // What does not fit at all is refused and changes nothing.
  EXPECT_FALSE(store().set(guid, u"Huge", {Bytes(nvram::kRegionSize, 1), 7}));
  EXPECT_EQ(store().find(guid, u"Huge"), nullptr);
  EXPECT_EQ(store().find(guid, u"Big")->data, data);
  // Deleting clears the record's state bits; the variable is gone from flash and view.
  EXPECT_TRUE(store().erase(guid, u"Big"));
  EXPECT_FALSE(inFlash(u"Big"));
  EXPECT_FALSE(store().erase(guid, u"Big"));
}

TEST_F(VariableStoreInFlash, TheStateDirectoryKeepsThemInTheFlashImage) {
  testing_support::TempDir dir;
  ASSERT_TRUE(store().set(guid, u"Lasting", {{8}, 7}));
  ASSERT_TRUE(store().set(guid, u"Volatile", {{9}, 6}));
  board->saveState(dir.dir().string());
  const Bytes saved = testing_support::ReadFile(dir.path("flash.bin"));
  const auto live = nvram::parse({saved.data() + nvram::kRegionOffset, nvram::kRegionSize}).live;
  EXPECT_TRUE(
      std::any_of(live.begin(), live.end(), [](const auto& r) { return r.name == u"Lasting"; }));
  auto again = sim::builtinBoard();
  again->loadState(dir.dir().string());
  auto& loaded = again->get<sim::VariableStore>();
  ASSERT_NE(loaded.find(guid, u"Lasting"), nullptr);
  ASSERT_NE(loaded.find(guid, u"Volatile"), nullptr);
  EXPECT_EQ(loaded.find(guid, u"Volatile")->data, (Bytes{9}));
}

// A worn block takes a program without a word; the store reads every program back and owns up.
class VariableStoreOnAWornBlock : public VariableStoreInFlash {
 protected:
  static uint32_t BlockOf(uint32_t inRegion) {
    return (nvram::kRegionOffset + inRegion) & ~(sim::kFlashBlockSize - 1);
  }
  uint32_t RecordOf(const std::u16string& name) {
    for (const nvram::Record& record : inFlash().live) {
      if (record.name == name) return record.at;
    }
    ADD_FAILURE() << "no record";
    return 0;
  }
  // "Kept" early in the first block, and a 4 KiB variable that pushes the log's end on.
  void SetUp() override {
    ASSERT_TRUE(store().set(guid, u"Kept", {{1, 2}, 7}));
    ASSERT_TRUE(store().set(guid, u"Big", {Bytes(0x1000, 0xA5), 7}));
    ASSERT_NE(BlockOf(RecordOf(u"Kept")), BlockOf(inFlash().end));
  }
  void ExpectData(const std::u16string& name, const Bytes& data) {
    const sim::Variable* variable = store().find(guid, name);
    ASSERT_NE(variable, nullptr);
    EXPECT_EQ(variable->data, data);
    EXPECT_EQ(variable->attributes, 7u);
  }
};

TEST_F(VariableStoreOnAWornBlock, AnAppendThatDoesNotTakeFailsAndKeepsTheOldRecord) {
  flash().addStuckBlock(BlockOf(inFlash().end));
  // Marking the old record deleted behind a new one that is not there would lose the variable.
  EXPECT_FALSE(store().set(guid, u"Kept", {{3, 4}, 7}));
  ExpectData(u"Kept", {1, 2});
  EXPECT_FALSE(store().set(guid, u"Fresh", {{5}, 7}));
  EXPECT_EQ(store().find(guid, u"Fresh"), nullptr);
  ExpectData(u"Big", Bytes(0x1000, 0xA5));
  EXPECT_NE(store().find(guid, u"AutoDetectData"), nullptr);
  // The record that did not take is never valid: a later view finds the same.
  EXPECT_EQ(inFlash().live.size(), builtinCount() + 2);
}

TEST_F(VariableStoreOnAWornBlock, ADeletionThatDoesNotTakeFailsAndKeepsTheVariable) {
  flash().addStuckBlock(BlockOf(RecordOf(u"Kept")));
  EXPECT_FALSE(store().erase(guid, u"Kept"));
  ExpectData(u"Kept", {1, 2});
  // A volatile value would hide behind the record still valid in NVRAM.
  EXPECT_FALSE(store().set(guid, u"Kept", {{9}, 6}));
  ExpectData(u"Kept", {1, 2});
  // A new record where the flash still takes programs wins over the old one it cannot mark.
  ASSERT_TRUE(store().set(guid, u"Kept", {{3, 4}, 7}));
  ExpectData(u"Kept", {3, 4});
}

TEST_F(VariableStoreOnAWornBlock, ARewriteThatDoesNotTakeIsReportedNotHidden) {
  const uint32_t worn = BlockOf(inFlash().end);
  flash().addStuckBlock(worn);
  // Programmed bits behind the log: the next write must write the whole store anew.
  flash().factoryAccess()[nvram::kRegionOffset + nvram::kRegionSize - 1] = 0;
  ASSERT_FALSE(inFlash().clean);
  EXPECT_FALSE(store().set(guid, u"Kept", {{3, 4}, 7}));
  // The erase took the worn block too; what lay in it and behind it is lost, as on the board.
  EXPECT_NE(store().find(guid, u"AutoDetectData"), nullptr);
  EXPECT_EQ(store().find(guid, u"Big"), nullptr);
  EXPECT_EQ(store().find(guid, u"Kept"), nullptr);
  // The same rewrite on a flash that takes it is whole.
  auto sound = sim::builtinBoard();
  auto& again = sound->get<sim::VariableStore>();
  ASSERT_TRUE(again.set(guid, u"Kept", {{1, 2}, 7}));
  ASSERT_TRUE(again.set(guid, u"Big", {Bytes(0x1000, 0xA5), 7}));
  sound->get<sim::SpiFlash>().factoryAccess()[nvram::kRegionOffset + nvram::kRegionSize - 1] = 0;
  EXPECT_TRUE(again.set(guid, u"Kept", {{3, 4}, 7}));
  EXPECT_EQ(again.find(guid, u"Kept")->data, (Bytes{3, 4}));
  EXPECT_NE(again.find(guid, u"Big"), nullptr);
}

}  // namespace
