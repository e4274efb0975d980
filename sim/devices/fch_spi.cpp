#include "sim/devices/fch_spi.h"

namespace sim {

FchSpiController::FchSpiController(Board& board, SpiFlash& flash, uint8_t romPage) : flash_(flash) {
  board.memory().addRam("FCH SPI controller", kFchSpiBase, kFchSpiSize, this);
  registers_ = board.memory().pointer(kFchSpiBase + kFchSpiRomPage, 1);
  *registers_ = romPage;
  flash_.setPageRegister(registers_);
  flash_.selectTopPage(romPage);
}

void FchSpiController::onUnmap(PhysAddr address, uint64_t size) {
  const PhysAddr reg = kFchSpiBase + kFchSpiRomPage;
  if (address <= reg && reg < address + size) flash_.selectTopPage(*registers_);
}

}  // namespace sim
