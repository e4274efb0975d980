// Group 0x0B: the voltage downgrade lookup, the power-saving items and the package-power (PPT)
// items with the SMU behind them.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "chips/cpu_identification.h"
#include "item/item.h"
#include "item/services.h"
#include "platform/bytes.h"

namespace quellan {

namespace vcore_table {
// A row as the firmware tool lays it out: 19 packed bytes.
inline constexpr uint32_t kRowSize = 19;
using Row = std::array<uint8_t, kRowSize>;

inline constexpr uint32_t kText = 0;
inline constexpr uint32_t kCmosLow = 3;
inline constexpr uint32_t kCmosHigh = 4;
inline constexpr uint32_t kThreadsLow = 5;
inline constexpr uint32_t kThreadsHigh = 6;
inline constexpr uint32_t kRatioLow = 7;
inline constexpr uint32_t kRatioHigh = 11;
inline constexpr uint32_t kFirstResult = 15;
inline constexpr uint32_t kSecondResult = 17;

constexpr Row MakeRow(uint8_t text, uint16_t unexamined, uint8_t cmosLow, uint8_t cmosHigh,
                      uint8_t threadsLow, uint8_t threadsHigh, uint32_t ratioLow,
                      uint32_t ratioHigh, uint16_t first, uint16_t second) {
  Row row{};
  row[kText] = text;
  row[1] = static_cast<uint8_t>(unexamined);
  row[2] = static_cast<uint8_t>(unexamined >> 8);
  row[kCmosLow] = cmosLow;
  row[kCmosHigh] = cmosHigh;
  row[kThreadsLow] = threadsLow;
  row[kThreadsHigh] = threadsHigh;
  platform::StoreU32(&row[kRatioLow], ratioLow);
  platform::StoreU32(&row[kRatioHigh], ratioHigh);
  row[kFirstResult] = static_cast<uint8_t>(first);
  row[kFirstResult + 1] = static_cast<uint8_t>(first >> 8);
  row[kSecondResult] = static_cast<uint8_t>(second);
  row[kSecondResult + 1] = static_cast<uint8_t>(second >> 8);
  return row;
}

// This board's one row per table: its ratio range is empty, so it never matches.
inline constexpr Row kBoardRow = MakeRow(0xFF, 0xFFFF, 0, 255, 0, 255, 0xFFFFFFFF, 0, 0, 0);
inline constexpr Row kTable19h4x[] = {kBoardRow};
inline constexpr Row kTable19h6x[] = {kBoardRow};
inline constexpr Row kTableOther[] = {kBoardRow};
}  // namespace vcore_table

// By CpuType: 0x0001 the first, 0x0002 the second, any other the third.
inline constexpr std::span<const vcore_table::Row> C_PSV_VCORE_TBL[] = {
    vcore_table::kTable19h4x, vcore_table::kTable19h6x, vcore_table::kTableOther};

struct VcoreFigures {
  uint32_t cpuType;
  uint8_t cmosCpuByte;
  uint8_t threadCount;
  uint8_t text;  // first byte of the 4-byte text
  uint32_t defaultRatio;
};
struct VcoreResult {
  uint16_t first;
  uint16_t second;
};
std::span<const vcore_table::Row> PsvVcoreTable(uint32_t cpuType);
// The first row of the table that the figures fall into; 0, 0 without one.
VcoreResult LookUpVcore(std::span<const vcore_table::Row> table, const VcoreFigures& figures);

class VcoreDowngradeItem : public Item {
 public:
  // Five 32-bit values: the two results, 0, 0, the terminator.
  static constexpr uint32_t kAnswerSize = 20;
  explicit VcoreDowngradeItem(const ItemDescriptor* descriptor);
  void get(ItemStatus* record) override;

 protected:
  ~VcoreDowngradeItem() = default;

