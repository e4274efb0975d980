#include "sim/devices/pm1.h"

namespace sim {

Pm1EventBlock::Pm1EventBlock(Board& board, uint16_t port, bool gblEn,
                             std::optional<uint64_t> gblEnAfterMs)
    : port_(port), gblEnAfterMs_(gblEnAfterMs) {
  if (gblEn) enable_ |= kGlobal;
  board.attachPorts(port, 4, this);
}

uint32_t Pm1EventBlock::readPort(uint16_t port, unsigned size) {
  const uint32_t block = uint32_t{status_} | uint32_t{enable_} << 16;
  const unsigned offset = static_cast<unsigned>(port - port_);
  const uint32_t value = block >> (8 * offset);
  return size >= 4 ? value : value & ((1u << (8 * size)) - 1);
}

void Pm1EventBlock::writeByte(unsigned offset, uint8_t value) {
  switch (offset) {
    case 0:
      if ((value & kGlobal) != 0) ++globalStatusWrites_;
      status_ = static_cast<uint16_t>(status_ & ~value);
      break;
    case 1:
      status_ = static_cast<uint16_t>(status_ & ~(uint16_t{value} << 8));
      break;
    case 2:
      if ((value & kGlobal) != 0) ++globalEnableWrites_;
      enable_ = static_cast<uint16_t>((enable_ & 0xFF00) | value);
      break;
    default:
      enable_ = static_cast<uint16_t>((enable_ & 0x00FF) | uint16_t{value} << 8);
      break;
  }
}

void Pm1EventBlock::writePort(uint16_t port, uint32_t value, unsigned size) {
  const unsigned offset = static_cast<unsigned>(port - port_);
  for (unsigned i = 0; i < size && offset + i < 4; ++i) {
    writeByte(offset + i, static_cast<uint8_t>(value >> (8 * i)));
  }
}

void Pm1EventBlock::onTime(uint64_t nowMs) {
  if (gblEnAfterMs_ && nowMs >= *gblEnAfterMs_) {
    enable_ |= kGlobal;
    gblEnAfterMs_.reset();
  }
}

}  // namespace sim
