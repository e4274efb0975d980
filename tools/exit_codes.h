// The exit codes of itemctl and flashctl: one table for both, so a script reads a failure of
// either the same way. docs/itemctl.md and docs/flashctl.md show it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace hosts {

enum ExitCode : int {
  kExitOk = 0,
  // The operation failed: the update library answered with a failure status, the host declined
  // to go on, no item of that id is registered, an unexpected error.
  kExitFailed = 1,
  // The command line is wrong, or a file it names cannot be used (capsule, image, key, script,
  // access log, plug-in, update library).
  kExitUsage = 2,
  // itemctl: the item answered a get or set with a status other than success.
  kExitItemStatus = 3,
  // The board file is bad, a --state file is damaged, or the state could not be saved.
  kExitBoard = 4,
  // Another run holds the --state folder.
  kExitBoardInUse = 5,
  // flashctl: the board lost power during the run; the update is unfinished.
  kExitPowerLost = 6,
};

inline const char* exitName(int code) {
  switch (code) {
    case kExitOk:
      return "ok";
    case kExitFailed:
      return "failed";
    case kExitUsage:
      return "usage";
    case kExitItemStatus:
      return "item-status";
    case kExitBoard:
      return "board";
    case kExitBoardInUse:
      return "board-in-use";
    case kExitPowerLost:
      return "power-lost";
    default:
      return "unknown";
  }
}

// What --json prints on standard output for an error that ends the run.
inline std::string errorJson(int code, const std::string& message) {
  const nlohmann::ordered_json doc{
      {"error", {{"code", code}, {"kind", exitName(code)}, {"message", message}}}};
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The reference hosts' own version; it moves when their options or output change.
inline constexpr const char* kHostVersion = "1.1.0";

}  // namespace hosts
