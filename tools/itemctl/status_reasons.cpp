/*
 * Turns a get's status into a short phrase, trying reasons tied to particular items before those
 * that hold for any item, so the narrower explanation wins.
 */
#include "tools/itemctl/status_reasons.h"

#include "cpu/clock_items.h"
#include "fan/fan_records.h"

namespace itemctl {

namespace {

using namespace quellan;

struct StatusReason {
  uint32_t status;
  const char* reason;
};

// What each status means for any item.
constexpr StatusReason kStatusReasons[] = {
    {STS_NOT_SET, "the ACPI global lock was not obtained"},
    {STS_FAILED, "no value available, or the read failed"},
    {STS_UNSUPPORTED, "set only: the item has no get"},
    {STS_INVALID_BUFFER, "the buffer does not suit the item"},
    {STS_INVALID_API_TOKEN, "the firmware refused the API token"},
};

// The items whose get fails by design, named through the product's own tables.
bool isSoftwareTemperature(ItemId id) {
  for (const FanSource& source : kFanSourceMap) {
    // The id alone does not decide: a row for the same item with another selector is passed over.
    if (source.item == id && source.selector == kSoftwareTemperatureSelector) return true;
  }
  return false;
}

struct ItemReason {
  // A plain function pointer, so a lambda used in the table must capture nothing.
  bool (*matches)(ItemId);
  uint32_t status;
  const char* reason;
};

constexpr ItemReason kItemReasons[] = {
    {[](ItemId id) { return id == kCoreSelectId; }, STS_FAILED,
     "its get always answers FAILED; the value is the selected core"},
    {isSoftwareTemperature, STS_FAILED, "no temperature handed in yet"},
};

}  // namespace

std::string failureReason(const ItemDescriptor& d, uint32_t status, bool tokenGiven) {
  // STS_DEFAULT is masked off so that a success carrying it still yields the empty string, which
  // runSummary reads as no reason to report.
  if ((status & ~STS_DEFAULT) == STS_SUCCESS) return "";
  for (const ItemReason& r : kItemReasons) {
    if (r.status == status && r.matches(d.id)) return r.reason;
  }
  // Must precede the general table, whose row for this status would blame a refused token when
  // none was given.
  if (status == STS_INVALID_API_TOKEN && !tokenGiven) return "no API token given (--token)";
  for (const StatusReason& r : kStatusReasons) {
    if (r.status == status) return r.reason;
  }
  return "a status the items do not define";
}

}  // namespace itemctl
