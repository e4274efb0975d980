// The whole plug-in's chains walked over a fresh simulated board as process attach walks them,
// with the entry points it registers kept: tests call items as the host does.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "item/chain.h"
#include "tests/support/platform_fixture.h"

namespace testing_support {

class PluginItems {
 public:
  // The built-in board with the OCMR settings variable (all zeros) and the overrides over it.
  explicit PluginItems(const nlohmann::json& overrides = nlohmann::json::object());
  ~PluginItems();
  PluginItems(const PluginItems&) = delete;
  PluginItems& operator=(const PluginItems&) = delete;

  sim::Board& board() { return *board_; }
  PlatformBoard& platform() { return board_; }
  quellan::PluginServices& services() { return state_->services; }

  // Registered ids in the order of the Register calls.
  std::vector<quellan::ItemId> registered() const;
  quellan::ItemDescriptor describe(quellan::ItemId id) const;
  // Through the item's registered get and set entries; fails the test for an unregistered id.
  quellan::ItemStatus get(quellan::ItemId id, uint8_t* buffer = nullptr,
                          uint32_t bufferSize = 0) const;
  quellan::ItemStatus set(quellan::ItemId id, uint32_t value, uint32_t mode,
                          uint8_t* buffer = nullptr, uint32_t bufferSize = 0) const;

  // A byte or little-endian word of the OCMR settings variable, and the same of "AutoDetectData".
  uint32_t ocmr(uint32_t offset, uint32_t width = 1);
  uint32_t autoDetect(uint32_t offset, uint32_t width = 1);

 private:
  struct Entries {
    quellan::DescribeEntry describe;
    quellan::GetEntry get;
    quellan::SetEntry set;
  };
  const Entries& entries(quellan::ItemId id) const;

  PlatformBoard board_;
  std::unique_ptr<quellan::PluginState> state_;
  std::vector<Entries> registered_;
};

// Exactly size bytes (at least 1 allocated): tokenLength 260, the token, the payload values from
// offset 264, the rest 0xA5.
std::unique_ptr<uint8_t[]> TokenBuffer(uint32_t size, const std::vector<uint32_t>& payload,
                                       const std::string& token);
inline constexpr const char* kBoardToken = "TALON Z770Q-B NETX API TOKEN";

}  // namespace testing_support
