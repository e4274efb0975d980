#include "sim/devices/fch_clock.h"

#include <cmath>

#include "sim/core/plant.h"
#include "sim/devices/fch_mmio.h"
#include "sim/devices/processor.h"

namespace sim {

namespace {

uint32_t wholeMhz(uint32_t field) {
  return (field & ~4u) + 100 - (field & 4u);
}

}  // namespace

double FchClock::megahertz(uint32_t reg) {
  return wholeMhz((reg >> 4) & 0x1FF) + ((reg >> 13) & 0xFFFF) / 65536.0;
}

FchClock::FchClock(Board& board, FchMmio& mmio) : board_(board) {
  const double mhz = PlantOf(board).get("clock.bclk", 100.0);
  const auto whole = static_cast<uint32_t>(std::floor(mhz));
  const auto fraction = static_cast<uint32_t>((mhz - whole) * 65536.0) & 0xFFFF;
  for (uint32_t field = 0; field < 24; ++field) {
    if (wholeMhz(field) == whole) {
      mmio.registers().set(kFrequency, (fraction << 13) | (field << 4), 4);
      break;
    }
  }
  mmio.registers().onWrite(kTake, [this, &mmio](const RegisterWrite& write) {
    if ((write.after & kTakeBits) != kTakeBits) return write.after;
    ++takes_;
    PlantOf(board_).set("clock.bclk", megahertz(mmio.registers().value(kFrequency, 4)));
    settleCoreClock(board_);
    return write.after & ~kTakeBits;
  });
}

}  // namespace sim
