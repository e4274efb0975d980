// The processor's SMN (system management network) register space behind the host bridge's
// index/data pair at configuration offsets 0xB8/0xBC of bus 0, device 0, function 0. Devices
// claim SMN addresses; an address nobody claims reads 0 and drops writes. Every access through
// the data register takes a microsecond of virtual time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "sim/core/board.h"

namespace sim {

class Smn : public Component {
 public:
  static constexpr uint32_t kIndexRegister = 0xB8;
  static constexpr uint32_t kDataRegister = 0xBC;
  static constexpr uint64_t kAccessNs = 1000;

  struct Target {
    std::function<uint32_t()> read;
    std::function<void(uint32_t)> write;
  };

  // Hooks the pair on the board's PCI configuration space (which must exist).
  explicit Smn(Board& board);

  void claim(uint32_t address, Target target);
  uint32_t read(uint32_t address);
  void write(uint32_t address, uint32_t value);
  uint32_t index() const { return index_; }

 private:
  Board& board_;
  uint32_t index_ = 0;
  std::map<uint32_t, Target> targets_;
};

}  // namespace sim
