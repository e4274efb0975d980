// The simulated board: everything the deliverables reach through the driver and the OS layer.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "sim/core/access_log.h"
#include "sim/core/board_time.h"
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

// A piece of the board (device model, firmware service, store) that the board owns under a name
// of its own, so that several of one model can live side by side.
class Component {
 public:
  virtual ~Component() = default;
  // The name the board keeps it under (set when it is added).
  const std::string& name() const { return name_; }
  // Virtual time moved on to now (milliseconds).
  virtual void onTime(uint64_t /*nowMs*/) {}
  // The board was reset (a watchdog expired): come back as after power-on.
  virtual void onPowerOn() {}
  // Mutable state kept between runs by --state DIR; files go below dir. A component whose saved
  // state changes tells the board (Board::noteStateChange), so a host knows there is something
  // to save. A file that is there but damaged is refused (StateError naming it), never replaced
  // by the board's own state; a save that fails throws StateError.
  virtual void saveState(const std::string& /*dir*/) const {}
  virtual void loadState(const std::string& /*dir*/) {}

 private:
  friend class Board;
  std::string name_;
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
  // Host time spent inside driver calls (the simulator's share of a run), kept only while
  // timeDriverCalls is set: a benchmark's way to tell the deliverable's own time apart.
  bool timeDriverCalls = false;
  uint64_t driverNs = 0;
  // The timed stretches (a call and the calls made inside it count once): each costs its
  // caller the clock reads' halves outside the stretch, which a benchmark takes off again.
  uint64_t timedCalls = 0;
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
  // Virtual clock in nanoseconds: Sleep moves it by whole milliseconds; devices that model the
  // time an access takes (a delay port, a bus transaction, an SMU request) move it finer.
  uint64_t nowMs() const { return nowNs_ / kNsPerMs; }
  uint64_t nowNs() const { return nowNs_; }
  void sleep(uint32_t milliseconds);
  void advanceNs(uint64_t nanoseconds);
  static constexpr uint64_t kNsPerMs = 1000000;
  static constexpr uint64_t kNsPerUs = 1000;
  // The cost model: what each kind of work takes, and what was charged to each kind so far.
  BoardTiming& timing() { return timing_; }
  const BoardTiming& timing() const { return timing_; }
  const TimeSplit& timeSplit() const { return timeSplit_; }
  void charge(TimeKind kind, uint64_t nanoseconds);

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

  // Components, each under its own name (letters, digits, '.', '-', '_': it also names the
  // component's state files). A name already taken is refused with std::invalid_argument before
  // the component is built, so a refused one leaves nothing behind on the board.
  template <class T, class... Args>
  T& add(const std::string& name, Args&&... args) {
    checkNewName(name);
    auto component = std::make_unique<T>(std::forward<Args>(args)...);
    T& ref = *component;
    adopt(name, std::move(component));
    return ref;
  }
  // By name: null when no component has the name, or it is not a T.
  Component* component(std::string_view name) const;
  template <class T>
  T* find(std::string_view name) const {
    return dynamic_cast<T*>(component(name));
  }
  template <class T>
  T& get(std::string_view name) const {
    T* found = find<T>(name);
    if (found == nullptr) throw std::logic_error(missing(name));
    return *found;
  }
  // The one T of the board: null when there is none; std::logic_error when there are several
  // (then ask by name).
  template <class T>
  T* find() const {
    auto cached = byType_.find(std::type_index(typeid(T)));
    if (cached != byType_.end()) return static_cast<T*>(cached->second);
    T* found = nullptr;
    std::vector<const Component*> all;
    for (const auto& component : components_) {
      if (T* candidate = dynamic_cast<T*>(component.get())) {
        found = candidate;
        all.push_back(component.get());
      }
    }
    if (all.size() > 1) throw std::logic_error(ambiguous(all));
    byType_[std::type_index(typeid(T))] = found;
    return found;
  }
  template <class T>
  T& get() const {
    T* found = find<T>();
    if (found == nullptr) throw std::logic_error("the board has no component of this kind");
    return *found;
  }
  // In the order they were added.
  const std::vector<std::unique_ptr<Component>>& components() const { return components_; }

  void saveState(const std::string& dir) const;
  void loadState(const std::string& dir);
  // Counts changes of what saveState would write; a host saves when it moved.
  void noteStateChange() { ++stateChanges_; }
  uint64_t stateChanges() const { return stateChanges_; }

  // A hardware reset: every component comes back as after power-on; the host sees resets().
  struct Reset {
    uint64_t atMs;
    std::string cause;
  };
  void reset(const std::string& cause);
  const std::vector<Reset>& resets() const { return resets_; }

  // A sequence a device's part would not take: the device left itself as it was and says which
  // rule was broken. Hosts print these at exit; tests fail on any they did not expect.
  struct Violation {
    uint64_t atNs;
    std::string device;
    std::string rule;
  };
  void reportViolation(std::string device, std::string rule);
  const std::vector<Violation>& violations() const { return violations_; }
  // Told of every violation on any board as it is reported (a test run's guard); empty: none.
  using ViolationListener = std::function<void(const Board& board, const Violation& violation)>;
  static void setViolationListener(ViolationListener listener);

  // After a power cut nothing runs any more: port writes and SMIs are dropped.
  bool poweredOff() const { return poweredOff_; }
  void powerOff() { poweredOff_ = true; }

 private:
  PhysicalMemory memory_;
  // Who answers each port: pages of 256 ports, made when a device takes one of them. A driver
  // polls ports thousands of times per run; this is found in two steps.
  using PortPage = std::array<PortDevice*, 256>;
  std::array<std::unique_ptr<PortPage>, 256> ports_;
  PortDevice* portDevice(uint16_t port) const {
    const auto& page = ports_[port >> 8];
    return page ? (*page)[port & 0xFF] : nullptr;
  }
  std::unique_ptr<PortDevice> smiPortDevice_;
  SmiRegisters smiRegisters_;
  uint16_t smiCommandPort_ = 0;
  std::vector<Cpu> cpus_;
  uint64_t nowNs_ = 0;
  BoardTiming timing_;
  TimeSplit timeSplit_;
  std::vector<std::string> debugLines_;
  std::function<void(const std::string&)> debugListener_;
  AccessLog log_;
  Counters counters_;
  Faults faults_;
  void checkNewName(const std::string& name) const;
  void adopt(const std::string& name, std::unique_ptr<Component> component);
  static std::string missing(std::string_view name);
  static std::string ambiguous(const std::vector<const Component*>& all);

  std::vector<std::unique_ptr<Component>> components_;
  // find<T>() answers, per type, until the next add.
  mutable std::unordered_map<std::type_index, Component*> byType_;
  uint64_t stateChanges_ = 0;
  bool poweredOff_ = false;
  std::vector<Reset> resets_;
  std::vector<Violation> violations_;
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
