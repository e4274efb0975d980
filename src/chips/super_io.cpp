/*
 * Reaches the chip through port pairs: an index or address goes to the first port, then data moves
 * through the second. The selected index, logical device and monitor bank are state held in the
 * chip, so each step depends on the ones before it. The register helpers unlock, select, access
 * and lock again, and the pin configuration is built from them. Monitor access has its own port
 * pair and needs the bank chosen first.
 */
#include "chips/super_io.h"

#include "platform/primitives.h"
#include "trace/trace.h"

namespace quellan {

using platform::ReadPortByte;
using platform::WritePortByte;

namespace {

// Steps 1-3 of every configuration access: unlock, select the device, point at the register.
void OpenRegister(uint8_t ldn, uint8_t reg) {
  // The order matters: SelectSioDevice leaves the index port on register 0x07, so reg has to be
  // written last. The chip is still unlocked on return, and the caller ends the sequence with
  // ExitSioConfig.
  OemLib::EnterSioConfig();
  OemLib::SelectSioDevice(ldn);
  WritePortByte(sio::kIndexPort, reg);
}

void RangeMessage() {
  Trace("Pin Number over 7 or Pin Group over 9.\n");
}

}  // namespace

void OemLib::EnterSioConfig() {
  WritePortByte(sio::kIndexPort, sio::kEntryKey);
  WritePortByte(sio::kIndexPort, sio::kEntryKey);
}

void OemLib::ExitSioConfig() {
  WritePortByte(sio::kIndexPort, sio::kExitKey);
}

void OemLib::SelectSioDevice(uint8_t ldn) {
  WritePortByte(sio::kIndexPort, sio::kDeviceSelect);
  WritePortByte(sio::kDataPort, ldn);
}

bool OemLib::ChipPresent() {
  EnterSioConfig();
  WritePortByte(sio::kIndexPort, sio::kChipIdHigh);
  const uint8_t high = ReadPortByte(sio::kDataPort);
  WritePortByte(sio::kIndexPort, sio::kChipIdLow);
  const uint8_t low = ReadPortByte(sio::kDataPort);
  ExitSioConfig();
  const uint16_t id = static_cast<uint16_t>(high << 8 | low);
  return id != 0xFFFF && id != 0x0000;
}

uint8_t OemLib::ReadSioReg(uint8_t ldn, uint8_t reg) {
  OpenRegister(ldn, reg);
  const uint8_t value = ReadPortByte(sio::kDataPort);
  ExitSioConfig();
  return value;
}

void OemLib::WriteSioReg(uint8_t ldn, uint8_t reg, uint8_t value) {
  OpenRegister(ldn, reg);
  WritePortByte(sio::kDataPort, value);
  ExitSioConfig();
}

void OemLib::SetSioRegBits(uint8_t ldn, uint8_t reg, uint8_t mask) {
  OpenRegister(ldn, reg);
  // One unlocked sequence serves both halves: the index still points at reg after the read, so the
  // write lands in the same register.
  WritePortByte(sio::kDataPort, ReadPortByte(sio::kDataPort) | mask);
  ExitSioConfig();
}

void OemLib::ClearSioRegBits(uint8_t ldn, uint8_t reg, uint8_t mask) {
  OpenRegister(ldn, reg);
  WritePortByte(sio::kDataPort, ReadPortByte(sio::kDataPort) & static_cast<uint8_t>(~mask));
  ExitSioConfig();
}

void OemLib::SelectHwmBank(uint8_t bank) {
  WritePortByte(sio::kHwmAddressPort, sio::kHwmBankSelect);
  const uint8_t old = ReadPortByte(sio::kHwmDataPort);
  WritePortByte(sio::kHwmAddressPort, sio::kHwmBankSelect);
  // Bits 7-4 are carried over from the old value: old 0x85 with bank 2 writes 0x82.
  WritePortByte(sio::kHwmDataPort, (old & 0xF0) | (bank & 0x0F));
}

uint8_t OemLib::ReadHwmReg(uint8_t bank, uint8_t reg) {
  SelectHwmBank(bank);
  // Has to follow the bank selection, which leaves the address port on 0x4E.
  WritePortByte(sio::kHwmAddressPort, reg);
  return ReadPortByte(sio::kHwmDataPort);
}

void OemLib::WriteHwmReg(uint8_t bank, uint8_t reg, uint8_t value) {
  SelectHwmBank(bank);
  WritePortByte(sio::kHwmAddressPort, reg);
  WritePortByte(sio::kHwmDataPort, value);
}

void OemLib::ConfigSioGpio(uint8_t pin, uint8_t inOut, uint8_t level) {
  Trace("OemLib::ConfigSioGpio, Pin = %d, InOut = %d, Level = %d.\n", pin, inOut, level);
  const sio::GpioGroup* group = sio::GpioGroupOf(pin);
  if (group == nullptr) {
    RangeMessage();
    return;
  }
  // Pin 47 uses table row 4, bit 7 and mask 0x80; pin 48 has been refused above.
  const uint8_t bit = pin % 10;
  const uint8_t pinMask = static_cast<uint8_t>(1u << bit);
  // Several groups share a device, as 2 to 5 do on 0x09, so the enable bit is ORed in to keep the
  // others active.
  WriteSioReg(group->device, sio::kDeviceActivation,
              ReadSioReg(group->device, sio::kDeviceActivation) | group->enableMask);
  const uint8_t input = inOut != 0 ? 1 : 0;
  const uint8_t direction = ReadSioReg(group->device, group->direction);
  WriteSioReg(group->device, group->direction,
              static_cast<uint8_t>((direction & ~pinMask) | (input << bit)));
  if (input != 0) return;
  const uint8_t data = ReadSioReg(group->device, group->data);
  // Callers pass 0 or 1; a larger level would spill into the neighbouring pins' bits.
  WriteSioReg(group->device, group->data, static_cast<uint8_t>((data & ~pinMask) | (level << bit)));
}

bool OemLib::ReadSioGpioLevel(uint8_t pin) {
  Trace("OemLib::ReadSioGpioLevel, Pin = %d.\n", pin);
  const sio::GpioGroup* group = sio::GpioGroupOf(pin);
  if (group == nullptr) {
    RangeMessage();
    return false;
  }
  return (ReadSioReg(group->device, group->data) >> (pin % 10) & 1) != 0;
}

bool OemLib::ReadSenseGpio(uint8_t pin, uint32_t& level) {
  // A page that cannot be mapped leaves the words at 0: the pin counts as available and low.
  uint32_t available = 0;
  platform::ReadPhysical32(sio::kSenseAvailable, &available);
  // Shifting a 32-bit value by 32 or more is undefined, so a higher pin gets an empty mask and
  // reads as available with level 0.
  const uint32_t mask = pin < 32 ? 1u << pin : 0;
  if ((available & mask) != 0) return false;
  uint32_t levels = 0;
  platform::ReadPhysical32(sio::kSenseLevel, &levels);
  // The bit stays in its place: a high pin 5 gives 0x20, not 1, so callers test for nonzero.
  level = levels & mask;
  return true;
}

}  // namespace quellan
