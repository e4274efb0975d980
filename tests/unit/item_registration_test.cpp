// Process attach: the chain walk, the registrar and auxiliary links, the slots and the entry
// points each registered item hands the host.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "deliverables/group_chains.h"
#include "item/chain.h"
#include "tests/support/board_fixture.h"
#include "tests/support/items_doubles.h"

namespace {

using namespace quellan;
using testing_support::AuxiliaryField;
using testing_support::FlaggingConstant;
using testing_support::FollowingItem;

struct Registration {
  DescribeEntry describe;
  GetEntry get;
  SetEntry set;
};

// Global because the registration callback is a plain function with no context argument through
// which a test could pass its own list. SetUp empties it, so the indexes used in a test count that
// test's registrations alone.
std::vector<Registration> g_registrations;

// Stands in for the host's registration function. The signature and the calling convention have to
// match what WalkGroupChains and LibraryEntry call through.
uint32_t VIMBEL_CALL RecordRegistration(DescribeEntry describe, GetEntry get, SetEntry set) {
  g_registrations.push_back({describe, get, set});
  return 0;  // the plug-in ignores the answer
}

// The output is zeroed before the call, so a field that the entry point does not fill reads as
// zero or null.
ItemDescriptor Described(const Registration& r) {
  ItemDescriptor d{};
  r.describe(&d);
  return d;
}

// The value starts at 0xBAD so that a get which fails without writing a value can be told from one
// that answers 0. The follower test below relies on this.
ItemStatus Get(const Registration& r) {
  ItemStatus record{};
  record.value = 0xBAD;
  EXPECT_EQ(r.get(&record), &record);
  return record;
}

// Has to be constexpr because the link tables take its result in constant expressions.
// ITEM_FLAG_BIT27 is set on each test item, which lets a test see whether a constructor adds flags
// to it or replaces them.
constexpr ItemDescriptor Descriptor(ItemId id, const char* name) {
  ItemDescriptor d{};
  d.id = id;
  d.name = name;
  d.flags = ITEM_FLAG_BIT27;
  return d;
}

// Order matters here: the tests expect the internal item in slot 1 and the auxiliary object in
// slot 2. Three of the four links are registrars, and the internal one among them is built but not
// handed to the host.
constexpr Link kTestLinksA[] = {
    Registrar<GroupHeaderItem>(Descriptor(0x0B0600A0, nullptr)),
    Registrar<FlaggingConstant, 11u, ITEM_FLAG_INTERNAL>(Descriptor(0x0B060001, "Internal")),
    Auxiliary<AuxiliaryField, 2u, 48u>(0x0B00FF30),
    Registrar<ConstantItem, 5u>(Descriptor(0x0B060002, "Five")),
};
constexpr Link kTestLinksB[] = {
    Registrar<ConstantItem, 6u>(Descriptor(0x13060056, "Six")),
};
// The empty chains, one between the filled ones and one at the end, check that the walk passes
// over them and goes on.
constexpr GroupChain kTestChains[] = {
    {0x0B, kTestLinksA}, {kNoGroup, {}}, {0x13, kTestLinksB}, {kNoGroup, {}}};

class ProcessAttach : public ::testing::Test {
 protected:
  void SetUp() override { g_registrations.clear(); }
  // Runs before the members are destroyed, so the process-wide active plug-in never points to the
  // state of a test that has ended.
  void TearDown() override { SetActivePlugin(nullptr); }

  std::vector<std::string> traces() { return board_->debugLines(); }

