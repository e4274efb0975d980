#include "chips/vr_controller.h"

namespace quellan {

VrControllerFrame::VrControllerFrame(FirmwareChannel& firmware)
    : firmware_(firmware), open_(firmware.AcquireGlobalLock(vr::kLockTries)) {
  if (!open_) return;
  for (uint8_t step : vr::kUnlock) write(vr::kProtection, step);
  savedPage_ = read(vr::kPageSelect);
  pageKnown_ = !failed_;
}

bool VrControllerFrame::transfer(uint8_t kind, uint8_t reg, uint8_t* data, uint32_t attempts) {
  for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
    if ((SmbusByteTransfer(vr::kPort, vr::kAddress, kind, reg, data) & 0x80000000u) == 0) {
      return true;
    }
  }
  return false;
}

uint8_t VrControllerFrame::read(uint8_t reg) {
  uint8_t data = 0;
  if (failed_ || !transfer(smbus::kKindRead, reg, &data)) {
    failed_ = true;
    return 0;
  }
  return data;
}

void VrControllerFrame::write(uint8_t reg, uint8_t value) {
  if (failed_ || !transfer(smbus::kKindWrite, reg, &value)) failed_ = true;
}

VrControllerFrame::~VrControllerFrame() {
  if (!open_) return;
  // A page that could not be read is not overwritten with a guess. The close is tried harder
  // than the work: the firmware finds the controller as this frame leaves it.
  if (pageKnown_) transfer(smbus::kKindWrite, vr::kPageSelect, &savedPage_, kCloseAttempts);
  uint8_t lock = vr::kLock;
  transfer(smbus::kKindWrite, vr::kProtection, &lock, kCloseAttempts);
  firmware_.ReleaseGlobalLock();
}

}  // namespace quellan
