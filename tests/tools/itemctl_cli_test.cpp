// itemctl run as a user runs it: its tables, its JSON, its exit codes and its messages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/flashsim_files.h"
#include "tests/support/items_process.h"
#include "tests/support/test_paths.h"

namespace {

// Parsed in order, so that the order of the keys can be checked too.
using json = nlohmann::ordered_json;
using testing_support::ProgramRun;

// Each call is a separate run of the program, so what one call sets is gone in the next unless
// both name the same --state folder. The caller gets the exit code and the texts of stdout and
// stderr.
ProgramRun Itemctl(const std::vector<std::string>& args) {
  return testing_support::RunProgram(test_paths::bin("itemctl"), args);
}

json ParseJson(const ProgramRun& run) {
  return testing_support::ParseOutput<json>(run);
}

// What differs between the group's items. The members that are the same for all of them, such as
// flags 0x40000000 and status 1, are checked as literals in the list test.
struct Group00Item {
  const char* id;
  const char* name;  // null: none
  uint32_t step;
  uint32_t count;
  uint32_t value;
};

// The rows stand in registration order and are compared by index. The clock test also uses the
// length of this table as its offset, so a row added here shifts both tests.
const Group00Item kGroup00[] = {
    {"0x000600A0", nullptr, 0, 0, 0},
    {"0x00060001", "Item flag", 0, 0, 64},
    {"0x00060008", "Item capability", 0, 0, 0},
    {"0x00060009", "Item control", 0, 0, 0},
    {"0x00070005", "New CPU Installed", 1, 2, 0},
    {"0x0006000C", nullptr, 0, 0, 0},
};

// The status and value of each entry come from a get that list makes, so this one run covers the
// descriptors and the reads of the whole group.
TEST(ItemctlList, JsonGivesEveryItemInRegistrationOrderWithOneGet) {
  const ProgramRun run = Itemctl({"list", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const json items = ParseJson(run);
  ASSERT_TRUE(items.is_array());
  // Group 0x00 comes first; the later groups have tests of their own.
  ASSERT_GE(items.size(), std::size(kGroup00));
  const std::vector<std::string> keys = {"id",         "name",       "flags",  "defaultValue",
                                         "minimum",    "step",       "count",  "labels",
                                         "lowerLimit", "upperLimit", "status", "value"};
  for (size_t i = 0; i < std::size(kGroup00); ++i) {
    const json& item = items[i];
    const Group00Item& e = kGroup00[i];
    SCOPED_TRACE(e.id);
    std::vector<std::string> itemKeys;
    // An ordered_json walks its keys in the order they had in the output. The default json type
    // sorts them, and a changed order would go unseen.
    for (auto it = item.begin(); it != item.end(); ++it) itemKeys.push_back(it.key());
    EXPECT_EQ(itemKeys, keys);
    EXPECT_EQ(item["id"], e.id);
    // A default-constructed json is null, so an item without a name must show null and not an
    // empty string.
    EXPECT_EQ(item["name"], e.name != nullptr ? json(e.name) : json());
    EXPECT_EQ(item["flags"], "0x40000000");
    EXPECT_EQ(item["defaultValue"], 0);
    EXPECT_EQ(item["minimum"], 0);
    EXPECT_EQ(item["step"], e.step);
    EXPECT_EQ(item["count"], e.count);
    EXPECT_TRUE(item["labels"].is_null());
    EXPECT_EQ(item["status"], 1);
    EXPECT_EQ(item["value"], e.value);
  }
}

// Unlike group 0x00, these items differ in flags, default, minimum and status, so each row carries
// them. Labels and limits are the same for all rows and stay literals in the test.
struct ListedItem {
  const char* id;
  const char* name;  // null: none
  const char* flags;
  uint32_t defaultValue, minimum, step, count, status, value;
};

// The group 0x03 clock links of the built-in board (a family 19h model 74h processor whose
// firmware detected overclocking, CMOS default ratio 47.00) right after group 0x00; the
// auxiliary objects are not registered.
const ListedItem kGroup03Clock[] = {
    {"0x030600A0", nullptr, "0x40000000", 3, 0, 0, 0, 1, 3},
    {"0x03010011", "BCLK Frequency", "0x08000000", 64, 0xFE0EA600, 625, 353, 1, 64},
    {"0x03060013", "APU Multiplier", "0x08000000", 156, 0xFE000320, 25, 369, 1, 156},
    {"0x0306FF01", "APU Multiplier Sw Record High", "0x00000000", 0, 0, 0, 0, 1, 0},
    {"0x0306FF02", "APU Multiplier Sw Record Low", "0x00000000", 0, 0, 0, 0, 1, 0},
    {"0x030600F0", "Core Select", "0x40000000", 0, 0, 0, 8, 0, 0},
};

TEST(ItemctlList, JsonGivesTheGroup03ClockItemsAfterGroup00) {
  const ProgramRun run = Itemctl({"list", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const json items = ParseJson(run);
  // This has to stop the test: the loop indexes a const array, where reading past the end is
  // undefined.
  ASSERT_GE(items.size(), std::size(kGroup00) + std::size(kGroup03Clock));
  for (size_t i = 0; i < std::size(kGroup03Clock); ++i) {
    // The group follows the six items of group 0x00, so its first row is compared with items[6].
    const json& item = items[std::size(kGroup00) + i];
    const ListedItem& e = kGroup03Clock[i];
    SCOPED_TRACE(e.id);
    EXPECT_EQ(item["id"], e.id);
    EXPECT_EQ(item["name"], e.name != nullptr ? json(e.name) : json());
    EXPECT_EQ(item["flags"], e.flags);
    EXPECT_EQ(item["defaultValue"], e.defaultValue);
    EXPECT_EQ(item["minimum"], e.minimum);
    EXPECT_EQ(item["step"], e.step);
    EXPECT_EQ(item["count"], e.count);
    EXPECT_TRUE(item["labels"].is_null());
    EXPECT_EQ(item["lowerLimit"], 0);
    EXPECT_EQ(item["upperLimit"], 0);
    // Core Select is listed with status 0 while the run above still had to exit 0: an item whose
    // read fails does not fail the whole list.
    EXPECT_EQ(item["status"], e.status);
    // The multiplier's 156 can be worked out from its descriptor: the low 24 bits of the minimum
    // are 800, and 156 steps of 25 bring that to 4700, the ratio 47.00.
    EXPECT_EQ(item["value"], e.value);
  }
}

TEST(ItemctlList, TableShowsOneRowPerItem) {
  const ProgramRun run = Itemctl({"list"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // With 0 as the start position, rfind can match only at the very beginning, so this says that
  // the output starts with the heading.
  EXPECT_EQ(run.out.rfind("ID ", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("00060001  Item flag"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("New CPU Installed"), std::string::npos);
  EXPECT_NE(run.out.find("BCLK Frequency"), std::string::npos);
  // The expected number comes from a second run in JSON, so the test holds as more items are
  // registered.
  const size_t registered = ParseJson(Itemctl({"list", "--json"})).size();
  // The leading newline ties the number to the start of its line; without it, "12 items" would
  // also match within "112 items".
  EXPECT_NE(run.out.find("\n" + std::to_string(registered) + " items\n"), std::string::npos);
  size_t lines = 0;
  for (char c : run.out) lines += c == '\n' ? 1 : 0;
  // One heading, one line per item and the closing total: 100 items would give 102 newlines. A row
  // broken over two lines fails here.
  EXPECT_EQ(lines, 1 + registered + 1);
}

// A refusal is an answer and not a usage error: the JSON object is still printed, with status 2,
// and only the exit code tells a script that the set failed.
TEST(ItemctlSet, EveryGroup00ItemRefusesASet) {
  for (const Group00Item& e : kGroup00) {
    SCOPED_TRACE(e.id);
    const ProgramRun run = Itemctl({"set", e.id, "5", "--store", "--json"});
    EXPECT_EQ(run.exitCode, 3) << run.err;  // the item answered, with a status other than success
    const json item = ParseJson(run);
    EXPECT_EQ(item["status"], 2);
    // The value is the one asked for, given back with the refusal, and not what the item holds:
    // "Item flag" would read 64.
    EXPECT_EQ(item["value"], 5);
  }
}

TEST(ItemctlGet, AnswersOneObjectWithStatusAndValue) {
  // Flags before or after the subcommand, ids with or without 0x.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"get", "00060001", "--json"},
        std::vector<std::string>{"--json", "get", "0x00060001"}}) {
    const ProgramRun run = Itemctl(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const json item = ParseJson(run);
    EXPECT_EQ(item["id"], "0x00060001");
    EXPECT_EQ(item["name"], "Item flag");
    EXPECT_EQ(item["status"], 1);
    EXPECT_EQ(item["value"], 64);
  }
  // A short id is filled up with zeros on the left, so 60001 is found and printed as 00060001.
  const ProgramRun table = Itemctl({"get", "60001"});
  EXPECT_EQ(table.exitCode, 0);
  EXPECT_EQ(table.out, "00060001  Item flag  status 1 (SUCCESS)  value 64\n");
}

TEST(ItemctlDescribe, GivesTheDescriptorFields) {
  const ProgramRun run = Itemctl({"describe", "00070005", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const json item = ParseJson(run);
  EXPECT_EQ(item["name"], "New CPU Installed");
  EXPECT_EQ(item["step"], 1);
  EXPECT_EQ(item["count"], 2);
  // Status belongs to the answer of a get or set, so a descriptor must not carry one.
  EXPECT_FALSE(item.contains("status"));
}

TEST(ItemctlTrace, ShowsThePluginsDebugOutputAsItComes) {
  const ProgramRun run = Itemctl({"--trace", "list"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The plug-in ends its lines with CR LF, and the search includes both characters: the host has
  // to pass the text on unchanged.
  const size_t init = run.err.find("to initialize item 000600A0\r\n");
  const size_t reg = run.err.find("register item 000600A0\r\n");
  ASSERT_NE(init, std::string::npos) << run.err;
  ASSERT_NE(reg, std::string::npos) << run.err;
  EXPECT_LT(init, reg);
  EXPECT_EQ(run.out.find("initialize"), std::string::npos);  // the table stays clean
  // Without --trace, none of the plug-in's output may reach stderr.
  EXPECT_EQ(Itemctl({"list"}).err, "");
}

// The first round's time is taken from the output itself: substr skips "t=" and stoul stops at the
// "m" of "ms". The other rounds are computed from it.
TEST(ItemctlWatch, OneLinePerRoundOnTheBoardsClock) {
  const ProgramRun run =
      Itemctl({"watch", "00060001", "000600A0", "--count", "3", "--interval", "250"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Start-up already spends board time on the SMBus devices; the rounds follow it at the
  // interval.
  const unsigned long start = std::stoul(run.out.substr(2));
  std::string expected;
  // Three rounds have two intervals between them, so the last is at start + 500. The times can be
  // compared exactly because they are the simulated board's and not the wall clock's.
  for (unsigned long t : {start, start + 250, start + 500}) {
    expected += "t=" + std::to_string(t) + "ms  00060001=64 [SUCCESS]  000600A0=0 [SUCCESS]\n";
  }
  EXPECT_EQ(run.out, expected);
}

// Payload values are 32-bit words, in decimal or hex, and a negative one is taken in two's
// complement: -3 comes back as 0xFFFFFFFD, which is 4294967293.
TEST(ItemctlBuffers, PayloadTravelsInTheTokenBuffer) {
  const ProgramRun run =
      Itemctl({"get", "00060001", "--token", "00112233", "--payload", "1,-3,0x10", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // A constant leaves the buffer alone: what comes back is what went in.
  EXPECT_EQ(ParseJson(run)["payload"], json({1u, 0xFFFFFFFDu, 16u}));
}

TEST(ItemctlState, StoreSavesTheBoardStateBack) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // folder.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("itemctl_state_" + std::to_string(getpid()));
  // A process that had the same id may have left its folder behind, and its saved registers would
  // be loaded here.
  std::filesystem::remove_all(dir);
  // Loading the plug-in already moves device registers (a regulator's page, the SMN index), so
  // the first run saves the board too; a stored value is what must come back.
  EXPECT_EQ(Itemctl({"--state", dir.string(), "set", "00060001", "1"}).exitCode, 3);
  EXPECT_EQ(Itemctl({"--state", dir.string(), "set", "00060001", "1", "--store"}).exitCode, 3);
  // The folder exists although the item refused both sets: saving the board does not depend on the
  // outcome of the command.
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_EQ(Itemctl({"--state", dir.string(), "get", "00060001"}).exitCode, 0);
  std::filesystem::remove_all(dir);
}

// "CPU Fan" (0x04070010) keeps its mode in byte 0 of "ZorvWispSetupData", in NVRAM's first block;
// a 4 KiB variable after it moves the store's end, where the next record goes, into the second.
TEST(ItemctlState, AStoredSetIntoAWornNvramBlockKeepsTheOldValue) {
  // The mode starts as 1, so the value read at the end tells the old record (1) from the new one
  // (2).
  const nlohmann::json variables = {
      {"ZorvWispSetupData",
       {{"guid", "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"}, {"size", 240}, {"set", {{"0", 1}}}}},
      {"ZzFiller", {{"guid", "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"}, {"size", 4096}}}};
  struct Case {
    const char* what;
    nlohmann::json stuckBlocks;
    uint32_t status;  // of the set
    int exitCode;
    uint32_t after;  // what the next load of the plug-in reads
  };
  // On sound flash the set to 2 succeeds and the next load reads 2. With the second block stuck
  // the same set answers status 0 with exit code 3, and the next load still reads 1.
  for (const Case& c : {Case{"sound flash", nlohmann::json::array(), 1, 0, 2},
                        Case{"second NVRAM block worn", {"0x1BE1000"}, 0, 3, 1}}) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir dir;
    testing_support::WriteText(
        dir.path("board.json"),
        nlohmann::json{{"variables", variables}, {"flash", {{"stuckBlocks", c.stuckBlocks}}}}
            .dump());
    // Both runs of a case name the same board and the same state folder; the folder is what
    // carries the flash from the set to the get.
    const std::vector<std::string> common{"--board", dir.path("board.json"), "--state",
                                          dir.path("state"), "--json"};
    // The arguments are taken by value, so the shared options are put in front of a copy, ahead of
    // the subcommand.
    auto with = [&](std::vector<std::string> args) {
      args.insert(args.begin(), common.begin(), common.end());
      return Itemctl(args);
    };
    // The write carries no answer: the plug-in reads the field back and fails the set.
    const ProgramRun set = with({"set", "04070010", "2", "--store"});
    ASSERT_EQ(set.exitCode, c.exitCode) << set.err;
    EXPECT_EQ(ParseJson(set)["status"], c.status);
    // The firmware read its write back and kept the old record rather than lose the variable.
    const ProgramRun get = with({"get", "04070010"});
    // The get has to succeed in the worn case too: the failed write must leave a variable that can
    // still be read.
    ASSERT_EQ(get.exitCode, 0) << get.err;
    EXPECT_EQ(ParseJson(get)["value"], c.after);
  }
}

struct ErrorCase {
  const char* what;
  std::vector<std::string> args;  // "BOARD" stands for a board file holding boardText
  int exitCode;
  const char* message;  // must appear on stderr
  // When null, no board file is written and the arguments are passed on as they stand.
  const char* boardText = nullptr;
};

// GoogleTest finds this overload by the argument's type and prints the description where it would
// otherwise dump the bytes of the struct.
void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.what;
}

class ItemctlErrors : public ::testing::TestWithParam<ErrorCase> {};

// The cases fix the meaning of the exit codes: 1 for an item that is not registered, 2 for bad
// arguments or a plug-in that cannot be loaded, 4 for a board file that cannot be used.
TEST_P(ItemctlErrors, ExitNonZeroWithAClearMessage) {
  const ErrorCase& c = GetParam();
  const std::filesystem::path board = std::filesystem::temp_directory_path() /
                                      ("itemctl_board_" + std::to_string(getpid()) + ".json");
  // The parameter is const, so the placeholder is replaced in a copy.
  std::vector<std::string> args = c.args;
  if (c.boardText != nullptr) {
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // itemctl opens it.
    std::ofstream(board) << c.boardText;
    for (std::string& arg : args) {
      if (arg == "BOARD") arg = board.string();
    }
  }
  const ProgramRun run = Itemctl(args);
  // Removing a file that does not exist is no error, so the cases without a board need no check.
  std::filesystem::remove(board);
  EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
  EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  // Errors go to stderr alone; a program that reads stdout must not take a message or half a table
  // for a result.
  EXPECT_EQ(run.out, "");
}

// Several cases sit just past a limit: 4294967296 is 2^32, one more than 32 bits hold, and
// 123456789 has nine hex digits where an id has eight. In the file that is no JSON, the stray
// comma stands on the third line, which the message must name.
INSTANTIATE_TEST_SUITE_P(
    Cases, ItemctlErrors,
    ::testing::Values(
        ErrorCase{"unknown id", {"get", "12345678"}, 1, "no item 12345678 is registered"},
        ErrorCase{"id that is no hex", {"describe", "0xZZ"}, 2, "'0xZZ' is not an item id"},
        ErrorCase{"id too long", {"get", "123456789"}, 2, "not an item id"},
        ErrorCase{
            "value that is no number", {"set", "00060001", "twelve"}, 2, "'twelve' is not a value"},
        ErrorCase{"value beyond 32 bits", {"set", "00060001", "4294967296"}, 2, "is not a value"},
        ErrorCase{"bad payload",
                  {"get", "00060001", "--payload", "1,,2"},
                  2,
                  "payload '1,,2' is not a list of values"},
        ErrorCase{
            "bad token", {"get", "00060001", "--token", "abc"}, 2, "odd number of hex digits"},
        ErrorCase{"missing token file",
                  {"get", "00060001", "--token", "@/nonexistent/token"},
                  2,
                  "cannot be read"},
        ErrorCase{"board file with a bad value",
                  {"--board", "BOARD", "list"},
                  4,
                  "cpus.count",
                  R"({"cpus": {"count": 0}})"},
        ErrorCase{"board file with an unknown key",
                  {"--board", "BOARD", "list"},
                  4,
                  "cpus.cnt",
                  R"({"cpus": {"cnt": 2}})"},
        ErrorCase{"board file that is no JSON",
                  {"--board", "BOARD", "list"},
                  4,
                  "line 3",
                  "{\n\"cpus\":\n{,}\n}"},
        ErrorCase{"missing board file",
                  {"--board", "/nonexistent/board.json", "list"},
                  4,
                  "/nonexistent/board.json: cannot be read"},
        ErrorCase{"missing plug-in",
                  {"--plugin", "/nonexistent/libquellan32.so", "list"},
                  2,
                  "cannot load the plug-in"},
        ErrorCase{"no subcommand", {}, 2, "no command given"}),
    [](const ::testing::TestParamInfo<ErrorCase>& param) {
      // GoogleTest takes only letters, digits and underscores in a test name, so "missing plug-in"
      // becomes missing_plug_in. The names must also be unique: two descriptions that differ only
      // in punctuation would collide.
      std::string name;
      for (const char* p = param.param.what; *p != '\0'; ++p) {
        // isalnum is undefined for negative values, which a plain char can have, hence the cast.
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      }
      return name;
    });

}  // namespace
