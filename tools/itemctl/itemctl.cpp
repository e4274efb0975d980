// itemctl: lists, describes, gets, sets and watches the plug-in's items on a simulated board,
// and runs a sequence of calls within one load of the plug-in.
// Exit codes: tools/exit_codes.h, shared with flashctl. run exits as its first failing line would.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sim/boards/board_file.h"
#include "sim/core/board.h"
#include "sim/core/board_time.h"
#include "sim/core/plant.h"
#include "sim/core/state_files.h"
#include "sim/devices/fch_smbus.h"
#include "tools/board_report.h"
#include "tools/exit_codes.h"
#include "tools/itemctl/arguments.h"
#include "tools/itemctl/call_shape.h"
#include "tools/itemctl/item_host.h"
#include "tools/itemctl/item_text.h"
#include "tools/itemctl/readings.h"
#include "tools/itemctl/run_line.h"
#include "tools/itemctl/serve.h"
#include "tools/itemctl/status_reasons.h"

namespace {

using itemctl::CallArgs;
using itemctl::UsageError;
using json = nlohmann::ordered_json;
using quellan::ItemDescriptor;
using quellan::ItemStatus;

constexpr int kExitFailure = hosts::kExitFailed;
constexpr int kExitUsage = hosts::kExitUsage;
constexpr int kExitItemStatus = hosts::kExitItemStatus;

// A choice list longer than this is taken for a descriptor gone wrong.
constexpr uint32_t kMaxLabels = 256;

// A file named on the command line (the access log) cannot be used.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Options {
  std::string board;
  std::string state;
  std::string plugin;
  std::string accessLog;
  bool trace = false;
  bool json = false;
  bool boardTime = false;        // text: a footer line with the modeled time (JSON always has it)
  CallArgs call;                 // describe, get, set
  std::vector<std::string> ids;  // watch
  uint32_t interval = 1000;
  uint32_t count = 10;
  std::string script = "-";  // run
  uint32_t sensorRounds = 1;
  std::string setFirst;  // watch: an item set once before the first round
  std::string setValue = "0";
  std::string group;  // list: only this group's items
  itemctl::ServeOptions serve;
};

using itemctl::hex8;
using itemctl::statusText;
using itemctl::succeeded;

// Descriptor numbers for people: -1 where a field has none, hex where the top byte is a tag.
std::string fieldText(uint32_t value) {
  if (value == 0xFFFFFFFF) return "-1";
  if (value >= 0x80000000u) return "0x" + hex8(value);
  return std::to_string(value);
}

std::string valueText(uint32_t value) {
  const auto signedValue = static_cast<int32_t>(value);
  if (signedValue >= 0) return std::to_string(value);
  return std::to_string(signedValue) + " (0x" + hex8(value) + ")";
}

std::vector<const char*> labelsOf(const ItemDescriptor& d) {
  std::vector<const char*> labels;
  if (d.labels == nullptr) return labels;
  for (uint32_t i = 0; i < d.count && i < kMaxLabels; ++i) labels.push_back(d.labels[i]);
  return labels;
}

std::string labelsText(const ItemDescriptor& d) {
  if (d.labels == nullptr) return "-";
  std::string text;
  for (const char* label : labelsOf(d)) {
    if (!text.empty()) text += "|";
    text += label != nullptr ? label : "(none)";
  }
  return text;
}

json descriptorJson(const ItemDescriptor& d) {
  json labels = nullptr;
  if (d.labels != nullptr) {
    labels = json::array();
    for (const char* label : labelsOf(d)) labels.push_back(label != nullptr ? json(label) : json());
  }
  return json{{"id", "0x" + hex8(d.id)},
              {"name", d.name != nullptr ? json(d.name) : json()},
              {"flags", "0x" + hex8(d.flags)},
              {"defaultValue", d.defaultValue},
              {"minimum", d.minimum},
              {"step", d.step},
              {"count", d.count},
              {"labels", labels},
              {"lowerLimit", d.lowerLimit},
              {"upperLimit", d.upperLimit}};
}

void addResult(json& object, const itemctl::CallResult& result) {
  object["status"] = result.record.status;
  object["value"] = result.record.value;
  if (result.payload) object["payload"] = *result.payload;
  if (result.overrun) object["overrun"] = *result.overrun;
}

// A write past the caller's buffer is the plug-in's fault, whatever status it answered.
int overrunExit(const itemctl::CallResult& result) {
  if (!result.overrun) return 0;
  std::fprintf(stderr, "itemctl: %s\n", itemctl::overrunText(result).c_str());
  return kExitFailure;
}

const itemctl::RegisteredItem& itemFor(const itemctl::PluginHost& host, const std::string& id) {
  const auto parsed = itemctl::parseItemId(id);
  if (!parsed) throw UsageError("'" + id + "' is not an item id (up to 8 hex digits)");
  const itemctl::RegisteredItem* item = host.find(*parsed);
  if (item == nullptr) throw itemctl::HostError("no item " + hex8(*parsed) + " is registered");
  return *item;
}

