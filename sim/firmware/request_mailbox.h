// The variable request mailbox: a 272-byte request at the DSDT value "RAMB", served when 0x90 is
// written to the FADT's SMI_CMD port.
//
//   0 offset   4 width (1, 2, 4)   8 data   12 command (0x80000006 read, 0x80000007 write)
//   16 vendor GUID   32 UTF-16 name, at most 119 characters, zero after it
//
// A read puts the field's little-endian value in the data word. A field that does not lie
// wholly inside the variable, an unknown variable, a bad width or a malformed name answer 0 to
// a read and refuse a write, leaving the variable as it was. A write the flash does not take is
// refused too (the store keeps what the flash holds). An unknown command is ignored and the
// mailbox left untouched.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/core/board.h"

namespace sim {

class RequestMailbox : public Component {
 public:
  static constexpr uint32_t kRequestSize = 272;
  static constexpr uint32_t kReadField = 0x80000006;
  static constexpr uint32_t kWriteField = 0x80000007;

  enum class Outcome { None, Read, Written, Refused, Ignored };

  explicit RequestMailbox(bool enabled) : enabled_(enabled) {}

  void handle(Board& board);

  uint64_t requests() const { return requests_; }
  // The request as the firmware found it, before it answered.
  const std::vector<uint8_t>& lastRequest() const { return lastRequest_; }
  // The same, of the last write request.
  const std::vector<uint8_t>& lastWriteRequest() const { return lastWriteRequest_; }
  Outcome lastOutcome() const { return lastOutcome_; }

 private:
  bool enabled_;
  uint64_t requests_ = 0;
  std::vector<uint8_t> lastRequest_;
  std::vector<uint8_t> lastWriteRequest_;
  Outcome lastOutcome_ = Outcome::None;
};

}  // namespace sim
