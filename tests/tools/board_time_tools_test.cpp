// The modeled time on the board as the tools report it: flashctl check and update (text, JSON,
// the progress bar's estimate) and itemctl get and sensors, with the board file's timing keys
// shown to reach the figures.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/flashsim_files.h"
#include "tests/support/test_paths.h"

namespace {

using json = nlohmann::json;
using testing_support::Flashctl;
using testing_support::ProgramRun;
using testing_support::TempDir;

json ParseJson(const ProgramRun& run) {
  return testing_support::ParseOutput<json>(run);
}

ProgramRun Itemctl(const std::vector<std::string>& args) {
  return testing_support::RunProgram(test_paths::bin("itemctl"), args);
}

const json kZeroTiming = {{"timing",
                           {{"sectorEraseUs", 0},
                            {"pageProgramUs", 0},
                            {"smiUs", 0},
                            {"portAccessNs", 0},
                            {"flashReadUsPerMiB", 0},
                            {"firmwareHashUsPerMiB", 0},
                            {"smbusTransactionUs", 0}}}};

double Sum(const json& time) {
  double sum = 0;
  for (const char* kind :
       {"erase", "program", "smi", "port", "flash_read", "firmware_hash", "other"}) {
    sum += time.at(kind).get<double>();
  }
  return sum;
}

class FlashctlBoardTime : public testing_support::ReleaseSuite {
 protected:
  std::string board(const json& keys) {
    const std::string path = dir_.path("board" + std::to_string(boards_++) + ".json");
    testing_support::WriteText(path, keys.dump());
    return path;
  }

  TempDir dir_;
  int boards_ = 0;
};

// Twice the erase figure, twice the erase time, and nothing else moves: the split follows the
// board file's keys, and the total is its parts.
TEST_F(FlashctlBoardTime, UpdateReportsTheModeledTimeByKindInJson) {
  std::vector<json> times;
  for (int eraseUs : {1000, 2000}) {
    const ProgramRun run = Flashctl({"update", capsule(), "--json", "--board",
                                     board({{"timing", {{"sectorEraseUs", eraseUs}}}})});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const json out = ParseJson(run);
    ASSERT_TRUE(out.contains("board_time")) << run.out;
    const json& time = out["board_time"];
    EXPECT_NEAR(time["seconds"].get<double>(), Sum(time), 1e-9);
    EXPECT_GT(time["erase"].get<double>(), 0);
    EXPECT_GT(time["program"].get<double>(), 0);
    EXPECT_GT(time["smi"].get<double>(), 0);
    EXPECT_GE(out["seconds"].get<double>(), 0);
    EXPECT_TRUE(out["check"].contains("board_time"));
    times.push_back(time);
  }
  EXPECT_NEAR(times[1]["erase"].get<double>(), 2 * times[0]["erase"].get<double>(), 1e-9);
  for (const char* kind : {"program", "smi", "port", "flash_read", "firmware_hash", "other"}) {
    EXPECT_NEAR(times[1][kind].get<double>(), times[0][kind].get<double>(), 1e-9) << kind;
  }
}

TEST_F(FlashctlBoardTime, UpdateTextShowsHostAndBoardTimeAndTheBarEstimatesOnTheBoardsClock) {
  const std::regex timeLine(
      R"(time     [0-9.]+ s on the host; modeled on the board [0-9]+(\.[0-9]+)? s \(erase [^)]*\)\n)");
  const std::regex estimate(R"(~(.+?) left)");

  const ProgramRun typical = Flashctl({"update", capsule()});
  ASSERT_EQ(typical.exitCode, 0) << typical.out << typical.err;
  EXPECT_TRUE(std::regex_search(typical.out, timeLine)) << typical.out;
  std::vector<std::string> estimates;
  for (std::sregex_iterator it(typical.err.begin(), typical.err.end(), estimate), end; it != end;
       ++it) {
    estimates.push_back((*it)[1]);
  }
  ASSERT_FALSE(estimates.empty()) << typical.err;
  // Seconds of real work are left at the first quarter; the simulator itself needs less than one.
  EXPECT_EQ(estimates.front().find("µs"), std::string::npos) << typical.err;

  // A board whose work costs nothing has nothing left to wait for, however long the host takes.
  const ProgramRun free = Flashctl({"update", capsule(), "--board", board(kZeroTiming)});
  ASSERT_EQ(free.exitCode, 0) << free.out << free.err;
  size_t shown = 0;
  for (std::sregex_iterator it(free.err.begin(), free.err.end(), estimate), end; it != end; ++it) {
    EXPECT_EQ((*it)[1], "0.0 µs") << free.err;
    ++shown;
  }
  EXPECT_GT(shown, 0u) << free.err;
}

// The bar names every step: a command, or a block found equal. The second update of the same
// capsule compares nearly everything and writes little.
TEST_F(FlashctlBoardTime, EveryLineOfTheBarNamesItsStep) {
  const std::string state = dir_.path("state");
  const std::regex line(R"(\] +[0-9]+% +[0-9]+/[0-9]+ blocks  (\S+))");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const ProgramRun update = Flashctl({"update", capsule(), "--state", state});
    ASSERT_EQ(update.exitCode, 0) << update.out << update.err;
    size_t lines = 0;
    for (std::sregex_iterator it(update.err.begin(), update.err.end(), line), end; it != end;
         ++it) {
      const std::string name = (*it)[1];
      EXPECT_TRUE(name == "erase" || name == "write" || name == "compare" || name == "enable" ||
                  name == "disable")
          << name << "\n"
          << update.err;
      ++lines;
    }
    EXPECT_GE(lines, 3u) << update.err;
  }
}

