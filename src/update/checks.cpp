#include "update/checks.h"

#include "update/board.h"
#include "update/bytes.h"
#include "update/flash_access.h"
#include "update/interface.h"
#include "update/physical.h"

namespace update {

namespace {

constexpr uint8_t kBootEfi[9] = {'$', 'B', 'O', 'O', 'T', 'E', 'F', 'I', '$'};

// FV_BB is checked too where a board has it; this one does not.
constexpr const FlashRegion* kLayoutChecked[] = {&Region::NVRAM, &Region::FV_US_MAIN,
                                                 &Region::FV_MAIN, &Region::FV_BB_AMD_FEATURE_FV};

// Equality including the terminator, so a longer text differs.
bool sameText(const uint8_t* text, const char* literal) {
  uint32_t i = 0;
  for (; literal[i] != '\0'; ++i) {
    if (text[i] != static_cast<uint8_t>(literal[i])) return false;
  }
  return text[i] == 0;
}

// One byte of a variable at the size asked, re-read once at the size the firmware reports.
bool readVariableByte(VariableChannel& variables, VariableScratch& scratch, const char16_t* name,
                      uint32_t size, uint32_t index, uint8_t* value) {
  uint8_t* data = scratch.bytes.data();
  uint32_t room = size;
  uint64_t status = variables.getVariable(name, &kSetupGuid, nullptr, &room, data);
  if (status == EFI_BUFFER_TOO_SMALL) {
    if (room > scratch.bytes.size()) return false;
    size = room;
    status = variables.getVariable(name, &kSetupGuid, nullptr, &room, data);
  }
  if (efiError(status)) return false;
  // Only bytes the firmware delivered count.
  const uint32_t delivered = room < size ? room : size;
  if (index >= delivered) return false;
  *value = data[index];
  return true;
}

// The identity window's search: the highest locator at an 8-byte step (position 0 does not
// count), then the first "$BOOTEFI$" behind it with a whole block before the window's end.
bool searchIdBlock(const uint8_t* bytes, FirmwareIdBlock* block) {
  constexpr uint32_t kLast = (kIdentityWindowSize & ~7u) - 16;
  uint32_t locator = 0;
  bool found = false;
  for (uint32_t p = kLast;; p -= 8) {
    if (bytes[p] == kIdBlockLocator[0] && sameBytes(bytes + p, kIdBlockLocator.data(), 16)) {
      found = true;
      locator = p;
      break;
    }
    if (p == 0) break;
  }
  if (!found || locator == 0) return false;
  for (uint32_t q = locator; q < kIdentityWindowSize - sizeof kBootEfi; ++q) {
    if (bytes[q] != '$' || !sameBytes(bytes + q, kBootEfi, sizeof kBootEfi)) continue;
    // A block cut off by the window's end is no block.
    if (kIdentityWindowSize - q < FirmwareIdBlock::kSize) return false;
    copyBytes(block->bytes.data(), bytes + q, FirmwareIdBlock::kSize);
    return true;
  }
  return false;
}

}  // namespace

uint32_t FindFirmwareIdBlock(FirmwareIdBlock* block) {
  if (!InstalledImage::restoreResetPage()) return KVUP_DRIVER_ERROR;
  PhysicalMapping window;
  if (!window.map(kIdentityWindow, kIdentityWindowSize)) return KVUP_DRIVER_ERROR;
  const uint32_t status =
      searchIdBlock(window.bytes, block) ? KVUP_SUCCESS : KVUP_ID_BLOCK_NOT_FOUND;
  window.release();
  return status;
}

bool FindCapsuleIdBlock(const uint8_t* capsule, FirmwareIdBlock* block) {
  // Only a header that the capsule check would pass says where a whole image lies.
  if (capsule == nullptr || !sameBytes(capsule + CapsuleHeader::kGuid, kCapsuleGuid.data(), 16) ||
      LoadU32(capsule + CapsuleHeader::kHeaderSize) != kCapsuleHeaderSize ||
      LoadU32(capsule + CapsuleHeader::kImageSize) != kCapsuleSize ||
      LoadU16(capsule + CapsuleHeader::kImageOffset) > kCapsuleHeaderSize) {
    return false;
  }
  const uint8_t* image = capsule + LoadU16(capsule + CapsuleHeader::kImageOffset);
  // The window shows the flash's top half after a reset.
  return searchIdBlock(image + uint32_t{kSpiRomPageReset} * kSpiPageSize, block);
}

bool UpdateWasInterrupted() {
  return CmosRead(kCmosFlashMarker) == kFlashInProgress;
}

uint32_t CheckBoardIdentity(const FirmwareIdBlock& block, uint32_t options) {
  const uint8_t* b = block.bytes.data();
  if (!sameBytes(b + FirmwareIdBlock::kProject, reinterpret_cast<const uint8_t*>(kProjectCode),
                 5)) {
    return KVUP_WRONG_PROJECT;
  }
  if (!sameText(b + FirmwareIdBlock::kModel, kModelName)) return KVUP_WRONG_MODEL;
  if (!sameText(b + FirmwareIdBlock::kBrand, kBrand)) return KVUP_WRONG_BRAND;
  if ((options & UpdateOption::NO_COMPAT_CHECK) == 0 &&
      b[FirmwareIdBlock::kCompatibility] > kCompatibilityLimit) {
    return KVUP_INCOMPATIBLE;
  }
  return KVUP_SUCCESS;
}

uint32_t CheckRollback(const FirmwareIdBlock& block, VariableChannel& variables,
                       platform::AcpiDiscovery& acpi, VariableScratch& scratch, char* message) {
  bool refuse = true;
  if (variables.open(acpi)) {
    uint8_t setting = 0;
    if (!readVariableByte(variables, scratch, kRollbackSettingName, 1, 0, &setting) &&
        !readVariableByte(variables, scratch, kSetupName, kSetupSize, kSetupRollbackByte,
                          &setting)) {
      setting = 2;
    }
    variables.close();
    const uint32_t installed =
        uint32_t{block.bytes[FirmwareIdBlock::kMajor]} * 100 + block.bytes[FirmwareIdBlock::kMinor];
    refuse = setting == 2 && installed > kReleaseVersion;
  }
  if (!refuse) return KVUP_SUCCESS;
  writeMessage(message, Message::kSecurity);
  return KVUP_SECURITY_FAILED;
}

uint32_t CheckInstalledLayout(InstalledImage& installed, uint32_t options, bool interrupted) {
  for (const FlashRegion* region : kLayoutChecked) {
    // A region the pass writes whole from the image needs no sound volume on the board: its
    // signature is gone just when a cut pass left it half written, and the retry must mend it.
    if ((region == &Region::NVRAM && (options & UpdateOption::CLEAR_NVRAM) != 0) ||
        (region == &Region::FV_US_MAIN && ((options & UpdateOption::WRITE_FV_US_MAIN) != 0 ||
                                           UsMainLeftUnsigned(installed, interrupted)))) {
      continue;
    }
    const uint8_t* signature = installed.bytes(region->offset + kFvSignatureOffset, 4);
    if (signature == nullptr || !sameBytes(signature, kFvSignature.data(), 4)) {
      return KVUP_LAYOUT_MISMATCH;
    }
  }
  return KVUP_SUCCESS;
}

uint32_t ValidateCapsule(uint8_t* capsule, uint32_t options, SecureFlashChannel& secureFlash,
                         char* message, uint8_t** image, FingerprintReader* loaded) {
  writeMessage(message, Message::kIntegrity);
  if (!secureFlash.servicePresent()) return KVUP_SECURITY_FAILED;
  // The image must lie inside the capsule: an offset beyond the header would put the 32 MiB
  // image past the end of the host's buffer.
  if (capsule == nullptr || !sameBytes(capsule + CapsuleHeader::kGuid, kCapsuleGuid.data(), 16) ||
      LoadU32(capsule + CapsuleHeader::kHeaderSize) != kCapsuleHeaderSize ||
      LoadU16(capsule + CapsuleHeader::kImageOffset) > kCapsuleHeaderSize) {
    writeMessage(message, Message::kFileFormat);
    return KVUP_BAD_CAPSULE_HEADER;
  }
  if (LoadU32(capsule + CapsuleHeader::kImageSize) != kCapsuleSize) {
    writeMessage(message, Message::kSecureLoad);
    return KVUP_BAD_CAPSULE_SIZE;
  }
  const bool validating = (options & UpdateOption::VALIDATE_ONLY) != 0;
  const bool fullVerify = (options & UpdateOption::FULL_VERIFY) != 0;
  if (validating && !secureFlash.loadCapsule(capsule, kCapsuleSize, loaded)) {
    writeMessage(message, Message::kSecureLoad);
    return KVUP_BAD_CAPSULE_SIZE;
  }
  if (!validating || fullVerify) {
    if (!secureFlash.verify(fullVerify ? kVerifyModeFull : kVerifyModeNormal, kCapsuleSize)) {
      writeMessage(message, Message::kSecurity);
      return KVUP_SECURITY_FAILED;
    }
  }
  *image = capsule + LoadU16(capsule + CapsuleHeader::kImageOffset);
  return KVUP_SUCCESS;
}

uint32_t PlatformPreCheck(uint32_t kind, uint32_t* result, VariableChannel& variables,
                          platform::AcpiDiscovery& acpi, VariableScratch& scratch) {
  if (result != nullptr) *result = 0;
  if (kind != 3) return KVUP_KIND_UNSUPPORTED;
  uint8_t byte = 0;
  bool read = false;
  if (variables.open(acpi)) {
    uint32_t size = kSetupSize;
    const uint64_t status =
        variables.getVariable(kSetupName, &kSetupGuid, nullptr, &size, scratch.bytes.data());
    read = !efiError(status) && size > kSetupPreCheckByte;
    if (read) byte = scratch.bytes[kSetupPreCheckByte];
    variables.close();
  }
  // An unreadable "Setup" reports nothing about byte 219: bit 0 stays clear.
  uint32_t bits = 0x12;
  if (read && byte == 0) bits |= 1;
  if (result != nullptr) *result = bits;
  return KVUP_SUCCESS;
}

}  // namespace update
