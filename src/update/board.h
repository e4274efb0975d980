// The board and firmware release this build belongs to: identity literals, the flash layout,
// the firmware's GUIDs and where the chipset decodes the flash.
#pragma once

#include <array>
#include <cstdint>

#include "platform/guid.h"
#include "platform/ports.h"

namespace update {

// What the checks compare the installed firmware with. The exported copies of these values are
// the host's to read (and overwrite); the checks never look at them.
inline constexpr char kProjectCode[] = "K3094";  // 5 bytes, no terminator in the block
inline constexpr char kModelName[] = "TALON-Z770Q-B-NETX";
inline constexpr char kBrand[] = "ZORV";
inline constexpr uint8_t kCompatibilityLimit = 8;
inline constexpr uint32_t kReleaseVersion = 10 * 100 + 65;

inline constexpr uint32_t kImageSize = 0x2000000;  // the 32 MiB flash image
inline constexpr uint32_t kCapsuleHeaderSize = 0x1000;
inline constexpr uint32_t kCapsuleSize = kCapsuleHeaderSize + kImageSize;

// The capsule file's header: the UEFI capsule header and the image offset behind it.
namespace CapsuleHeader {
inline constexpr uint32_t kGuid = 0;  // 16 bytes
inline constexpr uint32_t kHeaderSize = 16;
inline constexpr uint32_t kFlags = 20;  // not examined
inline constexpr uint32_t kImageSize = 24;
inline constexpr uint32_t kImageOffset = 28;  // 16-bit, from the capsule start
}  // namespace CapsuleHeader

struct FlashRegion {
  const char* name;
  uint32_t offset;
  uint32_t size;
};

inline constexpr std::array<FlashRegion, 14> kFlashLayout{{
    {"AmdSpiArmorArea", 0x0000000, 0x10000},
    {"ZorvRomReserved", 0x0010000, 0x10000},
    {"FchFirmwareHeader", 0x0020000, 0x1000},
    {"PspNvram", 0x0021000, 0x60000},
    {"PspData", 0x0081000, 0xF7F000},
    {"FV_MAIN", 0x1000000, 0xB50000},
    {"FV_BIOS_RECOVERY_PATH", 0x1B50000, 0x10000},
    {"FV_EVENT_LOG", 0x1B60000, 0x10000},
    {"FV_BACKUP", 0x1B70000, 0x10000},
    {"FV_US_MAIN", 0x1B80000, 0x40000},
    {"NVRAM_BACKUP", 0x1BC0000, 0x20000},
    {"NVRAM", 0x1BE0000, 0x20000},
    {"SECOND_FV_BB_AMD_FEATURE_FV", 0x1C00000, 0x200000},
    {"FV_BB_AMD_FEATURE_FV", 0x1E00000, 0x200000},
}};

// Exact, case-sensitive lookup; null when the table has no such region.
constexpr const FlashRegion* findRegion(const char* name) {
  for (const FlashRegion& region : kFlashLayout) {
    uint32_t i = 0;
    while (region.name[i] != '\0' && region.name[i] == name[i]) ++i;
    if (region.name[i] == name[i]) return &region;
  }
  return nullptr;
}

// The regions the checks and the update sequence name, each once. A name missing from the
// layout fails the build (a null region cannot be dereferenced in a constant expression).
namespace Region {
inline constexpr const FlashRegion& ZorvRomReserved = *findRegion("ZorvRomReserved");
inline constexpr const FlashRegion& FchFirmwareHeader = *findRegion("FchFirmwareHeader");
inline constexpr const FlashRegion& PspData = *findRegion("PspData");
inline constexpr const FlashRegion& FV_MAIN = *findRegion("FV_MAIN");
inline constexpr const FlashRegion& FV_BACKUP = *findRegion("FV_BACKUP");
inline constexpr const FlashRegion& FV_US_MAIN = *findRegion("FV_US_MAIN");
inline constexpr const FlashRegion& NVRAM_BACKUP = *findRegion("NVRAM_BACKUP");
inline constexpr const FlashRegion& NVRAM = *findRegion("NVRAM");
inline constexpr const FlashRegion& SECOND_FV_BB_AMD_FEATURE_FV =
    *findRegion("SECOND_FV_BB_AMD_FEATURE_FV");
inline constexpr const FlashRegion& FV_BB_AMD_FEATURE_FV = *findRegion("FV_BB_AMD_FEATURE_FV");
}  // namespace Region

// The update sequence and the layout check also name FV_BB and RomReserved, which other boards
// of the family have; on this one they are skipped.
static_assert(findRegion("FV_BB") == nullptr && findRegion("RomReserved") == nullptr);

// The small block of board records inside FV_BACKUP whose "SICF" record alone comes from the
// new image.
inline constexpr uint32_t kSicfBlockOffset = 0x1B74000;
inline constexpr uint32_t kSicfBlockSize = 0x4000;

// Firmware-volume header fields.
inline constexpr uint32_t kFvSignatureOffset = 40;
inline constexpr uint32_t kFvHeaderLengthOffset = 48;
inline constexpr uint32_t kFvExtHeaderOffsetOffset = 52;
inline constexpr uint32_t kFvExtHeaderSizeOffset = 16;  // within the extended header
inline constexpr std::array<uint8_t, 4> kFvSignature{'_', 'F', 'V', 'H'};

using platform::Guid;

// 4A3CA68B-7723-48FB-803D-578CC1FEC44D
inline constexpr Guid kCapsuleGuid =
    platform::MakeGuid(0x4A3CA68B, 0x7723, 0x48FB, 0x803D578CC1FEC44Dull);
// 4CC14F19-C626-4AB6-9DEA-CA6C01FD10CD: the firmware file holding "$BOOTEFI$".
inline constexpr Guid kIdBlockLocator =
    platform::MakeGuid(0x4CC14F19, 0xC626, 0x4AB6, 0x9DEACA6C01FD10CDull);
// "Setup" and "ImageRollbackSetting".
inline constexpr const Guid& kSetupGuid = platform::kSetupVendorGuid;
// "BiosUpdateFlag".
inline constexpr const Guid& kUpdateFlagGuid = platform::kCpuTempVendorGuid;
// 4AA487E8-599C-4445-A8B8-1BA1F0AAB43F: "MbSwVar".
inline constexpr Guid kMbSwVarGuid =
    platform::MakeGuid(0x4AA487E8, 0x599C, 0x4445, 0xA8B81BA1F0AAB43Full);

// Variables, their sizes and the bytes the library looks at.
inline constexpr char16_t kSetupName[] = u"Setup";
inline constexpr uint32_t kSetupSize = 338;
inline constexpr uint32_t kSetupPreCheckByte = 219;
inline constexpr uint32_t kSetupRollbackByte = 296;
inline constexpr char16_t kRollbackSettingName[] = u"ImageRollbackSetting";
inline constexpr char16_t kUpdateFlagName[] = u"BiosUpdateFlag";
inline constexpr char16_t kMbSwVarName[] = u"MbSwVar";
inline constexpr uint32_t kVariableAttributes = 7;  // non-volatile, boot service, run time

// A write pass erases the blocks that hold the board's own records ("BSA_" data, the SICF
// block's other records) before it writes them back. So that a power cut in between loses
// nothing, the records are kept in a variable (the update tool's vendor GUID, that of
// "MbSwVar") from before the first flash command until the pass has ended; a pass that finds
// the variable takes the records from it instead of from the flash. Layout: "KEEP", flags
// (bit 0 the SICF block, bit 1 the BSA_ data), the BSA_ data length, the 0x4000-byte SICF
// block, the BSA_ data.
inline constexpr char16_t kKeepName[] = u"ZorvFlashKeep";
inline constexpr uint32_t kKeepMagic = 0x5045454B;  // "KEEP"
inline constexpr uint32_t kKeepHasSicf = 1;
inline constexpr uint32_t kKeepHasBsa = 2;
inline constexpr uint32_t kKeepHeaderSize = 12;
inline constexpr uint32_t kKeepBsaOffset = kKeepHeaderSize + 0x4000;
inline constexpr uint32_t kKeepMaxBsa = 0x4000;  // a longer BSA_ record is not kept
inline constexpr uint32_t kKeepSize = kKeepBsaOffset + kKeepMaxBsa;

// Where the chipset shows the flash. The 16 MiB window below 4 GiB shows one half of the
// 32 MiB flash at a time, the half chosen by the FCH SPI controller's ROM page register;
// the window at 0xFD00000000 shows the whole flash but is out of a 32-bit driver's reach.
inline constexpr uint64_t kIdentityWindow = 0xFF000000;
inline constexpr uint32_t kIdentityWindowSize = 0x1000000;
inline constexpr uint64_t kFullImageWindow = 0xFD00000000;
inline constexpr uint64_t kSpiControllerBase = 0xFEC10000;
inline constexpr uint32_t kSpiControllerSize = 0x100;
inline constexpr uint32_t kSpiRomPage = 0x5C;   // 8-bit: flash page shown at 0xFF000000
inline constexpr uint8_t kSpiRomPageReset = 1;  // image offsets 0x1000000-0x1FFFFFF
inline constexpr uint32_t kSpiPageSize = 0x1000000;

// Ports: the POST-code display and the flash debug port. The CMOS ports and the software-SMI
// port are the platform's (platform/ports.h).
inline constexpr uint16_t kPostPort = 0x80;
inline constexpr uint16_t kFlashDebugPort = 0xE0;
inline constexpr uint8_t kCmosFlashMarker = 0x6D;  // holds kFlashInProgress while writing
inline constexpr uint8_t kFlashInProgress = 0x5A;
inline constexpr uint8_t kCmosFlashDisable = 0x78;

}  // namespace update