// The buffer a call carries: token-buffer items always get one, other items when asked.
std::optional<itemctl::CallBuffer> bufferFor(const itemctl::RegisteredItem& item,
                                             const CallArgs& args) {
  std::vector<uint8_t> token;
  if (!args.token.empty()) {
    std::string error;
    auto parsed = itemctl::parseToken(args.token, quellan::kTokenLength, &error);
    if (!parsed) throw UsageError(error);
    token = *parsed;
  }
  std::vector<uint32_t> payload;
  if (!args.payload.empty()) {
    auto parsed = itemctl::parsePayload(args.payload);
    if (!parsed) throw UsageError("payload '" + args.payload + "' is not a list of values");
    payload = *parsed;
  }
  std::string error;
  const std::optional<itemctl::BufferShape> shape = itemctl::parseShape(args.shape, &error);
  if (!shape) throw UsageError(error);
  const bool withToken = (item.descriptor.flags & quellan::ITEM_FLAG_TOKEN_BUFFER) != 0 ||
                         !args.token.empty() || !args.shape.tokenLength.empty();
  if (!withToken && args.payload.empty() && args.shape.bufferSize.empty()) return std::nullopt;
  return itemctl::CallBuffer(withToken, token, payload, *shape);
}

std::string payloadText(const std::vector<uint32_t>& payload) {
  std::string text;
  for (uint32_t value : payload) {
    if (!text.empty()) text += ",";
    text += valueText(value);
  }
  return text.empty() ? "(empty)" : text;
}

void printTableRow(const std::vector<std::string>& cells, const std::vector<size_t>& widths) {
  std::string line;
  for (size_t i = 0; i < cells.size(); ++i) {
    std::string cell = cells[i];
    if (i + 1 < cells.size()) cell.resize(std::max(cell.size(), widths[i]), ' ');
    line += cell;
    if (i + 1 < cells.size()) line += "  ";
  }
  std::printf("%s\n", line.c_str());
}

// list and summary: the token goes to the token items alone. An item that answers a get without
// a buffer with STS_INVALID_BUFFER takes its values in a plain payload buffer ("CPU Voltage
// Downgrade"); it is asked once more with one, unless the user gave the buffer's shape.
itemctl::CallResult listedGet(const itemctl::RegisteredItem& item, CallArgs args) {
  if ((item.descriptor.flags & quellan::ITEM_FLAG_TOKEN_BUFFER) == 0) {
    args.token.clear();
    args.shape.tokenLength.clear();
  }
  auto buffer = bufferFor(item, args);
  itemctl::CallResult result = itemctl::callGet(item, buffer ? &*buffer : nullptr);
  if (!buffer && !args.shape.given() && result.record.status == quellan::STS_INVALID_BUFFER) {
    itemctl::CallBuffer plain(false, {}, {});
    result = itemctl::callGet(item, &plain);
  }
  return result;
}

std::optional<uint8_t> groupFilter(const Options& options) {
  if (options.group.empty()) return std::nullopt;
  const auto parsed = itemctl::parseItemId(options.group);
  if (!parsed || *parsed > 0xFF) {
    throw UsageError("'" + options.group + "' is not a group (two hex digits, 00 to FF)");
  }
  return static_cast<uint8_t>(*parsed);
}

int runList(const itemctl::PluginHost& host, const Options& options) {
  const std::optional<uint8_t> group = groupFilter(options);
  size_t listed = 0;
  int code = 0;
  json all = json::array();
  std::vector<std::vector<std::string>> rows = {{"ID", "NAME", "FLAGS", "DEFAULT", "MIN", "STEP",
                                                 "COUNT", "LOWER", "UPPER", "STATUS", "VALUE",
                                                 "LABELS"}};
  for (const itemctl::RegisteredItem& item : host.items()) {
    const ItemDescriptor& d = item.descriptor;
    if (group && d.id >> 24 != *group) continue;
    ++listed;
    const itemctl::CallResult result = listedGet(item, options.call);
    code = std::max(code, overrunExit(result));
    if (options.json) {
      json object = descriptorJson(d);
      addResult(object, result);
      all.push_back(object);
      continue;
    }
    rows.push_back({hex8(d.id), d.name != nullptr ? d.name : "-", "0x" + hex8(d.flags),
                    fieldText(d.defaultValue), fieldText(d.minimum), fieldText(d.step),
                    fieldText(d.count), fieldText(d.lowerLimit), fieldText(d.upperLimit),
                    std::to_string(result.record.status) + " " + statusText(result.record.status) +
                        (result.overrun ? " OVERRUN" : ""),
                    valueText(result.record.value), labelsText(d)});
  }
  if (options.json) {
    std::printf("%s\n", all.dump(2).c_str());
    return code;
  }
  std::vector<size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows) printTableRow(row, widths);
  std::printf("%zu items\n", listed);
  return code;
}

void printDescriptor(const ItemDescriptor& d) {
  std::printf("id            %s\n", hex8(d.id).c_str());
  std::printf("name          %s\n", d.name != nullptr ? d.name : "(none)");
  std::printf("flags         0x%s\n", hex8(d.flags).c_str());
  std::printf("defaultValue  %s\n", fieldText(d.defaultValue).c_str());
  std::printf("minimum       %s\n", fieldText(d.minimum).c_str());
  std::printf("step          %s\n", fieldText(d.step).c_str());
  std::printf("count         %s\n", fieldText(d.count).c_str());
  std::printf("labels        %s\n", labelsText(d).c_str());
  std::printf("lowerLimit    %s\n", fieldText(d.lowerLimit).c_str());
  std::printf("upperLimit    %s\n", fieldText(d.upperLimit).c_str());
}

// One line for a run's describe record.
std::string descriptorLine(const ItemDescriptor& d) {
  return hex8(d.id) + "  " + (d.name != nullptr ? d.name : "(none)") + "  flags 0x" +
         hex8(d.flags) + "  default " + fieldText(d.defaultValue) + "  minimum " +
         fieldText(d.minimum) + "  step " + fieldText(d.step) + "  count " + fieldText(d.count) +
         "  labels " + labelsText(d) + "  lower " + fieldText(d.lowerLimit) + "  upper " +
         fieldText(d.upperLimit);
}

