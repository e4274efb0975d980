// Group chains: the links that create the plug-in's objects at process attach, the slots that
// hold them, and the state the plug-in keeps for its whole life. The framework knows no group:
// the deliverable hands the chains to LibraryEntry (deliverables/group_chains.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>

#include "item/arena.h"
#include "item/item.h"
#include "item/services.h"
#include "item/vimbel.h"

namespace quellan {

using ConstructFunction = Item* (*)(void* block, const ItemDescriptor* descriptor,
                                    PluginServices& services);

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

// A class that takes the services gets them right after the descriptor.
template <class T, auto... Args>
concept TakesServices = requires(void* block, const ItemDescriptor* descriptor,
                                 PluginServices& services) {
  ::new (block) T(descriptor, services, Args...);
};

template <class T, auto... Args>
Item* Construct(void* block, const ItemDescriptor* descriptor, PluginServices& services) {
  if constexpr (TakesServices<T, Args...>) {
    return new (block) T(descriptor, services, Args...);
  } else {
    return new (block) T(descriptor, Args...);
  }
}

// A registrar link: the item's constant descriptor, its class and the class's own constructor
// arguments after the descriptor (and the services, when it takes them). An argument must be
// a valid template argument: numbers, and pointers to named constant data such as the name
// arrays of firmware/variables.h, never a string literal.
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

namespace detail {
template <class Table>
struct LinkTableSize;
template <size_t N>
struct LinkTableSize<Link[N]> {
  static constexpr size_t value = N;
};
template <size_t N>
struct LinkTableSize<std::array<Link, N>> {
  static constexpr size_t value = N;
};
}  // namespace detail

// One table from several, in the order given, so that a group's chain can be put together from
// tables kept in several files:
//   inline constexpr auto kGroup03Links = JoinLinks(kClockLinks, kVoltageLinks, kPmicLinks);
template <class... Tables>
constexpr auto JoinLinks(const Tables&... tables) {
  std::array<Link, (detail::LinkTableSize<Tables>::value + ... + 0)> all{};
  size_t at = 0;
  auto append = [&](const auto& table) {
    for (const Link& link : table) all[at++] = link;
  };
  (append(tables), ...);
  return all;
}

inline constexpr uint8_t kNoGroup = 0xFF;

struct GroupChain {
  uint8_t group;  // kNoGroup for the empty chains
  std::span<const Link> links;
};

// A chain is still empty (its group is not built yet) or holds exactly the links its group has.
constexpr bool ChainEmptyOrComplete(const GroupChain& chain, size_t links) {
  return chain.links.empty() || chain.links.size() == links;
}

// Every link of a chain builds an object of the chain's group.
constexpr bool ChainKeepsToItsGroup(const GroupChain& chain) {
  for (const Link& link : chain.links) {
    if (chain.group == kNoGroup || link.descriptor.id >> 24 != chain.group) return false;
  }
  return true;
}

// Everything the plug-in keeps from process attach on. The deliverable owns one; tests build
// fresh ones.
struct PluginState {
  ItemArena arena;
  PluginServices services;
};

// Walks the chains, each to its end. Slots are numbered across all chains in walk order; the
// state becomes the one the entry points serve.
void WalkGroupChains(PluginState& state, RegisterFunction registerItem,
                     std::span<const GroupChain> chains);

// The operating system's library entry: process attach (1) walks the chains; every reason
// answers TRUE and nothing else happens.
inline constexpr uint32_t kProcessAttach = 1;
uint32_t LibraryEntry(PluginState& state, RegisterFunction registerItem, uint32_t reason,
                      std::span<const GroupChain> chains);

// The state whose slots the host's entry points reach (null: none). The entry points are plain
// functions without a context, so this one pointer binds them.
void SetActivePlugin(PluginState* state);
PluginState* ActivePlugin();

}  // namespace quellan
