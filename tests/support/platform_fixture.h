// Scenarios over the platform layer and the firmware channel: a fresh board and a fresh
// firmware channel for the plug-in, plus the simulated firmware pieces they reach.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "firmware/firmware_channel.h"
#include "item/services.h"
#include "sim/devices/fch_mmio.h"
#include "sim/devices/pm1.h"
#include "sim/firmware/acpi_tables.h"
#include "sim/firmware/global_lock.h"
#include "sim/firmware/request_mailbox.h"
#include "sim/firmware/token_mailbox.h"
#include "sim/firmware/variable_store.h"
#include "tests/support/board_fixture.h"

namespace testing_support {

// The built-in board with overrides merged over it, installed, and fresh plug-in services for
// the items a test builds (their firmware channel with empty ACPI caches, empty slots).
class PlatformBoard : public ScopedBoard {
 public:
  explicit PlatformBoard(const nlohmann::json& overrides = nlohmann::json::object());

  quellan::PluginServices services;

  sim::AcpiTables& acpi() { return board().get<sim::AcpiTables>(); }
  sim::VariableStore& variables() { return board().get<sim::VariableStore>(); }
  // Bytes of physical memory as the board holds them.
  std::vector<uint8_t> bytes(uint64_t address, size_t size);
};

// Board-file fragment: the DSDT names with name left out (null removes a key when merged).
nlohmann::json WithoutDsdtName(const std::string& name);

// Like ExpectNoOpenMappings, but the one mapping allowed to stay: the SMI context buffer,
// which the plug-in keeps for the process.
void ExpectOnlyContextBufferMapped(sim::Board& board);

}  // namespace testing_support
