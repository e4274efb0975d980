/*
 * Runs the simulated board: port and SMI dispatch, the virtual clock, processor affinity and the
 * component list. A port access first pays its time through charge(), which can wake the
 * components, and then goes to the device in the port table. A write to an SMI port returns
 * through the board's own port device into raiseSmi, which logs it and runs the matching firmware
 * handler. The clock moves only in sleep and advanceNs, and components learn of it through onTime
 * in the order they were added.
 */
#include "sim/core/board.h"

#include "sim/core/host.h"

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "sim/core/state_files.h"

namespace sim {

namespace {

Board* g_board = nullptr;

// Port 0xB2 and the FADT's SMI command port: a written byte is the SMI's command.
class SmiPort : public PortDevice {
 public:
  explicit SmiPort(Board& board) : board_(board) {}
  uint32_t readPort(uint16_t, unsigned) override { return 0xFF; }
  // Only the low byte counts: a write of 0x12A5 raises command 0xA5.
  void writePort(uint16_t port, uint32_t value, unsigned) override {
    board_.raiseSmi(port, static_cast<uint8_t>(value));
  }

 private:
  Board& board_;
};

std::mutex g_affinityMutex;
// Shared by all boards, hence the mutex. The destructor erases a board's entries, or a later board
// at the same address would inherit its masks.
std::map<std::pair<const Board*, std::thread::id>, uintptr_t> g_affinity;

constexpr uint16_t kSmiPort = 0xB2;

}  // namespace

Board* currentBoard() {
  return g_board;
}
void installBoard(Board* board) {
  g_board = board;
}

Board::Board() : smiPortDevice_(std::make_unique<SmiPort>(*this)) {
  // currentCpu falls back to cpus_.front(), so the list must never be empty.
  cpus_.resize(1);
  attachPorts(kSmiPort, 1, smiPortDevice_.get());
}

Board::~Board() {
  if (g_board == this) g_board = nullptr;
  // Later components may hold on to earlier ones (a controller to its flash), so they go first.
  while (!components_.empty()) components_.pop_back();
  std::lock_guard<std::mutex> lock(g_affinityMutex);
  for (auto it = g_affinity.begin(); it != g_affinity.end();) {
    it = it->first.first == this ? g_affinity.erase(it) : std::next(it);
  }
}

void Board::attachPorts(uint16_t first, uint16_t count, PortDevice* device) {
  // The counter is 32 bits wide so that a range ending at port 0xFFFF terminates instead of
  // wrapping to 0. A later device replaces an earlier one on the same port.
  for (uint32_t port = first; port < uint32_t{first} + count; ++port) {
    auto& page = ports_[port >> 8];
    if (!page) page = std::make_unique<PortPage>();
    (*page)[port & 0xFF] = device;
  }
}

uint32_t Board::readPort(uint16_t port, unsigned size) {
  charge(TimeKind::Port, timing_.portAccessNs);
  // An unclaimed port reads as all ones: size 2 gives (1 << 16) - 1 = 0xFFFF. Size 4 is handled
  // apart because shifting a 32-bit value by 32 is undefined.
  PortDevice* device = portDevice(port);
  // Nothing answers on a floating bus.
  if (device == nullptr) return size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
  return device->readPort(port, size);
}

void Board::writePort(uint16_t port, uint32_t value, unsigned size) {
  // Returns before the charge, so a dropped write does not move the clock either.
  if (poweredOff_) return;
  charge(TimeKind::Port, timing_.portAccessNs);
  if (PortDevice* device = portDevice(port)) device->writePort(port, value, size);
}

namespace {
Board::ViolationListener& violationListener() {
  static Board::ViolationListener listener;
  return listener;
}
}  // namespace

void Board::setViolationListener(ViolationListener listener) {
  violationListener() = std::move(listener);
}

void Board::reportViolation(std::string device, std::string rule) {
  violations_.push_back({nowNs_, std::move(device), std::move(rule)});
  if (const ViolationListener& listener = violationListener()) listener(*this, violations_.back());
}

void Board::reset(const std::string& cause) {
  resets_.push_back({nowMs(), cause});
  for (const auto& component : components_) component->onPowerOn();
}

void Board::setSmiCommandPort(uint16_t port) {
  // The previous port is released, except 0xB2, which the constructor attached and which must keep
  // raising SMIs.
  if (smiCommandPort_ != 0 && smiCommandPort_ != kSmiPort) {
    if (auto& page = ports_[smiCommandPort_ >> 8]) (*page)[smiCommandPort_ & 0xFF] = nullptr;
  }
  smiCommandPort_ = port;
  if (port != 0) attachPorts(port, 1, smiPortDevice_.get());
}

void Board::raiseSmi(uint16_t port, uint8_t command) {
  if (poweredOff_) return;
  ++counters_.smis;
  charge(TimeKind::Smi, timing_.smiNs);
  // Logged before the handler runs, since a handler can replace the registers. An SMI without a
  // handler is still counted, charged and logged.
  log_.noteSmi(port, command, smiRegisters_.word);
  const SmiHandlerEntry* entry = findSmiHandler(port, command, smiCommandPort_);
  if (entry != nullptr) entry->handler(*this);
}

Cpu& Board::currentCpu() {
  const uintptr_t mask = affinity();
  // The lowest set bit wins: mask 0xC on four processors picks index 2. The second bound keeps the
  // shift below the mask's width.
  for (size_t i = 0; i < cpus_.size() && i < sizeof(uintptr_t) * 8; ++i) {
    if ((mask >> i) & 1) return cpus_[i];
  }
  return cpus_.front();
}

uintptr_t Board::affinity() const {
  // The host's answer takes precedence; next comes the mask stored for this thread, then all
  // processors (four give 0xF).
  if (uintptr_t mask = 0; host::systemThreadAffinity(&mask)) return mask;
  std::lock_guard<std::mutex> lock(g_affinityMutex);
  auto it = g_affinity.find({this, std::this_thread::get_id()});
  if (it != g_affinity.end()) return it->second;
  const size_t n = cpus_.size();
  return n >= sizeof(uintptr_t) * 8 ? ~uintptr_t{0} : (uintptr_t{1} << n) - 1;
}

uintptr_t Board::setAffinity(uintptr_t mask) {
  const size_t n = cpus_.size();
  const uintptr_t present = n >= sizeof(uintptr_t) * 8 ? ~uintptr_t{0} : (uintptr_t{1} << n) - 1;
  // With four processors, 0x30 is refused with 0 and changes nothing, while 0x13 is stored as 0x3.
  if ((mask & present) == 0) return 0;
  // Must come before the lock: affinity() takes the same non-recursive mutex.
  const uintptr_t previous = affinity();
  std::lock_guard<std::mutex> lock(g_affinityMutex);
  g_affinity[{this, std::this_thread::get_id()}] = mask & present;
  return previous;
}

void Board::sleep(uint32_t milliseconds) {
  nowNs_ += timing_.sleepMs(milliseconds) * kNsPerMs;
  for (const auto& component : components_) component->onTime(nowMs());
}

void Board::advanceNs(uint64_t nanoseconds) {
  // From 1,999,500 ns, a step of 400 stays in millisecond 1 and wakes nobody; a step of 600
  // reaches millisecond 2. A step over several milliseconds makes one onTime call per component,
  // with the final time.
  const uint64_t before = nowMs();
  nowNs_ += nanoseconds;
  // Components keep millisecond time; those that need finer ask nowNs(). A step that stays
  // inside one millisecond tells nobody, so a microsecond delay port costs no component walk.
  if (nowMs() == before) return;
  for (const auto& component : components_) component->onTime(nowMs());
}

void Board::charge(TimeKind kind, uint64_t nanoseconds) {
  timeSplit_.ns[static_cast<size_t>(kind)] += nanoseconds;
  advanceNs(nanoseconds);
}

void Board::debugOutput(const char* text) {
  debugLines_.emplace_back(text == nullptr ? "" : text);
  if (debugListener_) debugListener_(debugLines_.back());
}

uint32_t Board::firmwareTable(uint32_t provider, uint32_t tableId, void* buffer, uint32_t size) {
  constexpr uint32_t kAcpi = 0x41435049;
  if (firmwareTableMode == FirmwareTableMode::Failing || provider != kAcpi || !acpiTableLookup) {
    return 0;
  }
  const std::vector<uint8_t>* table = acpiTableLookup(tableId);
  if (table == nullptr) return 0;
  const auto needed = static_cast<uint32_t>(table->size());
  // A null or short buffer is left untouched, yet the size is still returned, so a caller can ask
  // for it first and then allocate.
  if (buffer != nullptr && size >= needed) std::memcpy(buffer, table->data(), needed);
  return needed;
}

void Board::saveState(const std::string& dir) const {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) throw StateError(dir + ": cannot make the state folder: " + error.message());
  for (const auto& component : components_) component->saveState(dir);
}

