// Group 0x03 clock and multiplier items: the reference clock, the all-core multiplier with its two
// CMOS records, and Core Select, which pins the host's calling thread to one processor.
#pragma once

#include <array>
#include <cstdint>
#include <new>

#include "chips/cpu_identification.h"
#include "firmware/stored_items.h"
#include "item/item.h"
#include "item/services.h"

namespace quellan {

inline constexpr ItemId kBclkFrequencyId = 0x03010011;
inline constexpr ItemId kCpuMultiplierId = 0x03060013;
inline constexpr ItemId kCoreSelectId = 0x030600F0;
inline constexpr ItemId kMultiplierRecordHighId = 0x0306FF01;
inline constexpr ItemId kMultiplierRecordLowId = 0x0306FF02;
inline constexpr ItemId kMultiplierModeId = 0x03FF0001;

// The reference clock's step index: 96.0000 MHz + index x 0.0625 MHz.
inline constexpr uint32_t kBclkBase = 960000;  // 100 Hz units
inline constexpr uint32_t kBclkStep = 625;

class BclkClockItem : public OcmrVariableItem {
 public:
  BclkClockItem(const ItemDescriptor* descriptor, PluginServices& services, uint32_t width,
                uint32_t offset);
  void get(ItemStatus* record) override;
  void set(ItemStatus* record) override;

 protected:
  ~BclkClockItem() = default;
};

// Serves the host through the clock object it owns. The owned object is built in room kept
// inside this one's arena block, so it lives in the arena as long as its owner.
class BclkFrequencyItem : public OcmrVariableItem {
 public:
  BclkFrequencyItem(const ItemDescriptor* descriptor, PluginServices& services, uint32_t width,
                    uint32_t offset);
  void get(ItemStatus* record) override;
  void set(ItemStatus* record) override;

 protected:
  ~BclkFrequencyItem() = default;

 private:
  alignas(BclkClockItem) unsigned char clockRoom_[sizeof(BclkClockItem)];
  BclkClockItem* clock_;
};

inline constexpr uint32_t kPerCoreMode = 4;
inline constexpr uint32_t kAppliedMode = 1;
inline constexpr uint32_t kCoreGroupCount = 8;
inline constexpr uint32_t kClusterCount = 16;

class CpuMultiplierItem : public OcmrVariableItem {
 public:
  CpuMultiplierItem(const ItemDescriptor* descriptor, PluginServices& services, uint32_t width,
                    uint32_t offset);
  void get(ItemStatus* record) override;
  void set(ItemStatus* record) override;

 protected:
  ~CpuMultiplierItem() = default;

 private:
  void getPerCore(ItemStatus* record);
  void getRecorded(ItemStatus* record);
  uint32_t itemValue(ItemId id);
  // The step index of a ratio in hundredths; false below the lowest ratio offered.
  bool stepOf(uint32_t ratio, uint32_t* index) const;

  PluginServices& services_;
  CpuType cpuType_;
  uint32_t capabilities_ = 0;
  uint8_t mode_ = 0;
  std::array<uint32_t, kClusterCount> perCoreRatios_{};
  std::array<uint8_t, kCoreGroupCount> groups_{};
  std::array<uint8_t, kClusterCount> clusters_{};
  std::array<uint8_t, kClusterCount> coreMasks_{};
};

class CmosRecordItem : public CmosFieldItem {
 public:
  CmosRecordItem(const ItemDescriptor* descriptor, uint8_t index, uint8_t shift, uint8_t mask);
  void get(ItemStatus* record) override;
  void set(ItemStatus* record) override;

 protected:
  ~CmosRecordItem() = default;
};

inline constexpr uint8_t kNoCoreSelected = 255;

class CoreSelectItem : public Item {
 public:
  explicit CoreSelectItem(const ItemDescriptor* descriptor);
  void get(ItemStatus* record) override;
  void set(ItemStatus* record) override;

 protected:
  ~CoreSelectItem() = default;

 private:
  uint8_t selection_ = 0;
};

}  // namespace quellan
