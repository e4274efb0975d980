// Requests to the simulated firmware's flash, secure-flash and variable services, placed in
// board memory and sent through the stand-in driver's SetPortValReg, as a host of the services
// sends them. Plus the small bits of capsule handling the tests share.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/core/board.h"

namespace testing_support {

// Scratch buffers in the built-in board's system memory, away from the allocation pool's start.
inline constexpr sim::PhysAddr kScratchBlock = 0x13000000;    // command block / requests
inline constexpr sim::PhysAddr kScratchData = 0x13100000;     // data buffers (up to 0x20000)
inline constexpr sim::PhysAddr kScratchCapsule = 0x13200000;  // load-data pieces

// Flash command with a FlashCommandBlock at kScratchBlock; returns the status byte.
uint8_t FlashCommand(sim::Board& board, uint8_t command, uint64_t dataAddress, uint32_t offset,
                     uint32_t length);
uint8_t FlashCommandAt(sim::Board& board, sim::PhysAddr block, uint8_t command,
                       uint64_t dataAddress, uint32_t offset, uint32_t length);

// One SecureLoadRequest at kScratchBlock; returns the status byte.
uint8_t LoadPiece(sim::Board& board, uint64_t dataAddress, uint32_t offset, uint32_t length);
// The whole capsule in 64 KiB pieces through kScratchCapsule; false at the first refused piece.
bool LoadCapsule(sim::Board& board, std::span<const uint8_t> capsule);
// A SecureVerifyRequest; returns the result byte.
uint8_t Verify(sim::Board& board, uint8_t mode, uint32_t length, uint32_t version = 7);
// Info request; returns the first two answer bytes.
std::array<uint8_t, 2> Info(sim::Board& board);

struct VariableAnswer {
  uint32_t command = 0;  // the command word after the call
  uint32_t failed = 0;   // the word at offset 24
  uint32_t size = 0;     // descriptor's data size after the call
  uint32_t attributes = 0;
  std::vector<uint8_t> data;  // `size` bytes of the data buffer when the call succeeded
  uint8_t error() const { return static_cast<uint8_t>(command >> 8); }
};
// get (1) or set (3) with the request, descriptor, name and data in scratch memory.
VariableAnswer VariableCall(sim::Board& board, uint8_t function, const std::string& guid,
                            const std::u16string& name, uint32_t attributes, uint32_t size,
                            std::span<const uint8_t> data = {});

}  // namespace testing_support
