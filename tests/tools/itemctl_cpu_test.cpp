// itemctl on the group 0x03 clock and multiplier items, run as a user runs it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/flashsim_files.h"
#include "tests/support/items_process.h"
#include "tests/support/test_paths.h"
#include "tests/support/violations.h"

namespace {

using json = nlohmann::json;
using testing_support::ProgramRun;

ProgramRun Itemctl(const std::vector<std::string>& args) {
  return testing_support::RunProgram(test_paths::bin("itemctl"), args);
}

// Output that is not JSON is recorded as a failure together with both streams, so that an error
// message printed in its place can be seen. The caller then gets null.
json Parsed(const ProgramRun& run) {
  try {
    return json::parse(run.out);
  } catch (const json::parse_error&) {
    ADD_FAILURE() << "not JSON: " << run.out << run.err;
    return json();
  }
}

// Keeps a board description on disk for as long as the object lives, so it must outlast the runs
// that are given its path.
class BoardFile {
 public:
  // The process id separates test processes and the counter separates the boards within one. The
  // file is closed at the end of the statement that writes it, before its path can be used.
  explicit BoardFile(const json& doc)
      : path_(std::filesystem::temp_directory_path() / ("itemctl-cpu-" + std::to_string(getpid()) +
                                                        "-" + std::to_string(++count_) + ".json")) {
    std::ofstream(path_) << doc.dump();
  }
  ~BoardFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  static inline int count_ = 0;
  std::filesystem::path path_;
};

// One command line with the answer it must give; the description is printed with a failed check,
// since the rows share one test.
struct CliCase {
  const char* what;
  std::vector<std::string> args;
  int exitCode;
  uint32_t status;
  uint32_t value;
};

// Every row starts from the built-in board: the record byte still reads 0 although an earlier row
// applied a multiplier, because that row was a run of its own.
TEST(ItemctlCpu, GetsAndSetsOnTheBuiltInBoard) {
  // The descriptors give the values: 156 steps of 25 on a base of 800 make 4700, and 64 steps of
  // 625 on 960000 make 1000000, the 100 MHz. Core Select 40 is accepted because 40 modulo 32 is
  // core 8, while core 20 is absent; the answer still shows the 40 that was asked for.
  const CliCase cases[] = {
      {"reference clock at 100 MHz", {"get", "03010011"}, 0, 1, 64},
      {"reference clock set", {"set", "03010011", "65", "--apply"}, 0, 1, 65},
      {"reference clock set beyond its fields", {"set", "03010011", "400", "--apply"}, 0, 1, 400},
      {"multiplier from P-state 0 at 4700 MHz", {"get", "03060013"}, 0, 1, 156},
      {"multiplier applied", {"set", "03060013", "140", "--apply"}, 0, 1, 140},
      {"record byte", {"get", "0306FF02"}, 0, 1, 0},
      {"Core Select answers status 0", {"get", "030600F0"}, 3, 0, 0},
      {"Core Select of no core", {"set", "030600F0", "255", "--apply"}, 0, 1, 255},
      {"Core Select of an absent processor", {"set", "030600F0", "20", "--apply"}, 3, 0, 20},
      {"Core Select takes the core modulo 32", {"set", "030600F0", "40", "--apply"}, 0, 1, 40},
  };
  for (const CliCase& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    const ProgramRun run = Itemctl(args);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.what << ": " << run.err;
    const json item = Parsed(run);
    EXPECT_EQ(item["status"], c.status) << c.what;
    EXPECT_EQ(item["value"], c.value) << c.what;
  }
}

struct FlagsCase {
  const char* what;
  json board;
  const char* flags;
};

// The two flag values differ in the bit 0x40000000, which is set when the multiplier is not to be
// shown. Model 74h shows it on the firmware's detection even with the SMU's capability at 0; model
// 78h under the same conditions does not.
TEST(ItemctlCpu, MultiplierShownOnlyWithTheRatioCapability) {
  const json detected = {{"variables", {{"AutoDetectData", {{"set", {{"70", 1}}}}}}}};
  const FlagsCase cases[] = {
      {"model 74h, firmware detected overclocking",
       {{"cpus", {{"model", "19h-74h"}}}, {"smu", {{"overclockCapability", 0}}}},
       "0x08000000"},
      {"model 78h, firmware detected overclocking",
       {{"cpus", {{"model", "19h-78h"}}}, {"smu", {{"overclockCapability", 0}}}},
       "0x48000000"},
      {"model 74h without the detection",
       {{"cpus", {{"model", "19h-74h"}}},
        {"variables", {{"AutoDetectData", {{"set", {{"70", 0}}}}}}}},
       "0x48000000"},
      {"a processor the plug-in does not know", {{"cpus", {{"model", "17h-71h"}}}}, "0x48000000"},
  };
  for (const FlagsCase& c : cases) {
    json doc = detected;
    // A merge patch goes into nested objects and replaces only what it names, so a row without
    // "variables" keeps the detection byte at 1 and the third row turns just that byte to 0. It
    // works on a copy, so no row affects the next.
    doc.merge_patch(c.board);
    const BoardFile file(doc);
    const ProgramRun run = Itemctl({"--board", file.path(), "describe", "03060013", "--json"});
    ASSERT_EQ(run.exitCode, 0) << c.what << ": " << run.err;
    EXPECT_EQ(Parsed(run)["flags"], c.flags) << c.what;
  }
}

TEST(ItemctlCpu, ASilentSmuFailsRequestsQuicklyAndTheTraceSaysSo) {
  // The SMU never answers on this board, so the plug-in has to give up waiting by itself for the
  // run to end.
  const BoardFile file(json{{"smu", {{"silent", true}}}});
  const ProgramRun run =
      Itemctl({"--board", file.path(), "--trace", "set", "03060013", "156", "--apply", "--json"});
  // Not applied, so not reported as done.
  EXPECT_EQ(run.exitCode, 3) << run.err;
  // The set asks for 156, which the board already runs at, so the value could not show the
  // failure; the status has to.
  EXPECT_EQ(Parsed(run)["status"], 0);
  EXPECT_NE(run.err.find("ZorvNbioSmuServiceRequest no response to 0x57, request failed"),
            std::string::npos)
      << run.err;
  // An unprepared SMU is not sent the ratio.
  EXPECT_EQ(run.err.find("Service Request 0x59"), std::string::npos) << run.err;
}

TEST(ItemctlCpu, AMultiplierTheSmuDidNotCarryOutFailsAndLeavesTheCoresAsTheyWere) {
  struct Case {
    const char* what;
    const char* rejected;  // message the SMU refuses: 0x57 prepare, 0x59 ratio
  };
  // The multiplier takes two messages, prepare and then ratio, and either can be refused. The
  // outcome for the user must be the same in both cases.
  for (const Case& c : {Case{"prepare refused", "0x57"}, Case{"ratio refused", "0x59"}}) {
    SCOPED_TRACE(c.what);
    const BoardFile file(json{{"smu", {{"rejectMessages", {c.rejected}}}}});
    // All four lines go to one load of the plug-in through stdin, so the last get would show a
    // value that the failed set had left in the plug-in's memory.
    const ProgramRun run = testing_support::RunProgram(
        test_paths::bin("itemctl"), {"--board", file.path(), "--trace", "run", "-", "--json"},
        "get 03060013\nset 03060013 120 --apply\nboard ratio.core\nget 03060013\n");
    std::vector<json> records;
    std::istringstream out(run.out);
    // With --json, run prints one object per line, so each line is parsed alone: records 0 to 3
    // are the get, the set, the board figures and the second get.
    for (std::string line; std::getline(out, line);) records.push_back(json::parse(line));
    ASSERT_EQ(records.size(), 4u) << run.out << run.err;
    // The lines after the set succeed, but the run still exits with the code of the line that
    // failed.
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(records[1]["status"], 0);
    // This is the ratio of the simulated cores themselves. Had the set to 120 gone through, it
    // would be 38.0, from 800 + 120 * 25 = 3800.
    EXPECT_DOUBLE_EQ(records[2]["figures"]["ratio.core"].get<double>(), 47.0);
    EXPECT_EQ(records[3]["value"], records[0]["value"]);
    // A refused prepare ends the request before the ratio is sent.
    const bool ratioSent = run.err.find("Service Request 0x59") != std::string::npos;
    EXPECT_EQ(ratioSent, std::string(c.rejected) == "0x59") << run.err;
  }
}

TEST(ItemctlCpu, UnknownProcessorModelIsABadBoardFile) {
  const BoardFile file(json{{"cpus", {{"model", "19h-99h"}}}});
  const ProgramRun run = Itemctl({"--board", file.path(), "list"});
  EXPECT_EQ(run.exitCode, 4);
  EXPECT_NE(run.err.find("cpus.model"), std::string::npos) << run.err;
  // The message must also name a model that is accepted, so that the user can correct the file
  // from it.
  EXPECT_NE(run.err.find("19h-78h"), std::string::npos) << run.err;
}

}  // namespace

