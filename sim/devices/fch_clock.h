// The FCH clock generator's reference clock in the ACPI MMIO block: 0xE10 holds the integer field
// (bits 12:4; 0-3 are 100-103 MHz, 4-7 96-99, 8-11 108-111, ...) and the fraction (bits 28:13, in
// 1/65536 MHz). A change is taken only on its sequence: 0xE08 bit 0 and 0xE10 bits 1:0 cleared
// (both run set), then the integer field, then the fraction (one write each), then 0xE40 bit 25,
// then bit 30 in a write of its own; the generator then clears both. A write out of that order
// is refused (the register keeps its value) and reported as a violation. The clock runs in the
// plant's "clock.bclk" (MHz) and the cores' "clock.core" follows it times "ratio.core".
#pragma once

#include <cstdint>

#include "sim/core/board.h"

namespace sim {

class FchMmio;

class FchClock : public Component {
 public:
  static constexpr uint32_t kControl = 0xE08;
  static constexpr uint32_t kFrequency = 0xE10;
  static constexpr uint32_t kTake = 0xE40;
  static constexpr uint32_t kTakeBits = (1u << 25) | (1u << 30);

  // Shows the plant's "clock.bclk" in the frequency register.
  FchClock(Board& board, FchMmio& mmio);

  uint64_t takes() const { return takes_; }
  static double megahertz(uint32_t frequencyRegister);

 private:
  Board& board_;
  uint64_t takes_ = 0;
  bool fractionWritten_ = false;
  bool spoiled_ = false;  // a step of the change under way was refused
};

}  // namespace sim
