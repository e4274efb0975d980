#include "sim/devices/fch_mmio.h"

namespace sim {

namespace {

constexpr RegisterDef kMmioRegisters[] = {
    {"SMI_A8", 0x2A8, 4, 0x0C000000},   // bits 27:26 set: SMBus port 1 not routed to its bus
    {"PMIO_00", 0x300, 4, 0x00000000},  // bit 16 clear: the same
    {"PMIO_74", FchMmio::kReleaseSignal, 1, 0x00},  // PM byte 0x74: bit 7 the lock release signal
    // The clock generator (behaviour in sim/devices/fch_clock.h).
    {"MISC_CGPLL_CTL", 0xE08, 4, 0x00000001},
    {"MISC_CGPLL_FREQ", 0xE10, 4, 0x00000000},
    {"MISC_CGPLL_TAKE", 0xE40, 4, 0x00000000},
};

}  // namespace

FchMmio::FchMmio(Board& board) : RegisterDevice(board) {
  RegisterFile& registers = addBank("", kMmioRegisters);
  registers.addStorage(0, kSize);
  registers.exposeMemory("FCH ACPI MMIO", kBase, kSize);
  registers.onWrite(kReleaseSignal, [this](const RegisterWrite& write) {
    const uint32_t cleared = write.after & ~uint32_t{kReleaseBit};
    if ((write.data & kReleaseBit) != 0 && (write.before & kReleaseBit) == 0) {
      ++releaseSignals_;
      // Consumed before the firmware hears of it, so it finds the bit clear.
      this->registers().set(kReleaseSignal, cleared);
      for (const auto& listener : releaseListeners_) listener();
    }
    return cleared;
  });
}

uint8_t FchMmio::byte(uint32_t offset) const {
  return static_cast<uint8_t>(registers().value(offset));
}

void FchMmio::setByte(uint32_t offset, uint8_t value) {
  registers().set(offset, value);
}

}  // namespace sim
