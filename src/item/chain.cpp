#include "item/chain.h"

#include <utility>

#include "trace/trace.h"

namespace quellan {

namespace {

constinit PluginState* g_active = nullptr;

Item* SlotObject(uint32_t slot) {
  return g_active == nullptr ? nullptr : g_active->services.slots[slot];
}

// Each slot has its own three entry points. Only a slot that holds an object is ever handed
// to the host; the checks keep a stray call from reaching through an empty one.
template <uint32_t Slot>
void DescribeEntryOf(ItemDescriptor* out) {
  if (Item* item = SlotObject(Slot)) item->describe(out);
}

template <uint32_t Slot>
ItemStatus* GetEntryOf(ItemStatus* record) {
  Item* item = SlotObject(Slot);
  if (item == nullptr) {
    record->status = STS_FAILED;
    return record;
  }
  return DispatchGet(item, record);
}

template <uint32_t Slot>
ItemStatus* SetEntryOf(ItemStatus* record) {
  Item* item = SlotObject(Slot);
  if (item == nullptr) {
    record->status = STS_FAILED;
    return record;
  }
  return DispatchSet(item, record);
}

struct EntryPoints {
  DescribeEntry describe;
  GetEntry get;
  SetEntry set;
};

template <uint32_t... Slots>
constexpr std::array<EntryPoints, sizeof...(Slots)> MakeEntryPoints(
    std::integer_sequence<uint32_t, Slots...>) {
  return {{{&DescribeEntryOf<Slots>, &GetEntryOf<Slots>, &SetEntryOf<Slots>}...}};
}

constexpr auto kEntryPoints = MakeEntryPoints(std::make_integer_sequence<uint32_t, kSlotCount>{});

void RunRegistrar(PluginState& state, RegisterFunction registerItem, const Link& link,
                  uint32_t slot) {
  ItemDescriptor descriptor = link.descriptor;
  Trace("to initialize item %08X\n", descriptor.id);
  void* block = state.arena.allocate(link.size);
  if (block == nullptr) return;  // the slot stays empty and the item is never offered
  Item* item = link.construct(block, &descriptor, state.services);
  state.services.slots[slot] = item;
  // Constructors may have added flags to their own copy; that copy decides.
  item->describe(&descriptor);
  if ((descriptor.flags & ITEM_FLAG_INTERNAL) != 0) {
    Trace("register internal item %08X\n", link.descriptor.id);
    return;
  }
  Trace("register item %08X\n", link.descriptor.id);
  const EntryPoints& entries = kEntryPoints[slot];
  registerItem(entries.describe, entries.get, entries.set);
}

void RunAuxiliary(PluginState& state, const Link& link, uint32_t slot) {
  ItemDescriptor descriptor{};
  descriptor.id = link.descriptor.id;
  void* block = state.arena.allocate(link.size);
  if (block == nullptr) return;
  state.services.slots[slot] = link.construct(block, &descriptor, state.services);
}

}  // namespace

void WalkGroupChains(PluginState& state, RegisterFunction registerItem,
                     std::span<const GroupChain> chains) {
  g_active = &state;
  uint32_t slot = 0;
  for (const GroupChain& chain : chains) {
    for (const Link& link : chain.links) {
      // More links than slots cannot happen with this plug-in's chains (checked where they
      // are listed); any extra link is left out like one the arena could not hold.
      if (slot < kSlotCount) {
        if (link.kind == LinkKind::kRegistrar) {
          RunRegistrar(state, registerItem, link, slot);
        } else {
          RunAuxiliary(state, link, slot);
        }
      }
      ++slot;
    }
  }
}

uint32_t LibraryEntry(PluginState& state, RegisterFunction registerItem, uint32_t reason,
                      std::span<const GroupChain> chains) {
  if (reason == kProcessAttach) WalkGroupChains(state, registerItem, chains);
  return 1;
}

void SetActivePlugin(PluginState* state) {
  g_active = state;
}

PluginState* ActivePlugin() {
  return g_active;
}

}  // namespace quellan
