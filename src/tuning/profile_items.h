// Group 0x09: the overclocking profile and the two capability words. All three travel in the
// token buffer: the firmware checks the caller's token before anything is read or written.
#pragma once

#include <cstdint>

#include "chips/cpu_identification.h"
#include "firmware/stored_items.h"
#include "item/item.h"
#include "item/services.h"

namespace quellan {

namespace profile {
inline constexpr uint32_t kProfileOffset = 0;
inline constexpr uint32_t kMemoryProfileOffset = 17;
inline constexpr uint32_t kMemoryProfileChoice = 5;
inline constexpr uint32_t kMemoryProfileOn = 1;
inline constexpr uint32_t kMemoryProfileOff = 2;
inline constexpr uint32_t kXmpOffsets[] = {10, 13, 15};
inline constexpr ItemId kAutoDetectAuxiliary = 0x0300FF37;
inline constexpr uint32_t kCapabilityBits = 0x01 | 0x04;
inline constexpr uint32_t kAutoDetectBlockBit = 0x04;
inline constexpr CpuType kBlockedCpuType = 0x0002;

// The payload begins after the 4-byte length and the 260-byte token.
inline constexpr uint32_t kPayloadStart = 4 + kTokenLength;
// Every item exchanges one value and the terminator.
inline constexpr uint32_t kPayloadSize = 8;

// Stored profiles the host reads as the memory profile.
constexpr bool FoldsToMemoryProfile(uint32_t stored) {
  return (stored >= 5 && stored <= 9) || (stored >= 11 && stored <= 13);
}
}  // namespace profile

// The token check every get and set begins with, then room for the payload. False: status is
// set (STS_INVALID_API_TOKEN or STS_INVALID_BUFFER) and the call must end.
bool TokenPayloadReady(FirmwareChannel& firmware, ItemStatus* record);
// Value and terminator at the payload start of a buffer TokenPayloadReady accepted.
void WriteTokenPayload(ItemStatus* record, uint32_t value);
// The set of a read-only token item: the token is checked like on every call of these items,
// and an accepted one still finds nothing to set.
void ReadOnlyTokenSet(FirmwareChannel& firmware, ItemStatus* record);

class OverclockProfileItem : public OcmrVariableItem {
 public:
  OverclockProfileItem(const ItemDescriptor* descriptor, PluginServices& services, uint32_t width,
                       uint32_t offset);
  void get(ItemStatus* record) override;
  void set(ItemStatus* record) override;

 protected:
  ~OverclockProfileItem() = default;

 private:
  // False when the firmware did not keep it.
  bool writeMemoryProfile(uint32_t value);
};

class XmpCapabilityItem : public Item {
 public:
  XmpCapabilityItem(const ItemDescriptor* descriptor, PluginServices& services);
  void get(ItemStatus* record) override;
  void set(ItemStatus* record) override;

 protected:
  ~XmpCapabilityItem() = default;

 private:
  FirmwareChannel& firmware_;
  uint8_t bytes_[3] = {};
};

class OverclockCapabilityItem : public Item {
 public:
  OverclockCapabilityItem(const ItemDescriptor* descriptor, PluginServices& services,
                          uint32_t capability);
  void get(ItemStatus* record) override;
  void set(ItemStatus* record) override;

 protected:
  ~OverclockCapabilityItem() = default;

 private:
  PluginServices& services_;
  CpuType cpuType_ = kCpuTypeUnknown;
  uint32_t capabilityWord_ = 0;
  uint32_t capability_;
};

}  // namespace quellan