 private:
  uint32_t cpuType_;
  uint8_t cmosCpuByte_;
  uint8_t threadCount_;
  char text4_[4] = {};
  char text1_[1] = {};
  uint32_t defaultRatio_;
};

namespace pacer {
inline constexpr ItemId kSystemPerformanceId = 0x0B060001;
inline constexpr ItemId kLevelSwitchId = 0x0B060010;
inline constexpr ItemId kPacerVoltageId = 0x0B060023;
inline constexpr ItemId kCoreVoltageId = 0x03020012;
inline constexpr uint32_t kLevels = 4;
}  // namespace pacer

// Each of the three items keeps its own fields (they are three objects); see group0b.h.
class PacerItem : public Item {
 public:
  PacerItem(const ItemDescriptor* descriptor, PluginServices& services);
  void get(ItemStatus* record) override;
  void set(ItemStatus* record) override;

 protected:
  ~PacerItem() = default;

 private:
  // The status of the set.
  uint32_t setPerformance(uint8_t b);

  PluginServices& services_;
  uint8_t performanceMode_ = 0;
  uint8_t savedVoltage_ = 0;
  uint8_t level_ = 0;
  std::array<uint8_t, pacer::kLevels> levelVoltage_ = {};
};

namespace package_power {
inline constexpr ItemId kPboId = 0x0B060050;
inline constexpr ItemId kPptCtrlId = 0x0B060060;
inline constexpr ItemId kPptLimitId = 0x0B060061;
inline constexpr ItemId kPptValueId = 0x0B060062;
inline constexpr ItemId kPptPsFlagId = 0x0B060063;

inline constexpr ItemId kSmuTableLowId = 0x0B00FF30;   // "AmdSmuMemoryLoItem"
inline constexpr ItemId kSmuTableHighId = 0x0B00FF31;  // "AmdSmuMemoryHiItem"
inline constexpr ItemId kPsFlagFieldId = 0x0B00FF33;
inline constexpr ItemId kModeFieldId = 0x0B00FF34;   // OCMR 107: PBO and PPT mode
inline constexpr ItemId kLimitFieldId = 0x0B00FF35;  // OCMR 111: stored PPT limit + 1

inline constexpr uint32_t kPboCapabilityBit = 0x04;
inline constexpr uint32_t kModePboOn = 3;
inline constexpr uint32_t kModePboOff = 0xFF;
inline constexpr uint32_t kModeLimitStored = 2;

inline constexpr uint32_t kTablePptLimit = 8;
inline constexpr uint32_t kTablePackagePower = 12;
inline constexpr uint32_t kLimitWatts = 1000;
inline constexpr uint32_t kValueTenths = 10000;
}  // namespace package_power

class PackagePowerItem : public Item {
 public:
  PackagePowerItem(const ItemDescriptor* descriptor, PluginServices& services);
  void get(ItemStatus* record) override;
  void set(ItemStatus* record) override;

 protected:
  ~PackagePowerItem() = default;

 private:
  // get of another link's object; a missing one leaves the record as it is.
  void getOther(ItemId id, ItemStatus* record);
  // set of another link's object; false when it is missing or did not answer STS_SUCCESS.
  bool storeOther(ItemId id, ItemStatus* record);
  // set of "PPT Limit[W]" with a limit of the plug-in's own; false when it was not applied.
  bool applyLimit(ItemStatus* limit);
  // False when the figure is not the SMU's (see SmuHwMonitorFigure).
  bool reading(uint32_t offset, uint32_t* value);
  // Whether the TDP figures / the capability word are the SMU's, asking again when not yet.
  bool tdpKnown();
  bool capsKnown();
  // "PBO Enhancement" and "PPT Ctrl" are hidden by the figures they depend on.
  void hideByFigures();

  PluginServices& services_;
  uint8_t pptCtrl_ = 0;
  CpuType cpuType_ = kCpuTypeUnknown;
  uint32_t ocCaps_ = 0;
  uint32_t tdp_ = 0;
  uint32_t maxTdp_ = 0;
  uint32_t powerSavingTdp_ = 0;
  bool tdpKnown_ = false;
  bool capsKnown_ = false;
  ItemStatus smuTableLow_ = {};
  ItemStatus smuTableHigh_ = {};
};

}  // namespace quellan
