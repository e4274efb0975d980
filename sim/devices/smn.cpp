/*
 * Routes the index/data pair to claimed SMN addresses: an index write only stores the address, and
 * each data access runs the target's callback there.
 */
#include "sim/devices/smn.h"

#include "sim/devices/pci_ecam.h"

namespace sim {

Smn::Smn(Board& board) : board_(board) {
  RegisterFile& space = board.get<PciEcam>().registers();
  space.onWrite(PciEcam::offset(0, 0, 0, kIndexRegister), [this](const RegisterWrite& write) {
    index_ = write.after;
    return write.after;
  });
  // Each load and store of the data register is one SMN access (sim/core/registers.h).
  space.onRead(PciEcam::offset(0, 0, 0, kDataRegister), [this](uint32_t) { return read(index_); });
  space.onWrite(PciEcam::offset(0, 0, 0, kDataRegister), [this](const RegisterWrite& write) {
    this->write(index_, write.data);
    return write.data;
  });
}

void Smn::claim(uint32_t address, Target target) {
  // Claiming an address again replaces its earlier target.
  targets_[address] = std::move(target);
}

uint32_t Smn::read(uint32_t address) {
  // Time advances before the callback runs, so a target that checks the clock sees this access
  // already counted.
  board_.advanceNs(kAccessNs);
  auto it = targets_.find(address);
  return it == targets_.end() || !it->second.read ? 0 : it->second.read();
}

void Smn::write(uint32_t address, uint32_t value) {
  board_.advanceNs(kAccessNs);
  auto it = targets_.find(address);
  if (it != targets_.end() && it->second.write) it->second.write(value);
}

}  // namespace sim
