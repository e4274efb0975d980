// The built plug-in loaded as the host application loads it: a fresh library for each case,
// the board set up before the load, the registrations read from the stand-in VIMBEL.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "deliverables/group_chains.h"
#include "item/item.h"
#include "item/vimbel.h"
#include "tests/support/board_fixture.h"
#include "tests/support/test_paths.h"

namespace {

using namespace quellan;

using RegistrationCount = size_t (*)();
using RegistrationAt = bool (*)(size_t, DescribeEntry*, GetEntry*, SetEntry*);
using Reset = void (*)();
using EntryFunction = int (*)(void*, uint32_t, void*);
using ExportedMain = uint32_t (*)(uint32_t, uint32_t, uint32_t, uint32_t);

// The three entry points of one registration. They point into the plug-in's code, so they must not
// be called once it is unloaded.
struct Registered {
  DescribeEntry describe;
  GetEntry get;
  SetEntry set;
};

// F cannot be deduced and is named by the caller. A missing symbol is reported with EXPECT because
// ASSERT cannot be used in a function that returns a value; the result is then null.
template <class F>
F Symbol(void* handle, const char* name) {
  void* symbol = dlsym(handle, name);
  EXPECT_NE(symbol, nullptr) << name << ": " << dlerror();
  return reinterpret_cast<F>(symbol);
}

// VIMBEL is opened in SetUp and the plug-in only when a test calls load(), so a test can prepare
// the board or the registration list first. The registrations are then read back through VIMBEL's
// own exports.
class PluginLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host's own handle on VIMBEL, to read what the plug-in registers.
    vimbel_ = dlopen(test_paths::bin("libVIMBEL.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(vimbel_, nullptr) << dlerror();
    // Registrations kept from before would be counted with those of this test's load.
    Symbol<Reset>(vimbel_, "vimbel_reset")();
  }

  // The plug-in is closed before the VIMBEL it registers with. The null checks cover a SetUp that
  // failed, after which TearDown still runs, and a test that has already unloaded the plug-in.
  void TearDown() override {
    if (plugin_ != nullptr) unload();
    if (vimbel_ != nullptr) dlclose(vimbel_);
  }

  void load() {
    // RTLD_NOLOAD gives a handle only if the library is already resident. Null here means that the
    // next dlopen really loads it and runs its start-up code, not just adds a reference.
    ASSERT_EQ(dlopen(test_paths::quellan32().c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr)
        << "already loaded";
    plugin_ = dlopen(test_paths::quellan32().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(plugin_, nullptr) << dlerror();
  }

  void unload() {
    dlclose(plugin_);
    plugin_ = nullptr;
    // Really gone, so the next load starts with clean statics.
    void* again = dlopen(test_paths::quellan32().c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(again, nullptr) << "the plug-in stayed loaded after dlclose";
    // A successful RTLD_NOLOAD open takes a reference of its own, which must be given back.
    if (again != nullptr) dlclose(again);
  }

  // Read in index order, the order in which the plug-in registered, which the tests compare with
  // kRegistered.
  std::vector<Registered> registrations() {
    std::vector<Registered> all;
    const size_t count = Symbol<RegistrationCount>(vimbel_, "vimbel_registration_count")();
    auto at = Symbol<RegistrationAt>(vimbel_, "vimbel_registration");
    for (size_t i = 0; i < count; ++i) {
      Registered r{};
      EXPECT_TRUE(at(i, &r.describe, &r.get, &r.set));
      all.push_back(r);
    }
    return all;
  }

  // A registration carries no id of its own, so each item is asked through its describe entry. The
  // plug-in must still be loaded.
  std::vector<ItemId> registeredIds() {
    std::vector<ItemId> ids;
    for (const Registered& r : registrations()) {
      ItemDescriptor d{};
      r.describe(&d);
      ids.push_back(d.id);
    }
    return ids;
  }

  // A member, so it is built before SetUp and destroyed after TearDown: the board is there for the
  // whole life of the loaded plug-in, its start-up code included.
  testing_support::ScopedBoard board_;
  void* vimbel_ = nullptr;
  void* plugin_ = nullptr;
};

// The same six ids, in the same order, open kRegistered. EntryPointsAnswerThroughTheHostsRecords
// relies on that when it uses one index for this list and for the registrations.
const std::vector<ItemId> kGroup00 = {0x000600A0, 0x00060001, 0x00060008,
                                      0x00060009, 0x00070005, 0x0006000C};
// The registrar's own lines, without those the constructors trace.
std::vector<std::string> RegistrarLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix test.
    if (line.rfind("to initialize item ", 0) == 0 || line.rfind("register item ", 0) == 0) {
      out.push_back(line);
    }
  }
  return out;
}

// What the host must see registered, in order, written out from the item tables rather than
// read from the chains, so a link dropped or moved in a chain shows. Auxiliary objects are never
// registered.
const std::vector<ItemId> kRegistered = {
    // group 0x00
    0x000600A0,
    0x00060001,
    0x00060008,
    0x00060009,
    0x00070005,
    0x0006000C,
    // group 0x03: clock and multiplier, voltages, memory PMICs
    0x030600A0,
    0x03010011,
    0x03060013,
    0x0306FF01,
    0x0306FF02,
    0x030600F0,
    0x03020012,
    0x03020015,
    0x03020032,
    0x0302004F,
    0x03020047,
    0x03020046,
    0x03020037,
    0x030E0010,
    0x030E0014,
    0x030E0016,
    0x030E0017,
    0x030E0018,
    0x030E0020,
    0x030E0021,
    0x030E0023,
    0x030E0025,
    0x030E0019,
    0x030E001A,
    // group 0x04
    0x040600A0,
    0x04070010,
    0x04070070,
    0x04070060,
    0x04070050,
    0x04070040,
    0x04060018,
    0x04070078,
    0x04070068,
    0x04070058,
    0x04070048,
    0x040D007D,
    0x040D006D,
    0x040D005D,
    0x04060022,
    0x040D002B,
    0x0406002C,
    0x0406002D,
    0x0406002F,
    0x040DF000,
    // group 0x06
    0x060600A0,
    0x06030012,
    0x06030015,
    0x06030020,
    0x06040013,
    0x06040050,
    0x06040051,
    0x06040055,
    0x06040059,
    0x0604005F,
    0x06020011,
    0x06020019,
    0x06020080,
    0x06020081,
    0x06020082,
    0x06020083,
    // group 0x09
    0x0908F000,
    0x0906F001,
    0x0906F002,
    // group 0x0B
    0x0B0600A0,
    0x0B060025,
    0x0B060010,
    0x0B060023,
    0x0B060001,
    0x0B060050,
    0x0B060060,
    0x0B060061,
    0x0B060062,
    0x0B060063,
    // group 0x0E
    0x0E0B0013,
    0x0E0600A0,
    0x0E080020,
    0x0E080026,
    // groups 0x11 and 0x13
    0x11060007,
    0x13060056,
    0x13060040,
};

TEST_F(PluginLoad, LoadingRegistersTheItemsInChainOrder) {
  load();
  EXPECT_EQ(registeredIds(), kRegistered);
}

TEST_F(PluginLoad, LoadingTracesEachItemBeforeRegisteringIt) {
  load();
  const std::vector<std::string>& lines = board_->debugLines();
  ASSERT_GE(lines.size(), 2u);
  // The first two lines are compared unfiltered, so nothing may be traced ahead of the first item
  // or between its two lines. The full comparison below looks at the registrar's lines only.
  EXPECT_EQ(lines[0], "to initialize item 000600A0\r\n");
  EXPECT_EQ(lines[1], "register item 000600A0\r\n");
  std::vector<std::string> expected;
  for (ItemId id : kRegistered) {
    char text[64];
    // Eight digits with leading zeros: 0x000600A0 is traced as 000600A0.
    std::snprintf(text, sizeof text, "to initialize item %08X\r\n", id);
    expected.push_back(text);
    std::snprintf(text, sizeof text, "register item %08X\r\n", id);
    expected.push_back(text);
  }
  EXPECT_EQ(RegistrarLines(lines), expected);
}

// The SMU requests a constructor makes, as the SMU services trace them, on the built-in board's
// 170 W processor of type 0x0004.
std::vector<std::string> SmuRequestLines(const char* service, const char* message,
                                         const char* answer, const char* end) {
  // Seven lines for one request. Only the service name, the message, the first answered argument
  // and the closing values differ between services; the other arguments are zero both ways.
  return {std::string(service) + " Enter (4)\r\n",
          "ZorvNbioSmuServiceRequest Enter (4)\r\n",
          std::string("  Service Request ") + message + "\r\n",
          "  Service Request Argument 0x0, 0x0, 0x0, 0x0, 0x0, 0x0\r\n",
          std::string("  Service Request Argument ") + answer + ", 0x0, 0x0, 0x0, 0x0, 0x0\r\n",
          "ZorvNbioSmuServiceRequestV12 Exit (1)\r\n",
          std::string(service) + " End (" + end + ")\r\n"};
}

TEST_F(PluginLoad, TheStartUpTraceIsCompleteAndInOrder) {
  load();
  const std::vector<std::string> capability =
      SmuRequestLines("ZorvGetOverclockCap", "0x5E", "0x0", "67");
  // The answer's upper part, 0xAA, is 170, the processor's watts, and comes first in the closing
  // line.
  std::vector<std::string> packagePower =
      SmuRequestLines("ZorvGetCpuTDP", "0x5F", "0xAA00B4", "AA,E6,64");
  // An item that asks for the package power asks for the overclocking capability right after it,
  // so its constructor traces fourteen lines, in this order.
  packagePower.insert(packagePower.end(), capability.begin(), capability.end());
  // What the constructors trace between an item's two registrar lines; the others trace nothing.
  const std::map<ItemId, std::vector<std::string>> constructed = {
      {0x03060013, capability},   {0x0B060025, {"Group0B C_PSV_VCORE_TBL pDescriptor\r\n"}},
      {0x0B060050, packagePower}, {0x0B060060, packagePower},
      {0x0B060061, packagePower}, {0x0B060062, packagePower},
      {0x0B060063, packagePower},
  };
  std::vector<std::string> expected;
  for (ItemId id : kRegistered) {
    char text[64];
    std::snprintf(text, sizeof text, "to initialize item %08X\r\n", id);
    expected.push_back(text);
    // An id missing from the map adds nothing, so its two registrar lines must be adjacent. The
    // comparison at the end is unfiltered: one extra, lost or moved line fails it.
    if (auto lines = constructed.find(id); lines != constructed.end()) {
      expected.insert(expected.end(), lines->second.begin(), lines->second.end());
    }
    std::snprintf(text, sizeof text, "register item %08X\r\n", id);
    expected.push_back(text);
  }
  EXPECT_EQ(board_->debugLines(), expected);
}

TEST_F(PluginLoad, EntryPointsAnswerThroughTheHostsRecords) {
  load();
  const std::vector<Registered> all = registrations();
  // Stops the test before the loop indexes a list that is too short.
  ASSERT_EQ(all.size(), kRegistered.size());
  // In the order of kGroup00: the second item, 0x00060001, answers 64 and the others 0. Since the
  // record starts at 0x1234, even a 0 must have been written by the get.
  const uint32_t values[] = {0, 64, 0, 0, 0, 0};
  for (size_t i = 0; i < kGroup00.size(); ++i) {
    SCOPED_TRACE(kGroup00[i]);
    ItemStatus record{};
    record.value = 0x1234;
    EXPECT_EQ(all[i].get(&record), &record);
    EXPECT_EQ(record.status, STS_SUCCESS);
    EXPECT_EQ(record.value, values[i]);
    // The same record goes on to set, with the success status left by get, so the unsupported
    // status must come from set itself.
    record.mode = MODE_STORE;
    EXPECT_EQ(all[i].set(&record), &record);
    EXPECT_EQ(record.status, STS_UNSUPPORTED);
  }
}

TEST_F(PluginLoad, OtherNotificationsAnswerTrueAndChangeNothing) {
  load();
  auto entry = Symbol<EntryFunction>(plugin_, "DllMain");
  ASSERT_NE(entry, nullptr);
  const size_t lines = board_->debugLines().size();
  // Process attach is 1 and is left out. Detach, 0, comes last, so the items are then tried after
  // it.
  for (const uint32_t reason : {2u, 3u, 0u})
    EXPECT_EQ(entry(nullptr, reason, nullptr), 1) << reason;
  // A notification that ran the registration again would show here as a longer list.
  EXPECT_EQ(registeredIds(), kRegistered);
  EXPECT_EQ(board_->debugLines().size(), lines);
  // The items still answer after a detach notification.
  const std::vector<Registered> all = registrations();
  // The record starts at zero, so the 64 comes from the item.
  ItemStatus record{};
  all[1].get(&record);
  EXPECT_EQ(record.value, 64u);
}

TEST_F(PluginLoad, MainExportsAreInert) {
  load();
  const size_t lines = board_->debugLines().size();
  // Counted after the load, whose own calls are not in question. Reading the ids below calls each
  // item's describe entry before the log is compared, so describing must leave the log as it was
  // too.
  const size_t calls = board_->log().entries().size();
  for (const char* name : {"main", "mainA", "mainW"}) {
    auto exported = Symbol<ExportedMain>(plugin_, name);
    ASSERT_NE(exported, nullptr);
    exported(0, 1, 0xFFFFFFFF, 0x80000000);
    exported(7, 7, 7, 7);
  }
  EXPECT_EQ(registeredIds(), kRegistered);
  EXPECT_EQ(board_->debugLines().size(), lines);
  EXPECT_EQ(board_->log().entries().size(), calls);
}

TEST_F(PluginLoad, EachLoadStartsAfresh) {
  auto reset = Symbol<Reset>(vimbel_, "vimbel_reset");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Empties VIMBEL's list, which outlives the plug-in; otherwise the second round would read the
    // ids twice over.
    reset();
    load();
    EXPECT_EQ(registeredIds(), kRegistered);
    unload();
  }
  // The board is not renewed between rounds, so its trace holds all three loads, with two
  // registrar lines for each item in each.
  EXPECT_EQ(RegistrarLines(board_->debugLines()).size(), 3 * 2 * kRegistered.size());
}

}  // namespace
