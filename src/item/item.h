// The item model: the records exchanged with the host, flag bits, status codes, and the base
// item classes every group builds on.
#pragma once

#include <cstdint>

namespace quellan {

using ItemId = uint32_t;

// Ten 32-bit fields in a 32-bit host; the host supplies room for all of them.
struct ItemDescriptor {
  ItemId id;
  const char* name;  // null for group headers
  uint32_t flags;
  uint32_t defaultValue;
  uint32_t minimum;           // -1 where there is none
  uint32_t step;              // -1 where there is none
  uint32_t count;             // steps of a range or choices of a list; -1 where open
  const char* const* labels;  // count texts, value 0 first; null for non-lists
  uint32_t lowerLimit;
  uint32_t upperLimit;
};

// Owned by the host; get and set read and write it.
struct ItemStatus {
  uint32_t status;
  uint32_t reserved0;
  uint32_t value;  // readings may be negative (two's complement)
  uint32_t mode;
  uint32_t reserved1;
  uint32_t reserved2;
  uint32_t bufferSize;
  uint8_t* buffer;
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(ItemDescriptor) == 40);
static_assert(sizeof(ItemStatus) == 32);
static_assert(__builtin_offsetof(ItemStatus, value) == 8);
static_assert(__builtin_offsetof(ItemStatus, bufferSize) == 24);
static_assert(__builtin_offsetof(ItemStatus, buffer) == 28);
#endif

inline constexpr uint32_t ITEM_FLAG_TOKEN_BUFFER = 0x01000000;
inline constexpr uint32_t ITEM_FLAG_INTERNAL = 0x04000000;
inline constexpr uint32_t ITEM_FLAG_BIT27 = 0x08000000;
inline constexpr uint32_t ITEM_FLAG_SENSOR = 0x20000000;
inline constexpr uint32_t ITEM_FLAG_HIDDEN = 0x40000000;

inline constexpr uint32_t MODE_STORE = 0x1;
inline constexpr uint32_t MODE_APPLY = 0x2;

inline constexpr uint32_t STS_NOT_SET = 0xFFFFFFFF;
inline constexpr uint32_t STS_FAILED = 0;
inline constexpr uint32_t STS_SUCCESS = 1;
inline constexpr uint32_t STS_UNSUPPORTED = 2;
inline constexpr uint32_t STS_INVALID_BUFFER = 4;
inline constexpr uint32_t STS_DEFAULT = 0x20;
inline constexpr uint32_t STS_INVALID_API_TOKEN = 0x200;

// Token buffer of ITEM_FLAG_TOKEN_BUFFER items.
inline constexpr uint32_t kTokenLength = 260;
inline constexpr uint32_t kPayloadTerminator = 0xFFFFFFFF;

// Objects are never destroyed, so no class has a virtual destructor: the slots stay
// describe, get, set, then readRaw and writeRaw for stored values.
class Item {
 public:
  explicit Item(const ItemDescriptor* descriptor) : descriptor_(*descriptor) {}
  virtual void describe(ItemDescriptor* out);
  virtual void get(ItemStatus* record);
  virtual void set(ItemStatus* record);

  ItemId id() const { return descriptor_.id; }

 protected:
  ~Item() = default;
  ItemDescriptor descriptor_;
};

class GroupHeaderItem : public Item {
 public:
  explicit GroupHeaderItem(const ItemDescriptor* descriptor) : Item(descriptor) {}
  void get(ItemStatus* record) override;

 protected:
  ~GroupHeaderItem() = default;
};

class ConstantItem : public Item {
 public:
  ConstantItem(const ItemDescriptor* descriptor, uint32_t constant)
      : Item(descriptor), constant_(constant) {}
  void get(ItemStatus* record) override;

 protected:
  ~ConstantItem() = default;

 private:
  uint32_t constant_;
};

// A value read once from its backing store and cached; 0xFFFFFFFF means not read yet.
class StoredValueItem : public Item {
 public:
  explicit StoredValueItem(const ItemDescriptor* descriptor) : Item(descriptor) {}
  void get(ItemStatus* record) override;
  void set(ItemStatus* record) override;
  virtual void readRaw(uint32_t* out);
  // False when the backing store did not take the value.
  virtual bool writeRaw(uint32_t value);

 protected:
  ~StoredValueItem() = default;
  static constexpr uint32_t kNotRead = 0xFFFFFFFF;
  uint32_t cached_ = kNotRead;
};

// Whether value is a step index the item offers, 0 ... count - 1. A count of 0 (no range) or -1
// (left open, e.g. a limit its constructor could not read) offers none.
constexpr bool OffersStep(const ItemDescriptor& descriptor, uint32_t value) {
  return descriptor.count != 0 && descriptor.count != 0xFFFFFFFF && value < descriptor.count;
}

// Preset status to STS_NOT_SET, run the item, hand the record back. An item that returns
// without a status (it could not take the ACPI global lock, say) leaves STS_NOT_SET in the
// record: the host can tell "nothing happened, try again" apart from STS_FAILED.
ItemStatus* DispatchGet(Item* item, ItemStatus* record);
ItemStatus* DispatchSet(Item* item, ItemStatus* record);

}  // namespace quellan
