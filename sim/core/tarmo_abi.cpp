// The stand-in driver library and OS backend: every call lands on the installed board, is
// counted and logged, and may be made to fail.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <optional>

#include "platform/os.h"
#include "platform/os/sim_abi.h"
#if defined(TARMO_FAULT_CALLER_CLEANS_MAP)
// The declared (callee-cleans) function goes aside; the export of that name is the faulty one.
#define MapPhysToLin MapPhysToLin_declared
#endif
#include "platform/tarmo.h"
#include "sim/core/board.h"

using sim::Board;
using sim::Op;

namespace {

// The host time the simulator spends on the deliverable's behalf, kept while the board's
// counters ask for it.
class SimulatorTime {
 public:
  explicit SimulatorTime(Board* board) : board_(board) {
    // On the clock from here: the bookkeeping is the simulator's time, not the caller's. Calls
    // made from inside a call (the progress callback's) are already on it.
    if (board_ == nullptr || !board_->counters().timeDriverCalls || depth_++ != 0) return;
    started_ = std::chrono::steady_clock::now();
    ++board_->counters().timedCalls;
  }
  ~SimulatorTime() {
    if (board_ == nullptr || !board_->counters().timeDriverCalls || depth_ == 0) return;
    if (--depth_ != 0) return;
    board_->counters().driverNs +=
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now() - started_)
                                  .count());
  }
  SimulatorTime(const SimulatorTime&) = delete;
  SimulatorTime& operator=(const SimulatorTime&) = delete;

 private:
  Board* board_;
  std::chrono::steady_clock::time_point started_{};
  static inline thread_local int depth_ = 0;
};

// One driver or OS call on the installed board: counted, kept in the in-memory log when it
// starts, and handed with its results to the access log's sink when it ends.
class Call {
 public:
  Call(sim::Op op, std::initializer_list<uint64_t> args)
      : board_(sim::currentBoard()), clock_(board_) {
    if (board_ == nullptr) return;
    ++board_->counters().driverCalls;
    sim::AccessLog& log = board_->log();
    // Only whoever reads a record pays for it: a driver's polling loop should not, unread.
    recording_ = log.enabled || log.streaming();
    if (!recording_) return;
    record_ = sim::DriverCall(op, board_->nowMs(), args);
    if (log.streaming()) details_.emplace();
    kept_ = log.beginCall(record_, details_ ? &*details_ : nullptr);
  }
  ~Call() {
    if (board_ != nullptr && recording_) {
      board_->log().endCall(kept_, record_, details_ ? &*details_ : nullptr);
    }
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  Board* board() const { return board_; }
  Call& field(const char* key, uint64_t value) {
    if (recording_) record_.set(key, value);
    return *this;
  }
  void text(const char* value) {
    if (details_) details_->text = value;
  }
  void registers(const uint32_t (&words)[7]) {
    if (!details_) return;
    std::array<uint32_t, 7> block{};
    std::copy(std::begin(words), std::end(words), block.begin());
    details_->registers = block;
  }
  // The call's return value, as the caller sees it.
  template <class T>
  T result(T value) {
    field("result", static_cast<uint64_t>(value));
    return value;
  }

 private:
  Board* board_;
  SimulatorTime clock_;
  bool recording_ = false;
  sim::DriverCall record_;
  std::optional<sim::CallDetails> details_;
  size_t kept_ = SIZE_MAX;
};

uint32_t OS_CALL simGetSystemFirmwareTable(uint32_t provider, uint32_t tableId, void* buffer,
                                           uint32_t size) {
  Call call(Op::GetSystemFirmwareTable, {provider, tableId, size});
  Board* b = call.board();
  return call.result(b == nullptr ? 0 : b->firmwareTable(provider, tableId, buffer, size));
}

int g_kernel32;  // its address is the module handle

bool sameText(const char* a, const char* b) {
  for (; *a != 0 && *b != 0; ++a, ++b) {
    const auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(*a) != lower(*b)) return false;
  }
  return *a == *b;
}

bool validWidth(uint8_t size) {
  return size == 1 || size == 2 || size == 4;
}

uint32_t widthMask(uint8_t size) {
  return size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
}

}  // namespace

