/*
 * Translates between the step indexes the host works with and real clock and ratio values, in both
 * directions. The multiplier item depends on other items, which it finds by id: Core Select tells
 * it which core to report, and two CMOS records keep the last applied ratio as a high and a low
 * byte. Its mode decides whether a get answers from the per-core ratios loaded at construction or
 * from those records. A successful apply writes the records and switches the mode, so later gets
 * report the new ratio.
 */
#include "cpu/clock_items.h"

#include "chips/fch_clock.h"
#include "chips/smu.h"
#include "firmware/variables.h"
#include "platform/os.h"
#include "trace/trace.h"

namespace quellan {

namespace {

// "AutoDetectData" fields describing the enabled cores.
constexpr uint32_t kGroupOffset = 18;
// The three fields lie back to back, one byte per entry: 8 groups at 18-25, 16 clusters at 26-41,
// 16 core masks at 42-57.
constexpr uint32_t kClusterOffset = 26;
constexpr uint32_t kCoreMaskOffset = 42;
// "VARSTORE_OCMR_SETTINGS_NAME": per-core ratios, in hundredths, 0 = not set.
constexpr uint32_t kPerCoreRatioOffset = 29;
// Both ends count: from 800 to 10000 in steps of 25 there are 9200 / 25 + 1 = 369 settings.
constexpr uint32_t kMultiplierCount = (10000 - kMinimumRatio) / 25 + 1;

}  // namespace

BclkClockItem::BclkClockItem(const ItemDescriptor* descriptor, PluginServices& services,
                             uint32_t width, uint32_t offset)
    : OcmrVariableItem(descriptor, services, width, offset) {}

void BclkClockItem::get(ItemStatus* record) {
  // A reading of 1000000 (100 MHz) gives 40000 / 625 = index 64; the division drops any part of a
  // step.
  record->value = (ReadBclk() - kBclkBase) / kBclkStep;
  record->status = STS_SUCCESS;
}

void BclkClockItem::set(ItemStatus* record) {
  // The clock is changed only by an apply request without the store bit; index 64 sets 64 * 625 +
  // 960000 = 1000000.
  if ((record->mode & MODE_STORE) == 0 && (record->mode & MODE_APPLY) != 0) {
    SetBclk(record->value * kBclkStep + kBclkBase);
  }
  record->status = STS_SUCCESS;
}

// clock_ points into this object's own clockRoom_, so the item must stay where it was built: a
// bytewise copy would still point into the old one.
BclkFrequencyItem::BclkFrequencyItem(const ItemDescriptor* descriptor, PluginServices& services,
                                     uint32_t width, uint32_t offset)
    : OcmrVariableItem(descriptor, services, width, offset),
      clock_(::new (clockRoom_) BclkClockItem(descriptor, services, width, offset)) {}

void BclkFrequencyItem::get(ItemStatus* record) {
  record->status = STS_FAILED;
  clock_->get(record);
}

void BclkFrequencyItem::set(ItemStatus* record) {
  record->status = STS_FAILED;
  clock_->set(record);
}

CpuMultiplierItem::CpuMultiplierItem(const ItemDescriptor* descriptor, PluginServices& services,
                                     uint32_t width, uint32_t offset)
    : OcmrVariableItem(descriptor, services, width, offset),
      services_(services),
      cpuType_(GetCpuType()) {
  // The default is a step index, not a ratio: 3800 becomes (3800 - 800) / 25 = 120.
  descriptor_.defaultValue =
      static_cast<uint32_t>((static_cast<int32_t>(GetDefaultRatio()) - 800) / 25);
  descriptor_.minimum = 0xFE000000 | kMinimumRatio;
  descriptor_.step = 25;
  descriptor_.count = kMultiplierCount;
  base_ = kMinimumRatio;
  // Cleared first so that a query that writes nothing leaves bit 0 clear and the item hidden.
  capabilities_ = 0;
  ZorvGetOverclockCap(services.firmware, cpuType_, &capabilities_);
  if ((capabilities_ & 0x01) == 0) descriptor_.flags |= ITEM_FLAG_HIDDEN;
  mode_ = static_cast<uint8_t>(itemValue(kMultiplierModeId));

  FirmwareChannel& channel = services.firmware;
  const FirmwareVariable& detect = kAutoDetectDataVariable;
  const FirmwareVariable& ocmr = kOcmrSettingsVariable;
  for (uint32_t g = 0; g < kCoreGroupCount; ++g) {
    groups_[g] = static_cast<uint8_t>(
        channel.ReadFirmwareVariable(detect.name, *detect.guid, kGroupOffset + g, 1));
  }
  bool perCore = false;
  for (uint32_t i = 0; i < kClusterCount; ++i) {
    perCoreRatios_[i] =
        channel.ReadFirmwareVariable(ocmr.name, *ocmr.guid, kPerCoreRatioOffset + 4 * i, 4);
    clusters_[i] = static_cast<uint8_t>(
        channel.ReadFirmwareVariable(detect.name, *detect.guid, kClusterOffset + i, 1));
    coreMasks_[i] = static_cast<uint8_t>(
        channel.ReadFirmwareVariable(detect.name, *detect.guid, kCoreMaskOffset + i, 1));
    perCore = perCore || perCoreRatios_[i] != 0;
  }
  // A single nonzero per-core ratio is enough to override the mode read above.
  if (perCore) mode_ = kPerCoreMode;
}

// A missing item reads as 0. The status is deliberately left out of the result:
// CoreSelectItem::get hands over its selection together with STS_FAILED, and getPerCore still
// needs that value.
uint32_t CpuMultiplierItem::itemValue(ItemId id) {
  Item* item = services_.findItem(id);
  ItemStatus local{};
  if (item != nullptr) item->get(&local);
  return local.value;
}

bool CpuMultiplierItem::stepOf(uint32_t ratio, uint32_t* index) const {
  // Guards the unsigned subtraction below, which would wrap to a huge index. Ratios between two
  // steps round down: 3812 gives 120.
  if (ratio < kMinimumRatio) return false;
  *index = (ratio - kMinimumRatio) / descriptor_.step;
  return true;
}

void CpuMultiplierItem::get(ItemStatus* record) {
  if (mode_ == kPerCoreMode) {
    getPerCore(record);
  } else {
    getRecorded(record);
  }
}

// Below the lowest ratio offered no step index means anything (a group without its own ratio,
// a P-state that cannot be told): the value stays as the caller wrote it and the get fails.
void CpuMultiplierItem::getPerCore(ItemStatus* record) {
  const uint32_t selected = itemValue(kCoreSelectId);
  Trace("CoreSel.value(%d)\n", selected);
  record->status = STS_SUCCESS;
  // With no core selected the get succeeds and the caller's value is left as it was.
  if (selected == kNoCoreSelected) return;
  uint32_t number = 0;
  for (uint32_t g = 0; g < kCoreGroupCount; ++g) {
    if (groups_[g] == 0) continue;
    for (uint32_t c = 0; c < 2; ++c) {
      const uint32_t cluster = 2 * g + c;
      if (clusters_[cluster] == 0) continue;
      for (uint32_t k = 0; k < 8; ++k) {
        if (((coreMasks_[cluster] >> k) & 1) == 0) continue;
        // Only enabled cores are numbered, across groups and clusters in order. With masks 0x0F
        // and 0x03 in the first group, selection 5 is bit 1 of the second cluster.
        if (number++ != selected) continue;
        uint32_t index = 0;
        // cluster / 2 equals g, so both clusters of a group report the same ratio.
        if (stepOf(perCoreRatios_[cluster / 2], &index)) {
          record->value = index;
        } else {
          record->status = STS_FAILED;
        }
        return;
      }
    }
  }
}

void CpuMultiplierItem::getRecorded(ItemStatus* record) {
  const uint32_t recorded =
      (itemValue(kMultiplierRecordHighId) << 8) | itemValue(kMultiplierRecordLowId);
  // A record of 0 means no ratio was recorded, and the P-state frequency stands in for it.
  const uint32_t ratio = recorded != 0 ? recorded : GetPstate0Frequency(cpuType_);
  Trace("GetItem Cpu Ratio (%d)\n", recorded);
  uint32_t index = 0;
  if (stepOf(ratio, &index)) {
    record->value = index;
    record->status = STS_SUCCESS;
  } else {
    record->status = STS_FAILED;
  }
}

void CpuMultiplierItem::set(ItemStatus* record) {
  if ((record->mode & MODE_STORE) != 0) {
    // The variable holds the index plus one, so step 0 is stored as 1 and differs from a stored 0.
    // Store wins when both mode bits are set.
    if (!writeRaw(record->value + 1)) {
      record->status = STS_FAILED;
      return;
    }
  } else if ((record->mode & MODE_APPLY) != 0) {
    // The mask strips the 0xFE tag from the minimum, leaving 800; index 120 gives 120 * 25 + 800 =
    // 3800.
    const uint32_t ratio = record->value * descriptor_.step + (descriptor_.minimum & 0xFFFFFF);
    if (!SetCpuTargetRatio(services_.firmware, cpuType_, ratio)) {
      // A silent, busy or refusing SMU left the cores as they were: recording the ratio would
      // make every later get report what never ran.
      record->status = STS_FAILED;
      return;
    }
    // The ratio does not fit one byte: 3800 is 0x0ED8, recorded as 0x0E and 0xD8, which
    // getRecorded joins again.
    ItemStatus high{};
    high.value = (ratio >> 8) & 0xFF;
    ItemStatus low{};
    low.value = ratio & 0xFF;
    if (Item* item = services_.findItem(kMultiplierRecordHighId)) item->set(&high);
    if (Item* item = services_.findItem(kMultiplierRecordLowId)) item->set(&low);
    // Leaves per-core mode, otherwise get would go on reporting the ratios loaded at construction.
    mode_ = kAppliedMode;
  }
  record->status = STS_SUCCESS;
}

CmosRecordItem::CmosRecordItem(const ItemDescriptor* descriptor, uint8_t index, uint8_t shift,
                               uint8_t mask)
    : CmosFieldItem(descriptor, index, shift, mask) {}

void CmosRecordItem::get(ItemStatus* record) {
  readRaw(&record->value);
  record->status = STS_SUCCESS;
}

// The mode is not consulted: CpuMultiplierItem::set passes records with mode 0 and relies on the
// write happening.
void CmosRecordItem::set(ItemStatus* record) {
  writeRaw(record->value);
  record->status = STS_SUCCESS;
}

CoreSelectItem::CoreSelectItem(const ItemDescriptor* descriptor) : Item(descriptor) {
  descriptor_.count = GetCpuCoreCount();
}

void CoreSelectItem::get(ItemStatus* record) {
  record->value = selection_;
  record->status = STS_FAILED;
}

void CoreSelectItem::set(ItemStatus* record) {
  record->status = STS_FAILED;
  selection_ = static_cast<uint8_t>(record->value);
  if (record->value == kNoCoreSelected) {
    record->status = STS_SUCCESS;
    return;
  }
  // The modulo keeps the shift valid where uintptr_t has 32 bits; processor 5 gives mask 0x20.
  const uintptr_t previous = os::SetCurrentThreadAffinity(uintptr_t{1} << (record->value % 32));
  os::Sleep(0);
  // A previous mask of 0 means the pinning failed, so the thread is allowed on the first 32
  // processors again.
  if (previous == 0) {
    os::SetCurrentThreadAffinity(0xFFFFFFFF);
    return;
  }
  record->status = STS_SUCCESS;
}

}  // namespace quellan
