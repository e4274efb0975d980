// watch and sensors: gets repeated on the board's clock, and every sensor reading grouped by kind.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/core/board.h"
#include "tools/exit_codes.h"
#include "tools/itemctl/arguments.h"
#include "tools/itemctl/calls.h"
#include "tools/itemctl/commands.h"
#include "tools/itemctl/item_text.h"
#include "tools/itemctl/readings.h"
#include "tools/itemctl/records.h"

namespace itemctl {

namespace {

using quellan::ItemDescriptor;

std::vector<const RegisteredItem*> sensorItems(const PluginHost& host, const ReadingKind& kind) {
  std::vector<const RegisteredItem*> out;
  for (const RegisteredItem& item : host.items()) {
    const ItemDescriptor& d = item.descriptor;
    // A header the board does not fit (ITEM_FLAG_HIDDEN) is left out, as sensors does.
    if ((d.flags & quellan::ITEM_FLAG_HIDDEN) != 0) continue;
    // Kinds are matched by address, so the caller must pass the element of kReadingKinds itself; a
    // copy with equal fields would match nothing. The pointers stored here refer to the host's own
    // items and are valid only while those stay in place.
    if (readingKindOf(d) == &kind) out.push_back(&item);
  }
  return out;
}

// One poll of every reading: a get each. False when a get wrote past its buffer.
bool printSensors(const PluginHost& host, sim::Board& board, const Options& options, Report& out) {
  bool clean = true;
  const BoardTime time(board);
  json all{{"time", board.nowMs()}};
  if (!options.json) {
    out.line("quellan32 sensors, board time " + std::to_string(board.nowMs()) + " ms");
  }
  for (const ReadingKind& kind : kReadingKinds) {
    json readings = json::array();
    if (!options.json) out.line(std::string(kind.heading) + ":");
    for (const RegisteredItem* item : sensorItems(host, kind)) {
      const CallResult result = getItem(*item, options.call);
      // One overrun makes the whole poll unclean, but the loop goes on, so the remaining items are
      // still read and reported.
      clean = clean && overrunExit(result) == 0;
      // Taken as signed 32-bit, so the bits 0xFFFFFFF6 read as -10.
      const auto value = static_cast<int32_t>(result.record.value);
      const bool ok = succeeded(result.record.status);
      const ItemDescriptor& d = item->descriptor;
      if (options.json) {
        // A failed get keeps its entry: value becomes null and status carries the reason.
        json reading{{"id", "0x" + hex8(d.id)},
                     {"name", d.name != nullptr ? d.name : ""},
                     {"status", result.record.status},
                     {"value", ok ? json(value) : json()},
                     {"unit", std::string(kind.unit)}};
        // The scaled figure is added only to a successful reading of a kind that has a figure key,
        // and not when the value is the "not connected" marker, which would otherwise be divided
        // like a real temperature. A value of 200 with a per of 10 gives 20.
        if (ok && !kind.figureKey.empty() &&
            !(kind.notConnected && value == quellan::kTemperatureNotConnected)) {
          reading[std::string(kind.figureKey)] = value / kind.per;
        }
        readings.push_back(reading);
        continue;
      }
      std::string name = std::string(d.name != nullptr ? d.name : hex8(d.id)) + ":";
      // Pads to 26 columns. The max keeps longer names whole, since resize to a plain 26 would cut
      // them; a 10-character name plus its colon gets 15 spaces.
      name.resize(std::max<size_t>(name.size(), 26), ' ');
      const std::string reading =
          ok ? readingText(kind, value) : "n/a (" + statusText(result.record.status) + ")";
      out.line("  " + name + reading);
    }
    if (options.json) all[std::string(kind.key)] = readings;
  }
  if (options.json) {
    all["board_time"] = time.toJson();
    // With several rounds each poll is one compact line, so a reader can split the stream by line;
    // a single poll is indented.
    out.line(all.dump(options.sensorRounds > 1 ? -1 : 2));
  } else if (options.boardTime) {
    out.line(time.text());
  }
  out.flush();
  return clean;
}

}  // namespace

int runSensors(const PluginHost& host, sim::Board& board, const Options& options, Report& out) {
  bool clean = true;
  for (uint32_t round = 0; round < options.sensorRounds; ++round) {
    // The sleep comes between rounds only: three rounds sleep twice.
    if (round != 0) {
      board.sleep(options.interval);
      if (!options.json) out.put("\n");
    }
    // printSensors must stay on the left of &&, or the first unclean round would stop later rounds
    // from being polled.
    clean = printSensors(host, board, options, out) && clean;
  }
  return clean ? 0 : hosts::kExitFailed;
}

// A board reset (a watchdog that expired) is the host's to know: the items' hardware came back
// as after power-on.
void reportResets(const sim::Board& board, size_t& reported) {
  // The caller keeps the cursor, so each reset is printed once. With three resets and reported at
  // 1, entries 1 and 2 are printed and reported ends at 3.
  for (; reported < board.resets().size(); ++reported) {
    const sim::Board::Reset& reset = board.resets()[reported];
    std::fprintf(stderr,
                 "itemctl: the board was reset by the %s at t=%llums; it came back as after "
                 "power-on\n",
                 reset.cause.c_str(), static_cast<unsigned long long>(reset.atMs));
  }
}

int runWatch(const PluginHost& host, sim::Board& board, const Options& options) {
  std::vector<const RegisteredItem*> items;
  for (const std::string& id : options.ids) items.push_back(&itemFor(host, id));
  // Without ids the watch covers every visible sensor item, in the order of kReadingKinds.
  if (items.empty()) {
    for (const ReadingKind& kind : kReadingKinds) {
      for (const RegisteredItem* item : sensorItems(host, kind)) items.push_back(item);
    }
  }
  // The set runs before the first round, so that round already reads the state after it. Its
  // status goes to stderr, and a failed status does not stop the watch.
  if (!options.setFirst.empty()) {
    const RegisteredItem& item = itemFor(host, options.setFirst);
    auto buffer = bufferFor(item, options.call);
    const CallResult result =
        callSet(item, *parseValue(options.setValue), 0, buffer ? &*buffer : nullptr);
    std::fprintf(stderr, "itemctl: set %s: status %u (%s)\n", hex8(item.descriptor.id).c_str(),
                 result.record.status, statusText(result.record.status).c_str());
  }
  // Starting from zero makes the first round also report resets that happened before the loop,
  // including during the set.
  size_t resets = 0;
  for (uint32_t round = 0; round < options.count; ++round) {
    if (round != 0) board.sleep(options.interval);  // the board's clock, not real time
    reportResets(board, resets);
    json results = json::array();
    std::string line = "t=" + std::to_string(board.nowMs()) + "ms";
    for (const RegisteredItem* item : items) {
      const CallResult result = getItem(*item, options.call);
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
      // This time is read after the gets, while the text line's t= is taken before them.
      std::printf("%s\n", json{{"time", board.nowMs()}, {"items", results}}.dump().c_str());
    } else {
      std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace itemctl
