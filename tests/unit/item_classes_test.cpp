// The base item classes and the dispatchers between the host's entries and the objects.
#include <gtest/gtest.h>

#include <memory>
#include <new>

#include "item/arena.h"
#include "item/item.h"
#include "tests/support/items_doubles.h"

namespace {

using namespace quellan;
using testing_support::CountingStore;
using testing_support::FlaggingConstant;
using testing_support::SilentItem;

class ItemClasses : public ::testing::Test {
 protected:
  // Builds a T in storage taken from the fixture's arena, handing the constructor the descriptor's
  // address first and then the extra arguments. The fixture calls no destructor, and the storage
  // lasts as long as arena_, which is one test. Callers often pass a temporary descriptor that
  // dies with the calling statement, so the constructor has to copy it.
  template <class T, class... Args>
  T* make(const ItemDescriptor& descriptor, Args... args) {
    void* block = arena_->allocate(sizeof(T));
    return new (block) T(&descriptor, args...);
  }

  static ItemDescriptor descriptor(uint32_t defaultValue) {
    ItemDescriptor d{};
    d.id = 0x0906F001;
    d.name = "Test";
    d.defaultValue = defaultValue;
    return d;
  }

  // The status starts as a filler pattern, so a status that neither the dispatcher nor the item
  // wrote would show up in the expectations.
  static ItemStatus record(uint32_t value, uint32_t mode = 0) {
    ItemStatus r{};
    r.status = 0x5A5A5A5A;
    r.value = value;
    r.mode = mode;
    return r;
  }

