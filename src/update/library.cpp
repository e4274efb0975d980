#include "update/library.h"

#include "update/bytes.h"
#include "update/fingerprint.h"
#include "update/sequence.h"

namespace update {

uint32_t UpdateLibrary::openFlashAccess() {
  writeMessage(host_.message, Message::kDriverShell);
  return flash_.open(acpi_, secureFlash_);
}

void UpdateLibrary::closeFlashAccess() {
  // The secure-flash channel stays open for the life of the process.
  flash_.close();
}

void UpdateLibrary::writeUpdateFlag(uint32_t options) {
  if (!variables_.open(acpi_)) return;
  const CallerKind kind = callerKind(*host_.callerId);
  if ((kind == 2 || kind == 3) &&
      (options & (UpdateOption::FULL_VERIFY | UpdateOption::VALIDATE_ONLY)) == 0) {
    uint8_t value[4];
    StoreU32(value, options);
    variables_.setVariable(kUpdateFlagName, &kUpdateFlagGuid, kVariableAttributes, 4, value);
  }
  variables_.close();
}

uint64_t UpdateLibrary::fingerprintAndCompare(const uint8_t* capsule, const uint8_t* image) {
  EqualBlocks& equal = flash_.equalBlocks();
  equal.forgetAll();
  if constexpr (!kLomvari64) {
    // Reading the installed image here would switch its window's page: driver calls.
    return CapsuleFingerprint::of(capsule);
  } else {
    // The image's blocks are compared with the flash as the fingerprint passes over them,
    // so that the buffer is read from memory once. An image that starts on a 4 KiB step of the
    // capsule is compared in the fingerprint's own loop, block by step.
    InstalledImage& installed = flash_.installed();
    const uint32_t imageAt = static_cast<uint32_t>(image - capsule);
    // Either answer saves the write pass a read of the flash: a block known to differ is
    // written without being compared first.
    auto note = [&](uint32_t offset, bool same) {
      if (same) {
        equal.mark(offset);
      } else {
        equal.markDiffering(offset);
      }
    };
    if (imageAt % EqualBlocks::kBlock == 0) {
      auto flashFor = [&](uint32_t outer) -> const uint8_t* {
        if (outer < imageAt || outer - imageAt >= kImageSize) return nullptr;
        return installed.bytes(outer - imageAt, EqualBlocks::kBlock);
      };
      return CapsuleFingerprint(fingerprintSums(
                                    capsule, flashFor,
                                    [&](uint32_t outer, bool same) { note(outer - imageAt, same); },
                                    flashFor))
          .value();
    }
    // Otherwise each block once the steps read so far hold it whole, while it is still cached.
    uint32_t next = 0;
    auto compareUpTo = [&](uint32_t end) {
      for (; next < kImageSize && imageAt + next + EqualBlocks::kBlock <= end;
           next += EqualBlocks::kBlock) {
        const uint8_t* present = installed.bytes(next, EqualBlocks::kBlock);
        if (present != nullptr) note(next, sameBytes(image + next, present, EqualBlocks::kBlock));
      }
    };
    const uint64_t value =
        CapsuleFingerprint(fingerprintSums(
                               capsule,
                               [&](uint32_t outer) -> const uint8_t* {
                                 compareUpTo(outer);
                                 return nullptr;
                               },
                               [](uint32_t, bool) {},
                               [](uint32_t) -> const uint8_t* { return nullptr; }))
            .value();
    compareUpTo(kCapsuleSize);
    return value;
  }
}

uint32_t UpdateLibrary::identityForUpdate(const uint8_t* capsule, FirmwareIdBlock* block,
                                          bool* recovering) {
  *recovering = false;
  if (FindFirmwareIdBlock(block) == KVUP_SUCCESS) return KVUP_SUCCESS;
  // A pass cut after erasing the identity block's flash must not leave a board no update can
  // mend: the capsule's own block then stands for the board.
  if (!interrupted_ || !FindCapsuleIdBlock(capsule, block)) {
    return KVUP_ID_BLOCK_NOT_FOUND;
  }
  *recovering = true;
  return KVUP_SUCCESS;
}

uint32_t UpdateLibrary::runWritePhase(uint8_t* image, uint32_t options) {
  // The option decides, not the gate: a validation with FULL_VERIFY that the gate lets through
  // still only counts.
  if ((options & UpdateOption::VALIDATE_ONLY) != 0) {
    BlockCounter counter = validationPass();
    return RunWritePhase(counter, image, options, host_.message);
  }
  FlashWriter writer = writePass();
  const uint32_t status = RunWritePhase(writer, image, options, host_.message);
  // A pass that failed did not drop the kept records; its channel goes all the same.
  variables_.close();
  return status;
}

uint32_t UpdateLibrary::updateBiosFirmware(uint8_t* capsule, uintptr_t callback, uint32_t options) {
  const uint32_t callerId = *host_.callerId;
  if (callerId == 0) options = 0;
  flash_.setCallback(callback);
  interrupted_ = UpdateWasInterrupted();

  FirmwareIdBlock block;
  bool recovering = false;
  if (identityForUpdate(capsule, &block, &recovering) != KVUP_SUCCESS) {
    return KVUP_ID_BLOCK_NOT_FOUND;
  }
  // Only a full pass writes the identity block back. A partial one would end with the marker
  // down and the block still gone: no later update could tell the board.
  if (recovering && (options & UpdateOption::PARTIAL_UPDATE) != 0) return KVUP_ID_BLOCK_NOT_FOUND;
  writeUpdateFlag(options);
  // Without an installed block only the capsule's can show it belongs here.
  if ((options & UpdateOption::NO_BOARD_CHECK) == 0 || recovering) {
    const uint32_t status = CheckBoardIdentity(block, options);
    if (status != KVUP_SUCCESS) return status;
  }
  uint32_t status = CheckRollback(block, variables_, acpi_, *scratch_, host_.message);
  if (status != KVUP_SUCCESS) return status;
  status = openFlashAccess();
  if (status != KVUP_SUCCESS) return status;

  if (kLomvari64 && (options & UpdateOption::NO_BOARD_CHECK) == 0 &&
      (options & UpdateOption::PARTIAL_UPDATE) != 0 &&
      (options & UpdateOption::NO_LAYOUT_CHECK) == 0) {
    status = CheckInstalledLayout(flash_.installed(), options, interrupted_);
  }
  uint8_t* image = nullptr;
  const bool validating = (options & UpdateOption::VALIDATE_ONLY) != 0;
  FingerprintReader reader;
  if (status == KVUP_SUCCESS) {
    status = ValidateCapsule(capsule, options, secureFlash_, host_.message, &image,
                             validating ? &reader : nullptr);
  }
  CapsuleFingerprint loaded;
  if (status == KVUP_SUCCESS && validating) {
    validated_ = true;
    // The load read the buffer once already.
    loaded = reader.whole() ? reader.fingerprint() : CapsuleFingerprint(capsule);
    validatedAsLoaded_ = validatedAsLeft_ = loaded.value();
  }
  if (status == KVUP_SUCCESS) {
    switch (gateAfterValidation(callerId, options)) {
      case GateDecision::Refuse:
        status = KVUP_CALLER_MAY_NOT_WRITE;
        break;
      case GateDecision::StopWithSuccess:
        break;
      case GateDecision::Count:
      case GateDecision::Write:
        if (!validating && validated_) {
          // The firmware verified what the validation pass loaded, not this buffer.
          const uint64_t now = fingerprintAndCompare(capsule, image);
          if (now != validatedAsLoaded_ && now != validatedAsLeft_) {
            flash_.equalBlocks().forgetAll();
            writeMessage(host_.message, Message::kSecurity);
            status = KVUP_SECURITY_FAILED;
            break;
          }
        }
        if (validating) {
          // A counting pass changes the buffer only by the SICF merge: that block alone is read
          // again, not the 32 MiB.
          const uint32_t sicf = static_cast<uint32_t>(image - capsule) + kSicfBlockOffset;
          loaded.forget(capsule, sicf, kSicfBlockSize);
          status = runWritePhase(image, options);
          loaded.learn(capsule, sicf, kSicfBlockSize);
          validatedAsLeft_ = loaded.value();
        } else {
          status = runWritePhase(image, options);
        }
        break;
    }
  }
  closeFlashAccess();
  return status;
}

uint32_t UpdateLibrary::checkBiosImage(uint8_t* capsule, uintptr_t callback, uint32_t options) {
  *host_.blockCount = 0;
  if (!checkAcceptsCaller(*host_.callerId)) return KVUP_CALLER_REFUSED;
  const uint32_t status =
      updateBiosFirmware(capsule, callback, options | UpdateOption::VALIDATE_ONLY);
  if (status == KVUP_SUCCESS) writeMessage(host_.message, Message::kValidated);
  return status;
}

uint32_t UpdateLibrary::getBiosImage(uint8_t* buffer, uint32_t* size) {
  writeMessage(host_.message, Message::kBadImageSize);
  // A missing buffer or size is no room at all.
  if (buffer == nullptr || size == nullptr || *size < kImageSize) return KVUP_BUFFER_TOO_SMALL;
  FirmwareIdBlock block;
  if (FindFirmwareIdBlock(&block) == KVUP_SUCCESS) {
    if (!sameBytes(block.bytes.data() + FirmwareIdBlock::kProject,
                   reinterpret_cast<const uint8_t*>(kProjectCode), 5)) {
      return KVUP_WRONG_PROJECT;
    }
  } else if (!UpdateWasInterrupted()) {
    // After a cut pass the image is read back all the same: what is left is what a user needs
    // to see, and reading changes nothing.
    return KVUP_ID_BLOCK_NOT_FOUND;
  }
  const uint32_t status = openFlashAccess();
  if (status != KVUP_SUCCESS) return status;
  for (uint32_t offset = 0; offset < kImageSize; offset += kSpiPageSize) {
    const uint8_t* half = flash_.installed().bytes(offset, kSpiPageSize);
    if (half == nullptr) {
      closeFlashAccess();
      return KVUP_DRIVER_ERROR;
    }
    copyBytes(buffer + offset, half, kSpiPageSize);
  }
  *size = kImageSize;
  closeFlashAccess();
  writeMessage(host_.message, Message::kImageRead);
  return KVUP_SUCCESS;
}

uint32_t UpdateLibrary::platformPreCheck(uint32_t kind, uint32_t* result) {
  return PlatformPreCheck(kind, result, variables_, acpi_, *scratch_);
}

}  // namespace update
