// Devices made of registers. A RegisterFile holds one bank of a device's registers, each
// described by a constexpr RegisterDef (offset, width, reset value, read-only,
// write-1-to-clear and write-protected bits), with optional per-register read and write hooks,
// plain storage for the bytes that simply hold what is written, and a fill value for the rest.
// Software reaches a bank through windows: a range of I/O ports, or a physical memory region
// that MapPhysToLin maps. Every access software makes is one entry in the board's access log.
//
// The rule for memory-mapped registers. Software reaches them through a mapping:
//   - each load and store the platform's accessors make through a mapping is one access of the
//     bank, as through a port: the read hook runs on every read, the bit rules and the write
//     hook on every write, also of the value the register already holds, and each is one entry
//     in the access log (via "mapping"), outside any driver call;
//   - making a mapping reads nothing; the mapping shows what each register holds (not what its
//     read hook would answer), and the fill value where nothing is;
//   - bytes written through a plain pointer instead are taken when the mapping is released:
//     every register whose bytes differ from what the device last placed there is written with
//     them, in register order, inside the release call; storage bytes are taken as they are, and
//     the bytes of nothing read the fill value again. A device takes such writes earlier when
//     one of its own effects depends on them (takePendingWrites), before it changes a register
//     itself or answers an access, so a write made first is never lost.
// The deliverables use the accessors for every register, so the log holds every read and write
// they make; a plain pointer's store of an unchanged value, or its load, reaches no device.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "sim/core/board.h"

namespace sim {

struct RegisterDef {
  const char* name;  // the datasheet's mnemonic
  uint32_t offset;
  uint8_t width = 1;  // bytes: 1, 2 or 4
  uint32_t reset = 0;
  uint32_t readOnly = 0;         // bits a write leaves as they are (the hardware owns them)
  uint32_t writeOneToClear = 0;  // bits a written 1 clears and a written 0 leaves
  uint32_t writeProtected = 0;   // bits a write changes only while the bank is not protected
};

// A software write, as the write hook sees it.
struct RegisterWrite {
  uint32_t before;  // the value held before
  uint32_t data;    // what software wrote (over the held bytes it did not write)
  uint32_t after;   // what the bit rules make of it
};
// Returns what the read sees; it may change the device (read-to-clear, a transaction moving on).
using ReadHook = std::function<uint32_t(uint32_t held)>;
// Returns the value the register holds afterwards.
using WriteHook = std::function<uint32_t(const RegisterWrite& write)>;

// How software reached the bank, for the access log.
struct AccessPath {
  Via via = Via::Port;
  const std::string* segment = nullptr;  // SMBus
  uint8_t busAddress = 0;
};

class RegisterFile {
 public:
  // owner names the device in the log and keeps the bank's state; bank names the bank within it
  // (empty for a device's only bank). fill: what the bytes of no register or storage read.
  RegisterFile(Board& board, const Component& owner, std::string bank,
               std::span<const RegisterDef> registers, uint8_t fill = 0xFF);
  ~RegisterFile();
  RegisterFile(const RegisterFile&) = delete;
  RegisterFile& operator=(const RegisterFile&) = delete;

  const std::string& bank() const { return bank_; }

  // ---- layout ----
  // Plain bytes that hold what is written (zero at reset); a register in the range takes its own
  // offsets. Throws std::invalid_argument when it overlaps other storage.
  void addStorage(uint32_t offset, uint32_t size);
  bool hasStorage(uint32_t offset) const;
  void onRead(uint32_t offset, ReadHook hook);
  void onWrite(uint32_t offset, WriteHook hook);
  const RegisterDef* def(uint32_t offset) const;  // the register starting at offset, or null
  // While protected, writes leave the writeProtected bits alone.
  void setProtected(bool on) { protected_ = on; }
  bool isProtected() const { return protected_; }

  // ---- windows ----
  // Ports first .. first+count-1 reach the bank at offsets 0 .. count-1.
  void exposePorts(uint16_t first, uint16_t count);
  // A region of physical memory reaches the bank at offsets 0 .. size-1. The region is added to
  // the board's memory under regionName.
  void exposeMemory(const std::string& regionName, PhysAddr base, uint64_t size);

  // ---- software's side: the bit rules, the hooks and the access log ----
  uint32_t read(uint32_t offset, unsigned width, const AccessPath& path);
  void write(uint32_t offset, unsigned width, uint32_t value, const AccessPath& path);
  // Writes waiting in open mappings of the bank (register bytes changed since they were shown).
  void takePendingWrites();
  // An access that the device answered without the bank (one it refused, or a write it dropped),
  // for the access log.
  void note(uint32_t offset, unsigned width, bool write, uint32_t value, const AccessPath& path,
            bool acknowledged);