  std::unique_ptr<ItemArena> arena_ = std::make_unique<ItemArena>();
};

TEST_F(ItemClasses, GroupHeaderAnswersItsDefaultAndHasNoSet) {
  GroupHeaderItem* header = make<GroupHeaderItem>(descriptor(23));
  ItemStatus r = record(0);
  DispatchGet(header, &r);
  EXPECT_EQ(r.status, STS_SUCCESS);
  EXPECT_EQ(r.value, 23u);
  // Both mode bits are set, so the refusal cannot be put down to a mode that asks for nothing.
  r = record(77, MODE_STORE | MODE_APPLY);
  DispatchSet(header, &r);
  EXPECT_EQ(r.status, STS_UNSUPPORTED);
  EXPECT_EQ(r.value, 77u);  // the caller's value is left alone
}

TEST_F(ItemClasses, ConstantAnswersItsConstantOnEveryGet) {
  ConstantItem* constant = make<ConstantItem>(descriptor(0), 64u);
  for (int i = 0; i < 3; ++i) {
    // A fresh record with another value on each pass, so the 64 has to come from the item and not
    // from the previous get.
    ItemStatus r = record(0xDEAD);
    EXPECT_EQ(DispatchGet(constant, &r), &r);
    EXPECT_EQ(r.status, STS_SUCCESS);
    EXPECT_EQ(r.value, 64u);
  }
  ItemStatus r = record(5, MODE_STORE);
  DispatchSet(constant, &r);
  EXPECT_EQ(r.status, STS_UNSUPPORTED);
  EXPECT_EQ(r.value, 5u);
}

TEST_F(ItemClasses, DescribeReportsTheObjectsOwnCopyAsTheConstructorLeftIt) {
  ItemDescriptor d = descriptor(4);
  d.flags = ITEM_FLAG_BIT27;
  d.minimum = 0xFE0EA600;
  d.step = 1;
  d.count = 2;
  d.lowerLimit = 10;
  d.upperLimit = 20;
  static const char* const kLabels[] = {"Off", "On"};
  d.labels = kLabels;
  // The descriptor brings ITEM_FLAG_BIT27 and the last argument brings ITEM_FLAG_HIDDEN; describe
  // has to report the two combined.
  FlaggingConstant* item = make<FlaggingConstant>(d, 3u, ITEM_FLAG_HIDDEN);
  d.flags = 0;  // the object copied the descriptor; later changes are not its
  ItemDescriptor out{};
  item->describe(&out);
  EXPECT_EQ(out.id, 0x0906F001u);
  EXPECT_STREQ(out.name, "Test");
  EXPECT_EQ(out.flags, ITEM_FLAG_BIT27 | ITEM_FLAG_HIDDEN);
  EXPECT_EQ(out.defaultValue, 4u);
  EXPECT_EQ(out.minimum, 0xFE0EA600u);
  EXPECT_EQ(out.step, 1u);
  EXPECT_EQ(out.count, 2u);
  // Compared by address: the copy is shallow, so a label array has to outlive the item that points
  // to it. Here the array is static.
  EXPECT_EQ(out.labels, kLabels);
  EXPECT_EQ(out.lowerLimit, 10u);
  EXPECT_EQ(out.upperLimit, 20u);
}

TEST_F(ItemClasses, DispatchersLeaveNotSetWhenTheItemGivesNoStatus) {
  SilentItem* item = make<SilentItem>(descriptor(0));
  ItemStatus r = record(9);
  DispatchGet(item, &r);
  // The record went in with the filler status, so the dispatcher itself put STS_NOT_SET there, and
  // the item left it standing.
  EXPECT_EQ(r.status, STS_NOT_SET);
  EXPECT_EQ(r.value, 9u);
  r = record(9, MODE_STORE);
  DispatchSet(item, &r);
  EXPECT_EQ(r.status, STS_NOT_SET);
}

TEST_F(ItemClasses, PlainItemHasNeitherGetNorSet) {
  Item* item = make<Item>(descriptor(0));
  ItemStatus r = record(31);
  DispatchGet(item, &r);
  EXPECT_EQ(r.status, STS_UNSUPPORTED);
  EXPECT_EQ(r.value, 31u);
  DispatchSet(item, &r);
  EXPECT_EQ(r.status, STS_UNSUPPORTED);
}

TEST_F(ItemClasses, StoredValueReadsOnceAndFlagsTheDefault) {
  CountingStore* item = make<CountingStore>(descriptor(7), 7u);
  ItemStatus r = record(0);
  DispatchGet(item, &r);
  // The stored 7 equals the descriptor's default of 7, so STS_DEFAULT is added to the success
  // status.
  EXPECT_EQ(r.status, STS_SUCCESS | STS_DEFAULT);
  EXPECT_EQ(r.value, 7u);
  item->changeBehindTheCache(8);
  r = record(0);
  DispatchGet(item, &r);
  EXPECT_EQ(r.value, 7u);  // the cache answers; the store is not read again
  EXPECT_EQ(item->reads, 1);
}

TEST_F(ItemClasses, StoredSetCachesAndWritesTheNewValue) {
  CountingStore* item = make<CountingStore>(descriptor(7), 7u);
  ItemStatus r = record(0);
  DispatchGet(item, &r);
  r = record(9, MODE_STORE);
  DispatchSet(item, &r);
  EXPECT_EQ(r.status, STS_SUCCESS);
  // One set reaches both places: the store holds 9 after a single write, and the get below answers
  // 9 from the cache, which keeps the read count at 1.
  EXPECT_EQ(item->stored(), 9u);
  EXPECT_EQ(item->writes, 1);
  r = record(0);
  DispatchGet(item, &r);
  EXPECT_EQ(r.status, STS_SUCCESS);  // 9 is not the default
  EXPECT_EQ(r.value, 9u);
  EXPECT_EQ(item->reads, 1);
}

TEST_F(ItemClasses, StoredSetWithoutStoreChangesNothing) {
  // Neither mode contains MODE_STORE. The set still reports success, but it must leave the cache
  // alone as well as the store, or the last get would answer 9 instead of 5.
  for (const uint32_t mode : {0u, MODE_APPLY}) {
    SCOPED_TRACE(mode);
    CountingStore* item = make<CountingStore>(descriptor(0), 5u);
    ItemStatus r = record(0);
    DispatchGet(item, &r);
    r = record(9, mode);
    DispatchSet(item, &r);
    EXPECT_EQ(r.status, STS_SUCCESS);
    EXPECT_EQ(item->writes, 0);
    EXPECT_EQ(item->stored(), 5u);
    r = record(0);
    DispatchGet(item, &r);
    EXPECT_EQ(r.value, 5u);
  }
}

TEST_F(ItemClasses, StoredSetBeforeAnyGetSparesTheRead) {
  CountingStore* item = make<CountingStore>(descriptor(0), 5u);
  ItemStatus r = record(12, MODE_STORE);
  DispatchSet(item, &r);
  r = record(0);
  DispatchGet(item, &r);
  EXPECT_EQ(r.value, 12u);
  // The set has already filled the cache with 12, so the first get finds a value there and never
  // reads the store.
  EXPECT_EQ(item->reads, 0);
}

// All ones is also the cache's mark for "not read yet". A store that really holds 0xFFFFFFFF
// therefore never looks cached, and pass i ends with i reads.
TEST_F(ItemClasses, RawAllOnesKeepsTheCacheUnread) {
  CountingStore* item = make<CountingStore>(descriptor(0), 0xFFFFFFFF);
  for (int i = 1; i <= 3; ++i) {
    ItemStatus r = record(0);
    DispatchGet(item, &r);
    EXPECT_EQ(r.status, STS_SUCCESS);
    EXPECT_EQ(r.value, 0xFFFFFFFFu);
    EXPECT_EQ(item->reads, i);
  }
  // Once the store holds something else, the next get takes it and keeps it.
  item->changeBehindTheCache(3);
  ItemStatus r = record(0);
  DispatchGet(item, &r);
  EXPECT_EQ(r.value, 3u);
  DispatchGet(item, &r);
  // The fourth read fetched the 3; the get just before this line was answered by the cache.
  EXPECT_EQ(item->reads, 4);
}

// A set to all ones puts the "not read yet" mark into the cache. The next get goes back to the
// store and finds 6, which makes two reads in total.
TEST_F(ItemClasses, StoringAllOnesSendsTheNextGetToTheStore) {
  CountingStore* item = make<CountingStore>(descriptor(0), 4u);
  ItemStatus r = record(0);
  DispatchGet(item, &r);
  r = record(0xFFFFFFFF, MODE_STORE);
  DispatchSet(item, &r);
  item->changeBehindTheCache(6);
  r = record(0);
  DispatchGet(item, &r);
  EXPECT_EQ(r.value, 6u);
  EXPECT_EQ(item->reads, 2);
}

// Without a derived class to supply a store, the get answers all ones. That equals the default
// chosen here, so STS_DEFAULT appears too. A set still reports success.
TEST_F(ItemClasses, BaseStoredValueHasNoBackingStore) {
  StoredValueItem* item = make<StoredValueItem>(descriptor(0xFFFFFFFF));
  ItemStatus r = record(0);
  DispatchGet(item, &r);
  EXPECT_EQ(r.value, 0xFFFFFFFFu);
  EXPECT_EQ(r.status, STS_SUCCESS | STS_DEFAULT);
  r = record(1, MODE_STORE);
  DispatchSet(item, &r);
  EXPECT_EQ(r.status, STS_SUCCESS);
}

}  // namespace
