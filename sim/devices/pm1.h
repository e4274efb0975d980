// The PM1a event block: a 16-bit status register (write 1 to clear) followed by a 16-bit
// enable register, at the port the FADT publishes as PM1a_EVT_BLK. Bit 5 is GBL_STS in the
// status register and GBL_EN in the enable register. Each byte is a register of its own: a write
// of one byte leaves the other alone, and the bit rules see only what was written.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/core/registers.h"

namespace sim {

class Pm1EventBlock : public RegisterDevice {
 public:
  static constexpr uint16_t kGlobal = 0x20;  // GBL_STS / GBL_EN

  // Status bits of events that belong to the OS's ACPI driver, by their board-file names.
  struct Event {
    const char* name;
    uint16_t bit;
  };
  static constexpr Event kEvents[] = {
      {"timer", 0x0001},       {"busMaster", 0x0010}, {"powerButton", 0x0100},
      {"sleepButton", 0x0200}, {"rtc", 0x0400},       {"pciExpressWake", 0x4000},
      {"wake", 0x8000},
  };

  // gblEnAfterMs: GBL_EN comes on at that virtual time (the OS's ACPI driver enabling it).
  Pm1EventBlock(Board& board, uint16_t port, bool gblEn, std::optional<uint64_t> gblEnAfterMs);

  uint16_t port() const { return port_; }
  uint16_t status() const { return word(0); }
  uint16_t enable() const { return word(2); }
  void setEnable(uint16_t value) { setWord(2, value); }
  // Hardware sets status bits; software clears them by writing 1.
  void raiseStatus(uint16_t bits) { setWord(0, status() | bits); }

  // Writes that carried bit 5 to the enable and to the status register.
  uint64_t globalEnableWrites() const { return globalEnableWrites_; }
  uint64_t globalStatusWrites() const { return globalStatusWrites_; }

  void onTime(uint64_t nowMs) override;
  // The OS's ACPI driver sets the block up at every start: nothing of it is kept.
  void saveState(const std::string&) const override {}
  void loadState(const std::string&) override {}

 private:
  uint16_t word(uint32_t offset) const {
    return static_cast<uint16_t>(registers().value(offset) | registers().value(offset + 1) << 8);
  }
  void setWord(uint32_t offset, unsigned value) {
    registers().set(offset, value & 0xFF);
    registers().set(offset + 1, value >> 8 & 0xFF);
  }
  uint16_t port_;
  std::optional<uint64_t> gblEnAfterMs_;
  uint64_t globalEnableWrites_ = 0;
  uint64_t globalStatusWrites_ = 0;
};

}  // namespace sim
