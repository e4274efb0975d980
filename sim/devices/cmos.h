// CMOS RAM behind the RTC: 256 bytes. Ports 0x70/0x71 reach the lower 128 (bit 7 of the index
// byte is the NMI mask, not address); the FCH's ports 0x72/0x73 take a full 8-bit index.
#pragma once

#include <array>
#include <cstdint>

#include "sim/core/board.h"

namespace sim {

class Cmos : public Component, public PortDevice {
 public:
  explicit Cmos(Board& board);

  uint8_t byte(uint8_t index) const { return ram_[index]; }
  void setByte(uint8_t index, uint8_t value) { ram_[index] = value; }
  std::array<uint8_t, 256>& ram() { return ram_; }

  uint32_t readPort(uint16_t port, unsigned size) override;
  void writePort(uint16_t port, uint32_t value, unsigned size) override;

  void saveState(const std::string& dir) const override;
  void loadState(const std::string& dir) override;

 private:
  Board& board_;
  std::array<uint8_t, 256> ram_{};
  uint8_t lowIndex_ = 0;
  uint8_t highIndex_ = 0;
};

}  // namespace sim
