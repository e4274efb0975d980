// The objects of a group's links, built over the installed board as process attach builds them
// (in link order, each in its slot, so later links find earlier ones), without registering them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "item/chain.h"
#include "item/services.h"

namespace testing_support {

class ChainItems {
 public:
  ChainItems(quellan::PluginServices& services, std::span<const quellan::Link> links);
  // The object of that id; fails the test when no link built it.
  quellan::Item& operator[](quellan::ItemId id) const;
  quellan::ItemDescriptor describe(quellan::ItemId id) const;
  // get and set through the dispatchers.
  quellan::ItemStatus get(quellan::ItemId id, uint8_t* buffer = nullptr,
                          uint32_t bufferSize = 0) const;
  quellan::ItemStatus set(quellan::ItemId id, uint32_t value, uint8_t* buffer = nullptr,
                          uint32_t bufferSize = 0, uint32_t mode = quellan::MODE_STORE) const;

 private:
  quellan::PluginServices& services_;
  std::vector<std::unique_ptr<uint64_t[]>> blocks_;
};

// Values as a payload buffer: 32-bit little-endian words.
std::vector<uint8_t> Payload(std::initializer_list<uint32_t> values);

}  // namespace testing_support
