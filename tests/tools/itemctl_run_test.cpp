// itemctl run, --access-log and --state as a user runs them: lines answered in order from one
// load of the plug-in, a record per line, the access log of every driver call, and the device
// registers a later process finds as an earlier one left them.
#include <gtest/gtest.h>

#include <regex>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/flashsim_files.h"
#include "tests/support/items_process.h"
#include "tests/support/test_paths.h"

namespace {

using json = nlohmann::ordered_json;
using testing_support::ProgramRun;
using testing_support::TempDir;

ProgramRun Itemctl(const std::vector<std::string>& args,
                   const std::optional<std::string>& input = std::nullopt) {
  return testing_support::RunProgram(test_paths::bin("itemctl"), args, input);
}

// The probe plug-in's one item reads and writes FCH ACPI MMIO byte 0x374 through a mapping.
ProgramRun Probe(std::vector<std::string> args,
                 const std::optional<std::string>& input = std::nullopt) {
  args.insert(args.begin(), {"--plugin", test_paths::probePlugin()});
  return Itemctl(args, input);
}

std::vector<json> JsonLines(const std::string& text) {
  std::vector<json> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    try {
      lines.push_back(json::parse(line));
    } catch (const json::parse_error& error) {
      ADD_FAILURE() << "not a JSON line: " << line;
    }
  }
  return lines;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ItemctlRun, ASetAndTheGetsAroundItAnswerInOrderFromOneLoad) {
  const ProgramRun run =
      Itemctl({"--trace", "run", "-", "--json"}, "get 00060001\nset 00060001 5\nget 00060001\n");
  EXPECT_EQ(run.exitCode, 3) << run.err;  // the set was refused, as the item refuses it alone
  const std::vector<json> lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 3u) << run.out;
  const struct {
    const char* command;
    uint32_t status, value;
  } expected[] = {{"get", 1, 64}, {"set", 2, 5}, {"get", 1, 64}};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["line"], i + 1);
    EXPECT_EQ(lines[i]["command"], expected[i].command);
    EXPECT_EQ(lines[i]["id"], "0x00060001");
    EXPECT_EQ(lines[i]["name"], "Item flag");
    EXPECT_EQ(lines[i]["status"], expected[i].status) << i;
    EXPECT_EQ(lines[i]["value"], expected[i].value) << i;
  }
  // The plug-in registered its items once: one load served every line.
  EXPECT_EQ(Occurrences(run.err, "register item 000600A0\r\n"), 1u) << run.err;
}

TEST(ItemctlRun, TextGivesOneRecordPerLineAndSkipsCommentsAndBlankLines) {
  const ProgramRun run = Itemctl({"run"},
                                 "# a comment\n"
                                 "\n"
                                 "describe 00070005\n"
                                 "get 60001 --payload 7,-3\n"
                                 "sleep 250\n"
                                 "  sleep 100\r\n"
                                 "set 00070005 1 --store\n");
  EXPECT_EQ(run.exitCode, 3) << run.err;
  // Start-up already takes board time (bus transactions, SMU requests): the sleeps are seen
  // as steps from wherever the clock stood.
  const std::regex sleeps("sleep 250  t=([0-9]+)ms\nsleep 100  t=([0-9]+)ms\n");
  std::smatch times;
  ASSERT_TRUE(std::regex_search(run.out, times, sleeps)) << run.out;
  const long afterFirst = std::stol(times[1]);
  EXPECT_GE(afterFirst, 250);
  EXPECT_EQ(std::stol(times[2]), afterFirst + 100);
  EXPECT_EQ(std::regex_replace(run.out, sleeps, "SLEEPS\n"),
            "describe 00070005  New CPU Installed  flags 0x40000000  default 0  minimum 0  step 1"
            "  count 2  labels -  lower 0  upper 0\n"
            "get 00060001  Item flag  status 1 (SUCCESS)  value 64  payload 7,-3 (0xFFFFFFFD)\n"
            "SLEEPS\n"
            "set 00070005  New CPU Installed  status 2 (UNSUPPORTED)  value 1\n");
  EXPECT_EQ(run.err, "");
}

struct BadLine {
  const char* what;
  const char* line;
  int exitCode;
  const char* message;
};

