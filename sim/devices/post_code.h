// The POST-code display on port 0x80 and the firmware's debug port 0xE0: every byte written is
// kept in order, so a run's progress can be read back. Each port is a register bank of one
// register.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/core/registers.h"

namespace sim {

class PostCodes : public RegisterDevice {
 public:
  explicit PostCodes(Board& board);

  const std::vector<uint8_t>& postCodes() const { return post_; }    // port 0x80
  const std::vector<uint8_t>& debugCodes() const { return debug_; }  // port 0xE0

  // A run's record, not state kept between runs.
  void saveState(const std::string&) const override {}
  void loadState(const std::string&) override {}

 private:
  std::vector<uint8_t> post_;
  std::vector<uint8_t> debug_;
};

}  // namespace sim
