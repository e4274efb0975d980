// CMOS RAM behind the RTC: 256 bytes. Ports 0x70/0x71 reach the lower 128 (bit 7 of the index
// byte is the NMI mask, not address); the FCH's ports 0x72/0x73 take a full 8-bit index. The four
// ports are the bank "ports"; a RAM byte they reach shows in the access log as an indirect access
// of the bank "ram". --state keeps the RAM as the 256 bytes of cmos.bin.
#pragma once

#include <array>
#include <cstdint>

#include "sim/core/registers.h"

namespace sim {

class Cmos : public RegisterDevice {
 public:
  explicit Cmos(Board& board);

  uint8_t byte(uint8_t index) const { return ram_[index]; }
  void setByte(uint8_t index, uint8_t value) { ram_[index] = value; }
  std::array<uint8_t, 256>& ram() { return ram_; }

  void saveState(const std::string& dir) const override;
  void loadState(const std::string& dir) override;

 private:
  std::array<uint8_t, 256> ram_{};
  RegisterFile* ports_ = nullptr;
  RegisterFile* log_ = nullptr;
};

}  // namespace sim
