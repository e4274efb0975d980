// Flash access: the installed-image window, the firmware's five flash commands with their
// command block and data buffer, and the progress record the host's callback receives with each.
#pragma once

#include <array>
#include <cstdint>

#include "platform/acpi.h"
#include "platform/tarmo.h"
#include "update/board.h"
#include "update/channels.h"
#include "update/installed_image.h"
#include "update/physical.h"

namespace update {

inline constexpr uint32_t kFlashDataSize = 0x20000;

// The 4 KiB blocks of the image found equal to the installed flash, or differing from it, while
// the capsule was read for its fingerprint, so that the write pass need not read them a second
// time. A block is forgotten as soon as a command or the pass touches the flash or the image
// there.
class EqualBlocks {
 public:
  static constexpr uint32_t kBlock = 0x1000;

  void mark(uint32_t offset) { set(equal_, offset); }
  bool holds(uint32_t offset) const { return test(equal_, offset); }
  void markDiffering(uint32_t offset) { set(differing_, offset); }
  bool differs(uint32_t offset) const { return test(differing_, offset); }
  void forget(uint32_t offset, uint32_t length);
  void forgetAll() {
    equal_ = {};
    differing_ = {};
  }

 private:
  static constexpr uint32_t kBlocks = kImageSize / kBlock;
  using Bits = std::array<uint64_t, kBlocks / 64>;
  static constexpr uint32_t index(uint32_t offset) { return offset / kBlock; }
  static void set(Bits& bits, uint32_t offset) {
    if (offset % kBlock != 0 || index(offset) >= kBlocks) return;
    bits[index(offset) / 64] |= uint64_t{1} << (index(offset) % 64);
  }
  static bool test(const Bits& bits, uint32_t offset) {
    return offset % kBlock == 0 && index(offset) < kBlocks &&
           (bits[index(offset) / 64] >> (index(offset) % 64) & 1) != 0;
  }
  Bits equal_{};
  Bits differing_{};
};

// FlashCommandBlock, 17 bytes of physical memory.
namespace CommandBlock {
inline constexpr uint32_t kDataAddress = 0;  // 64-bit, high half 0
inline constexpr uint32_t kOffset = 8;
inline constexpr uint32_t kLength = 12;
inline constexpr uint32_t kStatus = 16;  // the handler's; not read
}  // namespace CommandBlock
inline constexpr uint32_t kCommandBlockSize = 17;

inline constexpr uint8_t kFlashEnable = 0x20;
inline constexpr uint8_t kFlashClearNvram = 0x21;
inline constexpr uint8_t kFlashErase = 0x22;
inline constexpr uint8_t kFlashWrite = 0x23;
inline constexpr uint8_t kFlashDisable = 0x24;

class FlashAccess {
 public:
  // The write command counts the host's block counter down.
  explicit constexpr FlashAccess(volatile uint32_t* blockCount) : blockCount_(blockCount) {}
  FlashAccess(const FlashAccess&) = delete;
  FlashAccess& operator=(const FlashAccess&) = delete;

  // The window, the secure-flash channel (which stays open for the process) and the command
  // buffers, published or the library's own. KVUP_DRIVER_ERROR when any of them fails; what was
  // opened is then released again, except the secure-flash channel.
  uint32_t open(platform::AcpiDiscovery& acpi, SecureFlashChannel& secureFlash);
  void close();

  InstalledImage& installed() { return installed_; }
  EqualBlocks& equalBlocks() { return equal_; }

  // The host's callback value of the current call; 0 reports nothing.
  void setCallback(uintptr_t callback) { callback_ = callback; }
  const tarmo::FlashProgressRecord& progress() const { return progress_; }
  void reportProgress();

  // The commands as a write pass sends them. The data of a write travels in the one buffer, so
  // a write longer than it is dropped.
  void enable();
  void clearNvram();
  void erase(uint32_t offset, uint32_t length);
  // next: the bytes the pass writes after these, fetched on the way (nextLength of them).
  void write(uint32_t offset, uint32_t length, const uint8_t* data, const uint8_t* next = nullptr,
             uint32_t nextLength = 0);
  void disable();

 private:
  void send(uint8_t code);
  void fillCommandBlock(uint32_t offset, uint32_t length);

  volatile uint32_t* blockCount_;
  InstalledImage installed_;
  EqualBlocks equal_;
  FirmwareBuffer flashData_;
  FirmwareBuffer commandBlock_;
  tarmo::FlashProgressRecord progress_{};
  uintptr_t callback_ = 0;
  uint16_t commandPort_ = 0;
};

// The board's POST-code display.
void PostCode(uint8_t code);
// A byte of the lower CMOS bank.
void CmosWrite(uint8_t index, uint8_t value);
uint8_t CmosRead(uint8_t index);

}  // namespace update
