// The checks before the write phase (the installed firmware's identity block, the board, the
// downgrade rule, the installed layout, the capsule) and the platform pre-check. A check that
// refuses leaves its text in message, as the exports report it.
#pragma once

#include <array>
#include <cstdint>

#include "platform/acpi.h"
#include "update/channels.h"
#include "update/installed_image.h"

namespace update {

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

// Room for a variable re-read at the size the firmware asked for; the service's data buffer
// can hand over no more.
struct VariableScratch {
  std::array<uint8_t, kVariableDataSize> bytes;
};

// Through the identity window, mapped only for the search.
uint32_t FindFirmwareIdBlock(FirmwareIdBlock* block);
// The same search over the part of the capsule's image that the identity window would show,
// once the capsule's header is sound. False when the capsule has no such block.
bool FindCapsuleIdBlock(const uint8_t* capsule, FirmwareIdBlock* block);
// The flash-in-progress marker in CMOS: an update pass was interrupted.
bool UpdateWasInterrupted();
uint32_t CheckBoardIdentity(const FirmwareIdBlock& block, uint32_t options);
// Refuses a downgrade when the rollback setting is 2 (also when it cannot be read) and the
// installed release is newer, or when the variable channel does not open.
uint32_t CheckRollback(const FirmwareIdBlock& block, VariableChannel& variables,
                       platform::AcpiDiscovery& acpi, VariableScratch& scratch, char* message);
// The volume signatures of the installed regions the layout check names (lomvari64), but for
// those the pass writes whole: by its options, or FV_US_MAIN that a cut pass left unsigned
// (interrupted: the marker was up).
uint32_t CheckInstalledLayout(InstalledImage& installed, uint32_t options, bool interrupted);
// The capsule's header, then its load into firmware memory (validation pass) and the firmware's
// verification (update pass, and any FULL_VERIFY). On success *image is where the capsule's
// image starts. The reader, when given, takes the capsule's fingerprint on the load's way.
uint32_t ValidateCapsule(uint8_t* capsule, uint32_t options, SecureFlashChannel& secureFlash,
                         char* message, uint8_t** image, FingerprintReader* loaded = nullptr);
// KVUP_platform_specific_update_pre_check.
uint32_t PlatformPreCheck(uint32_t kind, uint32_t* result, VariableChannel& variables,
                          platform::AcpiDiscovery& acpi, VariableScratch& scratch);

}  // namespace update