extern "C" {

uint32_t TARMO_CALL GetPortVal(uint16_t port, uint32_t* value, uint8_t size) {
  Call call(Op::GetPortVal, {port, size});
  Board* b = call.board();
  if (value == nullptr) return call.result(0u);
  if (b == nullptr || !validWidth(size)) return call.result(0u);
  const uint32_t v = b->readPort(port, size);
  if (size == 4) {
    *value = v;
  } else {
    const uint32_t mask = widthMask(size);
    *value = (*value & ~mask) | (v & mask);
  }
  call.field("value", v & widthMask(size));
  return call.result(1u);
}

uint32_t TARMO_CALL SetPortVal(uint16_t port, uint32_t value, uint8_t size) {
  Call call(Op::SetPortVal, {port, value, size});
  Board* b = call.board();
  if (b == nullptr || !validWidth(size)) return call.result(0u);
  call.field("value", value & widthMask(size));
  b->setSmiRegisters({});
  b->writePort(port, value & widthMask(size), size);
  return call.result(1u);
}

uint32_t TARMO_CALL SetPortValReg(uint16_t port, uint32_t value, uint8_t size,
                                  tarmo::SmiRegisters registers) {
  Call call(Op::SetPortValReg, {port, value, size, registers.word[1], registers.word[4]});
  call.registers(registers.word);
  Board* b = call.board();
  if (b == nullptr || !validWidth(size)) return call.result(0u);
  call.field("value", value & widthMask(size));
  sim::SmiRegisters regs;
  std::memcpy(regs.word.data(), registers.word, sizeof registers.word);
  b->setSmiRegisters(regs);
  b->writePort(port, value & widthMask(size), size);
  return call.result(1u);
}

uint8_t* TARMO_CALL MapPhysToLin(tarmo::PhysAddr address, uint32_t size, tarmo::Handle* handle) {
  Call call(Op::MapPhysToLin, {address, size});
  Board* b = call.board();
  if (b == nullptr) return nullptr;
  const uint64_t n = ++b->counters().maps;
  if (b->faults().failMapAt != 0 && n == b->faults().failMapAt) {
    call.result(0u);
    return nullptr;
  }
  uint64_t id = 0;
  uint8_t* linear = b->memory().map(address, size, &id);
  if (linear == nullptr) {
    call.result(0u);
    return nullptr;
  }
  b->counters().bytesMapped += size;
  if (handle != nullptr) *handle = static_cast<tarmo::Handle>(id);
  call.field("handle", id).result(1u);
  return linear;
}

#if defined(TARMO_FAULT_CALLER_CLEANS_MAP)
#undef MapPhysToLin
__declspec(dllexport) uint8_t* MapPhysToLin(tarmo::PhysAddr address, uint32_t size,
                                            tarmo::Handle* handle) {
  return MapPhysToLin_declared(address, size, handle);
}
#endif

uint32_t TARMO_CALL UnmapPhysicalMemory(tarmo::Handle handle, uint8_t* linear) {
  Call call(Op::UnmapPhysicalMemory, {handle});
  Board* b = call.board();
  if (b == nullptr) return call.result(0u);
  ++b->counters().unmaps;
  const auto& open = b->memory().openMappings();
  if (auto it = open.find(handle); it != open.end()) {
    call.field("address", it->second.address).field("size", it->second.size);
  }
  return call.result(b->memory().unmap(handle, linear) ? 1u : 0u);
}

tarmo::PhysAddr TARMO_CALL AllocatePhysMemory(uint32_t size, tarmo::Handle* handle) {
  Call call(Op::AllocatePhysMemory, {size});
  Board* b = call.board();
  if (b == nullptr) return 0;
  const uint64_t n = ++b->counters().allocations;
  if (b->faults().failAllocationAt != 0 && n == b->faults().failAllocationAt) {
    call.field("address", 0);
    return 0;
  }
  uint64_t id = 0;
  const sim::PhysAddr address = b->memory().allocate(size, &id);
  call.field("address", address);
  // The pool lies below 4 GiB, so the address fits every build's pointer width.
  if (address == 0) return 0;
  if (handle != nullptr) *handle = static_cast<tarmo::Handle>(id);
  call.field("handle", id);
  return static_cast<tarmo::PhysAddr>(address);
}

uint32_t TARMO_CALL FreePhysMemory(tarmo::Handle handle) {
  Call call(Op::FreePhysMemory, {handle});
  Board* b = call.board();
  if (b == nullptr) return call.result(0u);
  ++b->counters().frees;
  return call.result(b->memory().free(handle) ? 1u : 0u);
}

uint32_t TARMO_CALL TARMO_ReadMSR(uint32_t index, uint64_t* value) {
  Call call(Op::ReadMsr, {index});
  Board* b = call.board();
  if (b == nullptr || value == nullptr) return call.result(0u);
  sim::Cpu& cpu = b->currentCpu();
  auto it = cpu.msrs.find(index);
  if (it == cpu.msrs.end()) return call.result(0u);  // the processor faults on an unknown MSR
  *value = it->second;
  call.field("value", it->second);
  return call.result(1u);
}

uint32_t TARMO_CALL TARMO_WriteMSR(uint32_t index, uint64_t* value) {
  Call call(Op::WriteMsr, {index, value == nullptr ? 0 : *value});
  Board* b = call.board();
  if (b == nullptr || value == nullptr) return call.result(0u);
  call.field("value", *value);
  sim::Cpu& cpu = b->currentCpu();
  auto it = cpu.msrs.find(index);
  if (it == cpu.msrs.end()) return call.result(0u);
  it->second = *value;
  return call.result(1u);
}

uint32_t TARMO_CALL SEG32_CALLBACK(uintptr_t callback, tarmo::FlashProgressRecord record) {
  Call call(Op::FlashCallback, {callback, record.command, record.offset, record.length});
  call.field("buffer", record.bufferAddress).field("checksum", record.checksum);
  // On the simulated board the callback value is the host's function taking the record.
  if (callback != 0) {
    reinterpret_cast<void (*)(const tarmo::FlashProgressRecord*)>(callback)(&record);
  }
  return call.result(1u);
}

void* sim_os_LoadLibraryA(const char* name) {
  Call call(Op::LoadLibraryA, {});
  call.text(name);
  Board* b = call.board();
  if (b == nullptr || name == nullptr) return nullptr;
  if (!sameText(name, "kernel32.dll")) return nullptr;
  if (b->firmwareTableMode == sim::FirmwareTableMode::NoKernel32) return nullptr;
  return &g_kernel32;
}

void* sim_os_GetProcAddress(void* module, const char* name) {
  Call call(Op::GetProcAddress, {});
  call.text(name);
  Board* b = call.board();
  if (b == nullptr || module != &g_kernel32 || name == nullptr) return nullptr;
  if (std::strcmp(name, "GetSystemFirmwareTable") != 0) return nullptr;
  if (b->firmwareTableMode == sim::FirmwareTableMode::Absent) return nullptr;
  return reinterpret_cast<void*>(&simGetSystemFirmwareTable);
}

void sim_os_Sleep(uint32_t milliseconds) {
  Call call(Op::Sleep, {milliseconds});
  if (Board* b = call.board()) b->sleep(milliseconds);
}

// The board's clock, read by the deliverables' waits; not a driver call, so not logged: the
// log of a call sequence stays the same whether or not a wait looked at the clock.
uint32_t sim_os_GetTickCount() {
  Board* b = sim::currentBoard();
  return b == nullptr ? 0 : static_cast<uint32_t>(b->nowMs());
}

void sim_os_OutputDebugStringA(const char* text) {
  Board* b = sim::currentBoard();
  if (b != nullptr) b->debugOutput(text);
}

uintptr_t sim_os_SetThreadAffinityMask(uintptr_t mask) {
  Call call(Op::SetThreadAffinityMask, {mask});
  Board* b = call.board();
  return call.result(b == nullptr ? uintptr_t{0} : b->setAffinity(mask));
}

void sim_os_Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
  Call call(Op::Cpuid, {leaf, subleaf});
  Board* b = call.board();
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
  if (b != nullptr) {
    const sim::Cpu& cpu = b->currentCpu();
    auto it = cpu.cpuid.find((uint64_t{leaf} << 32) | subleaf);
    if (it != cpu.cpuid.end()) {
      for (int i = 0; i < 4; ++i) regs[i] = it->second[static_cast<size_t>(i)];
    }
  }
  call.field("eax", regs[0]).field("ebx", regs[1]).field("ecx", regs[2]).field("edx", regs[3]);
}

// Not driver calls: what the device saw is in the access log as a register access. An access
// through no open mapping would fault on the board; here it is a violation and reaches nothing.
uint32_t sim_os_MappedLoad(const volatile void* at, uint8_t width) {
  Board* b = sim::currentBoard();
  if (b == nullptr) return 0xFFFFFFFFu;
  SimulatorTime clock(b);
  uint32_t value = 0xFFFFFFFFu;
  if (!validWidth(width) || !b->memory().access(at, width, false, value)) {
    b->reportViolation("memory", "a load through no open mapping, or of no width 1, 2 or 4");
    return 0xFFFFFFFFu;
  }
  return value & widthMask(width);
}

void sim_os_MappedStore(volatile void* at, uint8_t width, uint32_t value) {
  Board* b = sim::currentBoard();
  if (b == nullptr) return;
  SimulatorTime clock(b);
  uint32_t stored = value & (validWidth(width) ? widthMask(width) : 0);
  if (!validWidth(width) || !b->memory().access(at, width, true, stored)) {
    b->reportViolation("memory", "a store through no open mapping, or of no width 1, 2 or 4");
  }
}

}  // extern "C"
