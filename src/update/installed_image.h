// The installed 32 MiB image as the chipset decodes it into physical memory.
//
// lomvari64 maps the whole flash at 0xFD00000000. A 32-bit driver cannot reach that, so
// lomvari32 reads through the 16 MiB window at 0xFF000000 and chooses which half of the flash
// the window shows with the FCH SPI controller's ROM page register (MMIO 0xFEC10000 + 0x5C:
// 1 = image offsets 0x1000000-0x1FFFFFF, the reset value; 0 = offsets 0-0xFFFFFF). The switch
// changes what the already-mapped window shows. The controller is mapped only around each
// write of the register, which the chipset has acted on once that mapping is released. Both
// builds hand out the same bytes for the same image offset; no range may cross the 16 MiB
// boundary (no flash region does).
#pragma once

#include <cstdint>

#include "update/board.h"
#include "update/interface.h"
#include "update/physical.h"

namespace update {

class InstalledImage {
 public:
  bool open();
  // Unmaps; lomvari32 leaves the page register at its reset value.
  void close();
  bool isOpen() const { return window_.mapped(); }

  // length bytes at image offset, or null for a range outside the image or across the 16 MiB
  // boundary. In lomvari32 the pointer stays good only until a call for the other half.
  // Inline: the fingerprint pass asks for every 4 KiB block of the image.
  const uint8_t* bytes(uint32_t offset, uint32_t length) {
    if (!window_.mapped() || offset >= kImageSize || length > kImageSize - offset) return nullptr;
    const uint32_t inPage = offset % kSpiPageSize;
    if (length > kSpiPageSize - inPage) return nullptr;
    if constexpr (kLomvari64) {
      return window_.bytes + offset;
    } else {
      return pageBytes(offset, inPage);
    }
  }

  // lomvari32: puts the page register back to its reset value so that the window at
  // 0xFF000000 shows the top half, as the identity-block search expects. lomvari64: nothing.
  static bool restoreResetPage();

 private:
  static bool writePage(uint8_t page);
  bool selectPage(uint8_t page);
  // lomvari32: the window switched to the offset's half.
  const uint8_t* pageBytes(uint32_t offset, uint32_t inPage);

  PhysicalMapping window_;
  uint8_t page_ = 0;  // lomvari32: the page the window shows
};

// A cut pass left FV_US_MAIN half written: the volume signature, withheld while the region is
// written and erased with its first block, is blank while the marker (interrupted) is up.
bool UsMainLeftUnsigned(InstalledImage& installed, bool interrupted);

}  // namespace update
