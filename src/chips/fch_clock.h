// The FCH clock generator's reference clock (BCLK), programmed directly in its registers in the
// ACPI MMIO block. No lock: the firmware does not touch these at run time.
#pragma once

#include <cstdint>

namespace quellan {

namespace fch_clock_layout {
inline constexpr uint32_t kClockControl = 0xFED80E08;  // bit 0 cleared before a change
inline constexpr uint32_t kClockFrequency = 0xFED80E10;
inline constexpr uint32_t kClockTake = 0xFED80E40;
inline constexpr uint32_t kControlBit = 0x1;
inline constexpr uint32_t kFrequencyLowBits = 0x3;  // cleared before a change
inline constexpr uint32_t kIntegerShift = 4;
inline constexpr uint32_t kIntegerMask = 0x1FF;  // bits 12:4
inline constexpr uint32_t kFractionShift = 13;
inline constexpr uint32_t kFractionMask = 0xFFFF;  // bits 28:13
inline constexpr uint32_t kTakeFirst = 1u << 25;
inline constexpr uint32_t kTakeSecond = 1u << 30;
inline constexpr uint32_t kFieldCount = 24;
}  // namespace fch_clock_layout

// Whole MHz of the integer field: 0-3 are 100-103, 4-7 96-99, 8-11 108-111 and so on.
constexpr uint32_t BclkWholeMhz(uint32_t field) {
  return (field & ~4u) + 100 - (field & 4u);
}

// The field for whole MHz, or kFieldCount when no field gives it.
constexpr uint32_t BclkFieldOf(uint32_t wholeMhz) {
  for (uint32_t field = 0; field < fch_clock_layout::kFieldCount; ++field) {
    if (BclkWholeMhz(field) == wholeMhz) return field;
  }
  return fch_clock_layout::kFieldCount;
}
static_assert(BclkFieldOf(100) == 0 && BclkFieldOf(96) == 4 && BclkFieldOf(119) == 19);
static_assert(BclkFieldOf(95) == 24 && BclkFieldOf(120) == 24);

// The clock in units of 100 Hz.
uint32_t ReadBclk();
// target in units of 100 Hz. Writes nothing when the clock already runs at target or the whole
// MHz lie outside 96-119.
void SetBclk(uint32_t target);

}  // namespace quellan
