// The POST-code display on port 0x80 and the firmware's debug port 0xE0: every byte written is
// kept in order, so a run's progress can be read back.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/core/board.h"

namespace sim {

class PostCodes : public Component, public PortDevice {
 public:
  explicit PostCodes(Board& board);

  const std::vector<uint8_t>& postCodes() const { return post_; }    // port 0x80
  const std::vector<uint8_t>& debugCodes() const { return debug_; }  // port 0xE0

  uint32_t readPort(uint16_t port, unsigned size) override;
  void writePort(uint16_t port, uint32_t value, unsigned size) override;

 private:
  std::vector<uint8_t> post_;
  std::vector<uint8_t> debug_;
};

}  // namespace sim
