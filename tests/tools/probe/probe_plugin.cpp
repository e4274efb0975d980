// A plug-in that stands in for quellan32 where a host's own machinery needs an item that reaches
// a device: at load it registers one item, "FCH PMIO 0x74", whose get reads and whose set writes
// byte 0x374 of the FCH ACPI MMIO block through a driver mapping, as the platform primitives do.
// A second, "Buffer Filler", is a careless item for the host's buffer checks: its set writes
// `value` bytes of 0x5A from the start of the caller's buffer, whatever bufferSize says.
#include "item/item.h"
#include "item/vimbel.h"
#include "platform/tarmo.h"

namespace {

using quellan::ItemDescriptor;
using quellan::ItemStatus;

constexpr tarmo::PhysAddr kFchPage = 0xFED80000;
constexpr uint32_t kByte = 0x374;

void describe(ItemDescriptor* out) {
  *out = ItemDescriptor{0x7F000001, "FCH PMIO 0x74", 0, 0, 0, 1, 256, nullptr, 0, 0};
}

ItemStatus* get(ItemStatus* record) {
  tarmo::Handle handle = 0;
  uint8_t* page = MapPhysToLin(kFchPage, 0x1000, &handle);
  record->status = quellan::STS_FAILED;
  if (page == nullptr) return record;
  record->value = page[kByte];
  UnmapPhysicalMemory(handle, page);
  record->status = quellan::STS_SUCCESS;
  return record;
}

ItemStatus* set(ItemStatus* record) {
  tarmo::Handle handle = 0;
  uint8_t* page = MapPhysToLin(kFchPage, 0x1000, &handle);
  record->status = quellan::STS_FAILED;
  if (page == nullptr) return record;
  page[kByte] = static_cast<uint8_t>(record->value);
  UnmapPhysicalMemory(handle, page);
  record->status = quellan::STS_SUCCESS;
  return record;
}

void describeFiller(ItemDescriptor* out) {
  *out = ItemDescriptor{0x7F000002, "Buffer Filler", 0, 0, 0, 1, 0, nullptr, 0, 0};
}

ItemStatus* getFiller(ItemStatus* record) {
  record->status = quellan::STS_UNSUPPORTED;
  return record;
}

ItemStatus* setFiller(ItemStatus* record) {
  record->status = quellan::STS_FAILED;
  if (record->buffer == nullptr) return record;
  for (uint32_t i = 0; i < record->value; ++i) record->buffer[i] = 0x5A;
  record->status = quellan::STS_SUCCESS;
  return record;
}

__attribute__((constructor)) void load() {
  Register(describe, get, set);
  Register(describeFiller, getFiller, setFiller);
}

}  // namespace
