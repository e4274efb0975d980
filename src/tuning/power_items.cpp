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
      record->status = setPerformance(b);
      return;
    default:
      break;
  }
  record->status = STS_SUCCESS;
}

// Every value this applies is the plug-in's own (a saved reading, the saved one lowered, a
// reading applied again), so each must be a step of the core voltage item's range. A rail below
// 800 mV in absolute mode reads negative: kept in 8 bits, -11 would become 245, about 2 V.
uint32_t PacerItem::setPerformance(uint8_t b) {
  Item* core = services_.findItem(pacer::kCoreVoltageId);
  if (core == nullptr) return STS_SUCCESS;
  if (b == 0 && savedVoltage_ == 0) return STS_SUCCESS;
  ItemDescriptor range{};
  core->describe(&range);
  // The rail is read back only where its reading is used. One that could not be read must be
  // neither saved nor applied: the rail would be driven to whatever the record held.
  constexpr uint32_t kNothingRead = 0xFFFFFFFF;
  const bool saving = b == 1 && performanceMode_ != 1;
  ItemStatus r{};
  r.value = kNothingRead;
  if (saving || b > 1) {
    r.status = STS_NOT_SET;
    core->get(&r);
    if ((r.status & ~STS_DEFAULT) != STS_SUCCESS || !OffersStep(range, r.value) || r.value > 0xFF) {
      return STS_FAILED;
    }
  }
  const uint8_t saved = saving ? static_cast<uint8_t>(r.value) : savedVoltage_;
  if (b == 0) {
    r.value = saved;
  } else if (b == 1) {
    r.value = static_cast<uint32_t>(int32_t{saved} - int32_t{levelVoltage_[3]});
  }
  if (!OffersStep(range, r.value)) return STS_FAILED;
  savedVoltage_ = saved;
  r.mode = MODE_APPLY;
  r.status = STS_NOT_SET;
  core->set(&r);
  if (r.status != STS_SUCCESS) return r.status;
  performanceMode_ = b;
  return STS_SUCCESS;
}

// ---- package power ----

using namespace package_power;