  // ---- the device's side: no bit rules, no hooks, no log ----
  // A register's value (by its offset), or little-endian storage or fill bytes.
  uint32_t value(uint32_t offset, unsigned width = 1) const;
  void set(uint32_t offset, uint32_t value, unsigned width = 1);
  // Every register to its reset value, storage to zero.
  void reset();

  // ---- state kept by --state ----
  nlohmann::json state() const;
  // What the saved state holds for registers and storage this bank has; the rest is ignored.
  void restore(const nlohmann::json& state);

 private:
  struct Register {
    RegisterDef def;
    uint32_t value = 0;
    uint32_t shown = 0;  // what was last placed in memory windows
    ReadHook readHook;
    WriteHook writeHook;
  };
  class PortWindow;
  class MemoryWindow;

  Register* registerAt(uint32_t offset);
  const Register* registerAt(uint32_t offset) const;
  std::pair<const uint32_t, std::vector<uint8_t>>* storageAt(uint32_t offset);
  const std::pair<const uint32_t, std::vector<uint8_t>>* storageAt(uint32_t offset) const;
  // Where the run of storage or fill bytes from offset ends: at end, at the next register or
  // storage range, or at the end of the storage holding offset.
  uint64_t pieceEnd(uint32_t offset, uint64_t end) const;

  // One register, by byte lanes of its width (bit i*8..i*8+7 for byte i).
  uint32_t readRegister(Register& reg, const AccessPath& path);
  void writeRegister(Register& reg, uint32_t data, uint32_t lanes, const AccessPath& path);
  void log(const Register* reg, uint32_t offset, unsigned width, bool write, uint32_t value,
           const AccessPath& path, bool acknowledged = true);
  void changeStorage(uint32_t offset, uint8_t byte);

  void show(Register& reg, uint32_t value);  // into every memory window
  void showStorage(uint32_t offset, uint8_t byte);
  // A run of storage bytes, or of zeros when bytes is null.
  void showStorage(uint32_t offset, const uint8_t* bytes, uint32_t length);
  // show(at, length) for each run of [first, end) that no register holds, in order.
  template <class Show>
  void outsideRegisters(uint32_t first, uint64_t end, Show show) const;
  bool pending(const Register& reg) const;
  void mapped(MemoryWindow& window, uint32_t first, uint32_t end);
  void released(MemoryWindow& window, uint32_t first, uint32_t end);

  Board& board_;
  const Component& owner_;
  std::string bank_;
  uint8_t fill_;
  bool protected_ = false;
  std::map<uint32_t, Register> registers_;
  // The register the last lookup found: a driver polls one status register many times over.
  // Registers neither move nor overlap, so it stands until the file goes.
  mutable const Register* lastFound_ = nullptr;
  // The register holding each offset, in a bank whose registers all lie below kIndexedOffsets.
  static constexpr uint64_t kIndexedOffsets = 0x2000;
  std::vector<const Register*> index_;
  bool indexed_ = false;
  std::map<uint32_t, std::vector<uint8_t>> storage_;  // start -> bytes
  std::vector<std::unique_ptr<PortWindow>> portWindows_;
  std::vector<std::unique_ptr<MemoryWindow>> memoryWindows_;
};

// A device component whose state is its register banks, and whatever else the model keeps
// (deviceState): --state keeps them in devices/<name>.json.
class RegisterDevice : public Component {
 public:
  explicit RegisterDevice(Board& board) : board_(board) {}

  RegisterFile& addBank(std::string bank, std::span<const RegisterDef> registers,
                        uint8_t fill = 0xFF);
  // The first bank, or the one of that name; std::out_of_range when there is none.
  RegisterFile& registers();
  const RegisterFile& registers() const;
  RegisterFile& bank(const std::string& name);

  void saveState(const std::string& dir) const override;
  void loadState(const std::string& dir) override;

 protected:
  // What the model keeps beside its registers (a sequence's progress, a latch).
  virtual nlohmann::json deviceState() const { return nullptr; }
  virtual void restoreDeviceState(const nlohmann::json& /*state*/) {}
  // The registers came back from a saved state: act on them as the hardware would have.
  virtual void stateLoaded() {}
  // False for a bank whose state the device keeps in a file of its own (the CMOS RAM's
  // cmos.bin), so devices/<name>.json does not hold it twice.
  virtual bool keptInStateFile(const RegisterFile& /*bank*/) const { return true; }
  Board& board_;

 private:
  std::vector<std::unique_ptr<RegisterFile>> banks_;
};

}  // namespace sim
