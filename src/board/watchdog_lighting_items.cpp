/*
 * Drives the Super I/O watchdog and serves two lighting bytes kept in the kSetupLedDataVariable
 * firmware variable. The watchdog item holds no state and works directly on chip registers. Both
 * lighting items take their byte at construction, and the switch item also samples the other
 * item's value then, which later decides whether its set writes at all. Its get decodes the byte
 * and leaves the companion flag that its set needs for encoding.
 */
#include "board/watchdog_lighting_items.h"

#include "chips/super_io.h"
#include "firmware/variables.h"

namespace quellan {

namespace {

constexpr uint8_t kResetRouteDevice = 0x0D;
constexpr uint8_t kResetRoute = 0xF0;
constexpr uint8_t kResetRouteBits = 0x18;  // bits 4-3
constexpr uint8_t kResetRouteOn = 0x08;
constexpr uint8_t kWatchdogDevice = 0x08;
constexpr uint8_t kWatchdogArm = 0x10;  // in the device's activation register
constexpr uint8_t kWatchdogCount = 0xF9;
constexpr uint32_t kLockTries = 3000;

// StoredValueItem.get on a local record: the firmware's byte, read now.
uint32_t ReadAtStartUp(StoredValueItem& item) {
  ItemStatus local{};
  // The qualified call bypasses the virtual get, which in both callers would work from current_
  // before it has been filled.
  item.StoredValueItem::get(&local);
  return local.value;
}

}  // namespace

void WatchdogTimerItem::set(ItemStatus* record) {
  // Only the low byte counts, so 0x100 disarms just as 0 does.
  const uint8_t v = record->value & 0xFF;
  // The registers below cannot be read back for the count (it runs down): ask for the chip
  // first, so that a board without it is not told its watchdog was set.
  if (!OemLib::ChipPresent()) {
    record->status = STS_FAILED;
    return;
  }
  const uint8_t route = OemLib::ReadSioReg(kResetRouteDevice, kResetRoute);
  // Only bits 4-3 change: a route of 0x1F becomes 0x0F when arming and 0x07 when disarming.
  OemLib::WriteSioReg(
      kResetRouteDevice, kResetRoute,
      static_cast<uint8_t>((route & ~kResetRouteBits) | (v != 0 ? kResetRouteOn : 0)));
  const uint8_t active = OemLib::ReadSioReg(kWatchdogDevice, sio::kDeviceActivation);
  OemLib::WriteSioReg(
      kWatchdogDevice, sio::kDeviceActivation,
      static_cast<uint8_t>(v != 0 ? active | kWatchdogArm : active & ~kWatchdogArm));
  OemLib::WriteSioReg(kWatchdogDevice, kWatchdogCount, v);
  record->status = STS_SUCCESS;
}

LedSettingItem::LedSettingItem(const ItemDescriptor* descriptor, PluginServices& services,
                               uint32_t width, uint32_t offset)
    : VariableFieldItem(descriptor, services, kSetupLedDataVariable.name,
                        kSetupLedDataVariable.guid, width, offset) {
  current_ = ReadAtStartUp(*this);
}

void LedSettingItem::get(ItemStatus* record) {
  record->value = current_;
  record->status = STS_SUCCESS;
}

void LedSettingItem::set(ItemStatus* record) {
  record->status = STS_SUCCESS;
}

LedS0SwitchItem::LedS0SwitchItem(const ItemDescriptor* descriptor, PluginServices& services,
                                 uint32_t width, uint32_t offset)
    : VariableFieldItem(descriptor, services, kSetupLedDataVariable.name,
                        kSetupLedDataVariable.guid, width, offset) {
  current_ = ReadAtStartUp(*this);
  // One sample is enough, because LedSettingItem keeps answering with its start-up byte. Without
  // that item glimra_ stays 0 and set is free to write.
  if (Item* glimra = services.findItem(kGlimraWdl)) {
    ItemStatus local{};
    glimra->get(&local);
    glimra_ = local.value;
  }
}

void LedS0SwitchItem::get(ItemStatus* record) {
  if (current_ == kNotRead) readRaw(&current_);
  // Byte 2, for example, gives value 1 and companion 0. A byte outside the table leaves the
  // record's value and companion_ as they were.
  for (const LedSwitchByte& row : kLedSwitchBytes) {
    if (row.byte == current_) {
      record->value = row.value;
      companion_ = row.companion;
    }
  }
  record->status = STS_SUCCESS;
}

void LedS0SwitchItem::set(ItemStatus* record) {
  if (glimra_ == 1) {
    record->status = STS_SUCCESS;
    return;
  }
  // The companion flag is carried over: with companion 1, value 1 encodes to 0 and value 0 to 3.
  // Values other than 0 and 1 also encode to 3.
  const uint8_t byte = EncodeLedSwitch(record->value & 0xFF, companion_);
  if (!firmware().AcquireGlobalLock(kLockTries)) return;
  const bool kept = writeRaw(byte);
  // Released before the result is judged, so the failure path cannot return with the lock held.
  firmware().ReleaseGlobalLock();
  if (!kept) {
    // Whatever the firmware holds now is read by the next get.
    current_ = kNotRead;
    record->status = STS_FAILED;
    return;
  }
  current_ = byte;
  record->status = STS_SUCCESS;
}

}  // namespace quellan
