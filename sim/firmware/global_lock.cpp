/*
 * Plays the firmware's part in sharing the ACPI Global Lock, driven by board time and by the FCH
 * release signal. onTime() starts the scheduled release and request. A request that finds the lock
 * owned sets waiting_, and the callback registered in the constructor tries again when the signal
 * arrives.
 */
#include "sim/firmware/global_lock.h"

#include "sim/devices/fch_mmio.h"
#include "sim/devices/pm1.h"
#include "sim/firmware/acpi_tables.h"

namespace sim {

namespace {
constexpr uint32_t kPending = 0x1;
constexpr uint32_t kOwned = 0x2;
}  // namespace

GlobalLockFirmware::GlobalLockFirmware(Board& board, const Behaviour& behaviour)
    : board_(board),
      holds_(behaviour.held),
      releaseAtMs_(behaviour.held ? behaviour.holdMs : std::nullopt),
      requestAtMs_(behaviour.requestAtMs),
      requestHoldMs_(behaviour.requestHoldMs) {
  AcpiTables* acpi = board.find<AcpiTables>();
  if (acpi != nullptr && holds_) {
    acpi->setGlobalLock((acpi->globalLock() & ~kPending) | kOwned);
    acquiredAtMs_ = 0;
  }
  if (FchMmio* fch = board.find<FchMmio>()) {
    fch->onReleaseSignal([this] {
      if (waiting_) request(board_.nowMs());
    });
  }
  // Times already due at construction, such as a request at 0, take effect at once.
  onTime(board.nowMs());
}

void GlobalLockFirmware::release(uint64_t nowMs) {
  holds_ = false;
  releaseAtMs_.reset();
  releasedAtMs_ = nowMs;
  AcpiTables* acpi = board_.find<AcpiTables>();
  if (acpi == nullptr) return;
  // Read before clearing, because the old pending bit decides below whether the status is raised.
  const uint32_t word = acpi->globalLock();
  acpi->setGlobalLock(word & ~(kOwned | kPending));
  if ((word & kPending) != 0) {
    if (Pm1EventBlock* pm1 = board_.find<Pm1EventBlock>()) pm1->raiseStatus(Pm1EventBlock::kGlobal);
  }
}

void GlobalLockFirmware::request(uint64_t nowMs) {
  AcpiTables* acpi = board_.find<AcpiTables>();
  if (acpi == nullptr || holds_) return;
  const uint32_t word = acpi->globalLock();
  if ((word & kOwned) != 0) {
    // Owned by the OS: mark it pending and wait to be told of the release.
    acpi->setGlobalLock(word | kPending);
    waiting_ = true;
    return;
  }
  // Pending is dropped as ownership is taken: 0x1 becomes 0x2.
  acpi->setGlobalLock((word & ~kPending) | kOwned);
  waiting_ = false;
  holds_ = true;
  acquiredAtMs_ = nowMs;
  // A 200 ms hold taken at 500 ends at 700.
  releaseAtMs_ = requestHoldMs_ ? std::optional<uint64_t>(nowMs + *requestHoldMs_) : std::nullopt;
}

void GlobalLockFirmware::onTime(uint64_t nowMs) {
  // Release goes first: with both due at once, request() would return while holds_ is set, and the
  // request, already reset, would be lost.
  if (holds_ && releaseAtMs_ && nowMs >= *releaseAtMs_) release(nowMs);
  if (requestAtMs_ && nowMs >= *requestAtMs_) {
    requestAtMs_.reset();
    request(nowMs);
  }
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
