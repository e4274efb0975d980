// What the real board's work costs on the virtual clock. The figures live here once; the board
// file's "timing" section changes them (docs/board-time.md gives their sources).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace sim {

// Where modeled time went. Everything else the clock moved by (Sleep, SMBus and SMU waits, SMN
// accesses) is "other".
enum class TimeKind : uint8_t { Erase, Program, Smi, Port, FlashRead, FirmwareHash, kCount };

inline constexpr std::array<std::string_view, static_cast<size_t>(TimeKind::kCount)> kTimeKindNames{
    "erase", "program", "smi", "port", "flash_read", "firmware_hash"};

inline constexpr uint32_t kSectorSize = 0x1000;
inline constexpr uint32_t kProgramPageSize = 0x100;

struct BoardTiming {
  uint64_t sectorEraseNs = 45'000'000;        // one 4 KiB sector erase
  uint64_t pageProgramNs = 850'000;           // one 256-byte page program
  uint64_t smiNs = 100'000;                   // SMM entry, handler dispatch and exit
  uint64_t portAccessNs = 1'000;              // one I/O port read or write
  uint64_t flashReadNsPerMiB = 20'000'000;    // the memory-mapped window, what its reader reads
  uint64_t firmwareHashNsPerMiB = 4'000'000;  // the firmware's digest of a capsule it verifies
  uint64_t smbusTransactionNs = 150'000;      // a controller's default byte-data transaction
  // A Sleep lasts whole ticks of the OS timer (about 15.6 ms on Windows by default); 1: exact.
  uint32_t sleepTickMs = 1;

  uint64_t sleepMs(uint32_t milliseconds) const {
    if (milliseconds == 0 || sleepTickMs <= 1) return milliseconds;
    return (uint64_t{milliseconds} + sleepTickMs - 1) / sleepTickMs * sleepTickMs;
  }

  // The firmware erases in 4 KiB sectors and programs in 256-byte pages; a span that starts or
  // ends inside a page still costs the whole page.
  uint64_t eraseNs(uint32_t length) const {
    return (uint64_t{length} + kSectorSize - 1) / kSectorSize * sectorEraseNs;
  }
  uint64_t programNs(uint32_t offset, uint32_t length) const {
    if (length == 0) return 0;
    const uint64_t first = offset / kProgramPageSize;
    const uint64_t last = (uint64_t{offset} + length - 1) / kProgramPageSize;
    return (last - first + 1) * pageProgramNs;
  }
  uint64_t flashReadNs(uint64_t bytes) const {
    return bytes * flashReadNsPerMiB / (uint64_t{1} << 20);
  }
  uint64_t firmwareHashNs(uint64_t bytes) const {
    return bytes * firmwareHashNsPerMiB / (uint64_t{1} << 20);
  }
};

// Modeled time charged so far, by kind.
struct TimeSplit {
  std::array<uint64_t, static_cast<size_t>(TimeKind::kCount)> ns{};
  uint64_t operator[](TimeKind kind) const { return ns[static_cast<size_t>(kind)]; }
  uint64_t charged() const {
    uint64_t sum = 0;
    for (uint64_t v : ns) sum += v;
    return sum;
  }
  TimeSplit since(const TimeSplit& before) const {
    TimeSplit out;
    for (size_t i = 0; i < ns.size(); ++i) out.ns[i] = ns[i] - before.ns[i];
    return out;
  }
};

// For people: "850.0 µs", "12.345 ms", "4.12 s", "8 min 03 s".
std::string durationText(uint64_t ns);

}  // namespace sim
