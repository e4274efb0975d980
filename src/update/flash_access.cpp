/*
 * Sends the firmware its flash commands and keeps the record of compared blocks in step with them.
 * A command that carries arguments puts its data in the data buffer and its span in the command
 * block first; send() then passes the command block's address with a software SMI. Commands that
 * change the flash drop the marks of the blocks they touch, so a later pass compares those again.
 * open() must succeed before any command, since it supplies both buffers and the port.
 */
#include "update/flash_access.h"

#include "platform/ports.h"
#include "platform/primitives.h"
#include "update/bytes.h"
#include "update/interface.h"

namespace update {

void EqualBlocks::forget(uint32_t offset, uint32_t length) {
  if (length == 0) return;
  const uint64_t end = uint64_t{offset} + length;
  // Starts at the block holding offset, so a partly covered block is forgotten too: offset 0x1800
  // with length 0x1000 ends at 0x2800 and clears blocks 1 and 2. The 64-bit end cannot wrap, and
  // blocks past the image end the loop.
  for (uint64_t at = offset - offset % kBlock;
       at < end && index(static_cast<uint32_t>(at)) < kBlocks; at += kBlock) {
    const uint32_t i = index(static_cast<uint32_t>(at));
    equal_[i / 64] &= ~(uint64_t{1} << (i % 64));
    differing_[i / 64] &= ~(uint64_t{1} << (i % 64));
  }
}

uint32_t FlashAccess::open(platform::AcpiDiscovery& acpi, SecureFlashChannel& secureFlash) {
  equal_.forgetAll();
  if (!installed_.open()) return KVUP_DRIVER_ERROR;
  bool ok = secureFlash.open(acpi);
  if (ok) {
    const bool published = secureFlash.published();
    ok = flashData_.open(published, secureFlash.publishedAddress(Qflz::kFlashData),
                         kFlashDataSize) &&
         commandBlock_.open(published, secureFlash.publishedAddress(Qflz::kCommandBlock),
                            kCommandBlockSize);
  }
  if (!ok) {
    close();
    return KVUP_DRIVER_ERROR;
  }
  commandPort_ = platform::kSoftwareSmiPort;
  return KVUP_SUCCESS;
}

void FlashAccess::close() {
  commandBlock_.release();
  flashData_.release();
  installed_.close();
  equal_.forgetAll();
}

void FlashAccess::reportProgress() {
  if (callback_ != 0) platform::ReportFlashProgress(callback_, progress_);
}

void FlashAccess::send(uint8_t code) {
  tarmo::SmiRegisters registers{};
  registers.word[1] = static_cast<uint32_t>(commandBlock_.address());
  platform::TriggerSmi(commandPort_, code, registers);
}

void FlashAccess::fillCommandBlock(uint32_t offset, uint32_t length) {
  uint8_t* block = commandBlock_.bytes();
  StoreU64(block + CommandBlock::kDataAddress, static_cast<uint32_t>(flashData_.address()));
  StoreU32(block + CommandBlock::kOffset, offset);
  StoreU32(block + CommandBlock::kLength, length);
}

void FlashAccess::enable() {
  progress_.command = kFlashEnable;
  progress_.bufferAddress = static_cast<uint32_t>(flashData_.address());
  send(kFlashEnable);
  reportProgress();
}

// The text goes into the shared data buffer, replacing any write data there; the span is sent as
// zero and the progress record stays as it was.
void FlashAccess::clearNvram() {
  static constexpr uint8_t kClearNv[8] = {'C', 'l', 'e', 'a', 'r', 'N', 'V', '\0'};
  // Which blocks the firmware rewrites is its own affair.
  equal_.forgetAll();
  copyBytes(flashData_.bytes(), kClearNv, sizeof kClearNv);
  fillCommandBlock(0, 0);
  send(kFlashClearNvram);
}

void FlashAccess::erase(uint32_t offset, uint32_t length) {
  progress_.offset = offset;
  progress_.length = length;
  progress_.command = kFlashErase;
  equal_.forget(offset, length);
  reportProgress();
  fillCommandBlock(offset, length);
  platform::WritePortByte(kFlashDebugPort, kFlashErase);
  send(kFlashErase);
}

// An oversized write returns before the counter, marks or progress change. Each accepted write
// takes one off the counter, which is why FlashWriter::writeSpan adds one back before a retry: a
// block counts once however often it is written.
void FlashAccess::write(uint32_t offset, uint32_t length, const uint8_t* data, const uint8_t* next,
                        uint32_t nextLength) {
  if (length > kFlashDataSize) return;
  *blockCount_ = *blockCount_ - 1;
  equal_.forget(offset, length);
  progress_.offset = offset;
  progress_.length = length;
  // The bytes must be in the buffer before the command goes out, and the checksum before the
  // report.
  progress_.checksum = copyWithChecksum(flashData_.bytes(), data, length, next, nextLength);
  progress_.command = kFlashWrite;
  reportProgress();
  fillCommandBlock(offset, length);
  platform::WritePortByte(kFlashDebugPort, kFlashWrite);
  send(kFlashWrite);
}

void FlashAccess::disable() {
  CmosWrite(kCmosFlashDisable, 0);
  progress_.command = kFlashDisable;
  progress_.bufferAddress = static_cast<uint32_t>(flashData_.address());
  reportProgress();
  send(kFlashDisable);
}

void PostCode(uint8_t code) {
  platform::WritePortByte(kPostPort, code);
}

void CmosWrite(uint8_t index, uint8_t value) {
  platform::WritePortByte(platform::kCmosIndexPort, index);
  platform::WritePortByte(platform::kCmosDataPort, value);
}

// The index must be selected first, as the data port reads whichever byte was selected last.
uint8_t CmosRead(uint8_t index) {
  platform::WritePortByte(platform::kCmosIndexPort, index);
  return platform::ReadPortByte(platform::kCmosDataPort);
}

static_assert(kCmosFlashMarker < platform::kCmosHighBank &&
                  kCmosFlashDisable < platform::kCmosHighBank,
              "the library writes the lower CMOS bank only");

}  // namespace update
