// The processor's system management unit as its message mailboxes show it on the SMN: where the
// mailboxes sit and which messages they know depends on the processor's generation (a processor
// answers only at its own addresses). Software clears the response word, writes the arguments,
// writes the message; after the modeled request time the SMU has carried the message out, left
// its results in the argument registers and a response code in the response word.
//
// What the SMU controls is kept in the board's plant: "ratio.core" (the cores' effective ratio)
// with "clock.core", "power.package.limit" (W) and "power.package" (W, the package power the
// limit lets through of "power.package.demand"). The hardware-monitor table it writes to memory
// shows those and "temperature.cpu" (°C, the thermal model's) and "power.core" (W).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "sim/core/board.h"
#include "sim/devices/processor.h"

namespace sim {

class Smn;

struct SmuSettings {
  uint32_t tdpWatts = 170;
  // The TDP answer's low half: a companion figure software must shift away.
  uint32_t tdpLowHalf = 0x00B4;
  uint32_t overclockCapability = 0;  // the capability message's answer
  uint32_t requestMicroseconds = 25;
  uint32_t tableVersion = 0x00450005;
  // Faults: never answer; answer "busy" to the first k requests, and to the requests of these
  // numbers (1-based, counted over both mailboxes); answer "failed" to messages.
  bool silent = false;
  // Fault: no answer during the first silentMs of board time; then what is pending is carried out.
  uint64_t silentMs = 0;
  uint32_t busyAnswers = 0;
  std::set<uint64_t> busyRequests;
  std::set<uint32_t> rejectedMessages;
};

class Smu : public Component {
 public:
  static constexpr uint32_t kResponseOk = 0x01;
  static constexpr uint32_t kResponseFailed = 0xFF;
  static constexpr uint32_t kResponseUnknownCommand = 0xFE;
  static constexpr uint32_t kResponseBusy = 0xFC;
  static constexpr uint32_t kTableSize = 0x800;
  static constexpr uint32_t kTablePptLimit = 8;
  static constexpr uint32_t kTablePackagePower = 12;

  Smu(Board& board, Smn& smn, const ProcessorModel& model, SmuSettings settings);

  struct Request {
    uint32_t mailbox;  // 0 power, 1 hardware monitor
    uint32_t message;
    std::array<uint32_t, 6> arguments;
    uint32_t response;
  };
  // Every message carried out or answered, in order.
  const std::vector<Request>& requests() const { return requests_; }
  const SmuSettings& settings() const { return settings_; }

 private:
  struct Mailbox {
    uint32_t messageRegister;
    uint32_t responseRegister;
    std::array<uint32_t, 6> argumentRegisters;
    uint32_t messageCount;
    uint32_t response = 0;
    std::array<uint32_t, 6> arguments{};
    bool pending = false;
    uint32_t message = 0;
    uint64_t doneAtNs = 0;
    // What the last request left in the argument registers.
    std::array<uint32_t, 6> returned{};
  };

  void claim(Smn& smn, size_t mailbox);
  void settle(Mailbox& mailbox, size_t index);
  uint32_t carryOut(size_t index, Mailbox& mailbox);
  uint32_t power(Mailbox& mailbox, const std::optional<std::array<uint32_t, 5>>& prepared);
  uint32_t hwMonitor(Mailbox& mailbox);
  void writeTable();
  // A message whose arguments the SMU would not take: reported, answered "failed".
  uint32_t refuse(const Mailbox& mailbox, const char* rule);

  Board& board_;
  const ProcessorModel& model_;
  SmuSettings settings_;
  std::vector<Mailbox> mailboxes_;
  std::vector<Request> requests_;
  uint32_t busyLeft_;
  uint64_t requestCount_ = 0;
  // Arguments 1-5 a prepare returned, which its target-ratio message must carry back.
  std::optional<std::array<uint32_t, 5>> prepared_;
  uint32_t prepares_ = 0;
};

}  // namespace sim
