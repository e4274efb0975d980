// Physical memory and PCI configuration space. Every other driver operation sits in a file of its
// own, so that a library binds only the operations it uses: the update library never reads a
// port or an MSR, the plug-in never frees memory or reports flash progress.
#include "platform/primitives.h"

#include "platform/os.h"

namespace platform {

namespace {

// Splits an address into page and offset: 0x12345678 has offset 0x678 in the page at 0x12345000.
constexpr uint32_t kPageMask = kPageSize - 1;

template <class T>
uint32_t readPhysical(uint32_t address, T* out) {
  const uint32_t offset = address & kPageMask;
  // For a 32-bit access, offset 0xFFC still fits (0xFFC + 4 = 0x1000) and 0xFFD is refused.
  // Checking before the mapping leaves nothing to release on this path.
  if (offset + sizeof(T) > kPageSize) return EFI_INVALID_PARAMETER;
  tarmo::Handle handle = 0;
  uint8_t* page = MapPhysical(address & ~kPageMask, kPageSize, &handle);
  if (page == nullptr) return EFI_INVALID_PARAMETER;
  // A device register is read once, as one access of its width.
  *out = static_cast<T>(os::MappedLoad(page + offset, sizeof(T)));
  // Unmapping takes the page pointer as MapPhysical returned it, not the address inside the page
  // that was accessed.
  UnmapPhysical(handle, page);
  return EFI_SUCCESS;
}

// T alone sets the width of the store and the page-end check, so the public wrappers choose both
// through the type of their value argument.
template <class T>
uint32_t writePhysical(uint32_t address, T value) {
  const uint32_t offset = address & kPageMask;
  if (offset + sizeof(T) > kPageSize) return EFI_INVALID_PARAMETER;
  tarmo::Handle handle = 0;
  uint8_t* page = MapPhysical(address & ~kPageMask, kPageSize, &handle);
  if (page == nullptr) return EFI_INVALID_PARAMETER;
  os::MappedStore(page + offset, sizeof(T), value);
  UnmapPhysical(handle, page);
  return EFI_SUCCESS;
}

// The bus needs no check, because its whole 8-bit range stays within 32 bits: bus 255 starts at
// 0xEFF00000. Device 32 would shift to 0x100000, which is device 0 of the next bus.
constexpr bool validPci(uint8_t device, uint8_t function, uint16_t reg) {
  return device <= kPciMaxDevice && function <= kPciMaxFunction && reg <= kPciMaxRegister;
}

}  // namespace

tarmo::PhysAddr AllocatePhysical(uint32_t size, tarmo::Handle* handle) {
  return AllocatePhysMemory(size, handle);
}

// Null means the mapping failed; readPhysical, writePhysical and ScopedMapping all test for it,
// and then there is nothing to unmap.
uint8_t* MapPhysical(tarmo::PhysAddr address, uint32_t size, tarmo::Handle* handle) {
  return MapPhysToLin(address, size, handle);
}

void UnmapPhysical(tarmo::Handle handle, uint8_t* linear) {
  UnmapPhysicalMemory(handle, linear);
}

// Takes a pointer into a mapping the caller already holds open, unlike ReadPhysical8, which takes
// a physical address and maps for itself.
uint8_t MappedRead8(const uint8_t* at) {
  return static_cast<uint8_t>(os::MappedLoad(at, 1));
}

void MappedWrite8(uint8_t* at, uint8_t value) {
  os::MappedStore(at, 1, value);
}

// A single byte cannot cross a page end, so only a failed mapping makes this fail.
uint32_t ReadPhysical8(uint32_t address, uint8_t* out) {
  return readPhysical(address, out);
}
uint32_t ReadPhysical16(uint32_t address, uint16_t* out) {
  return readPhysical(address, out);
}
uint32_t ReadPhysical32(uint32_t address, uint32_t* out) {
  return readPhysical(address, out);
}
uint32_t WritePhysical8(uint32_t address, uint8_t value) {
  return writePhysical(address, value);
}
uint32_t WritePhysical16(uint32_t address, uint16_t value) {
  return writePhysical(address, value);
}
uint32_t WritePhysical32(uint32_t address, uint32_t value) {
  return writePhysical(address, value);
}

// Bus 0, device 31, function 3, register 0x40 becomes 0xE0000000 + 0xF8000 + 0x3000 + 0x40 =
// 0xE00FB040.
uint32_t PciRead8(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg, uint8_t* out) {
  if (!validPci(device, function, reg)) return EFI_INVALID_PARAMETER;
  return ReadPhysical8(EcamAddress(bus, device, function, reg), out);
}
// Register 0xFFF passes validPci, but ReadPhysical16 then refuses it: each function's space is
// exactly one page, and the second byte would lie in the next.
uint32_t PciRead16(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg, uint16_t* out) {
  if (!validPci(device, function, reg)) return EFI_INVALID_PARAMETER;
  return ReadPhysical16(EcamAddress(bus, device, function, reg), out);
}
uint32_t PciRead32(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg, uint32_t* out) {
  if (!validPci(device, function, reg)) return EFI_INVALID_PARAMETER;
  return ReadPhysical32(EcamAddress(bus, device, function, reg), out);
}
// Changing single bits takes a read and then a write, each with its own mapping; nothing here
// holds the register between the two.
uint32_t PciWrite8(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg, uint8_t value) {
  if (!validPci(device, function, reg)) return EFI_INVALID_PARAMETER;
  return WritePhysical8(EcamAddress(bus, device, function, reg), value);
}
uint32_t PciWrite16(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg, uint16_t value) {
  if (!validPci(device, function, reg)) return EFI_INVALID_PARAMETER;
  return WritePhysical16(EcamAddress(bus, device, function, reg), value);
}
uint32_t PciWrite32(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg, uint32_t value) {
  if (!validPci(device, function, reg)) return EFI_INVALID_PARAMETER;
  return WritePhysical32(EcamAddress(bus, device, function, reg), value);
}

}  // namespace platform
