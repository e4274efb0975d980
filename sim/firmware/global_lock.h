// The firmware's side of the ACPI Global Lock in the FACS (bit 0 pending, bit 1 owned). It can
// own the lock from the start, for a while or for good, or never. When it frees a lock someone
// marked pending it raises GBL_STS, as firmware setting GBL_RLS does. The OS tells it of a
// release it was waiting for through GBL_EN and GBL_STS in the PM1 block and bit 7 of FCH ACPI
// MMIO byte 0x374; signals() counts what arrived.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/core/board.h"

namespace sim {

class AcpiTables;

class GlobalLockFirmware : public Component {
 public:
  struct Signals {
    uint64_t pm1Enable = 0;  // writes of GBL_EN
    uint64_t pm1Status = 0;  // writes of GBL_STS
    uint64_t fch = 0;        // FCH ACPI MMIO 0x374 bit 7
  };

  // held: the firmware owns the lock at start; holdMs: frees it at that virtual time (none:
  // holds it for good).
  GlobalLockFirmware(Board& board, bool held, std::optional<uint64_t> holdMs);

  bool holds() const { return holds_; }
  std::optional<uint64_t> releasedAtMs() const { return releasedAtMs_; }
  Signals signals() const;

  void onTime(uint64_t nowMs) override;

 private:
  void release(uint64_t nowMs);

  Board& board_;
  bool holds_;
  std::optional<uint64_t> holdMs_;
  std::optional<uint64_t> releasedAtMs_;
};

}  // namespace sim
