// The stand-in driver library and OS backend: every call lands on the installed board, is
// counted and logged, and may be made to fail.
#include <strings.h>

#include <cstring>

#include "platform/os.h"
#include "platform/os/sim_abi.h"
#include "platform/tarmo.h"
#include "sim/core/board.h"

using sim::Board;

namespace {

Board* board(const char* op, std::initializer_list<uint64_t> args) {
  Board* b = sim::currentBoard();
  if (b != nullptr) {
    ++b->counters().driverCalls;
    b->log().add(op, args);
  }
  return b;
}

uint32_t OS_CALL simGetSystemFirmwareTable(uint32_t provider, uint32_t tableId, void* buffer,
                                           uint32_t size) {
  Board* b = board("GetSystemFirmwareTable", {provider, tableId, size});
  return b == nullptr ? 0 : b->firmwareTable(provider, tableId, buffer, size);
}

int g_kernel32;  // its address is the module handle

}  // namespace

extern "C" {

uint32_t TARMO_CALL GetPortVal(uint16_t port, uint32_t* value, uint8_t size) {
  Board* b = board("GetPortVal", {port, size});
  if (value == nullptr) return 0;
  if (b == nullptr || (size != 1 && size != 2 && size != 4)) return 0;
  const uint32_t v = b->readPort(port, size);
  if (size == 4) {
    *value = v;
  } else {
    const uint32_t mask = (1u << (8 * size)) - 1;
    *value = (*value & ~mask) | (v & mask);
  }
  return 1;
}

uint32_t TARMO_CALL SetPortVal(uint16_t port, uint32_t value, uint8_t size) {
  Board* b = board("SetPortVal", {port, value, size});
  if (b == nullptr || (size != 1 && size != 2 && size != 4)) return 0;
  b->setSmiRegisters({});
  b->writePort(port, size == 4 ? value : value & ((1u << (8 * size)) - 1), size);
  return 1;
}

uint32_t TARMO_CALL SetPortValReg(uint16_t port, uint32_t value, uint8_t size,
                                  tarmo::SmiRegisters registers) {
  Board* b = board("SetPortValReg", {port, value, size, registers.word[1], registers.word[4]});
  if (b == nullptr || (size != 1 && size != 2 && size != 4)) return 0;
  sim::SmiRegisters regs;
  std::memcpy(regs.word.data(), registers.word, sizeof registers.word);
  b->setSmiRegisters(regs);
  b->writePort(port, size == 4 ? value : value & ((1u << (8 * size)) - 1), size);
  return 1;
}

uint8_t* TARMO_CALL MapPhysToLin(tarmo::PhysAddr address, uint32_t size, tarmo::Handle* handle) {
  Board* b = board("MapPhysToLin", {address, size});
  if (b == nullptr) return nullptr;
  const uint64_t n = ++b->counters().maps;
  if (b->faults().failMapAt != 0 && n == b->faults().failMapAt) return nullptr;
  uint64_t id = 0;
  uint8_t* linear = b->memory().map(address, size, &id);
  if (linear == nullptr) return nullptr;
  b->counters().bytesMapped += size;
  if (handle != nullptr) *handle = static_cast<tarmo::Handle>(id);
  return linear;
}

uint32_t TARMO_CALL UnmapPhysicalMemory(tarmo::Handle handle, uint8_t* linear) {
  Board* b = board("UnmapPhysicalMemory", {handle});
  if (b == nullptr) return 0;
  ++b->counters().unmaps;
  return b->memory().unmap(handle, linear) ? 1 : 0;
}

tarmo::PhysAddr TARMO_CALL AllocatePhysMemory(uint32_t size, tarmo::Handle* handle) {
  Board* b = board("AllocatePhysMemory", {size});
  if (b == nullptr) return 0;
  const uint64_t n = ++b->counters().allocations;
  if (b->faults().failAllocationAt != 0 && n == b->faults().failAllocationAt) return 0;
  uint64_t id = 0;
  const sim::PhysAddr address = b->memory().allocate(size, &id);
  // The pool lies below 4 GiB, so the address fits every build's pointer width.
  if (address == 0) return 0;
  if (handle != nullptr) *handle = static_cast<tarmo::Handle>(id);
  return static_cast<tarmo::PhysAddr>(address);
}

uint32_t TARMO_CALL FreePhysMemory(tarmo::Handle handle) {
  Board* b = board("FreePhysMemory", {handle});
  if (b == nullptr) return 0;
  ++b->counters().frees;
  return b->memory().free(handle) ? 1 : 0;
}

uint32_t TARMO_CALL TARMO_ReadMSR(uint32_t index, uint64_t* value) {
  Board* b = board("TARMO_ReadMSR", {index});
  if (b == nullptr || value == nullptr) return 0;
  sim::Cpu& cpu = b->currentCpu();
  auto it = cpu.msrs.find(index);
  if (it == cpu.msrs.end()) return 0;  // the processor faults on an unknown MSR
  *value = it->second;
  return 1;
}

uint32_t TARMO_CALL TARMO_WriteMSR(uint32_t index, uint64_t* value) {
  Board* b = board("TARMO_WriteMSR", {index, value == nullptr ? 0 : *value});
  if (b == nullptr || value == nullptr) return 0;
  sim::Cpu& cpu = b->currentCpu();
  auto it = cpu.msrs.find(index);
  if (it == cpu.msrs.end()) return 0;
  it->second = *value;
  return 1;
}

uint32_t TARMO_CALL SEG32_CALLBACK(uintptr_t callback, tarmo::FlashProgressRecord record) {
  board("SEG32_CALLBACK", {callback, record.command, record.offset, record.length});
  // On the simulated board the callback value is the host's function taking the record.
  if (callback != 0) {
    reinterpret_cast<void (*)(const tarmo::FlashProgressRecord*)>(callback)(&record);
  }
  return 1;
}

void* sim_os_LoadLibraryA(const char* name) {
  Board* b = board("LoadLibraryA", {});
  if (b == nullptr || name == nullptr) return nullptr;
  if (strcasecmp(name, "kernel32.dll") != 0) return nullptr;
  if (b->firmwareTableMode == sim::FirmwareTableMode::NoKernel32) return nullptr;
  return &g_kernel32;
}

void* sim_os_GetProcAddress(void* module, const char* name) {
  Board* b = board("GetProcAddress", {});
  if (b == nullptr || module != &g_kernel32 || name == nullptr) return nullptr;
  if (std::strcmp(name, "GetSystemFirmwareTable") != 0) return nullptr;
  if (b->firmwareTableMode == sim::FirmwareTableMode::Absent) return nullptr;
  return reinterpret_cast<void*>(&simGetSystemFirmwareTable);
}

void sim_os_Sleep(uint32_t milliseconds) {
  Board* b = board("Sleep", {milliseconds});
  if (b != nullptr) b->sleep(milliseconds);
}

void sim_os_OutputDebugStringA(const char* text) {
  Board* b = sim::currentBoard();
  if (b != nullptr) b->debugOutput(text);
}

uintptr_t sim_os_SetThreadAffinityMask(uintptr_t mask) {
  Board* b = board("SetThreadAffinityMask", {mask});
  return b == nullptr ? 0 : b->setAffinity(mask);
}

void sim_os_Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
  Board* b = board("Cpuid", {leaf, subleaf});
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
  if (b == nullptr) return;
  const sim::Cpu& cpu = b->currentCpu();
  auto it = cpu.cpuid.find((uint64_t{leaf} << 32) | subleaf);
  if (it == cpu.cpuid.end()) return;
  for (int i = 0; i < 4; ++i) regs[i] = it->second[static_cast<size_t>(i)];
}

}  // extern "C"
