// itemctl over the SMBus-backed items of groups 0x03 and 0x0E, as a user runs it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/flashsim_files.h"
#include "tests/support/items_process.h"
#include "tests/support/test_paths.h"

namespace {

using json = nlohmann::ordered_json;
using testing_support::ProgramRun;

// Starts the built itemctl binary with these arguments, so the tests see what a user gets: the
// exit code, the output and the error text.
ProgramRun Itemctl(const std::vector<std::string>& args) {
  return testing_support::RunProgram(test_paths::bin("itemctl"), args);
}

// Pins the parser to ordered_json, which keeps object keys in the order itemctl wrote them.
json ParseJson(const ProgramRun& run) {
  return testing_support::ParseOutput<json>(run);
}

struct Listed {
  const char* id;
  const char* name;  // null: none
  const char* flags;
  // Several minimums hold 0xFE in the top byte and the amount in the low 24 bits. 0xFE013880
  // carries 80000, so with step 500 the core rail's index 80 means 80000 + 80 x 500 = 120000,
  // which is 1200.00 mV; the SOC rail's index 50 gives 105000, or 1050.00 mV.
  uint32_t defaultValue, minimum, step, count;
  int64_t value;  // on the built-in board
};

// On the built-in board: the regulator controller in absolute mode at 1200 mV core and 1050 mV
// SOC, the board rails at their defaults, PMICs at 0x90 and 0x94.
const Listed kListed[] = {
    {"0x03020012", "CPU Core Voltage", "0x08000000", 0, 0xFE013880, 500, 151, 80},
    {"0x03020015", "CPU SOC Voltage", "0x08000000", 0, 0xFE013880, 500, 101, 50},
    {"0x03020032", "CPU VDDIO / MC Voltage", "0x08000000", 110000, 0xFE01ADB0, 1000, 91, 0},
    {"0x0302004F", "Misc_ALW", "0x08000000", 75000, 0xFE0124F8, 500, 31, 0},
    {"0x03020047", "1.8V PLL Voltage", "0x08000000", 180000, 0xFE02BF20, 500, 81, 0},
    {"0x03020046", "1.8V Standby Voltage", "0x08000000", 180000, 0xFE02BF20, 500, 37, 0},
    {"0x03020037", "Chipset 1.05V", "0x08000000", 105000, 0xFE019A28, 500, 31, 0},
    {"0x030E0010", "SPD HUB VLDO (1.8V)", "0x08000000", 0, 1700, 100, 4, 1},
    {"0x030E0014", "SPD HUB VDDIO (1.0V)", "0x08000000", 0, 900, 100, 4, 1},
    {"0x030E0016", "Memory VDD Voltage", "0x08000000", 0, 800, 5, 128, 60},
    {"0x030E0017", "Memory VDDQ Voltage", "0x08000000", 0, 800, 5, 128, 60},
    {"0x030E0018", "Memory VPP Voltage", "0x08000000", 0, 1500, 5, 128, 60},
    {"0x030E0020", "Memory Voltage Switching Frequency", "0x08000000", 0, 750, 250, 4, 1},
    {"0x030E0021", "Memory Voltage Switching Frequency", "0x40000000", 0, 750, 250, 4, 1},
    {"0x030E0023", "Memory Voltage Switching Frequency", "0x40000000", 0, 750, 250, 4, 1},
    {"0x030E0025", "Memory Current Capability", "0x08000000", 0, 125, 125, 63, 10},
    {"0x030E0019", "does pmic exist", "0x40000000", 0, 0, 0, 0, 255},
    {"0x030E001A", "pmic select", "0x40000000", 0, 0, 0, 0, 255},
    {"0x0E0B0013", "PCPU Value", "0x00000000", 0, 0, 0, 0, 15 * 1200},
    {"0x0E0600A0", nullptr, "0x40000000", 3, 0, 0, 0, 3},
    {"0x0E080020", "CPU Load-line Calibration", "0x00000000", 0, 0, 0, 5, 0},
    {"0x0E080026", "CPU Power Phase Control", "0x00000000", 0, 0, 0, 2, 0},
};

// The index only moves forward through both searches, so one pass proves that the rows are present
// and in order.
TEST(ItemctlSmbus, ListRegistersTheVoltagePmicAndGroup0EItemsInChainOrder) {
  const ProgramRun run = Itemctl({"list", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const json items = ParseJson(run);
  ASSERT_TRUE(items.is_array());
  // Group 0x03 follows group 0x00; the clock part comes first within it once it is built.
  size_t at = 0;
  while (at < items.size() && items[at]["id"] != kListed[0].id) ++at;
  // A failed search leaves the index at the size, and the test must stop before the loop goes on
  // from there.
  ASSERT_LT(at, items.size()) << "CPU Core Voltage is not registered";
  // In order; other groups' items may stand between group 0x03 and group 0x0E.
  for (const Listed& e : kListed) {
    SCOPED_TRACE(e.id);
    while (at < items.size() && items[at]["id"] != e.id) ++at;
    // A row that is missing, or that stands before its predecessor, runs the search to the end and
    // is reported here under its id, before items[at] is read.
    ASSERT_LT(at, items.size());
    // Stepping past the match leaves at one past the last matched row when the loop ends, which
    // the label checks rely on.
    const json& item = items[at++];
    EXPECT_EQ(item["id"], e.id);
    // A nameless item must list as JSON null. The pointer is tested first because a string cannot
    // be built from null.
    EXPECT_EQ(item["name"], e.name != nullptr ? json(e.name) : json());
    EXPECT_EQ(item["flags"], e.flags);
    EXPECT_EQ(item["defaultValue"], e.defaultValue);
    EXPECT_EQ(item["minimum"], e.minimum);
    EXPECT_EQ(item["step"], e.step);
    EXPECT_EQ(item["count"], e.count);
    EXPECT_EQ(item["status"], 1);
    // The listing gives values as unsigned 32-bit numbers, so the table's 64-bit value is narrowed
    // to match.
    EXPECT_EQ(item["value"], static_cast<uint32_t>(e.value));
  }
  // at stands one past 0x0E080026 here, so at - 2 is 0x0E080020, whose count of 5 matches its five
  // labels, and at - 1 is the two-way phase control.
  EXPECT_EQ(items[at - 2]["labels"],
            json::parse(R"(["AUTO", "Level 1", "Level 2", "Level 3", "Level 4"])"));
  EXPECT_EQ(items[at - 1]["labels"], json::parse(R"(["Optimized", "Extreme"])"));
}

TEST(ItemctlSmbus, CpuRailRangesFollowTheControllersModeAtStartUp) {
  testing_support::TempDir dir;
  // The file must exist before itemctl starts. With 3:0x0B at 0x00 the controller is not in the
  // absolute mode behind kListed, so the core rail gets another range.
  testing_support::WriteText(
      dir.path("board.json"),
      R"({"smbus": {"port1": {"devices": {"vr-controller": {"registers": {"3:0x0B": "0x00"}}}}}})");
  const ProgramRun run =
      Itemctl({"--board", dir.path("board.json"), "describe", "3020012", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const json item = ParseJson(run);
  // The low 24 bits, 0xFF3CB0, are -50000 as a signed number (0x1000000 - 0xC350), so this range
  // starts below zero, where the absolute one starts at 80000.
  EXPECT_EQ(item["minimum"], 0xFEFF3CB0u);
  EXPECT_EQ(item["count"], 101);
}

TEST(ItemctlSmbus, GetsReadTheDevicesOfTheBoardFile) {
  struct Case {
    const char* what;
    const char* board;
    const char* id;
    uint32_t value;
  };
  // Two values can be worked out by hand. 0x5D is 93, and 93 shifted right by one bit is 46. VID
  // 0x6F is 111, which puts the rail at 111 x 5 + 245 = 800 mV, the bottom of the core range and
  // so index 0.
  const Case cases[] = {
      {"Memory VDD Voltage, register 0x21 = 0x5D",
       R"({"smbus": {"port0": {"devices": {"dimm-a1-pmic": {"registers": {"0x21": "0x5D"}}}}}})",
       "030E0016", 46},
      {"PCPU Value of the worked readings",
       R"({"smbus": {"port1": {"devices": {"vr-controller": {"telemetry": "registers",
           "registers": {"3:0x21": "0x40", "3:0x22": "0x01", "3:0x24": "0x50", "3:0x25": "0x00"}}}}}})",
       "0E0B0013", 50955},
      {"CPU Core Voltage at VID 0x006F",
       R"({"smbus": {"port1": {"devices": {"vr-controller": {"registers": {"3:0x0C": "0x6F"}}}}}})",
       "03020012", 0},
      {"load-line code 0x82",
       R"({"smbus": {"port1": {"devices": {"vr-controller": {"registers": {"3:0x13": "0x82"}}}}}})",
       "0E080020", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir dir;
    testing_support::WriteText(dir.path("board.json"), c.board);
    const ProgramRun run = Itemctl({"--board", dir.path("board.json"), "get", c.id, "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const json item = ParseJson(run);
    EXPECT_EQ(item["status"], 1);
    EXPECT_EQ(item["value"], c.value);
  }
}

TEST(ItemctlSmbus, ARegulatorSetTracesTheByteItWrites) {
  const ProgramRun run = Itemctl({"--trace", "set", "3020032", "10", "--apply"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The trace prints the index in hexadecimal, so 10 shows as A. Matching the line end as well
  // keeps a longer number such as A1 from passing.
  EXPECT_NE(run.err.find("SetItem dCurrentIndex = A\r\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("SetItem nVolIndex = A\r\n"), std::string::npos) << run.err;
}

// A controller that runs no transaction gives no reading: the items fail (exit 3) instead of
// answering success with a made-up figure; one collision is tried again and read.
TEST(ItemctlSmbus, EveryControllerFaultAnswersTheItemsWithTheirStatus) {
  struct Case {
    const char* what;
    // A JSON object as text, pasted into the board file below.
    const char* controller;
    int exitCode;
    int status;
  };
  const Case cases[] = {
      {"stuck busy", R"({"stuckBusy": true})", 3, 0},
      {"semaphore held by the firmware", R"({"semaphoreOwner": "firmware"})", 3, 0},
      {"collision", R"({"collisionAt": 1})", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir dir;
    testing_support::WriteText(
        dir.path("board.json"),
        std::string(R"({"smbus": {"port1": {"controller": )") + c.controller + "}}}");
    for (const char* id : {"03020012", "03020032", "0E0B0013", "0E080020"}) {
      // Each get is a process of its own with the same board file, so one id's transactions cannot
      // use up the collision meant for the next.
      const ProgramRun run = Itemctl({"--board", dir.path("board.json"), "get", id, "--json"});
      ASSERT_EQ(run.exitCode, c.exitCode) << id << ": " << run.err;
      // A failed get still prints its JSON record, with status 0 next to exit code 3.
      EXPECT_EQ(ParseJson(run)["status"], c.status) << id;
    }
  }
}

}  // namespace
