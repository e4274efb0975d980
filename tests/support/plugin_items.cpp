/*
 * Walks the plug-in's group chains over a simulated board and keeps the describe, get and set
 * entries that the walk registers. Tests then name an item by id; the id is found by asking each
 * kept entry to describe itself, and the call goes through that item's own entry. Other helpers
 * read fields of the board's variables and build token buffers.
 */
#include "tests/support/plugin_items.h"

#include <cstring>
#include <stdexcept>

#include "deliverables/group_chains.h"
#include "platform/bytes.h"
#include "tests/support/smbus_items.h"

namespace testing_support {

using namespace quellan;

namespace {

// Register has no context: the plug-in under construction collects here.
std::vector<std::array<void*, 3>>* collecting = nullptr;

// Entries is private to PluginItems, so this free function stores plain pointers; the constructor
// casts them back in the same order: describe, get, set.
uint32_t VIMBEL_CALL Collect(DescribeEntry describe, GetEntry get, SetEntry set) {
  collecting->push_back({reinterpret_cast<void*>(describe), reinterpret_cast<void*>(get),
                         reinterpret_cast<void*>(set)});
  return 1;
}

// Puts the lowest byte first, and bytes past the end count as zero. With data 01 02 03 04, offset
// 2 and width 2 give 0x03 | 0x04 << 8 = 0x0403. Width must not exceed 4, the size of the result.
uint32_t Field(const std::vector<uint8_t>& data, uint32_t offset, uint32_t width) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < width && offset + i < data.size(); ++i) {
    value |= uint32_t{data[offset + i]} << (8 * i);
  }
  return value;
}

}  // namespace

PluginItems::PluginItems(const nlohmann::json& overrides)
    : board_(Merged({OcmrVariable(), overrides})), state_(std::make_unique<PluginState>()) {
  std::vector<std::array<void*, 3>> raw;
  // Must be set before the walk, since Collect writes through it; raw is local, so the pointer is
  // cleared once the walk is done.
  collecting = &raw;
  WalkGroupChains(*state_, &Collect, kGroupChains);
  collecting = nullptr;
  for (const auto& r : raw) {
    registered_.push_back({reinterpret_cast<DescribeEntry>(r[0]), reinterpret_cast<GetEntry>(r[1]),
                           reinterpret_cast<SetEntry>(r[2])});
  }
}

PluginItems::~PluginItems() {
  // The destructor's body runs before its members are destroyed, so state_ still exists while the
  // active plug-in is cleared.
  SetActivePlugin(nullptr);
}

std::vector<ItemId> PluginItems::registered() const {
  std::vector<ItemId> ids;
  for (const Entries& e : registered_) {
    ItemDescriptor d{};
    e.describe(&d);
    ids.push_back(d.id);
  }
  return ids;
}

const PluginItems::Entries& PluginItems::entries(ItemId id) const {
  for (const Entries& e : registered_) {
    ItemDescriptor d{};
    e.describe(&d);
    if (d.id == id) return e;
  }
  // The failure names the id in the test's report; the throw is needed because there is no entry
  // to return a reference to.
  ADD_FAILURE() << "not registered: " << std::hex << id;
  throw std::logic_error("item not registered");
}

ItemDescriptor PluginItems::describe(ItemId id) const {
  ItemDescriptor d{};
  entries(id).describe(&d);
  return d;
}

ItemStatus PluginItems::get(ItemId id, uint8_t* buffer, uint32_t bufferSize) const {
  ItemStatus record{};
  // A nonzero start value lets a test tell a get that left value alone from one that answered 0.
  record.value = 0xC0FFEE;
  record.buffer = buffer;
  record.bufferSize = bufferSize;
  entries(id).get(&record);
  return record;
}

ItemStatus PluginItems::set(ItemId id, uint32_t value, uint32_t mode, uint8_t* buffer,
                            uint32_t bufferSize) const {
  ItemStatus record{};
  record.value = value;
  record.mode = mode;
  record.buffer = buffer;
  record.bufferSize = bufferSize;
  entries(id).set(&record);
  return record;
}

uint32_t PluginItems::ocmr(uint32_t offset, uint32_t width) {
  static const auto guid = *sim::Guid::parse(sim::kOcmrGuid);
  const sim::Variable* v = board_.variables().find(guid, u"VARSTORE_OCMR_SETTINGS_NAME");
  return v == nullptr ? 0 : Field(v->data, offset, width);
}

uint32_t PluginItems::autoDetect(uint32_t offset, uint32_t width) {
  static const auto guid = *sim::Guid::parse(sim::kSetupGuid);
  const sim::Variable* v = board_.variables().find(guid, u"AutoDetectData");
  return v == nullptr ? 0 : Field(v->data, offset, width);
}

std::unique_ptr<uint8_t[]> TokenBuffer(uint32_t size, const std::vector<uint32_t>& payload,
                                       const std::string& token) {
  auto buffer = std::make_unique<uint8_t[]>(size == 0 ? 1 : size);
  std::memset(buffer.get(), 0xA5, size);
  if (size >= 264) {
    std::memset(buffer.get(), 0, 264);
    platform::StoreU32(buffer.get(), kTokenLength);
    // A longer token is cut at kTokenLength; a shorter one is followed by the zeros set above.
    std::memcpy(buffer.get() + 4, token.data(), std::min<size_t>(token.size(), kTokenLength));
    // Only whole words that fit are stored: with size 272 and three payload values, two go to
    // offsets 264 and 268 and the third is dropped.
    for (size_t i = 0; i < payload.size() && 264 + 4 * i + 4 <= size; ++i) {
      platform::StoreU32(buffer.get() + 264 + 4 * i, payload[i]);
    }
  }
  return buffer;
}

}  // namespace testing_support