PackagePowerItem::PackagePowerItem(const ItemDescriptor* descriptor, PluginServices& services)
    : Item(descriptor), services_(services) {
  cpuType_ = GetCpuType();
  getOther(kSmuTableLowId, &smuTableLow_);
  getOther(kSmuTableHighId, &smuTableHigh_);
  tdpKnown_ = ZorvGetCpuTDP(services_.firmware, cpuType_, &tdp_, &maxTdp_, &powerSavingTdp_);
  capsKnown_ = ZorvGetOverclockCap(services_.firmware, cpuType_, &ocCaps_);
  hideByFigures();
  switch (id()) {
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

void PackagePowerItem::hideByFigures() {
  bool hidden = false;
  if (id() == kPboId) {
    hidden = (ocCaps_ & kPboCapabilityBit) == 0;
  } else if (id() == kPptCtrlId) {
    hidden = powerSavingTdp_ == 0;
  } else {
    return;
  }
  descriptor_.flags =
      hidden ? descriptor_.flags | ITEM_FLAG_HIDDEN : descriptor_.flags & ~ITEM_FLAG_HIDDEN;
}

// Figures the SMU did not give at load are asked for again, each call until it gives them; an
// SMU given up on costs such a call one look at its response register (chips/smu.h).
bool PackagePowerItem::tdpKnown() {
  if (!tdpKnown_) {
    tdpKnown_ = ZorvGetCpuTDP(services_.firmware, cpuType_, &tdp_, &maxTdp_, &powerSavingTdp_);
    if (tdpKnown_) hideByFigures();
  }
  return tdpKnown_;
}

bool PackagePowerItem::capsKnown() {
  if (!capsKnown_) {
    capsKnown_ = ZorvGetOverclockCap(services_.firmware, cpuType_, &ocCaps_);
    if (capsKnown_) hideByFigures();
  }
  return capsKnown_;
}

void PackagePowerItem::getOther(ItemId id, ItemStatus* record) {
  if (Item* item = services_.findItem(id); item != nullptr) item->get(record);
}

bool PackagePowerItem::reading(uint32_t offset, uint32_t* value) {
  int32_t figure = 0;
  const bool fresh = SmuHwMonitorFigure(services_.firmware, 0, cpuType_, smuTableHigh_.value,
                                        smuTableLow_.value, offset, 1, &figure);
  *value = static_cast<uint32_t>(figure);
  return fresh;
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
    case kPptValueId: {
      const bool limit = id() == kPptLimitId;
      uint32_t figure = 0;
      // A table the SMU did not refresh, or none, is no reading of the package.
      if (!reading(limit ? kTablePptLimit : kTablePackagePower, &figure)) {
        record->status = STS_FAILED;
        return;
      }
      record->value = figure / (limit ? 1000 : 100);
      Trace("pStatus->value (%x)\n", record->value);
      break;
    }
    case kPptPsFlagId: {
      // Without the processor's figures the flag would compare the limit with 0 W.
      if (!tdpKnown()) {
        record->status = STS_FAILED;
        return;
      }
      ItemStatus limit{};
      limit.status = STS_NOT_SET;
      getOther(kPptLimitId, &limit);
      if (limit.status != STS_SUCCESS) {
        record->status = STS_FAILED;
        return;
      }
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

bool PackagePowerItem::storeOther(ItemId id, ItemStatus* record) {
  Item* item = services_.findItem(id);
  if (item == nullptr) return false;
  item->set(record);
  return record->status == STS_SUCCESS;
}

// The limits "PPT Ctrl" applies are figures of the processor's tables, not the host's: one
// outside what "PPT Limit[W]" offers, or 0 (no figure: a TDP without its row, or no answer at
// load), would set a package power nobody chose.
bool PackagePowerItem::applyLimit(ItemStatus* limit) {
  Item* item = services_.findItem(kPptLimitId);
  if (item == nullptr) return false;
  ItemDescriptor range{};
  item->describe(&range);
  if (limit->value == 0 || !OffersStep(range, limit->value)) return false;
  limit->status = STS_NOT_SET;
  item->set(limit);
  return limit->status == STS_SUCCESS;
}

// A stored field the firmware did not keep fails the set; what was applied before it stays.
void PackagePowerItem::set(ItemStatus* record) {
  cpuType_ = GetCpuType();
  uint32_t status = STS_SUCCESS;
  switch (id()) {
    case kPboId: {
      // A capability the SMU did not tell is no capability it lacks.
      if ((ocCaps_ & kPboCapabilityBit) == 0 && !capsKnown()) {
        status = STS_FAILED;
        break;
      }
      if ((ocCaps_ & kPboCapabilityBit) == 0) break;
      if (record->value != 0 && record->value != 1) break;
      ItemStatus mode{};
      mode.value = record->value == 1 ? kModePboOn : kModePboOff;
      mode.mode = (record->mode & MODE_STORE) != 0 ? record->mode : 0;
      if (!storeOther(kModeFieldId, &mode)) status = STS_FAILED;
      break;
    }
    case kPptCtrlId: {
      const uint8_t previous = pptCtrl_;
      pptCtrl_ = record->value & 0xFF;
      Trace(" Set PptCtrl (%x)\n", pptCtrl_);
      if ((pptCtrl_ == 0 || pptCtrl_ == 1) && !tdpKnown()) {
        status = STS_FAILED;
      } else if (pptCtrl_ == 0) {
        ItemStatus limit{};
        limit.value = maxTdp_;
        if (!applyLimit(&limit)) {
          status = STS_FAILED;
        } else if ((record->mode & MODE_STORE) != 0) {
          record->value = 0;
          if (!storeOther(kModeFieldId, record) || !storeOther(kLimitFieldId, record)) {
            status = STS_FAILED;
          }
        }
      } else if (pptCtrl_ == 1) {
        // No TDP: the SMU never answered at start-up, so the power-saving limit is unknown.
        if (tdp_ == 0) status = STS_FAILED;
        if (powerSavingTdp_ != 0) {
          ItemStatus limit{};
          limit.value = powerSavingTdp_;
          limit.mode = record->mode;
          if (!applyLimit(&limit)) status = STS_FAILED;
        }
        Trace("CpuDefaultTDP (%x)\n", tdp_);
        Trace("CpuDefaultMaxTDP (%x)\n", maxTdp_);
        Trace("ZorvPowerSavingTDP (%x)\n", powerSavingTdp_);
      }
      // Like a cache, the choice read back is only one that took.
      if (status != STS_SUCCESS) pptCtrl_ = previous;
      break;
    }
    case kPptLimitId: {
      ItemStatus ctrl{};
      getOther(kPptCtrlId, &ctrl);
      Trace("tempStatus.value (%x)\n", ctrl.value);
      // A limit the SMU did not take is not in force: the set has not done what it was asked.
      if (!ZorvSetCpuPpt(services_.firmware, cpuType_, static_cast<uint16_t>(record->value))) {
        status = STS_FAILED;
      }
      if ((record->mode & MODE_STORE) != 0) {
        ItemStatus field{};
        field.mode = MODE_STORE;
        field.value = kModeLimitStored;
        if (!storeOther(kModeFieldId, &field)) {
          status = STS_FAILED;
          break;
        }
        field.value = record->value + 1;
        if (!storeOther(kLimitFieldId, &field)) status = STS_FAILED;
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
  record->status = status;
}

}  // namespace quellan