TEST_F(FlashctlBoardTime, CheckReportsTheValidationPassesTime) {
  const ProgramRun inJson = Flashctl({"check", capsule(), "--json"});
  ASSERT_EQ(inJson.exitCode, 0) << inJson.out << inJson.err;
  const auto out = ParseJson(inJson);
  ASSERT_TRUE(out.contains("board_time")) << inJson.out;
  EXPECT_GT(out["board_time"]["smi"].get<double>(), 0);  // the capsule goes to the firmware
  EXPECT_EQ(out["board_time"]["erase"].get<double>(), 0);
  EXPECT_NEAR(out["board_time"]["seconds"].get<double>(), Sum(out["board_time"]), 1e-9);

  const ProgramRun text = Flashctl({"check", capsule()});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_TRUE(std::regex_search(text.out, std::regex("\ntime     [0-9.]+ s on the host; "
                                                     "modeled on the board [^\n]*smi ")))
      << text.out;
}

// The CPU core voltage comes from the voltage-regulator controller on the SMBus; "Item flag"
// needs no bus.
TEST(ItemctlBoardTime, GetGivesTheCallsModeledAndBusTime) {
  TempDir dir;
  const std::string path = dir.path("board.json");
  testing_support::WriteText(path, json{{"timing", {{"smbusTransactionUs", 1000}}}}.dump());
  const ProgramRun bus = Itemctl({"--board", path, "get", "03020012", "--json"});
  ASSERT_EQ(bus.exitCode, 0) << bus.err;
  const json time = ParseJson(bus)["board_time"];
  ASSERT_TRUE(time.is_object()) << bus.out;
  EXPECT_GT(time["transactions"].get<uint64_t>(), 0u);
  EXPECT_EQ(time["bus_ns"].get<uint64_t>(), time["transactions"].get<uint64_t>() * 1000000);
  EXPECT_GT(time["ns"].get<uint64_t>(), time["bus_ns"].get<uint64_t>());

  const ProgramRun plain = Itemctl({"get", "00060001", "--json"});
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_EQ(ParseJson(plain)["board_time"]["transactions"], 0);
  EXPECT_EQ(ParseJson(plain)["board_time"]["bus_ns"], 0);

  const ProgramRun text = Itemctl({"--board", path, "get", "03020012", "--board-time"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_TRUE(std::regex_search(
      text.out,
      std::regex("\nboard time  [0-9.]+ (µs|ms|s) modeled, SMBus [0-9.]+ (ms|s) in [1-9][0-9]* "
                 "transactions\n$")))
      << text.out;
  EXPECT_EQ(Itemctl({"get", "03020012"}).out.find("board time"), std::string::npos);
}

TEST(ItemctlBoardTime, EachSensorsPollGivesItsModeledTime) {
  const ProgramRun run = Itemctl({"sensors", "--json", "--count", "2", "--interval", "500"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<json> polls;
  size_t start = 0;
  while (start < run.out.size()) {
    const size_t end = run.out.find('\n', start);
    polls.push_back(json::parse(run.out.substr(start, end - start)));
    start = end + 1;
  }
  ASSERT_EQ(polls.size(), 2u) << run.out;
  for (const json& poll : polls) {
    ASSERT_TRUE(poll["board_time"].is_object()) << run.out;
    EXPECT_GT(poll["board_time"]["ns"].get<uint64_t>(), 0u);
    // The poll's own time, not the interval slept before it.
    EXPECT_LT(poll["board_time"]["ns"].get<uint64_t>(), 500000000u);
  }
  const ProgramRun text = Itemctl({"sensors", "--board-time"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_TRUE(
      std::regex_search(text.out, std::regex("\nboard time  [^\n]+ modeled, SMBus [^\n]+\n$")))
      << text.out;
}

}  // namespace
