// API token validation through the token mailbox at "QTKZ" and SMI 0x99 on port 0xB2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware/firmware_channel.h"
#include "tests/support/platform_fixture.h"

namespace {

using quellan::FirmwareChannel;
using testing_support::ExpectOnlyContextBufferMapped;
using testing_support::PlatformBoard;

// Physical address of the mailbox on the simulated board. The tests below rely on this layout: a
// 32-bit verdict at +0, where 0 means accepted, a 16-bit length at +4 and 260 token bytes from +6.
constexpr uint32_t kQtkz = 0x7A110000;
// 28 characters; tokenBuffer leaves the other 232 bytes of the token field at zero, and they are
// sent as part of the token.
const std::string kAccepted = "TALON Z770Q-B NETX API TOKEN";

// The host's token buffer: length, 260 token bytes, then room for a payload.
std::vector<uint8_t> tokenBuffer(const std::string& token, uint32_t length = 260,
                                 size_t size = 264 + 8) {
  std::vector<uint8_t> buffer(size, 0);
  // The length goes in low byte first: 260 = 0x104 becomes 04 01 00 00. Both loops stop at the
  // buffer's end, so a small size cuts the token short instead of writing past the vector.
  for (size_t i = 0; i < 4 && i < size; ++i) buffer[i] = static_cast<uint8_t>(length >> (8 * i));
  for (size_t i = 0; i < token.size() && 4 + i < size; ++i) buffer[4 + i] = token[i];
  return buffer;
}

std::vector<uint8_t> tokenField(PlatformBoard& board) {
  return board.bytes(kQtkz + 6, 260);
}

// The size is passed apart from the vector, so a case can announce fewer bytes than it really
// holds.
uint32_t validate(FirmwareChannel& channel, std::vector<uint8_t>& buffer, size_t size) {
  return channel.ValidateApiToken(buffer.data(), static_cast<uint32_t>(size));
}

TEST(TokenValidation, VerdictFollowsTheFirmware) {
  struct Case {
    const char* what;
    std::string token;
    uint32_t length;
    size_t bufferSize;
    uint32_t verdict;
    // 0 means that an empty token was sent in place of the host's.
    uint16_t lengthSeen;  // what the firmware found in the length field
  };
  // The size limit is 4 + 260 = 264 bytes: 264 is accepted, while 262 and 260 are refused although
  // their length field says 260.
  const Case cases[] = {
      {"accepted token", kAccepted, 260, 272, 0, 260},
      {"smallest buffer that holds it", kAccepted, 260, 264, 0, 260},
      {"wrong token", "TALON Z770Q-B NETX API TOKEM", 260, 272, 1, 260},
      {"wrong length: empty token sent", kAccepted, 259, 272, 1, 0},
      {"length 260 but buffer of 260", kAccepted, 260, 260, 1, 0},
      // The token would run past the host's buffer: it is not read.
      {"buffer cuts the token short", kAccepted, 260, 262, 1, 0},
      {"buffer too small for a length", kAccepted, 260, 3, 1, 0},
  };
  for (const Case& c : cases) {
    PlatformBoard board;
    FirmwareChannel channel;
    // At least four bytes are backed, so the 3-byte case still has a complete length field and its
    // refusal can come only from the size passed to validate.
    std::vector<uint8_t> buffer = tokenBuffer(c.token, c.length, std::max<size_t>(c.bufferSize, 4));
    EXPECT_EQ(validate(channel, buffer, c.bufferSize), c.verdict) << c.what;
    const auto& mailbox = board->get<sim::TokenMailbox>();
    // Bad lengths and sizes are not turned away early: the firmware is still asked once and gives
    // the verdict itself.
    EXPECT_EQ(mailbox.validations(), 1u) << c.what;
    EXPECT_EQ(mailbox.lastLength(), c.lengthSeen) << c.what;
    if (c.lengthSeen == 0) {
      EXPECT_EQ(mailbox.lastToken(), sim::TokenMailbox::Token{}) << c.what;
    }
    // The token must be wiped from the mailbox whatever the verdict, and the global lock must be
    // free again, neither owned nor pending.
    EXPECT_EQ(tokenField(board), std::vector<uint8_t>(260, 0)) << c.what << ": token left behind";
    EXPECT_EQ(board.acpi().globalLock(), 0u) << c.what;
    ExpectOnlyContextBufferMapped(*board);
  }
}

TEST(TokenValidation, NullBufferSendsAnEmptyToken) {
  PlatformBoard board;
  FirmwareChannel channel;
  // 300 bytes would be enough for a token, so it is the null pointer that leads to the empty token
  // here, not the size.
  EXPECT_EQ(channel.ValidateApiToken(nullptr, 300), 1u);
  EXPECT_EQ(board->get<sim::TokenMailbox>().lastLength(), 0u);
}

TEST(TokenValidation, LengthFieldAndContextReachTheFirmware) {
  PlatformBoard board;
  FirmwareChannel channel;
  std::vector<uint8_t> buffer = tokenBuffer(kAccepted);
  ASSERT_EQ(validate(channel, buffer, buffer.size()), 0u);
  // The length stays in the mailbox as 0x0104; the SMI went to 0xB2 with the context buffer.
  EXPECT_EQ(board->memory().readValue<uint16_t>(kQtkz + 4), 0x0104);
  const sim::SmiRegisters& registers = board->smiRegisters();
  // Must hold before begin() is dereferenced below; the single open allocation is the context
  // buffer.
  ASSERT_EQ(board->memory().openAllocations().size(), 1u);
  const uint64_t context = board->memory().openAllocations().begin()->second.address;
  // The context buffer's address travels in register word 4, and the other words checked must be
  // zero.
  EXPECT_EQ(registers.word[4], context);
  for (size_t i : {0u, 1u, 2u, 3u, 5u, 6u}) EXPECT_EQ(registers.word[i], 0u) << i;
  EXPECT_EQ(board->memory().readValue<uint32_t>(context), 0x9999u);
}

TEST(TokenValidation, ContextBufferIsAllocatedOnceAndKept) {
  PlatformBoard board;
  FirmwareChannel channel;
  std::vector<uint8_t> buffer = tokenBuffer(kAccepted);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(validate(channel, buffer, buffer.size()), 0u);
  // The channel keeps the buffer from its first call, so three validations cost one allocation.
  EXPECT_EQ(board->log().count("AllocatePhysMemory"), 1u);
  EXPECT_EQ(board->get<sim::TokenMailbox>().validations(), 3u);
  ExpectOnlyContextBufferMapped(*board);
}

TEST(TokenValidation, LockNotObtainedRejectsWithoutTouchingTheMailbox) {
  PlatformBoard board(nlohmann::json{{"globalLock", {{"owner", "firmware"}}}});
  std::vector<uint8_t> mailbox(272);
  // The changing pattern makes a write to nearly any byte of the mailbox visible in the comparison
  // after the call.
  for (size_t i = 0; i < mailbox.size(); ++i) mailbox[i] = static_cast<uint8_t>(i * 7);
  mailbox[0] = mailbox[1] = mailbox[2] = mailbox[3] = 0;  // an acceptance left standing
  board->memory().write(kQtkz, mailbox.data(), mailbox.size());
  FirmwareChannel channel;
  std::vector<uint8_t> buffer = tokenBuffer(kAccepted);
  // The mailbox holds a zero verdict at this moment, so the channel has to report failure on its
  // own and not by reading the mailbox.
  EXPECT_NE(validate(channel, buffer, buffer.size()), 0u);
  EXPECT_EQ(board.bytes(kQtkz, 272), mailbox);
  // No SMI may be raised without the lock. The lock value 3 is owned (2) plus pending (1), and the
  // 3000 ms are the simulated time spent waiting for it.
  EXPECT_EQ(board->counters().smis, 0u);
  // Still the firmware's, marked pending: not released.
  EXPECT_EQ(board.acpi().globalLock(), 3u);
  EXPECT_EQ(board->nowMs(), 3000u);
  testing_support::ExpectNoOpenMappings(*board);
}

TEST(TokenValidation, FirmwareThatDoesNotAnswerLeavesNoEarlierAcceptance) {
  PlatformBoard board(nlohmann::json{{"tokenMailbox", {{"enabled", false}}}});
  // A zero verdict from before the call would read as accepted. With the mailbox disabled nobody
  // replaces it, so the call must not return it as the answer.
  board->memory().writeValue<uint32_t>(kQtkz, 0);
  FirmwareChannel channel;
  std::vector<uint8_t> buffer = tokenBuffer(kAccepted);
  EXPECT_NE(validate(channel, buffer, buffer.size()), 0u);
}

TEST(TokenValidation, NoContextBufferRejectsAndReleasesTheLock) {
  // Only the first allocation fails. The lock has to be released on this path too, and the failure
  // must not be remembered, or the second validation could not succeed.
  PlatformBoard board(nlohmann::json{{"faults", {{"failAllocationAt", 1}}}});
  FirmwareChannel channel;
  std::vector<uint8_t> buffer = tokenBuffer(kAccepted);
  EXPECT_NE(validate(channel, buffer, buffer.size()), 0u);
  EXPECT_EQ(board->get<sim::TokenMailbox>().validations(), 0u);
  EXPECT_EQ(board.acpi().globalLock(), 0u);
  EXPECT_EQ(tokenField(board), std::vector<uint8_t>(260, 0));
  // The next validation allocates it and is answered.
  EXPECT_EQ(validate(channel, buffer, buffer.size()), 0u);
}

TEST(TokenValidation, WithoutQtkzNothingIsWrittenAndTheTokenIsRejected) {
  PlatformBoard board(testing_support::WithoutDsdtName("QTKZ"));
  // With the name gone from the DSDT, a channel that used this address anyway would find a zero
  // here and report acceptance.
  board->memory().writeValue<uint32_t>(kQtkz, 0);
  FirmwareChannel channel;
  std::vector<uint8_t> buffer = tokenBuffer(kAccepted);
  EXPECT_NE(validate(channel, buffer, buffer.size()), 0u);
  EXPECT_EQ(tokenField(board), std::vector<uint8_t>(260, 0));
  EXPECT_EQ(board.acpi().globalLock(), 0u);
}

TEST(TokenValidation, AcceptedTokenComesFromTheBoardFile) {
  std::string hex;
  // 0x5A is 'Z', so the 520 hex digits match the 260-character token sent below. It fills the
  // whole field, without a zero tail.
  for (int i = 0; i < 260; ++i) hex += "5A";
  PlatformBoard board(
      nlohmann::json{{"tokenMailbox", {{"acceptedToken", hex}, {"acceptedTokenText", nullptr}}}});
  FirmwareChannel channel;
  std::vector<uint8_t> buffer = tokenBuffer(std::string(260, 'Z'));
  EXPECT_EQ(validate(channel, buffer, buffer.size()), 0u);
  std::vector<uint8_t> builtin = tokenBuffer(kAccepted);
  // The usual token is now refused, which shows that the board file replaces it and does not add a
  // second one.
  EXPECT_EQ(validate(channel, builtin, builtin.size()), 1u);
}

}  // namespace
