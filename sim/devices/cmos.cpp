#include "sim/devices/cmos.h"

#include "sim/core/state_files.h"

namespace sim {

Cmos::Cmos(Board& board) : board_(board) {
  board.attachPorts(0x70, 4, this);
}

uint32_t Cmos::readPort(uint16_t port, unsigned) {
  switch (port) {
    case 0x70:
      return lowIndex_;
    case 0x71:
      return ram_[lowIndex_ & 0x7F];
    case 0x72:
      return highIndex_;
    default:
      return ram_[highIndex_];
  }
}

void Cmos::writePort(uint16_t port, uint32_t value, unsigned) {
  const auto byte = static_cast<uint8_t>(value);
  switch (port) {
    case 0x70:
      lowIndex_ = byte;
      break;
    case 0x71:
      ram_[lowIndex_ & 0x7F] = byte;
      board_.noteStateChange();
      break;
    case 0x72:
      highIndex_ = byte;
      break;
    default:
      ram_[highIndex_] = byte;
      board_.noteStateChange();
      break;
  }
}

void Cmos::saveState(const std::string& dir) const {
  writeFileAtomically(dir + "/cmos.bin", ram_);
}

void Cmos::loadState(const std::string& dir) {
  const std::string path = dir + "/cmos.bin";
  const auto saved = readWholeFile(path);
  if (!saved) return;
  if (saved->size() != ram_.size()) {
    refuseStateFile(
        path, std::to_string(saved->size()) + " bytes; CMOS holds " + std::to_string(ram_.size()));
  }
  std::copy(saved->begin(), saved->end(), ram_.begin());
}

}  // namespace sim
