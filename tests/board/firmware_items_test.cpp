// Items stored in CMOS bytes and firmware-variable fields.
#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "firmware/stored_items.h"
#include "item/chain.h"
#include "sim/devices/cmos.h"
#include "tests/support/platform_fixture.h"

namespace {

using namespace quellan;
using testing_support::PlatformBoard;

// Item objects live in an arena and are never destroyed; a test places its own the same way.
template <class T>
class Placed {
 public:
  // Builds T in place inside storage_. This works because members are initialised in declaration
  // order, so storage_ already owns its memory when item_ is bound; swapping the two declarations
  // would make the constructor use a null pointer.
  template <class... Args>
  explicit Placed(Args&&... args) : item_(*new (storage_.get()) T(std::forward<Args>(args)...)) {}
  T& operator*() { return item_; }
  T* operator->() { return &item_; }

 private:
  // The alignment has to be asked for: a plain array of unsigned char is aligned to 1, which is
  // not enough for a T with pointers or integers in it.
  struct alignas(alignof(T)) Storage {
    unsigned char bytes[sizeof(T)];
  };
  // Frees the bytes when Placed goes away, without running T's destructor. The item must therefore
  // not be used after its Placed.
  std::unique_ptr<Storage> storage_ = std::make_unique<Storage>();
  T& item_;
};

// Fields not set here are zero. The minimum matters to OcmrVariableItem, which takes its base from
// it, so the tests of that item pass their own.
ItemDescriptor descriptor(ItemId id, uint32_t defaultValue = 0, uint32_t minimum = 0xFFFFFFFF) {
  ItemDescriptor d{};
  d.id = id;
  d.name = "test item";
  d.defaultValue = defaultValue;
  d.minimum = minimum;
  return d;
}

// Drops STS_DEFAULT before the check, so a value that fell back to the default passes too. A test
// that cares about the flag calls DispatchGet itself.
uint32_t get(Item& item) {
  ItemStatus status{};
  DispatchGet(&item, &status);
  EXPECT_EQ(status.status & ~STS_DEFAULT, STS_SUCCESS);
  return status.value;
}

// Accepts nothing but STS_SUCCESS. Tests of a failing store therefore call DispatchSet directly
// and look at the status.
void set(Item& item, uint32_t value, uint32_t mode = MODE_STORE) {
  ItemStatus status{};
  status.value = value;
  status.mode = mode;
  DispatchSet(&item, &status);
  EXPECT_EQ(status.status, STS_SUCCESS);
}

// Port accesses of the log, as "w70=47", "r71".
std::vector<std::string> portAccesses(sim::Board& board) {
  // Keeps the order of the calls and skips every other driver call. Callers clear the log just
  // before the access they test, or earlier port traffic would be listed as well.
  std::vector<std::string> out;
  char text[32];
  for (const sim::DriverCall& entry : board.log().entries()) {
    const std::string op = entry.op();
    if (op == "SetPortVal") {
      std::snprintf(text, sizeof text, "w%X=%X", unsigned(entry.arg(0)), unsigned(entry.arg(1)));
      out.push_back(text);
    } else if (op == "GetPortVal") {
      std::snprintf(text, sizeof text, "r%X", unsigned(entry.arg(0)));
      out.push_back(text);
    }
  }
  return out;
}

TEST(CmosFieldItem, ReadsThroughThePortPairOfItsBank) {
  struct Case {
    // Index, shift and mask go to the item's constructor in this order. The mask applies after the
    // shift, so it is written as if the field began at bit 0.
    uint8_t index, shift, mask, byte;
    uint32_t value;
    std::vector<std::string> ports;
  };
  // The rows 0x7F and 0x80 sit on both sides of the bank border: up to 0x7F the ports are 70 and
  // 71, from 0x80 on 72 and 73, with the index written whole. In the last row 0xB5 >> 4 is 0x0B,
  // and 0x0B & 0x03 gives 3.
  const Case cases[] = {
      {0x47, 0, 0xFF, 0xC3, 0xC3, {"w70=47", "r71"}},
      {0x7F, 1, 0x07, 0x0E, 0x07, {"w70=7F", "r71"}},
      {0x80, 0, 0x01, 0xFF, 0x01, {"w72=80", "r73"}},
      {0x9C, 4, 0x03, 0xB5, 0x03, {"w72=9C", "r73"}},
  };
  for (const Case& c : cases) {
    PlatformBoard board;
    board->get<sim::Cmos>().setByte(c.index, c.byte);
    ItemDescriptor d = descriptor(0x00FF0001);
    Placed<CmosFieldItem> item(&d, c.index, c.shift, c.mask);
    // Cleared after the item is built, so the list holds the port accesses of the get alone.
    board->log().clear();
    EXPECT_EQ(get(*item), c.value) << int(c.index);
    EXPECT_EQ(portAccesses(*board), c.ports) << int(c.index);
  }
}

TEST(CmosFieldItem, WriteReplacesOnlyTheFieldsBits) {
  struct Case {
    uint8_t index, shift, mask, before;
    uint32_t value;
    uint8_t after;
    std::vector<std::string> ports;
  };
  // First row: 0xB5 without bits 5:4 is 0x85, and 2 << 4 adds 0x20, which makes 0xA5. In the
  // second, 0x1E & 0x03 is 2 again. The byte is read first even when the mask covers all of it,
  // and the index is selected once for both the read and the write.
  const Case cases[] = {
      {0x9C, 4, 0x03, 0xB5, 2, 0xA5, {"w72=9C", "r73", "w73=A5"}},
      {0x9C, 4, 0x03, 0xB5, 0x1E, 0xA5, {"w72=9C", "r73", "w73=A5"}},  // value masked first
      {0x47, 0, 0xFF, 0x00, 0x1234, 0x34, {"w70=47", "r71", "w71=34"}},
      {0x10, 7, 0x01, 0x7F, 1, 0xFF, {"w70=10", "r71", "w71=FF"}},
  };
  for (const Case& c : cases) {
    PlatformBoard board;
    board->get<sim::Cmos>().setByte(c.index, c.before);
    ItemDescriptor d = descriptor(0x00FF0002);
    Placed<CmosFieldItem> item(&d, c.index, c.shift, c.mask);
    board->log().clear();
    set(*item, c.value);
    EXPECT_EQ(board->get<sim::Cmos>().byte(c.index), c.after) << int(c.index);
    EXPECT_EQ(portAccesses(*board), c.ports) << int(c.index);
  }
}

// MODE_APPLY without a store still has to report success, which set() checks; the CMOS byte is
// what must not change.
TEST(CmosFieldItem, SetWithoutStoreLeavesTheByte) {
  PlatformBoard board;
  board->get<sim::Cmos>().setByte(0x50, 0x11);
  ItemDescriptor d = descriptor(0x00FF0003);
  Placed<CmosFieldItem> item(&d, 0x50, 0, 0xFF);
  set(*item, 0x22, MODE_APPLY);
  EXPECT_EQ(board->get<sim::Cmos>().byte(0x50), 0x11);
}

// Board override with a single variable. The hex string gives its bytes from offset 0 upwards, so
// two digits make one byte and the string's length sets the variable's size.
nlohmann::json variable(const std::string& name, const char* guid, const std::string& hex) {
  return {{"variables", {{name, {{"guid", guid}, {"hex", hex}}}}}};
}

TEST(VariableFieldItem, ReportsTheFieldMaskedToItsWidth) {
  struct Case {
    // Fields are little-endian: width 2 at offset 1 covers the bytes 22 33 and reads 0x3322. The
    // all-ones rows are narrower than 32 bits, so they come back as 0xFF and 0xFFFF, not as
    // 0xFFFFFFFF.
    uint32_t width, offset, value;
  };
  // "SetupLedData": 11 22 33 44 FF FF FF FF
  const Case cases[] = {
      {1, 1, 0x22}, {2, 1, 0x3322}, {4, 0, 0x44332211}, {1, 4, 0xFF}, {2, 6, 0xFFFF}};
  for (const Case& c : cases) {
    PlatformBoard board(variable("SetupLedData", sim::kSetupGuid, "11223344FFFFFFFF"));
    ItemDescriptor d = descriptor(0x13FF0001);
    Placed<VariableFieldItem> item(&d, board.services, kSetupLedDataVariable.name,
                                   kSetupLedDataVariable.guid, c.width, c.offset);
    EXPECT_EQ(get(*item), c.value) << c.width << "@" << c.offset;
  }
}

TEST(VariableFieldItem, AllOnesOfAFullWidthFieldIsAskedForAgain) {
  PlatformBoard board(variable("SetupLedData", sim::kSetupGuid, "FFFFFFFF"));
  ItemDescriptor d = descriptor(0x13FF0002);
  Placed<VariableFieldItem> item(&d, board.services, kSetupLedDataVariable.name,
                                 kSetupLedDataVariable.guid, 4, 0);
  EXPECT_EQ(get(*item), 0xFFFFFFFFu);
  EXPECT_EQ(get(*item), 0xFFFFFFFFu);
  // Two gets, two requests: a full-width 0xFFFFFFFF is not answered from the cache, unlike the
  // stored value in the next test.
  EXPECT_EQ(board->get<sim::RequestMailbox>().requests(), 2u);
}

TEST(VariableFieldItem, StoresTheValueUnmaskedAndKeepsItCached) {
  PlatformBoard board(variable("SetupLedData", sim::kSetupGuid, "00000000"));
  ItemDescriptor d = descriptor(0x13FF0003);
  Placed<VariableFieldItem> item(&d, board.services, kSetupLedDataVariable.name,
                                 kSetupLedDataVariable.guid, 1, 2);
  set(*item, 0x1A5);
  const auto& request = board->get<sim::RequestMailbox>().lastWriteRequest();
  // Bytes 8 and 9 are the low half of the request's data word: 0xA5 | 0x01 << 8 is 0x1A5, because
  // the shift binds tighter than the or.
  EXPECT_EQ(request[8] | request[9] << 8, 0x1A5);  // the data word carries the whole value
  const auto* stored = board.variables().find(*sim::Guid::parse(sim::kSetupGuid),
                                              sim::VariableStore::widen("SetupLedData"));
  // The firmware applies the width: of 0x1A5 only the low byte 0xA5 lands at offset 2, and its
  // neighbours stay 0.
  EXPECT_EQ(stored->data, (std::vector<uint8_t>{0, 0, 0xA5, 0}));
  const uint64_t requests = board->get<sim::RequestMailbox>().requests();
  // The cached value keeps bit 8, which the one-byte field in the variable could not hold. The
  // unchanged request count shows that the firmware was not asked.
  EXPECT_EQ(get(*item), 0x1A5u);  // from the cache
  EXPECT_EQ(board->get<sim::RequestMailbox>().requests(), requests);
}

TEST(VariableFieldItem, AWriteTheFlashDoesNotTakeFailsTheSetAndIsNotCached) {
  // Every block of NVRAM ignores programs: the firmware keeps the old record.
  nlohmann::json board = variable("SetupLedData", sim::kSetupGuid, "00000000");
  // Covers 0x20000 bytes in steps of 0x1000, which is 32 blocks. With even one of them left
  // writable the new record might still find a place.
  for (uint32_t at = 0x1BE0000; at < 0x1C00000; at += 0x1000) {
    board["flash"]["stuckBlocks"].push_back(at);
  }
  PlatformBoard worn(board);
  ItemDescriptor d = descriptor(0x13FF0005);
  Placed<VariableFieldItem> item(&d, worn.services, kSetupLedDataVariable.name,
                                 kSetupLedDataVariable.guid, 1, 2);
  ItemStatus status{};
  status.value = 0x5A;
  status.mode = MODE_STORE;
  // Called directly because set() would report the expected failure as a test error.
  DispatchSet(&*item, &status);
  EXPECT_EQ(status.status, STS_FAILED);
  // The next get asks the firmware again and shows what it kept.
  const uint64_t requests = worn->get<sim::RequestMailbox>().requests();
  // The 0 is the old content of the byte at offset 2. Had the failed store been cached, this would
  // be 0x5A and the request count would not move.
  EXPECT_EQ(get(*item), 0u);
  EXPECT_EQ(worn->get<sim::RequestMailbox>().requests(), requests + 1);
}

TEST(VariableFieldItem, WithoutMailboxTheValueReadsZero) {
  PlatformBoard board(testing_support::WithoutDsdtName("RAMB"));
  ItemDescriptor d = descriptor(0x13FF0004, 0);
  Placed<VariableFieldItem> item(&d, board.services, kSetupLedDataVariable.name,
                                 kSetupLedDataVariable.guid, 1, 0);
  ItemStatus status{};
  // Not through get(), which would hide the flag. The descriptor's default is 0 as well, so the
  // value alone cannot show that it is a fallback; STS_DEFAULT does.
  DispatchGet(&*item, &status);
  EXPECT_EQ(status.value, 0u);
  EXPECT_EQ(status.status, STS_SUCCESS | STS_DEFAULT);
}

// A request that never reached the firmware is no read-back of the value: a store fails
// whatever it stored, 0 included, and the variable stays as it was.
TEST(VariableFieldItem, WithoutMailboxAStoreFailsWhateverItsValue) {
  struct Case {
    const char* what;
    nlohmann::json board;
  };
  const Case cases[] = {
      {"no RAMB", testing_support::WithoutDsdtName("RAMB")},
      {"RAMB where no memory is", {{"acpi", {{"dsdt", {{"names", {{"RAMB", "0x50000000"}}}}}}}}},
      {"no SMI_CMD port", {{"acpi", {{"fadt", {{"smiCommandPort", 0}}}}}}},
  };
  for (const Case& c : cases) {
    for (uint32_t value : {0u, 0x5Au}) {
      SCOPED_TRACE(std::string(c.what) + ", value " + std::to_string(value));
      // Not merged: a merge would use up the nulls that remove keys.
      nlohmann::json overrides = c.board;
      // Filled with 7, which differs from both stored values, so a write of 0 that got through
      // would show as clearly as one of 0x5A.
      overrides["variables"] = variable("SetupLedData", sim::kSetupGuid, "07070707")["variables"];
      PlatformBoard board(overrides);
      ItemDescriptor d = descriptor(0x13FF0006);
      Placed<VariableFieldItem> item(&d, board.services, kSetupLedDataVariable.name,
                                     kSetupLedDataVariable.guid, 1, 1);
      ItemStatus status{};
      status.value = value;
      status.mode = MODE_STORE;
      DispatchSet(&*item, &status);
      EXPECT_EQ(status.status, STS_FAILED);
      const auto* stored = board.variables().find(*sim::Guid::parse(sim::kSetupGuid),
                                                  sim::VariableStore::widen("SetupLedData"));
      // Stops the test here if the variable is gone, since the next line dereferences the pointer.
      ASSERT_NE(stored, nullptr);
      EXPECT_EQ(stored->data, (std::vector<uint8_t>{7, 7, 7, 7}));
    }
  }
}

TEST(NamedVariableItems, AskForTheirOwnVariable) {
  PlatformBoard board(testing_support::OwnVariables(
      {{"ZorvWispSetupData", {{"guid", sim::kSetupGuid}, {"size", 64}, {"set", {{"48", "0x9C"}}}}},
       {"AutoDetectData", {{"guid", sim::kSetupGuid}, {"hex", "0102030405"}}},
       {"VARSTORE_OCMR_SETTINGS_NAME", {{"guid", sim::kOcmrGuid}, {"hex", "AABBCCDD"}}}}));
  const auto& mailbox = board->get<sim::RequestMailbox>();
  // Reads the name out of the latest request, so it has to be called before another get replaces
  // that request. The name starts at byte 32 in two-byte characters; taking every second byte
  // keeps the low halves, which is enough for ASCII names.
  auto nameOf = [&] {
    std::string name;
    const auto& request = mailbox.lastRequest();
    for (size_t i = 32; i < 272 && request[i] != 0; i += 2) name += static_cast<char>(request[i]);
    return name;
  };

  ItemDescriptor wispDescriptor = descriptor(0x04FF0001);
  // Width 1, offset 48: the byte that the board above sets to 0x9C.
  Placed<WispSetupVariableItem> wisp(&wispDescriptor, board.services, 1, 48);
  EXPECT_EQ(get(*wisp), 0x9Cu);
  EXPECT_EQ(nameOf(), "ZorvWispSetupData");
  EXPECT_EQ(mailbox.lastRequest()[0], 48);
  EXPECT_EQ(mailbox.lastRequest()[4], 1);

  ItemDescriptor autoDescriptor = descriptor(0x03FF0002);
  // Width 2 at offset 3 covers the last two bytes, 04 05, read as 0x0504.
  Placed<AutoDetectVariableItem> detect(&autoDescriptor, board.services, 2, 3);
  EXPECT_EQ(get(*detect), 0x0504u);
  EXPECT_EQ(nameOf(), "AutoDetectData");

  ItemDescriptor ocmrDescriptor = descriptor(0x03FF0003, 0, 0xFE01ADB0);
  // Width 2 at offset 1 covers BB CC, read as 0xCCBB. The base held in the descriptor's minimum is
  // not added to the value that a get returns.
  Placed<OcmrVariableItem> ocmr(&ocmrDescriptor, board.services, 2, 1);
  EXPECT_EQ(get(*ocmr), 0xCCBBu);
  EXPECT_EQ(nameOf(), "VARSTORE_OCMR_SETTINGS_NAME");
  const auto guid = sim::Guid::parse(sim::kOcmrGuid);
  EXPECT_TRUE(
      std::equal(guid->bytes.begin(), guid->bytes.end(), mailbox.lastRequest().begin() + 16));
}

TEST(OcmrVariableItem, BaseIsTheLow24BitsOfTheMinimum) {
  struct Case {
    uint32_t minimum, base;
  };
  // The top byte is dropped: 0xFE01ADB0 leaves 0x01ADB0, which is 110000, and 0xFFFFFFFF leaves
  // 0xFFFFFF.
  for (const Case c : {Case{0xFE01ADB0, 110000}, Case{0xFE0EA600, 960000}, Case{0x00000010, 16},
                       Case{0xFFFFFFFF, 0xFFFFFF}}) {
    ItemDescriptor d = descriptor(0x03FF0004, 0, c.minimum);
    // Default-made services will do, because base() is read without any get or set and so without
    // a request.
    PluginServices services;
    Placed<OcmrVariableItem> item(&d, services, 1, 0);
    EXPECT_EQ(item->base(), c.base) << std::hex << c.minimum;
  }
}

// Filled by RecordGet, which is passed as a plain function pointer and so cannot carry state of
// its own. The test empties it before the walk.
std::vector<quellan::GetEntry> g_gets;

uint32_t VIMBEL_CALL RecordGet(DescribeEntry, GetEntry get, SetEntry) {
  g_gets.push_back(get);
  return 0;
}

// Built by a lambda at compile time, because the constexpr link table below needs a constant
// descriptor.
constexpr ItemDescriptor kGlimraWdl = [] {
  ItemDescriptor d{};
  d.id = 0x13060056;
  d.name = "GLIMRA WDL";
  d.defaultValue = 1;
  d.step = 1;
  d.count = 2;
  return d;
}();

// The variable's name reaches the constructor as a template argument (a named array), the
// firmware channel as part of the services of the state the link builds into.
constexpr Link kLedLinks[] = {
    Registrar<VariableFieldItem, kSetupLedDataName, &kSetupVendorGuid, 1u, 3u>(kGlimraWdl),
};
// The group number 0x13 equals the top byte of the item's id, 0x13060056.
constexpr GroupChain kLedChains[] = {{0x13, kLedLinks}};

TEST(VariableFieldItem, ALinkBuildsItFromTheNamedVariableOverTheStatesServices) {
  PlatformBoard board(variable("SetupLedData", sim::kSetupGuid, "1122337B44"));
  auto state = std::make_unique<PluginState>();
  g_gets.clear();
  WalkGroupChains(*state, &RecordGet, kLedChains);
  // Stops the test unless exactly one entry was registered, as g_gets[0] is called next.
  ASSERT_EQ(g_gets.size(), 1u);
  ItemStatus record{};
  g_gets[0](&record);
  EXPECT_EQ(record.status, STS_SUCCESS);
  // Width 1 at offset 3 of 11 22 33 7B 44.
  EXPECT_EQ(record.value, 0x7Bu);

  // Takes a bare pointer so that the same reader serves the mailbox's copy and the request blocks
  // of both channels.
  auto nameIn = [](const uint8_t* request) {
    std::string name;
    for (size_t i = 32; i < 272 && request[i] != 0; i += 2) name += static_cast<char>(request[i]);
    return name;
  };
  const auto& sent = board->get<sim::RequestMailbox>().lastRequest();
  EXPECT_EQ(nameIn(sent.data()), "SetupLedData");
  EXPECT_EQ(sent[0], 3);  // offset
  EXPECT_EQ(sent[4], 1);  // width
  // The request went through the state's own channel; other services saw nothing.
  EXPECT_EQ(nameIn(state->services.firmware.requestBlock()), "SetupLedData");
  // An empty name means that byte 32 of this block is still 0: no request was put together in it.
  EXPECT_EQ(nameIn(board.services.firmware.requestBlock()), "");
  // The state is destroyed at the end of this test, so the active plug-in is reset while it still
  // exists.
  SetActivePlugin(nullptr);
}

// Names and GUIDs as the firmware stores them, checked against the text form.
TEST(FirmwareVariables, GuidsMatchTheirTextForm) {
  struct Case {
    const Guid* guid;
    const char* text;
  };
  const Case cases[] = {{&kSetupVendorGuid, sim::kSetupGuid},
                        {&kOcmrVendorGuid, sim::kOcmrGuid},
                        {&kCpuTempVendorGuid, sim::kCpuTempGuid}};
  for (const Case& c : cases) {
    const auto parsed = sim::Guid::parse(c.text);
    // Compares as many bytes as the parsed GUID has, in storage order. The first three groups of a
    // GUID's text are stored little-endian, so a constant typed in text order would fail here.
    EXPECT_TRUE(std::equal(parsed->bytes.begin(), parsed->bytes.end(), c.guid->begin())) << c.text;
  }
}

}  // namespace
