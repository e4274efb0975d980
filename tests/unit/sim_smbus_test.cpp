// SMBus devices as a host controller reaches them: segments that each hold their own devices by
// 8-bit address, one byte-data read or write that is acknowledged or not, and the register
// target every SMBus device model is built on (pages, write protection, refusal, hooks).
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "sim/boards/board_file.h"
#include "sim/core/smbus.h"
#include "tests/support/board_fixture.h"
#include "tests/support/flashsim_files.h"

namespace {

using json = nlohmann::json;
using testing_support::ScopedBoard;

// Any number other than 0 gives smbus1.
sim::SmbusSegment& port(sim::Board& board, int number) {
  return board.get<sim::SmbusSegment>(number == 0 ? "smbus0" : "smbus1");
}

// A regulator controller as board data: five pages chosen by 0xEF, 0xF1 shared and guarding the
// rest until it receives 0x24, 0x54, 0x00; 0xFF closes it again.
json controller(const char* whenLocked = "drop") {
  // The text is spliced around whenLocked: the first raw string ends just after the value's
  // opening quote, and the last begins with its closing one. A register key such as "3:0x21" means
  // register 0x21 of page 3, and 0xEF starting at 0x03 makes page 3 the current page from the
  // start.
  return json::parse(R"({
    "address": "0x80",
    "paging": {"register": "0xEF", "count": 5, "shared": ["0xF1"]},
    "protection": {
      "unlock": [["0xF1", "0x24"], ["0xF1", "0x54"], ["0xF1", "0x00"]],
      "lock": [["0xF1", "0xFF"]],
      "whenLocked": ")" +
                     std::string(whenLocked) + R"("
    },
    "registers": {"0xEF": "0x03", "3:0x21": "0x40", "4:0x21": "0x41"}
  })");
}

// Only these devices: the built-in board's own make way.
json boardWith(const json& port0Devices, const json& port1Devices) {
  // A built-in name is set to null, which takes that device off the board, unless the test
  // describes a device of the same name itself. A caller's {} arrives as JSON null and counts as
  // no devices.
  const auto only = [](const json& devices, std::initializer_list<const char*> builtin) {
    json out = devices.is_null() ? json::object() : devices;
    for (const char* name : builtin) {
      if (!out.contains(name)) out[name] = nullptr;
    }
    return out;
  };
  return json{{"smbus",
               {{"port0", {{"devices", only(port0Devices, {"dimm-a1-pmic", "dimm-b1-pmic"})}}},
                {"port1",
                 {{"devices", only(port1Devices, {"vr-controller", "board-regulator-a",
                                                  "board-regulator-b"})}}}}}};
}

TEST(SmbusSegments, EachPortHoldsItsOwnDevices) {
  ScopedBoard board(
      boardWith({{"pmic1", {{"address", "0x92"}, {"registers", {{"0x29", 1}}}}}},
                {{"regulator", {{"address", "0x92"}, {"registers", {{"0x29", 7}}}}}}));
  EXPECT_EQ(port(*board, 0).readByteData(0x92, 0x29), 1);
  // Both ports have a device at 0x92, so 1 here instead of 7 would mean that the segments share
  // one address table.
  EXPECT_EQ(port(*board, 1).readByteData(0x92, 0x29), 7);
  // The read bit of the address byte does not pick another device.
  EXPECT_EQ(port(*board, 0).readByteData(0x93, 0x29), 1);
  EXPECT_TRUE(port(*board, 1).writeByteData(0x92, 0x29, 9));
  // The 9 written on port 1 must not show on port 0, where 0x29 still holds 1.
  EXPECT_EQ(port(*board, 0).readByteData(0x92, 0x29), 1);
  // value takes page and register and looks into the device without a bus transaction, so it
  // confirms what the write stored.
  EXPECT_EQ(board->get<sim::SmbusRegisterTarget>("regulator").value(0, 0x29), 9);
  // Nobody at an address: no acknowledge.
  EXPECT_EQ(port(*board, 0).readByteData(0x94, 0x29), std::nullopt);
  EXPECT_FALSE(port(*board, 1).writeByteData(0x90, 0x29, 1));
}

