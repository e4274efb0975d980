/*
 * Supplies the base item behaviour. DispatchGet and DispatchSet preset the status, then call the
 * item's virtual method, which fills the same record. StoredValueItem fetches through readRaw when
 * nothing is cached, and its get and set share cached_.
 */
#include "item/item.h"

namespace quellan {

void Item::describe(ItemDescriptor* out) {
  *out = descriptor_;
}

void Item::get(ItemStatus* record) {
  record->status = STS_UNSUPPORTED;
}

void Item::set(ItemStatus* record) {
  record->status = STS_UNSUPPORTED;
}

void GroupHeaderItem::get(ItemStatus* record) {
  record->value = descriptor_.defaultValue;
  record->status = STS_SUCCESS;
}

void ConstantItem::get(ItemStatus* record) {
  record->value = constant_;
  record->status = STS_SUCCESS;
}

void StoredValueItem::get(ItemStatus* record) {
  // A store that yields 0xFFFFFFFF never counts as cached, so the next get reads it again.
  if (cached_ == kNotRead) {
    readRaw(&record->value);
    cached_ = record->value;
  }
  record->value = cached_;
  record->status = STS_SUCCESS;
  // OR keeps the success bit: 1 | 0x20 gives 0x21.
  if (cached_ == descriptor_.defaultValue) record->status |= STS_DEFAULT;
}

void StoredValueItem::set(ItemStatus* record) {
  // Without MODE_STORE the set succeeds but leaves cache and store alone.
  if ((record->mode & MODE_STORE) != 0) {
    cached_ = record->value;
    if (!writeRaw(record->value)) {
      // What the store holds now is unknown: the next get reads it.
      cached_ = kNotRead;
      record->status = STS_FAILED;
      return;
    }
  }
  record->status = STS_SUCCESS;
}

void StoredValueItem::readRaw(uint32_t* out) {
  *out = kNotRead;
}

bool StoredValueItem::writeRaw(uint32_t) {
  return true;
}

ItemStatus* DispatchGet(Item* item, ItemStatus* record) {
  record->status = STS_NOT_SET;
  item->get(record);
  return record;
}

ItemStatus* DispatchSet(Item* item, ItemStatus* record) {
  record->status = STS_NOT_SET;
  item->set(record);
  return record;
}

}  // namespace quellan
