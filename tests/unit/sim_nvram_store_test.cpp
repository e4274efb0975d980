// The firmware's variable store in the flash's NVRAM region: what it reads from flash it does not
// trust, it writes as NOR flash allows (append, then clear bits), and whatever erases NVRAM takes
// the non-volatile variables with it while the volatile ones stay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "sim/boards/board_file.h"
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

  std::unique_ptr<sim::Board> board = sim::builtinBoard();
  sim::Guid guid = *sim::Guid::parse(sim::kSetupGuid);
};

TEST_F(VariableStoreInFlash, TheBuiltInVariablesAreInNvramAndAnEraseTakesThem) {
  EXPECT_TRUE(inFlash(u"AutoDetectData"));
  ASSERT_TRUE(store().set(guid, u"Volatile", {{9}, 6}));
  ASSERT_TRUE(store().set(guid, u"Lasting", {{8}, 7}));
  EXPECT_FALSE(inFlash(u"Volatile"));
  EXPECT_TRUE(inFlash(u"Lasting"));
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
  EXPECT_EQ(inFlash().live.size(), 3u);  // with "AutoDetectData"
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

}  // namespace
