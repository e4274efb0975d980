/*
 * Gives read access to the installed flash image through a physical mapping. In the 32-bit build
 * page_ mirrors the controller's page register, so a read rewrites the register only when it needs
 * the other half. open() sets both to the reset page before mapping the window.
 */
#include "update/installed_image.h"

#include "platform/primitives.h"
#include "update/board.h"
#include "update/bytes.h"
#include "update/interface.h"

namespace update {

bool InstalledImage::writePage(uint8_t page) {
  PhysicalMapping controller;
  if (!controller.map(kSpiControllerBase, kSpiControllerSize)) return false;
  platform::MappedWrite8(controller.bytes + kSpiRomPage, page);
  controller.release();
  return true;
}

bool InstalledImage::open() {
  close();
  if constexpr (kLomvari64) {
    return window_.map(kFullImageWindow, kImageSize);
  } else {
    if (!writePage(kSpiRomPageReset)) return false;
    page_ = kSpiRomPageReset;
    return window_.map(kIdentityWindow, kIdentityWindowSize);
  }
}

void InstalledImage::close() {
  // page_ counts only while the window is mapped, so a repeated close writes no register.
  if (!kLomvari64 && window_.mapped() && page_ != kSpiRomPageReset) writePage(kSpiRomPageReset);
  window_.release();
  page_ = 0;
}

bool InstalledImage::selectPage(uint8_t page) {
  if (page == page_) return true;
  if (!writePage(page)) return false;
  // Set only after the register write succeeds, so a failed switch is tried again on the next
  // read.
  page_ = page;
  return true;
}

const uint8_t* InstalledImage::pageBytes(uint32_t offset, uint32_t inPage) {
  // For example, offset 0x1234000 selects page 1 and is read at inPage 0x234000.
  if (!selectPage(static_cast<uint8_t>(offset / kSpiPageSize))) return nullptr;
  // Reads of the window must not move before the switch.
  __asm__ __volatile__("" ::: "memory");
  return window_.bytes + inPage;
}

bool InstalledImage::restoreResetPage() {
  if constexpr (kLomvari64) {
    return true;
  } else {
    return writePage(kSpiRomPageReset);
  }
}

bool UsMainLeftUnsigned(InstalledImage& installed, bool interrupted) {
  if (!interrupted) return false;
  const uint8_t* signature = installed.bytes(Region::FV_US_MAIN.offset + kFvSignatureOffset, 4);
  return signature != nullptr && LoadU32(signature) == 0xFFFFFFFF;
}

}  // namespace update
