// The simulated board: everything the deliverables reach through the driver and the OS layer.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "sim/core/access_log.h"
#include "sim/core/memory.h"

namespace sim {

struct SmiRegisters {
  std::array<uint32_t, 7> word{};
};

// A device on the I/O port space.
class PortDevice {
 public:
  virtual ~PortDevice() = default;
  virtual uint32_t readPort(uint16_t port, unsigned size) = 0;
  virtual void writePort(uint16_t port, uint32_t value, unsigned size) = 0;
};

// A piece of the board (device model, firmware service, store) that the board owns.
class Component {
 public:
  virtual ~Component() = default;
  // Virtual time moved on to now (milliseconds).
  virtual void onTime(uint64_t /*nowMs*/) {}
  // Mutable state kept between runs by --state DIR; files go below dir.
  virtual void saveState(const std::string& /*dir*/) const {}
  virtual void loadState(const std::string& /*dir*/) {}
};

// One logical processor.
struct Cpu {
  std::map<uint32_t, uint64_t> msrs;
  // Leaf << 32 | sub-leaf -> EAX, EBX, ECX, EDX. Missing leaves answer zeros.
  std::map<uint64_t, std::array<uint32_t, 4>> cpuid;
};

struct Counters {
  uint64_t driverCalls = 0;
  uint64_t maps = 0;
  uint64_t unmaps = 0;
  uint64_t bytesMapped = 0;
  uint64_t allocations = 0;
  uint64_t frees = 0;
  uint64_t smis = 0;
  uint64_t flashErases = 0;
  uint64_t flashWrites = 0;
};

struct Faults {
  uint64_t failMapAt = 0;         // the n-th MapPhysToLin (1-based) fails; 0: none
  uint64_t failAllocationAt = 0;  // the n-th AllocatePhysMemory fails; 0: none
};

// The operating system's ACPI firmware-table service.
// Absent: kernel32 lacks GetSystemFirmwareTable; Failing: it answers 0 for every table;
// NoKernel32: "kernel32.dll" cannot be loaded at all.
enum class FirmwareTableMode { Present, Absent, Failing, NoKernel32 };

class Board {
 public:
  Board();
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  PhysicalMemory& memory() { return memory_; }
  const PhysicalMemory& memory() const { return memory_; }

  // Ports.
  void attachPorts(uint16_t first, uint16_t count, PortDevice* device);
  uint32_t readPort(uint16_t port, unsigned size);
  void writePort(uint16_t port, uint32_t value, unsigned size);

  // Software SMIs. The registers are those of the latest SetPortValReg (zeros after SetPortVal).
  const SmiRegisters& smiRegisters() const { return smiRegisters_; }
  void setSmiRegisters(const SmiRegisters& registers) { smiRegisters_ = registers; }
  // Called by the SMI port devices: runs the firmware's handler for (port, command), if any.
  void raiseSmi(uint16_t port, uint8_t command);
  // The SMI command port the FADT publishes; its writes are SMIs too.
  void setSmiCommandPort(uint16_t port);
  uint16_t smiCommandPort() const { return smiCommandPort_; }

  // Processors; affinity is per host thread, the lowest processor of the mask runs the code.
  std::vector<Cpu>& cpus() { return cpus_; }
  Cpu& currentCpu();
  uintptr_t setAffinity(uintptr_t mask);
  uintptr_t affinity() const;

  // Virtual clock.
  uint64_t nowMs() const { return nowMs_; }
  void sleep(uint32_t milliseconds);

  // Debug output of the deliverables.
  void debugOutput(const char* text);
  const std::vector<std::string>& debugLines() const { return debugLines_; }
  void setDebugListener(std::function<void(const std::string&)> listener) {
    debugListener_ = std::move(listener);
  }

  FirmwareTableMode firmwareTableMode = FirmwareTableMode::Present;
  // Answers GetSystemFirmwareTable('ACPI', id, buffer, size): the table's size, 0 if unknown.
  uint32_t firmwareTable(uint32_t provider, uint32_t tableId, void* buffer, uint32_t size);
  // The ACPI tables the service knows, by signature (set up by the ACPI builder).
  std::function<const std::vector<uint8_t>*(uint32_t signature)> acpiTableLookup;

  AccessLog& log() { return log_; }
  Counters& counters() { return counters_; }
  Faults& faults() { return faults_; }

  // Components, one of each type.
  template <class T, class... Args>
  T& add(Args&&... args) {
    auto component = std::make_unique<T>(std::forward<Args>(args)...);
    T& ref = *component;
    components_[std::type_index(typeid(T))] = std::move(component);
    order_.push_back(&ref);
    return ref;
  }
  template <class T>
  T* find() {
    auto it = components_.find(std::type_index(typeid(T)));
    return it == components_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  template <class T>
  T& get() {
    T* component = find<T>();
    if (component == nullptr) throw std::logic_error("board has no such component");
    return *component;
  }

  void saveState(const std::string& dir) const;
  void loadState(const std::string& dir);

  // After a power cut nothing runs any more: port writes and SMIs are dropped.
  bool poweredOff() const { return poweredOff_; }
  void powerOff() { poweredOff_ = true; }

 private:
  PhysicalMemory memory_;
  std::map<uint16_t, PortDevice*> ports_;
  std::unique_ptr<PortDevice> smiPortDevice_;
  SmiRegisters smiRegisters_;
  uint16_t smiCommandPort_ = 0;
  std::vector<Cpu> cpus_;
  uint64_t nowMs_ = 0;
  std::vector<std::string> debugLines_;
  std::function<void(const std::string&)> debugListener_;
  AccessLog log_;
  Counters counters_;
  Faults faults_;
  std::unordered_map<std::type_index, std::unique_ptr<Component>> components_;
  std::vector<Component*> order_;
  bool poweredOff_ = false;
};

// The board the stand-in driver and OS layer act on; null when none is installed.
Board* currentBoard();
void installBoard(Board* board);

// Firmware SMI handlers: one const table of {port, command, handler}. Port 0 stands for the
// FADT's SMI command port.
using SmiHandler = void (*)(Board& board);
struct SmiHandlerEntry {
  uint16_t port;
  uint8_t command;
  SmiHandler handler;
};
const SmiHandlerEntry* findSmiHandler(uint16_t port, uint8_t command, uint16_t smiCommandPort);

}  // namespace sim
