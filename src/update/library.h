// The update library's process-wide state and the exports' top level. The deliverable owns one
// instance bound to its exported data; tests build fresh ones over a fresh board.
//
// What the exports run lives with its concern: the checks (checks.h), flash access and its
// commands (flash_access.h), the two passes' sinks (flash_sink.h), the write phase's order
// (sequence.h), the records carried over (board_records.h), the firmware channels
// (channels.h).
#pragma once

#include <cstdint>

#include "platform/acpi.h"
#include "update/board_records.h"
#include "update/channels.h"
#include "update/checks.h"
#include "update/fingerprint.h"
#include "update/flash_access.h"
#include "update/flash_sink.h"
#include "update/interface.h"

namespace update {

// The exported data the library itself touches: it reads the caller id and writes the block
// count and the message.
struct HostData {
  const volatile uint32_t* callerId;
  volatile uint32_t* blockCount;
  char* message;
};

class UpdateLibrary {
 public:
  constexpr UpdateLibrary(HostData host, VariableScratch* scratch)
      : host_(host), scratch_(scratch), flash_(host.blockCount) {}
  UpdateLibrary(const UpdateLibrary&) = delete;
  UpdateLibrary& operator=(const UpdateLibrary&) = delete;

  // The exports.
  uint32_t updateBiosFirmware(uint8_t* capsule, uintptr_t callback, uint32_t options);
  uint32_t checkBiosImage(uint8_t* capsule, uintptr_t callback, uint32_t options);
  uint32_t getBiosImage(uint8_t* buffer, uint32_t* size);
  uint32_t platformPreCheck(uint32_t kind, uint32_t* result);

  // open_flash_access and close_flash_access: the message says "Driver shell error." until a
  // later step replaces it.
  uint32_t openFlashAccess();
  void closeFlashAccess();
  // The capsule's fingerprint; on the way, the image's blocks equal to the installed flash.
  uint64_t fingerprintAndCompare(const uint8_t* capsule, const uint8_t* image);

  // The sinks of the two passes, over this library's state.
  BlockCounter validationPass() {
    return BlockCounter(host_.blockCount, flash_.installed(), records_, variables_, acpi_,
                        interrupted_);
  }
  FlashWriter writePass() {
    return FlashWriter(flash_, host_.blockCount, records_, variables_, acpi_, interrupted_);
  }

  // State, for the steps and for tests.
  platform::AcpiDiscovery& acpi() { return acpi_; }
  SecureFlashChannel& secureFlash() { return secureFlash_; }
  VariableChannel& variables() { return variables_; }
  VariableScratch& scratch() { return *scratch_; }
  FlashAccess& flash() { return flash_; }
  InstalledImage& installed() { return flash_.installed(); }
  BoardRecords& records() { return records_; }
  char* message() { return host_.message; }

 private:
  // The write phase through the sink the options choose, once.
  uint32_t runWritePhase(uint8_t* image, uint32_t options);
  // "BiosUpdateFlag" for callers of kind 2 and 3 that write.
  void writeUpdateFlag(uint32_t options);
  // The identity block the checks judge: the installed one, or, when it is gone and an update
  // was interrupted, the capsule's own (recovering is then true).
  uint32_t identityForUpdate(const uint8_t* capsule, FirmwareIdBlock* block, bool* recovering);
  // Whether the flash-in-progress marker was up when the current call began.
  bool interrupted_ = false;

  HostData host_;
  VariableScratch* scratch_;
  platform::AcpiDiscovery acpi_{platform::kNativeRootTable};
  SecureFlashChannel secureFlash_;
  VariableChannel variables_;
  FlashAccess flash_;
  BoardRecords records_;
  // The capsule buffer the last successful validation pass loaded into the firmware, as it
  // came (before the SICF merge) and as the pass left it: a write pass writes only one of them.
  bool validated_ = false;
  uint64_t validatedAsLoaded_ = 0;
  uint64_t validatedAsLeft_ = 0;
};

}  // namespace update
