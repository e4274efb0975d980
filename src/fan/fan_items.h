// The group 0x04 items: PWM/DC detection, low-speed switches, fan temperature sources, the
// software-supplied temperatures and the fan profiles. The fan mode items are plain
// WispSetupVariableItems.
#pragma once

#include <cstdint>

#include "firmware/firmware_channel.h"
#include "item/item.h"
#include "item/services.h"

namespace quellan {

// The mode byte from "ZorvFanSetupFeatures" (DetectMode) and "ZorvWispSetupData" (Control).
// With answered, also whether the firmware answered for the bytes (one more read when both are 0).
uint8_t GetFanModeFromNVRAM(FirmwareChannel& firmware, uint32_t featuresOffset,
                            uint32_t setupOffset, bool* answered = nullptr);

// Values of a payload from byte start of the host's buffer up to (not including) the first
// 0xFFFFFFFF, counting only values that lie wholly within bufferSize bytes. A null buffer holds
// none. The count is not cut to a byte: a long payload is never mistaken for a short one.
uint32_t CountPayloadValues(const uint8_t* buffer, uint32_t bufferSize, uint32_t start);

class FanModeDetectItem : public Item {
 public:
  FanModeDetectItem(const ItemDescriptor* descriptor, PluginServices& services,
                    uint32_t featuresOffset, uint32_t setupOffset);
  void get(ItemStatus* record) override;

 protected:
  ~FanModeDetectItem() = default;

 private:
  FirmwareChannel& firmware_;
  uint32_t featuresOffset_;
  uint32_t setupOffset_;
};

class FanLowSpeedSwitchItem : public Item {
 public:
  // What set reports in bufferSize.
  static constexpr uint32_t kReportedBufferSize = 18;
  FanLowSpeedSwitchItem(const ItemDescriptor* descriptor, PluginServices& services);
  void get(ItemStatus* record) override;
  void set(ItemStatus* record) override;

 protected:
  ~FanLowSpeedSwitchItem() = default;

 private:
  FirmwareChannel& firmware_;
  uint8_t switch_ = 0;
  uint8_t mode_ = 0;
};

class FanMultiSourceItem : public Item {
 public:
  FanMultiSourceItem(const ItemDescriptor* descriptor, PluginServices& services);
  void set(ItemStatus* record) override;

 protected:
  ~FanMultiSourceItem() = default;

 private:
  FirmwareChannel& firmware_;
};

// Writes the fan's source selectors (single: s1 only; multi: s1, s2, s3, s3 0 meaning none).
bool ApplyFanSources(FirmwareChannel& firmware, bool multi, uint32_t fanIndex, uint32_t s1,
                     uint32_t s2, uint32_t s3);

class FanSoftwareTemperatureItem : public Item {
 public:
  FanSoftwareTemperatureItem(const ItemDescriptor* descriptor, PluginServices& services);
  void set(ItemStatus* record) override;

 protected:
  ~FanSoftwareTemperatureItem() = default;

 private:
  FirmwareChannel& firmware_;
};

class ExternalTemperatureItem : public Item {
 public:
  ExternalTemperatureItem(const ItemDescriptor* descriptor, PluginServices& services);
  void get(ItemStatus* record) override;
  void set(ItemStatus* record) override;

 protected:
  ~ExternalTemperatureItem() = default;

 private:
  FirmwareChannel& firmware_;
  uint32_t stored_ = 0xFFFFFFFF;
};

class FanProfileItem : public Item {
 public:
  // 4-byte token length, the 260-byte token, then the payload.
  static constexpr uint32_t kPayloadStart = 4 + kTokenLength;
  // Five (NameId, profile) pairs and the terminator.
  static constexpr uint32_t kGetPayloadSize = 11 * 4;
  FanProfileItem(const ItemDescriptor* descriptor, PluginServices& services);
  void get(ItemStatus* record) override;
  void set(ItemStatus* record) override;

 protected:
  ~FanProfileItem() = default;

 private:
  bool tokenAccepted(ItemStatus* record);
  FirmwareChannel& firmware_;
};

}  // namespace quellan
