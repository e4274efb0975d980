// Flash access: the installed-image window, the firmware's flash commands with their progress
// record, and reading the installed image back for the host.
#include "update/bytes.h"
#include "update/library.h"

namespace update {

uint32_t UpdateLibrary::openFlashAccess() {
  message(Message::kDriverShell);
  if (!installed_.open()) return KVUP_DRIVER_ERROR;
  bool ok = secureFlash_.open(acpi_);
  if (ok) {
    const bool published = secureFlash_.published();
    ok = flashData_.open(published, secureFlash_.publishedAddress(Qflz::kFlashData),
                         kFlashDataSize) &&
         commandBlock_.open(published, secureFlash_.publishedAddress(Qflz::kCommandBlock),
                            kCommandBlockSize);
  }
  if (!ok) {
    closeFlashAccess();
    return KVUP_DRIVER_ERROR;
  }
  commandPort_ = kSmiPort;
  return KVUP_SUCCESS;
}

void UpdateLibrary::closeFlashAccess() {
  // The secure-flash channel stays open for the life of the process.
  commandBlock_.release();
  flashData_.release();
  installed_.close();
}

void UpdateLibrary::reportProgress() {
  if (callback_ != 0) SEG32_CALLBACK(callback_, progress_);
}

void UpdateLibrary::postCode(uint8_t code) {
  SetPortVal(kPostPort, code, 1);
}

void UpdateLibrary::cmosWrite(uint8_t index, uint8_t value) {
  SetPortVal(kCmosIndexPort, index, 1);
  SetPortVal(kCmosDataPort, value, 1);
}

void UpdateLibrary::sendFlashCommand(uint8_t code) {
  tarmo::SmiRegisters registers{};
  for (uint32_t& word : registers.word) word = 0;
  registers.word[1] = static_cast<uint32_t>(commandBlock_.address());
  SetPortValReg(commandPort_, code, 1, registers);
}

void UpdateLibrary::fillCommandBlock(uint32_t offset, uint32_t length) {
  uint8_t* block = commandBlock_.bytes();
  store64(block + CommandBlock::kDataAddress, static_cast<uint32_t>(flashData_.address()));
  store32(block + CommandBlock::kOffset, offset);
  store32(block + CommandBlock::kLength, length);
}

void UpdateLibrary::flashEnable() {
  if (counting()) return;
  progress_.command = kFlashEnable;
  progress_.bufferAddress = static_cast<uint32_t>(flashData_.address());
  sendFlashCommand(kFlashEnable);
  reportProgress();
}

void UpdateLibrary::flashClearNvram() {
  if (counting()) return;
  static constexpr uint8_t kClearNv[8] = {'C', 'l', 'e', 'a', 'r', 'N', 'V', '\0'};
  copyBytes(flashData_.bytes(), kClearNv, sizeof kClearNv);
  fillCommandBlock(0, 0);
  sendFlashCommand(kFlashClearNvram);
}

void UpdateLibrary::flashErase(uint32_t offset, uint32_t length) {
  if (counting()) return;
  progress_.offset = offset;
  progress_.length = length;
  progress_.command = kFlashErase;
  reportProgress();
  fillCommandBlock(offset, length);
  SetPortVal(kFlashDebugPort, kFlashErase, 1);
  sendFlashCommand(kFlashErase);
}

void UpdateLibrary::flashWrite(uint32_t offset, uint32_t length, const uint8_t* data) {
  if (counting()) {
    *host_.blockCount = *host_.blockCount + 1;
    return;
  }
  // The data travels in the one buffer; nothing in the sequence writes more than a block.
  if (length > kFlashDataSize) return;
  *host_.blockCount = *host_.blockCount - 1;
  progress_.offset = offset;
  progress_.length = length;
  copyBytes(flashData_.bytes(), data, length);
  progress_.checksum = writeChecksum(data, length);
  progress_.command = kFlashWrite;
  reportProgress();
  fillCommandBlock(offset, length);
  SetPortVal(kFlashDebugPort, kFlashWrite, 1);
  sendFlashCommand(kFlashWrite);
}

void UpdateLibrary::flashDisable() {
  cmosWrite(kCmosFlashDisable, 0);
  if (counting()) return;
  progress_.command = kFlashDisable;
  progress_.bufferAddress = static_cast<uint32_t>(flashData_.address());
  reportProgress();
  sendFlashCommand(kFlashDisable);
}

uint32_t UpdateLibrary::getBiosImage(uint8_t* buffer, uint32_t* size) {
  message(Message::kBadImageSize);
  // A missing buffer or size is no room at all.
  if (buffer == nullptr || size == nullptr || *size < kImageSize) return KVUP_BUFFER_TOO_SMALL;
  FirmwareIdBlock block;
  if (findFirmwareIdBlock(&block) != KVUP_SUCCESS) return KVUP_ID_BLOCK_NOT_FOUND;
  if (!sameBytes(block.bytes.data() + FirmwareIdBlock::kProject,
                 reinterpret_cast<const uint8_t*>(kProjectCode), 5)) {
    return KVUP_WRONG_PROJECT;
  }
  const uint32_t status = openFlashAccess();
  if (status != KVUP_SUCCESS) return status;
  for (uint32_t offset = 0; offset < kImageSize; offset += kSpiPageSize) {
    const uint8_t* half = installed_.bytes(offset, kSpiPageSize);
    if (half == nullptr) {
      closeFlashAccess();
      return KVUP_DRIVER_ERROR;
    }
    copyBytes(buffer + offset, half, kSpiPageSize);
  }
  *size = kImageSize;
  closeFlashAccess();
  message(Message::kImageRead);
  return KVUP_SUCCESS;
}

}  // namespace update
