/*
 * Constructs a group's items in the service slots and gives tests shorthand to describe, get and
 * set them by id. The storage blocks belong to ChainItems, while lookup goes through the services,
 * so it must outlive any use of its items there.
 */
#include "tests/support/chain_items.h"

#include <gtest/gtest.h>

#include <cstring>

namespace testing_support {

ChainItems::ChainItems(quellan::PluginServices& services, std::span<const quellan::Link> links)
    : services_(services) {
  // Starts at the first empty slot, leaving objects already registered there in place.
  size_t slot = 0;
  while (slot < services.slots.size() && services.slots[slot] != nullptr) ++slot;
  for (const quellan::Link& link : links) {
    // Whole 64-bit words keep the block 8-byte aligned, and the extra one covers the remainder:
    // size 20 gives 3 words, 24 bytes.
    blocks_.push_back(std::make_unique<uint64_t[]>(link.size / 8 + 1));
    quellan::ItemDescriptor descriptor = link.descriptor;
    services.slots.at(slot++) = link.construct(blocks_.back().get(), &descriptor, services);
  }
}

quellan::Item& ChainItems::operator[](quellan::ItemId id) const {
  quellan::Item* item = services_.findItem(id);
  if (item == nullptr) {
    ADD_FAILURE() << "no object of " << std::hex << id;
    // ADD_FAILURE does not stop the test, and there is no object to return a reference to.
    throw std::logic_error("missing item");
  }
  return *item;
}

quellan::ItemDescriptor ChainItems::describe(quellan::ItemId id) const {
  quellan::ItemDescriptor d{};
  (*this)[id].describe(&d);
  return d;
}

quellan::ItemStatus ChainItems::get(quellan::ItemId id, uint8_t* buffer,
                                    uint32_t bufferSize) const {
  quellan::ItemStatus status{};
  // A recognisable start value: a get that leaves value alone still shows 0xC0FFEE.
  status.value = 0xC0FFEE;
  status.buffer = buffer;
  status.bufferSize = bufferSize;
  quellan::DispatchGet(&(*this)[id], &status);
  return status;
}

quellan::ItemStatus ChainItems::set(quellan::ItemId id, uint32_t value, uint8_t* buffer,
                                    uint32_t bufferSize, uint32_t mode) const {
  quellan::ItemStatus status{};
  status.value = value;
  status.mode = mode;
  status.buffer = buffer;
  status.bufferSize = bufferSize;
  quellan::DispatchSet(&(*this)[id], &status);
  return status;
}

std::vector<uint8_t> Payload(std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> bytes(values.size() * 4);
  size_t at = 0;
  for (uint32_t v : values) {
    // Copies in host byte order, so on a little-endian host {1, 0x203} becomes 01 00 00 00 03 02
    // 00 00.
    std::memcpy(&bytes[at], &v, 4);
    at += 4;
  }
  return bytes;
}

}  // namespace testing_support
