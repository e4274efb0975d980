#include "chips/vr_controller.h"

namespace quellan {

VrControllerFrame::VrControllerFrame(FirmwareChannel& firmware)
    : firmware_(firmware), open_(firmware.AcquireGlobalLock(vr::kLockTries)) {
  if (!open_) return;
  for (uint8_t step : vr::kUnlock) write(vr::kProtection, step);
  savedPage_ = read(vr::kPageSelect);
}

VrControllerFrame::~VrControllerFrame() {
  if (!open_) return;
  write(vr::kPageSelect, savedPage_);
  write(vr::kProtection, vr::kLock);
  firmware_.ReleaseGlobalLock();
}

}  // namespace quellan
