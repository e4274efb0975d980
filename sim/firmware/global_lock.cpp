#include "sim/firmware/global_lock.h"

#include "sim/devices/fch_mmio.h"
#include "sim/devices/pm1.h"
#include "sim/firmware/acpi_tables.h"

namespace sim {

namespace {
constexpr uint32_t kPending = 0x1;
constexpr uint32_t kOwned = 0x2;
}  // namespace

GlobalLockFirmware::GlobalLockFirmware(Board& board, bool held, std::optional<uint64_t> holdMs)
    : board_(board), holds_(held), holdMs_(holdMs) {
  AcpiTables* acpi = board.find<AcpiTables>();
  if (acpi != nullptr && held) acpi->setGlobalLock((acpi->globalLock() & ~kPending) | kOwned);
  if (held && holdMs && *holdMs == 0) release(0);
}

void GlobalLockFirmware::release(uint64_t nowMs) {
  holds_ = false;
  releasedAtMs_ = nowMs;
  AcpiTables* acpi = board_.find<AcpiTables>();
  if (acpi == nullptr) return;
  const uint32_t word = acpi->globalLock();
  acpi->setGlobalLock(word & ~(kOwned | kPending));
  if ((word & kPending) != 0) {
    if (Pm1EventBlock* pm1 = board_.find<Pm1EventBlock>()) pm1->raiseStatus(Pm1EventBlock::kGlobal);
  }
}

void GlobalLockFirmware::onTime(uint64_t nowMs) {
  if (holds_ && holdMs_ && nowMs >= *holdMs_) release(nowMs);
}

GlobalLockFirmware::Signals GlobalLockFirmware::signals() const {
  Signals out;
  if (Pm1EventBlock* pm1 = board_.find<Pm1EventBlock>()) {
    out.pm1Enable = pm1->globalEnableWrites();
    out.pm1Status = pm1->globalStatusWrites();
  }
  if (FchMmio* fch = board_.find<FchMmio>()) out.fch = fch->releaseSignals();
  return out;
}

}  // namespace sim
