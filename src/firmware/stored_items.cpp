#include "firmware/stored_items.h"

#include "firmware/firmware_channel.h"
#include "platform/primitives.h"

namespace quellan {

namespace {

struct CmosPorts {
  uint16_t index;
  uint16_t data;
};

constexpr CmosPorts cmosPorts(uint8_t index) {
  return index < kCmosHighBank ? CmosPorts{kCmosIndexPort, kCmosDataPort}
                               : CmosPorts{kCmosHighIndexPort, kCmosHighDataPort};
}

}  // namespace

WispSetupVariableItem::WispSetupVariableItem(const ItemDescriptor* descriptor, uint32_t width,
                                             uint32_t offset)
    : VariableFieldItem(descriptor, kWispSetupDataVariable.name, kWispSetupDataVariable.guid, width,
                        offset) {}

OcmrVariableItem::OcmrVariableItem(const ItemDescriptor* descriptor, uint32_t width,
                                   uint32_t offset)
    : VariableFieldItem(descriptor, kOcmrSettingsVariable.name, kOcmrSettingsVariable.guid, width,
                        offset),
      base_(descriptor->minimum & 0xFFFFFF) {}

AutoDetectVariableItem::AutoDetectVariableItem(const ItemDescriptor* descriptor, uint32_t width,
                                               uint32_t offset)
    : VariableFieldItem(descriptor, kAutoDetectDataVariable.name, kAutoDetectDataVariable.guid,
                        width, offset) {}

void CmosFieldItem::readRaw(uint32_t* out) {
  const CmosPorts ports = cmosPorts(index_);
  platform::WritePortByte(ports.index, index_);
  *out = (uint32_t{platform::ReadPortByte(ports.data)} >> shift_) & mask_;
}

void CmosFieldItem::writeRaw(uint32_t value) {
  const CmosPorts ports = cmosPorts(index_);
  const uint32_t bits = (value & mask_) << shift_;
  platform::WritePortByte(ports.index, index_);
  const uint32_t old = platform::ReadPortByte(ports.data);
  // The index port still selects the byte: it is not written again.
  platform::WritePortByte(ports.data, ((old & ~(uint32_t{mask_} << shift_)) | bits) & 0xFF);
}

void VariableFieldItem::readRaw(uint32_t* out) {
  const uint32_t answer = ReadFirmwareVariable(name_, *guid_, offset_, width_);
  *out = width_ == 1 ? answer & 0xFF : width_ == 2 ? answer & 0xFFFF : answer;
}

void VariableFieldItem::writeRaw(uint32_t value) {
  WriteFirmwareVariable(name_, *guid_, offset_, width_, value);
}

}  // namespace quellan
