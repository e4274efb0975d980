// Settings of the power-management ICs on the memory modules, on SMBus port 0 at 0x90, 0x92,
// 0x94 and 0x96. A PMIC is present when its register 0x29 reads non-zero. Every get reads the
// PMIC and every set writes it at once; no lock is taken (the controller's semaphore is the only
// arbitration), and SMBus results are not checked: an absent PMIC reads 0.
#pragma once

#include <array>
#include <cstdint>

#include "item/item.h"
#include "item/services.h"

namespace quellan {

namespace pmic {
inline constexpr uint8_t kPort = 0;
inline constexpr uint8_t kAddresses[] = {0x90, 0x92, 0x94, 0x96};
inline constexpr uint8_t kPresence = 0x29;
inline constexpr uint8_t kAutomatic = 255;

inline constexpr ItemId kDoesPmicExistId = 0x030E0019;
inline constexpr ItemId kPmicSelectId = 0x030E001A;
inline constexpr ItemId kMemoryVddId = 0x030E0016;
inline constexpr ItemId kMemoryVddqId = 0x030E0017;
inline constexpr ItemId kCurrentCapabilityId = 0x030E0025;
// The auxiliary object holding the memory voltage range; 2 is the high range.
inline constexpr ItemId kVoltageRangeAuxiliary = 0x03FF0020;
inline constexpr uint32_t kHighRange = 2;
inline constexpr uint32_t kHighRangeStep = 10;
inline constexpr uint32_t kHighRangeCount = 128;

struct Field {
  uint8_t reg;
  uint8_t shift;
  uint8_t mask;  // of the field, before the shift
};

struct SettingFields {
  ItemId id;
  Field read;
  std::array<Field, 3> writes;  // in this order; the rest of each register keeps its bits
  uint8_t writeCount;
};

inline constexpr SettingFields kSettingFields[] = {
    {0x030E0010, {0x2B, 6, 0x03}, {{{0x2B, 6, 0x03}}}, 1},  // SPD hub VLDO
    {0x030E0014, {0x2B, 1, 0x03}, {{{0x2B, 1, 0x03}}}, 1},  // SPD hub VDDIO
    {0x030E0016, {0x21, 1, 0x7F}, {{{0x21, 1, 0x7F}}}, 1},  // VDD
    {0x030E0017, {0x25, 1, 0x7F}, {{{0x25, 1, 0x7F}}}, 1},  // VDDQ
    {0x030E0018, {0x27, 1, 0x7F}, {{{0x27, 1, 0x7F}}}, 1},  // VPP
    {0x030E0020, {0x29, 4, 0x03}, {{{0x29, 4, 0x03}, {0x2A, 4, 0x03}, {0x2A, 0, 0x03}}}, 3},
    {0x030E0021, {0x2A, 4, 0x03}, {}, 0},
    {0x030E0023, {0x2A, 0, 0x03}, {}, 0},
    // Register 0x1D is left alone.
    {0x030E0025, {0x1C, 2, 0x3F}, {{{0x1C, 2, 0x3F}, {0x1E, 2, 0x3F}, {0x1F, 2, 0x3F}}}, 3},
};

constexpr const SettingFields* FieldsOf(ItemId id) {
  for (const SettingFields& fields : kSettingFields) {
    if (fields.id == id) return &fields;
  }
  return nullptr;
}

// By value, not by pointer: constant evaluation under the sanitizers refuses pointer tests.
constexpr bool HasFields(ItemId id) {
  for (const SettingFields& fields : kSettingFields) {
    if (fields.id == id) return true;
  }
  return false;
}
constexpr uint8_t ReadRegisterOf(ItemId id) {
  for (const SettingFields& fields : kSettingFields) {
    if (fields.id == id) return fields.read.reg;
  }
  return 0;
}

constexpr uint8_t Extract(const Field& field, uint8_t reg) {
  return static_cast<uint8_t>((reg >> field.shift) & field.mask);
}
constexpr uint8_t Replace(const Field& field, uint8_t reg, uint32_t value) {
  const uint32_t mask = uint32_t{field.mask} << field.shift;
  return static_cast<uint8_t>((reg & ~mask) | ((value & field.mask) << field.shift));
}
static_assert(Extract(kSettingFields[2].read, 0x5D) == 46);
static_assert(Replace(kSettingFields[2].read, 0x5D, 60) == 0x79);

// The current capability field counts from 1; 0 reads as 0.
constexpr uint32_t ValueOfField(ItemId id, uint8_t field) {
  if (id == kCurrentCapabilityId) return field == 0 ? 0 : field - 1u;
  return field;
}
constexpr uint32_t FieldOfValue(ItemId id, uint32_t value) {
  return id == kCurrentCapabilityId ? value + 1 : value;
}
}  // namespace pmic

class PmicSettingItem : public Item {
 public:
  PmicSettingItem(const ItemDescriptor* descriptor, PluginServices& services, uint8_t reg);
  void get(ItemStatus* record) override;
  void set(ItemStatus* record) override;

 protected:
  ~PmicSettingItem() = default;

 private:
  uint8_t select() const;

  PluginServices& services_;
  uint8_t register_;
  const pmic::SettingFields* fields_;
};

class PmicFlagItem : public Item {
 public:
  explicit PmicFlagItem(const ItemDescriptor* descriptor) : Item(descriptor) {}
  void get(ItemStatus* record) override;
  void set(ItemStatus* record) override;

 protected:
  ~PmicFlagItem() = default;

 private:
  uint8_t byte_ = pmic::kAutomatic;
};

}  // namespace quellan
