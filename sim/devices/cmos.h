// CMOS RAM behind the RTC: 256 bytes. Ports 0x70/0x71 reach the lower 128 (bit 7 of the index
// byte is the NMI mask, not address); the FCH's ports 0x72/0x73 take a full 8-bit index. The four
// ports are the bank "ports"; the RAM is the storage of the bank "ram", each byte the data ports
// reach an indirect access of it in the access log. --state keeps the RAM as the 256 bytes of
// cmos.bin, and the ports' registers (the index last written) in devices/cmos.json.
#pragma once

#include <array>
#include <cstdint>

#include "sim/core/registers.h"

namespace sim {

class Cmos : public RegisterDevice {
 public:
  static constexpr uint32_t kSize = 256;

  explicit Cmos(Board& board);

  uint8_t byte(uint8_t index) const { return static_cast<uint8_t>(ram_->value(index)); }
  void setByte(uint8_t index, uint8_t value) { ram_->set(index, value); }
  std::array<uint8_t, kSize> ram() const;
  void setRam(const std::array<uint8_t, kSize>& bytes);

  void saveState(const std::string& dir) const override;
  void loadState(const std::string& dir) override;

 protected:
  bool keptInStateFile(const RegisterFile& bank) const override { return &bank != ram_; }

 private:
  RegisterFile* ports_ = nullptr;
  RegisterFile* ram_ = nullptr;
};

}  // namespace sim
