#include "cpu/voltage_items.h"

#include "chips/smbus.h"
#include "chips/vr_controller.h"
#include "platform/efi.h"
#include "trace/trace.h"

namespace quellan {

using namespace voltage;

uint32_t AuxiliaryValue(const PluginServices& services, ItemId id) {
  Item* item = services.findItem(id);
  if (item == nullptr) return 0;
  ItemStatus record{};
  record.status = STS_NOT_SET;
  item->get(&record);
  return record.value;
}

// ---- CPU rails ----

CpuVoltageItem::CpuVoltageItem(const ItemDescriptor* descriptor, PluginServices& services,
                               uint32_t width, uint32_t offset)
    : OcmrVariableItem(descriptor, services, width, offset), services_(services) {
  const uint32_t autoDetect = AuxiliaryValue(services_, kAutoDetectAuxiliary);
  cpuType_ = GetCpuType();
  {
    VrControllerFrame frame(firmware());
    if (frame.open()) readMode(frame);
  }
  if ((autoDetect & kHideBit) != 0 && (cpuType_ & kHidingCpuType) != 0) {
    descriptor_.flags |= ITEM_FLAG_HIDDEN;
  }
}

// A mode that could not be read stays unknown, since the rail's registers of the two modes
// cannot be told apart; a later get or set reads it again.
bool CpuVoltageItem::readMode(VrControllerFrame& frame) {
  frame.selectPage(page());
  const uint8_t mode = frame.read(vr::kMode);
  if (!frame.answered()) return false;
  mode_ = (mode & vr::kModeAbsolute) != 0 ? RailMode::kAbsolute : RailMode::kOffset;
  const RailRange range = RangeOf(descriptor_.id, mode_);
  descriptor_.minimum = range.minimum;
  descriptor_.step = range.step;
  descriptor_.count = range.count;
  return true;
}

uint8_t CpuVoltageItem::page() const {
  return descriptor_.id == kSocVoltageId ? vr::kSocPage : vr::kCorePage;
}

bool CpuVoltageItem::hidden() {
  return (AuxiliaryValue(services_, kAutoDetectAuxiliary) & kHideBit) != 0 &&
         (cpuType_ & kHidingCpuType) != 0;
}

void CpuVoltageItem::get(ItemStatus* record) {
  VrControllerFrame frame(firmware());
  if (!frame.open() || (mode_ == RailMode::kNotRead && !readMode(frame))) {
    record->status = STS_FAILED;
    return;
  }
  frame.selectPage(page());
  uint32_t value = 0;
  if (mode_ == RailMode::kAbsolute) {
    const uint32_t vid = uint32_t{frame.read(vr::kVidHigh)} << 8 | frame.read(vr::kVidLow);
    value = IndexOfVid(vid);
  } else {
    const auto offset = static_cast<int8_t>(frame.read(vr::kOffset));
    value = static_cast<uint32_t>(offset + static_cast<int32_t>(kOffsetSteps)) & 0xFF;
  }
  // A reading the controller did not give is no reading: the host and "System Performance"
  // would take a made-up figure for the rail's.
  if (!frame.answered()) {
    record->status = STS_FAILED;
    return;
  }
  record->value = value;
  record->status = STS_SUCCESS;
}

void CpuVoltageItem::set(ItemStatus* record) {
  record->status = STS_SUCCESS;
  // A store request has nowhere to go: the rail is the controller's alone.
  if ((record->mode & MODE_STORE) == 0 && (record->mode & MODE_APPLY) != 0 && !hidden()) {
    VrControllerFrame frame(firmware());
    // Without the rail's mode the value would go into a register of the other mode.
    if (frame.open() && mode_ == RailMode::kNotRead && !readMode(frame)) {
      record->status = STS_FAILED;
      return;
    }
    if (frame.open()) {
      frame.selectPage(page());
      if (mode_ == RailMode::kAbsolute) {
        const uint16_t vid = VidOfIndex(record->value);
        frame.write(vr::kVidLow, vid & 0xFF);
        frame.write(vr::kVidHigh, vid >> 8);
      } else {
        frame.write(vr::kOffset, (record->value - kOffsetSteps) & 0xFF);
      }
    }
    // Without the lock, or with a write the controller did not take, the rail is not where the
    // host asked.
    if (!frame.writesTook()) record->status = STS_FAILED;
  }
}

// ---- board rails ----

RegulatorVoltageItem::RegulatorVoltageItem(const ItemDescriptor* descriptor,
                                           PluginServices& services, uint32_t width,
                                           uint32_t offset, uint8_t port, uint8_t address,
                                           uint8_t reg, uint32_t signKind)
    : OcmrVariableItem(descriptor, services, width, offset),
      port_(port),
      address_(address),
      register_(reg),
      regulatorBase_(descriptor->minimum & kBaseMask),
      step_(descriptor->step),
      defaultValue_(descriptor->defaultValue),
      defaultIndex_(step_ == 0 ? 0 : (defaultValue_ - regulatorBase_) / step_),
      signKind_(signKind == 1 ? SignKind::kBitSetIsAbove : SignKind::kBitSetIsBelow) {}

void RegulatorVoltageItem::get(ItemStatus* record) {
  if (!firmware().AcquireGlobalLock(vr::kLockTries)) return;
  uint8_t reg = 0;
  bool answered = true;
  if ((SmbusByteTransfer(port_, address_, smbus::kKindRead, register_, &reg) & 0x80000000u) != 0) {
    answered =
        (SmbusByteTransfer(port_, address_, smbus::kKindRead, register_, &reg) & 0x80000000u) == 0;
  }
  firmware().ReleaseGlobalLock();
  // Two failed reads leave no reading: the default index would pass for one.
  if (!answered) {
    record->status = STS_FAILED;
    return;
  }
  record->value = RegulatorValue(reg, defaultIndex_, signKind_);
  Trace("GetItem dOutValue = %x\n", record->value);
  record->status = STS_SUCCESS;
}

void RegulatorVoltageItem::set(ItemStatus* record) {
  const uint32_t value = record->value;
  // A store the firmware did not keep ends the set before the rail is touched: the host is told
  // that nothing of it took.
  if ((record->mode & MODE_STORE) != 0 && !writeRaw((value - 1) & 0xFF)) {
    record->status = STS_FAILED;
    return;
  }
  Trace("SetItem dCurrentIndex = %x\n", value);
  bool tookWrite = true;
  if ((record->mode & MODE_APPLY) != 0) {
    const uint32_t byte = RegulatorByte(value, defaultIndex_, signKind_);
    if (!firmware().AcquireGlobalLock(vr::kLockTries)) return;
    if (byte <= 0xFF) {
      Trace("SetItem nVolIndex = %x\n", byte);
      auto data = static_cast<uint8_t>(byte);
      if ((SmbusByteTransfer(port_, address_, smbus::kKindWrite, register_, &data) & 0x80000000u) !=
          0) {
        tookWrite = (SmbusByteTransfer(port_, address_, smbus::kKindWrite, register_, &data) &
                     0x80000000u) == 0;
      }
    }
    firmware().ReleaseGlobalLock();
  }
  // A write that failed twice left the rail where it was.
  record->status = tookWrite ? STS_SUCCESS : STS_FAILED;
}

}  // namespace quellan
