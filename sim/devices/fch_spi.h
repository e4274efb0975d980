// The FCH SPI controller's MMIO block. Of its registers only the ROM page register is modelled:
// which 16 MiB page of the flash the decode window at 0xFF000000 shows. Code writes it through
// a mapping; the chipset acts on it, here when that mapping is released (or when the window is
// mapped afresh).
#pragma once

#include <cstdint>

#include "sim/core/board.h"
#include "sim/devices/spi_flash.h"

namespace sim {

inline constexpr PhysAddr kFchSpiBase = 0xFEC10000;
inline constexpr uint32_t kFchSpiSize = 0x1000;
inline constexpr uint32_t kFchSpiRomPage = 0x5C;  // 8-bit ROM page
// Reset value: the upper half of the flash (image offsets 0x1000000-0x1FFFFFF).
inline constexpr uint8_t kFchSpiRomPageReset = 1;

class FchSpiController : public Component, public MemoryObserver {
 public:
  FchSpiController(Board& board, SpiFlash& flash, uint8_t romPage = kFchSpiRomPageReset);

  uint8_t romPage() const { return *registers_; }

  void onUnmap(PhysAddr address, uint64_t size) override;

 private:
  SpiFlash& flash_;
  uint8_t* registers_ = nullptr;  // the ROM page register's byte
};

}  // namespace sim
