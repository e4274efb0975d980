// The write phase: regions in a fixed order, 4 KiB blocks with read-back, the board records
// carried over from the installed image, and the markers that survive a power loss.
#include "update/bytes.h"
#include "update/library.h"
#include "update/sicf.h"

namespace update {

namespace {

constexpr uint8_t kBsaTag[4] = {'B', 'S', 'A', '_'};

// First "BSA_" in the region whose header and data lie inside it; false otherwise.
bool findBsa(const uint8_t* region, uint32_t size, uint32_t* at, uint32_t* length) {
  if (size < 4) return false;
  for (uint32_t p = 0; p <= size - 4; ++p) {
    if (region[p] != 'B' || !sameBytes(region + p, kBsaTag, 4)) continue;
    if (size - p < 8) return false;
    const uint32_t n = load32(region + p + 4);
    if (n > size - p - 8) return false;
    *at = p;
    *length = n;
    return true;
  }
  return false;
}

}  // namespace

const uint8_t* UpdateLibrary::installedBsa(uint32_t* length) {
  const FlashRegion* region = findRegion("FV_US_MAIN");
  if (region == nullptr) return nullptr;
  const uint8_t* present = installed_.bytes(region->offset, region->size);
  uint32_t at = 0;
  if (present == nullptr || !findBsa(present, region->size, &at, length)) return nullptr;
  return present + at + 8;
}

uint32_t fvHeaderSkip(const uint8_t* chunk, uint32_t length) {
  if (length < kFvSignatureOffset + 4 ||
      !sameBytes(chunk + kFvSignatureOffset, kFvSignature.data(), 4)) {
    return 0;
  }
  // A header that claims to reach past the chunk covers all of it.
  if (length < kFvExtHeaderOffsetOffset + 2) return length;
  uint64_t skip = uint64_t{load16(chunk + kFvHeaderLengthOffset)} + 24;
  const uint32_t extOffset = load16(chunk + kFvExtHeaderOffsetOffset);
  if (extOffset != 0) {
    if (uint64_t{extOffset} + kFvExtHeaderSizeOffset + 4 > length) return length;
    skip += load32(chunk + extOffset + kFvExtHeaderSizeOffset);
  }
  return skip < length ? static_cast<uint32_t>(skip) : length;
}

void UpdateLibrary::countDownUnchanged(uint32_t size) {
  // The target wraps when the counter holds less than the region's blocks: then nothing is
  // taken off and only the final report is made.
  const uint32_t target = *host_.blockCount - blocksOf(size);
  while (*host_.blockCount > target) {
    reportProgress();
    *host_.blockCount = *host_.blockCount - 1;
  }
  reportProgress();
}

void UpdateLibrary::writeBlocks(uint32_t offset, const uint8_t* data, uint32_t length) {
  if (counting()) {
    *host_.blockCount = *host_.blockCount + blocksOf(length);
    return;
  }
  for (uint32_t pos = 0; pos < length;) {
    const uint32_t remaining = length - pos;
    const uint32_t chunk = remaining < kBlockSize ? remaining : kBlockSize;
    const uint8_t* wanted = data + pos;
    uint32_t retries = kBlockRetries;
    for (;;) {
      // The span's last chunk is always written.
      if (remaining > kBlockSize) {
        const uint8_t* present = installed_.bytes(offset + pos, chunk);
        if (present != nullptr && sameBytes(wanted, present, chunk)) {
          *host_.blockCount = *host_.blockCount - 1;
          reportProgress();
          break;
        }
      }
      flashErase(offset + pos, chunk);
      flashWrite(offset + pos, chunk, wanted);
      const uint32_t skip = pos == 0 ? fvHeaderSkip(wanted, chunk) : 0;
      const uint8_t* present = installed_.bytes(offset + pos + skip, chunk - skip);
      if (present != nullptr && sameBytes(wanted + skip, present, chunk - skip)) break;
      // After the last retry the block keeps whatever the last write left.
      if (retries == 0) break;
      --retries;
      *host_.blockCount = *host_.blockCount + 1;
    }
    pos += chunk;
  }
}

void UpdateLibrary::writeRegion(const char* name) {
  const FlashRegion* region = findRegion(name);
  if (region == nullptr) return;
  if (counting()) {
    *host_.blockCount = *host_.blockCount + blocksOf(region->size);
    return;
  }
  const uint8_t* wanted = image_ + region->offset;
  const uint8_t* present = installed_.bytes(region->offset, region->size);
  if (present != nullptr && sameBytes(wanted, present, region->size)) {
    countDownUnchanged(region->size);
  } else {
    writeBlocks(region->offset, wanted, region->size);
  }
}

void UpdateLibrary::carryOverBsa() {
  const FlashRegion* region = findRegion("FV_US_MAIN");
  if (region == nullptr) return;
  uint8_t* wanted = image_ + region->offset;
  uint32_t wantedAt = 0, wantedLength = 0;
  if (!findBsa(wanted, region->size, &wantedAt, &wantedLength)) return;
  // Kept records are the board's own even when the flash no longer holds them.
  if (kept_.bsa) {
    if (kept_.bsaLength == wantedLength) {
      copyBytes(wanted + wantedAt + 8, kept_.bytes.data() + kKeepBsaOffset, wantedLength);
    }
    return;
  }
  uint32_t presentLength = 0;
  const uint8_t* present = installedBsa(&presentLength);
  if (present != nullptr && presentLength == wantedLength) {
    copyBytes(wanted + wantedAt + 8, present, presentLength);
  }
}

void UpdateLibrary::keepBoardRecords(bool sicf, bool bsa) {
  if ((!sicf && !bsa) || !variables_.open(acpi_)) return;
  uint8_t* keep = kept_.bytes.data();
  uint32_t size = kKeepSize;
  uint32_t attributes = 0;
  const uint64_t status =
      variables_.getVariable(kKeepName, &kMbSwVarGuid, &attributes, &size, keep);
  if (!efiError(status) && size >= kKeepHeaderSize && size <= kKeepSize &&
      load32(keep) == kKeepMagic) {
    // An interrupted pass left them: the flash may have lost them since.
    const uint32_t flags = load32(keep + 4);
    const uint32_t bsaLength = load32(keep + 8);
    kept_.sicf = (flags & kKeepHasSicf) != 0 && size >= kKeepBsaOffset;
    kept_.bsa = (flags & kKeepHasBsa) != 0 && bsaLength <= kKeepMaxBsa &&
                size >= kKeepBsaOffset + bsaLength;
    kept_.bsaLength = kept_.bsa ? bsaLength : 0;
    kept_.active = true;
    variables_.close();
    return;
  }
  uint32_t flags = 0;
  uint32_t bsaLength = 0;
  if (sicf) {
    const uint8_t* block = installed_.bytes(kSicfBlockOffset, kSicfBlockSize);
    if (block != nullptr) {
      copyBytes(keep + kKeepHeaderSize, block, kSicfBlockSize);
      flags |= kKeepHasSicf;
    }
  }
  if (bsa) {
    uint32_t length = 0;
    const uint8_t* present = installedBsa(&length);
    if (present != nullptr && length <= kKeepMaxBsa) {
      copyBytes(keep + kKeepBsaOffset, present, length);
      flags |= kKeepHasBsa;
      bsaLength = length;
    }
  }
  if (flags != 0) {
    store32(keep, kKeepMagic);
    store32(keep + 4, flags);
    store32(keep + 8, bsaLength);
    // Unwritten, the records still come from memory; only a power cut could lose them then.
    kept_.active = !efiError(variables_.setVariable(kKeepName, &kMbSwVarGuid, kVariableAttributes,
                                                    kKeepBsaOffset + bsaLength, keep));
    kept_.sicf = (flags & kKeepHasSicf) != 0;
    kept_.bsa = (flags & kKeepHasBsa) != 0;
    kept_.bsaLength = bsaLength;
  }
  variables_.close();
}

void UpdateLibrary::dropKeptRecords() {
  if (!kept_.active) return;
  kept_.active = false;
  if (!variables_.open(acpi_)) return;
  // A set without data deletes the variable.
  const uint8_t none = 0;
  variables_.setVariable(kKeepName, &kMbSwVarGuid, kVariableAttributes, 0, &none);
  variables_.close();
}

bool UpdateLibrary::mergeSicf() {
  uint8_t* wanted = image_ + kSicfBlockOffset;
  SicfRecord sicf{};
  if (findSicfRecord(wanted, &sicf) != SicfSearch::Found) return false;
  PhysicalBlock scratchBlock;
  PhysicalMapping scratch;
  if (!scratchBlock.allocate(kSicfBlockSize) ||
      !scratch.map(scratchBlock.address, kSicfBlockSize)) {
    scratchBlock.release();
    return false;
  }
  const uint8_t* present = kept_.sicf ? kept_.bytes.data() + kKeepHeaderSize
                                      : installed_.bytes(kSicfBlockOffset, kSicfBlockSize);
  const bool merged = present != nullptr && mergeSicfBlock(present, wanted, sicf, scratch.bytes);
  if (merged) copyBytes(wanted, scratch.bytes, kSicfBlockSize);
  scratch.release();
  scratchBlock.release();
  return merged;
}

void UpdateLibrary::markMbSwVar() {
  if (!variables_.open(acpi_)) return;
  uint8_t value[4] = {0, 0, 0, 0};
  uint32_t size = sizeof value;
  uint32_t attributes = 0;
  const uint64_t status =
      variables_.getVariable(kMbSwVarName, &kMbSwVarGuid, &attributes, &size, value);
  if (!efiError(status)) {
    value[0] |= 1;
  } else {
    store32(value, 1);
    attributes = kVariableAttributes;
  }
  // The value is 4 bytes; a larger variable is left as it is rather than padded with bytes
  // that are not ours.
  if (size <= sizeof value) {
    variables_.setVariable(kMbSwVarName, &kMbSwVarGuid, attributes, size, value);
  }
  variables_.close();
}

uint32_t UpdateLibrary::writePhase() {
  using namespace UpdateOption;
  const bool partial = (options_ & PARTIAL_UPDATE) != 0;
  const bool usMain = (options_ & WRITE_FV_US_MAIN) != 0;
  const bool clearNvram = (options_ & CLEAR_NVRAM) != 0;
  const FlashRegion* usMainRegion = findRegion("FV_US_MAIN");

  message(Message::kOutdated);
  kept_.active = kept_.sicf = kept_.bsa = false;
  kept_.bsaLength = 0;
  postCode(0xF0);
  flashEnable();
  if (clearNvram) flashClearNvram();
  // What the pass carries over: the BSA_ data unless FV_US_MAIN comes whole from the image,
  // the SICF block's records when the block is merged.
  if (!counting()) keepBoardRecords(!partial, !usMain);
  if (!usMain && !counting()) carryOverBsa();
  cmosWrite(kCmosFlashMarker, kFlashInProgress);

  if (!partial || usMain) {
    postCode(0xF1);
    // The volume carries no valid signature until the very end of the phase.
    uint8_t* signature =
        usMainRegion != nullptr ? image_ + usMainRegion->offset + kFvSignatureOffset : nullptr;
    if (signature != nullptr && !counting()) store32(signature, 0xFFFFFFFF);
    writeRegion("FV_US_MAIN");
    if (signature != nullptr && !counting()) copyBytes(signature, kFvSignature.data(), 4);
  }
  if (!partial && !counting()) {
    for (const char* name : {"NVRAM", "NVRAM_BACKUP"}) {
      const FlashRegion* region = findRegion(name);
      if (region != nullptr) flashErase(region->offset, region->size);
    }
  }
  if (!partial) {
    postCode(0xF2);
    writeRegion("SECOND_FV_BB_AMD_FEATURE_FV");
    writeRegion("FV_BB");
    writeRegion("FV_BB_AMD_FEATURE_FV");
  }
  if (!partial || clearNvram) {
    postCode(0xFC);
    writeRegion("NVRAM_BACKUP");
    postCode(0xFD);
    writeRegion("NVRAM");
  }
  flashDisable();
  flashEnable();
  if (!partial) {
    postCode(0xF3);
    writeRegion("FV_MAIN");
    postCode(0xF4);
    writeRegion("FchFirmwareHeader");
    writeRegion("PspData");
    postCode(0xF5);
    writeRegion("RomReserved");
    writeRegion("ZorvRomReserved");
    if (mergeSicf()) {
      postCode(0xE0);
      writeBlocks(kSicfBlockOffset, image_ + kSicfBlockOffset, kSicfBlockSize);
    }
  }
  if ((options_ & WRITE_FV_BACKUP) != 0) {
    postCode(0xE0);
    writeRegion("FV_BACKUP");
  }
  if ((!partial || usMain) && usMainRegion != nullptr) {
    postCode(0xFE);
    const uint32_t at = usMainRegion->offset + kFvSignatureOffset;
    flashWrite(at, 4, image_ + at);
  }
  if (!counting()) *host_.blockCount = 0;
  flashDisable();
  postCode(0xFF);
  cmosWrite(kCmosFlashMarker, 0);
  if (!counting()) dropKeptRecords();
  message(Message::kUpdated);
  if ((options_ & MARK_MB_SW_VAR) != 0 && !counting()) markMbSwVar();
  return KVUP_SUCCESS;
}

}  // namespace update
