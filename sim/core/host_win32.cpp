/*
 * Gets zero-filled memory, shared sections and the calling thread's affinity mask from Win32. The
 * section's handle is kept as an integer, and map and remapReadOnly both go through mapAt, which
 * turns a failed mapping into an exception. Views are not tracked here, so whoever maps one must
 * unmap it.
 */
#include <windows.h>

#include <stdexcept>

#include "sim/core/host.h"

namespace sim::host {

uint8_t* reserveZeroed(size_t size) {
  void* data = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (data == nullptr) throw std::runtime_error("cannot reserve simulated memory");
  return static_cast<uint8_t*>(data);
}

void release(uint8_t* block, size_t) {
  // MEM_RELEASE requires size 0 and frees the whole reservation, so block must be the address
  // reserveZeroed returned.
  VirtualFree(block, 0, MEM_RELEASE);
}

SharedSection::SharedSection(size_t size) {
  // Widened first because shifting a 32-bit size_t by 32 is undefined.
  const uint64_t wide = size;
  HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                static_cast<DWORD>(wide >> 32), static_cast<DWORD>(wide), nullptr);
  if (h == nullptr) throw std::runtime_error("cannot create a shared section");
  handle_ = reinterpret_cast<intptr_t>(h);
}

SharedSection::~SharedSection() {
  // Views still mapped keep the section's memory alive after the handle closes.
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

namespace {

uint8_t* mapAt(intptr_t handle, uint8_t* at, size_t offset, size_t size, DWORD access) {
  const uint64_t wide = offset;
  void* p = MapViewOfFileEx(reinterpret_cast<HANDLE>(handle), access,
                            static_cast<DWORD>(wide >> 32), static_cast<DWORD>(wide), size, at);
  if (p == nullptr) throw std::runtime_error("cannot map a shared section");
  return static_cast<uint8_t*>(p);
}

}  // namespace

uint8_t* SharedSection::map(size_t offset, size_t size, bool writable) {
  return mapAt(handle_, nullptr, offset, size, writable ? FILE_MAP_WRITE : FILE_MAP_READ);
}

// Windows cannot replace a view in place: the old view goes and the new one takes its address,
// which nothing else in this single-threaded process claims in between.
void SharedSection::remapReadOnly(uint8_t* view, size_t offset, size_t size) {
  UnmapViewOfFile(view);
  // Given an address, MapViewOfFileEx uses it or fails, so pointers into the view stay good; on a
  // throw the old view is already gone.
  mapAt(handle_, view, offset, size, FILE_MAP_READ);
}

void SharedSection::unmap(uint8_t* view, size_t) {
  UnmapViewOfFile(view);
}

namespace {

// The layout must match what ntdll writes for information class 0.
struct ThreadBasicInformation {
  LONG exitStatus;
  void* tebBaseAddress;
  void* clientId[2];
  uintptr_t affinityMask;
  LONG priority;
  LONG basePriority;
};
using QueryThread = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);

}  // namespace

bool systemThreadAffinity(uintptr_t* mask) {
  static const auto query = reinterpret_cast<QueryThread>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationThread")));
  ThreadBasicInformation info{};
  // A nonzero status means failure; *mask is then left untouched.
  if (query == nullptr || query(GetCurrentThread(), 0, &info, sizeof info, nullptr) != 0) {
    return false;
  }
  *mask = info.affinityMask;
  return true;
}

}  // namespace sim::host
