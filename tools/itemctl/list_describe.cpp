// list and describe: the registered items and their descriptors.
#include <algorithm>
#include <cstdio>
#include <optional>

#include "tools/itemctl/arguments.h"
#include "tools/itemctl/calls.h"
#include "tools/itemctl/commands.h"
#include "tools/itemctl/item_text.h"
#include "tools/itemctl/records.h"

namespace itemctl {

namespace {

using quellan::ItemDescriptor;

// No value means every group. parseItemId takes up to 8 hex digits, so anything above 0xFF has to
// be refused here before the cast would cut it: "0B" gives 0x0B, "100" is an error.
std::optional<uint8_t> groupFilter(const Options& options) {
  if (options.group.empty()) return std::nullopt;
  const auto parsed = parseItemId(options.group);
  if (!parsed || *parsed > 0xFF) {
    throw UsageError("'" + options.group + "' is not a group (two hex digits, 00 to FF)");
  }
  return static_cast<uint8_t>(*parsed);
}

void printDescriptor(const ItemDescriptor& d, Report& out) {
  out.line("id            " + hex8(d.id));
  // The name may be null, and appending a null pointer to a string is undefined, hence the
  // fallback.
  out.line(std::string("name          ") + (d.name != nullptr ? d.name : "(none)"));
  out.line("flags         0x" + hex8(d.flags));
  out.line("defaultValue  " + fieldText(d.defaultValue));
  out.line("minimum       " + fieldText(d.minimum));
  out.line("step          " + fieldText(d.step));
  out.line("count         " + fieldText(d.count));
  out.line("labels        " + labelsText(d));
  out.line("lowerLimit    " + fieldText(d.lowerLimit));
  out.line("upperLimit    " + fieldText(d.upperLimit));
}

}  // namespace

// Makes one get per listed item and shows it beside the descriptor kept from loading. A failing
// status appears only in the item's row; the exit code is the largest that overrunExit gave for
// any item.
int runList(const PluginHost& host, const Options& options, Report& out) {
  const std::optional<uint8_t> group = groupFilter(options);
  size_t listed = 0;
  int code = 0;
  json all = json::array();
  std::vector<std::vector<std::string>> rows = {{"ID", "NAME", "FLAGS", "DEFAULT", "MIN", "STEP",
                                                 "COUNT", "LOWER", "UPPER", "STATUS", "VALUE",
                                                 "LABELS"}};
  for (const RegisteredItem& item : host.items()) {
    const ItemDescriptor& d = item.descriptor;
    // The group is the top byte of the id: with filter 0x0B, id 0x0B010002 stays. Skipping comes
    // before the get, so items outside the group are not called.
    if (group && d.id >> 24 != *group) continue;
    ++listed;
    const CallResult result = listedGet(item, options.call);
    code = std::max(code, overrunExit(result));
    if (options.json) {
      json object = descriptorJson(d);
      addResult(object, result);
      all.push_back(object);
      continue;
    }
    // The cells must match the header in number and order, because the widths below are sized from
    // the header row.
    rows.push_back({hex8(d.id), d.name != nullptr ? d.name : "-", "0x" + hex8(d.flags),
                    fieldText(d.defaultValue), fieldText(d.minimum), fieldText(d.step),
                    fieldText(d.count), fieldText(d.lowerLimit), fieldText(d.upperLimit),
                    std::to_string(result.record.status) + " " + statusText(result.record.status) +
                        (result.overrun ? " OVERRUN" : ""),
                    valueText(result.record.value), labelsText(d)});
  }
  if (options.json) {
    // With no matching item this is an empty array, so a script can parse the output either way.
    out.line(all.dump(2));
    return code;
  }
  // Each column becomes as wide as its longest cell, the heading included, so every row has to be
  // collected before the first is printed.
  std::vector<size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows) out.line(tableRow(row, widths));
  out.line(std::to_string(listed) + " items");
  return code;
}

int runDescribe(const PluginHost& host, const Options& options, Report& out) {
  const ItemDescriptor d = describeItem(itemFor(host, options.call.id));
  if (options.json) {
    out.line(descriptorJson(d).dump(2));
  } else {
    printDescriptor(d, out);
  }
  // No get is made, so there is no item status to turn into an exit code; failures leave as
  // exceptions.
  return 0;
}

}  // namespace itemctl