  // Declared before state_, so the board exists when the state is built and is still there when
  // the state is destroyed.
  testing_support::ScopedBoard board_;
  std::unique_ptr<PluginState> state_ = std::make_unique<PluginState>();
};

TEST_F(ProcessAttach, LinksRunInChainOrderAndTraceEachItem) {
  WalkGroupChains(*state_, &RecordRegistration, kTestChains);
  // A registrar link traces once before its object is built and once when the outcome is known,
  // with other wording for an internal item. The auxiliary link traces nothing. Four items thus
  // give eight lines, but only three registrations.
  const std::vector<std::string> expected = {
      "to initialize item 0B0600A0\r\n", "register item 0B0600A0\r\n",
      "to initialize item 0B060001\r\n", "register internal item 0B060001\r\n",
      "to initialize item 0B060002\r\n", "register item 0B060002\r\n",
      "to initialize item 13060056\r\n", "register item 13060056\r\n",
  };
  EXPECT_EQ(traces(), expected);
  ASSERT_EQ(g_registrations.size(), 3u);
  EXPECT_EQ(Described(g_registrations[0]).id, 0x0B0600A0u);
  EXPECT_EQ(Described(g_registrations[1]).id, 0x0B060002u);
  EXPECT_EQ(Described(g_registrations[2]).id, 0x13060056u);
}

// An entry point receives a record and no object pointer, so the function itself has to identify
// the item. Registrations 1 and 2 are both ConstantItem objects; if they shared functions, the
// host could not reach them separately.
TEST_F(ProcessAttach, EachRegisteredItemHasEntryPointsOfItsOwn) {
  WalkGroupChains(*state_, &RecordRegistration, kTestChains);
  ASSERT_EQ(g_registrations.size(), 3u);
  for (size_t i = 0; i < g_registrations.size(); ++i) {
    for (size_t j = i + 1; j < g_registrations.size(); ++j) {
      EXPECT_NE(g_registrations[i].describe, g_registrations[j].describe);
      EXPECT_NE(g_registrations[i].get, g_registrations[j].get);
      EXPECT_NE(g_registrations[i].set, g_registrations[j].set);
    }
  }
  // Each get reaches the object its describe names.
  EXPECT_EQ(Get(g_registrations[1]).value, 5u);
  EXPECT_EQ(Get(g_registrations[2]).value, 6u);
  ItemStatus record{};
  record.value = 44;
  record.mode = MODE_STORE;
  // The set goes through the same kind of per-item function. A constant refuses it and leaves the
  // 44 in place.
  g_registrations[2].set(&record);
  EXPECT_EQ(record.status, STS_UNSUPPORTED);
  EXPECT_EQ(record.value, 44u);
}

TEST_F(ProcessAttach, InternalItemStaysInItsSlotUnregistered) {
  WalkGroupChains(*state_, &RecordRegistration, kTestChains);
  Item* internal = state_->services.findItem(0x0B060001);
  ASSERT_NE(internal, nullptr);
  EXPECT_EQ(state_->services.slots[1], internal);
  ItemDescriptor d{};
  internal->describe(&d);
  // The link's descriptor carries only ITEM_FLAG_BIT27; ITEM_FLAG_INTERNAL comes from the
  // constructor, out of the link's template arguments. An item can therefore become internal while
  // it is being built.
  EXPECT_EQ(d.flags, ITEM_FLAG_BIT27 | ITEM_FLAG_INTERNAL);
  ItemStatus record{};
  DispatchGet(internal, &record);
  EXPECT_EQ(record.value, 11u);  // other items can still use it
  for (const Registration& r : g_registrations) EXPECT_NE(Described(r).id, 0x0B060001u);
}

TEST_F(ProcessAttach, AuxiliaryLinkBuildsAnObjectFromItsIdAlone) {
  WalkGroupChains(*state_, &RecordRegistration, kTestChains);
  // findItem returns the base type. The cast is valid because the link with this id builds an
  // AuxiliaryField.
  auto* aux = static_cast<AuxiliaryField*>(state_->services.findItem(0x0B00FF30));
  ASSERT_NE(aux, nullptr);
  EXPECT_EQ(state_->services.slots[2], aux);
  EXPECT_EQ(aux->width(), 2u);
  EXPECT_EQ(aux->offset(), 48u);
  // The link supplies nothing but an id, so the descriptor that reaches the constructor must have
  // no other field filled in.
  EXPECT_FALSE(aux->descriptorHadMore());
  for (const std::string& line : traces()) EXPECT_EQ(line.find("0B00FF30"), std::string::npos);
}

TEST_F(ProcessAttach, ExhaustedArenaLeavesTheRestUnbuiltAndUnregistered) {
  // Room for exactly the header and the internal item; the auxiliary object does not fit.
  const uint32_t header = (sizeof(GroupHeaderItem) + 7) & ~7u;
  // Sizes are rounded up to a multiple of 8 to match the space the objects take in the arena: 60
  // bytes, for example, become (60 + 7) & ~7 = 64. Without the rounding the space left over would
  // not be exact.
  const uint32_t internal = (sizeof(FlaggingConstant) + 7) & ~7u;
  ASSERT_NE(state_->arena.allocate(ItemArena::kSize - header - internal), nullptr);
  WalkGroupChains(*state_, &RecordRegistration, kTestChains);

  EXPECT_NE(state_->services.slots[0], nullptr);
  EXPECT_NE(state_->services.slots[1], nullptr);
  // The failure is not limited to the auxiliary object: the links after it, in this chain and in
  // the next, end without an object too.
  for (size_t slot = 2; slot < kSlotCount; ++slot)
    EXPECT_EQ(state_->services.slots[slot], nullptr) << slot;
  ASSERT_EQ(g_registrations.size(), 1u);
  EXPECT_EQ(Described(g_registrations[0]).id, 0x0B0600A0u);
  EXPECT_EQ(state_->services.findItem(0x0B060002), nullptr);
  // A refused request still moves the mark, which ends up beyond the arena's size. Later requests
  // then find no room either, as the empty slots above show.
  EXPECT_GT(state_->arena.fillMark(), ItemArena::kSize);
  // The items that found no room were announced as initialising, never as registered.
  const std::vector<std::string> expected = {
      "to initialize item 0B0600A0\r\n", "register item 0B0600A0\r\n",
      "to initialize item 0B060001\r\n", "register internal item 0B060001\r\n",
      "to initialize item 0B060002\r\n", "to initialize item 13060056\r\n",
  };
  EXPECT_EQ(traces(), expected);
}

TEST_F(ProcessAttach, GroupZeroRegistersItsSixItemsAsTheTableGivesThem) {
  // Runs the delivered tables instead of the small test ones, through the entry that reacts to the
  // attach notification.
  EXPECT_EQ(LibraryEntry(*state_, &RecordRegistration, kProcessAttach, kGroupChains), 1u);
  // Holds only the fields in which the six items differ; what they have in common is checked
  // directly in the loop.
  struct Expected {
    ItemId id;
    const char* name;
    uint32_t step;
    uint32_t count;
    uint32_t value;
  };
  const Expected table[] = {
      {0x000600A0, nullptr, 0, 0, 0},
      {0x00060001, "Item flag", 0, 0, 64},
      {0x00060008, "Item capability", 0, 0, 0},
      {0x00060009, "Item control", 0, 0, 0},
      {0x00070005, "New CPU Installed", 1, 2, 0},
      {0x0006000C, nullptr, 0, 0, 0},
  };
  // Group 0x00 comes first; the other groups follow in their chains' order.
  size_t registrars = 0;
  for (const GroupChain& chain : kGroupChains) {
    for (const Link& link : chain.links) registrars += link.kind == LinkKind::kRegistrar ? 1 : 0;
  }
  // Auxiliary links are not counted because they register nothing. Equality also means that no
  // registrar link in the delivered chains ends up internal or without room in the arena.
  ASSERT_EQ(g_registrations.size(), registrars);
  // Guards the indexing below, which takes the first six registrations as those of group 0x00.
  ASSERT_GE(g_registrations.size(), std::size(table));
  for (size_t i = 0; i < std::size(table); ++i) {
    const Expected& e = table[i];
    SCOPED_TRACE(e.id);
    const ItemDescriptor d = Described(g_registrations[i]);
    EXPECT_EQ(d.id, e.id);
    if (e.name == nullptr) {
      EXPECT_EQ(d.name, nullptr);
    } else {
      EXPECT_STREQ(d.name, e.name);
    }
    EXPECT_EQ(d.flags, ITEM_FLAG_HIDDEN);
    EXPECT_EQ(d.defaultValue, 0u);
    EXPECT_EQ(d.minimum, 0u);
    EXPECT_EQ(d.step, e.step);
    EXPECT_EQ(d.count, e.count);
    EXPECT_EQ(d.labels, nullptr);
    EXPECT_EQ(d.lowerLimit, 0u);
    EXPECT_EQ(d.upperLimit, 0u);
    const ItemStatus got = Get(g_registrations[i]);
    EXPECT_EQ(got.status, STS_SUCCESS);
    // Get starts from 0xBAD, so an expected 0 is an answer the item really wrote.
    EXPECT_EQ(got.value, e.value);
    ItemStatus set{};
    set.value = 1;
    set.mode = MODE_STORE | MODE_APPLY;
    g_registrations[i].set(&set);
    EXPECT_EQ(set.status, STS_UNSUPPORTED);
  }
}

// For these reasons the entry has to return before it walks a chain. Nothing may be traced,
// allocated, placed in a slot or logged on the board, yet the answer is still 1.
TEST_F(ProcessAttach, OtherNotificationsAnswerTrueAndDoNothing) {
  for (const uint32_t reason : {0u, 2u, 3u, 7u}) {
    EXPECT_EQ(LibraryEntry(*state_, &RecordRegistration, reason, kGroupChains), 1u) << reason;
  }
  EXPECT_TRUE(g_registrations.empty());
  EXPECT_TRUE(traces().empty());
  EXPECT_EQ(state_->arena.fillMark(), 0u);
  for (Item* slot : state_->services.slots) EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(board_->log().entries().size(), 0u);
}

TEST_F(ProcessAttach, DetachAfterAttachLeavesItemsServing) {
  LibraryEntry(*state_, &RecordRegistration, kProcessAttach, kGroupChains);
  const uint32_t mark = state_->arena.fillMark();
  const size_t registered = g_registrations.size();
  EXPECT_EQ(LibraryEntry(*state_, &RecordRegistration, 0, kGroupChains), 1u);
  // Detach neither frees nor resets the arena. The host may still hold the entry points from the
  // attach, and the get at the end shows that they keep working.
  EXPECT_EQ(state_->arena.fillMark(), mark);
  ASSERT_GE(registered, 6u);
  ASSERT_EQ(g_registrations.size(), registered);
  EXPECT_EQ(Get(g_registrations[1]).value, 64u);
}

// A text reaches a constructor as a named array: a string literal cannot be a template argument.
constexpr char kFollowerText[] = "three";

// The position of each follower relative to its leader 0x0B060002 is the point of this table: one
// comes before it, one after it, and the last names an id that no link builds.
constexpr Link kFollowerLinks[] = {
    Registrar<FollowingItem, kFollowerText, 0x0B060002u>(Descriptor(0x0B060010, "Too early")),
    Registrar<ConstantItem, 5u>(Descriptor(0x0B060002, "Five")),
    Registrar<FollowingItem, kFollowerText, 0x0B060002u>(Descriptor(0x0B060011, "Follows")),
    Registrar<FollowingItem, kFollowerText, 0x0B060099u>(Descriptor(0x0B060012, "No leader")),
};
constexpr GroupChain kFollowerChains[] = {{0x0B, kFollowerLinks}};

TEST_F(ProcessAttach, ConstructorsThatTakeTheServicesGetTheStatesOwnAndSeeEarlierLinks) {
  WalkGroupChains(*state_, &RecordRegistration, kFollowerChains);
  ASSERT_EQ(g_registrations.size(), 4u);
  struct Expected {
    ItemId id;
    uint32_t status;
    uint32_t value;
  };
  // All gets run after the whole chain, when the leader already exists. That 0x0B060010 still
  // fails shows that the leader is looked up once, during construction, and not again at each get.
  // A failed get leaves the 0xBAD from the helper in place.
  const Expected table[] = {
      {0x0B060010, STS_FAILED, 0xBAD},  // its leader's link comes later
      {0x0B060002, STS_SUCCESS, 5},
      {0x0B060011, STS_SUCCESS, 5 + 5},
      {0x0B060012, STS_FAILED, 0xBAD},
  };
  for (size_t i = 0; i < std::size(table); ++i) {
    SCOPED_TRACE(table[i].id);
    EXPECT_EQ(Described(g_registrations[i]).id, table[i].id);
    const ItemStatus got = Get(g_registrations[i]);
    EXPECT_EQ(got.status, table[i].status);
    EXPECT_EQ(got.value, table[i].value);
  }
  auto* follower = static_cast<FollowingItem*>(state_->services.findItem(0x0B060011));
  ASSERT_NE(follower, nullptr);
  // The constructor received the address of the state's own services, so they must stay where they
  // are for as long as the item is used.
  EXPECT_EQ(follower->services(), &state_->services);
  EXPECT_EQ(follower->text(), kFollowerText);  // the constant itself, not a copy
}

constexpr Link kFirstPart[] = {
    Registrar<GroupHeaderItem>(Descriptor(0x0B0600A0, nullptr)),
    Registrar<ConstantItem, 1u>(Descriptor(0x0B060001, "One")),
};
constexpr std::array<Link, 1> kSecondPart = {
    Registrar<ConstantItem, 2u>(Descriptor(0x0B060002, "Two")),
};
// JoinLinks accepts plain arrays and std::array alike and adds up their sizes at compile time: 2 +
// 1 + 2 = 5. The first part is given twice on purpose.
constexpr auto kJoinedLinks = JoinLinks(kFirstPart, kSecondPart, kFirstPart);
static_assert(kJoinedLinks.size() == 5);

// Repeated links are not filtered out: 0x0B0600A0 and 0x0B060001 are each built and registered a
// second time, at the end of the chain.
TEST_F(ProcessAttach, JoinedTablesRunAsOneChainInTheOrderGiven) {
  const GroupChain chains[] = {{0x0B, kJoinedLinks}};
  WalkGroupChains(*state_, &RecordRegistration, chains);
  const ItemId expected[] = {0x0B0600A0, 0x0B060001, 0x0B060002, 0x0B0600A0, 0x0B060001};
  ASSERT_EQ(g_registrations.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(Described(g_registrations[i]).id, expected[i]) << i;
  }
  EXPECT_EQ(Get(g_registrations[2]).value, 2u);
}

TEST(GroupChainChecks, AChainIsEmptyOrCompleteAndKeepsToItsGroup) {
  // The links field is the number of links a complete chain would have, which need not be the
  // number it holds. The two flags are the expected answers of the two checks.
  struct Case {
    const char* what;
    GroupChain chain;
    size_t links;
    bool complete;
    bool ownGroup;
  };
  // An id carries its group in the top byte, as in 0x0B0600A0 for group 0x0B. These four links
  // therefore fit group 0x0B and fail under 0x13 or kNoGroup. An empty chain passes both checks
  // whatever count is expected.
  const std::span<const Link> four = kTestLinksA;
  const Case cases[] = {
      {"empty", {0x0B, {}}, 4, true, true},
      {"empty without a group", {kNoGroup, {}}, 0, true, true},
      {"all links", {0x0B, four}, 4, true, true},
      {"one dropped", {0x0B, four.first(3)}, 4, false, true},
      {"one too many", {0x0B, four}, 3, false, true},
      {"links of another group", {0x13, four}, 4, true, false},
      {"links in a chain without a group", {kNoGroup, four}, 4, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChainEmptyOrComplete(c.chain, c.links), c.complete) << c.what;
    EXPECT_EQ(ChainKeepsToItsGroup(c.chain), c.ownGroup) << c.what;
  }
}

}  // namespace
