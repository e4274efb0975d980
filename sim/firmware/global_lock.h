// The firmware's side of the ACPI Global Lock in the FACS (bit 0 pending, bit 1 owned), following
// the ACPI rules. It can own the lock from the start, for a while or for good, or never; it can
// also ask for the lock at a given time: a free lock it takes, an owned one it marks pending and
// takes when the OS tells it of the release. When it frees a lock someone marked pending it
// raises GBL_STS, as firmware setting GBL_RLS does. The OS signals a release the firmware waits
// for through GBL_EN and GBL_STS in the PM1 block and bit 7 of FCH ACPI MMIO byte 0x374;
// signals() counts what arrived.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/core/board.h"

namespace sim {

class GlobalLockFirmware : public Component {
 public:
  struct Behaviour {
    bool held = false;                      // owns the lock at start
    std::optional<uint64_t> holdMs;         // frees it at this virtual time; none: for good
    std::optional<uint64_t> requestAtMs;    // asks for the lock at this virtual time
    std::optional<uint64_t> requestHoldMs;  // keeps a requested lock this long; none: for good
  };
  struct Signals {
    uint64_t pm1Enable = 0;  // writes of GBL_EN
    uint64_t pm1Status = 0;  // writes of GBL_STS
    uint64_t fch = 0;        // FCH ACPI MMIO 0x374 bit 7
  };

  GlobalLockFirmware(Board& board, const Behaviour& behaviour);

  bool holds() const { return holds_; }
  bool waiting() const { return waiting_; }
  std::optional<uint64_t> releasedAtMs() const { return releasedAtMs_; }
  std::optional<uint64_t> acquiredAtMs() const { return acquiredAtMs_; }
  Signals signals() const;

  void onTime(uint64_t nowMs) override;

 private:
  void release(uint64_t nowMs);
  void request(uint64_t nowMs);

  Board& board_;
  bool holds_ = false;
  bool waiting_ = false;
  std::optional<uint64_t> releaseAtMs_;
  std::optional<uint64_t> requestAtMs_;
  std::optional<uint64_t> requestHoldMs_;
  std::optional<uint64_t> releasedAtMs_;
  std::optional<uint64_t> acquiredAtMs_;
};

}  // namespace sim
