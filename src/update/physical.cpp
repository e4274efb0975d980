/*
 * Acquires and gives back mappings and allocations of physical memory. Each acquiring call first
 * releases what the object held and records the new resource only on success, so a failure leaves
 * it empty. FirmwareBuffer maps either a given address or its own allocation.
 */
#include "update/physical.h"

#include "platform/primitives.h"

namespace update {

bool PhysicalMapping::map(uint64_t physical, uint32_t length) {
  release();
  // A 32-bit build refuses an address such as 0xFD00000000 here, before the cast can narrow it.
  if (physical > UINTPTR_MAX || length == 0) return false;
  tarmo::Handle h = 0;
  uint8_t* linear = platform::MapPhysical(static_cast<tarmo::PhysAddr>(physical), length, &h);
  if (linear == nullptr) return false;
  address = physical;
  size = length;
  handle = h;
  bytes = linear;
  return true;
}

void PhysicalMapping::release() {
  if (bytes != nullptr) platform::UnmapPhysical(handle, bytes);
  *this = PhysicalMapping{};
}

bool PhysicalBlock::allocate(uint32_t size) {
  release();
  tarmo::Handle h = 0;
  const tarmo::PhysAddr physical = platform::AllocatePhysical(size, &h);
  if (physical == 0) return false;
  address = physical;
  handle = h;
  return true;
}

void PhysicalBlock::release() {
  if (address != 0) platform::FreePhysical(handle);
  *this = PhysicalBlock{};
}

bool FirmwareBuffer::open(bool published, uint32_t physical, uint32_t size) {
  release();
  uint64_t at = physical;
  if (published && at == 0) return false;
  if (!published) {
    if (!own.allocate(size)) return false;
    at = own.address;
  }
  if (!mapping.map(at, size)) {
    // Gives back our own allocation when only the mapping failed.
    release();
    return false;
  }
  return true;
}

void FirmwareBuffer::release() {
  // The mapping goes before the memory behind it is freed.
  mapping.release();
  own.release();
}

}  // namespace update
