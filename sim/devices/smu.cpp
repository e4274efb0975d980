/*
 * Models the SMU's mailboxes as callbacks on SMN addresses chosen by processor generation. Writing
 * a message only marks its mailbox pending with a finish time; no timer runs. Later accesses to
 * the response or argument registers, or a new message, call settle, which carries out a request
 * whose time has come. carryOut applies the configured faults first, then hands the message to
 * power or hwMonitor, which work on the argument words in place and on the board's plant. settle
 * finally stores the response and logs the request.
 */
#include "sim/devices/smu.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/core/plant.h"
#include "sim/devices/smn.h"
#include "sim/firmware/variable_store.h"

namespace sim {

namespace {

// The generation table fills these by position, so the field order must match its rows.
struct PowerMessages {
  uint32_t prepare, ratio, tdp, ppt, overclockCap;
};

struct HwMonitorMessages {
  uint32_t version, transfer;
};

struct Generation {
  SmuGeneration generation;
  // powerCount is the highest message number accepted, not a tally. powerArguments is the address
  // of the first of six consecutive words.
  uint32_t powerMessage, powerResponse, powerArguments, powerCount;
  PowerMessages power;
  uint32_t monitorMessage, monitorResponse, monitorArguments;  // 0: no such mailbox
  HwMonitorMessages monitor;
};

constexpr Generation kGenerations[] = {
    {SmuGeneration::Family19h4x,
     0x03B10528,
     0x03B10578,
     0x03B10998,
     0x68,
     {0x57, 0x59, 0x5F, 0x15, 0x5E},
     0,
     0,
     0,
     {0, 0}},
    {SmuGeneration::Family19h6x,
     0x03B10530,
     0x03B1057C,
     0x03B109C4,
     0x71,
     {0x24, 0x26, 0x23, 0x3E, 0x2C},
     0x03B10524,
     0x03B10570,
     0x03B10A40,
     {0x04, 0x03}},
    {SmuGeneration::Family19h7x,
     0x03B10528,
     0x03B10578,
     0x03B10998,
     0x68,
     {0x57, 0x59, 0x5F, 0x15, 0x5E},
     0x03B10A20,
     0x03B10A80,
     0x03B10A88,
     {0x65, 0x66}},
};

const Generation* generationOf(SmuGeneration generation) {
  for (const Generation& g : kGenerations) {
    if (g.generation == generation) return &g;
  }
  return nullptr;
}

std::array<uint32_t, 6> argumentsFrom(uint32_t first) {
  return {first, first + 4, first + 8, first + 12, first + 16, first + 20};
}

// Gives the bit pattern of the single-precision value, not a converted integer: 120.0 becomes
// 0x42F00000.
uint32_t floatBits(double value) {
  const auto single = static_cast<float>(value);
  uint32_t bits = 0;
  std::memcpy(&bits, &single, sizeof bits);
  return bits;
}

}  // namespace

Smu::Smu(Board& board, Smn& smn, const ProcessorModel& model, SmuSettings settings)
    : board_(board),
      model_(model),
      settings_(std::move(settings)),
      busyLeft_(settings_.busyAnswers) {
  const Generation* g = generationOf(model.smu);
  // A generation without a table row gets no mailboxes and no plant defaults.
  if (g == nullptr) return;
  // The power mailbox must go in first: carryOut treats index 0 as power and everything else as
  // the monitor.
  mailboxes_.push_back(
      Mailbox{g->powerMessage, g->powerResponse, argumentsFrom(g->powerArguments), g->powerCount});
  if (g->monitorMessage != 0) {
    mailboxes_.push_back(
        Mailbox{g->monitorMessage, g->monitorResponse, argumentsFrom(g->monitorArguments), 0xFF});
  }
  // Claimed only once the list is complete. The callbacks keep an index rather than a reference,
  // which a growing vector could invalidate.
  for (size_t i = 0; i < mailboxes_.size(); ++i) claim(smn, i);
  Plant& plant = PlantOf(board_);
  // What the cores draw unlimited: a board file's package power where it gives one.
  if (!plant.has("power.package.demand")) {
    // Has to happen before power.package is overwritten with the capped figure below. A board file
    // giving 250 W with the default 230 W limit ends with demand 250 and package 230.
    plant.set("power.package.demand", plant.get("power.package", 120.0));
  }
  if (!plant.has("power.package.limit")) plant.set("power.package.limit", 230.0);
  if (!plant.has("temperature.cpu")) plant.set("temperature.cpu", 45.0);
  if (!plant.has("power.core")) plant.set("power.core", 60.0);
  plant.set("power.package",
            std::min(plant.get("power.package.demand", 0), plant.get("power.package.limit", 0)));
}

void Smu::claim(Smn& smn, size_t index) {
  Mailbox& box = mailboxes_[index];
  // The message register reads 0 here, so that a message written again is always a new write.
  smn.claim(box.messageRegister, {[] { return 0u; },
                                  [this, index](uint32_t message) {
                                    Mailbox& mailbox = mailboxes_[index];
                                    // An earlier request whose time has come is finished first;
                                    // otherwise it would still look pending and this message would
                                    // be dropped.
                                    settle(mailbox, index);
                                    if (mailbox.pending) return;  // still working: dropped
                                    mailbox.pending = true;
                                    mailbox.message = message;
                                    // At 1 µs per SMN access, the default 25 µs is over by the
                                    // 25th read of a tight poll.
                                    mailbox.doneAtNs =
                                        board_.nowNs() +
                                        uint64_t{settings_.requestMicroseconds} * Board::kNsPerUs;
                                  }});
  smn.claim(box.responseRegister, {[this, index] {
                                     Mailbox& mailbox = mailboxes_[index];
                                     settle(mailbox, index);
                                     return mailbox.response;
                                   },
                                   [this, index](uint32_t value) {
                                     Mailbox& mailbox = mailboxes_[index];
                                     // Settling first lets a finished request deliver its answer
                                     // before this value replaces it, so the old answer cannot
                                     // appear after software has cleared the word.
                                     settle(mailbox, index);
                                     mailbox.response = value;
                                   }});
  for (size_t a = 0; a < 6; ++a) {
    smn.claim(box.argumentRegisters[a], {[this, index, a] {
                                           Mailbox& mailbox = mailboxes_[index];
                                           settle(mailbox, index);
                                           return mailbox.arguments[a];
                                         },
                                         [this, index, a](uint32_t value) {
                                           Mailbox& mailbox = mailboxes_[index];
                                           // A request that is already due runs with the arguments
                                           // it had before this write; one not yet due will see
                                           // the new value.
                                           settle(mailbox, index);
                                           mailbox.arguments[a] = value;
                                         }});
  }
}

void Smu::settle(Mailbox& mailbox, size_t index) {
  // With silent set, the mailbox stays pending for good, so later messages to it are dropped as
  // well.
  if (!mailbox.pending || settings_.silent || board_.nowNs() < mailbox.doneAtNs) return;
  // Measured from the start of board time, not from the request: with silentMs 5, a message sent
  // at 1 ms is answered on the first access at or after 5 ms.
  if (board_.nowNs() < settings_.silentMs * Board::kNsPerMs) return;
  mailbox.pending = false;
  mailbox.response = carryOut(index, mailbox);
  // Copied after carryOut so that it includes the results; hwMonitor compares the next transfer
  // against it.
  mailbox.returned = mailbox.arguments;
  requests_.push_back(
      Request{static_cast<uint32_t>(index), mailbox.message, mailbox.arguments, mailbox.response});
}

uint32_t Smu::carryOut(size_t index, Mailbox& mailbox) {
  // Busy answers count too: with busyAnswers 2 and busyRequests holding 3, the first three
  // requests are all answered busy.
  const uint64_t number = ++requestCount_;
  // A prepare stands only for the power request right after it, whatever that one answers.
  std::optional<std::array<uint32_t, 5>> prepared;
  // The swap empties prepared_ ahead of every early return below. Monitor requests leave a prepare
  // standing.
  if (index == 0) prepared.swap(prepared_);
  if (busyLeft_ > 0) {
    --busyLeft_;
    return kResponseBusy;
  }
  if (settings_.busyRequests.count(number) != 0) return kResponseBusy;
  // Checked before the rejected list, so a listed number above the limit still answers unknown
  // command.
  if (mailbox.message > mailbox.messageCount) return kResponseUnknownCommand;
  if (settings_.rejectedMessages.count(mailbox.message) != 0) return kResponseFailed;
  return index == 0 ? power(mailbox, prepared) : hwMonitor(mailbox);
}

uint32_t Smu::refuse(const Mailbox& mailbox, const char* rule) {
  char text[160];
  std::snprintf(text, sizeof text, "message 0x%X: %s", mailbox.message, rule);
  board_.reportViolation(name(), text);
  return kResponseFailed;
}

uint32_t Smu::power(Mailbox& mailbox, const std::optional<std::array<uint32_t, 5>>& prepared) {
  // No null check is needed: a mailbox exists only if the constructor found this generation's row.
  const PowerMessages& m = generationOf(model_.smu)->power;
  Plant& plant = PlantOf(board_);
  auto& args = mailbox.arguments;
  const auto zeroFrom = [&](size_t first) {
    return std::all_of(args.begin() + static_cast<std::ptrdiff_t>(first), args.end(),
                       [](uint32_t a) { return a == 0; });
  };
  if (mailbox.message == m.tdp) {
    // The watts sit in the high half: 170 W with the default low half gives 0x00AA00B4.
    args = {(settings_.tdpWatts << 16) | (settings_.tdpLowHalf & 0xFFFF), 0, 0, 0, 0, 0};
  } else if (mailbox.message == m.overclockCap) {
    args = {settings_.overclockCapability, 0, 0, 0, 0, 0};
  } else if (mailbox.message == m.ppt) {
    if (!zeroFrom(1)) return refuse(mailbox, "the PPT request takes arguments 1-5 zero");
    if (args[0] == 0) return kResponseFailed;
    // The argument is in milliwatts: 88000 sets an 88 W limit, and a demand of 120 W then yields
    // 88 W of package power.
    plant.set("power.package.limit", args[0] / 1000.0);
    plant.set("power.package", std::min(plant.get("power.package.demand", 0), args[0] / 1000.0));
  } else if (mailbox.message == m.prepare) {
    if (!zeroFrom(0)) return refuse(mailbox, "the ratio prepare takes six zero arguments");
    // Argument 0 the ratio now; 1-5 the session the ratio message must hand back.
    ++prepares_;
    std::array<uint32_t, 5> session{};
    for (size_t i = 0; i < session.size(); ++i) {
      // The top byte is the word's position and the low 24 bits the prepare count, so the first
      // prepare returns 0x01000001 to 0x05000001. Words swapped or kept from the previous prepare
      // do not match.
      session[i] = (static_cast<uint32_t>(i + 1) << 24) | (prepares_ & 0xFFFFFF);
    }
    // The ratio travels in hundredths, and adding 0.5 rounds to the nearest: 47.25 becomes 4725.
    args[0] = static_cast<uint32_t>(plant.get("ratio.core", 0) * 100.0 + 0.5);
    std::copy(session.begin(), session.end(), args.begin() + 1);
    prepared_ = session;
  } else if (mailbox.message == m.ratio) {
    // Empty when another power message came in between, or when an earlier attempt already used
    // the prepare up, even if that attempt failed.
    if (!prepared) return refuse(mailbox, "a target ratio needs its prepare message right before");
    if (!std::equal(prepared->begin(), prepared->end(), args.begin() + 1)) {
      return refuse(mailbox,
                    "a target ratio carries arguments 1-5 as its prepare message returned them");
    }
    if (args[0] == 0) return kResponseFailed;
    plant.set("ratio.core", args[0] / 100.0);
    settleCoreClock(board_);
  } else {
    return kResponseUnknownCommand;
  }
  return kResponseOk;
}

uint32_t Smu::hwMonitor(Mailbox& mailbox) {
  const HwMonitorMessages& m = generationOf(model_.smu)->monitor;
  // The table requests run on one block: each carries what the one before left.
  if (mailbox.message == m.transfer && mailbox.arguments != mailbox.returned) {
    return refuse(mailbox, "a table transfer carries the arguments the request before returned");
  }
  if (mailbox.message == m.version) {
    // The other five words stay as software wrote them, and the next transfer must carry them too.
    mailbox.arguments[0] = settings_.tableVersion;
  } else if (mailbox.message == m.transfer) {
    writeTable();
  } else {
    return kResponseUnknownCommand;
  }
  return kResponseOk;
}

// The table lies where the firmware told the SMU at boot, which it also left in "AutoDetectData"
// at offsets 58 (low half) and 62 (high half).
void Smu::writeTable() {
  auto* store = board_.find<VariableStore>();
  if (store == nullptr) return;
  const Variable* detect =
      store->find(*Guid::parse(kSetupGuid), VariableStore::widen("AutoDetectData"));
  // 66 bytes is the least that holds the four-byte high half at offset 62.
  if (detect == nullptr || detect->data.size() < 66) return;
  uint32_t low = 0;
  uint32_t high = 0;
  std::memcpy(&low, detect->data.data() + 58, 4);
  std::memcpy(&high, detect->data.data() + 62, 4);
  const PhysAddr base = (PhysAddr{high} << 32) | low;
  // The whole table is written on each transfer, so bytes without a value are cleared to zero in
  // memory.
  std::vector<uint8_t> table(kTableSize, 0);
  const Plant& plant = PlantOf(board_);
  auto put = [&](uint32_t offset, double value) {
    // A model offset of 0 leaves that value out; one past 0x7FC would not fit four bytes and is
    // dropped.
    if (offset == 0 || offset + 4 > kTableSize) return;
    const uint32_t bits = floatBits(value);
    std::memcpy(table.data() + offset, &bits, 4);
  };
  put(kTablePptLimit, plant.get("power.package.limit", 0));
  put(kTablePackagePower, plant.get("power.package", 0));
  put(model_.hwMonitorSelector1Offset, plant.get("temperature.cpu", 0));
  put(model_.hwMonitorSelector2Offset, plant.get("power.core", 0));
  board_.memory().write(base, table.data(), table.size());
}

}  // namespace sim
