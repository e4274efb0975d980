/*
 * Answers the token request in one pass: it locates the mailbox through the ACPI tables, checks
 * the caller's context buffer, then compares the token in memory with the accepted one and
 * overwrites the verdict word. A disabled mailbox or a missing name ends the request without
 * touching either counter.
 */
#include "sim/firmware/token_mailbox.h"

#include "sim/firmware/acpi_tables.h"
#include "sim/firmware/smi_handlers.h"

namespace sim {

void TokenMailbox::handle(Board& board) {
  if (!enabled_) return;
  AcpiTables* acpi = board.find<AcpiTables>();
  const std::optional<uint32_t> base = acpi == nullptr ? std::nullopt : acpi->dsdtName("QTKZ");
  if (!base) return;
  const PhysAddr context = board.smiRegisters().word[4];
  std::array<uint8_t, kContextSize> request{};
  if (context == 0 || !board.memory().read(context, request.data(), request.size()) ||
      (uint32_t{request[0]} | uint32_t{request[1]} << 8 | uint32_t{request[2]} << 16 |
       uint32_t{request[3]} << 24) != kRequestWord) {
    ++ignored_;
    return;
  }
  uint16_t length = 0;
  Token token{};
  if (!board.memory().read(*base + 4, &length, sizeof length) ||
      !board.memory().read(*base + 6, token.data(), token.size())) {
    ++ignored_;
    return;
  }
  // Refused tokens count here too, and the length and token are recorded before the comparison.
  ++validations_;
  lastLength_ = length;
  lastToken_ = token;
  const uint32_t verdict = length == kTokenSize && token == accepted_ ? 0 : 1;
  board.memory().writeValue<uint32_t>(*base, verdict);
}

namespace smi {

void tokenMailbox(Board& board) {
  if (TokenMailbox* mailbox = board.find<TokenMailbox>()) mailbox->handle(board);
}

}  // namespace smi

}  // namespace sim
