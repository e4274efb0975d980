/*
 * Models the register sequence that changes the base clock. The constructor encodes the plant's
 * clock into the frequency register, then hooks two registers: one hook checks the order of
 * frequency writes, the other takes the change into the plant and settles the core clock. They
 * share two flags, fractionWritten_ and spoiled_, which last from one attempt to take a change to
 * the next.
 */
#include "sim/devices/fch_clock.h"

#include <cmath>

#include "sim/core/plant.h"
#include "sim/devices/fch_mmio.h"
#include "sim/devices/processor.h"

namespace sim {

namespace {

// Bit 2 counts as minus 4 and the other bits add to 100: field 3 is 103, 4 is 96, 7 is 99 and 12
// is 104.
uint32_t wholeMhz(uint32_t field) {
  return (field & ~4u) + 100 - (field & 4u);
}

constexpr uint32_t kIntegerBits = 0x1FFu << 4;
constexpr uint32_t kFractionBits = 0xFFFFu << 13;
constexpr uint32_t kControlRun = 1u << 0;
constexpr uint32_t kFrequencyLow = 0x3;
constexpr uint32_t kTakeFirst = 1u << 25;
constexpr uint32_t kTakeSecond = 1u << 30;

}  // namespace

double FchClock::megahertz(uint32_t reg) {
  return wholeMhz((reg >> 4) & 0x1FF) + ((reg >> 13) & 0xFFFF) / 65536.0;
}

FchClock::FchClock(Board& board, FchMmio& mmio) : board_(board) {
  const double mhz = PlantOf(board).get("clock.bclk", 100.0);
  const auto whole = static_cast<uint32_t>(std::floor(mhz));
  const auto fraction = static_cast<uint32_t>((mhz - whole) * 65536.0) & 0xFFFF;
  // Fields 0 to 23 cover each whole value from 96 to 119 once; outside that range the register is
  // left alone. A clock of 97.5 gives field 5 and fraction 0x8000, so 0x10000053.
  for (uint32_t field = 0; field < 24; ++field) {
    if (wholeMhz(field) == whole) {
      // Bits 1:0 run set, as bit 0 of the control word does: a change clears them first.
      mmio.registers().set(kFrequency, (fraction << 13) | (field << 4) | kFrequencyLow, 4);
      break;
    }
  }
  RegisterFile& regs = mmio.registers();
  regs.onWrite(kFrequency, [this, &regs](const RegisterWrite& write) {
    const uint32_t changed = write.before ^ write.after;
    // Writes that leave both frequency fields as they were pass unchecked, which is how bits 1:0
    // get cleared.
    if ((changed & (kIntegerBits | kFractionBits)) == 0) return write.after;
    const char* broken = nullptr;
    if ((regs.value(kControl, 4) & kControlRun) != 0) {
      // The test is on the value before the write, so clearing bits 1:0 together with a new
      // frequency is refused too.
      broken = "frequency changed while 0xE08 bit 0 is set";
    } else if ((write.before & kFrequencyLow) != 0) {
      broken = "frequency changed before bits 1:0 of 0xE10 were cleared";
    } else if ((changed & kIntegerBits) != 0 && (changed & kFractionBits) != 0) {
      broken = "integer field and fraction changed in one write";
    } else if ((changed & kIntegerBits) != 0 && fractionWritten_) {
      broken = "integer field written after the fraction";
    }
    if (broken != nullptr) {
      board_.reportViolation(name(), broken);
      spoiled_ = true;
      return write.before;
    }
    if ((changed & kFractionBits) != 0) fractionWritten_ = true;
    return write.after;
  });
  regs.onWrite(kTake, [this, &regs](const RegisterWrite& write) {
    // Only bit 30 going from 0 to 1 asks for the change.
    const bool second = (write.after & kTakeSecond) != 0 && (write.before & kTakeSecond) == 0;
    if (!second) return write.after;
    const char* broken = nullptr;
    if ((write.before & kTakeFirst) == 0) {
      broken = (write.after & kTakeFirst) != 0 ? "bits 25 and 30 of 0xE40 set in one write"
                                               : "bit 30 of 0xE40 set before bit 25";
    } else if ((regs.value(kControl, 4) & kControlRun) != 0 ||
               (regs.value(kFrequency, 4) & kFrequencyLow) != 0) {
      broken = "change taken without the clears of 0xE08 bit 0 and 0xE10 bits 1:0";
    }
    if (broken != nullptr) board_.reportViolation(name(), broken);
    const bool spoiled = spoiled_;
    // Every attempt ends the sequence, even a refused one, so the next starts with both flags
    // clear; spoiled keeps the old flag for the test below.
    fractionWritten_ = false;
    spoiled_ = false;
    // A change one of whose steps was refused is not taken in part.
    if (broken != nullptr || spoiled) return write.before & ~kTakeSecond;
    ++takes_;
    PlantOf(board_).set("clock.bclk", megahertz(regs.value(kFrequency, 4)));
    settleCoreClock(board_);
    return write.after & ~kTakeBits;
  });
}

}  // namespace sim
