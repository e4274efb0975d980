// The firmware's UEFI variables: by vendor GUID and UTF-16 name, each with bytes and attributes.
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

struct Variable {
  std::vector<uint8_t> data;
  uint32_t attributes = 7;  // non-volatile, boot-service and run-time access
};

class VariableStore : public Component {
 public:
  using Key = std::pair<Guid, std::u16string>;

  explicit VariableStore(Board& board) : board_(board) {}

  const Variable* find(const Guid& guid, const std::u16string& name) const;
  // A caller that changes the variable through this tells the board (Board::noteStateChange).
  Variable* find(const Guid& guid, const std::u16string& name);
  void set(const Guid& guid, const std::u16string& name, Variable variable);
  bool erase(const Guid& guid, const std::u16string& name);
  const std::map<Key, Variable>& all() const { return variables_; }

  void saveState(const std::string& dir) const override;
  void loadState(const std::string& dir) override;

  static std::u16string widen(const std::string& ascii);
  static std::string narrow(const std::u16string& name);

 private:
  Board& board_;
  std::map<Key, Variable> variables_;
};

// Well-known vendor GUIDs of this board's variables.
inline constexpr const char* kSetupGuid = "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9";
inline constexpr const char* kOcmrGuid = "A3A3B874-7636-4182-BA1E-F52C584494E3";
inline constexpr const char* kCpuTempGuid = "4034591C-48EA-4CDC-864F-E7CB61CFD0F2";
inline constexpr const char* kMbSwVarGuid = "4AA487E8-599C-4445-A8B8-1BA1F0AAB43F";

}  // namespace sim
