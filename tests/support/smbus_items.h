// Items of the SMBus-backed groups built by their own links over a fresh simulated board, with
// stand-ins for the auxiliary objects of the clock part that they read.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "item/chain.h"
#include "sim/core/smbus.h"
#include "sim/devices/fch_smbus.h"
#include "tests/support/platform_fixture.h"

namespace testing_support {

// Board-file fragment: the built-in board's SMBus devices, with changes merged over it.
nlohmann::json SmbusDevice(int port, const std::string& name, const nlohmann::json& device);
// The OCMR settings variable, all zeros but the bytes given ("offset": byte).
nlohmann::json OcmrVariable(const nlohmann::json& set = nlohmann::json::object());
// A processor of that CPUID 0x80000001 signature.
nlohmann::json Processor(uint32_t signature);
// Parts merged key by key, later ones over earlier ones; nulls are kept.
nlohmann::json Merged(std::initializer_list<nlohmann::json> parts);

// Stand-ins for the clock part's auxiliary objects: 0x0300FF37 (the "AutoDetectData" word whose
// bit 0x4 hides the CPU rails) and 0x03FF0020 (the memory voltage range, 2 = high).
template <uint32_t AutoDetect = 0, uint32_t VoltageRange = 0>
inline constexpr std::array<quellan::Link, 2> kAuxiliaries = {
    quellan::Auxiliary<quellan::ConstantItem, AutoDetect>(0x0300FF37),
    quellan::Auxiliary<quellan::ConstantItem, VoltageRange>(0x03FF0020)};

class SmbusItems {
 public:
  SmbusItems(const nlohmann::json& overrides, std::span<const quellan::Link> links,
             std::span<const quellan::Link> auxiliaries = kAuxiliaries<>);
  ~SmbusItems();

  sim::Board& board() { return *board_; }
  quellan::Item& item(quellan::ItemId id);
  quellan::ItemDescriptor describe(quellan::ItemId id);
  quellan::ItemStatus get(quellan::ItemId id);
  quellan::ItemStatus set(quellan::ItemId id, uint32_t value, uint32_t mode);

  sim::SmbusRegisterTarget& device(const std::string& name);
  sim::FchSmbusController& controller(int port);
  // The OCMR variable's byte at offset.
  uint8_t ocmrByte(uint32_t offset);

 private:
  PlatformBoard board_;
  std::unique_ptr<quellan::PluginState> state_;
  std::vector<quellan::Link> links_;
  quellan::GroupChain chain_[1];
};

}  // namespace testing_support
