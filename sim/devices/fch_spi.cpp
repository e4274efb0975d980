#include "sim/devices/fch_spi.h"

#include <array>

namespace sim {

namespace {

constexpr std::array<RegisterDef, 1> kSpiRegisters{{
    {"ROM_PAGE", kFchSpiRomPage, 1, kFchSpiRomPageReset},  // 16 MiB page of the ROM window
}};

}  // namespace

FchSpiController::FchSpiController(Board& board, SpiFlash& flash, uint8_t romPage)
    : RegisterDevice(board), flash_(flash) {
  // The board decides the page the chipset comes out of reset with.
  std::array<RegisterDef, 1> registers = kSpiRegisters;
  registers[0].reset = romPage;
  RegisterFile& bank = addBank("", registers);
  bank.addStorage(0, kFchSpiSize);
  bank.exposeMemory("FCH SPI controller", kFchSpiBase, kFchSpiSize);
  bank.onWrite(kFchSpiRomPage, [this](const RegisterWrite& write) {
    flash_.selectTopPage(static_cast<uint8_t>(write.after));
    return write.after;
  });
  flash_.beforeTopWindowMap([this] { this->registers().takePendingWrites(); });
  flash_.selectTopPage(romPage);
}

void FchSpiController::stateLoaded() {
  flash_.selectTopPage(romPage());
}

}  // namespace sim