std::string callLine(const ItemDescriptor& d, const itemctl::CallResult& result) {
  std::string line = hex8(d.id) + "  " + (d.name != nullptr ? d.name : "(none)") + "  status " +
                     std::to_string(result.record.status) + " (" +
                     statusText(result.record.status) + ")  value " +
                     valueText(result.record.value);
  return line;
}

// The calls themselves, shared by the subcommands and the lines of run.
ItemDescriptor describeItem(const itemctl::RegisteredItem& item) {
  ItemDescriptor d{};
  item.describe(&d);
  return d;
}

itemctl::CallResult getItem(const itemctl::RegisteredItem& item, const CallArgs& args) {
  auto buffer = bufferFor(item, args);
  return itemctl::callGet(item, buffer ? &*buffer : nullptr);
}

itemctl::CallResult setItem(const itemctl::RegisteredItem& item, const CallArgs& args) {
  const auto value = itemctl::parseValue(args.value);
  if (!value) {
    throw UsageError("'" + args.value +
                     "' is not a value (decimal, negative, or hexadecimal with 0x)");
  }
  auto buffer = bufferFor(item, args);
  const uint32_t mode =
      (args.store ? quellan::MODE_STORE : 0) | (args.apply ? quellan::MODE_APPLY : 0);
  return itemctl::callSet(item, *value, mode, buffer ? &*buffer : nullptr);
}

// What a get or a sensors poll took on the board's modeled clock, and the part of it the SMBus
// controllers were busy with transactions.
class BoardTime {
 public:
  explicit BoardTime(const sim::Board& board)
      : board_(board), startNs_(board.nowNs()), bus_(busNow(board)) {}

  json toJson() const {
    const Bus bus = busNow(board_);
    return {{"ns", board_.nowNs() - startNs_},
            {"bus_ns", bus.ns - bus_.ns},
            {"transactions", bus.transactions - bus_.transactions}};
  }
  std::string text() const {
    const Bus bus = busNow(board_);
    return "board time  " + sim::durationText(board_.nowNs() - startNs_) + " modeled, SMBus " +
           sim::durationText(bus.ns - bus_.ns) + " in " +
           std::to_string(bus.transactions - bus_.transactions) + " transactions";
  }

 private:
  struct Bus {
    uint64_t ns = 0;
    uint64_t transactions = 0;
  };
  static Bus busNow(const sim::Board& board) {
    Bus bus;
    for (const auto& component : board.components()) {
      if (const auto* c = dynamic_cast<const sim::FchSmbusController*>(component.get())) {
        bus.ns += c->busNs();
        bus.transactions += c->transactions().size();
      }
    }
    return bus;
  }

  const sim::Board& board_;
  uint64_t startNs_;
  Bus bus_;
};

int runDescribe(const itemctl::PluginHost& host, const Options& options) {
  const ItemDescriptor d = describeItem(itemFor(host, options.call.id));
  if (options.json) {
    std::printf("%s\n", descriptorJson(d).dump(2).c_str());
  } else {
    printDescriptor(d);
  }
  return 0;
}

int reportCall(const itemctl::RegisteredItem& item, const itemctl::CallResult& result,
               const Options& options, const BoardTime* time = nullptr) {
  const ItemDescriptor d = describeItem(item);
  if (options.json) {
    json object = descriptorJson(d);
    addResult(object, result);
    if (time != nullptr) object["board_time"] = time->toJson();
    std::printf("%s\n", object.dump(2).c_str());
  } else {
    std::printf("%s\n", callLine(d, result).c_str());
    if (result.payload) std::printf("payload  %s\n", payloadText(*result.payload).c_str());
    if (time != nullptr && options.boardTime) std::printf("%s\n", time->text().c_str());
  }
  if (const int code = overrunExit(result); code != 0) return code;
  return succeeded(result.record.status) ? 0 : kExitItemStatus;
}

int runGet(const itemctl::PluginHost& host, const sim::Board& board, const Options& options) {
  const itemctl::RegisteredItem& item = itemFor(host, options.call.id);
  const BoardTime time(board);
  const itemctl::CallResult result = getItem(item, options.call);
  return reportCall(item, result, options, &time);
}

int runSet(const itemctl::PluginHost& host, const Options& options) {
  const itemctl::RegisteredItem& item = itemFor(host, options.call.id);
  return reportCall(item, setItem(item, options.call), options);
}

// The sensor readings by the kind byte of their ids: temperatures, fans, voltages.
using itemctl::kReadingKinds;
using itemctl::ReadingKind;
constexpr int32_t kNotConnected = quellan::kTemperatureNotConnected;

std::string readingText(uint8_t kind, int32_t value) {
  char text[32];
  if (kind == 0x03) {
    if (value == kNotConnected) return "not connected";
    std::snprintf(text, sizeof text, "%+.1f °C", value / 10.0);
  } else if (kind == 0x04) {
    std::snprintf(text, sizeof text, "%d RPM", value);
  } else {
    std::snprintf(text, sizeof text, "%+.3f V", value / 1000.0);
  }
  return text;
}

std::vector<const itemctl::RegisteredItem*> sensorItems(const itemctl::PluginHost& host,
                                                        uint8_t kind) {
  std::vector<const itemctl::RegisteredItem*> out;
  for (const itemctl::RegisteredItem& item : host.items()) {
    const ItemDescriptor& d = item.descriptor;
    // A header the board does not fit (ITEM_FLAG_HIDDEN) is left out, as sensors does.
    if ((d.flags & quellan::ITEM_FLAG_SENSOR) == 0 || (d.flags & quellan::ITEM_FLAG_HIDDEN) != 0) {
      continue;
    }
    if (((d.id >> 16) & 0xFF) == kind) out.push_back(&item);
  }
  return out;
}