namespace {

// The host names what the board refused when the run ends. A board kept with the regulator
// controller's protection left open (by whoever held it last): the plug-in's first frame opens
// it again, which the controller reports.
TEST(ItemctlViolations, PrintedAtExitInTextAndJson) {
  testing_support::TempDir state;
  // This first run only creates the state folder, with the controller's file that the loop edits.
  ASSERT_EQ(Itemctl({"--state", state.path("board"), "get", "03020012"}).exitCode, 0);
  const std::string controller = state.path("board/devices/vr-controller.json");
  for (bool asJson : {false, true}) {
    SCOPED_TRACE(asJson ? "json" : "text");
    json kept;
    std::ifstream(controller) >> kept;
    // Stops the test if the saved file has another shape; the assignment below would otherwise
    // quietly add members to it.
    ASSERT_TRUE(kept["device"].is_object());
    // Set anew in each round, because the run of the round before may have saved the controller's
    // state again.
    kept["device"]["locked"] = false;
    std::ofstream(controller) << kept.dump();
    testing_support::ExpectViolation expect("vr-controller", "protection opened again");
    std::vector<std::string> args = {"--state", state.path("board"), "get", "03020012"};
    if (asJson) args.push_back("--json");
    const ProgramRun run = Itemctl(args);
    // Exactly one: only the first frame finds the protection open, and the frames after it must
    // not be reported.
    EXPECT_EQ(expect.seen(), 1);
    if (asJson) {
      // Only the start of the record is compared, since the time that follows depends on the run.
      EXPECT_NE(run.err.find("{\"violations\":[{\"t_ns\":"), std::string::npos) << run.err;
      Parsed(run);  // stdout stays one JSON document
    } else {
      EXPECT_NE(run.err.find("itemctl: violation at t="), std::string::npos) << run.err;
      EXPECT_NE(run.err.find(": vr-controller: protection opened again: the frame before left it "
                             "open"),
                std::string::npos)
          << run.err;
    }
  }
}

// A transaction the controller does not acknowledge is tried again, and the frame closes on the
// page it opened on: the set that answers success moved the rail, and the run shows no violation.
TEST(ItemctlViolations, AControllerThatMissesEveryFifthTransactionIsLeftAsFound) {
  const BoardFile file(
      json{{"smbus", {{"port1", {{"devices", {{"vr-controller", {{"nackEvery", 5}}}}}}}}}});
  // A refused transaction must not surface as a failed set: the exit code has to be 0, as on a bus
  // without faults.
  const ProgramRun set = Itemctl({"--board", file.path(), "set", "03020012", "90", "--apply"});
  EXPECT_EQ(set.exitCode, 0) << set.err;
  EXPECT_EQ(set.err.find("violation"), std::string::npos) << set.err;
}

// The counterpart to the tests above: an ordinary set on the built-in board must not report a
// violation, so the word on stderr does mean that something was refused.
TEST(ItemctlViolations, ASoundRunPrintsNone) {
  const ProgramRun run = Itemctl({"set", "03060013", "120", "--apply"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err.find("violation"), std::string::npos) << run.err;
}

}  // namespace
