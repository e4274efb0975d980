// The token mailbox at the DSDT value "QTKZ": verdict word at 0, 16-bit token length at 4, the
// 260-byte token at 6. Served on SMI 0x99 at port 0xB2 with the context buffer's physical
// address in the fifth register word; the buffer's first word must be the request code
// (0x99 << 8 | 0x99). The verdict is 0 when the mailbox holds the accepted token with length
// 260, 1 otherwise. A request whose context buffer is missing or wrong gets no answer at all.
#pragma once

#include <array>
#include <cstdint>

#include "sim/core/board.h"

namespace sim {

class TokenMailbox : public Component {
 public:
  static constexpr uint32_t kTokenSize = 260;
  static constexpr uint32_t kRequestWord = 0x9999;
  static constexpr uint32_t kContextSize = 48;
  using Token = std::array<uint8_t, kTokenSize>;

  TokenMailbox(bool enabled, const Token& accepted) : enabled_(enabled), accepted_(accepted) {}

  void handle(Board& board);

  const Token& acceptedToken() const { return accepted_; }
  uint64_t validations() const { return validations_; }  // answered requests
  uint64_t ignored() const { return ignored_; }          // requests without a valid context
  uint16_t lastLength() const { return lastLength_; }
  const Token& lastToken() const { return lastToken_; }

 private:
  bool enabled_;
  Token accepted_;
  uint64_t validations_ = 0;
  uint64_t ignored_ = 0;
  uint16_t lastLength_ = 0;
  Token lastToken_{};
};

}  // namespace sim
