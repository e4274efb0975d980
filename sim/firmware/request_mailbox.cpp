/*
 * Serves one variable read or write per call from the mailbox whose address the DSDT gives.
 * handle() copies the whole request out first and works from that copy, looks the variable up in
 * the VariableStore, and then either answers a read in the mailbox's data word or hands a changed
 * copy to the store. The request count and the saved requests are updated before the checks, so
 * they also cover requests that end up refused.
 */
#include "sim/firmware/request_mailbox.h"

#include <cstring>

#include "sim/firmware/acpi_tables.h"
#include "sim/firmware/smi_handlers.h"
#include "sim/firmware/variable_store.h"

namespace sim {

namespace {

constexpr size_t kNameOffset = 32;
// (272 - 32) / 2 = 120 units, one of which has to be the terminator.
constexpr size_t kNameUnits = (RequestMailbox::kRequestSize - kNameOffset) / 2;

uint32_t get32(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value |= uint32_t{bytes[at + i]} << (8 * i);
  return value;
}

// The name up to its terminator, which must come within the field; nullopt if it does not or
// anything but zeros follows it.
std::optional<std::u16string> requestName(const std::vector<uint8_t>& request) {
  std::u16string name;
  size_t i = 0;
  for (; i < kNameUnits; ++i) {
    const auto unit =
        static_cast<char16_t>(request[kNameOffset + 2 * i] | request[kNameOffset + 2 * i + 1] << 8);
    if (unit == 0) break;
    name += unit;
  }
  if (i == kNameUnits || name.empty()) return std::nullopt;
  for (size_t k = kNameOffset + 2 * i; k < request.size(); ++k) {
    if (request[k] != 0) return std::nullopt;
  }
  return name;
}

}  // namespace

void RequestMailbox::handle(Board& board) {
  if (!enabled_) return;
  AcpiTables* acpi = board.find<AcpiTables>();
  if (acpi == nullptr) return;
  const std::optional<uint32_t> base = acpi->dsdtName("RAMB");
  if (!base) return;
  std::vector<uint8_t> request(kRequestSize);
  // Until this read succeeds nothing is counted, and lastOutcome_ keeps its earlier value.
  if (!board.memory().read(*base, request.data(), request.size())) return;
  ++requests_;
  lastRequest_ = request;

  const uint32_t offset = get32(request, 0);
  const uint32_t width = get32(request, 4);
  const uint32_t data = get32(request, 8);
  const uint32_t command = get32(request, 12);
  // Kept before the name and range are checked, so a refused write can be inspected as well.
  if (command == kWriteField) lastWriteRequest_ = request;
  if (command != kReadField && command != kWriteField) {
    lastOutcome_ = Outcome::Ignored;
    return;
  }
  Guid guid;
  std::memcpy(guid.bytes.data(), &request[16], 16);
  const std::optional<std::u16string> name = requestName(request);
  VariableStore* store = board.find<VariableStore>();
  const Variable* variable = name && store != nullptr ? store->find(guid, *name) : nullptr;
  // The sum is taken in 64 bits: offset 0xFFFFFFFF with width 4 would wrap to 3 in 32 bits and
  // could seem to fit.
  const bool fits = variable != nullptr && (width == 1 || width == 2 || width == 4) &&
                    uint64_t{offset} + width <= variable->data.size();

  if (command == kReadField) {
    uint32_t value = 0;
    // variable may be null here; testing fits before each step keeps it from being dereferenced
    // and leaves value at 0.
    for (uint32_t i = 0; fits && i < width; ++i) {
      value |= uint32_t{variable->data[offset + i]} << (8 * i);
    }
    board.memory().writeValue<uint32_t>(*base + 8, value);
    lastOutcome_ = fits ? Outcome::Read : Outcome::Refused;
    return;
  }
  if (!fits) {
    lastOutcome_ = Outcome::Refused;
    return;
  }
  // The bytes are changed in a copy, so the store's own variable is not half modified before set()
  // decides.
  Variable changed = *variable;
  for (uint32_t i = 0; i < width; ++i) {
    // Low byte first: data 0x1234 with width 2 stores 0x34, then 0x12.
    changed.data[offset + i] = static_cast<uint8_t>(data >> (8 * i));
  }
  lastOutcome_ = store->set(guid, *name, std::move(changed)) ? Outcome::Written : Outcome::Refused;
}

namespace smi {

void requestMailbox(Board& board) {
  if (RequestMailbox* mailbox = board.find<RequestMailbox>()) mailbox->handle(board);
}

}  // namespace smi

}  // namespace sim