// One poll of every reading: a get each. False when a get wrote past its buffer.
bool printSensors(const itemctl::PluginHost& host, sim::Board& board, const Options& options) {
  bool clean = true;
  const BoardTime time(board);
  json all{{"time", board.nowMs()}};
  if (!options.json)
    std::printf("quellan32 sensors, board time %llu ms\n", (unsigned long long)board.nowMs());
  for (const ReadingKind& kind : kReadingKinds) {
    json readings = json::array();
    if (!options.json) std::printf("%s:\n", std::string(kind.heading).c_str());
    for (const itemctl::RegisteredItem* item : sensorItems(host, kind.kind)) {
      const itemctl::CallResult result = getItem(*item, options.call);
      clean = clean && overrunExit(result) == 0;
      const auto value = static_cast<int32_t>(result.record.value);
      const bool ok = succeeded(result.record.status);
      const ItemDescriptor& d = item->descriptor;
      if (options.json) {
        json reading{{"id", "0x" + hex8(d.id)},
                     {"name", d.name != nullptr ? d.name : ""},
                     {"status", result.record.status},
                     {"value", ok ? json(value) : json()},
                     {"unit", std::string(kind.unit)}};
        if (ok && kind.kind == 0x03 && value != kNotConnected) reading["celsius"] = value / 10.0;
        if (ok && kind.kind == 0x02) reading["volts"] = value / 1000.0;
        readings.push_back(reading);
        continue;
      }
      std::string name = std::string(d.name != nullptr ? d.name : hex8(d.id)) + ":";
      name.resize(std::max<size_t>(name.size(), 26), ' ');
      const std::string reading =
          ok ? readingText(kind.kind, value) : "n/a (" + statusText(result.record.status) + ")";
      std::printf("  %s%s\n", name.c_str(), reading.c_str());
    }
    if (options.json) all[std::string(kind.key)] = readings;
  }
  if (options.json) {
    all["board_time"] = time.toJson();
    std::printf("%s\n", all.dump(options.sensorRounds > 1 ? -1 : 2).c_str());
  } else if (options.boardTime) {
    std::printf("%s\n", time.text().c_str());
  }
  std::fflush(stdout);
  return clean;
}

int runSensors(const itemctl::PluginHost& host, sim::Board& board, const Options& options) {
  bool clean = true;
  for (uint32_t round = 0; round < options.sensorRounds; ++round) {
    if (round != 0) {
      board.sleep(options.interval);
      if (!options.json) std::printf("\n");
    }
    clean = printSensors(host, board, options) && clean;
  }
  return clean ? 0 : kExitFailure;
}

// ---- summary: each group's items with their values, a few lines per group ----

std::string groupName(uint8_t group) {
  for (const itemctl::GroupName& g : itemctl::kGroupNames) {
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
  if (d.id == 0x03010011) {
    std::snprintf(text, sizeof text, "%.4f MHz", figure / 10000);  // 100 Hz units
  } else if (d.id == 0x03060013) {
    std::snprintf(text, sizeof text, "x%.2f", figure / 100);  // ratio in hundredths
  } else if (d.id >> 24 == 0x03 && kind == 0x02 && tagged) {
    std::snprintf(text, sizeof text, "%.2f mV", figure / 100);  // 10 uV units
  } else if (d.id >> 24 == 0x03 && kind == 0x0E && name.ends_with("Voltage") && d.step != 0) {
    std::snprintf(text, sizeof text, "%u mV", d.minimum + d.step * value);
  } else if (d.id == 0x0B060061) {
    std::snprintf(text, sizeof text, "%u W", value);
  } else if (d.id == 0x0B060062) {
    std::snprintf(text, sizeof text, "%.1f W", value / 10.0);
  }
  return text;
}

std::string summaryValue(const ItemDescriptor& d, const itemctl::CallResult& result,
                         bool tokenGiven) {
  const uint32_t status = result.record.status;
  if (result.overrun) return statusText(status) + " (" + itemctl::overrunText(result) + ")";
  if (!succeeded(status)) {
    return statusText(status) + " (" + itemctl::failureReason(d, status, tokenGiven) + ")";
  }
  const uint32_t value = result.record.value;
  const uint8_t kind = (d.id >> 16) & 0xFF;
  if ((d.flags & quellan::ITEM_FLAG_SENSOR) != 0) {
    return readingText(kind, static_cast<int32_t>(value));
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

int runSummary(const itemctl::PluginHost& host, const Options& options) {
  struct Entry {
    const itemctl::RegisteredItem* item;
    itemctl::CallResult result;
  };
  std::vector<std::pair<uint8_t, std::vector<Entry>>> groups;
  int code = 0;
  for (const itemctl::RegisteredItem& item : host.items()) {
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
                    {"hidden", (d.flags & quellan::ITEM_FLAG_HIDDEN) != 0},
                    {"text", summaryValue(d, e.result, tokenGiven)}};
        addResult(object, e.result);
        const std::string reason = itemctl::failureReason(d, e.result.record.status, tokenGiven);
        if (!reason.empty()) object["reason"] = reason;
        items.push_back(object);
      }
      all.push_back(json{
          {"group", "0x" + hex8(group).substr(6)}, {"name", groupName(group)}, {"items", items}});
    }
    std::printf("%s\n", all.dump(2).c_str());
    return code;
  }
  constexpr size_t kWidth = 100;
  for (const auto& [group, entries] : groups) {
    std::printf("%s (group %s, %zu item%s)\n", groupName(group).c_str(),
                hex8(group).substr(6).c_str(), entries.size(), entries.size() == 1 ? "" : "s");
    std::string line = "  ";
    for (const Entry& e : entries) {
      const ItemDescriptor& d = e.item->descriptor;
      if (d.name == nullptr) continue;  // the group's header
      std::string part = std::string(d.name) + ": " + summaryValue(d, e.result, tokenGiven);
      if ((d.flags & quellan::ITEM_FLAG_HIDDEN) != 0) part += " [hidden]";
      if (line.size() > 2 && line.size() + part.size() + 2 > kWidth) {
        std::printf("%s\n", line.c_str());
        line = "  ";
      }
      line += (line.size() > 2 ? "; " : "") + part;
    }
    if (line.size() > 2) std::printf("%s\n", line.c_str());
  }
  return code;
}

