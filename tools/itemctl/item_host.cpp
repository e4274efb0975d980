/*
 * Loads a plug-in, keeps the items it registers and calls their entries with a record and, if
 * wanted, a buffer. CallBuffer lays out token and payload, ends in guard bytes, and is read back
 * after the call for the payload and for a write past the end. callGet and callSet fill the record
 * and share call(). The entry points lie in the loaded library, so they are good only while the
 * PluginHost lives.
 */
#include "tools/itemctl/item_host.h"

#include <algorithm>
#include <cstring>

#include "tools/vimbel/vimbel_host.h"

namespace itemctl {

namespace {

void putWord(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

}  // namespace

CallBuffer::CallBuffer(bool withToken, const std::vector<uint8_t>& token,
                       const std::vector<uint32_t>& payload, BufferShape shape)
    : withToken_(withToken), shape_(shape) {
  if (shape_.size > kMaxSize) throw HostError("a buffer holds at most 65536 bytes");
  // Laid out whole, then cut to the size the caller gives.
  const uint64_t end = payloadOffset() + 4 * (uint64_t{payload.size()} + 1);
  // At least shape_.size long, so the cut below stays in range, and at most kMaxSize. Three
  // payload values need 4 * (3 + 1) = 16 bytes from the payload offset on, the last four for the
  // terminator.
  std::vector<uint8_t> layout(std::min<uint64_t>(std::max<uint64_t>(end, shape_.size), kMaxSize),
                              0);
  auto put = [&](uint64_t offset, uint32_t value) {
    if (offset + 4 <= layout.size()) putWord(layout, static_cast<size_t>(offset), value);
  };
  if (withToken_) {
    put(0, shape_.tokenLength);
    // The smallest limit wins: a 32-byte token with a tokenLength of 16 is laid down as 16 bytes,
    // behind the 4-byte length word.
    const size_t length = std::min<size_t>(
        {token.size(), shape_.tokenLength, layout.size() > 4 ? layout.size() - 4 : 0});
    // An empty token has no data pointer, which memcpy must not be given.
    if (length != 0) std::memcpy(layout.data() + 4, token.data(), length);
  }
  uint64_t offset = payloadOffset();
  for (uint32_t value : payload) {
    put(offset, value);
    offset += 4;
  }
  put(offset, quellan::kPayloadTerminator);
  // A small size can cut off the token, the values or the terminator. The guard follows at once,
  // so the first byte past the size is already watched.
  bytes_.assign(layout.begin(), layout.begin() + shape_.size);
  for (size_t at = 0; at < kGuardSize; ++at) bytes_.push_back(guardByte(at));
}

std::vector<uint32_t> CallBuffer::payload() const {
  std::vector<uint32_t> values;
  // Ends at the terminator or where no whole word is left, so a buffer without a terminator does
  // not lead the read into the guard.
  for (uint64_t offset = payloadOffset(); offset + 4 <= shape_.size; offset += 4) {
    uint32_t value = 0;
    std::memcpy(&value, bytes_.data() + offset, sizeof value);
    if (value == quellan::kPayloadTerminator) break;
    values.push_back(value);
  }
  return values;
}

std::optional<size_t> CallBuffer::overrun() const {
  for (size_t at = 0; at < kGuardSize; ++at) {
    // The offset counts from the start of the buffer: with a size of 16, a changed first guard
    // byte gives 16.
    if (bytes_[shape_.size + at] != guardByte(at)) return shape_.size + at;
  }
  return std::nullopt;
}

PluginHost::PluginHost(const std::string& path) {
  // Comes before the load, because the registrations made while the library loads are read right
  // after it.
  vimbel_reset();
  try {
    library_ = std::make_unique<host::SharedLibrary>(path);
  } catch (const std::runtime_error& error) {
    throw PluginLoadError("cannot load the plug-in " + path + ": " + error.what());
  }
  const size_t count = vimbel_registration_count();
  for (size_t i = 0; i < count; ++i) {
    RegisteredItem item{};
    vimbel_registration(i, &item.describe, &item.get, &item.set);
    if (item.describe != nullptr) item.describe(&item.descriptor);
    items_.push_back(item);
  }
}

PluginHost::~PluginHost() = default;

const RegisteredItem* PluginHost::find(quellan::ItemId id) const {
  for (const RegisteredItem& item : items_) {
    // The first item wins when two share an id.
    if (item.descriptor.id == id) return &item;
  }
  return nullptr;
}

namespace {

CallResult call(quellan::GetEntry entry, quellan::ItemStatus record, CallBuffer* buffer) {
  if (buffer != nullptr) {
    record.bufferSize = buffer->size();
    record.buffer = buffer->data();
  }
  CallResult result;
  if (entry == nullptr) throw HostError("the item registered no entry point");
  entry(&record);
  result.record = record;
  if (buffer != nullptr) {
    result.bufferSize = buffer->size();
    if (buffer->size() != 0) result.payload = buffer->payload();
    result.overrun = buffer->overrun();
  }
  return result;
}

}  // namespace

CallResult callGet(const RegisteredItem& item, CallBuffer* buffer) {
  quellan::ItemStatus record{};
  return call(item.get, record, buffer);
}

CallResult callSet(const RegisteredItem& item, uint32_t value, uint32_t mode, CallBuffer* buffer) {
  quellan::ItemStatus record{};
  record.value = value;
  record.mode = mode;
  return call(item.set, record, buffer);
}

CallResult getAskingPlain(const RegisteredItem& item, CallBuffer* buffer, bool askAgain,
                          uint64_t* calls) {
  CallResult result = callGet(item, buffer);
  if (calls != nullptr) ++*calls;
  // Only an item without the token flag that was called with no buffer is asked again. The second
  // answer replaces the first, and calls counts both.
  if (buffer == nullptr && askAgain && result.record.status == quellan::STS_INVALID_BUFFER &&
      (item.descriptor.flags & quellan::ITEM_FLAG_TOKEN_BUFFER) == 0) {
    CallBuffer plain(false, {}, {});
    result = callGet(item, &plain);
    if (calls != nullptr) ++*calls;
  }
  return result;
}

}  // namespace itemctl
