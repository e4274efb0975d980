#include "sim/devices/pci_ecam.h"

namespace sim {

namespace {
constexpr uint32_t kFunctionSize = 0x1000;

// The host bridge's SMN index/data pair; the SMN model (sim/devices/smn.h) gives them behaviour.
constexpr RegisterDef kEcamRegisters[] = {
    {"SMN_INDEX", PciEcam::offset(0, 0, 0, 0xB8), 4, 0},
    {"SMN_DATA", PciEcam::offset(0, 0, 0, 0xBC), 4, 0},
};
}  // namespace

PciEcam::PciEcam(Board& board) : RegisterDevice(board) {
  // No function claims the space until the board declares one: all ones.
  RegisterFile& space = addBank("", kEcamRegisters, 0xFF);
  space.exposeMemory("PCI ECAM", kBase, kSize);
}

bool PciEcam::present(uint32_t bus, uint32_t device, uint32_t function) const {
  return registers().hasStorage(offset(bus, device, function, 0));
}

void PciEcam::addFunction(uint32_t bus, uint32_t device, uint32_t function) {
  if (!present(bus, device, function)) {
    registers().addStorage(offset(bus, device, function, 0), kFunctionSize);
  }
}

void PciEcam::setRegister32(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg,
                            uint32_t value) {
  addFunction(bus, device, function);
  registers().set(offset(bus, device, function, reg), value, 4);
}

uint32_t PciEcam::register32(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg) const {
  if (!present(bus, device, function)) return 0xFFFFFFFF;
  return registers().value(offset(bus, device, function, reg), 4);
}

}  // namespace sim
