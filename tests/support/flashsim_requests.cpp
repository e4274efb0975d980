/*
 * Lays out request blocks byte by byte in board memory, sends a command through port 0xB2 and
 * reads the answer back from the same memory. The flash, load, verify, info and variable helpers
 * share the scratch areas, so each call overwrites the previous request and answers must be read
 * before the next one. Status bytes are usually preset to a non-zero value, so an unanswered
 * request does not pass for success.
 */
#include "tests/support/flashsim_requests.h"

#include <cstring>

#include "platform/tarmo.h"
#include "sim/firmware/variable_store.h"

namespace testing_support {

namespace {

// Words not passed here stay zero. Callers differ in which word carries the block address: word 1
// for most, word 4 for variable calls.
void send(uint8_t command, uint32_t word1, uint32_t word2 = 0, uint32_t word4 = 0) {
  tarmo::SmiRegisters registers{};
  registers.word[1] = word1;
  registers.word[2] = word2;
  registers.word[4] = word4;
  SetPortValReg(0xB2, command, 1, registers);
}

template <class T>
void put(std::vector<uint8_t>& bytes, size_t at, T value) {
  // The type of value decides how many bytes are written, so callers cast to the field's width.
  // memcpy also allows unaligned offsets; the caller keeps at + sizeof value within bytes.
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

}  // namespace

uint8_t FlashCommandAt(sim::Board& board, sim::PhysAddr block, uint8_t command,
                       uint64_t dataAddress, uint32_t offset, uint32_t length) {
  // Seventeen bytes: address at 0 to 7, offset at 8, length at 12, status at 16.
  std::vector<uint8_t> bytes(17, 0);
  put(bytes, 0, dataAddress);
  put(bytes, 8, offset);
  put(bytes, 12, length);
  bytes[16] = 0xEE;  // the handler must overwrite it
  board.memory().write(block, bytes.data(), bytes.size());
  // Only the low 32 bits of block are sent, so it must lie below 4 GiB.
  send(command, static_cast<uint32_t>(block));
  return board.memory().readValue<uint8_t>(block + 16);
}

uint8_t FlashCommand(sim::Board& board, uint8_t command, uint64_t dataAddress, uint32_t offset,
                     uint32_t length) {
  return FlashCommandAt(board, kScratchBlock, command, dataAddress, offset, length);
}

uint8_t LoadPiece(sim::Board& board, uint64_t dataAddress, uint32_t offset, uint32_t length) {
  std::vector<uint8_t> bytes(17, 0);
  put(bytes, 0, dataAddress);
  put(bytes, 8, offset);
  put(bytes, 12, length);
  // Starts as a failure, since LoadCapsule takes any non-zero status as a refusal.
  bytes[16] = 1;
  board.memory().write(kScratchBlock, bytes.data(), bytes.size());
  send(0x1D, static_cast<uint32_t>(kScratchBlock), static_cast<uint32_t>(kScratchBlock >> 32));
  return board.memory().readValue<uint8_t>(kScratchBlock + 16);
}

bool LoadCapsule(sim::Board& board, std::span<const uint8_t> capsule) {
  for (size_t offset = 0; offset < capsule.size(); offset += 0x10000) {
    // A capsule of 0x18000 bytes goes as 0x10000 at offset 0, then 0x8000 at offset 0x10000. An
    // empty one sends nothing and returns true.
    const size_t length = std::min<size_t>(0x10000, capsule.size() - offset);
    board.memory().write(kScratchCapsule, capsule.data() + offset, length);
    if (LoadPiece(board, kScratchCapsule, static_cast<uint32_t>(offset),
                  static_cast<uint32_t>(length)) != 0) {
      return false;
    }
  }
  return true;
}

uint8_t Verify(sim::Board& board, uint8_t mode, uint32_t length, uint32_t version) {
  std::vector<uint8_t> bytes(256, 0);
  bytes[0] = mode;
  // The fields are packed: version takes bytes 1 to 4, length 21 to 24, and the result is read
  // from byte 29.
  put(bytes, 1, version);
  put(bytes, 21, length);
  bytes[29] = 0xEE;
  board.memory().write(kScratchBlock, bytes.data(), bytes.size());
  send(0x1F, static_cast<uint32_t>(kScratchBlock));
  return board.memory().readValue<uint8_t>(kScratchBlock + 29);
}

std::array<uint8_t, 2> Info(sim::Board& board) {
  std::vector<uint8_t> zeros(512, 0);
  // Clears earlier requests from the block, so an answer byte the handler leaves alone reads as 0.
  board.memory().write(kScratchBlock, zeros.data(), zeros.size());
  send(0x1E, static_cast<uint32_t>(kScratchBlock));
  return {board.memory().readValue<uint8_t>(kScratchBlock),
          board.memory().readValue<uint8_t>(kScratchBlock + 1)};
}

VariableAnswer VariableCall(sim::Board& board, uint8_t function, const std::string& guid,
                            const std::u16string& name, uint32_t attributes, uint32_t size,
                            std::span<const uint8_t> data) {
  constexpr sim::PhysAddr kRequest = kScratchBlock;
  // Request, descriptor and name sit 0x100 apart or more, and the 512-byte name ends at 0x400, so
  // none overlaps another.
  constexpr sim::PhysAddr kDescriptor = kScratchBlock + 0x100;
  constexpr sim::PhysAddr kName = kScratchBlock + 0x200;
  std::vector<uint8_t> request(128, 0);
  // The function goes in the second byte: set (3) gives 0x3EF. VariableAnswer::error() reads that
  // same byte after the call.
  put(request, 0, uint32_t{0xEF} | uint32_t{function} << 8);
  put(request, 4, static_cast<uint32_t>(kDescriptor));
  board.memory().write(kRequest, request.data(), request.size());
  std::vector<uint8_t> descriptor(128, 0);
  const auto parsed = sim::Guid::parse(guid);
  std::memcpy(descriptor.data(), parsed->bytes.data(), 16);
  put(descriptor, 16, static_cast<uint32_t>(kName));
  put(descriptor, 20, attributes);
  // The size is sent as given, not taken from data, so a test can claim a size that differs from
  // the bytes supplied.
  put(descriptor, 24, size);
  put(descriptor, 28, static_cast<uint32_t>(kScratchData));
  board.memory().write(kDescriptor, descriptor.data(), descriptor.size());
  std::vector<uint8_t> nameBytes(512, 0);
  // Writes each unit low byte first, so 'A' becomes 41 00. The buffer holds 256 units: longer
  // names are cut, and up to 255 units leave a zero terminator.
  for (size_t i = 0; i < name.size() && 2 * i + 1 < nameBytes.size(); ++i) {
    nameBytes[2 * i] = static_cast<uint8_t>(name[i]);
    nameBytes[2 * i + 1] = static_cast<uint8_t>(name[i] >> 8);
  }
  board.memory().write(kName, nameBytes.data(), nameBytes.size());
  if (!data.empty()) board.memory().write(kScratchData, data.data(), data.size());
  send(0xEF, 0, 0, static_cast<uint32_t>(kRequest));
  VariableAnswer answer;
  answer.command = board.memory().readValue<uint32_t>(kRequest);
  answer.failed = board.memory().readValue<uint32_t>(kRequest + 24);
  answer.attributes = board.memory().readValue<uint32_t>(kDescriptor + 20);
  answer.size = board.memory().readValue<uint32_t>(kDescriptor + 24);
  // The size comes back from board memory, so it is capped at the data buffer's 0x20000 bytes
  // before anything is allocated. Beyond that, or on failure, data stays empty while size still
  // shows what was reported.
  if (answer.failed == 0 && answer.size <= 0x20000) {
    answer.data.resize(answer.size);
    board.memory().read(kScratchData, answer.data.data(), answer.size);
  }
  return answer;
}

}  // namespace testing_support
