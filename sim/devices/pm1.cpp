/*
 * Keeps status and enable as four byte registers whose write hooks only count writes carrying bit
 * 5, and switches GBL_EN on when its configured time comes.
 */
#include "sim/devices/pm1.h"

namespace sim {

namespace {

constexpr RegisterDef kPm1Registers[] = {
    {"PM1_STS_LOW", 0, 1, 0, 0, 0xFF},
    {"PM1_STS_HIGH", 1, 1, 0, 0, 0xFF},
    {"PM1_EN_LOW", 2},
    {"PM1_EN_HIGH", 3},
};

}  // namespace

Pm1EventBlock::Pm1EventBlock(Board& board, uint16_t port, bool gblEn,
                             std::optional<uint64_t> gblEnAfterMs)
    : RegisterDevice(board), port_(port), gblEnAfterMs_(gblEnAfterMs) {
  RegisterFile& block = addBank("", kPm1Registers);
  if (gblEn) block.set(2, kGlobal);
  // Counts from the written data, since the written 1 clears the bit in the result.
  block.onWrite(0, [this](const RegisterWrite& write) {
    if ((write.data & kGlobal) != 0) ++globalStatusWrites_;
    return write.after;
  });
  block.onWrite(2, [this](const RegisterWrite& write) {
    if ((write.data & kGlobal) != 0) ++globalEnableWrites_;
    return write.after;
  });
  block.exposePorts(port, 4);
}

void Pm1EventBlock::onTime(uint64_t nowMs) {
  if (gblEnAfterMs_ && nowMs >= *gblEnAfterMs_) {
    setEnable(enable() | kGlobal);
    // Fires once, so software can clear GBL_EN afterwards without it coming back.
    gblEnAfterMs_.reset();
  }
}

}  // namespace sim
