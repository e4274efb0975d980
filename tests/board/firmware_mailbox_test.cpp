// Variable fields through the request mailbox at "RAMB" and SMI 0x90 on SMI_CMD.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware/firmware_channel.h"
#include "tests/support/platform_fixture.h"

namespace {

using quellan::FirmwareChannel;
using testing_support::ExpectNoOpenMappings;
using testing_support::PlatformBoard;
using testing_support::WithoutDsdtName;

// Physical address of the mailbox on the test board. The tests look for mappings of it in the log,
// read it back, and write requests to it without the channel.
constexpr uint32_t kRamb = 0x7A100000;

// The request as the firmware expects it, built from the GUID's text form.
std::vector<uint8_t> expectedRequest(uint32_t offset, uint32_t width, uint32_t data,
                                     uint32_t command, const std::string& guid,
                                     const std::string& name) {
  // 272 bytes: four 32-bit words, the 16 bytes of the GUID, and 240 bytes of name, which is 120
  // two-byte characters. Starting from zeros supplies the name's terminator and the empty tail.
  std::vector<uint8_t> out(272, 0);
  const uint32_t head[4] = {offset, width, data, command};
  // Writes the words little-endian: byte 5, for example, is head[1] >> 8, the second byte of the
  // width.
  for (size_t i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(head[i / 4] >> (8 * (i % 4)));
  const auto parsed = sim::Guid::parse(guid);
  std::copy(parsed->bytes.begin(), parsed->bytes.end(), out.begin() + 16);
  // Fills the low byte of each character and leaves the high byte 0. The name must be ASCII and at
  // most 119 characters long to keep its terminator.
  for (size_t i = 0; i < name.size(); ++i) out[32 + 2 * i] = static_cast<uint8_t>(name[i]);
  return out;
}

// The one variable of the board: the built-in one's are left out.
nlohmann::json withOcmrVariable() {
  // 32 bytes whose value tells their offset: n * 0x11 for offsets 0 to 15, then 0xF0 + (n - 16). A
  // read from a wrong offset therefore gives a wrong value.
  return testing_support::OnlyVariables({{"VARSTORE_OCMR_SETTINGS_NAME",
                                          {{"guid", sim::kOcmrGuid},
                                           {"hex",
                                            "00112233445566778899AABBCCDDEEFF"
                                            "F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF"}}}});
}

// The variable must be on the board, as the result of find is dereferenced unchecked. The
// reference leads into the board's store, so a test that compares before and after has to copy it
// first.
const std::vector<uint8_t>& variableData(PlatformBoard& board) {
  return board.variables()
      .find(*sim::Guid::parse(sim::kOcmrGuid),
            sim::VariableStore::widen("VARSTORE_OCMR_SETTINGS_NAME"))
      ->data;
}

TEST(RequestMailbox, ReadRequestReachesTheFirmwareByteForByte) {
  PlatformBoard board(withOcmrVariable());
  FirmwareChannel channel;
  // The answer is ignored; this test is about the request. No preset is passed, so the data word
  // expected below is 0.
  channel.ReadFirmwareVariable(u"VARSTORE_OCMR_SETTINGS_NAME", quellan::kOcmrVendorGuid, 20, 1);
  const auto& mailbox = board->get<sim::RequestMailbox>();
  ASSERT_EQ(mailbox.requests(), 1u);
  EXPECT_EQ(mailbox.lastRequest(),
            expectedRequest(20, 1, 0, 0x80000006, sim::kOcmrGuid, "VARSTORE_OCMR_SETTINGS_NAME"));
  // Copied in, then the SMI on SMI_CMD.
  std::vector<std::string> order;
  for (const sim::DriverCall& entry : board->log().entries()) {
    const std::string op = entry.op();
    if (op == "MapPhysToLin" && entry.arg(0) == kRamb) order.push_back("map");
    if (op == "SetPortVal")
      order.push_back("smi " + std::to_string(entry.arg(0)) + "/" + std::to_string(entry.arg(1)));
  }
  // 176/144 is 0xB0/0x90 in decimal. The first mapping copies the request in and the second
  // fetches the answer, so the SMI has to come between them.
  EXPECT_EQ(order, (std::vector<std::string>{"map", "smi 176/144", "map"}));
  ExpectNoOpenMappings(*board);
}

TEST(RequestMailbox, WriteRequestReachesTheFirmwareByteForByte) {
  PlatformBoard board(withOcmrVariable());
  FirmwareChannel channel;
  channel.WriteFirmwareVariable(u"VARSTORE_OCMR_SETTINGS_NAME", quellan::kOcmrVendorGuid, 6, 2,
                                0xDEADBEEF);
  const auto& mailbox = board->get<sim::RequestMailbox>();
  // The data word carries all of 0xDEADBEEF although the width is 2; cutting it to the field is
  // left to the firmware.
  EXPECT_EQ(mailbox.lastRequest(), expectedRequest(6, 2, 0xDEADBEEF, 0x80000007, sim::kOcmrGuid,
                                                   "VARSTORE_OCMR_SETTINGS_NAME"));
  // After the write the mailbox memory still holds the request as it was sent.
  EXPECT_EQ(board.bytes(kRamb, 272), mailbox.lastRequest());
  // Byte 8 is the lowest byte of the data word in the channel's own copy of the request.
  EXPECT_EQ(channel.requestBlock()[8], 0xEF);
  ExpectNoOpenMappings(*board);
}

TEST(RequestMailbox, ReadsTheFieldsTheFirmwareHolds) {
  struct Case {
    uint32_t offset, width, answer;
  };
  // The variable is 32 bytes long. Offset 31 with width 2 would end at 33, so it reads 0 and not
  // the one byte that exists. 0xFFFFFFFF + 4 wraps to 3 in 32 bits, so a bounds check on the bare
  // sum would let it pass.
  const Case cases[] = {
      {0, 1, 0x00},       {1, 1, 0x11},       {30, 2, 0xFFFE}, {28, 4, 0xFFFEFDFC},
      {4, 4, 0x77665544}, {31, 1, 0xFF},      {31, 2, 0},  // runs past the end: 0
      {32, 1, 0},         {0xFFFFFFFF, 4, 0},              // beyond it, and wrapping
      {0, 3, 0},                                           // no such width
  };
  // One board and one channel serve all rows, so a refused read must not spoil the next one.
  PlatformBoard board(withOcmrVariable());
  FirmwareChannel channel;
  for (const Case& c : cases) {
    EXPECT_EQ(channel.ReadFirmwareVariable(u"VARSTORE_OCMR_SETTINGS_NAME", quellan::kOcmrVendorGuid,
                                           c.offset, c.width),
              c.answer)
        << c.offset << "/" << c.width;
  }
  ExpectNoOpenMappings(*board);
}

TEST(RequestMailbox, WritesStoreTheFieldAndBadOnesChangeNothing) {
  PlatformBoard board(withOcmrVariable());
  FirmwareChannel channel;
  // A copy, not a reference, because the write below changes the stored bytes.
  const std::vector<uint8_t> before = variableData(board);
  channel.WriteFirmwareVariable(u"VARSTORE_OCMR_SETTINGS_NAME", quellan::kOcmrVendorGuid, 2, 2,
                                0xABCD1234);
  std::vector<uint8_t> expected = before;
  // Of 0xABCD1234 the width of 2 keeps 0x1234, stored low byte first; the upper half must not
  // spill into bytes 4 and 5.
  expected[2] = 0x34;
  expected[3] = 0x12;
  EXPECT_EQ(variableData(board), expected);

  struct Bad {
    uint32_t offset, width;
  };
  // In turn: one byte past the end, wholly outside, widths 0 and 8, and an offset whose sum with
  // the width wraps to 2.
  for (const Bad b : {Bad{31, 2}, Bad{40, 1}, Bad{0, 0}, Bad{0, 8}, Bad{0xFFFFFFFE, 4}}) {
    channel.WriteFirmwareVariable(u"VARSTORE_OCMR_SETTINGS_NAME", quellan::kOcmrVendorGuid,
                                  b.offset, b.width, 0);
    EXPECT_EQ(board->get<sim::RequestMailbox>().lastOutcome(),
              sim::RequestMailbox::Outcome::Refused);
  }
  EXPECT_EQ(variableData(board), expected);
}

// Offset 1 holds 0x11 in the one variable there is, so a lookup that ignored the vendor or the
// name would not read 0.
TEST(RequestMailbox, UnknownVariableReadsZeroAndTakesNoWrite) {
  PlatformBoard board(withOcmrVariable());
  FirmwareChannel channel;
  // Same name under another vendor, and an unknown name.
  EXPECT_EQ(
      channel.ReadFirmwareVariable(u"VARSTORE_OCMR_SETTINGS_NAME", quellan::kSetupVendorGuid, 1, 1),
      0u);
  EXPECT_EQ(channel.ReadFirmwareVariable(u"NoSuchVariable", quellan::kOcmrVendorGuid, 1, 1), 0u);
  channel.WriteFirmwareVariable(u"NoSuchVariable", quellan::kOcmrVendorGuid, 0, 1, 1);
  // A write to an unknown name must not create a variable either.
  EXPECT_EQ(board.variables().all().size(), 1u);
}

TEST(RequestMailbox, WithoutMailboxReadsGiveZeroAndWritesDoNothing) {
  struct Case {
    const char* what;
    nlohmann::json board;
    uint64_t smis;
  };
  const Case cases[] = {
      {"no RAMB", WithoutDsdtName("RAMB"), 0},
      {"RAMB where no memory is", {{"acpi", {{"dsdt", {{"names", {{"RAMB", "0x50000000"}}}}}}}}, 0},
      {"no SMI_CMD port", {{"acpi", {{"fadt", {{"smiCommandPort", 0}}}}}}, 0},
  };
  for (const Case& c : cases) {
    // Not merged into each other: a merge would use up the nulls that remove keys.
    nlohmann::json overrides = c.board;
    overrides["variables"] = withOcmrVariable()["variables"];
    PlatformBoard board(overrides);
    FirmwareChannel channel;
    const std::vector<uint8_t> before = variableData(board);
    // The variable's byte at offset 1 is 0x11, so this 0 can only be the default preset coming
    // back, as the next read shows with a preset of its own.
    EXPECT_EQ(channel.ReadFirmwareVariable(u"VARSTORE_OCMR_SETTINGS_NAME", quellan::kOcmrVendorGuid,
                                           1, 1),
              0u)
        << c.what;
    // An answer never fetched is the request as sent, as a mailbox that is silent leaves it.
    EXPECT_EQ(channel.ReadFirmwareVariable(u"VARSTORE_OCMR_SETTINGS_NAME", quellan::kOcmrVendorGuid,
                                           1, 1, 0x5A5A5A5A),
              0x5A5A5A5Au)
        << c.what;
    channel.WriteFirmwareVariable(u"VARSTORE_OCMR_SETTINGS_NAME", quellan::kOcmrVendorGuid, 1, 1,
                                  0x5A);
    EXPECT_EQ(variableData(board), before) << c.what;
    // No SMI is raised when the request could not be placed or there is no port to raise it on.
    EXPECT_EQ(board->counters().smis, c.smis) << c.what;
    ExpectNoOpenMappings(*board);
  }
}

// The answer's own mapping failing (the request went out): the read is the request as sent,
// not 0, so a read-back with a preset does not take it for a kept 0.
TEST(RequestMailbox, AnAnswerThatCannotBeFetchedGivesThePreset) {
  // The second read's copy back: after the first read's maps (ACPI look-ups included) and the
  // second one's copy in.
  uint64_t copyBack = 0;
  {
    // A trial run on a board of its own, which is gone before the real one is built. It finds the
    // number of the mapping that has to fail.
    PlatformBoard board(withOcmrVariable());
    FirmwareChannel channel;
    channel.ReadFirmwareVariable(u"VARSTORE_OCMR_SETTINGS_NAME", quellan::kOcmrVendorGuid, 1, 1);
    // Taken after the first read, whose mappings include the look-ups. The second read adds two,
    // so its copy back is number before + 2.
    const uint64_t before = board->counters().maps;
    channel.ReadFirmwareVariable(u"VARSTORE_OCMR_SETTINGS_NAME", quellan::kOcmrVendorGuid, 1, 1);
    // If a read took another number of mappings, the fault would hit a different step and the test
    // would prove nothing, so it stops here.
    ASSERT_EQ(board->counters().maps - before, 2u) << "the copy in and the copy back";
    copyBack = before + 2;
  }
  nlohmann::json overrides = withOcmrVariable();
  overrides["faults"] = {{"failMapAt", copyBack}};
  PlatformBoard board(overrides);
  FirmwareChannel channel;
  // Repeats the trial's first read, so that the mappings are counted alike, and shows that the
  // channel works before the fault.
  EXPECT_EQ(
      channel.ReadFirmwareVariable(u"VARSTORE_OCMR_SETTINGS_NAME", quellan::kOcmrVendorGuid, 1, 1),
      0x11u);
  // The preset differs from the stored 0x11 and from 0, so neither a real answer nor a plain
  // failure value can be mistaken for it.
  EXPECT_EQ(channel.ReadFirmwareVariable(u"VARSTORE_OCMR_SETTINGS_NAME", quellan::kOcmrVendorGuid,
                                         1, 1, 0xA5A5A5A5),
            0xA5A5A5A5u);
  EXPECT_EQ(board->get<sim::RequestMailbox>().requests(), 2u) << "both requests went out";
  ExpectNoOpenMappings(*board);
}

TEST(RequestMailbox, NameTooLongForTheRequestIsNotSent) {
  PlatformBoard board(withOcmrVariable());
  FirmwareChannel channel;
  // 119 characters and the terminator fill the 240 name bytes exactly; with 120 characters the
  // terminator no longer fits.
  const std::u16string longest(119, u'A');
  const std::u16string tooLong(120, u'A');
  // No variable has this name; what counts is that the request goes out.
  channel.ReadFirmwareVariable(longest.c_str(), quellan::kOcmrVendorGuid, 0, 1);
  EXPECT_EQ(board->get<sim::RequestMailbox>().requests(), 1u);
  EXPECT_EQ(channel.ReadFirmwareVariable(tooLong.c_str(), quellan::kOcmrVendorGuid, 0, 1), 0u);
  channel.WriteFirmwareVariable(tooLong.c_str(), quellan::kOcmrVendorGuid, 0, 1, 1);
  EXPECT_EQ(board->get<sim::RequestMailbox>().requests(), 1u);
}

TEST(RequestMailbox, FirmwareIgnoresAnUnknownCommand) {
  PlatformBoard board(withOcmrVariable());
  std::vector<uint8_t> request =
      expectedRequest(0, 1, 0x77, 0x80000005, sim::kOcmrGuid, "VARSTORE_OCMR_SETTINGS_NAME");
  // Placed straight into memory and followed by a raised SMI, so the firmware is tested without
  // the channel, which builds its own requests.
  board->memory().write(kRamb, request.data(), request.size());
  board->raiseSmi(0xB0, 0x90);
  // Even the data word, 0x77, stays as it was: an ignored command leaves no answer in the mailbox.
  EXPECT_EQ(board.bytes(kRamb, 272), request);
  EXPECT_EQ(board->get<sim::RequestMailbox>().lastOutcome(), sim::RequestMailbox::Outcome::Ignored);
}

TEST(RequestMailbox, FirmwareRefusesANameWithoutTerminatorOrWithTrailingBytes) {
  PlatformBoard board(withOcmrVariable());
  std::vector<uint8_t> request =
      expectedRequest(0, 1, 0x77, 0x80000007, sim::kOcmrGuid, "VARSTORE_OCMR_SETTINGS_NAME");
  // The last byte of the request. Apart from it this is a valid write of 0x77 to offset 0, so the
  // refusal is due to this byte alone.
  request[271] = 'x';  // garbage after the name's terminator
  board->memory().write(kRamb, request.data(), request.size());
  board->raiseSmi(0xB0, 0x90);
  EXPECT_EQ(board->get<sim::RequestMailbox>().lastOutcome(), sim::RequestMailbox::Outcome::Refused);
  // Still the original byte, not 0x77.
  EXPECT_EQ(variableData(board)[0], 0x00);
}

}  // namespace
