#include "sim/devices/cmos.h"

#include <fstream>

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
  std::ofstream out(dir + "/cmos.bin", std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(ram_.data()), ram_.size());
}

void Cmos::loadState(const std::string& dir) {
  std::ifstream in(dir + "/cmos.bin", std::ios::binary);
  if (!in) return;
  std::array<uint8_t, 256> saved{};
  in.read(reinterpret_cast<char*>(saved.data()), saved.size());
  if (in.gcount() == static_cast<std::streamsize>(saved.size())) ram_ = saved;
}

}  // namespace sim
