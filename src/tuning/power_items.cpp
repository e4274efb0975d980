#include "tuning/power_items.h"

#include "chips/smu.h"
#include "trace/trace.h"

namespace quellan {

std::span<const vcore_table::Row> PsvVcoreTable(uint32_t cpuType) {
  return C_PSV_VCORE_TBL[cpuType == 0x0001 ? 0 : cpuType == 0x0002 ? 1 : 2];
}

VcoreResult LookUpVcore(std::span<const vcore_table::Row> table, const VcoreFigures& figures) {
  using namespace vcore_table;
  for (const Row& row : table) {
    const uint32_t ratioLow = platform::LoadU32(&row[kRatioLow]);
    const uint32_t ratioHigh = platform::LoadU32(&row[kRatioHigh]);
    if (row[kCmosLow] <= figures.cmosCpuByte && figures.cmosCpuByte <= row[kCmosHigh] &&
        row[kThreadsLow] <= figures.threadCount && figures.threadCount <= row[kThreadsHigh] &&
        row[kText] == figures.text && ratioLow <= figures.defaultRatio &&
        figures.defaultRatio <= ratioHigh) {
      return {platform::LoadU16(&row[kFirstResult]), platform::LoadU16(&row[kSecondResult])};
    }
  }
  return {0, 0};
}

VcoreDowngradeItem::VcoreDowngradeItem(const ItemDescriptor* descriptor)
    : Item(descriptor),
      cpuType_(GetCpuType()),
      cmosCpuByte_(GetCmosCpuByte()),
      threadCount_(static_cast<uint8_t>(GetCpuThreadCount())) {
  GetCpuTextFields(text4_, text1_);
  defaultRatio_ = GetDefaultRatio();
  Trace("Group0B C_PSV_VCORE_TBL pDescriptor\n");
}

void VcoreDowngradeItem::get(ItemStatus* record) {
  // The host learns the size the answer needs even when its buffer cannot take it.
  const bool fits = record->buffer != nullptr && record->bufferSize >= kAnswerSize;
  record->bufferSize = kAnswerSize;
  if (!fits) {
    record->status = STS_INVALID_BUFFER;
    return;
  }
  const VcoreResult result = LookUpVcore(
      PsvVcoreTable(cpuType_),
      {cpuType_, cmosCpuByte_, threadCount_, static_cast<uint8_t>(text4_[0]), defaultRatio_});
  const uint32_t answer[] = {result.first, result.second, 0, 0, kPayloadTerminator};
  for (uint32_t i = 0; i < 5; ++i) platform::StoreU32(record->buffer + 4 * i, answer[i]);
  record->status = STS_SUCCESS;
}

// ---- power saving ----

PacerItem::PacerItem(const ItemDescriptor* descriptor, PluginServices& services)
    : Item(descriptor), services_(services) {}

void PacerItem::get(ItemStatus* record) {
  using namespace pacer;
  switch (id()) {
    case kSystemPerformanceId:
      record->value = performanceMode_;
      break;
    case kLevelSwitchId:
      record->value = level_;
      break;
    case kPacerVoltageId:
      record->value = levelVoltage_[level_];
      break;
    default:
      record->value = 0;
  }
  record->status = STS_SUCCESS;
}

void PacerItem::set(ItemStatus* record) {
  using namespace pacer;
  const uint8_t b = record->value & 0xFF;
  switch (id()) {
    case kLevelSwitchId:
      level_ = b < kLevels ? b : kLevels - 1;
      break;
    case kPacerVoltageId:
      levelVoltage_[level_] = b;
      break;
    case kSystemPerformanceId:
      setPerformance(b);
      break;
    default:
      break;
  }
  record->status = STS_SUCCESS;
}

void PacerItem::setPerformance(uint8_t b) {
  Item* core = services_.findItem(pacer::kCoreVoltageId);
  if (core == nullptr) return;
  if (b == 0 && savedVoltage_ == 0) return;
  // The rail is read back only where its reading is used. One that could not be read must be
  // neither saved nor applied: the rail would be driven to whatever the record held.
  constexpr uint32_t kNothingRead = 0xFFFFFFFF;
  const bool saving = b == 1 && performanceMode_ != 1;
  ItemStatus r{};
  r.value = kNothingRead;
  if (saving || b > 1) {
    core->get(&r);
    if (r.value == kNothingRead) return;
  }
  r.mode = MODE_APPLY;
  if (b == 0) {
    r.value = savedVoltage_;
  } else if (b == 1) {
    if (saving) savedVoltage_ = r.value & 0xFF;
    r.value = static_cast<uint32_t>(int32_t{savedVoltage_} - int32_t{levelVoltage_[3]});
  }
  core->set(&r);
  performanceMode_ = b;
}

// ---- package power ----

using namespace package_power;

PackagePowerItem::PackagePowerItem(const ItemDescriptor* descriptor, PluginServices& services)
    : Item(descriptor), services_(services) {
  cpuType_ = GetCpuType();
  getOther(kSmuTableLowId, &smuTableLow_);
  getOther(kSmuTableHighId, &smuTableHigh_);
  ZorvGetCpuTDP(services_.firmware, cpuType_, &tdp_, &maxTdp_, &powerSavingTdp_);
  ZorvGetOverclockCap(services_.firmware, cpuType_, &ocCaps_);
  switch (id()) {
    case kPboId:
      if ((ocCaps_ & kPboCapabilityBit) == 0) descriptor_.flags |= ITEM_FLAG_HIDDEN;
      break;
    case kPptCtrlId:
      if (powerSavingTdp_ == 0) descriptor_.flags |= ITEM_FLAG_HIDDEN;
      break;
    case kPptLimitId:
      descriptor_.minimum = 0;
      descriptor_.step = 1;
      descriptor_.count = kLimitWatts / descriptor_.step + 1;
      break;
    case kPptValueId:
      descriptor_.minimum = 0xFF000000;
      descriptor_.step = 1;
      descriptor_.count = kValueTenths / descriptor_.step + 1;
      break;
    default:
      break;
  }
}

void PackagePowerItem::getOther(ItemId id, ItemStatus* record) {
  if (Item* item = services_.findItem(id); item != nullptr) item->get(record);
}

void PackagePowerItem::setOther(ItemId id, ItemStatus* record) {
  if (Item* item = services_.findItem(id); item != nullptr) item->set(record);
}

uint32_t PackagePowerItem::reading(uint32_t offset) {
  return static_cast<uint32_t>(AmdToolSmuHwMonitor(
      services_.firmware, 0, cpuType_, smuTableHigh_.value, smuTableLow_.value, offset, 1));
}

void PackagePowerItem::get(ItemStatus* record) {
  Trace("AmdSmuMemoryLoItem GetItem (%x)\n", smuTableLow_.value);
  Trace("AmdSmuMemoryHiItem GetItem (%x)\n", smuTableHigh_.value);
  switch (id()) {
    case kPboId: {
      ItemStatus mode{};
      getOther(kModeFieldId, &mode);
      record->value = mode.value == kModePboOn ? 1 : 0;
      break;
    }
    case kPptCtrlId:
      record->value = pptCtrl_;
      Trace(" Get PptCtrl (%x)\n", pptCtrl_);
      break;
    case kPptLimitId:
      record->value = reading(kTablePptLimit) / 1000;
      Trace("pStatus->value (%x)\n", record->value);
      break;
    case kPptValueId:
      record->value = reading(kTablePackagePower) / 100;
      Trace("pStatus->value (%x)\n", record->value);
      break;
    case kPptPsFlagId: {
      ItemStatus limit{};
      getOther(kPptLimitId, &limit);
      ItemStatus flag{};
      getOther(kPsFlagFieldId, &flag);
      const bool powerSaving =
          limit.value == powerSavingTdp_ || (limit.value == maxTdp_ && flag.value == 0);
      record->value = powerSaving ? 1 : 0;
      break;
    }
    default:
      record->value = 0;
  }
  record->status = STS_SUCCESS;
}

void PackagePowerItem::set(ItemStatus* record) {
  cpuType_ = GetCpuType();
  // A limit the SMU did not take is not in force: the set has not done what it was asked.
  bool limitTook = true;
  switch (id()) {
    case kPboId: {
      if ((ocCaps_ & kPboCapabilityBit) == 0) break;
      if (record->value != 0 && record->value != 1) break;
      ItemStatus mode{};
      mode.value = record->value == 1 ? kModePboOn : kModePboOff;
      mode.mode = (record->mode & MODE_STORE) != 0 ? record->mode : 0;
      setOther(kModeFieldId, &mode);
      break;
    }
    case kPptCtrlId:
      pptCtrl_ = record->value & 0xFF;
      Trace(" Set PptCtrl (%x)\n", pptCtrl_);
      if (pptCtrl_ == 0) {
        ItemStatus limit{};
        limit.value = maxTdp_;
        setOther(kPptLimitId, &limit);
        limitTook = limit.status == STS_SUCCESS;
        if ((record->mode & MODE_STORE) != 0) {
          record->value = 0;
          setOther(kModeFieldId, record);
          setOther(kLimitFieldId, record);
        }
      } else if (pptCtrl_ == 1) {
        // No TDP: the SMU never answered at start-up, so the power-saving limit is unknown.
        if (tdp_ == 0) limitTook = false;
        if (powerSavingTdp_ != 0) {
          ItemStatus limit{};
          limit.value = powerSavingTdp_;
          limit.mode = record->mode;
          setOther(kPptLimitId, &limit);
          limitTook = limit.status == STS_SUCCESS;
        }
        Trace("CpuDefaultTDP (%x)\n", tdp_);
        Trace("CpuDefaultMaxTDP (%x)\n", maxTdp_);
        Trace("ZorvPowerSavingTDP (%x)\n", powerSavingTdp_);
      }
      break;
    case kPptLimitId: {
      ItemStatus ctrl{};
      getOther(kPptCtrlId, &ctrl);
      Trace("tempStatus.value (%x)\n", ctrl.value);
      limitTook = ZorvSetCpuPpt(services_.firmware, cpuType_, static_cast<uint16_t>(record->value));
      if ((record->mode & MODE_STORE) != 0) {
        ItemStatus field{};
        field.mode = MODE_STORE;
        field.value = kModeLimitStored;
        setOther(kModeFieldId, &field);
        field.value = record->value + 1;
        setOther(kLimitFieldId, &field);
      }
      break;
    }
    case kPptValueId:
      record->value = 0;
      break;
    case kPptPsFlagId:
      break;
    default:
      record->value = 0;
  }
  record->status = limitTook ? STS_SUCCESS : STS_FAILED;
}

}  // namespace quellan
