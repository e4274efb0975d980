// The built-in board as a healthy board: its firmware variables take the stored settings, and
// summary says why the few items that cannot answer a get do not.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/flashsim_files.h"
#include "tests/support/items_process.h"
#include "tests/support/test_paths.h"

namespace {

using json = nlohmann::json;
using testing_support::ProgramRun;
using testing_support::TempDir;

// Runs itemctl on its simulated board and checks that stored settings survive into a new process,
// that limits follow the board's variables, and that summary explains each item without a
// successful get. The store tests pass from one run to the next through a --state directory, so
// the set has to come first and both runs must name the same directory. The summary tests gather
// the failing items through FailingTexts and compare their wording exactly. This token is the one
// the board accepts; runs that leave it out or pass another expect a refusal.
constexpr const char* kToken = "54414c4f4e205a373730512d42204e4554582041504920544f4b454e";

ProgramRun Itemctl(const std::vector<std::string>& args) {
  return testing_support::RunProgram(test_paths::bin("itemctl"), args);
}

json Parse(const ProgramRun& run) {
  return testing_support::ParseOutput<json>(run);
}

// One store in one load, read back by the next load of the plug-in on the same --state.
struct Stored {
  const char* what;
  std::vector<std::string> set;
  std::vector<std::string> get;
  uint32_t value;                 // the get's value
  std::vector<uint32_t> payload;  // and its payload, where it has one
};

// Some rows pass "--store" and others do not, yet all must be read back. The fan profiles get
// returns more than was set: taken in pairs, the 3,4 and 18,0 that were handed in come back among
// 0,2 and 4,2 and 5,2.
const Stored kStored[] = {
    {"SYS Fan mode", {"set", "04070070", "2", "--store"}, {"get", "04070070"}, 2, {}},
    {"AUX4 Fan mode", {"set", "04070040", "1", "--store"}, {"get", "04070040"}, 1, {}},
    {"overclocking profile",
     {"set", "0908F000", "3", "--store", "--token", kToken, "--payload", "3"},
     {"get", "0908F000", "--token", kToken},
     3,
     {3}},
    {"memory profile",
     {"set", "0908F000", "5", "--token", kToken, "--payload", "5"},
     {"get", "0908F000", "--token", kToken},
     5,
     {5}},
    {"fan profiles",
     {"set", "040DF000", "0", "--token", kToken, "--payload", "3,4,18,0"},
     {"get", "040DF000", "--token", kToken},
     0,
     {0, 2, 3, 4, 4, 2, 5, 2, 18, 0}},
    {"S0 lighting", {"set", "13060040", "0"}, {"get", "13060040"}, 0, {}},
};

TEST(ItemctlBuiltInBoard, StoredSettingsAreReadBackByTheNextLoad) {
  for (const Stored& c : kStored) {
    SCOPED_TRACE(c.what);
    // A fresh directory for each row keeps one row's settings from answering for another's.
    TempDir dir;
    // The options are put in front of the command word, in a copy, so the shared table stays
    // unchanged.
    auto with = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"--state", dir.path("state"), "--json"});
      return Itemctl(args);
    };
    const ProgramRun set = with(c.set);
    // Reading back means nothing after a failed set. The assertion leaves the whole test, so later
    // rows do not run either.
    ASSERT_EQ(set.exitCode, 0) << set.err << set.out;
    // This is a second process: the state directory is the one thing it shares with the set, so
    // the value must have been written there.
    const ProgramRun get = with(c.get);
    ASSERT_EQ(get.exitCode, 0) << get.err << get.out;
    EXPECT_EQ(Parse(get)["value"], c.value);
    // An empty payload in the table means "not compared", not "must be absent".
    if (!c.payload.empty()) {
      EXPECT_EQ(Parse(get)["payload"], c.payload);
    }
  }
}

TEST(ItemctlBuiltInBoard, ABoardWithoutTheVariableRefusesTheStore) {
  TempDir dir;
  // The nullptr becomes a JSON null, giving {"variables":{"ZorvWispSetupData":null}}, which takes
  // the variable away from the board.
  testing_support::WriteText(dir.path("board.json"),
                             json{{"variables", {{"ZorvWispSetupData", nullptr}}}}.dump());
  const std::vector<std::string> common{"--board", dir.path("board.json"), "--state",
                                        dir.path("state"), "--json"};
  std::vector<std::string> set = common;
  set.insert(set.end(), {"set", "04070070", "2", "--store"});
  const ProgramRun refused = Itemctl(set);
  EXPECT_EQ(refused.exitCode, 3) << refused.err;
  EXPECT_EQ(Parse(refused)["status"], 0);
  std::vector<std::string> get = common;
  get.insert(get.end(), {"get", "04070070"});
  // The get uses the same board and state directory as the refused set. It reads 0 and not 2, so
  // the refusal left nothing behind.
  EXPECT_EQ(Parse(Itemctl(get))["value"], 0);
}

