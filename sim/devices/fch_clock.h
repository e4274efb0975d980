// The FCH clock generator's reference clock in the ACPI MMIO block: 0xE10 holds the integer field
// (bits 12:4; 0-3 are 100-103 MHz, 4-7 96-99, 8-11 108-111, ...) and the fraction (bits 28:13, in
// 1/65536 MHz). What is written there takes effect only when bits 25 and 30 of 0xE40 are both
// set; the generator then clears them. The clock runs in the plant's "clock.bclk" (MHz) and the
// cores' "clock.core" follows it times "ratio.core".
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
};

}  // namespace sim