void Board::loadState(const std::string& dir) {
  for (const auto& component : components_) component->loadState(dir);
}

namespace {

bool validName(const std::string& name) {
  // Refusing a leading dot also rules out "." and "..", which matters because names become file
  // names.
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

void Board::checkNewName(const std::string& name) const {
  if (!validName(name)) {
    throw std::invalid_argument(
        "\"" + name + "\" cannot name a board component (letters, digits, '.', '-', '_')");
  }
  if (component(name) != nullptr) {
    throw std::invalid_argument("the board already has a component named \"" + name + "\"");
  }
}

void Board::adopt(const std::string& name, std::unique_ptr<Component> component) {
  component->name_ = name;
  components_.push_back(std::move(component));
  // A new component can turn a cached null into a match, or a single match into an ambiguous one.
  byType_.clear();
}

Component* Board::component(std::string_view name) const {
  for (const auto& component : components_) {
    if (component->name() == name) return component.get();
  }
  return nullptr;
}

std::string Board::missing(std::string_view name) {
  return "the board has no component named \"" + std::string(name) + "\" of this kind";
}

std::string Board::ambiguous(const std::vector<const Component*>& all) {
  std::string names;
  for (const Component* component : all) names += (names.empty() ? "" : ", ") + component->name();
  return "the board has " + std::to_string(all.size()) + " components of this kind (" + names +
         "); ask for one by name";
}

}  // namespace sim