// run writes its JSON records itself: each must be the JSON library's compact form of the record,
// with the descriptor list shows for the item, for every registered item, labels and payloads
// included.
TEST(ItemctlRun, JsonRecordsAreCompactJsonWithTheDescriptorListShows) {
  const ProgramRun list = Itemctl({"list", "--json"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  std::string script;
  std::vector<json> described;
  for (json item : json::parse(list.out)) {
    const std::string id = item["id"].get<std::string>().substr(2);
    script += "describe " + id + "\nget " + id + "\n";
    for (const char* key : {"status", "value", "payload", "overrun"}) item.erase(key);
    described.push_back(item);
  }
  script += "get 0B060025 --payload 0\n";
  const ProgramRun run = Itemctl({"run", "--json"}, script);
  std::vector<std::string> lines;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2 * described.size() + 1) << run.out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const json record = json::parse(lines[i], nullptr, false);
    ASSERT_TRUE(record.is_object()) << lines[i];
    EXPECT_EQ(record.dump(), lines[i]);
    EXPECT_EQ(record["line"], i + 1);
    EXPECT_EQ(record["command"], i + 1 == lines.size() || i % 2 == 1 ? "get" : "describe");
    json descriptor = record;
    for (const char* key : {"line", "command", "status", "value", "payload", "overrun"}) {
      descriptor.erase(key);
    }
    if (i + 1 < lines.size()) {
      EXPECT_EQ(descriptor, described[i / 2]) << lines[i];
    }
    if (record["command"] == "get") {
      EXPECT_TRUE(record.contains("status") && record.contains("value")) << lines[i];
    }
  }
  // The plain buffer's values, as the item left them.
  EXPECT_EQ(json::parse(lines.back())["payload"], json::parse("[0,0,0,0]")) << lines.back();
}

TEST(ItemctlRun, ABadLineGivesAnErrorRecordAndTheLinesAfterItStillRun) {
  const BadLine cases[] = {
      {"a command run does not take", "list", 2, "'list' is not a command of run"},
      {"an id that is no hex", "get 0xZZ", 2, "'0xZZ' is not an item id"},
      {"an item not registered", "describe 12345678", 1, "no item 12345678 is registered"},
      {"a set without a value", "set 00060001", 2, "VALUE is required"},
      {"a value that is no number", "set 00060001 twelve", 2, "'twelve' is not a value"},
      {"an option of the whole program", "get 00060001 --json", 2, "--json"},
      {"a sleep without milliseconds", "sleep soon", 2, "soon"},
      {"a bad token", "get 00060001 --token abc", 2, "odd number of hex digits"},
  };
  for (const BadLine& c : cases) {
    SCOPED_TRACE(c.what);
    const ProgramRun run =
        Itemctl({"run", "--json"}, "get 00060001\n" + std::string(c.line) + "\nget 00060001\n");
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    const std::vector<json> lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out;
    EXPECT_EQ(lines[1]["line"], 2);
    EXPECT_EQ(lines[1]["command"], std::string(c.line).substr(0, std::string(c.line).find(' ')));
    ASSERT_TRUE(lines[1].contains("error")) << lines[1];
    EXPECT_NE(lines[1]["error"].get<std::string>().find(c.message), std::string::npos) << lines[1];
    EXPECT_FALSE(lines[1].contains("status"));
    EXPECT_EQ(lines[2]["status"], 1);
    EXPECT_NE(run.err.find("itemctl: line 2: "), std::string::npos) << run.err;
  }
}

TEST(ItemctlRun, ExitsAsTheFirstFailingLineWould) {
  struct Case {
    const char* script;
    int exitCode;
  };
  const Case cases[] = {
      {"get 00060001\nget 000600A0\n", 0},
      {"get 12345678\nget zz\n", 1},
      {"get zz\nget 12345678\n", 2},
      {"set 00060001 1\nget zz\n", 3},
      {"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Itemctl({"run"}, c.script).exitCode, c.exitCode) << c.script;
  }
}

// A multiplier applied within one load is what the next get answers, what CMOS records, and what
// the simulated cores run at; "board" shows the cores' figures.
TEST(ItemctlRun, AnAppliedMultiplierIsReadBackRecordedAndRunByTheCores) {
  struct Case {
    uint32_t index;
    uint32_t high, low;  // CMOS 0x47, 0x48
    double ratio;
  };
  for (const Case& c : {Case{156, 0x12, 0x5C, 47.0}, Case{160, 0x12, 0xC0, 48.0}}) {
    const std::string index = std::to_string(c.index);
    const ProgramRun run = Itemctl({"run", "--json"}, "set 03060013 " + index +
                                                          " --apply\n"
                                                          "get 03060013\n"
                                                          "get 0306FF01\n"
                                                          "get 0306FF02\n"
                                                          "board ratio.core\n"
                                                          "board clock\n");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<json> lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 6u) << run.out;
    EXPECT_EQ(lines[1]["value"], c.index);
    EXPECT_EQ(lines[2]["value"], c.high);
    EXPECT_EQ(lines[3]["value"], c.low);
    EXPECT_EQ(lines[4]["command"], "board");
    EXPECT_EQ(lines[4]["figures"], json({{"ratio.core", c.ratio}}));
    EXPECT_DOUBLE_EQ(lines[5]["figures"]["clock.core"].get<double>(),
                     c.ratio * lines[5]["figures"]["clock.bclk"].get<double>());
  }
}

