// Every item whose set stores into a firmware variable, through the whole plug-in's entry points:
// a write the firmware kept answers success and shows in the next get; one it did not keep (every
// NVRAM block worn, or the variable missing) answers STS_FAILED, leaves the variable as it was,
// and the next get reads the firmware again instead of a cached new value.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "sim/firmware/variable_store.h"
#include "tests/support/plugin_items.h"
#include "tests/support/smbus_items.h"

namespace {

using namespace quellan;
using nlohmann::json;
using testing_support::kBoardToken;
using testing_support::Merged;
using testing_support::PluginItems;
using testing_support::TokenBuffer;

constexpr uint32_t kPayload = 4 + kTokenLength;

struct Variable {
  const char* name;
  const char* guid;
  json content;  // board-file entry the kept and worn boards start from
};

const Variable kOcmr{
    "VARSTORE_OCMR_SETTINGS_NAME", sim::kOcmrGuid, {{"guid", sim::kOcmrGuid}, {"size", 1024}}};
// "CPU Fan" in mode 1; every fan profile 0.
const Variable kWisp{"ZorvWispSetupData",
                     sim::kSetupGuid,
                     {{"guid", sim::kSetupGuid}, {"size", 240}, {"set", {{"0", 1}}}}};
// "GLIMRA WDL" 0, the switch byte 2 ("RGB LED S0 Switch" 1, companion 0).
const Variable kLed{
    "SetupLedData", sim::kSetupGuid, {{"guid", sim::kSetupGuid}, {"hex", "0000000002"}}};

enum class Firmware { Keeps, WornNvram, VariableMissing };

const char* Name(Firmware f) {
  return f == Firmware::Keeps ? "write kept" : f == Firmware::WornNvram ? "NVRAM worn" : "missing";
}

json Board(const Variable& storedIn, Firmware firmware) {
  json variables = json::object();
  for (const Variable* v : {&kOcmr, &kWisp, &kLed}) variables[v->name] = v->content;
  // Whatever the built-in board carries, this one has no such variable.
  if (firmware == Firmware::VariableMissing) variables[storedIn.name] = nullptr;
  json board = {{"variables", variables}};
  if (firmware == Firmware::WornNvram) {
    for (uint32_t at = 0x1BE0000; at < 0x1C00000; at += 0x1000) {
      board["flash"]["stuckBlocks"].push_back(at);
    }
  }
  return board;
}

std::optional<uint32_t> Field(PluginItems& plugin, const Variable& variable, uint32_t offset,
                              uint32_t width) {
  const sim::Variable* v = plugin.platform().variables().find(
      *sim::Guid::parse(variable.guid), sim::VariableStore::widen(variable.name));
  if (v == nullptr) return std::nullopt;
  uint32_t value = 0;
  for (uint32_t i = 0; i < width; ++i) value |= uint32_t{v->data.at(offset + i)} << (8 * i);
  return value;
}

// The token items exchange their value in the payload after the token.
uint32_t TokenSet(PluginItems& plugin, ItemId id, const std::vector<uint32_t>& payload) {
  const uint32_t size = kPayload + 4 * static_cast<uint32_t>(payload.size());
  auto buffer = TokenBuffer(size, payload, kBoardToken);
  return plugin.set(id, 0, MODE_STORE, buffer.get(), size).status;
}

uint32_t TokenGet(PluginItems& plugin, ItemId id, uint32_t payloadIndex) {
  constexpr uint32_t kSize = kPayload + 44;
  auto buffer = TokenBuffer(kSize, {}, kBoardToken);
  const ItemStatus got = plugin.get(id, buffer.get(), kSize);
  EXPECT_EQ(got.status & ~STS_DEFAULT, STS_SUCCESS);
  return platform::LoadU32(buffer.get() + kPayload + 4 * payloadIndex);
}

struct StoringItem {
  const char* what;
  const Variable* variable;
  uint32_t offset, width;
  uint32_t stored;  // what the set writes there
  std::function<uint32_t(PluginItems&)> set;
  std::function<uint32_t(PluginItems&)> seen;  // what the host reads through the item
  std::optional<uint32_t> seenAfterStore;      // none: the get does not show the field
};

std::function<uint32_t(PluginItems&)> Store(ItemId id, uint32_t value, uint32_t mode = MODE_STORE) {
  return [=](PluginItems& p) { return p.set(id, value, mode).status; };
}

std::function<uint32_t(PluginItems&)> Value(ItemId id) {
  return [=](PluginItems& p) { return p.get(id).value; };
}

std::vector<StoringItem> StoringItems() {
  std::vector<StoringItem> items = {
      {"APU Multiplier", &kOcmr, 25, 4, 158, Store(0x03060013, 157), Value(0x03060013), {}},
      {"APU Multiplier, store and apply",
       &kOcmr,
       25,
       4,
       158,
       Store(0x03060013, 157, MODE_STORE | MODE_APPLY),
       Value(0x03060013),
       {}},
      {"Tunix Overclocking New, a profile", &kOcmr, 0, 1, 3,
       [](PluginItems& p) {
         return TokenSet(p, 0x0908F000, {3, kPayloadTerminator});
       },
       [](PluginItems& p) { return TokenGet(p, 0x0908F000, 0); }, 3},
      {"Tunix Overclocking New, the memory profile", &kOcmr, 17, 1, 1,
       [](PluginItems& p) {
         return TokenSet(p, 0x0908F000, {5, kPayloadTerminator});
       },
       [](PluginItems& p) { return TokenGet(p, 0x0908F000, 0); }, 5},
      {"PBO Enhancement", &kOcmr, 107, 1, 3, Store(0x0B060050, 1), Value(0x0B060050), 1},
      // 170 W: the power-saving limit is 100 W, stored as 101.
      {"PPT Ctrl", &kOcmr, 111, 4, 101, Store(0x0B060060, 1), Value(0x0B060060), 1},
      // Its get reads the SMU; the stored limit shows in the auxiliary object that holds it.
      {"PPT Limit[W]", &kOcmr, 111, 4, 89, Store(0x0B060061, 88),
       [](PluginItems& p) {
         ItemStatus record{};
         p.services().findItem(0x0B00FF35)->get(&record);
         return record.value;
       },
       89},
      {"CPU Fan mode", &kWisp, 0, 1, 2, Store(0x04070010, 2), Value(0x04070010), 2},
      {"Wisp Profile", &kWisp, 8, 1, 3,
       [](PluginItems& p) {
         return TokenSet(p, 0x040DF000, {0, 3, kPayloadTerminator});
       },
       [](PluginItems& p) { return TokenGet(p, 0x040DF000, 1); }, 3},
      // Set 0 with companion 0 encodes byte 1, which reads as 0.
      {"RGB LED S0 Switch", &kLed, 4, 1, 1, Store(0x13060040, 0), Value(0x13060040), 0},
  };
  // The five board rails store index - 1 in their field; their get reads the regulator.
  struct Rail {
    const char* what;
    ItemId id;
    uint32_t offset;
  };
  for (const Rail& r :
       {Rail{"CPU VDDIO / MC Voltage", 0x03020032, 558}, Rail{"Misc_ALW", 0x0302004F, 566},
        Rail{"1.8V PLL Voltage", 0x03020047, 619}, Rail{"1.8V Standby Voltage", 0x03020046, 564},
        Rail{"Chipset 1.05V", 0x03020037, 605}}) {
    items.push_back({r.what, &kOcmr, r.offset, 2, 4, Store(r.id, 5), Value(r.id), {}});
  }
  return items;
}

TEST(StoredSets, AWriteTheFirmwareDidNotKeepFailsAndTheNextGetReadsTheFirmware) {
  for (const StoringItem& item : StoringItems()) {
    for (Firmware firmware : {Firmware::Keeps, Firmware::WornNvram, Firmware::VariableMissing}) {
      SCOPED_TRACE(std::string(item.what) + ", " + Name(firmware));
      PluginItems plugin(Board(*item.variable, firmware));
      const std::optional<uint32_t> fieldBefore =
          Field(plugin, *item.variable, item.offset, item.width);
      // A get first, so that an item that caches has the old value cached.
      const uint32_t seenBefore = item.seen(plugin);
      const uint32_t status = item.set(plugin);
      const std::optional<uint32_t> field = Field(plugin, *item.variable, item.offset, item.width);
      const uint32_t seenAfter = item.seen(plugin);
      if (firmware == Firmware::Keeps) {
        EXPECT_EQ(status, STS_SUCCESS);
        EXPECT_EQ(field, item.stored);
        EXPECT_EQ(seenAfter, item.seenAfterStore.value_or(seenBefore));
      } else {
        EXPECT_EQ(status, STS_FAILED);
        EXPECT_EQ(field, fieldBefore) << "the firmware kept the old value";
        if (firmware == Firmware::VariableMissing) {
          EXPECT_FALSE(field.has_value());
        }
        EXPECT_EQ(seenAfter, seenBefore) << "a value that did not take is not reported";
      }
    }
  }
}

std::optional<std::vector<uint8_t>> Data(PluginItems& plugin, const Variable& variable) {
  const sim::Variable* v = plugin.platform().variables().find(
      *sim::Guid::parse(variable.guid), sim::VariableStore::widen(variable.name));
  if (v == nullptr) return std::nullopt;
  return v->data;
}

// A store of 0: the request mailbox answers 0 for a field the firmware lacks, so only the variable
// service can tell a kept 0 from a variable that is not there, or too short for the field.
TEST(StoredSets, AStoreOfZeroIsKeptOnlyWhereTheVariableHoldsTheField) {
  const json heldSeven = {
      {"variables",
       {{kOcmr.name, {{"guid", sim::kOcmrGuid}, {"size", 1024}, {"set", {{"558", 7}}}}}}}};
  const json tooShort = {{"variables", {{kOcmr.name, {{"guid", sim::kOcmrGuid}, {"size", 100}}}}}};
  struct Case {
    const char* what;
    json board;
    uint32_t status;
  } cases[] = {
      {"kept over 7", Merged({Board(kOcmr, Firmware::Keeps), heldSeven}), STS_SUCCESS},
      {"variable missing", Board(kOcmr, Firmware::VariableMissing), STS_FAILED},
      // 558 + 2 bytes do not fit a 100-byte variable: the mailbox stores nothing there.
      {"variable too short", Merged({Board(kOcmr, Firmware::Keeps), tooShort}), STS_FAILED},
      // Without the service nothing tells a missing variable from a kept 0: the read-back's
      // verdict stands.
      {"variable missing, no variable service",
       Merged({Board(kOcmr, Firmware::VariableMissing),
               json{{"variableService", {{"present", false}}}}}),
       STS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PluginItems plugin(c.board);
    const auto before = Data(plugin, kOcmr);
    // "CPU VDDIO / MC Voltage" stores index - 1: a set of 1 stores 0.
    EXPECT_EQ(plugin.set(0x03020032, 1, MODE_STORE).status, c.status);
    if (before && before->size() >= 560 && c.status == STS_SUCCESS) {
      EXPECT_EQ(Field(plugin, kOcmr, 558, 2), 0u);
    } else {
      EXPECT_EQ(Data(plugin, kOcmr), before) << "the variable as it was";
    }
  }
}

// A failed store stops the set there: what would have followed it is not done either.
TEST(StoredSets, ARailWhoseStoreFailedIsNotApplied) {
  PluginItems plugin(Board(kOcmr, Firmware::VariableMissing));
  const uint32_t before = plugin.get(0x03020032).value;
  EXPECT_EQ(plugin.set(0x03020032, 10, MODE_STORE | MODE_APPLY).status, STS_FAILED);
  EXPECT_EQ(plugin.get(0x03020032).value, before);
  EXPECT_EQ(plugin.set(0x03020032, 10, MODE_APPLY).status, STS_SUCCESS);
  EXPECT_EQ(plugin.get(0x03020032).value, 10u);
}

}  // namespace
