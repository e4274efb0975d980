/*
 * Emulates SMBus host controllers through register hooks, with no timer of its own. A start in the
 * control register does its work at once: it checks ownership and routing, accesses the segment
 * and keeps the result in running_ with an end time. advance() publishes that result once the
 * board's clock has reached the end time, and runs when the host status is read or the control
 * register written. Software therefore claims the semaphore, starts, then polls the status.
 */
#include "sim/devices/fch_smbus.h"

#include "sim/devices/fch_mmio.h"

namespace sim {

namespace {

constexpr uint32_t kHostStatus = 0x00, kSlaveStatus = 0x01, kHostControl = 0x02,
                   kHostCommand = 0x03, kSlaveAddress = 0x04, kData0 = 0x05, kSemaphore = 0x08;
constexpr uint8_t kStart = 0x40, kKill = 0x02, kProtocolMask = 0x1C, kByteData = 0x08;
constexpr uint8_t kClaim = 0x10, kRelease = 0x20;
constexpr uint8_t kSlaveBusy = 0x01;
// The FCH controls that route the second controller to its bus.
constexpr uint16_t kSecondBase = 0xB20;
constexpr uint32_t kRouteA = 0x300, kRouteABit = 1u << 16;     // PMIO 0x00
constexpr uint32_t kRouteB = 0x2A8, kRouteBBits = 3u << 26;    // SMI 0xA8
constexpr uint32_t kRoutePortA = 0x09, kRoutePortABit = 0x01;  // port 0xB29
constexpr uint32_t kRoutePortB = 0x15, kRoutePortBBit = 0x02;  // port 0xB35

constexpr RegisterDef kSmbusRegisters[] = {
    // Busy belongs to the hardware; the outcome bits clear by writing 1.
    {"SMBusStatus", kHostStatus, 1, 0x00, 0x01, 0xFE},
    {"SMBusSlaveStatus", kSlaveStatus, 1, 0x00, 0x00, 0xFF},
    {"SMBusControl", kHostControl, 1, 0x00},
    {"SMBusHostCmd", kHostCommand, 1, 0x00},
    {"SMBusAddress", kSlaveAddress, 1, 0x00},
    {"SMBusData0", kData0, 1, 0x00},
    {"SMBusSemaphore", kSemaphore, 1, 0x00},
};

}  // namespace

FchSmbusController::FchSmbusController(Board& board, SmbusSegment& segment, uint16_t base,
                                       const SmbusControllerConfig& config)
    : RegisterDevice(board), segment_(segment), base_(base), config_(config) {
  RegisterFile& bank = addBank("", kSmbusRegisters);
  bank.addStorage(0, kWindow);
  bank.exposePorts(base, kWindow);
  // Busy is worked out on each read: the stored bit is masked off and the live state takes its
  // place, after advance() has finished a transaction whose time is up.
  bank.onRead(kHostStatus, [this](uint32_t) {
    advance();
    const uint32_t now = this->registers().value(kHostStatus);
    return (now & ~uint32_t{kBusy}) | (busy() ? kBusy : 0);
  });
  bank.onWrite(kHostControl, [this](const RegisterWrite& write) { return onControl(write); });
  bank.onRead(kSemaphore, [this](uint32_t) { return hostOwned_ ? uint32_t{kClaim} : 0; });
  // Release is tested first, so a write of 0x30 releases and does not claim. Software learns that
  // a claim failed by reading back 0 instead of 0x10.
  bank.onWrite(kSemaphore, [this](const RegisterWrite& write) {
    if ((write.data & kRelease) != 0) {
      if (hostOwned_) {
        ++releases_;
        // The other owner was waiting: it takes its turn now.
        if (config_.contendNs != 0) contendUntilNs_ = board_.nowNs() + config_.contendNs;
      }
      hostOwned_ = false;
    } else if ((write.data & kClaim) != 0 && !hostOwned_ && !otherOwnerHolds()) {
      hostOwned_ = true;
      ++claims_;
      // blocked() reads this stored bit, so starts are refused until software clears it; the next
      // successful claim sets it again.
      if (config_.slaveBusy) {
        this->registers().set(kSlaveStatus, this->registers().value(kSlaveStatus) | kSlaveBusy);
      }
    }
    return hostOwned_ ? uint32_t{kClaim} : 0;
  });
  // The second controller comes up unrouted: blocked() refuses its starts until software clears
  // both bits.
  if (base == kSecondBase) {
    bank.set(kRoutePortA, kRoutePortABit);
    bank.set(kRoutePortB, kRoutePortBBit);
  }
}

const char* FchSmbusController::blocked() const {
  if ((registers().value(kSlaveStatus) & kSlaveBusy) != 0) {
    return "host transaction started while the slave status is busy";
  }
  if (base_ != kSecondBase) return nullptr;
  if ((registers().value(kRoutePortA) & kRoutePortABit) != 0) {
    return "port 1 started with bit 0 of port 0xB29 set";
  }
  if ((registers().value(kRoutePortB) & kRoutePortBBit) != 0) {
    return "port 1 started with bit 1 of port 0xB35 set";
  }
  // On a board without an FchMmio the routing bits kept there do not block.
  const FchMmio* mmio = board_.find<FchMmio>();
  if (mmio == nullptr) return nullptr;
  if ((mmio->registers().value(kRouteA, 4) & kRouteABit) == 0) {
    return "port 1 started with bit 16 of 0xFED80300 clear";
  }
  if ((mmio->registers().value(kRouteB, 4) & kRouteBBits) != 0) {
    return "port 1 started with bits 27:26 of 0xFED802A8 set";
  }
  return nullptr;
}

// With contendNs 500, a release at 1000 makes claims fail up to 1499 and succeed at 1500, provided
// the configured owner's time is over too.
bool FchSmbusController::otherOwnerHolds() const {
  if (board_.nowNs() < contendUntilNs_) return true;
  if (config_.owner == SmbusControllerConfig::Owner::None) return false;
  return board_.nowNs() < config_.ownerHoldsUntilNs;
}

bool FchSmbusController::busy() const {
  return config_.stuckBusy || running_.has_value();
}

// The outcome is ORed in, so earlier outcome bits stay until software clears them. Data0 changes
// only when a read succeeded.
void FchSmbusController::advance() {
  if (!running_ || board_.nowNs() < running_->endNs) return;
  RegisterFile& bank = registers();
  if (running_->read && running_->outcome == kDone) bank.set(kData0, running_->data);
  bank.set(kHostStatus, bank.value(kHostStatus) | running_->outcome);
  running_.reset();
}

// advance() goes first so that a transaction already past its end keeps its own outcome instead of
// being killed as failed. Kill outranks start: 0x42 starts nothing.
uint32_t FchSmbusController::onControl(const RegisterWrite& write) {
  advance();
  const auto data = static_cast<uint8_t>(write.data);
  if ((data & kKill) != 0) {
    // A kill ends the transaction at once, as failed; a stuck controller does not notice.
    if (running_ && !config_.stuckBusy) {
      running_.reset();
      registers().set(kHostStatus, registers().value(kHostStatus) | kFailed);
    }
  } else if ((data & kStart) != 0) {
    start(data);
  }
  // Start and kill act once and are not kept: 0x48 is stored as 0x08.
  return data & ~uint32_t{kStart | kKill};
}

void FchSmbusController::start(uint8_t control) {
  if (busy()) return;  // a start while a transaction runs is not seen
  RegisterFile& bank = registers();
  // Bit 0 picks the direction: 0xA1 reads from address 0xA0, 0xA0 writes to it.
  const auto addressByte = static_cast<uint8_t>(bank.value(kSlaveAddress));
  Transaction record{board_.nowNs(),
                     static_cast<uint8_t>(addressByte & ~1u),
                     static_cast<uint8_t>(bank.value(kHostCommand)),
                     (addressByte & 1) == 0,
                     static_cast<uint8_t>(bank.value(kData0)),
                     kFailed};
  Running run{board_.nowNs() + config_.transactionNs, kFailed, !record.write, 0};
  // A start without the semaphore fails without a violation; blocked() is asked only when the host
  // owns it.
  const char* why = hostOwned_ ? blocked() : nullptr;
  if (why != nullptr) board_.reportViolation(name(), why);
  if (hostOwned_ && why == nullptr && (control & kProtocolMask) == kByteData) {
    // Only starts that passed the checks count, from 1, so a fault setting of 0 does not match. If
    // both settings name the same k, the collision wins.
    const uint64_t k = ++runs_;
    if (k == config_.collisionAt || k == config_.failTransactionAt) {
      run.outcome = k == config_.collisionAt ? kCollision : kFailed;
      noteLost(record);
    } else if (record.write) {
      run.outcome = segment_.writeByteData(record.address, record.command, record.data)
                        ? kDone
                        : kDeviceError;
    } else {
      const std::optional<uint8_t> answer = segment_.readByteData(record.address, record.command);
      run.outcome = answer ? kDone : kDeviceError;
      run.data = answer.value_or(0);
      record.data = run.data;
    }
  }
  // Not owned, or a protocol this model does not run: the controller refuses at once.
  if (!hostOwned_ || why != nullptr || (control & kProtocolMask) != kByteData) {
    // Ending now adds nothing to busNs_, yet the failure still goes through running_ and shows at
    // the next status read.
    run.endNs = board_.nowNs();
  }
  record.outcome = run.outcome;
  busNs_ += run.endNs - board_.nowNs();
  transactions_.push_back(record);
  running_ = run;
}

// A transaction the bus lost never reached its device; the log shows it unacknowledged, so
// that every transaction appears once.
void FchSmbusController::noteLost(const Transaction& record) {
  if (!board_.log().streaming()) return;
  RegisterAccess access;
  access.device = &segment_.name();
  access.offset = record.command;
  access.write = record.write;
  // For a lost read record.data still holds the old data register, so the log gets 0xFF instead.
  access.value = record.write ? record.data : 0xFF;
  access.via = Via::Bus;
  access.segment = &segment_.name();
  access.busAddress = record.address;
  access.acknowledged = false;
  board_.log().noteAccess(access, board_.nowMs());
}

DelayPort::DelayPort(Board& board) {
  board.attachPorts(kPort, 1, this);
}

uint32_t DelayPort::readPort(uint16_t, unsigned size) {
  // Its microsecond is the port access's own time on the board's clock.
  ++reads_;
  // All ones for the access width: size 2 gives 0xFFFF. Size 4 is split off because shifting a
  // 32-bit value by 32 is undefined.
  return size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
}

}  // namespace sim