TEST(SmbusSegments, AnAddressIsTakenOnceAndIsAnEightBitOne) {
  sim::Board board;
  sim::SmbusSegment& segment = board.add<sim::SmbusSegment>("smbus0", board);
  // An 8-bit address keeps bit 0 for read or write, so a device's own address is even: 0x90 is
  // accepted, 0x91 further down is not.
  board.add<sim::SmbusRegisterTarget>("first", board, segment, 0x90, sim::SmbusLayout{});
  try {
    board.add<sim::SmbusRegisterTarget>("second", board, segment, 0x90, sim::SmbusLayout{});
    FAIL() << "two devices answer at 0x90";
  } catch (const std::invalid_argument& error) {
    EXPECT_NE(std::string(error.what()).find("0x90"), std::string::npos) << error.what();
  }
  // The refused device must not stay behind on the board half registered.
  EXPECT_EQ(board.find<sim::SmbusRegisterTarget>("second"), nullptr);
  EXPECT_THROW(board.add<sim::SmbusRegisterTarget>("odd", board, segment, 0x91, sim::SmbusLayout{}),
               std::invalid_argument);
}

TEST(SmbusSegments, BoardFileMistakesNameTheirKey) {
  struct Case {
    const char* what;
    json board;
    const char* message;
  };
  // Each message starts with the path of the key at fault, so the user can find it in the file.
  // The cases that skip boardWith keep the built-in devices, since the clash with them is what is
  // tested.
  const Case cases[] = {
      {"two devices at one address",
       boardWith(json::object(), {{"a", {{"address", "0x80"}}}, {"b", {{"address", "0x80"}}}}),
       "smbus.port1.devices.b: a already answers at 0x80"},
      // The device the file adds is the one at fault, whether its name sorts before the
      // built-in one's or after it.
      {"a device added at the regulator controller's address",
       json{{"smbus", {{"port1", {{"devices", {{"vr", {{"address", "0x80"}}}}}}}}}},
       "smbus.port1.devices.vr: vr-controller already answers at 0x80"},
      {"a device added at a board regulator's address",
       json{{"smbus", {{"port1", {{"devices", {{"aa", {{"address", "0x26"}}}}}}}}}},
       "smbus.port1.devices.aa: board-regulator-a already answers at 0x26"},
      {"a device named like another component", boardWith({{"cmos", {{"address", "0x90"}}}}, {}),
       "smbus.port0.devices.cmos: the board already has a component named \"cmos\""},
      {"a 7-bit address", boardWith({{"x", {{"address", "0x49"}}}}, {}),
       "smbus.port0.devices.x.address"},
      {"an unknown model", boardWith({{"x", {{"address", "0x90"}, {"model", "pmic9"}}}}, {}),
       "smbus.port0.devices.x.model"},
      {"a page beyond the count",
       boardWith({{"x", {{"address", "0x90"}, {"registers", {{"1:0x10", 1}}}}}}, {}),
       "smbus.port0.devices.x.registers.1:0x10: no such page"},
      {"an unknown key", boardWith({{"x", {{"address", "0x90"}, {"answer", false}}}}, {}),
       "smbus.port0.devices.x.answer: unknown key"},
  };
  for (const Case& c : cases) {
    try {
      sim::buildBoard(c.board);
      ADD_FAILURE() << c.what << ": built";
    } catch (const sim::BoardFileError& error) {
      // The expected text is looked for anywhere in the message, so a case may give just the key's
      // path and leave the wording after it open.
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
          << c.what << ": " << error.what();
    }
  }
}

