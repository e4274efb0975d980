/*
 * Converts the reference clock between units of 100 Hz and a register holding a whole-MHz code and
 * a 16-bit binary fraction. A change clears the control and low frequency bits, writes integer
 * then fraction, and raises the take bits last.
 */
#include "chips/fch_clock.h"

#include "platform/primitives.h"

namespace quellan {

using namespace fch_clock_layout;

namespace {

uint32_t IntegerField(uint32_t reg) {
  return (reg >> kIntegerShift) & kIntegerMask;
}

uint32_t FractionField(uint32_t reg) {
  return (reg >> kFractionShift) & kFractionMask;
}

}  // namespace

uint32_t ReadBclk() {
  uint32_t reg = 0;
  platform::ReadPhysical32(kClockFrequency, &reg);
  return BclkWholeMhz(IntegerField(reg)) * 10000 + FractionField(reg) * 10000 / 65536;
}

void SetBclk(uint32_t target) {
  uint32_t control = 0;
  uint32_t frequency = 0;
  uint32_t take = 0;
  platform::ReadPhysical32(kClockControl, &control);
  platform::ReadPhysical32(kClockFrequency, &frequency);
  platform::ReadPhysical32(kClockTake, &take);
  const uint32_t whole = target / 10000;
  // 1005000 (100.5 MHz) leaves 5000, giving 5000 * 65536 / 10000 = 32768; the product cannot
  // overflow 32 bits.
  const uint32_t fraction = ((target % 10000) * 65536 / 10000) & 0xFFFF;
  // Compared as register fields because both conversions round down: 1000001 gives fraction 6,
  // which ReadBclk reports as 1000000.
  if (BclkWholeMhz(IntegerField(frequency)) == whole && FractionField(frequency) == fraction) {
    return;
  }
  const uint32_t field = BclkFieldOf(whole);
  if (field == kFieldCount) return;
  if ((control & kControlBit) != 0) {
    control &= ~kControlBit;
    platform::WritePhysical32(kClockControl, control);
  }
  frequency &= ~kFrequencyLowBits;
  platform::WritePhysical32(kClockFrequency, frequency);
  frequency = (frequency & ~(kIntegerMask << kIntegerShift)) | (field << kIntegerShift);
  platform::WritePhysical32(kClockFrequency, frequency);
  frequency = (frequency & ~(kFractionMask << kFractionShift)) | (fraction << kFractionShift);
  platform::WritePhysical32(kClockFrequency, frequency);
  take |= kTakeFirst;
  platform::WritePhysical32(kClockTake, take);
  // take still holds kTakeFirst, so this write carries both bits.
  take |= kTakeSecond;
  platform::WritePhysical32(kClockTake, take);
}

}  // namespace quellan
