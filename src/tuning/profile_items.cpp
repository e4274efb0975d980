/*
 * Answers get and set requests for an overclocking profile and two read-only capability values.
 * Each get passes the token and buffer check first, works out its value, then leaves it both in
 * the record and in the payload behind the token. The profile's set takes its value from that same
 * payload, while the capability sets check the token and refuse. The profile and the XMP flags
 * come from different bytes of one firmware variable.
 */
#include "tuning/profile_items.h"

#include "chips/smu.h"
#include "firmware/variables.h"
#include "platform/bytes.h"

namespace quellan {

using namespace profile;

// The payload starts at 4 + 260 = 264 and takes 8 bytes, so a buffer under 272 bytes is refused.
// The null and size tests come before the length word is loaded, since that load reads the buffer.
bool TokenPayloadReady(FirmwareChannel& firmware, ItemStatus* record) {
  if (firmware.ValidateApiToken(record->buffer, record->bufferSize) != 0) {
    record->status = STS_INVALID_API_TOKEN;
    return false;
  }
  // A firmware that accepts a token block of another length must not move the payload, and the
  // value with its terminator must lie within the host's buffer.
  if (record->buffer == nullptr || record->bufferSize < kPayloadStart + kPayloadSize ||
      platform::LoadU32(record->buffer) != kTokenLength) {
    record->status = STS_INVALID_BUFFER;
    return false;
  }
  return true;
}

void WriteTokenPayload(ItemStatus* record, uint32_t value) {
  platform::StoreU32(record->buffer + kPayloadStart, value);
  platform::StoreU32(record->buffer + kPayloadStart + 4, kPayloadTerminator);
}

// Skips the payload checks, so a short buffer with an accepted token ends in STS_UNSUPPORTED, not
// STS_INVALID_BUFFER.
void ReadOnlyTokenSet(FirmwareChannel& firmware, ItemStatus* record) {
  if (firmware.ValidateApiToken(record->buffer, record->bufferSize) != 0) {
    record->status = STS_INVALID_API_TOKEN;
    return;
  }
  record->status = STS_UNSUPPORTED;
}

OverclockProfileItem::OverclockProfileItem(const ItemDescriptor* descriptor,
                                           PluginServices& services, uint32_t width,
                                           uint32_t offset)
    : OcmrVariableItem(descriptor, services, width, offset) {}

bool OverclockProfileItem::writeMemoryProfile(uint32_t value) {
  return WriteFirmwareField(firmware(), kOcmrSettingsVariable, kMemoryProfileOffset, 1, value);
}

void OverclockProfileItem::get(ItemStatus* record) {
  if (!TokenPayloadReady(firmware(), record)) return;
  StoredValueItem::get(record);
  const uint32_t memoryProfile =
      firmware().ReadFirmwareVariable(kOcmrSettingsVariable.name, *kOcmrSettingsVariable.guid,
                                      kMemoryProfileOffset, 1) &
      0xFF;
  // Either source is enough: the switch byte at 1, or a stored profile in 5-9 or 11-13. A stored 7
  // is reported as 5, while a stored 10 stays 10 unless the switch is on.
  if (memoryProfile == kMemoryProfileOn || FoldsToMemoryProfile(record->value)) {
    record->value = kMemoryProfileChoice;
  }
  record->status = STS_SUCCESS;
  WriteTokenPayload(record, record->value);
}

void OverclockProfileItem::set(ItemStatus* record) {
  if (!TokenPayloadReady(firmware(), record)) return;
  // TokenPayloadReady leaves the terminator unchecked because a get writes it itself; here the
  // host must have supplied it.
  if (platform::LoadU32(record->buffer + kPayloadStart + 4) != kPayloadTerminator) {
    record->status = STS_INVALID_BUFFER;
    return;
  }
  record->value = platform::LoadU32(record->buffer + kPayloadStart);
  // A byte the firmware did not keep fails the set and ends it; the switch is read afresh on
  // every get, and a failed store leaves the profile byte to be read again too.
  if (record->value == kMemoryProfileChoice) {
    // Choice 5 only turns the switch on; the stored profile keeps its earlier value.
    if (!writeMemoryProfile(kMemoryProfileOn)) {
      record->status = STS_FAILED;
      return;
    }
  } else {
    // The profile is stored before the switch goes off, so a failed store leaves the switch as it
    // was and its status reaches the host.
    StoredValueItem::set(record);
    if (record->status != STS_SUCCESS) return;
    if (!writeMemoryProfile(kMemoryProfileOff)) {
      record->status = STS_FAILED;
      return;
    }
  }
  record->status = STS_SUCCESS;
}

XmpCapabilityItem::XmpCapabilityItem(const ItemDescriptor* descriptor, PluginServices& services)
    : Item(descriptor), firmware_(services.firmware) {}

void XmpCapabilityItem::get(ItemStatus* record) {
  if (!TokenPayloadReady(firmware_, record)) return;
  bool any = false;
  // Runs through all three offsets without stopping at the first hit, so bytes_ is wholly
  // refreshed. Bytes 0, 0, 2 give 1.
  for (uint32_t i = 0; i < 3; ++i) {
    bytes_[i] = static_cast<uint8_t>(firmware_.ReadFirmwareVariable(
        kOcmrSettingsVariable.name, *kOcmrSettingsVariable.guid, kXmpOffsets[i], 1));
    any = any || bytes_[i] != 0;
  }
  record->value = any ? 1 : 0;
  WriteTokenPayload(record, record->value);
  record->status = STS_SUCCESS;
}

void XmpCapabilityItem::set(ItemStatus* record) {
  ReadOnlyTokenSet(firmware_, record);
}

OverclockCapabilityItem::OverclockCapabilityItem(const ItemDescriptor* descriptor,
                                                 PluginServices& services, uint32_t capability)
    : Item(descriptor), services_(services), capability_(capability) {}

void OverclockCapabilityItem::get(ItemStatus* record) {
  if (!TokenPayloadReady(services_.firmware, record)) return;
  record->value = capability_;
  cpuType_ = GetCpuType();
  // Cleared first so that a word from an earlier get cannot count if the call stores nothing.
  capabilityWord_ = 0;
  ZorvGetOverclockCap(services_.firmware, cpuType_, &capabilityWord_);
  // Both bits are required: a word of 0x04 gives 0, 0x07 keeps the configured capability.
  if ((capabilityWord_ & kCapabilityBits) != kCapabilityBits) record->value = 0;
  uint32_t autoDetect = 0;
  // Without the auxiliary item autoDetect stays 0 and blocks nothing.
  if (Item* auxiliary = services_.findItem(kAutoDetectAuxiliary); auxiliary != nullptr) {
    ItemStatus local{};
    auxiliary->get(&local);
    autoDetect = local.value;
  }
  if ((autoDetect & kAutoDetectBlockBit) != 0 && (cpuType_ & kBlockedCpuType) != 0) {
    record->value = 0;
  }
  record->status = STS_SUCCESS;
  WriteTokenPayload(record, record->value);
}

void OverclockCapabilityItem::set(ItemStatus* record) {
  ReadOnlyTokenSet(services_.firmware, record);
}

}  // namespace quellan
