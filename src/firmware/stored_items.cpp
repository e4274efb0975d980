#include "firmware/stored_items.h"

#include "platform/ports.h"
#include "platform/primitives.h"

namespace quellan {

WispSetupVariableItem::WispSetupVariableItem(const ItemDescriptor* descriptor,
                                             PluginServices& services, uint32_t width,
                                             uint32_t offset)
    : VariableFieldItem(descriptor, services, kWispSetupDataVariable.name,
                        kWispSetupDataVariable.guid, width, offset) {}

OcmrVariableItem::OcmrVariableItem(const ItemDescriptor* descriptor, PluginServices& services,
                                   uint32_t width, uint32_t offset)
    : VariableFieldItem(descriptor, services, kOcmrSettingsVariable.name,
                        kOcmrSettingsVariable.guid, width, offset),
      base_(descriptor->minimum & 0xFFFFFF) {}

AutoDetectVariableItem::AutoDetectVariableItem(const ItemDescriptor* descriptor,
                                               PluginServices& services, uint32_t width,
                                               uint32_t offset)
    : VariableFieldItem(descriptor, services, kAutoDetectDataVariable.name,
                        kAutoDetectDataVariable.guid, width, offset) {}

void CmosFieldItem::readRaw(uint32_t* out) {
  const platform::CmosPorts ports = platform::CmosPortsOf(index_);
  platform::WritePortByte(ports.index, index_);
  *out = (uint32_t{platform::ReadPortByte(ports.data)} >> shift_) & mask_;
}

bool CmosFieldItem::writeRaw(uint32_t value) {
  const platform::CmosPorts ports = platform::CmosPortsOf(index_);
  const uint32_t bits = (value & mask_) << shift_;
  platform::WritePortByte(ports.index, index_);
  const uint32_t old = platform::ReadPortByte(ports.data);
  // The index port still selects the byte: it is not written again.
  platform::WritePortByte(ports.data, ((old & ~(uint32_t{mask_} << shift_)) | bits) & 0xFF);
  return true;
}

namespace {

uint32_t WidthMask(uint32_t width) {
  return width == 1 ? 0xFF : width == 2 ? 0xFFFF : 0xFFFFFFFF;
}

}  // namespace

bool WriteFirmwareField(FirmwareChannel& firmware, const FirmwareVariable& variable,
                        uint32_t offset, uint32_t width, uint32_t value) {
  firmware.WriteFirmwareVariable(variable.name, *variable.guid, offset, width, value);
  // Preset unlike the value: a mailbox that does not answer leaves it and fails the check.
  const uint32_t now =
      firmware.ReadFirmwareVariable(variable.name, *variable.guid, offset, width, ~value);
  if ((now & WidthMask(width)) != (value & WidthMask(width))) return false;
  // The mailbox answers 0 for a variable the firmware lacks: a 0 read back proves nothing until
  // the variable service says the field is there (a service it cannot ask leaves the read-back's
  // verdict).
  if ((value & WidthMask(width)) == 0 &&
      firmware.VariableFieldPresence(variable.name, *variable.guid, offset, width) ==
          FirmwareChannel::FieldPresence::kMissing) {
    return false;
  }
  return true;
}

void VariableFieldItem::readRaw(uint32_t* out) {
  *out = firmware_.ReadFirmwareVariable(name_, *guid_, offset_, width_) & WidthMask(width_);
}

bool VariableFieldItem::writeRaw(uint32_t value) {
  return WriteFirmwareField(firmware_, {name_, guid_}, offset_, width_, value);
}

}  // namespace quellan
