// flashctl run as a user runs it: the exported data, the image read back, the pre-check, the
// files it makes, and its answers to wrong command lines and wrong files.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sim/boards/board_file.h"
#include "sim/boards/default_image.h"
#include "sim/devices/spi_flash.h"
#include "sim/firmware/capsule.h"
#include "tests/support/flashsim_files.h"
#include "tests/support/test_paths.h"

namespace {

using json = nlohmann::ordered_json;
using testing_support::Flashctl;
using testing_support::ProgramRun;
using testing_support::TempDir;

// Objects of ordered_json keep their keys in the order read and compare in that order too, so two
// outputs are equal only if their keys also come in the same sequence.
json ParseJson(const ProgramRun& run) {
  return testing_support::ParseOutput<json>(run);
}

TEST(FlashctlInfo, JsonShowsEveryExportedValueAsLoaded) {
  const ProgramRun run = Flashctl({"info", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const json info = ParseJson(run);
  // A list of pairs that each begin with a string becomes a JSON object. Types count as well: the
  // major version must be the string "10", the compatibility version the number 8.
  const json expected = {
      {"KVUP_mb", "TALON-Z770Q-B-NETX"},
      {"KVUP_customer", "ZORV"},
      {"KVUP_major_version", "10"},
      {"KVUP_minor_version", "65"},
      {"KVUP_hardware_compatible_version", 8},
      {"KVUP_date", "06/11/2025"},
      {"KVUP_flash_size", 0x02000000},
      {"KVUP_caller_id", 0xFFFFFFFFu},
      {"KVUP_systemflag", 6},
      {"KVUP_Model_String", "TALON Z770Q-B NETX"},
      {"KVUP_pmbase", 0x800},
      {"KVUP_A_S5_Pkg", 5},
      {"KVUP_logo", 1},
      {"KVUP_product", 0},
      {"KVUP_boot_block_version", 0},
      {"KVUP_block_count", 0},
      {"KVUP_message", ""},
      {"KVUP_pe_major", 0},
      {"KVUP_pe_minor", 0},
  };
  // The loop goes over the expected table, not the output, so an extra key in the output passes
  // and a missing one fails.
  for (auto it = expected.begin(); it != expected.end(); ++it) {
    // Reading an absent key from a const object is undefined, so this check has to end the test
    // before the next line reads it.
    ASSERT_TRUE(info.contains(it.key())) << it.key();
    EXPECT_EQ(info[it.key()], it.value()) << it.key();
  }
  EXPECT_EQ(info["KVUP_check_bios_sw_version"], 4);
  EXPECT_EQ(info["status"], 0);
}

// The installed version is 10.60 and the library's 10.65, so each text found shows which source it
// came from. A board without an identity block is still a success for info: exit 0, with "found"
// false.
TEST(FlashctlInfo, ShowsTheInstalledFirmwareBesideTheLibrarysData) {
  TempDir dir;
  // The installed "$BOOTEFI$" signature wiped: the board holds no identity block.
  const uint32_t block = *sim::image::findIdentityBlock(sim::image::defaultImage());
  // "0x" and at most eight digits with the terminator take 11 bytes, so 16 are enough. The offset
  // goes into the board file as text because JSON has no hexadecimal numbers.
  char offset[16];
  std::snprintf(offset, sizeof offset, "0x%X", block);
  testing_support::WriteText(
      dir.path("wiped.json"),
      json{{"flash", {{"patch", {{{"offset", offset}, {"hex", "000000000000000000"}}}}}}}.dump());
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool found;
    const char* text;  // in the table for people
  };
  const Case cases[] = {
      {"the built-in board", {"info"}, true, "10.60"},
      {"no identity block", {"info", "--board", dir.path("wiped.json")}, false, "NOT FOUND"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy, because the arguments without --json are needed again below for the table run.
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    const ProgramRun run = Flashctl(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const json installed = ParseJson(run)["installed"];
    EXPECT_EQ(installed["found"], c.found);
    if (c.found) {
      EXPECT_EQ(installed["version"], "10.60");
      EXPECT_EQ(installed["model"], "TALON-Z770Q-B-NETX");
      EXPECT_EQ(installed["brand"], "ZORV");
      EXPECT_EQ(installed["project"], "K3094");
      EXPECT_EQ(installed["compatibility"], 8);
    }
    const ProgramRun text = Flashctl(c.args);
    EXPECT_NE(text.out.find(c.text), std::string::npos) << text.out;
    // The library's own data stands beside it either way.
    EXPECT_NE(text.out.find("10.65"), std::string::npos) << text.out;
  }
}

// --caller takes a value, so with the flags in front 0x0101 must not be taken for the command.
TEST(FlashctlInfo, FlagsMayStandBeforeOrAfterTheCommand) {
  const ProgramRun before = Flashctl({"--json", "--caller", "0x0101", "info"});
  const ProgramRun after = Flashctl({"info", "--caller", "0x0101", "--json"});
  ASSERT_EQ(before.exitCode, 0) << before.err;
  ASSERT_EQ(after.exitCode, 0) << after.err;
  EXPECT_EQ(ParseJson(before), ParseJson(after));
}

TEST(FlashctlDump, WritesTheSimulatedFlashByteForByte) {
  TempDir dir;
  const ProgramRun run = Flashctl({"dump", dir.path("image.bin")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("Image read successfully completed."), std::string::npos) << run.out;
  const std::vector<uint8_t> dumped = testing_support::ReadFile(dir.path("image.bin"));
  const auto board = sim::builtinBoard();
  const auto flash = board->get<sim::SpiFlash>().contents();
  // The size is checked first because std::equal runs for as many bytes as the file holds: a
  // truncated file would pass as a match, and one longer than the flash would be compared past its
  // end.
  ASSERT_EQ(dumped.size(), 0x2000000u);
  EXPECT_TRUE(std::equal(dumped.begin(), dumped.end(), flash.begin()));
}

TEST(FlashctlDump, ABoardWithoutTheIdentityBlockFailsAndWritesNoFile) {
  TempDir dir;
  // The locator GUID of the built-in image, overwritten.
  const auto offset = sim::image::findIdentityBlock(sim::image::defaultImage());
  ASSERT_TRUE(offset.has_value());
  char at[16];
  // The GUID lies 0x1C (28) bytes before the offset found. The patch sets a single byte of it to
  // 00, which is enough for the block not to be found.
  std::snprintf(at, sizeof at, "0x%X", *offset - 0x1C);
  testing_support::WriteText(
      dir.path("board.json"),
      json{{"flash", {{"patch", {{{"offset", at}, {"hex", "00"}}}}}}}.dump());
  const ProgramRun run =
      Flashctl({"dump", dir.path("image.bin"), "--board", dir.path("board.json"), "--json"});
  EXPECT_EQ(run.exitCode, 1);
  // Even a failed run prints JSON. The status must be the unsigned number 2147483664; printed as a
  // signed 32-bit value it would be negative and not compare equal.
  EXPECT_EQ(ParseJson(run)["status"], 0x80000010u);
  EXPECT_FALSE(std::filesystem::exists(dir.path("image.bin")));
}

TEST(FlashctlPreCheck, ReportsKindThreeWithItsResult) {
  const ProgramRun run = Flashctl({"precheck", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const json out = ParseJson(run);
  EXPECT_EQ(out["status"], 0);
  // Bits 1 and 4 are always set; bit 0 depends on "Setup".
  EXPECT_EQ(out["result"].get<uint32_t>() & ~1u, 0x12u);
  // The mask above lets both 0x12 and 0x13 pass. This ties the named bit to the raw one: 0x13 must
  // come with true, 0x12 with false.
  EXPECT_EQ(out["bits"]["setup_byte_219_zero"], (out["result"].get<uint32_t>() & 1u) != 0);
  EXPECT_EQ(out["bits"]["always_set"], true);
}

// With a dash, standard output carries the image alone, so the completion message, which a dump to
// a file prints there, has to go to standard error.
TEST(FlashctlDump, ADashWritesTheImageToStandardOutput) {
  TempDir dir;
  ASSERT_EQ(Flashctl({"dump", dir.path("image.bin")}).exitCode, 0);
  const ProgramRun run = Flashctl({"dump", "-"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto file = testing_support::ReadFile(dir.path("image.bin"));
  // One stray byte on standard output breaks the equality. Comparing inside EXPECT_TRUE keeps a
  // failure from printing two strings of 32 MiB.
  EXPECT_TRUE(std::string(file.begin(), file.end()) == run.out);
  EXPECT_NE(run.err.find("Image read successfully completed."), std::string::npos);
}

// A capsule is the image behind 0x1000 other bytes: 0x2000000 + 0x1000 = 0x2001000. An image of
// nothing but 0xFF will do, since make-capsule accepts it without an identity block.
TEST(FlashctlMakeCapsule, SignsWithTheDemoKeyByDefaultAndWithAGivenKey) {
  TempDir dir;
  const std::vector<uint8_t> image(0x2000000, 0xFF);
  testing_support::WriteFile(dir.path("image.bin"), image);
  ASSERT_EQ(Flashctl({"make-capsule", dir.path("image.bin"), dir.path("demo.cap")}).exitCode, 0);
  // A key file may hold a "#" line; the key itself is 64 hex digits, that is 32 bytes.
  testing_support::WriteText(dir.path("other.key"),
                             "# another maker\n" + std::string(64, '7') + "\n");
  ASSERT_EQ(Flashctl({"make-capsule", dir.path("image.bin"), dir.path("other.cap"), "--key",
                      dir.path("other.key")})
                .exitCode,
            0);
  const auto demo =
      sim::capsule::readKeyFile(test_paths::source("tools/flashctl/demo-signing.key"));
  const auto other = sim::capsule::readKeyFile(dir.path("other.key"));
  const auto demoCap = testing_support::ReadFile(dir.path("demo.cap"));
  const auto otherCap = testing_support::ReadFile(dir.path("other.cap"));
  ASSERT_EQ(demoCap.size(), 0x2001000u);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), demoCap.begin() + 0x1000));
  EXPECT_TRUE(sim::capsule::signatureValid(demoCap, demo.publicKey));
  // The counter-check: without it, a signature check that accepted every key would pass this test.
  EXPECT_FALSE(sim::capsule::signatureValid(demoCap, other.publicKey));
  EXPECT_TRUE(sim::capsule::signatureValid(otherCap, other.publicKey));
}

// Both runs start from the same installed image, once taken from the board and once from a file,
// so their outputs must be identical. The result carries version 10.65, where the installed image
// has 10.60.
TEST(FlashctlMakeImage, DerivesFromTheBoardOrFromAFile) {
  TempDir dir;
  ASSERT_EQ(Flashctl({"make-image", dir.path("a.bin")}).exitCode, 0);
  testing_support::WriteFile(dir.path("installed.bin"), sim::image::defaultImage());
  ASSERT_EQ(
      Flashctl({"make-image", "--from", dir.path("installed.bin"), dir.path("b.bin")}).exitCode, 0);
  const auto a = testing_support::ReadFile(dir.path("a.bin"));
  EXPECT_EQ(a, testing_support::ReadFile(dir.path("b.bin")));
  const auto block = sim::image::findIdentityBlock(a);
  ASSERT_TRUE(block.has_value());
  const auto id = sim::image::readIdentity(a, *block);
  EXPECT_EQ(id.major, 10);
  EXPECT_EQ(id.minor, 65);
}

struct ErrorCase {
  const char* what;
  std::vector<std::string> args;  // "{dir}" stands for the test's directory
  int exitCode;
  const char* says;  // on standard error
};

// Exit code 2 answers a wrong command line or an unusable capsule, image, key or library file; 4
// answers a board file that cannot be used.
TEST(FlashctlErrors, EachWrongUseGetsAClearMessageAndANonZeroExit) {
  // The table is built before the temporary directory exists, hence the placeholder, which is
  // filled in just before each run.
  const ErrorCase cases[] = {
      {"no command", {}, 2, "no command"},
      {"unknown command", {"flash"}, 2, "unknown command flash"},
      {"unknown flag", {"info", "--fast"}, 2, "unknown flag --fast"},
      {"missing operand", {"check"}, 2, "check takes 1 operand"},
      {"flag without value", {"info", "--board"}, 2, "--board needs a value"},
      {"caller not hexadecimal", {"info", "--caller", "zz"}, 2, "--caller takes"},
      {"unknown option name", {"check", "x.cap", "--option", "FAST"}, 2, "unknown option FAST"},
      {"missing capsule", {"check", "{dir}/none.cap"}, 2, "cannot read the capsule file"},
      {"short capsule", {"update", "{dir}/short.cap"}, 2, "a capsule file holds exactly"},
      {"long capsule", {"check", "{dir}/long.cap"}, 2, "a capsule file holds exactly"},
      {"image of the wrong size",
       {"make-capsule", "{dir}/short.cap", "{dir}/x.cap"},
       2,
       "a flash image file holds exactly"},
      {"key file without a key",
       {"make-capsule", "{dir}/image.bin", "{dir}/x.cap", "--key", "{dir}/bad.key"},
       2,
       "64 hex digits"},
      {"library missing", {"info", "--library", "{dir}/none.so"}, 2, "cannot load"},
      {"board file broken", {"info", "--board", "{dir}/bad.json"}, 4, "not valid JSON"},
      {"board file key unknown", {"info", "--board", "{dir}/unknown.json"}, 4, "flash.speed"},
  };
  TempDir dir;
  // One byte short of 0x2001000, and the next file one byte over. short.cap also serves as the
  // image of the wrong size.
  testing_support::WriteFile(dir.path("short.cap"), std::vector<uint8_t>(0x2000FFF, 0));
  testing_support::WriteFile(dir.path("long.cap"), std::vector<uint8_t>(0x2001001, 0));
  // Of the right size, so that the bad key case fails on its key and not on the image.
  testing_support::WriteFile(dir.path("image.bin"), std::vector<uint8_t>(0x2000000, 0xFF));
  testing_support::WriteText(dir.path("bad.key"), "# nothing but\nnot a key\n");
  testing_support::WriteText(dir.path("bad.json"), "{\n\"flash\": \n");
  testing_support::WriteText(dir.path("unknown.json"), R"({"flash": {"speed": 5}})");
  for (const ErrorCase& c : cases) {
    std::vector<std::string> args;
    // Taken by value, so the replacement leaves the table as it is. The 5 below is the length of
    // "{dir}", and only its first occurrence in an argument is replaced.
    for (std::string arg : c.args) {
      const size_t at = arg.find("{dir}");
      if (at != std::string::npos) arg.replace(at, 5, dir.dir().string());
      args.push_back(arg);
    }
    const ProgramRun run = Flashctl(args);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.what << "\n" << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << c.what << ": " << run.err;
  }
  // Both make-capsule cases name x.cap as their output, and a refused command must leave no file
  // there.
  EXPECT_FALSE(std::filesystem::exists(dir.path("x.cap")));
}

}  // namespace
