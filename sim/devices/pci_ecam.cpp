#include "sim/devices/pci_ecam.h"

#include <cstring>

namespace sim {

namespace {
constexpr uint64_t kFunctionSize = 0x1000;
}

PciEcam::PciEcam(Board& board) : board_(board) {
  board.memory().addRam("PCI ECAM", kBase, kSize, this);
}

bool PciEcam::present(uint32_t bus, uint32_t device, uint32_t function) const {
  return present_.count(page(address(bus, device, function, 0))) != 0;
}

void PciEcam::addFunction(uint32_t bus, uint32_t device, uint32_t function) {
  const PhysAddr at = address(bus, device, function, 0);
  if (present_.insert(page(at)).second)
    std::memset(board_.memory().pointer(at, kFunctionSize), 0, kFunctionSize);
}

void PciEcam::setRegister32(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg,
                            uint32_t value) {
  addFunction(bus, device, function);
  board_.memory().writeValue<uint32_t>(address(bus, device, function, reg), value);
}

uint32_t PciEcam::register32(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg) {
  if (!present(bus, device, function)) return 0xFFFFFFFF;
  return board_.memory().readValue<uint32_t>(address(bus, device, function, reg));
}

void PciEcam::settle(PhysAddr at, uint64_t size) {
  if (size == 0) return;
  for (uint32_t p = page(at); p <= page(at + size - 1); ++p) {
    if (present_.count(p) != 0) continue;
    std::memset(board_.memory().pointer(kBase + PhysAddr{p} * kFunctionSize, kFunctionSize), 0xFF,
                kFunctionSize);
  }
}

void PciEcam::onMap(PhysAddr at, uint64_t size) {
  settle(at, size);
}

void PciEcam::onUnmap(PhysAddr at, uint64_t size) {
  settle(at, size);
}

}  // namespace sim
