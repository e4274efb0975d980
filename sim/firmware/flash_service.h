// The firmware's flash service on port 0xB2: 0x20 enable, 0x21 clear NVRAM, 0x22 erase,
// 0x23 write, 0x24 disable. Register word 1 holds the physical address of a 17-byte command
// block: 64-bit data address, 32-bit flash offset, 32-bit length, status byte (answer).
#pragma once

#include <cstdint>
#include <vector>

#include "sim/core/board.h"
#include "sim/devices/spi_flash.h"

namespace sim {

// Host memory the firmware will read or write for a request: the span must lie in one RAM
// region (not a device's registers, not a flash window). Null otherwise.
uint8_t* requestMemory(Board& board, PhysAddr address, uint64_t size);

namespace flash_command {
inline constexpr uint8_t kEnable = 0x20;
inline constexpr uint8_t kClearNvram = 0x21;
inline constexpr uint8_t kErase = 0x22;
inline constexpr uint8_t kWrite = 0x23;
inline constexpr uint8_t kDisable = 0x24;
}  // namespace flash_command

// The status byte at offset 16 of the command block after a command.
enum class FlashStatus : uint8_t {
  kDone = 0,
  kNotEnabled = 1,    // erase, write or clear without a preceding enable
  kBadRange = 2,      // offset or length outside the flash, or beyond the data buffer
  kBadAlignment = 3,  // erase span not 4 KiB-aligned
  kBadBuffer = 4,     // the data buffer is not in memory
  kBadKey = 5,        // clear NVRAM without "ClearNV" in the data buffer
};

class FlashService : public Component {
 public:
  static constexpr uint32_t kCommandBlockSize = 17;
  static constexpr uint32_t kMaxLength = 0x20000;  // the data buffer
  // What clear NVRAM erases: both NVRAM regions (NVRAM_BACKUP and NVRAM), in one span.
  static constexpr uint32_t kNvramOffset = 0x1BC0000;
  static constexpr uint32_t kNvramSize = 0x40000;

  FlashService(Board& board, SpiFlash& flash);

  // One flash SMI; the command byte written to port 0xB2.
  void handle(uint8_t command);

  bool enabled() const { return enabled_; }
  // Power is cut right after the k-th flash command (1-based); 0: never.
  void setPowerCutAfter(uint64_t k) { powerCutAfter_ = k; }

  struct Record {
    uint8_t command;
    uint32_t offset;
    uint32_t length;
    FlashStatus status;
  };
  // Every command received this run, in order.
  const std::vector<Record>& history() const { return history_; }

 private:
  FlashStatus run(uint8_t command, uint64_t dataAddress, uint32_t offset, uint32_t length);

  Board& board_;
  SpiFlash& flash_;
  bool enabled_ = false;
  uint64_t powerCutAfter_ = 0;
  std::vector<Record> history_;
};

}  // namespace sim