TEST(SmbusRegisterTarget, ThePageRegisterChoosesWhichRegistersAnswer) {
  ScopedBoard board(boardWith({}, {{"vr", controller()}}));
  sim::SmbusSegment& bus = port(*board, 1);
  // The device has to be opened first: while it is locked in "drop" mode, the later write of 0x99
  // would be acknowledged and yet change nothing.
  ASSERT_TRUE(bus.writeByteData(0x80, 0xF1, 0x24));
  ASSERT_TRUE(bus.writeByteData(0x80, 0xF1, 0x54));
  ASSERT_TRUE(bus.writeByteData(0x80, 0xF1, 0x00));
  EXPECT_EQ(bus.readByteData(0x80, 0x21), 0x40);  // page 3 from the board file
  ASSERT_TRUE(bus.writeByteData(0x80, 0xEF, 4));
  EXPECT_EQ(bus.readByteData(0x80, 0x21), 0x41);
  // The last unlock byte, 0x00, was written while page 3 was current and is read here on page 4.
  EXPECT_EQ(bus.readByteData(0x80, 0xF1), 0x00);  // shared: the same on every page
  ASSERT_TRUE(bus.writeByteData(0x80, 0x21, 0x99));
  ASSERT_TRUE(bus.writeByteData(0x80, 0xEF, 3));
  // The 0x99 went to page 4 alone, so going back to page 3 shows its old 0x40.
  EXPECT_EQ(bus.readByteData(0x80, 0x21), 0x40);
  // A page the device does not have: nothing there, writes dropped.
  ASSERT_TRUE(bus.writeByteData(0x80, 0xEF, 9));
  // Pages run from 0 to 4, so 9 selects none. The write is still acknowledged, and the read after
  // it gives 0xFF, as from an empty bus.
  EXPECT_TRUE(bus.writeByteData(0x80, 0x21, 0x12));
  EXPECT_EQ(bus.readByteData(0x80, 0x21), 0xFF);
  const auto& vr = board->get<sim::SmbusRegisterTarget>("vr");
  // Looking into the pages directly shows that the 0x12 reached neither of the two used here.
  EXPECT_EQ(vr.value(4, 0x21), 0x99);
  EXPECT_EQ(vr.value(3, 0x21), 0x40);
}

struct ProtectionCase {
  const char* what;
  std::vector<std::pair<uint8_t, uint8_t>> writes;  // to 0xF1 or elsewhere, before the test
  bool landed;                                      // then a write of page 3's 0x08 lands
};

TEST(SmbusRegisterTarget, WritesLandOnlyWhileTheSequenceHasOpenedTheDevice) {
  // Progress through the unlock sequence depends on writes to 0xF1 alone, so the write to 0x30
  // does not disturb it. After 0x24, the wrong 0x11 drops the progress and 0x54 is then no first
  // step, so the device stays locked. A second 0x24 also breaks the order but counts as a new
  // first step, and 0x54, 0x00 complete it.
  const ProtectionCase cases[] = {
      {"locked from the start", {}, false},
      {"the whole sequence", {{0xF1, 0x24}, {0xF1, 0x54}, {0xF1, 0x00}}, true},
      {"other registers between the steps",
       {{0xF1, 0x24}, {0x30, 1}, {0xF1, 0x54}, {0xF1, 0x00}},
       true},
      {"a wrong step starts over", {{0xF1, 0x24}, {0xF1, 0x11}, {0xF1, 0x54}, {0xF1, 0x00}}, false},
      {"a step repeated", {{0xF1, 0x24}, {0xF1, 0x24}, {0xF1, 0x54}, {0xF1, 0x00}}, true},
      {"closed again", {{0xF1, 0x24}, {0xF1, 0x54}, {0xF1, 0x00}, {0xF1, 0xFF}}, false},
  };
  for (const ProtectionCase& c : cases) {
    // A new board for each case, so that a device opened by one case is locked again for the next.
    ScopedBoard board(boardWith({}, {{"vr", controller()}}));
    sim::SmbusSegment& bus = port(*board, 1);
    for (const auto& [reg, value] : c.writes) ASSERT_TRUE(bus.writeByteData(0x80, reg, value));
    EXPECT_TRUE(bus.writeByteData(0x80, 0x08, 0x9C)) << c.what;  // acknowledged either way
    // In "drop" mode the acknowledge tells nothing about the lock, so the stored value decides:
    // 0x9C if the write landed, 0 for a register nobody has set. Page 3 is current from the board
    // data.
    EXPECT_EQ(board->get<sim::SmbusRegisterTarget>("vr").value(3, 0x08), c.landed ? 0x9C : 0)
        << c.what;
  }
}

