// SMN register access through the host bridge's index/data pair, the SMU's message mailboxes and
// the CPU power services built on them (groups 0x03, 0x09 and 0x0B).
#pragma once

#include <array>
#include <cstdint>
#include <iterator>

#include "chips/cpu_identification.h"
#include "firmware/firmware_channel.h"

namespace quellan {

namespace smn_layout {
// Bus 0, device 0, function 0, configuration offsets 0xB8 and 0xBC through ECAM.
inline constexpr uint32_t kSmnIndex = 0xE00000B8;
inline constexpr uint32_t kSmnData = 0xE00000BC;
inline constexpr uint32_t kGlobalLockTries = 3000;
}  // namespace smn_layout

inline constexpr uint32_t kSmuMailboxPower = 0;
inline constexpr uint32_t kSmuMailboxHwMonitor = 1;
inline constexpr uint32_t kSmuMailboxEnd = 2;
inline constexpr uint32_t kSmuArgumentCount = 6;

using SmuArguments = std::array<uint32_t, kSmuArgumentCount>;

struct SmuCommandAddress {
  uint32_t kind;
  uint16_t cpuTypes;  // 0xFFFF on the end row
  uint32_t messageRegister;
  uint32_t SmuMessageCount;  // highest message number accepted
  uint32_t responseRegister;
  std::array<uint32_t, kSmuArgumentCount> argumentRegisters;
  uint8_t targetRatioPrepareMessage;
  uint8_t targetRatioMessage;
  uint8_t tdpMessage;
  uint8_t pptMessage;
  uint8_t overclockCapMessage;
};

inline constexpr std::array<uint32_t, kSmuArgumentCount> kSmuPowerArguments19h = {
    0x03B10998, 0x03B1099C, 0x03B109A0, 0x03B109A4, 0x03B109A8, 0x03B109AC};

inline constexpr SmuCommandAddress kSmuCommandAddress[] = {
    {kSmuMailboxPower, 0x0001, 0x03B10528, 0x68, 0x03B10578, kSmuPowerArguments19h, 0x57, 0x59,
     0x5F, 0x15, 0x5E},
    {kSmuMailboxPower,
     0x0012,
     0x03B10530,
     0x71,
     0x03B1057C,
     {0x03B109C4, 0x03B109C8, 0x03B109CC, 0x03B109D0, 0x03B109D4, 0x03B109D8},
     0x24,
     0x26,
     0x23,
     0x3E,
     0x2C},
    {kSmuMailboxPower, 0x000C, 0x03B10528, 0x68, 0x03B10578, kSmuPowerArguments19h, 0x57, 0x59,
     0x5F, 0x15, 0x5E},
    {kSmuMailboxHwMonitor,
     0x0012,
     0x03B10524,
     0xFF,
     0x03B10570,
     {0x03B10A40, 0x03B10A44, 0x03B10A48, 0x03B10A4C, 0x03B10A50, 0x03B10A54},
     0,
     0,
     0,
     0,
     0},
    {kSmuMailboxHwMonitor,
     0x000C,
     0x03B10A20,
     0xFF,
     0x03B10A80,
     {0x03B10A88, 0x03B10A8C, 0x03B10A90, 0x03B10A94, 0x03B10A98, 0x03B10A9C},
     0,
     0,
     0,
     0,
     0},
    {kSmuMailboxEnd, 0xFFFF, 0, 0, 0, {}, 0, 0, 0, 0, 0},
};

struct CpuInfrastructureGroup {
  uint16_t cpuTypes;  // 0xFFFF on the end row
  uint32_t tdp;       // watts
  uint32_t CpuDefaultMaxTDP;
  uint32_t ZorvPowerSavingTDP;  // 0: none
};

inline constexpr CpuInfrastructureGroup kCpuInfrastructureGroup[] = {
    {0x000E, 170, 230, 100}, {0x000E, 120, 162, 80},  {0x000E, 105, 142, 90},
    {0x000E, 95, 128, 0},    {0x000E, 65, 88, 60},    {0x000E, 45, 61, 0},
    {0x000E, 35, 42, 0},     {0x0010, 170, 200, 120}, {0x0010, 120, 162, 65},
    {0x0010, 65, 88, 60},    {0xFFFF, 0, 0, 0},
};

// The three refresh messages of the hardware-monitor mailbox and the table offsets of the two
// predefined readings, by processor.
struct SmuHwMonitorReading {
  uint16_t cpuTypes;
  std::array<uint8_t, 3> messages;
  uint32_t selector1Offset;
  uint32_t selector2Offset;
};

inline constexpr SmuHwMonitorReading kSmuHwMonitorReadings[] = {
    {0x0002, {0x04, 0x03, 0x03}, 188, 208},
    {0x000C, {0x65, 0x66, 0x66}, 424, 440},
    {0x0010, {0x04, 0x03, 0x03}, 196, 216},
};

// The index of the row for (kind, cpuType), or -1 at the end row. (Indices, not pointers, so
// that the checks below stay constant expressions under the sanitizers too.)
constexpr int SmuCommandAddressRow(uint32_t kind, CpuType cpuType) {
  for (int i = 0; i < static_cast<int>(std::size(kSmuCommandAddress)); ++i) {
    const SmuCommandAddress& row = kSmuCommandAddress[i];
    if (row.kind == kSmuMailboxEnd) return -1;
    if (row.kind == kind && (row.cpuTypes & cpuType) != 0) return i;
  }
  return -1;
}

// The row for (kind, cpuType), or null at the end row.
inline const SmuCommandAddress* FindSmuCommandAddress(uint32_t kind, CpuType cpuType) {
  const int row = SmuCommandAddressRow(kind, cpuType);
  return row < 0 ? nullptr : &kSmuCommandAddress[row];
}

namespace smu_checks {
constexpr bool EndRowLast() {
  const SmuCommandAddress& last = kSmuCommandAddress[std::size(kSmuCommandAddress) - 1];
  return last.kind == kSmuMailboxEnd && last.cpuTypes == 0xFFFF;
}
constexpr bool MessagesWithinCount() {
  for (const SmuCommandAddress& row : kSmuCommandAddress) {
    for (uint8_t message : {row.targetRatioPrepareMessage, row.targetRatioMessage, row.tdpMessage,
                            row.pptMessage, row.overclockCapMessage}) {
      if (message > row.SmuMessageCount) return false;
    }
  }
  return true;
}
constexpr bool HwMonitorReadingsHaveMailboxes() {
  for (const SmuHwMonitorReading& reading : kSmuHwMonitorReadings) {
    for (uint16_t bit = 1; bit != 0; bit = static_cast<uint16_t>(bit << 1)) {
      if ((reading.cpuTypes & bit) == 0) continue;
      const int row = SmuCommandAddressRow(kSmuMailboxHwMonitor, bit);
      if (row < 0) return false;
      for (uint8_t message : reading.messages) {
        if (message > kSmuCommandAddress[row].SmuMessageCount) return false;
      }
    }
  }
  return true;
}
constexpr bool InfrastructureEndRowLast() {
  return kCpuInfrastructureGroup[std::size(kCpuInfrastructureGroup) - 1].cpuTypes == 0xFFFF;
}
}  // namespace smu_checks
static_assert(smu_checks::EndRowLast(), "the mailbox table ends with its end row");
static_assert(std::size(kSmuCommandAddress) <= 6, "row selection looks at six rows at most");
static_assert(smu_checks::MessagesWithinCount(), "a service message the mailbox would refuse");
static_assert(smu_checks::HwMonitorReadingsHaveMailboxes(),
              "a hardware-monitor reading without its mailbox");
static_assert(smu_checks::InfrastructureEndRowLast());
static_assert(SmuCommandAddressRow(kSmuMailboxPower, kCpuType1Ah4x) == 1);
static_assert(SmuCommandAddressRow(kSmuMailboxHwMonitor, kCpuType1Ah4x) == 3);
static_assert(SmuCommandAddressRow(kSmuMailboxPower, kCpuType19h78) == 2);
static_assert(SmuCommandAddressRow(kSmuMailboxHwMonitor, kCpuType19h78) == 4);
static_assert(SmuCommandAddressRow(kSmuMailboxHwMonitor, kCpuType19h4x) == -1);

// How long a request waits for the SMU's response: a first run of reads without a pause (a
// working SMU answers within microseconds), then one read per millisecond of Sleep. A real SMU
// never needs 100 ms; past that the request has failed.
inline constexpr uint32_t kSmuResponseSpinReads = 1000;
inline constexpr uint32_t kSmuResponseWaitMs = 100;

// An SMU whose whole waits went unanswered for this long (two of them) is given up on: later
// requests send nothing and take one look at the response it left unanswered, failing at once
// while that still reads 0; an answer there, or kSmuRetryAfterMs after the last whole wait,
// lets whole requests through again.
inline constexpr uint32_t kSmuPatienceMs = 200;
inline constexpr uint32_t kSmuRetryAfterMs = 10000;

inline constexpr uint32_t kSmuResponseNone = 0;  // no row, refused message number, or no answer
inline constexpr uint32_t kSmuResponseOk = 0x01;

// lock non-zero: each index-plus-data pair inside the ACPI global lock; an access whose lock
// is not obtained is skipped (a read leaves value as it was) and answers false.
bool SmnRead(FirmwareChannel& firmware, uint32_t address, uint32_t* value, uint8_t lock);
bool SmnWrite(FirmwareChannel& firmware, uint32_t address, uint32_t value, uint8_t lock);

// Sends message with arguments and, once the SMU answers, overwrites arguments with what it left
// in the argument registers. The SMU's response word, kSmuResponseNone when nothing was sent, an
// access was skipped for want of the lock, or no answer came within the wait (then arguments
// stay as sent).
uint32_t ZorvNbioSmuServiceRequest(FirmwareChannel& firmware, uint32_t kind, CpuType cpuType,
                                   uint32_t message, SmuArguments& arguments, uint8_t lock);

// Watts; outputs untouched when the processor has no mailbox. False when it has one and the
// SMU did not answer the request OK: the outputs are then no figures of the processor.
bool ZorvGetCpuTDP(FirmwareChannel& firmware, CpuType cpuType, uint32_t* tdp, uint32_t* maxTdp,
                   uint32_t* powerSavingTdp);
// True when the SMU took the limit.
bool ZorvSetCpuPpt(FirmwareChannel& firmware, CpuType cpuType, uint16_t watts);
// False as for ZorvGetCpuTDP: *caps then holds only the bits the processor type gives.
bool ZorvGetOverclockCap(FirmwareChannel& firmware, CpuType cpuType, uint32_t* caps);
// ratio in hundredths; 0 and 0xFFFFFFFF send nothing.
// True when the SMU took the ratio (both requests answered OK); a caller must not record a ratio
// the cores never got. A prepare that is not answered OK sends no ratio.
bool SetCpuTargetRatio(FirmwareChannel& firmware, CpuType cpuType, uint32_t ratio);
// A reading of the SMU's table in memory, in thousandths; 0 for a processor without the table
// or a table above 4 GB.
int32_t AmdToolSmuHwMonitor(FirmwareChannel& firmware, uint8_t selector, CpuType cpuType,
                            uint32_t tableAddressHigh, uint32_t tableAddressLow, uint32_t offset,
                            uint8_t lock);
// The same reading into *figure, and whether it is the SMU's: every table request answered OK,
// a table announced below 4 GB and its word read.
bool SmuHwMonitorFigure(FirmwareChannel& firmware, uint8_t selector, CpuType cpuType,
                        uint32_t tableAddressHigh, uint32_t tableAddressLow, uint32_t offset,
                        uint8_t lock, int32_t* figure);

}  // namespace quellan
