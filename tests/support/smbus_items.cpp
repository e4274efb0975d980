/*
 * Builds a chosen set of item links over a simulated board and lets tests call the resulting items
 * by id. The board overrides are plain JSON fragments merged in order, starting with the OCMR
 * variable. The constructor walks a single group chain, after which the items are looked up in the
 * plug-in services and called directly rather than through registered entries.
 */
#include "tests/support/smbus_items.h"

#include "sim/firmware/variable_store.h"

namespace testing_support {

using namespace quellan;

namespace {

// The registered entries are dropped, because the tests reach the items through findItem.
uint32_t VIMBEL_CALL Ignore(DescribeEntry, GetEntry, SetEntry) {
  return 0;
}

}  // namespace

nlohmann::json SmbusDevice(int port, const std::string& name, const nlohmann::json& device) {
  return {{"smbus", {{port == 1 ? "port1" : "port0", {{"devices", {{name, device}}}}}}}};
}

nlohmann::json OcmrVariable(const nlohmann::json& set) {
  return OwnVariables(
      {{"VARSTORE_OCMR_SETTINGS_NAME", {{"guid", sim::kOcmrGuid}, {"size", 1024}, {"set", set}}}});
}

nlohmann::json Processor(uint32_t signature) {
  return {{"cpus", {{"cpuid", {{{"leaf", "0x80000001"}, {"eax", signature}}}}}}};
}

namespace {
// Like a merge patch, but a null stays, so that it can still remove a key of the built-in board.
void MergeInto(nlohmann::json& into, const nlohmann::json& part) {
  // Anything but a pair of objects is replaced whole, so arrays are not joined. Merging
  // {"a":{"b":null}} over {"a":{"c":1}} gives {"a":{"c":1,"b":null}}.
  if (!part.is_object() || !into.is_object()) {
    into = part;
    return;
  }
  for (auto it = part.begin(); it != part.end(); ++it) {
    if (it->is_object() && into.contains(it.key())) {
      MergeInto(into[it.key()], *it);
    } else {
      into[it.key()] = *it;
    }
  }
}
}  // namespace

nlohmann::json Merged(std::initializer_list<nlohmann::json> parts) {
  nlohmann::json out = nlohmann::json::object();
  for (const nlohmann::json& part : parts) MergeInto(out, part);
  return out;
}

SmbusItems::SmbusItems(const nlohmann::json& overrides, std::span<const Link> links,
                       std::span<const Link> auxiliaries)
    : board_(Merged({OcmrVariable(), overrides})), state_(std::make_unique<PluginState>()) {
  // The auxiliary objects come first, as in the group's chain.
  links_.assign(auxiliaries.begin(), auxiliaries.end());
  links_.insert(links_.end(), links.begin(), links.end());
  // The group number is the top byte of the first link's id, for example 0x03 for 0x0300FF37. So
  // links must not be empty, and links_ must be filled before the chain is made from it.
  chain_[0] = GroupChain{static_cast<uint8_t>(links.front().descriptor.id >> 24), links_};
  WalkGroupChains(*state_, &Ignore, chain_);
}

SmbusItems::~SmbusItems() {
  // Clears the active plug-in while state_ still exists, as members are destroyed only after this
  // body.
  SetActivePlugin(nullptr);
}

Item& SmbusItems::item(ItemId id) {
  Item* found = state_->services.findItem(id);
  if (found == nullptr) throw std::logic_error("no item of that id");
  return *found;
}

ItemDescriptor SmbusItems::describe(ItemId id) {
  ItemDescriptor out{};
  item(id).describe(&out);
  return out;
}

ItemStatus SmbusItems::get(ItemId id) {
  ItemStatus record{};
  // The record starts zeroed with no buffer, so this suits items that answer through value and
  // status.
  DispatchGet(&item(id), &record);
  return record;
}

ItemStatus SmbusItems::set(ItemId id, uint32_t value, uint32_t mode) {
  ItemStatus record{};
  record.value = value;
  record.mode = mode;
  DispatchSet(&item(id), &record);
  return record;
}

sim::SmbusRegisterTarget& SmbusItems::device(const std::string& name) {
  return board().get<sim::SmbusRegisterTarget>(name);
}

sim::FchSmbusController& SmbusItems::controller(int port) {
  return board().get<sim::FchSmbusController>(port == 1 ? "smbus1.controller"
                                                        : "smbus0.controller");
}

uint8_t SmbusItems::ocmrByte(uint32_t offset) {
  const auto guid = sim::Guid::parse(sim::kOcmrGuid);
  const sim::Variable* variable =
      board_.variables().find(*guid, sim::VariableStore::widen("VARSTORE_OCMR_SETTINGS_NAME"));
  // A missing variable and an offset past its end both read as 0, just like a stored zero byte.
  if (variable == nullptr || offset >= variable->data.size()) return 0;
  return variable->data[offset];
}

}  // namespace testing_support
