// Group chains: the links that create the plug-in's objects at process attach, the slots that
// hold them, and the state the plug-in keeps for its whole life.
#pragma once

#include <array>
#include <cstdint>
#include <new>
#include <span>

#include "item/arena.h"
#include "item/item.h"
#include "item/vimbel.h"

namespace quellan {

// The plug-in's 86 items and 10 auxiliary objects, one slot per link.
inline constexpr uint32_t kSlotCount = 96;

using ConstructFunction = Item* (*)(void* block, const ItemDescriptor* descriptor);

enum class LinkKind : uint8_t {
  kRegistrar,  // creates one item, describes it and registers it unless it made itself internal
  kAuxiliary,  // creates an object other items use; no trace, no describe, no registration
};

struct Link {
  LinkKind kind;
  ItemDescriptor descriptor;  // auxiliary links: only id
  uint32_t size;              // of the class constructed
  ConstructFunction construct;
};

template <class T, auto... Args>
Item* Construct(void* block, const ItemDescriptor* descriptor) {
  return new (block) T(descriptor, Args...);
}

// A registrar link: the item's constant descriptor, its class and the class's own constructor
// arguments after the descriptor.
template <class T, auto... Args>
constexpr Link Registrar(const ItemDescriptor& descriptor) {
  static_assert(alignof(T) <= ItemArena::kAlignment);
  return Link{LinkKind::kRegistrar, descriptor, sizeof(T), &Construct<T, Args...>};
}

template <class T, auto... Args>
constexpr Link Auxiliary(ItemId id) {
  static_assert(alignof(T) <= ItemArena::kAlignment);
  ItemDescriptor descriptor{};
  descriptor.id = id;
  return Link{LinkKind::kAuxiliary, descriptor, sizeof(T), &Construct<T, Args...>};
}

inline constexpr uint8_t kNoGroup = 0xFF;

struct GroupChain {
  uint8_t group;  // kNoGroup for the empty chains
  std::span<const Link> links;
};

// Everything the plug-in keeps from process attach on. The deliverable owns one; tests build
// fresh ones.
struct PluginState {
  ItemArena arena;
  std::array<Item*, kSlotCount> slots = {};
};

// The chains of this plug-in, in the order process attach walks them.
std::span<const GroupChain> GroupChains();

// Walks the chains, each to its end. Slots are numbered across all chains in walk order; the
// state becomes the one the entry points and FindItem reach.
void WalkGroupChains(PluginState& state, RegisterFunction registerItem,
                     std::span<const GroupChain> chains);

// The operating system's library entry: process attach (1) walks GroupChains(); every reason
// answers TRUE and nothing else happens.
inline constexpr uint32_t kProcessAttach = 1;
uint32_t LibraryEntry(PluginState& state, RegisterFunction registerItem, uint32_t reason);

// Reaches another link's object through its slot; null when no link created it (yet).
Item* FindItem(ItemId id);

// The state the entry points serve (null: none).
void SetActivePlugin(PluginState* state);
PluginState* ActivePlugin();

}  // namespace quellan
