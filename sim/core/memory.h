// Sparse physical memory: RAM regions, device regions and windows onto storage owned elsewhere
// (the flash decode windows), with the driver's mappings and allocations.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace sim {

using PhysAddr = uint64_t;

// A device whose registers live in a memory region. Code reaches them through mappings: the
// device sees each load and store software makes through the platform's accessors, and is told
// when a mapping of its region is made and when it is released (what software wrote through a
// plain pointer meanwhile).
class MemoryObserver {
 public:
  virtual ~MemoryObserver() = default;
  // One load (value filled) or store (value given) of width bytes through a mapping. False: the
  // region's memory answers it as plain memory.
  virtual bool access(PhysAddr /*address*/, unsigned /*width*/, bool /*write*/,
                      uint32_t& /*value*/) {
    return false;
  }
  virtual void onMap(PhysAddr /*address*/, uint64_t /*size*/) {}
  virtual void onUnmap(PhysAddr /*address*/, uint64_t /*size*/) {}
  // A read of the region's storage that goes around a mapping (the firmware reading where a host
  // pointed it).
  virtual void onRead(PhysAddr /*address*/, uint64_t /*size*/) {}
};

struct Region {
  std::string name;
  PhysAddr base = 0;
  uint64_t size = 0;
  uint8_t* data = nullptr;
  MemoryObserver* observer = nullptr;
  bool owned = false;  // data was reserved by this memory and is released with it
};

struct Mapping {
  PhysAddr address = 0;
  uint64_t size = 0;
  uint8_t* linear = nullptr;
};

struct Allocation {
  PhysAddr address = 0;
  uint64_t size = 0;
};

class PhysicalMemory {
 public:
  PhysicalMemory() = default;
  ~PhysicalMemory();
  PhysicalMemory(const PhysicalMemory&) = delete;
  PhysicalMemory& operator=(const PhysicalMemory&) = delete;

  // Zero-filled memory; pages are backed when first touched.
  void addRam(const std::string& name, PhysAddr base, uint64_t size,
              MemoryObserver* observer = nullptr);
  // A window onto storage the caller owns and keeps alive (it may be mapped read-only).
  void addWindow(const std::string& name, PhysAddr base, uint64_t size, uint8_t* data,
                 MemoryObserver* observer = nullptr);
  // AllocatePhysMemory hands out blocks of this range, which must lie in one RAM region.
  void setAllocationPool(PhysAddr base, uint64_t size);

  const std::vector<Region>& regions() const { return regions_; }
  // The region holding the whole range, or null.
  const Region* regionFor(PhysAddr address, uint64_t size) const;

  // Direct access for the board's own models; false or null when the range is not in one region.
  uint8_t* pointer(PhysAddr address, uint64_t size);
  bool read(PhysAddr address, void* out, uint64_t size) const;
  bool write(PhysAddr address, const void* in, uint64_t size);
  template <class T>
  T readValue(PhysAddr address) const {
    T value{};
    read(address, &value, sizeof value);
    return value;
  }
  template <class T>
  bool writeValue(PhysAddr address, T value) {
    return write(address, &value, sizeof value);
  }

  // The driver's view.
  uint8_t* map(PhysAddr address, uint64_t size, uint64_t* handle);
  bool unmap(uint64_t handle, const uint8_t* linear);
  const std::map<uint64_t, Mapping>& openMappings() const { return mappings_; }
  // Software's load or store of width bytes at a pointer into an open mapping: its region's
  // device answers it, or the memory does. False, and nothing done, when no open mapping holds
  // the bytes.
  bool access(const volatile void* linear, unsigned width, bool write, uint32_t& value);

  PhysAddr allocate(uint64_t size, uint64_t* handle);
  bool free(uint64_t handle);
  const std::map<uint64_t, Allocation>& openAllocations() const { return allocations_; }

 private:
  void addRegion(Region region);

  std::vector<Region> regions_;
  std::map<uint64_t, Mapping> mappings_;
  // The mapping the last access went through: a driver reaches one page many times over.
  uint64_t lastAccessed_ = 0;
  std::map<uint64_t, Allocation> allocations_;
  uint64_t nextHandle_ = 0x1000;
  PhysAddr poolBase_ = 0;
  uint64_t poolSize_ = 0;
  std::map<PhysAddr, uint64_t> freeBlocks_;  // address -> size, coalesced
};

}  // namespace sim
