// The board and capsule checks and the top level of the validate and update exports.
#include "update/bytes.h"
#include "update/library.h"

namespace update {

namespace {

// No terminator, so sizeof is exactly the nine bytes to compare.
constexpr uint8_t kBootEfi[9] = {'$', 'B', 'O', 'O', 'T', 'E', 'F', 'I', '$'};

constexpr const char* kLayoutChecked[] = {"NVRAM", "FV_US_MAIN", "FV_MAIN", "FV_BB",
                                          "FV_BB_AMD_FEATURE_FV"};

// Equality including the terminator, so a longer text differs.
bool sameText(const uint8_t* text, const char* literal) {
  // The loop leaves at the first difference, so a text shorter than the literal is not read past
  // its own terminator.
  uint32_t i = 0;
  for (; literal[i] != '\0'; ++i) {
    if (text[i] != static_cast<uint8_t>(literal[i])) return false;
  }
  return text[i] == 0;
}

}  // namespace

// Searches twice: backwards for the locator, so the one nearest the window's end wins, then
// forwards from it for the block's signature. The block is filled only on success.
uint32_t UpdateLibrary::findFirmwareIdBlock(FirmwareIdBlock* block) {
  if (!InstalledImage::restoreResetPage()) return KVUP_DRIVER_ERROR;
  PhysicalMapping window;
  if (!window.map(kIdentityWindow, kIdentityWindowSize)) return KVUP_DRIVER_ERROR;
  const uint8_t* bytes = window.bytes;

  // The highest multiple of 8 at which 16 bytes still fit: a window of 0x1000 bytes gives 0xFF0.
  constexpr uint32_t kLast = (kIdentityWindowSize & ~7u) - 16;
  uint32_t locator = 0;
  bool found = false;
  for (uint32_t p = kLast;; p -= 8) {
    if (bytes[p] == kIdBlockLocator[0] && sameBytes(bytes + p, kIdBlockLocator.data(), 16)) {
      found = true;
      locator = p;
      break;
    }
    // p is unsigned, so the loop must end here, before p -= 8 would wrap.
    if (p == 0) break;
  }
  uint32_t status = KVUP_ID_BLOCK_NOT_FOUND;
  if (found && locator != 0) {
    for (uint32_t q = locator; q < kIdentityWindowSize - sizeof kBootEfi; ++q) {
      if (bytes[q] != '$' || !sameBytes(bytes + q, kBootEfi, sizeof kBootEfi)) continue;
      // A block cut off by the window's end is no block.
      if (kIdentityWindowSize - q >= FirmwareIdBlock::kSize) {
        copyBytes(block->bytes.data(), bytes + q, FirmwareIdBlock::kSize);
        status = KVUP_SUCCESS;
      }
      // The first signature behind the locator decides, even when its block is cut off.
      break;
    }
  }
  window.release();
  return status;
}

// The order of the tests decides which code is returned when several differ. NO_COMPAT_CHECK drops
// only the last one; project, model and brand are still compared.
uint32_t UpdateLibrary::checkBoardIdentity(const FirmwareIdBlock& block, uint32_t options) {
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

bool UpdateLibrary::readVariableByte(const char16_t* name, uint32_t size, uint32_t index,
                                     uint8_t* value) {
  uint8_t* data = scratch_->bytes.data();
  uint32_t room = size;
  uint64_t status = variables_.getVariable(name, &kSetupGuid, nullptr, &room, data);
  if (status == EFI_BUFFER_TOO_SMALL) {
    // The firmware has put the size it needs into room; the second try is made only if the scratch
    // buffer holds that much.
    if (room > scratch_->bytes.size()) return false;
    size = room;
    status = variables_.getVariable(name, &kSetupGuid, nullptr, &room, data);
  }
  if (efiError(status)) return false;
  // Only bytes the firmware delivered count.
  const uint32_t delivered = room < size ? room : size;
  if (index >= delivered) return false;
  *value = data[index];
  return true;
}

uint32_t UpdateLibrary::checkRollback(const FirmwareIdBlock& block) {
  // Starts as a refusal, so variables that cannot be opened refuse the update.
  bool refuse = true;
  if (variables_.open(acpi_)) {
    uint8_t setting = 0;
    // The setting's own variable comes first, the byte in the setup variable second. When neither
    // can be read the setting counts as 2, the value that refuses a newer installed version.
    if (!readVariableByte(kRollbackSettingName, 1, 0, &setting) &&
        !readVariableByte(kSetupName, kSetupSize, kSetupRollbackByte, &setting)) {
      setting = 2;
    }
    variables_.close();
    const uint32_t installed =
        uint32_t{block.bytes[FirmwareIdBlock::kMajor]} * 100 + block.bytes[FirmwareIdBlock::kMinor];
    // Major 3 and minor 12 make 312: with setting 2 this is refused when kReleaseVersion is 311
    // and accepted when it is 312.
    refuse = setting == 2 && installed > kReleaseVersion;
  }
  if (!refuse) return KVUP_SUCCESS;
  message(Message::kSecurity);
  return KVUP_SECURITY_FAILED;
}

// A name without a region is skipped, but a region whose signature cannot be read counts as a
// mismatch.
uint32_t UpdateLibrary::checkInstalledLayout() {
  for (const char* name : kLayoutChecked) {
    const FlashRegion* region = findRegion(name);
    if (region == nullptr) continue;
    const uint8_t* signature = installed_.bytes(region->offset + kFvSignatureOffset, 4);
    if (signature == nullptr || !sameBytes(signature, kFvSignature.data(), 4)) {
      return KVUP_LAYOUT_MISMATCH;
    }
  }
  return KVUP_SUCCESS;
}

// Sets image_ only when every check has passed; an early return leaves it as the caller set it.
uint32_t UpdateLibrary::validateCapsule(uint8_t* capsule) {
  message(Message::kIntegrity);
  if (!secureFlash_.servicePresent()) return KVUP_SECURITY_FAILED;
  // The image must lie inside the capsule: an offset beyond the header would put the 32 MiB
  // image past the end of the host's buffer.
  if (capsule == nullptr || !sameBytes(capsule + CapsuleHeader::kGuid, kCapsuleGuid.data(), 16) ||
      load32(capsule + CapsuleHeader::kHeaderSize) != kCapsuleHeaderSize ||
      load16(capsule + CapsuleHeader::kImageOffset) > kCapsuleHeaderSize) {
    message(Message::kFileFormat);
    return KVUP_BAD_CAPSULE_HEADER;
  }
  if (load32(capsule + CapsuleHeader::kImageSize) != kCapsuleSize) {
    message(Message::kSecureLoad);
    return KVUP_BAD_CAPSULE_SIZE;
  }
  // VALIDATE_ONLY alone loads the capsule and skips verify; with FULL_VERIFY it loads and then
  // verifies in full mode. Without VALIDATE_ONLY nothing is loaded here, and verify runs in the
  // mode FULL_VERIFY selects.
  const bool validating = (options_ & UpdateOption::VALIDATE_ONLY) != 0;
  const bool fullVerify = (options_ & UpdateOption::FULL_VERIFY) != 0;
  if (validating && !secureFlash_.loadCapsule(capsule, kCapsuleSize)) {
    message(Message::kSecureLoad);
    return KVUP_BAD_CAPSULE_SIZE;
  }
  if (!validating || fullVerify) {
    if (!secureFlash_.verify(fullVerify ? kVerifyModeFull : kVerifyModeNormal, kCapsuleSize)) {
      message(Message::kSecurity);
      return KVUP_SECURITY_FAILED;
    }
  }
  // Points into the caller's capsule, not at a copy, so that buffer must outlive the write phase,
  // which changes the image in place.
  image_ = capsule + load16(capsule + CapsuleHeader::kImageOffset);
  return KVUP_SUCCESS;
}

// Records the options for caller kinds 2 and 3, and only when neither validation nor full
// verification was asked for. It returns nothing, so an update goes on even if the flag could not
// be stored.
void UpdateLibrary::writeUpdateFlag(uint32_t options) {
  if (!variables_.open(acpi_)) return;
  const CallerKind kind = callerKind(*host_.callerId);
  if ((kind == 2 || kind == 3) &&
      (options & (UpdateOption::FULL_VERIFY | UpdateOption::VALIDATE_ONLY)) == 0) {
    uint8_t value[4];
    store32(value, options);
    variables_.setVariable(kUpdateFlagName, &kUpdateFlagGuid, kVariableAttributes, 4, value);
  }
  variables_.close();
}

uint32_t UpdateLibrary::updateBiosFirmware(uint8_t* capsule, uintptr_t callback, uint32_t options) {
  const uint32_t callerId = *host_.callerId;
  // Done before setCall so that every later step sees the same options. With 0, no check is
  // skipped and the call is not a validation.
  if (callerId == 0) options = 0;
  setCall(callback, options);
  image_ = nullptr;

  FirmwareIdBlock block;
  if (findFirmwareIdBlock(&block) != KVUP_SUCCESS) return KVUP_ID_BLOCK_NOT_FOUND;
  writeUpdateFlag(options);
  if ((options & UpdateOption::NO_BOARD_CHECK) == 0) {
    const uint32_t status = checkBoardIdentity(block, options);
    if (status != KVUP_SUCCESS) return status;
  }
  // Not covered by NO_BOARD_CHECK: the rollback test runs for every call that gets this far.
  uint32_t status = checkRollback(block);
  if (status != KVUP_SUCCESS) return status;
  status = openFlashAccess();
  if (status != KVUP_SUCCESS) return status;

  // Flash access is open from here on, so failures are carried in status instead of returned, and
  // closeFlashAccess is reached on each path. The layout check applies only to partial updates in
  // lomvari64, unless an option turns it off.
  if (kLomvari64 && (options & UpdateOption::NO_BOARD_CHECK) == 0 &&
      (options & UpdateOption::PARTIAL_UPDATE) != 0 &&
      (options & UpdateOption::NO_LAYOUT_CHECK) == 0) {
    status = checkInstalledLayout();
  }
  if (status == KVUP_SUCCESS) status = validateCapsule(capsule);
  if (status == KVUP_SUCCESS) {
    switch (gateAfterValidation(callerId, options)) {
      case GateDecision::Refuse:
        status = KVUP_CALLER_MAY_NOT_WRITE;
        break;
      // status is still KVUP_SUCCESS here, so the call succeeds without entering the write phase.
      case GateDecision::StopWithSuccess:
        break;
      case GateDecision::Count:
      case GateDecision::Write:
        status = writePhase();
        break;
    }
  }
  closeFlashAccess();
  return status;
}

uint32_t UpdateLibrary::checkBiosImage(uint8_t* capsule, uintptr_t callback, uint32_t options) {
  *host_.blockCount = 0;
  // A refused caller gets its answer before any board access; only the block count has been reset.
  if (!checkAcceptsCaller(*host_.callerId)) return KVUP_CALLER_REFUSED;
  // Validation is the update path with VALIDATE_ONLY added, so both exports apply the same board
  // and rollback checks.
  const uint32_t status =
      updateBiosFirmware(capsule, callback, options | UpdateOption::VALIDATE_ONLY);
  if (status == KVUP_SUCCESS) message(Message::kValidated);
  return status;
}

}  // namespace update
