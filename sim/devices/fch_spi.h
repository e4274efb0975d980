// The FCH SPI controller's MMIO block (4 KiB). Of its registers only the ROM page register is
// modelled: which 16 MiB page of the flash the decode window at 0xFF000000 shows; the others
// hold what is written. Code writes the page through a mapping; the chipset acts on it when that
// mapping is released, or when the window is mapped afresh while the write still waits in an
// open mapping (see the rule in sim/core/registers.h).
#pragma once

#include <cstdint>

#include "sim/core/registers.h"
#include "sim/devices/spi_flash.h"

namespace sim {

inline constexpr PhysAddr kFchSpiBase = 0xFEC10000;
inline constexpr uint32_t kFchSpiSize = 0x1000;
inline constexpr uint32_t kFchSpiRomPage = 0x5C;  // 8-bit ROM page
// Reset value: the upper half of the flash (image offsets 0x1000000-0x1FFFFFF).
inline constexpr uint8_t kFchSpiRomPageReset = 1;

class FchSpiController : public RegisterDevice {
 public:
  FchSpiController(Board& board, SpiFlash& flash, uint8_t romPage = kFchSpiRomPageReset);

  uint8_t romPage() const { return static_cast<uint8_t>(registers().value(kFchSpiRomPage)); }

 protected:
  void stateLoaded() override;

 private:
  SpiFlash& flash_;
};

}  // namespace sim
