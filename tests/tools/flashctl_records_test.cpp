// flashctl and the board's records under faults: two worn blocks that would have taken them,
// a board whose records an earlier pass lost, and the retry a cut partial NVRAM update advises.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/flashsim_files.h"

namespace {

using json = nlohmann::json;
using testing_support::Flashctl;
using testing_support::ProgramRun;
using testing_support::ReadFile;
using testing_support::TempDir;
using Bytes = std::vector<uint8_t>;

// An offset into the flash image. The first test below wears out this same block, written there as
// text for the board file.
constexpr uint32_t kSicfBlock = 0x1B74000;

json ParseJson(const ProgramRun& run) {
  return testing_support::ParseOutput<json>(run);
}

// Each test gets its own temporary directory, and the commands within a test share one state
// folder, so a later command works on the flash an earlier one left.
class FlashctlRecords : public testing_support::ReleaseSuite {
 protected:
  std::string state() const { return dir_.path("state"); }
  // Each call overwrites the same board.json, so a returned path stands for the latest text only.
  std::string board(const std::string& text) {
    testing_support::WriteText(dir_.path("board.json"), text);
    return dir_.path("board.json");
  }
  // The exit code is checked with EXPECT, so a wrong one is reported and the output is still
  // parsed and returned to the caller.
  json run(std::vector<std::string> args, int exitCode) {
    args.insert(args.end(), {"--state", state(), "--json"});
    const ProgramRun r = Flashctl(args);
    EXPECT_EQ(r.exitCode, exitCode) << r.out << r.err;
    return ParseJson(r);
  }
  // An unknown name fails the test and returns a null value, not a region.
  static json region(const json& verification, const std::string& name) {
    for (const json& r : verification["regions"]) {
      if (r["name"] == name) return r;
    }
    ADD_FAILURE() << "no region " << name;
    return json();
  }

  TempDir dir_;
};

TEST_F(FlashctlRecords, TwoWornBlocksLeaveTheRecordsWhereTheyAreAndTheNextUpdateKeepsThem) {
  // NVRAM's first block (the keeper's variable) and a block holding records.
  for (const char* record : {"0x1B74000", "0x1B81000"}) {
    SCOPED_TRACE(record);
    // Without this the second case would start from the flash the first one had already updated.
    std::filesystem::remove_all(state());
    // For the first case this gives {"flash": {"stuckBlocks": ["0x1BE0000", "0x1B74000"]}}.
    const std::string worn =
        board(std::string(R"({"flash": {"stuckBlocks": ["0x1BE0000", ")") + record + "\"]}}");
    const json first = run({"update", capsule(), "--board", worn}, 1);
    EXPECT_EQ(first["status"], 0x80000031);
    EXPECT_EQ(first["outcome"], "failed");
    EXPECT_NE(first["meaning"].get<std::string>().find("records could not be kept"),
              std::string::npos);
    EXPECT_NE(first["message"].get<std::string>().find("Run the update again."), std::string::npos);
    // The worn blocks exist only in the board file, so this run without --board, on the same state
    // folder, finds them mended and can finish.
    const json again = run({"update", capsule()}, 0);
    EXPECT_EQ(again["status"], 0);
    EXPECT_TRUE(again["verification"]["passed"]);
    const json backup = region(again["verification"], "FV_BACKUP");
    EXPECT_NE(backup["note"].get<std::string>().find("beside 3 board record(s)"), std::string::npos)
        << backup["note"];
  }
}

TEST_F(FlashctlRecords, RecordsAnEarlierPassLostAreToldByUpdateAndByVerify) {
  ASSERT_EQ(Flashctl({"update", capsule(), "--state", state()}).exitCode, 0);
  // What an earlier pass, cut with no copy kept, leaves: the SICF block erased.
  Bytes flash = ReadFile(state() + "/flash.bin");
  // Blanks 0x1B74000 to 0x1B74FFF in the saved flash, which the next command loads from the state
  // folder as the board's own.
  std::fill(flash.begin() + kSicfBlock, flash.begin() + kSicfBlock + 0x1000, 0xFF);
  testing_support::WriteFile(state() + "/flash.bin", flash);
  const json update = run({"update", capsule()}, 1);
  EXPECT_EQ(update["status"], 0x80000032);
  EXPECT_NE(update["message"].get<std::string>().find("were lost"), std::string::npos);
  // The update above wrote the capsule, but the board's own records do not come from it, so verify
  // still finds them gone afterwards.
  const json verify = run({"verify", capsule()}, 1);
  const json backup = region(verify["verification"], "FV_BACKUP");
  EXPECT_EQ(backup["verdict"], "differs");
  EXPECT_NE(backup["note"].get<std::string>().find("LOST"), std::string::npos) << backup["note"];
}

TEST_F(FlashctlRecords, ACutPartialNvramUpdateIsCompletedByTheSameCommand) {
  const std::vector<std::string> options{"--option", "PARTIAL_UPDATE", "--option", "CLEAR_NVRAM"};
  // The cut falls after this many flash commands, so the two values stop the pass at an earlier
  // and a later point.
  for (const int cut : {2, 7}) {
    SCOPED_TRACE(cut);
    std::filesystem::remove_all(state());
    const std::string cutBoard =
        board(R"({"flash": {"powerCutAfterCommand": )" + std::to_string(cut) + "}}");
    std::vector<std::string> first{"update", capsule(), "--board", cutBoard};
    first.insert(first.end(), options.begin(), options.end());
    EXPECT_EQ(run(first, 6)["outcome"], "interrupted");
    // The same capsule and options, but no --board, so this run meets no power cut and goes on
    // from the flash the first left.
    std::vector<std::string> again{"update", capsule()};
    again.insert(again.end(), options.begin(), options.end());
    const json done = run(again, 0);
    EXPECT_EQ(done["status"], 0);
    EXPECT_TRUE(done["verification"]["passed"]);
  }
}

}  // namespace
