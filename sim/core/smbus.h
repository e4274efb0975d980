// SMBus as the devices behind a host controller see it. A segment holds the devices of one
// controller port by 8-bit address (the 7-bit address shifted left by one); a host controller
// model runs each byte-data transaction through it and learns whether the device acknowledged.
// Several segments (port 0 and port 1 of the FCH) each hold their own devices.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/core/registers.h"

namespace sim {

class SmbusTarget {
 public:
  virtual ~SmbusTarget() = default;
  // One byte-data transaction with this device; nullopt / false: it did not acknowledge. A
  // target puts each transaction it is asked in the access log (SmbusRegisterTarget does).
  virtual std::optional<uint8_t> readByteData(uint8_t command) = 0;
  virtual bool writeByteData(uint8_t command, uint8_t data) = 0;
};

class SmbusSegment : public Component {
 public:
  explicit SmbusSegment(Board& board) : board_(board) {}

  // Throws std::invalid_argument for an address with bit 0 set, or one already taken.
  void attach(uint8_t address, SmbusTarget& target);
  void detach(uint8_t address, const SmbusTarget& target);
  SmbusTarget* target(uint8_t address) const;

  // The transactions a host controller runs. Bit 0 of the address (the read bit of the address
  // byte on the wire) does not choose the device.
  std::optional<uint8_t> readByteData(uint8_t address, uint8_t command);
  bool writeByteData(uint8_t address, uint8_t command, uint8_t data);

 private:
  void logUnanswered(uint8_t address, uint8_t command, bool write, uint8_t data);
  Board& board_;
  std::map<uint8_t, SmbusTarget*> targets_;
};

// Write protection of an SMBus device: a sequence of register writes opens it, another closes
// it. While it is closed a write to a guarded register is dropped (acknowledged, no change) or
// refused (not acknowledged).
struct SmbusProtection {
  struct Step {
    uint8_t reg;
    uint8_t value;
  };
  std::vector<Step> unlock;
  std::vector<Step> lock;
  bool lockedAtReset = true;
  bool refuseWhileLocked = false;
};

struct SmbusLayout {
  // Registers with behaviour; a paged register sits at page << 8 | register.
  std::span<const RegisterDef> registers;
  // Every other register of every page holds what is written; without storage it reads fill and
  // drops writes, or is refused with refuseUnclaimed.
  bool storage = false;
  uint8_t fill = 0xFF;
  bool refuseUnclaimed = false;
  // Pages chosen by the value of one register; shared registers are the same on every page
  // (the page register always is).
  std::optional<uint8_t> pageRegister;
  uint8_t pageCount = 1;
  std::vector<uint8_t> shared;
  std::optional<SmbusProtection> protection;
  // Guarded by the protection: registers whose definition has write-protected bits, and, with
  // storage, every storage register but those the sequences and the paging use.
};

// A device of byte registers at one address of a segment, on which the SMBus device models are
// built: pages, write protection, per-register hooks (on registers(), at offset()), refusal.
class SmbusRegisterTarget : public RegisterDevice, public SmbusTarget {
 public:
  // Throws std::invalid_argument when the segment has a device at the address.
  SmbusRegisterTarget(Board& board, SmbusSegment& segment, uint8_t address,
                      const SmbusLayout& layout);
  ~SmbusRegisterTarget() override;

  std::optional<uint8_t> readByteData(uint8_t command) override;
  bool writeByteData(uint8_t command, uint8_t data) override;

  uint8_t address() const { return address_; }
  SmbusSegment& segment() const { return segment_; }
  uint8_t page() const;
  bool locked() const { return locked_; }
  // Where a register of a page sits in registers().
  uint32_t offset(uint8_t page, uint8_t reg) const;
  // The device's side of a register (no rules, no hooks, no log), on a page.
  uint8_t value(uint8_t page, uint8_t reg) const;
  void set(uint8_t page, uint8_t reg, uint8_t value);

  // A fault: the device does not acknowledge anything.
  bool answering = true;
  // A fault: every k-th transaction it is asked (1-based, reads and writes) is not acknowledged.
  uint64_t nackEvery = 0;
  // The model refuses a transaction it would not take (a register it does not have, a write it
  // cannot do): return true to leave it unacknowledged.
  void refuseWhen(std::function<bool(bool write, uint8_t command, uint8_t data)> refuse) {
    refuse_ = std::move(refuse);
  }

 protected:
  nlohmann::json deviceState() const override;
  void restoreDeviceState(const nlohmann::json& state) override;

 private:
  bool isShared(uint8_t reg) const;
  bool guarded(uint32_t offset) const;
  bool claimed(uint32_t offset) const;
  void track(uint8_t reg, uint8_t data);
  void logRefused(uint8_t command, bool write, uint8_t data);
  AccessPath path() const;

  SmbusSegment& segment_;
  uint8_t address_;
  SmbusLayout layout_;
  std::vector<RegisterDef> defs_;
  bool locked_ = false;
  size_t unlockProgress_ = 0;
  size_t lockProgress_ = 0;
  std::function<bool(bool, uint8_t, uint8_t)> refuse_;
  uint64_t asked_ = 0;
  bool nackNow();
};

}  // namespace sim
