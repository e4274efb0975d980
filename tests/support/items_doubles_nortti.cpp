/*
 * Gives the test item classes their virtual operations. The counting store tallies raw accesses
 * around one stored word, and the silent item leaves its record exactly as the caller filled it.
 * The following item reads its leader once, in its constructor, and answers later gets from that
 * kept result, so the leader must be findable before the follower is built.
 */
#include "tests/support/items_doubles.h"

namespace testing_support {

void CountingStore::readRaw(uint32_t* out) {
  ++reads;
  *out = stored_;
}

bool CountingStore::writeRaw(uint32_t value) {
  ++writes;
  stored_ = value;
  return true;
}

void SilentItem::get(quellan::ItemStatus*) {}
void SilentItem::set(quellan::ItemStatus*) {}

void FlaggingConstant::describe(quellan::ItemDescriptor* out) {
  ConstantItem::describe(out);
}

AuxiliaryField::AuxiliaryField(const quellan::ItemDescriptor* descriptor, uint32_t width,
                               uint32_t offset)
    : Item(descriptor), width_(width), offset_(offset) {
  const quellan::ItemDescriptor& d = *descriptor;
  descriptorHadMore_ = d.name != nullptr || d.flags != 0 || d.defaultValue != 0 || d.minimum != 0 ||
                       d.step != 0 || d.count != 0 || d.labels != nullptr || d.lowerLimit != 0 ||
                       d.upperLimit != 0;
}

void AuxiliaryField::get(quellan::ItemStatus* record) {
  record->value = offset_;
  record->status = quellan::STS_SUCCESS;
}

FollowingItem::FollowingItem(const quellan::ItemDescriptor* descriptor,
                             quellan::PluginServices& services, const char* text,
                             quellan::ItemId leader)
    : Item(descriptor), services_(&services), text_(text) {
  if (quellan::Item* item = services.findItem(leader)) {
    quellan::ItemStatus record{};
    quellan::DispatchGet(item, &record);
    found_ = record.status == quellan::STS_SUCCESS;
    // Kept even when the leader's get failed; get() tests found_ first, so such a value is not
    // used.
    leaderValue_ = record.value;
  }
}

void FollowingItem::get(quellan::ItemStatus* record) {
  if (!found_) {
    record->status = quellan::STS_FAILED;
    return;
  }
  // The terminator is not counted: a leader value of 5 with the text "abc" answers 8.
  uint32_t length = 0;
  while (text_[length] != '\0') ++length;
  record->value = leaderValue_ + length;
  record->status = quellan::STS_SUCCESS;
}

}  // namespace testing_support
