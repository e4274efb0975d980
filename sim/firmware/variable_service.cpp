/*
 * Serves variable get and set requests in place: the handler checks the command word, resolves the
 * descriptor and the name, and passes both to the get or set path, which works on the variable
 * store. Those paths write results into the caller's descriptor and return an error code. The
 * handler alone writes the outcome into the request.
 */
#include "sim/firmware/variable_service.h"

#include <cstring>

#include "sim/firmware/flash_service.h"
#include "sim/firmware/smi_handlers.h"

namespace sim {

namespace {

uint32_t u32At(const uint8_t* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}
void putU32(uint8_t* p, uint32_t v) {
  std::memcpy(p, &v, 4);
}

constexpr uint32_t kNameAddress = 16;
constexpr uint32_t kAttributes = 20;
constexpr uint32_t kDataSize = 24;
constexpr uint32_t kDataAddress = 28;

}  // namespace

VariableService::VariableService(Board& board, VariableStore& store)
    : board_(board), store_(store) {}

void VariableService::handle() {
  if (!present) return;
  uint8_t* request = requestMemory(board_, board_.smiRegisters().word[4], kRequestSize);
  // Without a readable request there is nowhere to put an error, so the caller gets no answer.
  if (request == nullptr) return;
  const uint32_t command = u32At(request);
  if ((command & 0xFF) != kCommand) return;  // not a variable request
  const uint8_t function = static_cast<uint8_t>(command >> 8);

  // This stays the answer when the descriptor is unreachable or the name is empty, unreadable or
  // unterminated.
  uint8_t error = variable_error::kInvalidParameter;
  uint8_t* descriptor = requestMemory(board_, u32At(request + 4), kDescriptorSize);
  if (function != kGet && function != kSet) {
    error = variable_error::kUnsupported;
  } else if (descriptor != nullptr) {
    Guid guid;
    std::memcpy(guid.bytes.data(), descriptor, 16);
    // The name must end within the name buffer and hold at least one character.
    const PhysAddr nameAddress = u32At(descriptor + kNameAddress);
    std::u16string name;
    bool terminated = false;
    // Reads one UTF-16 unit at a time, so a short name need not have the whole buffer behind it in
    // memory. The limit is 256 units, so at most 255 characters and the terminator.
    for (uint32_t i = 0; i < kNameBufferSize / 2; ++i) {
      const uint8_t* unit = requestMemory(board_, nameAddress + 2 * i, 2);
      if (unit == nullptr) break;
      const char16_t c = static_cast<char16_t>(unit[0] | (unit[1] << 8));
      if (c == 0) {
        terminated = true;
        break;
      }
      name += c;
    }
    if (terminated && !name.empty()) {
      error = function == kGet ? get(descriptor, name, guid) : set(descriptor, name, guid);
    }
  }
  // Not found, 0x8E, gives 0x8E00. The cleared low byte means the caller must write the command
  // word again before reusing the request.
  putU32(request, uint32_t{error} << 8);
  putU32(request + 24, error == variable_error::kNone ? 0 : 1);
}

uint8_t VariableService::get(uint8_t* descriptor, const std::u16string& name, const Guid& guid) {
  const Variable* variable = store_.find(guid, name);
  if (variable == nullptr) return variable_error::kNotFound;
  const uint32_t room = u32At(descriptor + kDataSize);
  const auto size = static_cast<uint32_t>(variable->data.size());
  if (room > kMaxDataSize) return variable_error::kInvalidParameter;
  // For 10 bytes of room and a 16-byte variable, the descriptor's size becomes 16, while the data
  // buffer and the attributes stay untouched.
  if (room < size) {
    putU32(descriptor + kDataSize, size);  // what the caller needs
    return variable_error::kBufferTooSmall;
  }
  // An empty variable needs no data buffer, so its address is not checked.
  if (size != 0) {
    uint8_t* data = requestMemory(board_, u32At(descriptor + kDataAddress), size);
    if (data == nullptr) return variable_error::kInvalidParameter;
    std::memcpy(data, variable->data.data(), size);
  }
  putU32(descriptor + kDataSize, size);
  putU32(descriptor + kAttributes, variable->attributes);
  return variable_error::kNone;
}

uint8_t VariableService::set(uint8_t* descriptor, const std::u16string& name, const Guid& guid) {
  const uint32_t attributes = u32At(descriptor + kAttributes);
  const uint32_t size = u32At(descriptor + kDataSize);
  // This comes before the delete case, so a delete with an unknown attribute bit, such as 0x8, or
  // an oversized length is refused too.
  if (size > kMaxDataSize || (attributes & ~kKnownAttributes) != 0) {
    return variable_error::kInvalidParameter;
  }
  // As in UEFI: no attributes or no data deletes the variable.
  if (attributes == 0 || size == 0) {
    if (store_.find(guid, name) == nullptr) return variable_error::kNotFound;
    // There, yet not deleted: the flash did not take it.
    return store_.erase(guid, name) ? variable_error::kNone : variable_error::kDeviceError;
  }
  // Run-time access needs boot-service access.
  if ((attributes & 0x4) != 0 && (attributes & 0x2) == 0) return variable_error::kInvalidParameter;
  const uint8_t* data = requestMemory(board_, u32At(descriptor + kDataAddress), size);
  if (data == nullptr) return variable_error::kInvalidParameter;
  Variable variable;
  variable.attributes = attributes;
  // The store gets its own copy, independent of the caller's buffer.
  variable.data.assign(data, data + size);
  // NVRAM full (UEFI's out of resources) or a write the flash did not take (UEFI's device
  // error): this service reports both as a device error.
  return store_.set(guid, name, std::move(variable)) ? variable_error::kNone
                                                     : variable_error::kDeviceError;
}

namespace smi {

void variableService(Board& board) {
  if (auto* service = board.find<VariableService>()) service->handle();
}

}  // namespace smi

}  // namespace sim
