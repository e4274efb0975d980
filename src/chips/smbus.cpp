#include "chips/smbus.h"

#include "platform/efi.h"
#include "platform/primitives.h"
#include "platform/wait.h"

namespace quellan {

namespace {

using namespace smbus;
using platform::WaitClock;

constexpr uint32_t kTransactionLimitMs = kPollsMs + platform::kWaitSlackMs;

void Delay() {
  platform::ReadPortByte(kDelayPort);
  platform::ReadPortByte(kDelayPort);
}

// The 100th attempt is examined like the others: a controller whose semaphore never reads back
// set is not ours, and nothing may be started on it.
bool Claim(uint16_t base, const WaitClock& clock) {
  for (uint32_t attempt = 0; attempt < kClaimAttempts; ++attempt) {
    const uint8_t semaphore = platform::ReadPortByte(base + kSemaphore);
    platform::WritePortByte(base + kSemaphore, semaphore | kSemaphoreClaim);
    Delay();
    if ((platform::ReadPortByte(base + kSemaphore) & kSemaphoreClaim) != 0) return true;
    if (clock.passed(kTransactionLimitMs)) return false;
  }
  return false;
}

void Release(uint16_t base) {
  const uint8_t semaphore = platform::ReadPortByte(base + kSemaphore);
  platform::WritePortByte(base + kSemaphore, semaphore | kSemaphoreRelease);
}

// Clears a status register until its busy bit reads clear, killing what runs between passes.
// False when it is still busy after the last pass.
bool ClearStatus(uint16_t status, uint8_t clearValue, uint16_t kill, const WaitClock& clock) {
  for (uint32_t pass = 0; pass < kClearPasses; ++pass) {
    for (uint32_t read = 0; read < kClearReads; ++read) {
      platform::WritePortByte(status, clearValue);
      Delay();
      if ((platform::ReadPortByte(status) & kStatusBusy) == 0) return true;
      if (clock.passed(kTransactionLimitMs)) return false;
    }
    platform::WritePortByte(kill, kKill);
  }
  return false;
}

void Settle(uint16_t base, const WaitClock& clock) {
  for (uint32_t read = 0; read < kSettleReads; ++read) {
    if ((platform::ReadPortByte(base + kHostStatus) & kStatusEnded) != 0) break;
    if (clock.passed(kTransactionLimitMs)) break;
  }
  platform::WritePortByte(base + kHostStatus, kClearHostStatus);
}

// A register whose read fails (its page cannot be mapped) is left alone rather than written
// with a guess.
void UpdatePhysical32(uint32_t address, uint32_t clear, uint32_t set) {
  uint32_t value = 0;
  if (platform::ReadPhysical32(address, &value) != platform::EFI_SUCCESS) return;
  platform::WritePhysical32(address, (value & ~clear) | set);
}

void ClearPortBits(uint16_t port, uint8_t bits) {
  platform::WritePortByte(port, platform::ReadPortByte(port) & ~bits & 0xFF);
}

uint32_t Transaction(uint8_t port, uint8_t address, bool read, uint8_t command, uint8_t* data) {
  const uint16_t base = SmbusBase(port);
  // Every poll below counts and also watches this clock: the counts end each wait first on a
  // bus of usual speed.
  const WaitClock clock;
  if (!Claim(base, clock)) return platform::EFI_DEVICE_ERROR;
  // A controller still busy after the kill passes runs someone else's transaction: starting
  // ours would corrupt both, so it is given back untouched.
  if (!ClearStatus(base + kHostStatus, kClearHostStatus, base + kHostControl, clock)) {
    Release(base);
    return platform::EFI_DEVICE_ERROR;
  }
  ClearStatus(base + kSlaveStatus, kClearSlaveStatus, base + kSlaveStatus, clock);
  // Out of time already: nothing is started that could not be waited for.
  if (clock.passed(kTransactionLimitMs)) {
    Release(base);
    return platform::EFI_DEVICE_ERROR;
  }

  const uint8_t savedControl = platform::ReadPortByte(base + kHostControl);
  Settle(base, clock);
  platform::WritePortByte(base + kHostCommand, command);
  platform::WritePortByte(base + kSlaveAddress, read ? (address | kReadBit) : address);
  if (!read) platform::WritePortByte(base + kData0, *data);
  const bool second = base == kBase1;
  if (second) UpdatePhysical32(kFchControlA, 0, kFchControlABit);
  platform::WritePortByte(base + kHostControl, kProtocolByteData);
  if (second) {
    UpdatePhysical32(kFchControlB, kFchControlBBits, 0);
    ClearPortBits(kFchPortA, kFchPortABit);
    ClearPortBits(kFchPortB, kFchPortBBit);
  }
  platform::WritePortByte(base + kHostControl, kProtocolByteData | kStart);

  uint8_t status = 0;
  for (uint32_t poll = 0; poll < kEndPolls; ++poll) {
    platform::ReadPortByte(kDelayPort);
    status = platform::ReadPortByte(base + kHostStatus);
    if ((status & kStatusEnded) != 0) break;
    if (clock.passed(kTransactionLimitMs)) break;
  }
  const bool done = (status & kStatusDone) != 0 &&
                    (status & (kStatusDeviceError | kStatusCollision | kStatusFailed)) == 0;
  if (done && read) *data = platform::ReadPortByte(base + kData0);

  Settle(base, clock);
  platform::WritePortByte(base + kHostControl, savedControl & kControlKept);
  Release(base);
  return done ? platform::EFI_SUCCESS : platform::EFI_DEVICE_ERROR;
}

}  // namespace

uint8_t SmbusReadByteData(uint8_t port, uint8_t address, uint8_t command) {
  uint8_t data = 0;
  Transaction(port, address, true, command, &data);
  return data;
}

uint32_t SmbusWriteByteData(uint8_t port, uint8_t address, uint8_t command, uint8_t value) {
  return Transaction(port, address, false, command, &value);
}

uint32_t SmbusByteTransfer(uint8_t port, uint8_t address, uint8_t kind, uint8_t command,
                           uint8_t* data) {
  if ((kind != kKindRead && kind != kKindWrite) || data == nullptr) {
    return platform::EFI_INVALID_PARAMETER;
  }
  return Transaction(port, address, kind == kKindRead, command, data);
}

}  // namespace quellan
