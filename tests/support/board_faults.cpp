/*
 * Builds the table of board faults once and hands out the same copy to the tests. Each row pairs a
 * JSON patch, merged over the built-in board, with the longest time a later call may take. Only
 * the row where GBL_EN is never set gets the longer bound.
 */
#include "tests/support/board_faults.h"

namespace testing_support {

namespace {

using nlohmann::json;

// Puts the same settings on port0 and port1, so neither SMBus controller is left working.
json BothControllers(const json& controller) {
  return {{"smbus",
           {{"port0", {{"controller", controller}}}, {"port1", {{"controller", controller}}}}}};
}

}  // namespace

// The static is filled on the first call and lives until exit, so the returned reference and the
// name pointers stay valid.
const std::vector<BoardFault>& BoardFaults() {
  static const std::vector<BoardFault> faults = {
      {"lock held for good", {{"globalLock", {{"owner", "firmware"}}}}, kLockCallBoundMs},
      {"GBL_EN never set", {{"globalLock", {{"gblEn", false}}}}, kGblEnCallBoundMs},
      {"SMU silent", {{"smu", {{"silent", true}}}}, kLockCallBoundMs},
      {"SMU busy for every request", {{"smu", {{"busyAnswers", 1000000}}}}, kLockCallBoundMs},
      {"SMBus semaphores held for good", BothControllers({{"semaphoreOwner", "firmware"}}),
       kLockCallBoundMs},
      {"SMBus controllers stuck busy", BothControllers({{"stuckBusy", true}}), kLockCallBoundMs},
      {"Super I/O absent", {{"superIo", {{"present", false}}}}, kLockCallBoundMs},
      {"both mailboxes silent",
       {{"requestMailbox", {{"enabled", false}}}, {"tokenMailbox", {{"enabled", false}}}},
       kLockCallBoundMs},
      {"first map fails", {{"faults", {{"failMapAt", 1}}}}, kLockCallBoundMs},
      {"a map during start-up fails", {{"faults", {{"failMapAt", 300}}}}, kLockCallBoundMs},
      {"first allocation fails", {{"faults", {{"failAllocationAt", 1}}}}, kLockCallBoundMs},
      // 745 mV: "CPU Core Voltage" reads an index below its range.
      {"core rail below its range",
       {{"smbus",
         {{"port1",
           {{"devices",
             {{"vr-controller", {{"registers", {{"3:0x0C", "0x64"}, {"3:0x0D", "0x00"}}}}}}}}}}}},
       kLockCallBoundMs},
  };
  return faults;
}

}  // namespace testing_support