TEST(SmbusRegisterTarget, ADeviceThatRefusesWhileLockedDoesNotAcknowledge) {
  ScopedBoard board(boardWith({}, {{"vr", controller("refuse")}}));
  sim::SmbusSegment& bus = port(*board, 1);
  // The same locked write as in "drop" mode, but here the bus master learns that it failed.
  EXPECT_FALSE(bus.writeByteData(0x80, 0x08, 1));
  EXPECT_TRUE(bus.writeByteData(0x80, 0xEF, 2));  // paging and the protection's own register
  EXPECT_TRUE(bus.writeByteData(0x80, 0xF1, 0x24));
  // One of three unlock steps has been sent, so the device is still locked. The current page is
  // now 2, whose 0x08 was never written and reads 0.
  EXPECT_EQ(bus.readByteData(0x80, 0x08), 0);  // reads are not guarded
}

TEST(SmbusRegisterTarget, ADeviceCanRefuseOrStopAnswering) {
  ScopedBoard board(boardWith(
      {{"pmic0", {{"address", "0x90"}}}, {"pmic1", {{"address", "0x92"}, {"answers", false}}}},
      {}));
  sim::SmbusSegment& bus = port(*board, 0);
  // The device is on the board and holds its address, but with "answers" false the bus sees what
  // it would see at an empty address.
  EXPECT_EQ(bus.readByteData(0x92, 0x29), std::nullopt);
  EXPECT_FALSE(bus.writeByteData(0x92, 0x29, 1));
  auto& pmic = board->get<sim::SmbusRegisterTarget>("pmic0");
  // A model that has no registers above 0x3F.
  pmic.refuseWhen([](bool, uint8_t command, uint8_t) { return command > 0x3F; });
  // The condition looks at the command alone, so reads and writes are both refused. 0x40 is the
  // first command beyond the limit and 0x3F, read below, the last one inside it.
  EXPECT_EQ(bus.readByteData(0x90, 0x40), std::nullopt);
  EXPECT_FALSE(bus.writeByteData(0x90, 0x40, 1));
  EXPECT_EQ(bus.readByteData(0x90, 0x3F), 0);
}

TEST(SmbusRegisterTarget, AHookPerRegisterAnswersThroughTheBus) {
  sim::Board board;
  sim::SmbusSegment& segment = board.add<sim::SmbusSegment>("smbus0", board);
  constexpr sim::RegisterDef kRegisters[] = {{"STATUS", 0x04, 1, 0x00, 0xFF}};
  sim::SmbusLayout layout;
  layout.registers = kRegisters;
  // With this set, a register missing from the table is not acknowledged. The last read of this
  // test relies on it: 0x05 has no entry.
  layout.refuseUnclaimed = true;
  auto& device = board.add<sim::SmbusRegisterTarget>("sensor", board, segment, 0x98, layout);
  // Read-only to software, cleared by reading it.
  device.registers().onRead(device.offset(0, 0x04), [&](uint32_t held) {
    // The register is cleared here, but the old value is what goes to the bus: the first read
    // gives 0x21 and the second 0x00.
    device.set(0, 0x04, 0);
    return held;
  });
  // The model's own set stores the value although bus writes cannot change this register.
  device.set(0, 0x04, 0x21);
  // Acknowledged but without effect: the next read still finds 0x21, not 0xFF.
  EXPECT_TRUE(segment.writeByteData(0x98, 0x04, 0xFF));
  EXPECT_EQ(segment.readByteData(0x98, 0x04), 0x21);
  EXPECT_EQ(segment.readByteData(0x98, 0x04), 0x00);
  EXPECT_EQ(segment.readByteData(0x98, 0x05), std::nullopt);  // a register it does not have
}

