// One builder per top-level key of a board file, run in the order of the table in
// board_file.cpp. Each reads its section through the reader, which reports unknown keys.
#pragma once

#include "sim/boards/json_reader.h"
#include "sim/core/board.h"
#include "sim/firmware/variable_store.h"

namespace sim {

// The cost model on the virtual clock (timing_section.cpp); first, so later sections see it.
void buildTiming(Board& board, JsonReader& section);
void buildMemory(Board& board, JsonReader& section);
void buildCpus(Board& board, JsonReader& section);
void buildFaults(Board& board, JsonReader& section);
void buildPlant(Board& board, JsonReader& section);
void buildCmos(Board& board, JsonReader& section);
void buildVariables(Board& board, JsonReader& section);
// One entry of "variables", the key being its name unless it says otherwise.
struct BoardVariable {
  Guid guid;
  std::u16string name;
  Variable variable;
};
BoardVariable readVariable(JsonReader& entry, const std::string& key);
// ACPI tables, FCH ACPI MMIO, PM1 and the Global Lock, the request and token mailboxes, PCI
// (platform_sections.cpp).
void buildAcpi(Board& board, JsonReader& section);
void buildFch(Board& board, JsonReader& section);
void buildGlobalLock(Board& board, JsonReader& section);
void buildRequestMailbox(Board& board, JsonReader& section);
void buildTokenMailbox(Board& board, JsonReader& section);
void buildPci(Board& board, JsonReader& section);
// The SMBus segments of the FCH's host controller ports 0 and 1 with their devices
// (smbus_sections.cpp).
void buildSmbus(Board& board, JsonReader& section);
// The Super I/O with its hardware monitor, the level-sense block and the thermal model
// (super_io_sections.cpp).
void buildSuperIo(Board& board, JsonReader& section);
// The flash, its controller and the firmware services the update library calls
// (update_sections.cpp).
void buildFlash(Board& board, JsonReader& section);
void buildSecureFlash(Board& board, JsonReader& section);
void buildVariableService(Board& board, JsonReader& section);
// The processor's SMN space with the SMU's mailboxes, and the FCH clock generator with the
// core clock's start figures (cpu_sections.cpp).
void buildSmu(Board& board, JsonReader& section);
void buildCpuClock(Board& board, JsonReader& section);
// A duration key in the given unit (ns per unit), refused when negative or above maxNs.
uint64_t durationNs(JsonReader& section, const std::string& key, uint64_t unitNs, uint64_t maxNs,
                    uint64_t fallbackNs);
// A byte transaction slower than this is no bus any more.
inline constexpr uint64_t kMaxSmbusTransactionNs = 60 * Board::kNsPerMs * 1000;
// Physical address of the firmware's service record "QFLZ" or "QMRZ".
PhysAddr serviceRecordAddress(Board& board, const std::string& name);

}  // namespace sim
