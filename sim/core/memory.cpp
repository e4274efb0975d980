/*
 * Models physical address space as a list of non-overlapping regions backed by host memory, and
 * finds the bytes for a simulated address by searching that list. Reads, writes, mappings and
 * small accesses through mapped pointers share this lookup, and a region's observer, where there
 * is one, is called along the way. The pool is laid over a region added earlier and must be set
 * before allocate can succeed; access likewise accepts a pointer only while a mapping covers it.
 */
#include "sim/core/memory.h"

#include <stdexcept>

#include "sim/core/host.h"

namespace sim {

namespace {

constexpr uint64_t kPage = 0x1000;

// Fresh allocations read as this pattern, not as zeros: code must not rely on cleared memory.
constexpr uint8_t kAllocationFill = 0xA5;

// Ranges are half-open, so neighbours may touch: 0x1000 bytes at 0x1000 and a block at 0x2000 do
// not overlap. The sums must not wrap, which addRegion checks before calling.
bool overlaps(PhysAddr a, uint64_t aSize, PhysAddr b, uint64_t bSize) {
  return a < b + bSize && b < a + aSize;
}

}  // namespace

PhysicalMemory::~PhysicalMemory() {
  for (Region& region : regions_) {
    if (region.owned) host::release(region.data, region.size);
  }
}

void PhysicalMemory::addRegion(Region region) {
  if (region.size == 0 || region.base + region.size < region.base) {
    throw std::invalid_argument("memory region " + region.name + " has no valid extent");
  }
  for (const Region& other : regions_) {
    if (overlaps(region.base, region.size, other.base, other.size)) {
      throw std::invalid_argument("memory region " + region.name + " overlaps " + other.name);
    }
  }
  regions_.push_back(std::move(region));
}

void PhysicalMemory::addRam(const std::string& name, PhysAddr base, uint64_t size,
                            MemoryObserver* observer) {
  // On a 32-bit host the cast would cut a large size short and reserve too little.
  if (static_cast<size_t>(size) != size) {
    throw std::invalid_argument("memory region " + name + " does not fit this host");
  }
  uint8_t* data = host::reserveZeroed(static_cast<size_t>(size));
  try {
    addRegion(Region{name, base, size, data, observer, true});
  } catch (...) {
    // A refused region never enters regions_, so the destructor would not release its block.
    host::release(data, static_cast<size_t>(size));
    throw;
  }
}

void PhysicalMemory::addWindow(const std::string& name, PhysAddr base, uint64_t size, uint8_t* data,
                               MemoryObserver* observer) {
  // Not owned: the destructor leaves data alone, and the caller must keep it valid while the
  // region is in use.
  addRegion(Region{name, base, size, data, observer, false});
}

void PhysicalMemory::setAllocationPool(PhysAddr base, uint64_t size) {
  const Region* region = regionFor(base, size);
  // An observed region is refused, so pool memory is plain bytes that allocate can fill without an
  // observer being called.
  if (region == nullptr || region->observer != nullptr) {
    throw std::invalid_argument("the allocation pool must lie inside one RAM region");
  }
  poolBase_ = base;
  poolSize_ = size;
  freeBlocks_.clear();
  freeBlocks_[base] = size;
}

const Region* PhysicalMemory::regionFor(PhysAddr address, uint64_t size) const {
  // A range that wraps past the top of the address space matches nothing. One that crosses from
  // one region into an adjacent one also fails, as their host memory need not be contiguous.
  if (address + size < address) return nullptr;
  for (const Region& region : regions_) {
    if (address >= region.base && address + size <= region.base + region.size) return &region;
  }
  return nullptr;
}

uint8_t* PhysicalMemory::pointer(PhysAddr address, uint64_t size) {
  const Region* region = regionFor(address, size);
  if (region == nullptr) return nullptr;
  // The observer hears of the range once, here; later use of the returned pointer goes unreported.
  if (region->observer != nullptr) region->observer->onRead(address, size);
  return region->data + (address - region->base);
}

bool PhysicalMemory::read(PhysAddr address, void* out, uint64_t size) const {
  const Region* region = regionFor(address, size);
  if (region == nullptr) return false;
  if (region->observer != nullptr) region->observer->onRead(address, size);
  std::memcpy(out, region->data + (address - region->base), size);
  return true;
}

bool PhysicalMemory::write(PhysAddr address, const void* in, uint64_t size) {
  uint8_t* target = pointer(address, size);
  if (target == nullptr) return false;
  std::memcpy(target, in, size);
  return true;
}

uint8_t* PhysicalMemory::map(PhysAddr address, uint64_t size, uint64_t* handle) {
  if (size == 0) return nullptr;
  const Region* region = regionFor(address, size);
  if (region == nullptr) return nullptr;
  if (region->observer != nullptr) region->observer->onMap(address, size);
  uint8_t* linear = region->data + (address - region->base);
  // Mappings and allocations draw ids from the same counter, so a handle of one kind is not found
  // among the other.
  const uint64_t id = nextHandle_++;
  mappings_[id] = Mapping{address, size, linear};
  if (handle != nullptr) *handle = id;
  return linear;
}

bool PhysicalMemory::unmap(uint64_t handle, const uint8_t* linear) {
  auto it = mappings_.find(handle);
  if (it == mappings_.end() || it->second.linear != linear) return false;
  // Copied because erase destroys the entry, while the observer still needs its range afterwards.
  const Mapping mapping = it->second;
  mappings_.erase(it);
  const Region* region = regionFor(mapping.address, mapping.size);
  if (region != nullptr && region->observer != nullptr) {
    region->observer->onUnmap(mapping.address, mapping.size);
  }
  return true;
}

bool PhysicalMemory::access(const volatile void* linear, unsigned width, bool write,
                            uint32_t& value) {
  // By address: a pointer of one mapping is no pointer of another unless both show the bytes.
  const auto at = reinterpret_cast<uintptr_t>(linear);
  const auto holds = [&](const Mapping& m) {
    const auto start = reinterpret_cast<uintptr_t>(m.linear);
    // Compared by subtraction so that no end address can wrap. In a 0x1000-byte mapping, offset
    // 0xFFE leaves 2 bytes: width 2 fits, width 4 does not.
    return at >= start && at - start <= m.size && m.size - (at - start) >= width;
  };
  const Mapping* found = nullptr;
  // Tries the mapping that matched last before scanning them all. An id unmapped since then is
  // simply not found, and the scan runs.
  if (auto it = mappings_.find(lastAccessed_); it != mappings_.end() && holds(it->second)) {
    found = &it->second;
  } else {
    for (const auto& [id, mapping] : mappings_) {
      if (!holds(mapping)) continue;
      found = &mapping;
      lastAccessed_ = id;
      break;
    }
  }
  if (found == nullptr || width == 0 || width > 4) return false;
  const PhysAddr address = found->address + (at - reinterpret_cast<uintptr_t>(found->linear));
  const Region* region = regionFor(address, width);
  if (region == nullptr) return false;
  // The observer goes first: true means it has dealt with the access, including value for a read,
  // and the backing bytes are not touched.
  if (region->observer != nullptr && region->observer->access(address, width, write, value)) {
    return true;
  }
  uint8_t* bytes = region->data + (address - region->base);
  if (write) {
    // Little-endian whatever the host: 0x11223344 written with width 2 stores 44 33, and reading
    // those back gives 0x3344.
    for (unsigned i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  } else {
    value = 0;
    for (unsigned i = 0; i < width; ++i) value |= uint32_t{bytes[i]} << (8 * i);
  }
  return true;
}

PhysAddr PhysicalMemory::allocate(uint64_t size, uint64_t* handle) {
  if (size == 0 || poolSize_ == 0) return 0;
  const uint64_t rounded = (size + kPage - 1) & ~(kPage - 1);
  // First fit from the lowest address. The block's tail goes back as a smaller free block: taking
  // 0x2000 from 0x5000 at 0x10000 leaves 0x3000 at 0x12000.
  for (auto it = freeBlocks_.begin(); it != freeBlocks_.end(); ++it) {
    if (it->second < rounded) continue;
    const PhysAddr address = it->first;
    const uint64_t remaining = it->second - rounded;
    freeBlocks_.erase(it);
    if (remaining != 0) freeBlocks_[address + rounded] = remaining;
    std::memset(pointer(address, rounded), kAllocationFill, rounded);
    const uint64_t id = nextHandle_++;
    allocations_[id] = Allocation{address, rounded};
    if (handle != nullptr) *handle = id;
    return address;
  }
  // Zero means failure, as it does for an empty request or an unset pool.
  return 0;
}

bool PhysicalMemory::free(uint64_t handle) {
  auto it = allocations_.find(handle);
  if (it == allocations_.end()) return false;
  PhysAddr address = it->second.address;
  uint64_t size = it->second.size;
  allocations_.erase(it);
  // Joins the freed range with free neighbours on both sides, so no two free blocks touch. With
  // 0x1000 bytes free at 0x1000 and at 0x3000, freeing 0x1000 at 0x2000 leaves one block of 0x3000
  // at 0x1000.
  auto next = freeBlocks_.lower_bound(address);
  if (next != freeBlocks_.end() && address + size == next->first) {
    size += next->second;
    // erase returns the following entry, so the one before next is still the nearest free block
    // below address.
    next = freeBlocks_.erase(next);
  }
  if (next != freeBlocks_.begin()) {
    auto previous = std::prev(next);
    if (previous->first + previous->second == address) {
      address = previous->first;
      size += previous->second;
      freeBlocks_.erase(previous);
    }
  }
  freeBlocks_[address] = size;
  return true;
}

}  // namespace sim
