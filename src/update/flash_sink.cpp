#include "update/flash_sink.h"

#include "update/bytes.h"
#include "update/interface.h"

namespace update {

uint32_t fvHeaderSkip(const uint8_t* chunk, uint32_t length) {
  if (length < kFvSignatureOffset + 4 ||
      !sameBytes(chunk + kFvSignatureOffset, kFvSignature.data(), 4)) {
    return 0;
  }
  // A header that claims to reach past the chunk covers all of it.
  if (length < kFvExtHeaderOffsetOffset + 2) return length;
  uint64_t skip = uint64_t{LoadU16(chunk + kFvHeaderLengthOffset)} + 24;
  const uint32_t extOffset = LoadU16(chunk + kFvExtHeaderOffsetOffset);
  if (extOffset != 0) {
    if (uint64_t{extOffset} + kFvExtHeaderSizeOffset + 4 > length) return length;
    skip += LoadU32(chunk + extOffset + kFvExtHeaderSizeOffset);
  }
  return skip < length ? static_cast<uint32_t>(skip) : length;
}

// --- validation pass ------------------------------------------------------------------------

void BlockCounter::write(uint32_t, uint32_t, const uint8_t*) {
  add(1);
}

void BlockCounter::disable() {
  CmosWrite(kCmosFlashDisable, 0);
}

void BlockCounter::writeRegion(const FlashRegion& region, const uint8_t*) {
  add(blocksOf(region.size));
}

void BlockCounter::writeBlocks(uint32_t, const uint8_t*, uint32_t length) {
  add(blocksOf(length));
}

void BlockCounter::writeRegionUnsigned(const FlashRegion& region, uint8_t* image) {
  writeRegion(region, image);
}

const uint8_t* BlockCounter::boardSicfBlock() {
  return records_.sicfBlock(installed_);
}

void BlockCounter::takeBoardRecords(uint8_t*, bool sicf, bool bsa) {
  records_.reset();
  records_.peek(sicf, bsa, interrupted_, installed_, variables_, acpi_);
}

// --- write pass -----------------------------------------------------------------------------

void FlashWriter::countDownUnchanged(uint32_t size) {
  // The target wraps when the counter holds less than the region's blocks: then nothing is
  // taken off and only the final report is made.
  const uint32_t target = *blockCount_ - blocksOf(size);
  while (*blockCount_ > target) {
    flash_.reportProgress();
    *blockCount_ = *blockCount_ - 1;
  }
  flash_.reportProgress();
}

void FlashWriter::writeBlocks(uint32_t offset, const uint8_t* data, uint32_t length) {
  if (halted_) return;
  // The span's bytes may have changed in the image since they were compared.
  flash_.equalBlocks().forget(offset, length);
  writeSpan(offset, data, length, 0);
}

void FlashWriter::writeSpan(uint32_t offset, const uint8_t* data, uint32_t length,
                            uint32_t knownEqual) {
  InstalledImage& installed = flash_.installed();
  const EqualBlocks& equal = flash_.equalBlocks();
  for (uint32_t pos = 0; pos < length;) {
    const uint32_t remaining = length - pos;
    const uint32_t chunk = remaining < kBlockSize ? remaining : kBlockSize;
    const uint8_t* wanted = data + pos;
    uint32_t retries = kBlockRetries;
    for (;;) {
      // The span's last chunk is always written. Chunks the caller has compared already are
      // not compared again; nothing has written to them since.
      if (remaining > kBlockSize) {
        bool same = pos < knownEqual || equal.holds(offset + pos);
        if (!same && !equal.differs(offset + pos)) {
          const uint8_t* present = installed.bytes(offset + pos, chunk);
          same = present != nullptr && sameBytes(wanted, present, chunk);
        }
        if (same) {
          *blockCount_ = *blockCount_ - 1;
          flash_.reportProgress();
          break;
        }
      }
      // The next chunk comes from memory while the firmware erases and writes this one.
      const uint32_t after = remaining - chunk;
      flash_.erase(offset + pos, chunk);
      flash_.write(offset + pos, chunk, wanted, wanted + chunk,
                   after < kBlockSize ? after : kBlockSize);
      const uint32_t skip = pos == 0 ? fvHeaderSkip(wanted, chunk) : 0;
      const uint8_t* present = installed.bytes(offset + pos + skip, chunk - skip);
      if (present != nullptr && sameBytes(wanted + skip, present, chunk - skip)) break;
      // After the last retry the block keeps whatever the last write left, and the pass has
      // failed.
      if (retries == 0) {
        ++unverified_;
        break;
      }
      --retries;
      *blockCount_ = *blockCount_ + 1;
    }
    pos += chunk;
  }
}

void FlashWriter::writeRegion(const FlashRegion& region, const uint8_t* image) {
  if (halted_) return;
  const uint8_t* wanted = image + region.offset;
  const uint8_t* present = flash_.installed().bytes(region.offset, region.size);
  if (present == nullptr) {
    writeBlocks(region.offset, wanted, region.size);
    return;
  }
  // One comparison in 4 KiB steps up to the first differing block; the span writer starts
  // comparing there.
  const EqualBlocks& known = flash_.equalBlocks();
  uint32_t equal = 0;
  while (equal < region.size) {
    const uint32_t left = region.size - equal;
    const uint32_t chunk = left < kBlockSize ? left : kBlockSize;
    if (chunk == kBlockSize && known.holds(region.offset + equal)) {
      equal += chunk;
      continue;
    }
    if (chunk == kBlockSize && known.differs(region.offset + equal)) break;
    if (!sameBytes(wanted + equal, present + equal, chunk)) break;
    equal += chunk;
  }
  if (equal == region.size) {
    countDownUnchanged(region.size);
  } else {
    writeSpan(region.offset, wanted, region.size, equal);
  }
}

void FlashWriter::writeRegionUnsigned(const FlashRegion& region, uint8_t* image) {
  if (halted_) return;
  // The BSA_ data lies in this region. Without a copy that survives, the pass stops before the
  // region's first erase: the installed volumes stay as they are, signed, records and all.
  if (bsaCarried_ && records_.kept().bsa && !records_.confirmKept(variables_, acpi_)) {
    atStake_ = halted_ = true;
    return;
  }
  // The volume carries no valid signature until the very end of the phase.
  uint8_t* signature = image + region.offset + kFvSignatureOffset;
  usMainWritten_ = true;
  flash_.equalBlocks().forget(region.offset + kFvSignatureOffset, 4);
  StoreU32(signature, 0xFFFFFFFF);
  writeRegion(region, image);
  copyBytes(signature, kFvSignature.data(), 4);
}

const uint8_t* FlashWriter::boardSicfBlock() {
  return records_.sicfBlock(flash_.installed());
}

void FlashWriter::takeBoardRecords(uint8_t* image, bool sicf, bool bsa) {
  // Nothing an earlier pass kept in memory counts for this one.
  records_.reset();
  forgetVariableStore();
  records_.keep(sicf, bsa, interrupted_, flash_.installed(), variables_, acpi_);
  bsaCarried_ = bsa;
  if (bsa) {
    flash_.equalBlocks().forget(Region::FV_US_MAIN.offset, Region::FV_US_MAIN.size);
    records_.carryOverBsa(image, flash_.installed());
  }
}

void FlashWriter::forgetVariableStore() {
  // The variable service writes the NVRAM regions behind the library's back.
  flash_.equalBlocks().forget(Region::NVRAM_BACKUP.offset, Region::NVRAM_BACKUP.size);
  flash_.equalBlocks().forget(Region::NVRAM.offset, Region::NVRAM.size);
}

void FlashWriter::writeSicfBlock(uint8_t* image) {
  // The merge has changed the image's block, and the path below may change it back: what the
  // fingerprint pass found there no longer holds.
  flash_.equalBlocks().forget(kSicfBlockOffset, kSicfBlockSize);
  if (halted_) return;
  uint8_t* block = image + kSicfBlockOffset;
  if (records_.kept().sicf && !records_.confirmKept(variables_, acpi_)) {
    // The rest of the image goes on: the installed block stays, with the old "SICF" record.
    const uint8_t* installed = flash_.installed().bytes(kSicfBlockOffset, kSicfBlockSize);
    if (installed != nullptr) copyBytes(block, installed, kSicfBlockSize);
    atStake_ = true;
    return;
  }
  writeBlocks(kSicfBlockOffset, block, kSicfBlockSize);
  sicfWritten_ = true;
}

void FlashWriter::confirm(uint32_t offset, uint32_t length, const uint8_t* data) {
  if (halted_) return;
  const uint8_t* present = flash_.installed().bytes(offset, length);
  if (present == nullptr || !sameBytes(present, data, length)) ++unverified_;
}

void FlashWriter::passEnded(uint32_t options) {
  records_.drop(sicfWritten_, bsaWritten(), variables_, acpi_);
  if ((options & UpdateOption::MARK_MB_SW_VAR) != 0) MarkMbSwVar(variables_, acpi_);
}

}  // namespace update
