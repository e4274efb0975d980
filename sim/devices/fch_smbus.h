// The FCH's SMBus host controllers (ports 0xB00 and 0xB20, 32 ports each) and the delay port
// 0xED. A controller runs one byte-data transaction at a time on its segment: software claims
// the semaphore, clears the status, writes command, address (bit 0 = read) and data, then the
// byte-data protocol with the start bit. The host status reads busy for the transaction's time
// on the virtual clock, then completion, device error (no acknowledge), collision or failed.
// A start on a controller the host does not own, or with another protocol, ends as failed.
//
// The second controller's window also holds two FCH control bytes (0xB29, 0xB35) as plain
// storage. That controller reaches its bus only while the FCH controls route it there: 0xFED80300
// bit 16 set, 0xFED802A8 bits 27:26, 0xB29 bit 0 and 0xB35 bit 1 clear (none of them is at
// power-on). A start otherwise, or while the slave status reads busy, ends at once as failed
// and is a violation.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/core/registers.h"
#include "sim/core/smbus.h"

namespace sim {

struct SmbusControllerConfig {
  uint64_t transactionNs = BoardTiming{}.smbusTransactionNs;
  // Another owner of the semaphore (the firmware, an OS driver) holds it from start-up until
  // this time on the virtual clock; 0: nobody else, UINT64_MAX: for ever.
  enum class Owner : uint8_t { None, Firmware, OsDriver } owner = Owner::None;
  uint64_t ownerHoldsUntilNs = 0;
  // The other owner asks again whenever the host lets go, and then keeps the semaphore this long;
  // 0: it does not.
  uint64_t contendNs = 0;
  // Faults.
  bool stuckBusy = false;          // busy for ever; a kill does not help
  bool slaveBusy = false;          // the slave status reads busy whenever the host claims
  uint64_t collisionAt = 0;        // the k-th transaction (1-based) ends in a bus collision
  uint64_t failTransactionAt = 0;  // the k-th transaction ends as failed
};

class FchSmbusController : public RegisterDevice {
 public:
  static constexpr uint16_t kWindow = 0x20;
  // Host status bits.
  static constexpr uint8_t kBusy = 0x01, kDone = 0x02, kDeviceError = 0x04, kCollision = 0x08,
                           kFailed = 0x10;

  struct Transaction {
    uint64_t startNs;
    uint8_t address;  // 8-bit, without the read bit
    uint8_t command;
    bool write;
    uint8_t data;     // written, or read
    uint8_t outcome;  // the status bit it ended with
  };

  FchSmbusController(Board& board, SmbusSegment& segment, uint16_t base,
                     const SmbusControllerConfig& config);

  uint16_t base() const { return base_; }
  SmbusSegment& segment() const { return segment_; }
  bool hostOwnsSemaphore() const { return hostOwned_; }
  bool busy() const;
  uint64_t claims() const { return claims_; }
  uint64_t releases() const { return releases_; }
  // Virtual time the bus was taken by transactions, refused ones (which end at once) aside.
  uint64_t busNs() const { return busNs_; }
  // Every start, in order, refused ones too.
  const std::vector<Transaction>& transactions() const { return transactions_; }
  const SmbusControllerConfig& config() const { return config_; }
  SmbusControllerConfig& config() { return config_; }

  // A controller's state lives only while the board runs: nothing is kept by --state.
  void saveState(const std::string&) const override {}
  void loadState(const std::string&) override {}

 private:
  bool otherOwnerHolds() const;
  // Why a start cannot reach the bus now; null when it can.
  const char* blocked() const;
  void advance();
  uint32_t onControl(const RegisterWrite& write);
  void start(uint8_t control);
  void noteLost(const Transaction& record);

  SmbusSegment& segment_;
  uint16_t base_;
  SmbusControllerConfig config_;
  bool hostOwned_ = false;
  uint64_t claims_ = 0;
  uint64_t releases_ = 0;
  struct Running {
    uint64_t endNs;
    uint8_t outcome;
    bool read;
    uint8_t data;
  };
  std::optional<Running> running_;
  uint64_t runs_ = 0;  // transactions that reached the bus
  uint64_t contendUntilNs_ = 0;
  uint64_t busNs_ = 0;
  std::vector<Transaction> transactions_;
};

// Port 0xED: a read answers nothing useful and takes the board's port access time (about a
// microsecond).
class DelayPort : public Component, public PortDevice {
 public:
  static constexpr uint16_t kPort = 0xED;
  explicit DelayPort(Board& board);
  uint32_t readPort(uint16_t port, unsigned size) override;
  void writePort(uint16_t, uint32_t, unsigned) override {}
  uint64_t reads() const { return reads_; }

 private:
  uint64_t reads_ = 0;
};

}  // namespace sim
