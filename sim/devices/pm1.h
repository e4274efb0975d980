// The PM1a event block: a 16-bit status register (write 1 to clear) followed by a 16-bit
// enable register, at the port the FADT publishes as PM1a_EVT_BLK. Bit 5 is GBL_STS in the
// status register and GBL_EN in the enable register.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/core/board.h"

namespace sim {

class Pm1EventBlock : public Component, public PortDevice {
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
  uint16_t status() const { return status_; }
  uint16_t enable() const { return enable_; }
  void setEnable(uint16_t value) { enable_ = value; }
  // Hardware sets status bits; software clears them by writing 1.
  void raiseStatus(uint16_t bits) { status_ |= bits; }

  // Writes that carried bit 5 to the enable and to the status register.
  uint64_t globalEnableWrites() const { return globalEnableWrites_; }
  uint64_t globalStatusWrites() const { return globalStatusWrites_; }

  uint32_t readPort(uint16_t port, unsigned size) override;
  void writePort(uint16_t port, uint32_t value, unsigned size) override;
  void onTime(uint64_t nowMs) override;

 private:
  void writeByte(unsigned offset, uint8_t value);

  uint16_t port_;
  uint16_t status_ = 0;
  uint16_t enable_ = 0;
  std::optional<uint64_t> gblEnAfterMs_;
  uint64_t globalEnableWrites_ = 0;
  uint64_t globalStatusWrites_ = 0;
};

}  // namespace sim
