/*
 * Reads simulated physical memory for tests, builds a board override that drops one DSDT name, and
 * reports mappings left open.
 */
#include "tests/support/platform_fixture.h"

namespace testing_support {

PlatformBoard::PlatformBoard(const nlohmann::json& overrides) : ScopedBoard(overrides) {}

std::vector<uint8_t> PlatformBoard::bytes(uint64_t address, size_t size) {
  std::vector<uint8_t> out(size);
  // A failed read marks the test as failed but does not stop it; the caller still gets a vector of
  // the requested size.
  EXPECT_TRUE(board().memory().read(address, out.data(), size)) << "no memory at " << address;
  return out;
}

nlohmann::json WithoutDsdtName(const std::string& name) {
  return {{"acpi", {{"dsdt", {{"names", {{name, nullptr}}}}}}}};
}

void ExpectOnlyContextBufferMapped(sim::Board& board) {
  size_t kept = 0;
  for (const auto& [handle, mapping] : board.memory().openMappings()) {
    const bool context =
        mapping.size == quellan::firmware_layout::kContextBufferSize &&
        board.memory().openAllocations().size() == 1 &&
        board.memory().openAllocations().begin()->second.address == mapping.address;
    // The counter moves only for a matching mapping, so a second mapping of the same buffer is
    // reported.
    if (context && kept++ == 0) continue;
    ADD_FAILURE() << "mapping " << handle << " of 0x" << std::hex << mapping.address << " (0x"
                  << mapping.size << " bytes) left open";
  }
}

}  // namespace testing_support