// A rail the regulators set is the rail the hardware monitor reads: one figure, two devices.
TEST(ItemctlRun, TheMonitorReadsTheRailsTheRegulatorsSet) {
  const ProgramRun run = Itemctl({"run", "--json"},
                                 "set 03020032 10 --apply\n"  // VDDIO / MC to 1200 mV
                                 "get 06020083\n"
                                 "set 03020032 0 --apply\n"  // back to 1100 mV
                                 "get 06020083\n"
                                 "set 03020012 150 --apply\n"  // core to 1550 mV
                                 "get 06020011\n");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<json> lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 6u) << run.out;
  EXPECT_EQ(lines[1]["value"], 1200u);                    // 16 mV steps
  EXPECT_EQ(lines[3]["value"], 1104u);                    // 1100 mV, to the step below
  EXPECT_NEAR(lines[5]["value"].get<double>(), 1550, 8);  // 8 mV steps
}

TEST(ItemctlRun, BoardTakesOnePrefixAtMost) {
  const ProgramRun run = Itemctl({"run"}, "board rail clock\n");
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.out.find("error  line 1: board takes at most one PREFIX"), std::string::npos)
      << run.out;
}

TEST(ItemctlRun, ReadsItsLinesFromAFile) {
  TempDir dir;
  testing_support::WriteText(dir.path("calls.txt"), "get 00060001\n");
  const ProgramRun run = Itemctl({"run", dir.path("calls.txt")});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "get 00060001  Item flag  status 1 (SUCCESS)  value 64\n");
  const ProgramRun missing = Itemctl({"run", dir.path("none.txt")});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_NE(missing.err.find("none.txt: cannot be read"), std::string::npos) << missing.err;
  EXPECT_EQ(missing.out, "");
}

TEST(ItemctlAccessLog, EveryDriverCallIsOneJsonLineWithWhatTheDeviceSaw) {
  TempDir dir;
  const ProgramRun run = Probe({"--access-log", dir.path("log.jsonl"), "run", "--json"},
                               "get 7F000001\nsleep 40\nset 7F000001 0x92\nget 7F000001\n");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Bit 7 is the release signal, which the FCH consumes.
  EXPECT_EQ(JsonLines(run.out).back()["value"], 0x12);
  const std::vector<uint8_t> file = testing_support::ReadFile(dir.path("log.jsonl"));
  const std::vector<json> log = JsonLines(std::string(file.begin(), file.end()));
  ASSERT_EQ(log.size(), 6u);  // a map and an unmap for each get and set
  for (size_t i = 0; i < log.size(); ++i) {
    const bool map = i % 2 == 0;
    EXPECT_EQ(log[i]["call"], map ? "MapPhysToLin" : "UnmapPhysicalMemory") << i;
    EXPECT_EQ(log[i]["kind"], map ? "map" : "unmap") << i;
    EXPECT_EQ(log[i]["address"], "0xFED80000") << i;
    EXPECT_EQ(log[i]["size"], 4096) << i;
    EXPECT_EQ(log[i]["result"], 1) << i;
    EXPECT_EQ(log[i]["t"], i < 2 ? 0 : 40) << i;  // the board's clock, moved by the sleep line
    // Only the set's release shows the device a write.
    EXPECT_EQ(log[i].contains("devices"), i == 3) << log[i];
  }
  EXPECT_EQ(log[3]["devices"], json::parse(R"([{"device": "fch-mmio", "register": "PMIO_74",
      "offset": "0x374", "width": 1, "access": "write", "value": "0x92", "via": "mapping"}])"));
}

TEST(ItemctlAccessLog, AFileThatCannotBeWrittenStopsTheRun) {
  const ProgramRun run = Itemctl({"--access-log", "/nonexistent/log.jsonl", "get", "00060001"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.err.find("/nonexistent/log.jsonl: cannot write the access log"), std::string::npos)
      << run.err;
  EXPECT_EQ(run.out, "");
}

TEST(ItemctlState, DeviceRegistersAreKeptForTheNextProcess) {
  TempDir dir;
  const std::string state = dir.path("state");
  // Nothing changed, nothing saved: the folder holds only the run's lock.
  ASSERT_EQ(Probe({"--state", state, "get", "7F000001"}).exitCode, 0);
  for (const auto& entry : std::filesystem::directory_iterator(state)) {
    EXPECT_EQ(entry.path().filename(), ".lock");
  }
  ASSERT_EQ(Probe({"--state", state, "run"}, "set 7F000001 0x34\n").exitCode, 0);
  EXPECT_TRUE(std::filesystem::exists(state + "/devices/fch-mmio.json"));
  const ProgramRun later = Probe({"--state", state, "run", "--json"}, "get 7F000001\n");
  ASSERT_EQ(later.exitCode, 0) << later.err;
  EXPECT_EQ(JsonLines(later.out).at(0)["value"], 0x34);
  const ProgramRun fresh = Probe({"run", "--json"}, "get 7F000001\n");
  EXPECT_EQ(JsonLines(fresh.out).at(0)["value"], 0);
}

}  // namespace
