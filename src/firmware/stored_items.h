// Items whose value is a field of a CMOS byte or of a firmware variable. The firmware reads what
// is written at its next start; nothing here is applied to the running hardware, and none of
// these take the ACPI global lock (classes that need it take it around their own sequences).
#pragma once

#include <cstdint>

#include "firmware/firmware_channel.h"
#include "firmware/variables.h"
#include "item/item.h"
#include "item/services.h"

namespace quellan {

// WriteFirmwareVariable, then the field read back: the write carries no answer, so a value the
// firmware did not keep (a worn NVRAM block) shows only there. True when the field now holds
// value, masked to width. A variable the firmware does not have reads 0: a write of 0 to it
// cannot be told from one that took.
bool WriteFirmwareField(FirmwareChannel& firmware, const FirmwareVariable& variable,
                        uint32_t offset, uint32_t width, uint32_t value);

// (byte >> shift) & mask of CMOS byte index, through the port pair of its bank.
class CmosFieldItem : public StoredValueItem {
 public:
  CmosFieldItem(const ItemDescriptor* descriptor, uint8_t index, uint8_t shift, uint8_t mask)
      : StoredValueItem(descriptor), index_(index), mask_(mask), shift_(shift) {}
  void readRaw(uint32_t* out) override;
  bool writeRaw(uint32_t value) override;

 protected:
  ~CmosFieldItem() = default;

 private:
  uint8_t index_;
  uint8_t mask_;
  uint8_t shift_;
};

// The constructors of these classes are out of line so that their vtables are emitted with the
// rest of the plug-in (without run-time type information) and not in each user's file.

// width (1, 2 or 4) bytes at offset of a firmware variable, through the firmware channel of the
// plug-in's services. name and guid are constant data.
class VariableFieldItem : public StoredValueItem {
 public:
  VariableFieldItem(const ItemDescriptor* descriptor, PluginServices& services,
                    const char16_t* name, const Guid* guid, uint32_t width, uint32_t offset)
      : StoredValueItem(descriptor),
        firmware_(services.firmware),
        guid_(guid),
        name_(name),
        offset_(offset),
        width_(width) {}
  void readRaw(uint32_t* out) override;
  bool writeRaw(uint32_t value) override;

 protected:
  ~VariableFieldItem() = default;
  // For subclasses that take the global lock around their own sequences.
  FirmwareChannel& firmware() { return firmware_; }

 private:
  FirmwareChannel& firmware_;
  const Guid* guid_;
  const char16_t* name_;
  uint32_t offset_;
  uint32_t width_;
};

class WispSetupVariableItem : public VariableFieldItem {
 public:
  WispSetupVariableItem(const ItemDescriptor* descriptor, PluginServices& services, uint32_t width,
                        uint32_t offset);

 protected:
  ~WispSetupVariableItem() = default;
};

// Settings of the overclocking store keep 0xFE in the top byte of minimum; base is the rest, the
// physical value of step 0.
class OcmrVariableItem : public VariableFieldItem {
 public:
  OcmrVariableItem(const ItemDescriptor* descriptor, PluginServices& services, uint32_t width,
                   uint32_t offset);
  uint32_t base() const { return base_; }

 protected:
  ~OcmrVariableItem() = default;
  uint32_t base_;
};

class AutoDetectVariableItem : public VariableFieldItem {
 public:
  AutoDetectVariableItem(const ItemDescriptor* descriptor, PluginServices& services, uint32_t width,
                         uint32_t offset);

 protected:
  ~AutoDetectVariableItem() = default;
};

}  // namespace quellan
