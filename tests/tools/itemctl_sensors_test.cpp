// itemctl over the fan, sensor, watchdog and lighting groups as a user runs it: the registered
// descriptors, the sensors view, watch with the thermal model, and a watchdog reset.
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/flashsim_files.h"
#include "tests/support/items_process.h"
#include "tests/support/test_paths.h"

namespace {

using json = nlohmann::ordered_json;
using testing_support::ProgramRun;
using testing_support::TempDir;

ProgramRun Itemctl(const std::vector<std::string>& args) {
  return testing_support::RunProgram(test_paths::bin("itemctl"), args);
}

json ParseJson(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const json::parse_error& error) {
    ADD_FAILURE() << "not JSON: " << error.what() << "\n" << text;
    return json();
  }
}

std::string boardFile(const TempDir& dir, const nlohmann::json& board) {
  const std::string path = dir.path("board.json");
  testing_support::WriteText(path, board.dump());
  return path;
}

struct Expected {
  const char* id;
  const char* name;  // null: none
  const char* flags;
  uint32_t defaultValue, minimum, step, count, lower, upper;
};

// Groups 0x04, 0x06, 0x11 and 0x13 in registration order, on a board whose "CpuTempMaxLimit"
// is 95 and whose fan settings are empty.
const Expected kItems[] = {
    {"0x040600A0", nullptr, "0x40000000", 23, 0, 0, 0, 0, 0},
    {"0x04070010", "CPU Fan", "0x00000000", 0, 0, 1, 2, 0, 0},
    {"0x04070070", "SYS Fan", "0x00000000", 0, 0, 1, 2, 0, 0},
    {"0x04070060", "AUX0 Fan", "0x00000000", 0, 0, 1, 2, 0, 0},
    {"0x04070050", "AUX1 Fan", "0x00000000", 0, 0, 1, 2, 0, 0},
    {"0x04070040", "AUX4 Fan", "0x00000000", 0, 0, 1, 2, 0, 0},
    {"0x04060018", "CPU fan PWM-DC", "0x08000000", 0, 0, 0, 0, 0, 0},
    {"0x04070078", "SYS fan PWM-DC", "0x08000000", 0, 0, 0, 0, 0, 0},
    {"0x04070068", "AUX0 fan PWM-DC", "0x08000000", 0, 0, 0, 0, 0, 0},
    {"0x04070058", "AUX1 fan PWM-DC", "0x08000000", 0, 0, 0, 0, 0, 0},
    {"0x04070048", "AUX4 fan PWM-DC", "0x08000000", 0, 0, 0, 0, 0, 0},
    {"0x040D007D", "SYS Fan Low Speed Control Switch", "0x08000000", 0, 0, 0, 0, 0, 0},
    {"0x040D006D", "AUX0 Fan Low Speed Control Switch", "0x08000000", 0, 0, 0, 0, 0, 0},
    {"0x040D005D", "AUX1 Fan Low Speed Control Switch", "0x08000000", 0, 0, 0, 0, 0, 0},
    {"0x04060022", "SIO Fan Source", "0x08000000", 0, 0, 0, 0, 0, 0},
    {"0x040D002B", "WISP Multi Source Switch", "0x08000000", 0, 0, 0, 0, 0, 0},
    {"0x0406002C", "GPU Temperature", "0x08000000", 0, 0, 0, 0, 0, 0},
    {"0x0406002D", "DRAM Temperature", "0x08000000", 0, 0, 0, 0, 0, 0},
    {"0x0406002F", "M.2 Gen5 Temperature", "0x08000000", 0, 0, 0, 0, 0, 0},
    {"0x040DF000", "Wisp Profile", "0x09000000", 0, 0, 0, 0, 0, 0},
    {"0x060600A0", nullptr, "0x40000000", 3, 0, 0, 0, 0, 0},
    {"0x06030012", "CPU", "0x20000000", 950, 350, 1, 901, 350, 1250},
    {"0x06030015", "CPU Package", "0x20000000", 1500, 350, 1, 1451, 350, 1800},
    {"0x06030020", "Motherboard", "0x20000000", 600, 350, 1, 551, 350, 900},
    {"0x06040013", "CPU Fan", "0x20000000", 0, 200, 1, 7001, 200, 7200},
    {"0x06040050", "CPU OPT Fan", "0x20000000", 0, 200, 1, 7001, 200, 7200},
    {"0x06040051", "Chassis Fan 1", "0x20000000", 0, 200, 1, 7001, 200, 7200},
    {"0x06040055", "Chassis Fan 2", "0x20000000", 0, 200, 1, 7001, 200, 7200},
    {"0x06040059", "Chassis Fan 3", "0x20000000", 0, 200, 1, 7001, 200, 7200},
    {"0x0604005F", "AIO Pump", "0x20000000", 0, 0, 1, 7201, 0, 7200},
    {"0x06020011", "CPU Core Voltage", "0x20000000", 0, 0, 1, 1631, 0, 1630},
    {"0x06020019", "CPU SOC Voltage", "0x20000000", 0, 0, 1, 1581, 0, 1580},
    {"0x06020080", "+12V", "0x20000000", 0, 10800, 1, 2401, 10800, 13200},
    {"0x06020081", "+5V", "0x20000000", 0, 4500, 1, 1001, 4500, 5500},
    {"0x06020082", "+3.3V", "0x20000000", 0, 2970, 1, 661, 2970, 3630},
    {"0x06020083", "CPU VDDIO / MC Voltage", "0x20000000", 0, 1000, 1, 581, 1000, 1580},
    {"0x11060007", "Watch Dog Timer", "0x08000000", 0, 0, 0, 0, 0, 0},
    {"0x13060056", "GLIMRA WDL", "0x00000000", 1, 0, 1, 2, 0, 0},
    {"0x13060040", "RGB LED S0 Switch", "0x00000000", 1, 0, 1, 2, 0, 0},
};

