// Item classes that tests derive from the framework's, to show what the framework does with
// them. Their virtual operations live in items_doubles_nortti.cpp, compiled without RTTI as
// the framework is.
#pragma once

#include <cstdint>

#include "item/item.h"
#include "item/services.h"

namespace testing_support {

// A backing store that counts its accesses; what it holds is what readRaw delivers.
class CountingStore : public quellan::StoredValueItem {
 public:
  CountingStore(const quellan::ItemDescriptor* descriptor, uint32_t stored)
      : StoredValueItem(descriptor), stored_(stored) {}
  void readRaw(uint32_t* out) override;
  bool writeRaw(uint32_t value) override;
  uint32_t stored() const { return stored_; }
  void changeBehindTheCache(uint32_t value) { stored_ = value; }

  int reads = 0;
  int writes = 0;

 protected:
  ~CountingStore() = default;

 private:
  uint32_t stored_;
};

// An item that cannot reach its hardware (the global lock is taken) and returns without a status.
class SilentItem : public quellan::Item {
 public:
  using Item::Item;
  void get(quellan::ItemStatus* record) override;
  void set(quellan::ItemStatus* record) override;

 protected:
  ~SilentItem() = default;
};

// A constant whose constructor adds flags to its own descriptor copy.
class FlaggingConstant : public quellan::ConstantItem {
 public:
  FlaggingConstant(const quellan::ItemDescriptor* descriptor, uint32_t constant, uint32_t flags)
      : ConstantItem(descriptor, constant) {
    descriptor_.flags |= flags;
  }
  void describe(quellan::ItemDescriptor* out) override;

 protected:
  ~FlaggingConstant() = default;
};

// An object built by an auxiliary link: a field's width and offset, and what its descriptor held.
class AuxiliaryField : public quellan::Item {
 public:
  AuxiliaryField(const quellan::ItemDescriptor* descriptor, uint32_t width, uint32_t offset);
  void get(quellan::ItemStatus* record) override;
  uint32_t width() const { return width_; }
  uint32_t offset() const { return offset_; }
  // Anything but the id set in the descriptor it was built from.
  bool descriptorHadMore() const { return descriptorHadMore_; }

 protected:
  ~AuxiliaryField() = default;

 private:
  uint32_t width_;
  uint32_t offset_;
  bool descriptorHadMore_;
};

// Built from a text and another item's id: takes the other item's value through the services at
// construction, as items that drive other items do, and answers it with its text's length.
class FollowingItem : public quellan::Item {
 public:
  FollowingItem(const quellan::ItemDescriptor* descriptor, quellan::PluginServices& services,
                const char* text, quellan::ItemId leader);
  // value: the leader's value at construction plus the text's length; STS_FAILED when no
  // earlier link built the leader.
  void get(quellan::ItemStatus* record) override;
  quellan::PluginServices* services() const { return services_; }
  const char* text() const { return text_; }

 protected:
  ~FollowingItem() = default;

 private:
  quellan::PluginServices* services_;
  const char* text_;
  bool found_ = false;
  uint32_t leaderValue_ = 0;
};

}  // namespace testing_support
