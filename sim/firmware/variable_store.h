// The firmware's UEFI variables: by vendor GUID and UTF-16 name, each with bytes and attributes.
// Non-volatile ones live in the flash's NVRAM region (sim/firmware/nvram_store.h), so whatever
// erases or rewrites NVRAM changes them as on the board; volatile ones, and all of them on a
// board without a flash, are held in memory.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/board.h"

namespace sim {

// A GUID in the UEFI in-memory layout (first three fields little-endian).
struct Guid {
  std::array<uint8_t, 16> bytes{};

  // "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"; nullopt when malformed.
  static std::optional<Guid> parse(const std::string& text);
  std::string text() const;
  auto operator<=>(const Guid&) const = default;
};

class SpiFlash;

struct Variable {
  std::vector<uint8_t> data;
  uint32_t attributes = 7;  // non-volatile, boot-service and run-time access
};

class VariableStore : public Component {
 public:
  using Key = std::pair<Guid, std::u16string>;

  explicit VariableStore(Board& board) : board_(board) {}

  // Valid until the store or the NVRAM region changes.
  const Variable* find(const Guid& guid, const std::u16string& name) const;
  // False when a non-volatile variable does not fit in NVRAM (nothing changed then), or when the
  // flash did not take the write (NVRAM then holds what the flash kept).
  bool set(const Guid& guid, const std::u16string& name, Variable variable);
  // False when there is no such variable, or when the flash did not take its deletion.
  bool erase(const Guid& guid, const std::u16string& name);
  // As set, for a board builder: laid into the flash as the factory does, no flash write counted.
  bool plant(const Guid& guid, const std::u16string& name, Variable variable);
  const std::map<Key, Variable>& all() const;

  void saveState(const std::string& dir) const override;
  void loadState(const std::string& dir) override;

  static std::u16string widen(const std::string& ascii);
  static std::string narrow(const std::u16string& name);

 private:
  SpiFlash* flash() const;
  bool store(const Guid& guid, const std::u16string& name, Variable variable, bool factory);
  enum class Written { Done, Absent, Failed };
  Written writeNonVolatile(const Key& key, const Variable* variable, bool factory);
  void refresh() const;

  Board& board_;
  std::map<Key, Variable> memory_;
  // What find() and all() hand out, and the NVRAM bytes it was read from.
  mutable std::map<Key, Variable> view_;
  mutable std::vector<uint8_t> seen_;
  mutable uint64_t seenChanges_ = 0;
  mutable bool stale_ = true;
};

inline constexpr uint32_t kNonVolatile = 0x1;

// Well-known vendor GUIDs of this board's variables.
inline constexpr const char* kSetupGuid = "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9";
inline constexpr const char* kOcmrGuid = "A3A3B874-7636-4182-BA1E-F52C584494E3";
inline constexpr const char* kCpuTempGuid = "4034591C-48EA-4CDC-864F-E7CB61CFD0F2";
inline constexpr const char* kMbSwVarGuid = "4AA487E8-599C-4445-A8B8-1BA1F0AAB43F";

}  // namespace sim
