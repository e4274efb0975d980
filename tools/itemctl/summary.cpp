// summary: each group's items with their values, a few lines per group. The groups, the items
// and the units come from the plug-in's own tables; what the tool adds is checked against them.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cpu/clock_items.h"
#include "deliverables/group_chains.h"
#include "tools/itemctl/call_shape.h"
#include "tools/itemctl/calls.h"
#include "tools/itemctl/commands.h"
#include "tools/itemctl/item_text.h"
#include "tools/itemctl/readings.h"
#include "tools/itemctl/records.h"
#include "tools/itemctl/status_reasons.h"
#include "tuning/power_items.h"

namespace itemctl {

namespace {

using quellan::ItemDescriptor;

// The items whose value is a figure in a unit of their own, by the plug-in's names for them.
enum class Figure { kClock100Hz, kRatioHundredths, kWatts, kTenthsOfWatts };
struct ItemUnit {
  quellan::ItemId id;
  Figure figure;
};
constexpr ItemUnit kItemUnits[] = {
    {quellan::kBclkFrequencyId, Figure::kClock100Hz},
    {quellan::kCpuMultiplierId, Figure::kRatioHundredths},
    {quellan::package_power::kPptLimitId, Figure::kWatts},
    {quellan::package_power::kPptValueId, Figure::kTenthsOfWatts},
};

constexpr bool Registered(quellan::ItemId id) {
  for (const quellan::GroupChain& chain : quellan::kGroupChains) {
    for (const quellan::Link& link : chain.links) {
      if (link.kind == quellan::LinkKind::kRegistrar && link.descriptor.id == id) return true;
    }
  }
  return false;
}

constexpr bool UnitsNameRegisteredItems() {
  for (const ItemUnit& unit : kItemUnits) {
    if (!Registered(unit.id)) return false;
  }
  return true;
}
static_assert(UnitsNameRegisteredItems(), "a unit is given for an item the plug-in lacks");

// Every group the plug-in builds has a name, and every name a group.
constexpr bool GroupNamesMatchTheChains() {
  size_t groups = 0;
  for (const quellan::GroupChain& chain : quellan::kGroupChains) {
    if (chain.group == quellan::kNoGroup) continue;
    ++groups;
    bool named = false;
    for (const GroupName& g : kGroupNames) named = named || g.group == chain.group;
    if (!named) return false;
  }
  return groups == std::size(kGroupNames);
}
static_assert(GroupNamesMatchTheChains(), "the group names and the plug-in's groups differ");

std::string groupName(uint8_t group) {
  for (const GroupName& g : kGroupNames) {
    if (g.group == group) return std::string(g.name);
  }
  return "Group " + hex8(group).substr(6);
}

// The physical figure of a value, where the item's unit is known.
std::string unitText(const ItemDescriptor& d, uint32_t value) {
  char text[48] = "";
  const uint8_t kind = (d.id >> 16) & 0xFF;
  const std::string name = d.name != nullptr ? d.name : "";
  // A 0xFE tag in minimum carries the 24-bit signed figure of step 0.
  const int32_t base = static_cast<int32_t>((d.minimum & 0xFFFFFF) << 8) >> 8;
  const bool tagged = d.minimum >> 24 == 0xFE && d.step != 0 && d.step != 0xFFFFFFFF;
  const double figure = base + static_cast<double>(d.step) * static_cast<int32_t>(value);
  const ItemUnit* unit = nullptr;
  for (const ItemUnit& u : kItemUnits) {
    if (u.id == d.id) unit = &u;
  }
  if (unit != nullptr) {
    switch (unit->figure) {
      case Figure::kClock100Hz:
        std::snprintf(text, sizeof text, "%.4f MHz", figure / 10000);
        break;
      case Figure::kRatioHundredths:
        std::snprintf(text, sizeof text, "x%.2f", figure / 100);
        break;
      case Figure::kWatts:
        std::snprintf(text, sizeof text, "%u W", value);
        break;
      case Figure::kTenthsOfWatts:
        std::snprintf(text, sizeof text, "%.1f W", value / 10.0);
        break;
    }
  } else if (d.id >> 24 == 0x03 && kind == 0x02 && tagged) {
    std::snprintf(text, sizeof text, "%.2f mV", figure / 100);  // 10 uV units
  } else if (d.id >> 24 == 0x03 && kind == 0x0E && name.ends_with("Voltage") && d.step != 0) {
    std::snprintf(text, sizeof text, "%u mV", d.minimum + d.step * value);
  }
  return text;
}

std::string summaryValue(const ItemDescriptor& d, const CallResult& result, bool tokenGiven) {
  const uint32_t status = result.record.status;
  if (result.overrun) return statusText(status) + " (" + overrunText(result) + ")";
  if (!succeeded(status)) {
    return statusText(status) + " (" + failureReason(d, status, tokenGiven) + ")";
  }
  const uint32_t value = result.record.value;
  if ((d.flags & quellan::ITEM_FLAG_SENSOR) != 0) {
    // A sensor of a kind the tool does not know is shown as a voltage, the plug-in's default.
    const ReadingKind* kind = readingKindOf(d);
    return readingText(kind != nullptr ? *kind : kVoltageReadings, static_cast<int32_t>(value));
  }
  std::string text = valueText(value);
  const std::vector<const char*> labels = labelsOf(d);
  if (value < labels.size()) {
    text += std::string(" (") + (labels[value] != nullptr ? labels[value] : "unnamed") + ")";
  } else if (const std::string unit = unitText(d, value); !unit.empty()) {
    text += " (" + unit + ")";
  }
  // Values that travel in a buffer without a token: all of them.
  if ((d.flags & quellan::ITEM_FLAG_TOKEN_BUFFER) == 0 && result.payload &&
      !result.payload->empty()) {
    text = "";
    for (uint32_t v : *result.payload) text += (text.empty() ? "" : ",") + valueText(v);
  }
  return text;
}

struct Entry {
  const RegisteredItem* item;
  CallResult result;
};

// A hidden item that bears the name of a shown item of its group is that item's twin: the
// plug-in registers it beside the one a user sets. Null for any other item.
const ItemDescriptor* twinOf(const ItemDescriptor& d, const std::vector<Entry>& group) {
  if ((d.flags & quellan::ITEM_FLAG_HIDDEN) == 0 || d.name == nullptr) return nullptr;
  for (const Entry& e : group) {
    const ItemDescriptor& other = e.item->descriptor;
    if ((other.flags & quellan::ITEM_FLAG_HIDDEN) == 0 && other.name != nullptr &&
        std::string_view(other.name) == d.name) {
      return &other;
    }
  }
  return nullptr;
}

}  // namespace

int runSummary(const PluginHost& host, const Options& options, Report& out) {
  std::vector<std::pair<uint8_t, std::vector<Entry>>> groups;
  int code = 0;
  for (const RegisteredItem& item : host.items()) {
    const uint8_t group = item.descriptor.id >> 24;
    if (groups.empty() || groups.back().first != group) groups.push_back({group, {}});
    groups.back().second.push_back({&item, listedGet(item, options.call)});
    code = std::max(code, overrunExit(groups.back().second.back().result));
  }
  const bool tokenGiven = !options.call.token.empty();
  if (options.json) {
    json all = json::array();
    for (const auto& [group, entries] : groups) {
      json items = json::array();
      for (const Entry& e : entries) {
        const ItemDescriptor& d = e.item->descriptor;
        json object{{"id", "0x" + hex8(d.id)},
                    {"name", d.name != nullptr ? json(d.name) : json()},
                    {"hidden", (d.flags & quellan::ITEM_FLAG_HIDDEN) != 0}};
        if (const ItemDescriptor* twin = twinOf(d, entries))
          object["twinOf"] = "0x" + hex8(twin->id);
        object["text"] = summaryValue(d, e.result, tokenGiven);
        addResult(object, e.result);
        const std::string reason = failureReason(d, e.result.record.status, tokenGiven);
        if (!reason.empty()) object["reason"] = reason;
        items.push_back(object);
      }
      all.push_back(json{
          {"group", "0x" + hex8(group).substr(6)}, {"name", groupName(group)}, {"items", items}});
    }
    out.line(all.dump(2));
    return code;
  }
  constexpr size_t kWidth = 100;
  for (const auto& [group, entries] : groups) {
    out.line(groupName(group) + " (group " + hex8(group).substr(6) + ", " +
             std::to_string(entries.size()) + " item" + (entries.size() == 1 ? "" : "s") + ")");
    std::string line = "  ";
    for (const Entry& e : entries) {
      const ItemDescriptor& d = e.item->descriptor;
      if (d.name == nullptr) continue;  // the group's header
      std::string part = std::string(d.name) + ": " + summaryValue(d, e.result, tokenGiven);
      if (const ItemDescriptor* twin = twinOf(d, entries)) {
        part += " [hidden twin of " + hex8(twin->id) + "]";
      } else if ((d.flags & quellan::ITEM_FLAG_HIDDEN) != 0) {
        part += " [hidden]";
      }
      if (line.size() > 2 && line.size() + part.size() + 2 > kWidth) {
        out.line(line);
        line = "  ";
      }
      line += (line.size() > 2 ? "; " : "") + part;
    }
    if (line.size() > 2) out.line(line);
  }
  return code;
}

}  // namespace itemctl
