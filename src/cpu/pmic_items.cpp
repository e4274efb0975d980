/*
 * Reads and writes bit fields in PMIC registers over SMBus for the setting items, and keeps one
 * byte in memory for the flag items. A setting item looks up the module choice through select() on
 * each call, so a new choice takes effect at once. In automatic mode a get reads the first PMIC
 * found present, while a set writes each one found present.
 */
#include "cpu/pmic_items.h"

#include "chips/smbus.h"
#include "cpu/voltage_items.h"

namespace quellan {

using namespace pmic;

PmicSettingItem::PmicSettingItem(const ItemDescriptor* descriptor, PluginServices& services,
                                 uint8_t reg)
    : Item(descriptor), services_(services), register_(reg), fields_(FieldsOf(descriptor->id)) {
  // The range is looked up once, here, so a later change of it does not reach step and count. A
  // missing auxiliary object gives 0, which keeps the descriptor's own figures.
  if ((descriptor_.id == kMemoryVddId || descriptor_.id == kMemoryVddqId) &&
      AuxiliaryValue(services_, kVoltageRangeAuxiliary) == kHighRange) {
    descriptor_.step = kHighRangeStep;
    descriptor_.count = kHighRangeCount;
  }
}

// Without the choice item (a chain without it) the choice is automatic.
uint8_t PmicSettingItem::select() const {
  if (services_.findItem(kPmicSelectId) == nullptr) return kAutomatic;
  return static_cast<uint8_t>(AuxiliaryValue(services_, kPmicSelectId));
}

void PmicSettingItem::get(ItemStatus* record) {
  const uint8_t choice = select();
  // With no PMIC present, 0x96 is still tried, and that transfer decides the status.
  uint8_t address = kAddresses[3];
  if (choice == kAutomatic) {
    for (uint8_t candidate : kAddresses) {
      if (SmbusReadByteData(kPort, candidate, kPresence) != 0) {
        address = candidate;
        break;
      }
    }
  } else {
    address = static_cast<uint8_t>(kAddresses[0] + 2 * choice);
  }
  // An id without a table row reads the whole of register_, unshifted.
  const Field read = fields_ != nullptr ? fields_->read : Field{register_, 0, 0xFF};
  uint8_t byte = 0;
  // A read that failed (no module answering there): 0 would pass for the module's setting.
  if ((SmbusByteTransfer(kPort, address, smbus::kKindRead, read.reg, &byte) & 0x80000000u) != 0) {
    record->status = STS_FAILED;
    return;
  }
  record->value = ValueOfField(id(), Extract(read, byte));
  record->status = STS_SUCCESS;
}

void PmicSettingItem::set(ItemStatus* record) {
  const uint8_t choice = select();
  bool writeFailed = false;
  const auto apply = [&](uint8_t address) {
    if (fields_ == nullptr) return;
    const uint32_t value = FieldOfValue(id(), record->value);
    for (uint8_t i = 0; i < fields_->writeCount; ++i) {
      const Field& field = fields_->writes[i];
      const uint8_t held = SmbusReadByteData(kPort, address, field.reg);
      // For current capability 9, FieldOfValue gives 10; over a held byte of 0x03, Replace then
      // yields 0x2B, keeping the two low bits. A failed write does not stop the remaining ones.
      if ((SmbusWriteByteData(kPort, address, field.reg, Replace(field, held, value)) &
           0x80000000u) != 0) {
        writeFailed = true;
      }
    }
  };
  bool reached = true;
  if (choice == kAutomatic) {
    reached = false;
    for (uint8_t candidate : kAddresses) {
      if (SmbusReadByteData(kPort, candidate, kPresence) != 0) {
        apply(candidate);
        reached = true;
      }
    }
  } else {
    apply(static_cast<uint8_t>(kAddresses[0] + 2 * choice));
  }
  // A module that did not take the write keeps its old setting; with no module answering,
  // nothing was set.
  record->status = writeFailed || !reached ? STS_FAILED : STS_SUCCESS;
}

void PmicFlagItem::get(ItemStatus* record) {
  if (id() == kDoesPmicExistId && record->buffer != nullptr && record->bufferSize >= 4) {
    for (uint32_t i = 0; i < 4; ++i) record->buffer[i] = 0;
  }
  record->value = byte_;
  record->status = STS_SUCCESS;
}

// Only the low eight bits are kept: 0x101 reads back as 1.
void PmicFlagItem::set(ItemStatus* record) {
  byte_ = static_cast<uint8_t>(record->value);
  record->status = STS_SUCCESS;
}

}  // namespace quellan
