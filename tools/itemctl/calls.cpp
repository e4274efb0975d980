/*
 * Makes one item call from typed arguments: itemFor finds the item, bufferFor builds the buffer,
 * and getItem, setItem or listedGet hands both on to the plug-in's entry. Text that does not parse
 * ends in UsageError before that entry is reached. BoardTime stands apart: it notes the board's
 * clock and bus counters when built and reports the difference when asked, so it has to exist
 * before the call it measures.
 */
#include "tools/itemctl/calls.h"

#include <cstdio>
#include <vector>

#include "sim/core/board.h"
#include "sim/core/board_time.h"
#include "sim/devices/fch_smbus.h"
#include "tools/exit_codes.h"
#include "tools/itemctl/arguments.h"
#include "tools/itemctl/call_shape.h"
#include "tools/itemctl/item_text.h"

namespace itemctl {

// The reference points into host's own list, so it is good only as long as host lives.
const RegisteredItem& itemFor(const PluginHost& host, const std::string& id) {
  const auto parsed = parseItemId(id);
  if (!parsed) throw UsageError("'" + id + "' is not an item id (up to 8 hex digits)");
  const RegisteredItem* item = host.find(*parsed);
  if (item == nullptr) throw HostError("no item " + hex8(*parsed) + " is registered");
  return *item;
}

std::optional<CallBuffer> bufferFor(const RegisteredItem& item, const CallArgs& args) {
  // A token or a token length asks for the token layout even on an item without the flag; a
  // payload or a buffer size alone gives a plain buffer.
  const bool withToken = (item.descriptor.flags & quellan::ITEM_FLAG_TOKEN_BUFFER) != 0 ||
                         !args.token.empty() || !args.shape.tokenLength.empty();
  if (!withToken && args.payload.empty() && !args.shape.given()) return std::nullopt;
  std::vector<uint8_t> token;
  if (!args.token.empty()) {
    std::string error;
    auto parsed = parseToken(args.token, quellan::kTokenLength, &error);
    if (!parsed) throw UsageError(error);
    token = *parsed;
  }
  std::vector<uint32_t> payload;
  if (!args.payload.empty()) {
    auto parsed = parsePayload(args.payload);
    if (!parsed) throw UsageError("payload '" + args.payload + "' is not a list of values");
    payload = *parsed;
  }
  std::string error;
  const std::optional<BufferShape> shape = parseShape(args.shape, &error);
  if (!shape) throw UsageError(error);
  return CallBuffer(withToken, token, payload, *shape);
}

quellan::ItemDescriptor describeItem(const RegisteredItem& item) {
  quellan::ItemDescriptor d{};
  item.describe(&d);
  return d;
}

CallResult getItem(const RegisteredItem& item, const CallArgs& args) {
  // The buffer ends with this function: afterwards use the result's payload and overrun, not the
  // buffer pointer left in its record.
  auto buffer = bufferFor(item, args);
  return callGet(item, buffer ? &*buffer : nullptr);
}

CallResult setItem(const RegisteredItem& item, const CallArgs& args) {
  const auto value = parseValue(args.value);
  if (!value) {
    throw UsageError("'" + args.value +
                     "' is not a value (decimal, negative, or hexadecimal with 0x)");
  }
  auto buffer = bufferFor(item, args);
  const uint32_t mode =
      (args.store ? quellan::MODE_STORE : 0) | (args.apply ? quellan::MODE_APPLY : 0);
  return callSet(item, *value, mode, buffer ? &*buffer : nullptr);
}

CallResult listedGet(const RegisteredItem& item, CallArgs args) {
  // args is a copy, so the caller's token stays for the next item. Clearing comes before given()
  // is asked: on a plain item a token length alone does not stop the second try, a buffer size
  // does.
  if ((item.descriptor.flags & quellan::ITEM_FLAG_TOKEN_BUFFER) == 0) {
    args.token.clear();
    args.shape.tokenLength.clear();
  }
  auto buffer = bufferFor(item, args);
  return getAskingPlain(item, buffer ? &*buffer : nullptr, !args.shape.given());
}

int overrunExit(const CallResult& result) {
  if (!result.overrun) return 0;
  std::fprintf(stderr, "itemctl: %s\n", overrunText(result).c_str());
  return hosts::kExitFailed;
}

BoardTime::BoardTime(const sim::Board& board)
    : board_(board), startNs_(board.nowNs()), bus_(busNow(board)) {}

json BoardTime::toJson() const {
  const Bus bus = busNow(board_);
  // These are unsigned differences: a counter that fell below its value at the start would wrap to
  // a huge number.
  return {{"ns", board_.nowNs() - startNs_},
          {"bus_ns", bus.ns - bus_.ns},
          {"transactions", bus.transactions - bus_.transactions}};
}

std::string BoardTime::text() const {
  const Bus bus = busNow(board_);
  return "board time  " + sim::durationText(board_.nowNs() - startNs_) + " modeled, SMBus " +
         sim::durationText(bus.ns - bus_.ns) + " in " +
         std::to_string(bus.transactions - bus_.transactions) + " transactions";
}

BoardTime::Bus BoardTime::busNow(const sim::Board& board) {
  Bus bus;
  for (const auto& component : board.components()) {
    // Other components are passed over, and several controllers add up to one figure.
    if (const auto* c = dynamic_cast<const sim::FchSmbusController*>(component.get())) {
      bus.ns += c->busNs();
      bus.transactions += c->transactions().size();
    }
  }
  return bus;
}

}  // namespace itemctl
