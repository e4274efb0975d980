// The built-in board: a TALON Z770Q-B NETX as it leaves the factory.
#include "sim/boards/board_file.h"

namespace sim {

namespace {

constexpr const char* kBuiltinBoard = R"json(
{
  "memory": {
    "ram": [
      {"name": "low memory", "base": "0x0", "size": "0x100000"},
      {"name": "system memory", "base": "0x10000000", "size": "0x4000000"},
      {"name": "firmware reserved", "base": "0x7A000000", "size": "0x1000000"}
    ],
    "allocationPool": {"base": "0x10000000", "size": "0x4000000"}
  },
  "cpus": {
    "count": 16
  },
  "cmos": {
    "bytes": {}
  },
  "variables": {
  },
  "faults": {
    "failMapAt": 0,
    "failAllocationAt": 0
  }
}
)json";

}  // namespace

const nlohmann::json& builtinBoardDocument() {
  static const nlohmann::json doc = nlohmann::json::parse(kBuiltinBoard);
  return doc;
}

}  // namespace sim