TEST(SmbusRegisterTarget, EveryTransactionIsOneLogEntry) {
  ScopedBoard board(boardWith({}, {{"vr", controller()}}));
  sim::AccessRecorder recorder;
  // The recorder receives entries from here on, so building the board adds none to the count.
  board->log().setSink(&recorder);
  sim::SmbusSegment& bus = port(*board, 1);
  bus.readByteData(0x80, 0x21);
  bus.writeByteData(0x80, 0x08, 5);  // dropped: locked
  bus.readByteData(0x84, 0x00);      // nobody there
  // Detached before the first assertion that can leave the test. The recorder is destroyed before
  // the board, and the log must not keep a pointer to it.
  board->log().setSink(nullptr);
  ASSERT_EQ(recorder.all.size(), 3u);
  const sim::AccessRecorder::Access& read = recorder.all[0];
  EXPECT_EQ(read.device, "vr");
  EXPECT_EQ(read.segment, "smbus1");
  EXPECT_EQ(read.busAddress, 0x80);
  // The offset combines page and register: 3 * 0x100 + 0x21 = 0x321.
  EXPECT_EQ(read.offset, 0x321u);  // register 0x21 of page 3
  EXPECT_EQ(read.value, 0x40u);
  EXPECT_EQ(read.via, sim::Via::Bus);
  EXPECT_TRUE(read.acknowledged);
  EXPECT_TRUE(recorder.all[1].write);
  // The entry records what the bus saw, an acknowledge, even though the locked device dropped the
  // value.
  EXPECT_TRUE(recorder.all[1].acknowledged);
  // With no device to name, the entry carries the segment's own name and the address that was
  // tried.
  EXPECT_EQ(recorder.all[2].device, "smbus1");
  EXPECT_EQ(recorder.all[2].busAddress, 0x84);
  EXPECT_FALSE(recorder.all[2].acknowledged);
}

TEST(SmbusRegisterTarget, ItsRegistersComeBackFromASavedState) {
  testing_support::TempDir dir;
  const json file = boardWith({}, {{"vr", controller()}});
  testing_support::WriteText(dir.path("board.json"), file.dump());
  {
    auto board = sim::loadBoardFile(dir.path("board.json"));
    auto& vr = board->get<sim::SmbusRegisterTarget>("vr");
    // set works on the locked device, so no unlock sequence is needed to prepare the state.
    vr.set(3, 0x13, 0x8A);
    // The page register is changed too, to a value other than the board file's 0x03, so that
    // page() after loading shows which of the two won.
    vr.set(0, 0xEF, 2);
    board->saveState(dir.path("state"));
  }
  // The first board is gone by now, so the values can only come from disk: the board file first,
  // then the saved state over it.
  auto board = sim::openBoard(dir.path("board.json"), dir.path("state"));
  const auto& vr = board->get<sim::SmbusRegisterTarget>("vr");
  EXPECT_EQ(vr.value(3, 0x13), 0x8A);
  EXPECT_EQ(vr.page(), 2);
  // A value given by the board file and never changed must survive the round trip as well.
  EXPECT_EQ(vr.value(3, 0x21), 0x40);
}

TEST(SmbusRegisterTarget, AnOpenedDeviceStaysOpenInTheNextRun) {
  testing_support::TempDir dir;
  testing_support::WriteText(dir.path("board.json"), boardWith({}, {{"vr", controller()}}).dump());
  {
    auto board = sim::loadBoardFile(dir.path("board.json"));
    sim::SmbusSegment& bus = port(*board, 1);
    // The acknowledges are not checked here; locked() after loading shows whether the three steps
    // were taken.
    for (uint8_t step : {0x24, 0x54, 0x00}) bus.writeByteData(0x80, 0xF1, step);
    board->saveState(dir.path("state"));
  }
  auto board = sim::openBoard(dir.path("board.json"), dir.path("state"));
  EXPECT_FALSE(board->get<sim::SmbusRegisterTarget>("vr").locked());
  // No unlock sequence is sent in this run, so the write lands only if the open state itself was
  // saved, not just the register values.
  port(*board, 1).writeByteData(0x80, 0x08, 0x9C);
  EXPECT_EQ(board->get<sim::SmbusRegisterTarget>("vr").value(3, 0x08), 0x9C);
}

}  // namespace