TEST(ItemctlList, RegistersTheFanSensorWatchdogAndLightingGroupsInOrder) {
  TempDir dir;
  const nlohmann::json board{
      {"variables",
       {{"CpuTempMaxLimit", {{"guid", "4034591C-48EA-4CDC-864F-E7CB61CFD0F2"}, {"hex", "5F"}}}}}};
  const ProgramRun run = Itemctl({"--board", boardFile(dir, board), "list", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const json all = ParseJson(run.out);
  std::vector<json> ours;
  for (const json& item : all) {
    const std::string id = item["id"];
    const std::string group = id.substr(2, 2);
    if (group == "04" || group == "06" || group == "11" || group == "13") ours.push_back(item);
  }
  ASSERT_EQ(ours.size(), std::size(kItems));
  for (size_t i = 0; i < ours.size(); ++i) {
    const json& item = ours[i];
    const Expected& e = kItems[i];
    SCOPED_TRACE(e.id);
    EXPECT_EQ(item["id"], e.id);
    EXPECT_EQ(item["name"], e.name != nullptr ? json(e.name) : json());
    EXPECT_EQ(item["flags"], e.flags);
    EXPECT_EQ(item["defaultValue"], e.defaultValue);
    EXPECT_EQ(item["minimum"], e.minimum);
    EXPECT_EQ(item["step"], e.step);
    EXPECT_EQ(item["count"], e.count);
    EXPECT_TRUE(item["labels"].is_null());
    EXPECT_EQ(item["lowerLimit"], e.lower);
    EXPECT_EQ(item["upperLimit"], e.upper);
  }
  // The groups come in the chain order: 0x04, 0x06, 0x11, 0x13.
  std::vector<std::string> order;
  for (const json& item : all) {
    const std::string group = std::string(item["id"]).substr(2, 2);
    if (order.empty() || order.back() != group) order.push_back(group);
  }
  std::vector<std::string> ourOrder;
  for (const std::string& g : order) {
    if (g == "04" || g == "06" || g == "11" || g == "13") ourOrder.push_back(g);
  }
  EXPECT_EQ(ourOrder, (std::vector<std::string>{"04", "06", "11", "13"}));
}

TEST(ItemctlSensors, ReadsTheMonitorWindowsRawBytes) {
  struct Case {
    nlohmann::json window;
    const char* section;
    const char* name;
    int value;
  } cases[] = {
      {{{"0x71", "0x2D"}}, "temperatures", "CPU", 450},
      {{{"0x71", "0xC4"}}, "temperatures", "CPU", -3000},
      {{{"0x3C", "0x00"}, {"0x3D", "0xA4"}}, "fans", "CPU Fan", 0},
      {{{"0x3C", "0x1F"}, {"0x3D", "0x40"}}, "fans", "CPU Fan", 8000},
      {{{"0x01", 124}}, "voltages", "+5V", 4980},
      {{{"0x03", 206}}, "voltages", "+3.3V", 3296},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const ProgramRun run = Itemctl(
        {"--board", boardFile(dir, {{"superIo", {{"window", c.window}}}}), "sensors", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const json all = ParseJson(run.out);
    bool found = false;
    for (const json& reading : all[c.section]) {
      if (reading["name"] != c.name) continue;
      found = true;
      EXPECT_EQ(reading["status"], 1) << c.name;
      EXPECT_EQ(reading["value"], c.value) << c.name;
    }
    EXPECT_TRUE(found) << c.name;
  }
}

TEST(ItemctlSensors, ShowsEachReadingWithItsUnit) {
  TempDir dir;
  const nlohmann::json board{
      {"superIo",
       {{"window", {{"0x71", "0x2D"}, {"0x3C", "0x05"}, {"0x3D", "0xDC"}, {"0x04", 125}}}}},
      {"plant", {{"rail.3v3", 3296}}}};
  const ProgramRun run = Itemctl({"--board", boardFile(dir, board), "sensors"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  for (const char* line :
       {"Temperatures:\n", "  CPU:                      +45.0 °C\n", "Fans:\n",
        "  CPU Fan:                  1500 RPM\n", "Voltages:\n",
        "  +12V:                     +11.980 V\n", "  +3.3V:                    +3.296 V\n"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
}

TEST(ItemctlSensors, LeavesOutFansTheBoardDoesNotFit) {
  TempDir dir;
  const nlohmann::json board{
      {"variables",
       {{"ZorvHwmDeviceStatus",
         {{"guid", "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"}, {"size", 32}, {"set", {{"20", 2}}}}}}}};
  const ProgramRun run = Itemctl({"--board", boardFile(dir, board), "sensors"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("Chassis Fan 1:"), std::string::npos);
  EXPECT_EQ(run.out.find("Chassis Fan 2:"), std::string::npos) << run.out;
}

TEST(ItemctlWatch, TheCpuFanFollowsASoftwareTemperature) {
  const ProgramRun run = Itemctl({"--json", "watch", "06040013", "--set", "04060022", "--payload",
                                  "0,80", "--count", "6", "--interval", "2000"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<int> rpm;
  size_t start = 0;
  while (start < run.out.size()) {
    const size_t end = run.out.find('\n', start);
    const json round = ParseJson(run.out.substr(start, end - start));
    rpm.push_back(round["items"][0]["value"]);
    start = end + 1;
  }
  ASSERT_EQ(rpm.size(), 6u);
  for (size_t i = 1; i < rpm.size(); ++i) EXPECT_GE(rpm[i], rpm[i - 1]);
  EXPECT_GT(rpm.back(), rpm.front() + 600) << run.out;
  EXPECT_NE(run.err.find("set 04060022: status 1 (SUCCESS)"), std::string::npos) << run.err;
}

TEST(ItemctlWatch, AnExpiredWatchdogIsReported) {
  const ProgramRun run =
      Itemctl({"watch", "13060056", "--set", "11060007", "--value", "2", "--count", "4"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Armed for 2 s after start-up, which itself takes a few milliseconds of board time.
  std::smatch at;
  ASSERT_TRUE(std::regex_search(run.err, at,
                                std::regex("itemctl: the board was reset by the watchdog at "
                                           "t=([0-9]+)ms")))
      << run.err;
  EXPECT_GE(std::stol(at[1]), 2000);
  EXPECT_LT(std::stol(at[1]), 2100);
  const ProgramRun calm = Itemctl({"watch", "13060056", "--count", "4"});
  EXPECT_EQ(calm.err.find("reset"), std::string::npos) << calm.err;
}

}  // namespace
