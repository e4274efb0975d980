// flashctl --access-log and --state as a user runs them: one JSON line per driver call, in the
// order the update library made them, SMIs with their port, command and registers, and the
// device registers kept in the state folder.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/board_fixture.h"
#include "tests/support/flashsim_files.h"
#include "tests/support/update_loader.h"

namespace {

using json = nlohmann::json;
using testing_support::Flashctl;
using testing_support::ProgramRun;
using testing_support::TempDir;

std::vector<json> JsonLines(const std::string& path) {
  const std::vector<uint8_t> bytes = testing_support::ReadFile(path);
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  std::vector<json> lines;
  std::string line;
  while (std::getline(in, line)) {
    try {
      lines.push_back(json::parse(line));
    } catch (const json::parse_error&) {
      ADD_FAILURE() << "not a JSON line: " << line;
    }
  }
  return lines;
}

class FlashctlAccessLog : public testing_support::ReleaseSuite {
 protected:
};

TEST_F(FlashctlAccessLog, CheckWritesEveryDriverCallInTheOrderMade) {
  TempDir dir;
  const ProgramRun run = Flashctl({"--access-log", dir.path("log.jsonl"), "check", capsule()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<json> lines = JsonLines(dir.path("log.jsonl"));

  // The same validation pass in this process, on a fresh board of the same kind: its in-memory
  // log is the list of driver calls the file must hold.
  std::vector<std::string> expected;
  {
    testing_support::ScopedBoard board;
    update_testing::LoadedLomvari library;
    library.callerId() = 0x0100;
    std::vector<uint8_t> bytes = testing_support::ReadFile(capsule());
    ASSERT_EQ(library.check(bytes.data(), 0, 0), 0u);
    for (const sim::DriverCall& entry : board->log().entries()) expected.push_back(entry.op());
  }
  std::vector<std::string> calls;
  // A line stands for "count" identical calls in a row; a register line is a load or store
  // through a mapping (lomvari32's ROM page), no call.
  for (const json& line : lines) {
    if (line["kind"] == "register") continue;
    calls.insert(calls.end(), line.value("count", 1), line.value("call", ""));
  }
  EXPECT_EQ(calls, expected);

  size_t smis = 0;
  for (const json& line : lines) {
    ASSERT_TRUE(line.contains("t") && line.contains("kind")) << line;
    if (line["call"] != "SetPortValReg" && line["call"] != "SetPortVal") continue;
    if (line["port"] != "0xB2" && line["port"] != "0xB0") continue;
    ++smis;
    ASSERT_TRUE(line.contains("smi")) << line;
    EXPECT_EQ(line["smi"]["port"], line["port"]) << line;
    EXPECT_EQ(line["smi"]["command"], line["value"]) << line;
    EXPECT_EQ(line["smi"]["registers"].size(), 7u) << line;
  }
  EXPECT_GT(smis, 0u);
  // The capsule goes to the firmware piece by piece: each load names its request in word 1.
  bool load = false;
  for (const json& line : lines) {
    if (line.contains("smi") && line["smi"]["command"] == "0x1D") {
      load = true;
      EXPECT_NE(line["smi"]["registers"][1], "0x0") << line;
    }
  }
  EXPECT_TRUE(load);
}

TEST_F(FlashctlAccessLog, AFileThatCannotBeWrittenIsRefusedBeforeTheLibraryRuns) {
  const ProgramRun run = Flashctl({"--access-log", "/nonexistent/log.jsonl", "check", capsule()});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.err.find("/nonexistent/log.jsonl: cannot write the access log"), std::string::npos)
      << run.err;
}

TEST(FlashctlState, TheRomPageOneRunLeavesIsTheOneTheNextRunFinds) {
  if (UINTPTR_MAX == 0xFFFFFFFFu) {
    GTEST_SKIP() << "lomvari32 sets the ROM page itself before it reads the identity block";
  }
  TempDir dir;
  testing_support::WriteText(dir.path("board.json"), R"({"flash": {"romPage": 0}})");
  const std::string state = dir.path("state");
  ASSERT_EQ(Flashctl({"--board", dir.path("board.json"), "--state", state, "precheck"}).exitCode,
            0);
  const std::vector<uint8_t> bytes = testing_support::ReadFile(state + "/devices/fch-spi.json");
  EXPECT_EQ(
      json::parse(std::string(bytes.begin(), bytes.end()))["banks"]["main"]["registers"]["0x5C"],
      "0x0");
  // The built-in board comes out of reset on page 1, but this one was left on page 0, where
  // lomvari64 does not find the identity block.
  const ProgramRun later = Flashctl({"--state", state, "dump", dir.path("image.bin")});
  EXPECT_EQ(later.exitCode, 1);
  EXPECT_NE(later.out.find("0x80000010"), std::string::npos) << later.out;
  EXPECT_EQ(Flashctl({"dump", dir.path("image.bin")}).exitCode, 0);
}

}  // namespace
