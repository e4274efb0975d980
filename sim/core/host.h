// What the simulator takes from the system it runs on, one implementation per platform.
// Memory: zero-filled blocks, and a shared section seen through several views, some read-only,
// so a stray write through a read-only view faults (POSIX: anonymous mappings and a memfd;
// Windows: VirtualAlloc and a pagefile-backed file mapping).
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim::host {

// Zero-filled; pages are backed when first touched where the platform allows. Throws on failure.
uint8_t* reserveZeroed(size_t size);
void release(uint8_t* block, size_t size);

class SharedSection {
 public:
  explicit SharedSection(size_t size);  // throws on failure
  ~SharedSection();
  SharedSection(const SharedSection&) = delete;
  SharedSection& operator=(const SharedSection&) = delete;

  // offset a multiple of 64 KiB. Throws on failure.
  uint8_t* map(size_t offset, size_t size, bool writable);
  // Shows the section from offset in a read-only view already made by map, at the same address.
  void remapReadOnly(uint8_t* view, size_t offset, size_t size);
  void unmap(uint8_t* view, size_t size);

 private:
  intptr_t handle_ = -1;
};

// Where the system itself keeps the calling thread's processor affinity (Windows: the
// deliverables set it through kernel32, not through the board), its mask; false elsewhere.
bool systemThreadAffinity(uintptr_t* mask);

}  // namespace sim::host