TEST(ItemctlBuiltInBoard, DescriptorsTakeTheirLimitsFromTheVariables) {
  const json cpu = Parse(Itemctl({"describe", "06030012", "--json"}));
  // The variable's 95 appears as 950, ten times the number.
  EXPECT_EQ(cpu["defaultValue"], 950);  // "CpuTempMaxLimit" 95
  EXPECT_EQ(cpu["upperLimit"], 1250);
  for (const char* fan : {"06040013", "06040051", "06040059"}) {
    EXPECT_EQ(Parse(Itemctl({"describe", fan, "--json"}))["minimum"], 200) << fan;
  }
  // The counterpart to the three above: this item's minimum is 0, so 200 is not simply given to
  // every fan.
  EXPECT_EQ(Parse(Itemctl({"describe", "0604005F", "--json"}))["minimum"], 0);
}

// What summary --json says of each item that did not answer a get with success.
std::map<std::string, std::string> FailingTexts(const std::vector<std::string>& args) {
  const ProgramRun run = Itemctl(args);
  // summary exits with 0 even when items fail; the failures are in its text alone.
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::map<std::string, std::string> failing;
  for (const json& group : Parse(run)) {
    for (const json& item : group["items"]) {
      const uint32_t status = item["status"];
      // Bit 0x20 is masked out before the comparison, so 1 and 0x21 both count as success (0x21 &
      // ~0x20 = 1). A status of 0x200 keeps its bits and counts as failing.
      if ((status & ~0x20u) != 1) {
        failing[item["id"]] = item["text"];
        // The reason is also a field of its own, and the text shown must contain it word for word.
        EXPECT_NE(std::string(item["text"]).find(std::string(item["reason"])), std::string::npos);
      } else {
        EXPECT_FALSE(item.contains("reason")) << item.dump();
      }
    }
  }
  return failing;
}

TEST(ItemctlSummary, OnlyTheItemsWithoutAGetFailAndEachSaysWhy) {
  const std::map<std::string, std::string> expected = {
      {"0x030600F0", "FAILED (its get always answers FAILED; the value is the selected core)"},
      {"0x04060022", "UNSUPPORTED (set only: the item has no get)"},
      {"0x040D002B", "UNSUPPORTED (set only: the item has no get)"},
      {"0x0406002C", "FAILED (no temperature handed in yet)"},
      {"0x0406002D", "FAILED (no temperature handed in yet)"},
      {"0x0406002F", "FAILED (no temperature handed in yet)"},
      {"0x11060007", "UNSUPPORTED (set only: the item has no get)"},
  };
  // The whole map is compared, so an additional failing item breaks the test just as a missing one
  // or a changed wording does. The token is passed so that items that need one do not join the
  // list.
  EXPECT_EQ(FailingTexts({"summary", "--token", kToken, "--json"}), expected);
}

TEST(ItemctlSummary, TokenItemsSayWhetherATokenWasGivenOrRefused) {
  struct Case {
    std::vector<std::string> args;
    const char* text;
  };
  // Both runs end in the same status, and the words in brackets tell a missing token from a
  // refused one.
  for (const Case& c :
       {Case{{"summary", "--json"}, "INVALID_API_TOKEN (no API token given (--token))"},
        Case{{"summary", "--json", "--token", "4e4f5045"},
             "INVALID_API_TOKEN (the firmware refused the API token)"}}) {
    const std::map<std::string, std::string> failing = FailingTexts(c.args);
    for (const char* id : {"0x040DF000", "0x0908F000", "0x0906F001", "0x0906F002"}) {
      // at() throws for a missing key, so the presence of the item is asserted first.
      ASSERT_TRUE(failing.contains(id)) << id;
      EXPECT_EQ(failing.at(id), c.text) << id;
    }
  }
}

TEST(ItemctlSummary, TheTableShowsTheReasonBesideTheStatus) {
  const ProgramRun run = Itemctl({"summary"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Without --json the same wording has to follow the item's name in the printed table.
  EXPECT_NE(run.out.find("Watch Dog Timer: UNSUPPORTED (set only: the item has no get)"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("GPU Temperature: FAILED (no temperature handed in yet)"),
            std::string::npos);
}

}  // namespace
