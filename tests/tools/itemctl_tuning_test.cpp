// The whole plug-in through itemctl as a user runs it: list gives all 86 items, run shows the
// power-saving and package-power items at work in the access log and the saved state, a rejected
// token reaches nothing, and summary and list --group show a group at a time.
#include <gtest/gtest.h>

#include <map>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "sim/firmware/nvram_store.h"
#include "tests/support/flashsim_files.h"
#include "tests/support/items_process.h"
#include "tests/support/test_paths.h"

namespace {

using json = nlohmann::ordered_json;
using testing_support::ProgramRun;
using testing_support::TempDir;

// The optional input is the text handed to the program; the tests use it to feed commands to "run
// -", one per line.
ProgramRun Itemctl(const std::vector<std::string>& args,
                   const std::optional<std::string>& input = std::nullopt) {
  return testing_support::RunProgram(test_paths::bin("itemctl"), args, input);
}

// Two lower-case digits for each byte, high half first: 'T' is 0x54 and becomes "54".
std::string Hex(const std::string& text) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Taken as unsigned, since a negative char would index in front of the digit table.
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// --token takes its bytes as hexadecimal digits, so the text is converted once here.
const std::string kToken = Hex("TALON Z770Q-B NETX API TOKEN");

// Reads a log that holds one JSON document per line. A file that cannot be opened gives an empty
// list, while a blank or broken line makes json::parse throw and fails the test.
std::vector<json> JsonLines(const std::string& path) {
  std::vector<json> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(json::parse(line));
  return lines;
}

// Every register access the devices saw, in order.
// What the devices saw on one line: those of a call, or the line itself when it is a register
// access of its own (a load or store through a mapping).
json AccessesOf(const json& line) {
  // Wrapped in an array so that callers can loop over either kind of line in the same way.
  if (line.value("kind", "") == "register") return json::array({line});
  // A call that touched no device has no such key and yields an empty array.
  return line.value("devices", json::array());
}

// Flattens the log into one list in log order, which the checks on write sequences depend on.
std::vector<json> DeviceAccesses(const std::string& log) {
  std::vector<json> out;
  for (const json& line : JsonLines(log)) {
    for (const json& access : AccessesOf(line)) out.push_back(access);
  }
  return out;
}

std::string WriteFile(const TempDir& dir, const std::string& name, const json& content) {
  // The stream is a temporary, closed at the end of this statement, so the content is on file
  // before the path is handed to a program.
  std::ofstream(dir.path(name)) << content.dump();
  return dir.path(name);
}

// Declares the variable that --store writes to, for board files that need it present.
const json kOcmr = {{"VARSTORE_OCMR_SETTINGS_NAME",
                     {{"guid", "A3A3B874-7636-4182-BA1E-F52C584494E3"}, {"size", 1024}}}};

struct Expected {
  uint32_t id;
  const char* name;
  uint32_t flags, defaultValue, minimum, step, count;
};

// Formats as itemctl lists ids and flags: 0x and eight upper-case digits, so 0x0B060060 keeps its
// leading zero. The board files below use it for register values too.
std::string Id(uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", id);
  return text;
}

TEST(ItemctlWholePlugin, ListGivesEightySixItemsInChainOrderAndNoAuxiliaryObject) {
  const ProgramRun run = Itemctl({"list", "--json", "--token", kToken});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const json items = json::parse(run.out);
  ASSERT_EQ(items.size(), 86u);
  // The top byte of an id is its group: 0x0B060010 >> 24 is 0x0B.
  const std::vector<uint32_t> chainOrder = {0x00, 0x03, 0x04, 0x06, 0x09, 0x0B, 0x0E, 0x11, 0x13};
  size_t group = 0;
  for (const json& item : items) {
    const uint32_t id = std::stoul(item["id"].get<std::string>(), nullptr, 16);
    while (group < chainOrder.size() && id >> 24 != chainOrder[group]) ++group;
    // The group index never goes back, so an item of an earlier group appearing late runs it to
    // the end and fails here.
    ASSERT_LT(group, chainOrder.size()) << item["id"] << " out of chain order";
    // The auxiliary objects: 0x0300FF37, 0x03FF0001, 0x03FF0020, 0x0B00FF30 to 0x0B00FF36.
    EXPECT_FALSE(id == 0x0300FF37 || (id >> 16) == 0x03FF || (id >> 8) == 0x0B00FF) << item["id"];
    EXPECT_TRUE(item.contains("status") && item.contains("value")) << item["id"];
  }
  // Groups 0x09 and 0x0B as their tables give them, in their order.
  const Expected expected[] = {
      {0x0908F000, "Tunix Overclocking New", 0x01000000, 0, 0, 0, 6},
      {0x0906F001, "Get XMP Capability New", 0x41000000, 0, 0, 0, 0},
      {0x0906F002, "Get TXOC Capability New", 0x41000000, 0, 0, 0, 0},
      {0x0B0600A0, nullptr, 0x40000000, 3, 0, 0, 0},
      {0x0B060025, "CPU Voltage Downgrade", 0, 0, 0, 0, 0},
      {0x0B060010, "Level Switch", 0x08000000, 0, 0, 0, 0},
      {0x0B060023, "Pacer CPU voltage", 0x08000000, 0, 0, 0x000FFD8F, 100},
      {0x0B060001, "System Performance", 0x08000000, 0, 0, 0, 0},
      {0x0B060050, "PBO Enhancement", 0x08000000, 0, 0, 1, 2},
      {0x0B060060, "PPT Ctrl", 0x08000000, 0, 0, 1, 2},
      {0x0B060061, "PPT Limit[W]", 0x08000000, 0, 0, 1, 1001},
      {0x0B060062, "PPT Value[W]", 0, 0, 0xFF000000, 1, 10001},
      {0x0B060063, "PPT PS Flag", 0, 0, 0, 1, 2},
  };
  size_t at = 0;
  while (at < items.size() && items[at]["id"] != Id(expected[0].id)) ++at;
  // Unlike the search for the first row, this loop skips nothing: the thirteen items must be
  // direct neighbours.
  for (const Expected& e : expected) {
    ASSERT_LT(at, items.size());
    const json& item = items[at++];
    SCOPED_TRACE(item.dump());
    EXPECT_EQ(item["id"], Id(e.id));
    EXPECT_EQ(item["name"], e.name != nullptr ? json(e.name) : json());
    EXPECT_EQ(item["flags"], Id(e.flags));
    EXPECT_EQ(item["defaultValue"], e.defaultValue);
    EXPECT_EQ(item["minimum"], e.minimum);
    EXPECT_EQ(item["step"], e.step);
    EXPECT_EQ(item["count"], e.count);
    EXPECT_EQ(item["status"], 1);
  }
  // at is one past the thirteen rows, so at - 13 is the first of them, 0x0908F000, whose count of
  // 6 matches six labels, two of them null. at - 9 below is the fifth row, 0x0B060025. Adding a
  // row to the table shifts both offsets.
  EXPECT_EQ(items[at - 13]["labels"],
            json({"Auto", "Manual", nullptr, "Profile", nullptr, "Memory EPP"}));
  // "CPU Voltage Downgrade" is listed with the 20 bytes it answers.
  EXPECT_EQ(items[at - 9]["payload"], json({0, 0, 0, 0}));
}

TEST(ItemctlWholePlugin, LevelSwitchAndSystemPerformanceInOneRun) {
  TempDir dir;
  const ProgramRun run =
      Itemctl({"--access-log", dir.path("log.jsonl"), "run", "-", "--json"},
              "set 0B060010 7\nget 0B060010\nset 0B060010 0x102\nget 0B060010\n"
              "set 0B060001 0\nget 0B060001\nset 0B060001 1\nset 0B060001 1\nget 0B060001\n");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<json> records;
  std::istringstream out(run.out);
  for (std::string line; std::getline(out, line);) records.push_back(json::parse(line));
  // One record per command, nine in all; the indexes below are positions in the script, so a
  // command added in the middle moves them.
  ASSERT_EQ(records.size(), 9u);
  // What is set is not what is read back: 7 comes back as 3 and 0x102 as 2, in both cases the low
  // two bits.
  EXPECT_EQ(records[1]["value"], 3);
  EXPECT_EQ(records[3]["value"], 2);
  EXPECT_EQ(records[5]["value"], 0) << "set 0 before any set 1 changes nothing";
  EXPECT_EQ(records[8]["value"], 1);
  // The core voltage is read back once, for the first set 1, and written twice, the same value.
  size_t reads = 0;
  std::vector<std::string> lowWrites, highWrites;
  for (const json& access : DeviceAccesses(dir.path("log.jsonl"))) {
    if (access["device"] != "vr-controller") continue;
    // The default covers accesses that name no register.
    const std::string reg = access.value("register", "");
    // The count takes in the entire log, so a command added to the script that reads this register
    // would change it.
    if (reg == "VID_HIGH" && access["access"] == "read") ++reads;
    if (reg == "VID_LOW" && access["access"] == "write") lowWrites.push_back(access["value"]);
    if (reg == "VID_HIGH" && access["access"] == "write") highWrites.push_back(access["value"]);
  }
  EXPECT_EQ(reads, 1u);
  // Both set 1 commands write, although only the first reads. The size is checked first because
  // the elements are indexed next.
  ASSERT_EQ(lowWrites.size(), 2u);
  EXPECT_EQ(lowWrites[0], lowWrites[1]);
  ASSERT_EQ(highWrites.size(), 2u);
  EXPECT_EQ(highWrites[0], highWrites[1]);
}

// Splits the output of "run --json" into one record per command, in script order.
std::vector<json> RunRecords(const ProgramRun& run) {
  std::vector<json> records;
  std::istringstream out(run.out);
  for (std::string line; std::getline(out, line);) records.push_back(json::parse(line));
  return records;
}

TEST(ItemctlWholePlugin, SystemPerformanceSavesAndAppliesOnlyACoreVoltageOfItsRange) {
  struct Case {
    const char* what;
    uint32_t vid;  // core rail, absolute mode: millivolts = vid x 5 + 245
    double railMv;
    int64_t reading;  // "CPU Core Voltage", 800 mV + index x 5 mV, 0 ... 150
    uint32_t status;  // of set 1
    uint32_t mode;    // "System Performance" afterwards
  };
  // Worked through: 0x97 is 151, so 151 x 5 + 245 = 1000 mV and (1000 - 800) / 5 = 40. 0x64 is
  // 100, giving 745 mV and -11. 0x10F is 271, giving 1600 mV and 160, ten steps above the top
  // index of 150.
  const Case cases[] = {
      {"1000 mV: saved and applied", 0x97, 1000, 40, 1, 1},
      // Kept in 8 bits, -11 would be 245 and drive the rail to 2025 mV.
      {"745 mV: below the range", 0x64, 745, -11, 0, 0},
      {"1600 mV: above the range", 0x10F, 1600, 160, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // The VID is split over two registers, the low byte in 3:0x0C and the high one in 3:0x0D:
    // 0x10F is written as 0x0F and 0x01.
    const std::string board =
        WriteFile(dir, "board.json",
                  {{"smbus",
                    {{"port1",
                      {{"devices",
                        {{"vr-controller",
                          {{"registers",
                            {{"3:0x0C", Id(c.vid & 0xFF)}, {"3:0x0D", Id(c.vid >> 8)}}}}}}}}}}}});
    // The rail is read after set 1 and again after set 0, so a wrong voltage shows whether it was
    // applied or restored.
    const ProgramRun run = Itemctl({"--board", board, "run", "-", "--json"},
                                   "get 03020012\nset 0B060001 1\nboard rail.vcore\n"
                                   "get 0B060001\nset 0B060001 0\nboard rail.vcore\n");
    const std::vector<json> records = RunRecords(run);
    ASSERT_EQ(records.size(), 6u) << run.out << run.err;
    // Values are printed unsigned, so -11 arrives as 4294967285 and has to be cast back to a
    // signed number.
    EXPECT_EQ(static_cast<int32_t>(records[0]["value"].get<uint32_t>()), c.reading);
    EXPECT_EQ(records[1]["status"], c.status);
    // The rail must stay where it was in all three cases: set 1 either applies the voltage just
    // read or fails without touching it.
    EXPECT_DOUBLE_EQ(records[2]["figures"]["rail.vcore"].get<double>(), c.railMv);
    EXPECT_EQ(records[3]["value"], c.mode);
    // Going back restores what was saved; where nothing was, there is nothing to restore.
    EXPECT_EQ(records[4]["status"], 1);
    EXPECT_DOUBLE_EQ(records[5]["figures"]["rail.vcore"].get<double>(), c.railMv);
    // One failed command makes the run exit with 3, even though the commands after it were carried
    // out.
    EXPECT_EQ(run.exitCode, c.status == 1 ? 0 : 3) << run.err;
  }
}

TEST(ItemctlWholePlugin, AnOcmrStoreWithoutTheVariableFails) {
  struct Case {
    const char* what;
    json variables;
    uint32_t status;
    int exitCode;
  };
  // The null entry in the second case leaves the variable out of the simulated store, and then a
  // --store must fail.
  const Case cases[] = {
      {"with the variable", kOcmr, 1, 0},
      {"without it", {{"VARSTORE_OCMR_SETTINGS_NAME", nullptr}}, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string board = WriteFile(dir, "board.json", {{"variables", c.variables}});
    for (const char* line : {"set 0B060061 88 --store", "set 03060013 157 --store",
                             "set 0B060050 1 --store", "set 03020032 5 --store --apply"}) {
      SCOPED_TRACE(line);
      // One command per process, so the exit code belongs to that command alone and the output is
      // a single JSON document that can be parsed whole.
      const ProgramRun run =
          Itemctl({"--board", board, "run", "-", "--json"}, std::string(line) + "\n");
      EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
      EXPECT_EQ(json::parse(run.out)["status"], c.status);
    }
  }
}

// What went to SMN address at, in order of the data writes that followed an index write of it.
std::vector<std::string> SmnWrites(const std::vector<json>& accesses, const std::string& at) {
  std::vector<std::string> out;
  std::string index;
  for (const json& access : accesses) {
    if (access["device"] != "pci-ecam" || access["access"] != "write") continue;
    // SMN registers are reached in two steps, the address through SMN_INDEX and the value through
    // SMN_DATA. The address is remembered until the next index write, so several data writes can
    // count for it.
    if (access["register"] == "SMN_INDEX") index = access["value"];
    if (access["register"] == "SMN_DATA" && index == at) out.push_back(access["value"]);
  }
  return out;
}

TEST(ItemctlWholePlugin, PptCtrlOnA105WattProcessorSendsNinetyWattsAndStoresTheLimit) {
  TempDir dir;
  const std::string board =
      WriteFile(dir, "board.json", {{"smu", {{"tdpWatts", 105}}}, {"variables", kOcmr}});
  const ProgramRun run = Itemctl({"--board", board, "--state", dir.path("state"), "--access-log",
                                  dir.path("log.jsonl"), "run", "-", "--json"},
                                 "set 0B060060 1 --store\nget 0B060061\n");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<json> accesses = DeviceAccesses(dir.path("log.jsonl"));
  // Argument 0, then the PPT message, at the 19h-74h power mailbox.
  const std::vector<std::string> arguments = SmnWrites(accesses, "0x3B10998");
  ASSERT_FALSE(arguments.empty());
  // Only the last argument counts here, since other commands may have used the same register
  // before.
  EXPECT_EQ(arguments.back(), "0x15F90");  // 90000 mW
  const std::vector<std::string> messages = SmnWrites(accesses, "0x3B10528");
  EXPECT_NE(std::find(messages.begin(), messages.end(), "0x15"), messages.end());
  std::istringstream out(run.out);
  std::string line;
  std::getline(out, line);
  // The second read replaces the first line, so what is parsed is the answer to the get.
  std::getline(out, line);
  EXPECT_EQ(json::parse(line)["value"], 90) << "the SMU took the limit";
  // The stored variable, as the firmware keeps it in the saved flash's NVRAM: 2 at offset 107,
  // 91 as a 32-bit word at 111.
  std::ifstream flash(dir.path("state/flash.bin"), std::ios::binary);
  std::vector<uint8_t> region(sim::nvram::kRegionSize);
  flash.seekg(sim::nvram::kRegionOffset);
  flash.read(reinterpret_cast<char*>(region.data()), static_cast<std::streamsize>(region.size()));
  // Catches a file that did not open as well as one too short to hold the region, since either
  // leaves the stream failed.
  ASSERT_TRUE(flash) << "no saved flash";
  std::string hex;
  for (const sim::nvram::Record& r : sim::nvram::parse(region).live) {
    if (r.name != u"VARSTORE_OCMR_SETTINGS_NAME") continue;
    for (uint8_t b : r.data) {
      static constexpr char kDigits[] = "0123456789ABCDEF";
      hex += kDigits[b >> 4];
      hex += kDigits[b & 15];
    }
  }
  // The word at offset 111 ends at byte 115, and two digits stand for a byte; a shorter variable
  // would make substr throw or return too little.
  ASSERT_GE(hex.size(), 2u * 115);
  // The stored numbers are one above the live ones: setting 1 is kept as 2, and 90 W as 91, which
  // is 0x5B with its low byte first.
  EXPECT_EQ(hex.substr(2 * 107, 2), "02");
  EXPECT_EQ(hex.substr(2 * 111, 8), "5B000000");
}

TEST(ItemctlWholePlugin, ARejectedTokenReachesNoVariableNoSmuAndNoSuperIo) {
  for (const char* id : {"0908F000", "0906F001", "0906F002", "040DF000"}) {
    for (const std::string& call : {std::string("get ") + id + " --token 4e4f5045",
                                    std::string("set ") + id + " 0 --store --token 4e4f5045"}) {
      SCOPED_TRACE(call);
      TempDir dir;
      // An empty script logs only what loading does. Its line count marks where the command's own
      // lines begin in the second log, which holds as long as both runs load alike.
      const ProgramRun load = Itemctl({"--access-log", dir.path("load.jsonl"), "run", "-"}, "");
      const ProgramRun run =
          Itemctl({"--access-log", dir.path("log.jsonl"), "run", "-", "--json"}, call + "\n");
      const size_t atLoad = JsonLines(dir.path("load.jsonl")).size();
      const std::vector<json> lines = JsonLines(dir.path("log.jsonl"));
      // The command must have logged something, or the loop below would have no line to check.
      ASSERT_GT(lines.size(), atLoad);
      EXPECT_EQ(json::parse(run.out)["status"], 0x200);
      size_t smis = 0;
      // Starts after the load, whose device accesses are not the command's doing.
      for (size_t i = atLoad; i < lines.size(); ++i) {
        const json& c = lines[i];
        if (c.contains("smi") && c["smi"].contains("command")) {
          EXPECT_EQ(c["smi"]["command"], "0x99") << c.dump();
          ++smis;
        }
        for (const json& access : AccessesOf(c)) {
          // SmnWrites finds the SMU traffic on this same device, so no access to it means no
          // message was sent.
          EXPECT_NE(access["device"], "pci-ecam") << "the SMU was reached: " << c.dump();
          EXPECT_EQ(access["device"].get<std::string>().find("super"), std::string::npos)
              << c.dump();
        }
      }
      // Exactly one is expected: none would mean the token was not checked, and a second that
      // something else was asked of the firmware.
      EXPECT_EQ(smis, 1u) << "the token check";
    }
  }
}

TEST(ItemctlWholePlugin, SummaryAndListGroupShowOneGroupAtATime) {
  const ProgramRun summary = Itemctl({"summary", "--token", kToken});
  ASSERT_EQ(summary.exitCode, 0) << summary.err;
  // The figures in brackets are worked out from the index: 800 + 80 x 5 = 1200 mV for the core
  // rail and 800 + 60 x 5 = 1100 mV for Memory VDD. PPT Value counts tenths of a watt, so 450 is
  // 45.0 W.
  for (const char* text :
       {"Overclocking profile (group 09, 3 items)",
        "Power saving and package power (group 0B, 10 items)", "Tunix Overclocking New: 0 (Auto)",
        "PPT Limit[W]: 230 (230 W)", "PPT Value[W]: 450 (45.0 W)", "CPU Voltage Downgrade: 0,0,0,0",
        // Units of other groups, each found by a rule of its own.
        "BCLK Frequency: 64 (100.0000 MHz)", "APU Multiplier: 156 (x47.00)",
        "CPU Core Voltage: 80 (1200.00 mV)", "Memory VDD Voltage: 60 (1100 mV)"}) {
    EXPECT_NE(summary.out.find(text), std::string::npos) << text << "\n" << summary.out;
  }
  const ProgramRun list = Itemctl({"list", "--group", "0B", "--json"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  const json items = json::parse(list.out);
  // The same ten that the whole-list test expects of group 0x0B.
  ASSERT_EQ(items.size(), 10u);
  for (const json& item : items) EXPECT_EQ(item["id"].get<std::string>().substr(0, 4), "0x0B");
  // A group is one byte of the id, so 1FF cannot be one and is refused with exit code 2.
  EXPECT_EQ(Itemctl({"list", "--group", "1FF"}).exitCode, 2);
}

// "Memory Voltage Switching Frequency" is registered three times: the one a user sets and two
// hidden twins. summary says which is which, from the hidden flag, in text and in JSON.
TEST(ItemctlWholePlugin, SummaryNamesTheHiddenTwinsOfAShownItem) {
  const ProgramRun text = Itemctl({"summary"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  // Counts occurrences in the text output, going on one character after each match.
  const auto count = [&](const std::string& part) {
    size_t n = 0;
    for (size_t at = text.out.find(part); at != std::string::npos;
         at = text.out.find(part, at + 1)) {
      ++n;
    }
    return n;
  };
  // This text also begins the two twin lines, so the three are the shown item and both twins.
  EXPECT_EQ(count("Memory Voltage Switching Frequency: 1"), 3u) << text.out;
  EXPECT_EQ(count("Memory Voltage Switching Frequency: 1 [hidden twin of 030E0020]"), 2u)
      << text.out;
  // A hidden item without a shown namesake is hidden, not a twin.
  EXPECT_NE(text.out.find("Item flag: 64 [hidden]"), std::string::npos) << text.out;

  const ProgramRun doc = Itemctl({"summary", "--json"});
  ASSERT_EQ(doc.exitCode, 0) << doc.err;
  std::map<std::string, std::string> twinOf;  // id: the id it is a twin of
  size_t shown = 0;
  for (const json& group : json::parse(doc.out)) {
    for (const json& item : group["items"]) {
      // Only an item marked as a twin may skip the branch below, so an unmarked second copy fails
      // on its hidden flag or its id.
      if (item.contains("twinOf")) {
        EXPECT_TRUE(item["hidden"].get<bool>()) << item.dump();
        twinOf[item["id"]] = item["twinOf"];
      } else if (item["name"] == "Memory Voltage Switching Frequency") {
        EXPECT_FALSE(item["hidden"].get<bool>()) << item.dump();
        EXPECT_EQ(item["id"], "0x030E0020");
        ++shown;
      }
    }
  }
  // Without this count the test would pass if the shown item were missing from the JSON.
  EXPECT_EQ(shown, 1u);
  const std::map<std::string, std::string> expected = {{"0x030E0021", "0x030E0020"},
                                                       {"0x030E0023", "0x030E0020"}};
  // Comparing whole maps reports a missing twin, a wrong partner and a twin too many alike.
  EXPECT_EQ(twinOf, expected);
}

}  // namespace
