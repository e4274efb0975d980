// The update library's process-wide state and the steps behind its exports. The deliverable
// owns one instance bound to its exported data; tests build fresh ones over a fresh board.
#pragma once

#include <array>
#include <cstdint>

#include "platform/acpi.h"
#include "platform/tarmo.h"
#include "update/board.h"
#include "update/channels.h"
#include "update/installed_image.h"
#include "update/interface.h"
#include "update/physical.h"

namespace update {

// The exported data the library itself touches: it reads the caller id and writes the block
// count and the message.
struct HostData {
  const volatile uint32_t* callerId;
  volatile uint32_t* blockCount;
  char* message;
};

// Room for a variable re-read at the size the firmware asked for; the service's data buffer
// can hand over no more.
struct VariableScratch {
  std::array<uint8_t, kVariableDataSize> bytes;
};

// The 157 bytes from "$BOOTEFI$" on, copied out of the installed firmware.
struct FirmwareIdBlock {
  static constexpr uint32_t kSize = 157;
  static constexpr uint32_t kCompatibility = 11;
  static constexpr uint32_t kMajor = 12;
  static constexpr uint32_t kMinor = 13;
  static constexpr uint32_t kModel = 14;
  static constexpr uint32_t kBrand = 74;
  static constexpr uint32_t kProject = 106;
  std::array<uint8_t, kSize> bytes;
};

inline constexpr uint32_t kFlashDataSize = 0x20000;

// The board records a write pass keeps in the "ZorvFlashKeep" variable (see board.h).
struct KeptRecords {
  std::array<uint8_t, kKeepSize> bytes;
  bool active;  // the variable holds them and must go when the pass has ended
  bool sicf;
  bool bsa;
  uint32_t bsaLength;
};

// FlashCommandBlock, 17 bytes of physical memory.
namespace CommandBlock {
inline constexpr uint32_t kDataAddress = 0;  // 64-bit, high half 0
inline constexpr uint32_t kOffset = 8;
inline constexpr uint32_t kLength = 12;
inline constexpr uint32_t kStatus = 16;  // the handler's; not read
}  // namespace CommandBlock
inline constexpr uint32_t kCommandBlockSize = 17;
inline constexpr uint32_t kBlockSize = 4096;
inline constexpr uint32_t kBlockRetries = 20;

inline constexpr uint8_t kFlashEnable = 0x20;
inline constexpr uint8_t kFlashClearNvram = 0x21;
inline constexpr uint8_t kFlashErase = 0x22;
inline constexpr uint8_t kFlashWrite = 0x23;
inline constexpr uint8_t kFlashDisable = 0x24;

constexpr uint32_t blocksOf(uint32_t size) {
  return size / kBlockSize + (size % kBlockSize != 0 ? 1 : 0);
}

// Bytes at the start of a volume's first chunk that the read-back leaves out: the header and
// its extended header, when the chunk holds a firmware-volume header. The lengths come from
// the image, so the result never exceeds the chunk.
uint32_t fvHeaderSkip(const uint8_t* chunk, uint32_t length);

class UpdateLibrary {
 public:
  constexpr UpdateLibrary(HostData host, VariableScratch* scratch)
      : host_(host), scratch_(scratch) {}
  UpdateLibrary(const UpdateLibrary&) = delete;
  UpdateLibrary& operator=(const UpdateLibrary&) = delete;

  // The exports.
  uint32_t updateBiosFirmware(uint8_t* capsule, uintptr_t callback, uint32_t options);
  uint32_t checkBiosImage(uint8_t* capsule, uintptr_t callback, uint32_t options);
  uint32_t getBiosImage(uint8_t* buffer, uint32_t* size);
  uint32_t platformPreCheck(uint32_t kind, uint32_t* result);

  // Board and capsule checks.
  uint32_t findFirmwareIdBlock(FirmwareIdBlock* block);
  static uint32_t checkBoardIdentity(const FirmwareIdBlock& block, uint32_t options);
  uint32_t checkRollback(const FirmwareIdBlock& block);
  uint32_t checkInstalledLayout();
  uint32_t validateCapsule(uint8_t* capsule);

  // Flash access.
  uint32_t openFlashAccess();
  void closeFlashAccess();
  void flashEnable();
  void flashClearNvram();
  void flashErase(uint32_t offset, uint32_t length);
  void flashWrite(uint32_t offset, uint32_t length, const uint8_t* data);
  void flashDisable();
  void reportProgress();
  static void postCode(uint8_t code);
  static void cmosWrite(uint8_t index, uint8_t value);

  // The write phase.
  uint32_t writePhase();
  void writeRegion(const char* name);
  void writeBlocks(uint32_t offset, const uint8_t* data, uint32_t length);
  void countDownUnchanged(uint32_t size);
  void carryOverBsa();
  // True when the block was merged (and so must be written).
  bool mergeSicf();
  void markMbSwVar();
  // Before the first flash command of a write pass (which has cleared kept()): the records an
  // interrupted pass kept, or those of the installed image, kept now. Dropped once it has ended.
  void keepBoardRecords(bool sicf, bool bsa);
  void dropKeptRecords();
  const KeptRecords& kept() const { return kept_; }

  // State, for the steps above and for tests.
  void setCall(uintptr_t callback, uint32_t options) {
    callback_ = callback;
    options_ = options;
  }
  void setImage(uint8_t* image) { image_ = image; }
  uint32_t options() const { return options_; }
  uint8_t* image() const { return image_; }
  platform::AcpiDiscovery& acpi() { return acpi_; }
  SecureFlashChannel& secureFlash() { return secureFlash_; }
  VariableChannel& variables() { return variables_; }
  InstalledImage& installed() { return installed_; }
  const tarmo::FlashProgressRecord& progress() const { return progress_; }
  uint32_t blockCount() const { return *host_.blockCount; }
  void setBlockCount(uint32_t value) { *host_.blockCount = value; }

 private:
  bool counting() const { return (options_ & UpdateOption::VALIDATE_ONLY) != 0; }
  void message(const char* text) { writeMessage(host_.message, text); }
  void sendFlashCommand(uint8_t code);
  void fillCommandBlock(uint32_t offset, uint32_t length);
  // One byte of a variable at the size asked, re-read once at the size the firmware reports.
  bool readVariableByte(const char16_t* name, uint32_t size, uint32_t index, uint8_t* value);
  void writeUpdateFlag(uint32_t options);
  // The data of the installed FV_US_MAIN's first "BSA_" record, or null.
  const uint8_t* installedBsa(uint32_t* length);

  HostData host_;
  VariableScratch* scratch_;
  platform::AcpiDiscovery acpi_{platform::kNativeRootTable};
  SecureFlashChannel secureFlash_;
  VariableChannel variables_;
  InstalledImage installed_;
  FirmwareBuffer flashData_;
  FirmwareBuffer commandBlock_;
  tarmo::FlashProgressRecord progress_{};
  KeptRecords kept_{};
  uint32_t options_ = 0;
  uintptr_t callback_ = 0;
  uint8_t* image_ = nullptr;
  uint16_t commandPort_ = 0;
};

}  // namespace update
