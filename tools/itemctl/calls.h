// The calls the commands and the lines of run make: an item found by the id a user typed, the
// buffer its call carries, and what a call took on the board's clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "item/item.h"
#include "tools/itemctl/item_host.h"
#include "tools/itemctl/records.h"
#include "tools/itemctl/run_line.h"

namespace sim {
class Board;
}

namespace itemctl {

// Throws UsageError for an id that does not parse, HostError for one that is not registered.
const RegisteredItem& itemFor(const PluginHost& host, const std::string& id);
// Token-buffer items always get one, other items when the arguments ask for one.
std::optional<CallBuffer> bufferFor(const RegisteredItem& item, const CallArgs& args);

quellan::ItemDescriptor describeItem(const RegisteredItem& item);
CallResult getItem(const RegisteredItem& item, const CallArgs& args);
CallResult setItem(const RegisteredItem& item, const CallArgs& args);
// list and summary: the token goes to the token items alone, and an item whose values travel in a
// plain buffer is asked once more with one, unless the user gave the buffer's shape.
CallResult listedGet(const RegisteredItem& item, CallArgs args);

// A write past the caller's buffer is the plug-in's fault, whatever status it answered: said on
// stderr, exit 1. 0 when the call kept to its buffer.
int overrunExit(const CallResult& result);

// What a get or a sensors poll took on the board's modeled clock, and the part of it the SMBus
// controllers were busy with transactions.
class BoardTime {
 public:
  explicit BoardTime(const sim::Board& board);
  json toJson() const;
  std::string text() const;

 private:
  struct Bus {
    uint64_t ns = 0;
    uint64_t transactions = 0;
  };
  static Bus busNow(const sim::Board& board);

  const sim::Board& board_;
  uint64_t startNs_;
  Bus bus_;
};

}  // namespace itemctl