// A board reset (a watchdog that expired) is the host's to know: the items' hardware came back
// as after power-on.
void reportResets(const sim::Board& board, size_t& reported) {
  for (; reported < board.resets().size(); ++reported) {
    const sim::Board::Reset& reset = board.resets()[reported];
    std::fprintf(stderr,
                 "itemctl: the board was reset by the %s at t=%llums; it came back as after "
                 "power-on\n",
                 reset.cause.c_str(), static_cast<unsigned long long>(reset.atMs));
  }
}

int runWatch(const itemctl::PluginHost& host, sim::Board& board, const Options& options) {
  std::vector<const itemctl::RegisteredItem*> items;
  for (const std::string& id : options.ids) items.push_back(&itemFor(host, id));
  if (items.empty()) {
    for (const ReadingKind& kind : kReadingKinds) {
      for (const itemctl::RegisteredItem* item : sensorItems(host, kind.kind))
        items.push_back(item);
    }
  }
  if (!options.setFirst.empty()) {
    const itemctl::RegisteredItem& item = itemFor(host, options.setFirst);
    auto buffer = bufferFor(item, options.call);
    const itemctl::CallResult result = itemctl::callSet(
        item, *itemctl::parseValue(options.setValue), 0, buffer ? &*buffer : nullptr);
    std::fprintf(stderr, "itemctl: set %s: status %u (%s)\n", hex8(item.descriptor.id).c_str(),
                 result.record.status, statusText(result.record.status).c_str());
  }
  size_t resets = 0;
  for (uint32_t round = 0; round < options.count; ++round) {
    if (round != 0) board.sleep(options.interval);  // the board's clock, not real time
    reportResets(board, resets);
    json results = json::array();
    std::string line = "t=" + std::to_string(board.nowMs()) + "ms";
    for (const itemctl::RegisteredItem* item : items) {
      const itemctl::CallResult result = getItem(*item, options.call);
      if (options.json) {
        json object{{"id", "0x" + hex8(item->descriptor.id)}};
        addResult(object, result);
        results.push_back(object);
      } else {
        line += "  " + hex8(item->descriptor.id) + "=" + valueText(result.record.value) + " [" +
                statusText(result.record.status) + (result.overrun ? ", OVERRUN" : "") + "]";
      }
    }
    if (options.json) {
      std::printf("%s\n", json{{"time", board.nowMs()}, {"items", results}}.dump().c_str());
    } else {
      std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}

// ---- run: one plug-in load, then one call per line ----

// A run FILE is read whole before the board is made, and holds at most this much; a line, from
// a FILE or standard input, at most kRunLineLimit bytes. Far beyond any script a person writes,
// and a FILE such as /dev/zero ends.
constexpr size_t kRunFileLimit = 1u << 20;
constexpr size_t kRunLineLimit = 4096;

// The lines of run: those of a FILE already read, or standard input a line at a time (a program
// may write a line and wait for its answer).
class Lines {
 public:
  Lines() = default;
  explicit Lines(std::vector<uint8_t> text) : text_(std::move(text)), fromFile_(true) {}

  // The next line without its end; false past the last. A line past the limit is not kept:
  // tooLong is set and the rest of it skipped.
  bool next(std::string& line, bool& tooLong) {
    line.clear();
    tooLong = false;
    bool any = false;
    while (true) {
      int c = EOF;
      if (fromFile_) {
        if (at_ < text_.size()) c = text_[at_++];
      } else {
        c = std::getchar();
      }
      if (c == EOF) return any;
      any = true;
      if (c == '\n') return true;
      if (line.size() < kRunLineLimit) {
        line += static_cast<char>(c);
      } else {
        tooLong = true;
      }
    }
  }

 private:
  std::vector<uint8_t> text_;
  bool fromFile_ = false;
  size_t at_ = 0;
};

class Script {
 public:
  Script(const itemctl::PluginHost& host, sim::Board& board, const Options& options)
      : host_(host), board_(board), options_(options) {}

  // The exit code of the first line that failed, as its subcommand alone would have exited.
  int run(Lines& lines) {
    std::string text;
    size_t number = 0;
    bool tooLong = false;
    while (lines.next(text, tooLong)) {
      ++number;
      if (tooLong) {
        const int code =
            failed(number, "", "a line longer than " + std::to_string(kRunLineLimit) + " bytes",
                   kExitUsage);
        if (exitCode_ == 0) exitCode_ = code;
        std::fflush(stdout);
        continue;
      }
      if (!text.empty() && text.back() == '\r') text.pop_back();
      const size_t first = text.find_first_not_of(" \t");
      if (first == std::string::npos || text[first] == '#') continue;
      const int code = line(number, text.substr(first));
      if (exitCode_ == 0) exitCode_ = code;
      std::fflush(stdout);
    }
    return exitCode_;
  }
  bool stored() const { return stored_; }

 private:
  int line(size_t number, const std::string& text) {
    std::string command = text.substr(0, text.find_first_of(" \t"));
    try {
      const itemctl::RunLine parsed = itemctl::parseRunLine(text);
      command = parsed.command;
      if (command == "board") return figures(number, parsed.words);
      const CallArgs& args = parsed.args;
      return call(number, command, args);
    } catch (const UsageError& error) {
      return failed(number, command, error.what(), kExitUsage);
    } catch (const itemctl::HostError& error) {
      return failed(number, command, error.what(), kExitFailure);
    }
  }

  int call(size_t number, const std::string& command, const CallArgs& args) {
    json record{{"line", number}, {"command", command}};
    if (command == "sleep") {
      board_.sleep(args.sleepMs);  // the board's clock, not real time
      record["ms"] = args.sleepMs;
      record["time"] = board_.nowMs();
      emit(record, "sleep " + std::to_string(args.sleepMs) +
                       "  t=" + std::to_string(board_.nowMs()) + "ms");
      return 0;
    }
    const itemctl::RegisteredItem& item = itemFor(host_, args.id);
    if (command == "describe") {
      const ItemDescriptor d = describeItem(item);
      record.update(descriptorJson(d));
      emit(record, "describe " + descriptorLine(d));
      return 0;
    }
    const itemctl::CallResult result = command == "get" ? getItem(item, args) : setItem(item, args);
    if (command == "set" && args.store) stored_ = true;
    const ItemDescriptor d = describeItem(item);
    record.update(descriptorJson(d));
    addResult(record, result);
    std::string text = command + " " + callLine(d, result);
    if (result.payload) text += "  payload " + payloadText(*result.payload);
    if (result.overrun) text += "  " + itemctl::overrunText(result);
    emit(record, text);
    if (const int code = overrunExit(result); code != 0) return code;
    return succeeded(result.record.status) ? 0 : kExitItemStatus;
  }

  // "board [PREFIX]": the board's physical figures (all, or those whose name starts with
  // PREFIX) as the devices left them, so a set's effect on the hardware can be seen.
  int figures(size_t number, const std::vector<std::string>& words) {
    if (words.size() > 2) throw UsageError("board takes at most one PREFIX");
    const std::string prefix = words.size() == 2 ? words[1] : "";
    json record{{"line", number}, {"command", "board"}, {"time", board_.nowMs()}};
    json figures = json::object();
    std::string line = "board  t=" + std::to_string(board_.nowMs()) + "ms";
    // A prefix no figure has is a mistyped one: say which there are rather than show nothing.
    std::vector<std::string> kinds;
    bool matched = false;
    for (const auto& [name, value] : sim::PlantOf(board_).figures()) {
      const std::string kind = name.substr(0, name.find('.') + 1);
      if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
      matched = matched || name.rfind(prefix, 0) == 0;
    }
    if (!matched) {
      std::string known;
      for (const std::string& kind : kinds) known += (known.empty() ? "" : ", ") + kind;
      throw UsageError("no figure of the board starts with '" + prefix + "' (they start with " +
                       known + ")");
    }
    for (const auto& [name, value] : sim::PlantOf(board_).figures()) {
      if (name.rfind(prefix, 0) != 0) continue;
      figures[name] = value;
      char shown[64];
      std::snprintf(shown, sizeof shown, "%.6g", value);
      line += "  " + name + "=" + shown;
    }
    record["figures"] = figures;
    emit(record, line);
    return 0;
  }

  int failed(size_t number, const std::string& command, const std::string& message, int code) {
    json record{{"line", number}, {"command", command}, {"error", message}};
    emit(record, "error  line " + std::to_string(number) + ": " + message);
    std::fprintf(stderr, "itemctl: line %zu: %s\n", number, message.c_str());
    return code;
  }

  void emit(const json& record, const std::string& text) {
    if (options_.json) {
      std::printf("%s\n", record.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    } else {
      std::printf("%s\n", text.c_str());
    }
  }

  const itemctl::PluginHost& host_;
  sim::Board& board_;
  const Options& options_;
  int exitCode_ = 0;
  bool stored_ = false;
};

std::string defaultPluginPath() {
  return (host::programDirectory() / ITEMCTL_PLUGIN).string();
}

// What can be checked without the board or the plug-in is checked first.
void checkArguments(const std::string& command, const Options& options) {
  for (const std::string& id : options.ids) {
    if (!itemctl::parseItemId(id)) {
      throw UsageError("'" + id + "' is not an item id (up to 8 hex digits)");
    }
  }
  if (command == "describe" || command == "get" || command == "set") {
    itemctl::checkCall(command, options.call);
  }
  std::string error;
  if (!itemctl::parseShape(options.call.shape, &error)) throw UsageError(error);
  if (!options.setFirst.empty() && !itemctl::parseItemId(options.setFirst)) {
    throw UsageError("'" + options.setFirst + "' is not an item id (up to 8 hex digits)");
  }
  if (!itemctl::parseValue(options.setValue)) {
    throw UsageError("'" + options.setValue +
                     "' is not a value (decimal, negative, or hexadecimal with 0x)");
  }
  if (command == "serve") {
    if (const std::string refused = itemctl::serveOptionsError(options.serve); !refused.empty()) {
      throw UsageError(refused);
    }
  }
}

// A run FILE, read whole before anything is loaded; standard input is read as the run goes.
Lines scriptLines(const Options& options) {
  if (options.script == "-") return Lines();
  sim::FileRead file = sim::readFileAtMost(options.script, kRunFileLimit);
  if (!file.ok) throw UsageError(options.script + ": cannot be read: " + file.why);
  return Lines(std::move(file.bytes));
}

int run(const std::string& command, const Options& options) {
  checkArguments(command, options);
  Lines lines = command == "run" ? scriptLines(options) : Lines();
  // Held to the end of the run: no other run reads or writes this board meanwhile.
  std::optional<sim::StateLock> lock;
  if (!options.state.empty()) lock.emplace(options.state);
  std::unique_ptr<sim::Board> board =
      sim::openBoard(options.board, options.state, sim::FlashContents::OnFirstUse);
  const hosts::ViolationReport violations(*board, "itemctl", options.json);
  const uint64_t loaded = board->stateChanges();
  std::unique_ptr<sim::JsonLinesSink> accessLog;
  if (!options.accessLog.empty()) {
    try {
      accessLog = std::make_unique<sim::JsonLinesSink>(options.accessLog);
    } catch (const std::runtime_error& error) {
      throw FileError(error.what());
    }
    board->log().setSink(accessLog.get());
  }
  sim::installBoard(board.get());
  host::answerFirmwareTablesFromBoard();
  host::forwardDebugOutputToBoard();
  if (options.trace) {
    board->setDebugListener([](const std::string& text) {
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fflush(stderr);
    });
  }
  int status = 0;
  bool stored = false;
  {
    itemctl::PluginHost host(options.plugin.empty() ? defaultPluginPath() : options.plugin);
    if (command == "list") status = runList(host, options);
    if (command == "summary") status = runSummary(host, options);
    if (command == "describe") status = runDescribe(host, options);
    if (command == "get") status = runGet(host, *board, options);
    if (command == "set") {
      stored = options.call.store;
      status = runSet(host, options);
    }
    if (command == "watch") status = runWatch(host, *board, options);
    if (command == "run") {
      Script script(host, *board, options);
      status = script.run(lines);
      stored = script.stored();
    }
    if (command == "sensors") status = runSensors(host, *board, options);
    if (command == "serve") {
      itemctl::ServeOptions serve = options.serve;
      serve.json = options.json;
      status = itemctl::runServe(host, *board, serve);
    }
  }
  size_t reported = 0;
  if (command != "watch") reportResets(*board, reported);
  sim::installBoard(nullptr);
  board->log().setSink(nullptr);
  // The board as this run left it is what the next one starts from.
  if (!options.state.empty() && (stored || board->stateChanges() != loaded)) {
    board->saveState(options.state);
  }
  if (accessLog && !accessLog->close()) {
    std::fprintf(stderr, "itemctl: %s: the access log could not be written completely\n",
                 options.accessLog.c_str());
    if (status == 0) status = kExitUsage;
  }
  return status;
}

// The plug-in loaded on the built-in board, as the host application finds it; no --state.
int runVersion(const Options& options) {
  const std::string path = options.plugin.empty() ? defaultPluginPath() : options.plugin;
  std::printf("itemctl %s\n", hosts::kHostVersion);
  std::fflush(stdout);
  const std::unique_ptr<sim::Board> board =
      sim::buildBoard(nlohmann::json::object(), sim::FlashContents::OnFirstUse);
  sim::installBoard(board.get());
  size_t items = 0;
  {
    const itemctl::PluginHost host(path);
    items = host.items().size();
  }
  sim::installBoard(nullptr);
  if (options.json) {
    std::printf("%s\n", json{{"tool", "itemctl"},
                             {"version", hosts::kHostVersion},
                             {"plugin", {{"path", path}, {"items", items}}}}
                            .dump(1)
                            .c_str());
  } else {
    std::printf(
        "plug-in %s: %zu items registered on the built-in board (the plug-in carries "
        "no version number of its own)\n",
        path.c_str(), items);
  }
  return 0;
}

// An error that ends the run: a line on standard error, and under --json the one documented
// object on standard output.
int fail(bool asJson, int code, const std::string& message) {
  std::fprintf(stderr, "itemctl: %s\n", message.c_str());
  if (asJson) std::printf("%s\n", hosts::errorJson(code, message).c_str());
  std::fflush(stdout);
  return code;
}

// What CLI11 left over, said as a user would: the first unknown option or command.
std::string leftOver(const std::vector<std::string>& words, bool hasCommand) {
  for (const std::string& word : words) {
    if (word.size() > 1 && word[0] == '-') return "unknown option " + word;
  }
  const std::string& word = words.front();
  return hasCommand ? "unexpected operand " + word
                    : "unknown command " + word +
                          " (commands: list, summary, describe, get, set, watch, run, sensors, "
                          "serve, help)";
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Known before the command line is understood, so a usage error answers in JSON too.
  const bool asJson = std::find(args.begin(), args.end(), "--json") != args.end();
  Options options;
  bool version = false;
  std::string helpTopic;
  CLI::App app{
      "Lists, describes, gets, sets and watches the plug-in's items on a simulated board.\n"
      "Exit codes: 0 ok, 1 failed, 2 usage or a file that cannot be used, 3 item status not\n"
      "success, 4 bad board file or --state, 5 board in use."};
  app.require_subcommand(0, 1);
  app.fallthrough();
  app.allow_extras();
  app.add_option("--board", options.board, "board file (JSON); the built-in board without it");
  app.add_option("--state", options.state,
                 "keep the board's mutable state in this folder (one run at a time)");
  app.add_option("--plugin", options.plugin,
                 "the plug-in (default: " ITEMCTL_PLUGIN " beside itemctl)");
  app.add_option("--access-log", options.accessLog,
                 "write every driver call to this file, one JSON line each");
  app.add_flag("--trace", options.trace, "show the plug-in's debug output on stderr");
  app.add_flag("--json", options.json, "JSON for scripts instead of tables (errors too)");
  app.add_flag("--version", version, "the version of itemctl and the plug-in it loads");
  app.add_flag("--board-time", options.boardTime,
               "get, sensors: a last line with the modeled board and SMBus time");

  CLI::App* list =
      app.add_subcommand("list", "every registered item, in registration order, with one get");
  list->add_option("--group", options.group, "only the items of this group (two hex digits)");
  list->add_option("--token", options.call.token, "API token for the token items: hex, or @FILE");
  itemctl::addShapeOptions(list, options.call.shape);
  CLI::App* summary =
      app.add_subcommand("summary", "each group's items with their values, a few lines each");
  summary->add_option("--token", options.call.token,
                      "API token for the token items: hex, or @FILE");
  itemctl::addShapeOptions(summary, options.call.shape);
  itemctl::addCallCommands(app, options.call, false);
  CLI::App* watch = app.add_subcommand("watch", "repeated gets, one line per round");
  watch->add_option("ID", options.ids, "item ids, hexadecimal; every sensor reading without one");
  watch->add_option("--interval", options.interval, "milliseconds of board time between rounds");
  watch->add_option("--count", options.count, "rounds");
  CLI::App* script = app.add_subcommand(
      "run", "one plug-in load, then a describe, get, set or sleep MS per line of FILE");
  script->add_option("FILE", options.script, "the lines; - or none: standard input");
  watch->add_option("--set", options.setFirst, "an item set once before the first round");
  watch->add_option("--value", options.setValue, "the value of that set (default 0)");
  watch->add_option("--payload", options.call.payload, "payload values of that set v1,v2,...");
  watch->add_option("--token", options.call.token, "API token of that set: hex bytes, or @FILE");
  itemctl::addShapeOptions(watch, options.call.shape);
  CLI::App* sensors =
      app.add_subcommand("sensors", "every sensor reading: temperatures, fans, voltages");
  sensors->add_option("--count", options.sensorRounds, "polls (default 1)");
  sensors->add_option("--interval", options.interval,
                      "milliseconds of board time between polls (default 1000)");
  itemctl::addShapeOptions(sensors, options.call.shape);
  CLI::App* serve = app.add_subcommand(
      "serve", "the items over HTTP: /data.json, /metrics, /events, /api/items/ID, a dashboard");
  serve->add_option("--listen", options.serve.listen,
                    "ADDR:PORT to listen on (default 127.0.0.1:8086; port 0: any free one)");
  serve->add_flag("--allow-remote", options.serve.allowRemote,
                  "allow an address other machines can reach");
  serve->add_option("--allow-host", options.serve.allowHosts,
                    "a host name the server answers to besides IP addresses and localhost");
  serve->add_option("--interval", options.serve.intervalMs,
                    "milliseconds between polls of every item (default 1000)");
  serve->add_flag("--allow-set", options.serve.allowSet,
                  "take sets (POST /api/items/ID) with the token of --token-file");
  serve->add_option("--token-file", options.serve.tokenFile,
                    "the file holding the sets' token (one line, 16 characters or more)");
  serve->add_option("--max-clients", options.serve.maxClients,
                    "connections served at once (default 64)");
  serve->add_option("--duration", options.serve.durationMs,
                    "milliseconds of real time to serve for (default: until interrupted)");
  CLI::App* help = app.add_subcommand("help", "this text, or the help of one command");
  help->add_option("COMMAND", helpTopic, "a command");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& request) {
    return app.exit(request);
  } catch (const CLI::CallForAllHelp& request) {
    return app.exit(request);
  } catch (const CLI::ParseError& error) {
    return fail(asJson, kExitUsage, itemctl::ownWords(error) + "; see itemctl help");
  }
  const bool hasCommand = !app.get_subcommands().empty();
  if (!app.remaining().empty()) {
    return fail(asJson, kExitUsage, leftOver(app.remaining(), hasCommand) + "; see itemctl help");
  }
  try {
    if (version) return runVersion(options);
    if (!hasCommand) return fail(asJson, kExitUsage, "no command given; see itemctl help");
    const std::string command = app.get_subcommands().front()->get_name();
    if (command == "help") {
      if (helpTopic.empty()) {
        // app.help() would show the help of the command given, which is "help" itself.
        std::printf("%s", app.get_formatter()
                              ->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal)
                              .c_str());
        return 0;
      }
      for (const CLI::App* sub : app.get_subcommands({})) {
        if (sub->get_name() == helpTopic) {
          std::printf("%s", sub->help().c_str());
          return 0;
        }
      }
      return fail(asJson, kExitUsage, "help: unknown command " + helpTopic + "; see itemctl help");
    }
    return run(command, options);
  } catch (const UsageError& error) {
    return fail(asJson, kExitUsage, error.what());
  } catch (const FileError& error) {
    return fail(asJson, kExitUsage, error.what());
  } catch (const itemctl::ServeError& error) {
    return fail(asJson, kExitUsage, error.what());
  } catch (const itemctl::PluginLoadError& error) {
    return fail(asJson, kExitUsage, error.what());
  } catch (const sim::BoardFileError& error) {
    return fail(asJson, hosts::kExitBoard, std::string("bad board file: ") + error.what());
  } catch (const sim::BoardInUseError& error) {
    return fail(asJson, hosts::kExitBoardInUse, error.what());
  } catch (const sim::StateError& error) {
    return fail(asJson, hosts::kExitBoard, error.what());
  } catch (const std::exception& error) {
    return fail(asJson, kExitFailure, error.what());
  }
}
