/*
 * Reads and changes fan settings that live in firmware variables and in the Super I/O chip's
 * registers. Both the variables and the chip writes are reached under the firmware's global lock,
 * so every exit after taking it has to release it. An item that does not get the lock mostly
 * returns with the record's status as the caller left it. Host payloads are runs of 32-bit words
 * ended by a terminator; CountPayloadValues measures them first, and PayloadValue then reads
 * within that count. Fan numbers are turned into register banks, and the per-bank tables give the
 * offsets to use.
 */
#include "fan/fan_items.h"

#include "chips/super_io.h"
#include "fan/fan_records.h"
#include "firmware/stored_items.h"
#include "firmware/variables.h"
#include "platform/bytes.h"
#include "trace/trace.h"

namespace quellan {

namespace {

constexpr uint32_t kLockTries = 3000;
constexpr uint32_t kFanSourceLockTries = 1000;
constexpr ItemId kCpuFanPwmDc = 0x04060018;
// A preset above any one-byte answer.
constexpr uint32_t kNoAnswer = 0xFFFFFFFF;

// The answer is cut to its low byte, so a mailbox that gave no answer looks the same as a stored
// 0. Callers here hold the global lock around it.
uint8_t ReadWispByte(FirmwareChannel& firmware, const FirmwareVariable& variable, uint32_t offset) {
  return static_cast<uint8_t>(
      firmware.ReadFirmwareVariable(variable.name, *variable.guid, offset, 1));
}

// Ties an item to the key that finds its row in the fan record table, and to the one bit it owns
// in kSwitchRegister.
struct SwitchOfItem {
  ItemId item;
  uint8_t key;
  uint8_t mask;
};
constexpr SwitchOfItem kSwitches[] = {
    {0x040D007D, 1, 0x01},
    {0x040D006D, 2, 0x04},
    {0x040D005D, 3, 0x08},
};

const SwitchOfItem* SwitchOf(ItemId item) {
  for (const SwitchOfItem& s : kSwitches) {
    if (s.item == item) return &s;
  }
  return nullptr;
}

// The record of a switch key, when it has a switch.
const FanRecord* SwitchRecord(ItemId item) {
  const SwitchOfItem* s = SwitchOf(item);
  if (s == nullptr) return nullptr;
  for (const FanRecord& record : kFanRecordTable) {
    // Rows with Bank 0 are passed over. The first row with the key decides: if it does not support
    // the switch, the search ends with nullptr, which get and set report as STS_FAILED.
    if (record.Bank != 0 && record.SwitchKey == s->key) {
      return record.SwitchSupported != 0 ? &record : nullptr;
    }
  }
  return nullptr;
}

// Nothing is checked here: index must be below the count that CountPayloadValues gave for the same
// buffer and start. With start 264, index 1 reads the four bytes at offset 268.
uint32_t PayloadValue(const uint8_t* buffer, uint32_t start, uint32_t index) {
  return platform::LoadU32(buffer + start + 4 * index);
}

// The register also holds bits that are not part of the source choice, so it is read first and the
// kSourceKeep bits are written back. The selector is not masked and must therefore stay clear of
// those bits.
void SetSourceBits(uint8_t bank, uint8_t reg, uint8_t selector) {
  const uint8_t old = OemLib::ReadHwmReg(bank, reg);
  OemLib::WriteHwmReg(bank, reg, static_cast<uint8_t>((old & kSourceKeep) | selector));
}

// Only bit 0 changes: 0x40 becomes 0x41 when switched on, and 0x41 becomes 0x40 when switched off.
void ChangeMultiSource(uint8_t bank, bool on) {
  const uint8_t old = OemLib::ReadHwmReg(bank, kFanMultiSource);
  OemLib::WriteHwmReg(bank, kFanMultiSource, on ? old | 1 : old & 0xFE);
}

// ReadFanProfile / WriteFanProfile: false when the lock was not had.
bool ReadFanProfile(FirmwareChannel& firmware, uint8_t bank, uint8_t& profile) {
  if (!firmware.AcquireGlobalLock(kLockTries)) return false;
  // A bank without a row leaves profile as the caller passed it, which is 0 from
  // FanProfileItem::get.
  if (const FanBank* row = FindFanBank(bank)) {
    profile = ReadWispByte(firmware, kWispSetupDataVariable, row->profileOffset);
  }
  firmware.ReleaseGlobalLock();
  return true;
}

// STS_SUCCESS, STS_FAILED when the firmware did not keep the byte, STS_NOT_SET when the lock
// was not had (nothing written).
uint32_t WriteFanProfile(FirmwareChannel& firmware, uint8_t bank, uint8_t profile) {
  if (!firmware.AcquireGlobalLock(kLockTries)) return STS_NOT_SET;
  bool kept = true;
  if (const FanBank* row = FindFanBank(bank)) {
    kept = WriteFirmwareField(firmware, kWispSetupDataVariable, row->profileOffset, 1, profile);
  }
  firmware.ReleaseGlobalLock();
  return kept ? STS_SUCCESS : STS_FAILED;
}

}  // namespace

// The caller holds the global lock, as FanModeDetectItem::get does. answered may be null, in which
// case the extra read that tells a stored 0 from silence is not made.
uint8_t GetFanModeFromNVRAM(FirmwareChannel& firmware, uint32_t featuresOffset,
                            uint32_t setupOffset, bool* answered) {
  const uint8_t detectMode = ReadWispByte(firmware, kFanSetupFeaturesVariable, featuresOffset);
  const uint8_t control = ReadWispByte(firmware, kWispSetupDataVariable, setupOffset);
  Trace("Group04 GetFanModeFromNVRAM DetectMode = %x, Control = %x\n", detectMode, control);
  if (answered != nullptr) {
    // A mailbox that does not answer leaves both data fields 0 as sent: a byte that is not 0
    // was the firmware's. Two zeros are asked once more with a preset no byte field can hold.
    *answered =
        detectMode != 0 || control != 0 ||
        firmware.ReadFirmwareVariable(kWispSetupDataVariable.name, *kWispSetupDataVariable.guid,
                                      setupOffset, 1, kNoAnswer) != kNoAnswer;
  }
  // The setup byte wins when it is 1 or 2; at 0 the detected mode decides. So control 0 with
  // detectMode 1 gives 1, control 0 with detectMode 0 gives 2, and control 3 gives 0.
  switch (control) {
    case 0:
      return detectMode == 1 ? 1 : 2;
    case 1:
      return 1;
    case 2:
      return 2;
    default:
      return 0;
  }
}

// The terminator is not counted, and a payload without one is counted to the end of the buffer. A
// null buffer, or one shorter than start, counts as empty; that test also keeps the unsigned
// subtraction below from wrapping.
uint32_t CountPayloadValues(const uint8_t* buffer, uint32_t bufferSize, uint32_t start) {
  if (buffer == nullptr || bufferSize < start) return 0;
  // Whole words only: 270 bytes with start 264 leave 6 bytes, so room is 1 and the last two bytes
  // are ignored.
  const uint32_t room = (bufferSize - start) / 4;
  uint32_t count = 0;
  while (count < room && PayloadValue(buffer, start, count) != kPayloadTerminator) ++count;
  return count;
}

FanModeDetectItem::FanModeDetectItem(const ItemDescriptor* descriptor, PluginServices& services,
                                     uint32_t featuresOffset, uint32_t setupOffset)
    : Item(descriptor),
      firmware_(services.firmware),
      featuresOffset_(featuresOffset),
      setupOffset_(setupOffset) {}

void FanModeDetectItem::get(ItemStatus* record) {
  Trace("Group04 Auto detect - GetItem 0x%x.\n", descriptor_.id);
  if (!firmware_.AcquireGlobalLock(kLockTries)) return;
  bool answered = false;
  uint32_t value = GetFanModeFromNVRAM(firmware_, featuresOffset_, setupOffset_, &answered);
  // Both bytes are in hand by now, so the lock is given back before the result is judged and the
  // failure exit needs no release of its own.
  firmware_.ReleaseGlobalLock();
  // Without the firmware's bytes the mode would be a guess the host shows as a reading.
  if (!answered) {
    record->status = STS_FAILED;
    return;
  }
  // This one item counts from 0 where the others count from 1.
  if (descriptor_.id == kCpuFanPwmDc) value -= 1;
  record->value = value;
  record->status = STS_SUCCESS;
}

FanLowSpeedSwitchItem::FanLowSpeedSwitchItem(const ItemDescriptor* descriptor,
                                             PluginServices& services)
    : Item(descriptor), firmware_(services.firmware) {}

void FanLowSpeedSwitchItem::get(ItemStatus* record) {
  Trace("Group04 EQ mode - GetItem 0x%x, ", descriptor_.id);
  const FanRecord* fan = SwitchRecord(descriptor_.id);
  if (fan == nullptr) {
    record->status = STS_FAILED;
    return;
  }
  // The level comes from the sense pin itself, not from the bytes an earlier set kept. Which call
  // reads it depends on the controller the pin hangs on, and any non-zero level is reported as 1.
  switch (fan->SensePinController) {
    case kControllerSioGpio:
      record->value = OemLib::ReadSioGpioLevel(fan->SensePin) ? 1 : 0;
      break;
    case kControllerSenseBlock: {
      uint32_t level = 0;
      if (!OemLib::ReadSenseGpio(fan->SensePin, level)) {
        record->status = STS_FAILED;
        return;
      }
      record->value = level != 0 ? 1 : 0;
      break;
    }
    case kControllerNone:
      record->status = STS_FAILED;
      return;
    default:
      break;
  }
  Trace("Mode %d (PWM=1, DC=0).\n", record->value);
  record->status = STS_SUCCESS;
}

void FanLowSpeedSwitchItem::set(ItemStatus* record) {
  // The host's size has to be saved before bufferSize is overwritten, because the length check
  // further down needs it. The reported size is in the record on the failure exits too.
  const uint32_t given = record->bufferSize;
  record->bufferSize = kReportedBufferSize;
  Trace("Group04 EQ mode - SetItem 0x%x.\n", descriptor_.id);
  const SwitchOfItem* which = SwitchOf(descriptor_.id);
  const FanRecord* fan = SwitchRecord(descriptor_.id);
  if (which == nullptr || fan == nullptr) {
    record->status = STS_FAILED;
    return;
  }
  // The switch and mode bytes are the host's: without both there is nothing to apply.
  if (record->buffer == nullptr || given < 2) {
    record->status = STS_INVALID_BUFFER;
    return;
  }
  // The members change before the lock is tried, so a set that ends at the lock has still replaced
  // them.
  switch_ = record->buffer[0];
  mode_ = record->buffer[1];
  if (!firmware_.AcquireGlobalLock(kLockTries)) return;
  if (fan->SwitchPinController == kControllerSioGpio) {
    if (!OemLib::ChipPresent()) {
      firmware_.ReleaseGlobalLock();
      record->status = STS_FAILED;
      return;
    }
    // A switch byte of 1 sets this item's bit and leaves the pins alone. With 0 the bit is
    // cleared, and only then is the mode byte looked at to configure the mode and switch pins.
    // Other switch values change nothing.
    if (switch_ == 1) {
      OemLib::SetSioRegBits(kSwitchDevice, kSwitchRegister, which->mask);
    } else if (switch_ == 0) {
      OemLib::ClearSioRegBits(kSwitchDevice, kSwitchRegister, which->mask);
      if (fan->ModePinController == kControllerSioGpio) {
        if (mode_ == 0) {
          Trace("DC Mode\n");
          OemLib::ConfigSioGpio(fan->ModePin, 0, 0);
          OemLib::ConfigSioGpio(fan->SwitchPin, 0, 0);
        } else if (mode_ == 1) {
          Trace("PWM MODE\n");
          OemLib::ConfigSioGpio(fan->ModePin, 0, 1);
          OemLib::ConfigSioGpio(fan->SwitchPin, 1, 0);
        }
      }
    }
  }
  firmware_.ReleaseGlobalLock();
  record->status = STS_SUCCESS;
}

FanMultiSourceItem::FanMultiSourceItem(const ItemDescriptor* descriptor, PluginServices& services)
    : Item(descriptor), firmware_(services.firmware) {}

// The payload is a fan number followed by its sources. For example, the words 2, s1, s2 and the
// terminator give count 3, so sources is 2 and fan 2 gets two sources with the third passed as 0.
void FanMultiSourceItem::set(ItemStatus* record) {
  Trace("Group04 MultiSource Switch - SetItem 0x%x.\n", descriptor_.id);
  const uint32_t count = CountPayloadValues(record->buffer, record->bufferSize, 0);
  Trace("bSourceCnt = %08X.\n", count);
  // A fan number alone, or an empty payload, names no source; it is taken as nothing to do, not as
  // an error.
  if (count < 2) {
    record->status = STS_SUCCESS;
    return;
  }
  const uint8_t* buffer = record->buffer;
  const uint32_t fanId = PayloadValue(buffer, 0, 0) & 0xFF;
  const uint32_t s1 = PayloadValue(buffer, 0, 1);
  const uint32_t sources = count - 1;
  bool applied = false;
  if (sources == 3) {
    const uint32_t s2 = PayloadValue(buffer, 0, 2), s3 = PayloadValue(buffer, 0, 3);
    Trace("FanId = %d, Source1 = 0x%x, Source2 = 0x%x, Source3 = 0x%x.\n", fanId, s1, s2, s3);
    applied = ApplyFanSources(firmware_, true, fanId, s1, s2, s3);
  } else if (sources == 2) {
    const uint32_t s2 = PayloadValue(buffer, 0, 2);
    Trace("FanId = %d, Source1 = 0x%x, Source2 = 0x%x.\n", fanId, s1, s2);
    applied = ApplyFanSources(firmware_, true, fanId, s1, s2, 0);
  } else {
    Trace("FanId = %d, Source1 = 0x%x.\n", fanId, s1);
    applied = ApplyFanSources(firmware_, false, fanId, s1, 0, 0);
  }
  record->status = applied ? STS_SUCCESS : STS_FAILED;
}

bool ApplyFanSources(FirmwareChannel& firmware, bool multi, uint32_t fanIndex, uint32_t s1,
                     uint32_t s2, uint32_t s3) {
  if (!firmware.AcquireGlobalLock(kFanSourceLockTries)) return false;
  // Without the chip the writes go nowhere, and nothing reads them back.
  if (!OemLib::ChipPresent()) {
    firmware.ReleaseGlobalLock();
    return false;
  }
  // The control bit is cleared before the bank registers are written and set again afterwards. A
  // new exit between the two must restore the bit as well as release the lock.
  OemLib::ClearSioRegBits(kFanControlDevice, kFanControlRegister, kFanControlBit);
  const uint8_t bank = BankOfFan(fanIndex);
  const uint8_t sel1 = MapFanSource(s1);
  const uint8_t sel2 = MapFanSource(s2);
  // A third source of 0 means there is none and gets its own selector instead of going through
  // MapFanSource; the two-source call relies on this.
  const uint8_t sel3 = s3 == 0 ? kNoSourceSelector : MapFanSource(s3);
  if (bank != kUnknownBank) {
    // Multi-source is switched off first and back on last, so the second and third selectors are
    // in place before the bit takes them into use. A single-source call leaves it off, and sel2
    // and sel3 go unused.
    ChangeMultiSource(bank, false);
    SetSourceBits(bank, kFanSourceFirst, sel1);
    if (multi) {
      SetSourceBits(bank, kFanSourceSecond, sel2);
      SetSourceBits(bank, kFanSourceThird, sel3);
      ChangeMultiSource(bank, true);
    }
  }
  OemLib::SetSioRegBits(kFanControlDevice, kFanControlRegister, kFanControlBit);
  firmware.ReleaseGlobalLock();
  return true;
}

FanSoftwareTemperatureItem::FanSoftwareTemperatureItem(const ItemDescriptor* descriptor,
                                                       PluginServices& services)
    : Item(descriptor), firmware_(services.firmware) {}

void FanSoftwareTemperatureItem::set(ItemStatus* record) {
  Trace("SW Call SetItem 0x04060022.\n");
  const uint32_t count = CountPayloadValues(record->buffer, record->bufferSize, 0);
  // The payload is made of fan and temperature pairs: 1, 45, 2, 50 is count 4 and two pairs. An
  // odd count leaves a fan without its temperature, so none of the pairs is applied.
  if (count % 2 != 0) {
    Trace("Error: Wrong input buffer size = %d.\n", count);
    record->status = STS_SUCCESS;
    return;
  }
  if (!firmware_.AcquireGlobalLock(kLockTries)) return;
  // Without the chip the writes below go nowhere, and nothing reads them back.
  if (!OemLib::ChipPresent()) {
    firmware_.ReleaseGlobalLock();
    record->status = STS_FAILED;
    return;
  }
  OemLib::ClearSioRegBits(kFanControlDevice, kFanControlRegister, kFanControlBit);
  for (uint32_t pair = 0; pair < count / 2; ++pair) {
    const uint32_t fanIndex = PayloadValue(record->buffer, 0, 2 * pair) & 0xFF;
    // Only the low byte is kept: 300 (0x12C) would be written as 44.
    const uint8_t temperature = PayloadValue(record->buffer, 0, 2 * pair + 1) & 0xFF;
    const uint8_t bank = BankOfFan(fanIndex);
    Trace("Fan %d Bank = 0x%x, Temperature = %d.\n", fanIndex, bank, temperature);
    const FanBank* row = FindFanBank(bank);
    if (row == nullptr) {
      Trace("Error: Wrong Fan %d Bank = 0x%x.\n", fanIndex, bank);
      // Leaving the loop, not the method, lets the control bit be set again and the lock be
      // released below. The pairs already handled stay applied, and those after this one are
      // dropped.
      break;
    }
    // The temperature goes in before the fan is pointed at the software source, so the fan does
    // not switch over to an older value.
    OemLib::WriteHwmReg(kSoftwareTemperatureBank, row->softwareTemperature, temperature);
    ChangeMultiSource(bank, false);
    SetSourceBits(bank, kFanSourceFirst, kSoftwareTemperatureSelector);
  }
  OemLib::SetSioRegBits(kFanControlDevice, kFanControlRegister, kFanControlBit);
  firmware_.ReleaseGlobalLock();
  record->status = STS_SUCCESS;
}

ExternalTemperatureItem::ExternalTemperatureItem(const ItemDescriptor* descriptor,
                                                 PluginServices& services)
    : Item(descriptor), firmware_(services.firmware) {}

void ExternalTemperatureItem::get(ItemStatus* record) {
  // 0xFFFFFFFF stands for no temperature, so get also fails after a set of that very value.
  if (stored_ == 0xFFFFFFFF) {
    record->status = STS_FAILED;
    return;
  }
  record->value = stored_;
  record->status = STS_SUCCESS;
}

void ExternalTemperatureItem::set(ItemStatus* record) {
  // The value is kept in memory whether or not the lock is had; the lock only decides if
  // STS_SUCCESS is reported.
  stored_ = record->value;
  if (!firmware_.AcquireGlobalLock(kLockTries)) return;
  firmware_.ReleaseGlobalLock();
  record->status = STS_SUCCESS;
}

FanProfileItem::FanProfileItem(const ItemDescriptor* descriptor, PluginServices& services)
    : Item(descriptor), firmware_(services.firmware) {}

// Has to run before the payload is touched. On refusal it fills in the status itself, so callers
// just return; on true the buffer is not null and holds at least kPayloadStart bytes.
bool FanProfileItem::tokenAccepted(ItemStatus* record) {
  if (firmware_.ValidateApiToken(record->buffer, record->bufferSize) != 0) {
    Trace("pStatus->status = STS_INVALID_API_TOKEN.\n");
    record->status = STS_INVALID_API_TOKEN;
    return false;
  }
  // The payload is placed after a token block of the one length the firmware takes.
  if (record->buffer == nullptr || record->bufferSize < kPayloadStart ||
      platform::LoadU32(record->buffer) != kTokenLength) {
    record->status = STS_INVALID_BUFFER;
    return false;
  }
  return true;
}

void FanProfileItem::get(ItemStatus* record) {
  Trace("SW Call GetItem 0x040DF000.\n");
  if (!tokenAccepted(record)) return;
  // The accepted token block is 4 + 260 bytes; the 44 payload bytes must fit after it.
  if (record->bufferSize < kPayloadStart + kGetPayloadSize) {
    record->status = STS_INVALID_BUFFER;
    return;
  }
  // All profiles are gathered before the first payload byte is written, so a lock that is not had
  // leaves the host's buffer as it was. Each read takes the lock anew, so the profiles are not one
  // snapshot.
  uint8_t profiles[kFanRecordCount] = {};
  for (uint32_t i = 0; i < kFanRecordCount; ++i) {
    // A profile that cannot be read is not reported as another fan's.
    if (!ReadFanProfile(firmware_, kFanRecordTable[i].Bank, profiles[i])) return;
  }
  uint8_t* payload = record->buffer + kPayloadStart;
  for (uint32_t i = 0; i < kFanRecordCount; ++i) {
    // Each fan takes 8 bytes, name id then profile. Five fans fill bytes 0 to 39 and the
    // terminator lands at 40, which makes the 44 bytes checked above.
    platform::StoreU32(payload + 8 * i, kFanRecordTable[i].NameId);
    platform::StoreU32(payload + 8 * i + 4, profiles[i]);
  }
  platform::StoreU32(payload + 8 * kFanRecordCount, kPayloadTerminator);
  record->value = 0;
  record->status = STS_SUCCESS;
}

void FanProfileItem::set(ItemStatus* record) {
  Trace("SW Call SetItem 0x040DF000.\n");
  if (!tokenAccepted(record)) return;
  const uint32_t count = CountPayloadValues(record->buffer, record->bufferSize, kPayloadStart);
  if (count % 2 != 0) {
    record->status = STS_INVALID_BUFFER;
    Trace("Error: Wrong input buffer size = %d.\n", count);
    return;
  }
  for (uint32_t pair = 0; pair < count / 2; ++pair) {
    const uint32_t nameId = PayloadValue(record->buffer, kPayloadStart, 2 * pair) & 0xFF;
    const uint32_t profile = PayloadValue(record->buffer, kPayloadStart, 2 * pair + 1) & 0xFF;
    // 255 marks a name that is not in the table; being above 4, it is caught by the range check
    // below before it could index the table.
    uint32_t fanIndex = 255;
    for (uint32_t i = 0; i < kFanRecordCount; ++i) {
      if (kFanRecordTable[i].NameId == nameId) {
        fanIndex = i;
        break;
      }
    }
    Trace("NameId / FanIndex / FanProfile = %d / %d / %d.\n", nameId, fanIndex, profile);
    if (fanIndex > 4 || profile > 4) {
      record->status = STS_INVALID_BUFFER;
      Trace("Error: FanIndex / FanProfile is not correct. %d / %d\n", fanIndex, profile);
      return;
    }
    // A profile that did not take ends the set as a bad pair does; the pairs before it stay.
    const uint32_t written =
        WriteFanProfile(firmware_, kFanRecordTable[fanIndex].Bank, static_cast<uint8_t>(profile));
    // The result is passed on as it is, so the host sees STS_NOT_SET for a lock that was not had
    // and STS_FAILED for a byte that was not kept.
    if (written != STS_SUCCESS) {
      record->status = written;
      return;
    }
  }
  record->status = STS_SUCCESS;
}

}  // namespace quellan
