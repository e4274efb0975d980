#include "tools/itemctl/item_host.h"

#include <cstring>

#include "tools/vimbel/vimbel_host.h"

namespace itemctl {

namespace {

void putWord(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

}  // namespace

CallBuffer::CallBuffer(bool withToken, const std::vector<uint8_t>& token,
                       const std::vector<uint32_t>& payload)
    : withToken_(withToken), bytes_(kSize, 0) {
  if (payload.size() > kMaxPayloadValues) throw HostError("payload does not fit the buffer");
  if (withToken_) {
    if (token.size() > quellan::kTokenLength) throw HostError("token does not fit the buffer");
    putWord(bytes_, 0, quellan::kTokenLength);
    // An empty token has no data pointer, which memcpy must not be given.
    if (!token.empty()) std::memcpy(bytes_.data() + 4, token.data(), token.size());
  }
  size_t offset = payloadOffset();
  for (uint32_t value : payload) {
    putWord(bytes_, offset, value);
    offset += 4;
  }
  putWord(bytes_, offset, quellan::kPayloadTerminator);
}

std::vector<uint32_t> CallBuffer::payload() const {
  std::vector<uint32_t> values;
  for (size_t offset = payloadOffset(); offset + 4 <= bytes_.size(); offset += 4) {
    uint32_t value = 0;
    std::memcpy(&value, bytes_.data() + offset, sizeof value);
    if (value == quellan::kPayloadTerminator) break;
    values.push_back(value);
  }
  return values;
}

PluginHost::PluginHost(const std::string& path) {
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
    if (item.descriptor.id == id) return &item;
  }
  return nullptr;
}

namespace {

CallResult call(quellan::GetEntry entry, quellan::ItemStatus record, CallBuffer* buffer) {
  if (buffer != nullptr) {
    record.bufferSize = CallBuffer::kSize;
    record.buffer = buffer->data();
  }
  CallResult result;
  if (entry == nullptr) throw HostError("the item registered no entry point");
  entry(&record);
  result.record = record;
  if (buffer != nullptr) result.payload = buffer->payload();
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

}  // namespace itemctl
