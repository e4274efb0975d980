/*
 * Carries out the flash commands the host sends by SMI, with parameters taken from a command block
 * in RAM. The smi functions find the FlashService and call handle(), which reads the block, lets
 * run() check and execute, writes the status back and records the command. enabled_ persists
 * between commands: clear, erase and write are refused until an enable, and a disable closes them
 * again.
 */
#include "sim/firmware/flash_service.h"

#include <cstring>

#include "sim/firmware/smi_handlers.h"

namespace sim {

// The pointer leads straight into the region's storage, so a write through it changes board
// memory.
uint8_t* requestMemory(Board& board, PhysAddr address, uint64_t size) {
  const Region* region = board.memory().regionFor(address, size);
  if (region == nullptr || !region->owned || region->observer != nullptr) return nullptr;
  return region->data + (address - region->base);
}

FlashService::FlashService(Board& board, SpiFlash& flash) : board_(board), flash_(flash) {}

void FlashService::handle(uint8_t command) {
  const PhysAddr blockAddress = board_.smiRegisters().word[1];
  uint8_t* block = requestMemory(board_, blockAddress, kCommandBlockSize);
  uint64_t dataAddress = 0;
  uint32_t offset = 0;
  uint32_t length = 0;
  FlashStatus status = FlashStatus::kBadBuffer;
  if (block != nullptr) {
    std::memcpy(&dataAddress, block, 8);
    std::memcpy(&offset, block + 8, 4);
    std::memcpy(&length, block + 12, 4);
    status = run(command, dataAddress, offset, length);
    block[16] = static_cast<uint8_t>(status);
  } else if (command == flash_command::kEnable || command == flash_command::kDisable) {
    // These two need nothing from the block; there is just nowhere to answer.
    status = run(command, 0, 0, 0);
  }
  // Refused commands are recorded too, so they count toward the power cut. Without a block, offset
  // and length are recorded as 0.
  history_.push_back({command, offset, length, status});
  if (powerCutAfter_ != 0 && history_.size() >= powerCutAfter_) board_.powerOff();
}

FlashStatus FlashService::run(uint8_t command, uint64_t dataAddress, uint32_t offset,
                              uint32_t length) {
  switch (command) {
    case flash_command::kEnable:
      enabled_ = true;
      return FlashStatus::kDone;
    case flash_command::kDisable:
      enabled_ = false;
      return FlashStatus::kDone;
    default:
      break;
  }
  if (!enabled_) return FlashStatus::kNotEnabled;
  // Clear works on a fixed span, so it comes before the range check and ignores offset and length.
  if (command == flash_command::kClearNvram) {
    static constexpr char kKey[8] = "ClearNV";
    const uint8_t* key = requestMemory(board_, dataAddress, sizeof kKey);
    if (key == nullptr) return FlashStatus::kBadBuffer;
    // Eight bytes are compared: the seven letters and the string's terminating zero.
    if (std::memcmp(key, kKey, sizeof kKey) != 0) return FlashStatus::kBadKey;
    flash_.erase(kNvramOffset, kNvramSize);
    flash_.noteCommand();
    return FlashStatus::kDone;
  }
  // Subtracting instead of adding avoids a wrap: offset 0xFFFFF000 plus length 0x2000 would be
  // 0x1000 in 32 bits. offset is bounded first so that the subtraction cannot go below zero.
  if (length == 0 || length > kMaxLength || offset > kFlashSize || length > kFlashSize - offset) {
    return FlashStatus::kBadRange;
  }
  if (command == flash_command::kErase) {
    if (offset % kFlashBlockSize != 0 || length % kFlashBlockSize != 0) {
      return FlashStatus::kBadAlignment;
    }
    flash_.erase(offset, length);
    flash_.noteCommand();
    return FlashStatus::kDone;
  }
  // Write.
  const uint8_t* data = requestMemory(board_, dataAddress, length);
  if (data == nullptr) return FlashStatus::kBadBuffer;
  flash_.program(offset, {data, length});
  flash_.noteCommand();
  return FlashStatus::kDone;
}

namespace smi {

namespace {
void flashCommand(Board& board, uint8_t command) {
  if (FlashService* service = board.find<FlashService>()) service->handle(command);
}
}  // namespace

void flashEnable(Board& board) {
  flashCommand(board, flash_command::kEnable);
}
void flashClearNvram(Board& board) {
  flashCommand(board, flash_command::kClearNvram);
}
void flashErase(Board& board) {
  flashCommand(board, flash_command::kErase);
}
void flashWrite(Board& board) {
  flashCommand(board, flash_command::kWrite);
}
void flashDisable(Board& board) {
  flashCommand(board, flash_command::kDisable);
}

}  // namespace smi

}  // namespace sim
