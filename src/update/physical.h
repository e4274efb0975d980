// Mappings and allocations of physical memory through the platform primitives, each remembering
// what it must give back. Release is explicit (no destructors run at unload) and safe to repeat.
#pragma once

#include <cstdint>

#include "platform/tarmo.h"

namespace update {

struct PhysicalMapping {
  uint64_t address = 0;
  uint32_t size = 0;
  tarmo::Handle handle = 0;
  uint8_t* bytes = nullptr;

  bool mapped() const { return bytes != nullptr; }
  // False when the address is out of this build's reach or the driver refuses.
  bool map(uint64_t physical, uint32_t length);
  void release();
};

struct PhysicalBlock {
  tarmo::PhysAddr address = 0;
  tarmo::Handle handle = 0;

  bool allocated() const { return address != 0; }
  bool allocate(uint32_t size);
  void release();
};

// A buffer the firmware reaches: either one it publishes or one the library allocates, mapped.
struct FirmwareBuffer {
  PhysicalBlock own;  // allocated only when the firmware published no address
  PhysicalMapping mapping;

  uint64_t address() const { return mapping.address; }
  uint8_t* bytes() const { return mapping.bytes; }
  // The firmware's buffer at physical (0 is a failure), or with published false one of our own.
  bool open(bool published, uint32_t physical, uint32_t size);
  void release();
};

}  // namespace update
