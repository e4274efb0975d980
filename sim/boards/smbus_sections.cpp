// Builders of the SMBus segments behind the FCH's two host controller ports and of the devices
// on them. A device's "model" picks its builder; "registers" is the plain one: byte registers
// that hold what is written, with optional pages and write protection.
#include <cstdio>
#include <map>
#include <stdexcept>

#include "sim/boards/board_file.h"
#include "sim/boards/sections.h"
#include "sim/core/smbus.h"
#include "sim/devices/fch_smbus.h"
#include "sim/devices/smbus_rails.h"

namespace sim {

namespace {

// The range check has to come before the cast, which would otherwise turn 0x150 into 0x50 without
// an error.
uint8_t byteKey(JsonReader& section, const std::string& key) {
  const uint64_t number = section.u64(key);
  if (number > 0xFF) section.fail(key, "not a byte");
  return static_cast<uint8_t>(number);
}

// Reads one protection sequence and keeps the order of the array. A missing key and an empty array
// both give an empty vector, which buildRegisterDevice refuses for "unlock" and accepts for
// "lock".
std::vector<SmbusProtection::Step> steps(JsonReader& section, const std::string& key) {
  std::vector<SmbusProtection::Step> out;
  if (!section.has(key)) return out;
  const nlohmann::json& list = section.raw(key);
  const std::string where = section.path() + "." + key;
  if (!list.is_array()) throw BoardFileError(where + ": expected an array of [register, value]");
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string at = where + "[" + std::to_string(i) + "]";
    // The size is checked first because elements 0 and 1 are indexed next. Errors name the entry
    // by its index, such as "unlock[1]".
    if (!list[i].is_array() || list[i].size() != 2) {
      throw BoardFileError(at + ": expected [register, value]");
    }
    out.push_back({JsonReader::parseByte(list[i][0], at), JsonReader::parseByte(list[i][1], at)});
  }
  return out;
}

// "0x21" is a register of page 0 (or a shared one), "3:0x21" one of page 3.
std::pair<uint8_t, uint8_t> registerKey(const std::string& key, const std::string& where,
                                        uint8_t pageCount) {
  // Without a colon the page stays 0 and the range check is skipped. With a prefix the page must
  // be below pageCount, so a device with a single page takes no prefix but "0:".
  const size_t colon = key.find(':');
  uint8_t page = 0;
  std::string reg = key;
  if (colon != std::string::npos) {
    page = JsonReader::parseByte(key.substr(0, colon), where);
    reg = key.substr(colon + 1);
    if (page >= pageCount) throw BoardFileError(where + ": no such page");
  }
  return {page, JsonReader::parseByte(reg, where)};
}

// Works on a component that already exists, so each builder calls it after board.add, and the
// builders that drive rails call updateRails after it. The caller passes the page count of its
// device, since that decides which page prefixes in "registers" are accepted.
void applyCommonKeys(SmbusRegisterTarget& target, JsonReader& device, uint8_t pageCount) {
  target.answering = device.boolean("answers", true);
  target.nackEvery = device.count("nackEvery", 0);
  if (device.has("registers")) {
    const nlohmann::json& registers = device.raw("registers");
    const std::string where = device.path() + ".registers";
    if (!registers.is_object()) throw BoardFileError(where + ": expected an object of reg: byte");
    // Keys come in the sorted order of nlohmann::json, not in the order of the file. Two spellings
    // of one register, such as "0:0x21" and "0x21", are different keys, so both are set in turn,
    // the prefixed one first.
    for (auto it = registers.begin(); it != registers.end(); ++it) {
      const std::string at = where + "." + it.key();
      const auto [page, reg] = registerKey(it.key(), at, pageCount);
      target.set(page, reg, JsonReader::parseByte(*it, at));
    }
  }
}

void buildRegisterDevice(Board& board, SmbusSegment& segment, const std::string& name,
                         uint8_t address, JsonReader& device) {
  // The layout must be complete before board.add, which gets it as a constructor argument. Without
  // "paging" the page count stays at the default of SmbusLayout, and that same count then limits
  // the page prefixes in applyCommonKeys.
  SmbusLayout layout;
  layout.storage = true;
  if (device.has("paging")) {
    JsonReader paging = device.object("paging");
    layout.pageRegister = byteKey(paging, "register");
    const uint64_t count = paging.count("count");
    // The count is stored in a uint8_t: 256 would wrap to 0, which is refused here as well because
    // it leaves no page to address.
    if (count == 0 || count > 0xFF) paging.fail("count", "must be 1 to 255");
    layout.pageCount = static_cast<uint8_t>(count);
    if (paging.has("shared")) {
      const nlohmann::json& shared = paging.raw("shared");
      const std::string where = paging.path() + ".shared";
      if (!shared.is_array()) throw BoardFileError(where + ": expected an array of registers");
      for (const nlohmann::json& reg : shared)
        layout.shared.push_back(JsonReader::parseByte(reg, where));
    }
    paging.finish();
  }
  if (device.has("protection")) {
    JsonReader protection = device.object("protection");
    SmbusProtection rules;
    rules.unlock = steps(protection, "unlock");
    rules.lock = steps(protection, "lock");
    // A missing "unlock" and an empty array both end here, since steps() returns an empty vector
    // for either. "lock" may stay empty.
    if (rules.unlock.empty()) protection.fail("unlock", "a protection needs an unlock sequence");
    rules.lockedAtReset = protection.boolean("lockedAtStart", true);
    rules.refuseWhileLocked =
        protection.choice("whenLocked", {"drop", "refuse"}, "drop") == "refuse";
    protection.finish();
    layout.protection = rules;
  }
  SmbusRegisterTarget& target =
      board.add<SmbusRegisterTarget>(name, board, segment, address, layout);
  applyCommonKeys(target, device, layout.pageCount);
}

void buildVrController(Board& board, SmbusSegment& segment, const std::string& name,
                       uint8_t address, JsonReader& device) {
  // Rail names that the file leaves out keep the defaults of VrController::Config, which is why
  // each field is passed as its own fallback.
  VrController::Config config;
  config.coreRail = device.string("coreRail", config.coreRail);
  config.socRail = device.string("socRail", config.socRail);
  config.telemetryFromPlant =
      device.choice("telemetry", {"plant", "registers"}, "plant") == "plant";
  VrController& target = board.add<VrController>(name, board, segment, address, config);
  // Eight pages, so register keys may carry the prefixes "0:" to "7:".
  applyCommonKeys(target, device, 8);
  // Comes after applyCommonKeys so that the rails are worked out with the file's register values
  // in place.
  target.updateRails();
}

void buildBoardRegulator(Board& board, SmbusSegment& segment, const std::string& name,
                         uint8_t address, JsonReader& device) {
  std::vector<BoardRegulator::Output> outputs;
  if (device.has("outputs")) {
    JsonReader list = device.object("outputs");
    // Each key of "outputs" is itself the number of the register that sets the output, so a
    // register can be listed only once. Without "outputs" the regulator is built with an empty
    // list.
    for (auto it = list.value().begin(); it != list.value().end(); ++it) {
      JsonReader output = list.object(it.key());
      BoardRegulator::Output out;
      out.reg = JsonReader::parseByte(it.key(), output.path());
      out.rail = output.string("rail");
      out.nominalMv = static_cast<double>(output.u64("nominalMv"));
      // The file gives the step in whole microvolts and the output keeps millivolts. The cast to
      // double comes before the division, so 6250 becomes 6.25; an integer division would give 6.
      out.stepMv = static_cast<double>(output.u64("stepUv")) / 1000;
      out.bit7Below = output.choice("bit7", {"below", "above"}, "below") == "below";
      output.finish();
      outputs.push_back(out);
    }
  }
  BoardRegulator& target =
      board.add<BoardRegulator>(name, board, segment, address, std::move(outputs));
  applyCommonKeys(target, device, 1);
  target.updateRails();
}

void buildPmic(Board& board, SmbusSegment& segment, const std::string& name, uint8_t address,
               JsonReader& device) {
  // Without "module" the device's own name stands in for the module's name.
  Pmic& target = board.add<Pmic>(name, board, segment, address, device.string("module", name));
  applyCommonKeys(target, device, 1);
  target.updateRails();
}

using DeviceBuilder = void (*)(Board&, SmbusSegment&, const std::string& name, uint8_t address,
                               JsonReader& device);
struct Model {
  const char* name;
  DeviceBuilder build;
};

// The single list of models: buildDevice takes both the accepted "model" names and the builder
// from it, so a new model needs just a builder and a row here. Names must differ, because
// buildDevice runs the builder of each row that matches.
constexpr Model kModels[] = {
    {"registers", buildRegisterDevice},
    {"vrController", buildVrController},
    {"regulator", buildBoardRegulator},
    {"pmic", buildPmic},
};

void buildDevice(Board& board, SmbusSegment& segment, const std::string& name, JsonReader& device) {
  std::vector<std::string> names;
  for (const Model& model : kModels) names.push_back(model.name);
  const std::string model = device.choice("model", names, "registers");
  const uint8_t address = byteKey(device, "address");
  // Bit 0 must be clear, so 0xA1 is refused while 0xA0, the 7-bit address 0x50, passes. An even
  // number is taken as already shifted: writing 0x50 here means the 7-bit address 0x28.
  if ((address & 1) != 0 || address == 0) {
    device.fail("address", "an 8-bit address: the 7-bit address shifted left by one");
  }
  for (const Model& candidate : kModels) {
    if (model == candidate.name) candidate.build(board, segment, name, address, device);
  }
}

// Settings for one port's controller. The transaction time starts as a copy of the board's timing,
// so the "timing" section has to be read before this runs; "transactionUs" then overrides it for
// this port alone. Without "controller" the other fields keep their defaults.
SmbusControllerConfig controllerConfig(const Board& board, JsonReader& port) {
  SmbusControllerConfig config;
  config.transactionNs = board.timing().smbusTransactionNs;
  if (!port.has("controller")) return config;
  JsonReader controller = port.object("controller");
  config.transactionNs = durationNs(controller, "transactionUs", Board::kNsPerUs,
                                    kMaxSmbusTransactionNs, config.transactionNs);
  const std::string owner = controller.choice("semaphoreOwner", {"none", "firmware", "os"}, "none");
  config.owner = owner == "firmware" ? SmbusControllerConfig::Owner::Firmware
                 : owner == "os"     ? SmbusControllerConfig::Owner::OsDriver
                                     : SmbusControllerConfig::Owner::None;
  // Three cases: "forever" gives UINT64_MAX, a number is converted from milliseconds (5 becomes
  // 5,000,000 ns), and with no key an owner other than "none" holds the semaphore forever. With
  // neither key nor owner the field keeps its default.
  if (controller.has("ownerHoldsMs")) {
    const nlohmann::json& holds = controller.raw("ownerHoldsMs");
    if (holds.is_string() && holds.get<std::string>() == "forever") {
      config.ownerHoldsUntilNs = UINT64_MAX;
    } else {
      const uint64_t ms =
          JsonReader::parseNatural(holds, controller.path() + ".ownerHoldsMs", "time");
      // Tested by division, because the product below could already have wrapped.
      if (ms > UINT64_MAX / Board::kNsPerMs) controller.fail("ownerHoldsMs", "too large");
      config.ownerHoldsUntilNs = ms * Board::kNsPerMs;
    }
  } else if (config.owner != SmbusControllerConfig::Owner::None) {
    config.ownerHoldsUntilNs = UINT64_MAX;
  }
  config.stuckBusy = controller.boolean("stuckBusy", false);
  config.slaveBusy = controller.boolean("slaveBusy", false);
  config.contendNs =
      durationNs(controller, "contendUs", Board::kNsPerUs, kMaxSmbusTransactionNs, 0);
  config.collisionAt = controller.count("collisionAt", 0);
  config.failTransactionAt = controller.count("failTransactionAt", 0);
  controller.finish();
  return config;
}

// The devices of a port, the built-in board's before those a board file adds: an address taken
// twice is then reported under the name of the device the file added.
std::vector<std::string> builtInFirst(const nlohmann::json& devices, const char* port) {
  const nlohmann::json& builtIn = builtinBoardDocument();
  // Stays null when the built-in document has no such port or no device list there. All devices
  // then count as added and keep their key order.
  const nlohmann::json* known = nullptr;
  if (auto smbus = builtIn.find("smbus"); smbus != builtIn.end() && smbus->is_object()) {
    if (auto at = smbus->find(port); at != smbus->end() && at->is_object()) {
      if (auto list = at->find("devices"); list != at->end() && list->is_object()) known = &*list;
    }
  }
  std::vector<std::string> first, added;
  for (auto it = devices.begin(); it != devices.end(); ++it) {
    (known != nullptr && known->contains(it.key()) ? first : added).push_back(it.key());
  }
  // Key order alone would not do: an added device named "a" would come before a built-in "b", and
  // a shared address would be reported against the built-in one.
  first.insert(first.end(), added.begin(), added.end());
  return first;
}

}  // namespace

// Builds both ports, whatever the section holds. For each port the segment comes first, since the
// controller and the devices are constructed with a reference to it, then the controller, then the
// devices in the order of builtInFirst.
void buildSmbus(Board& board, JsonReader& section) {
  struct Port {
    const char* key;
    const char* segment;
    const char* controller;
    uint16_t base;
  };
  static constexpr Port kPorts[] = {{"port0", "smbus0", "smbus0.controller", 0xB00},
                                    {"port1", "smbus1", "smbus1.controller", 0xB20}};
  // Software waits on the controllers by reading it.
  board.add<DelayPort>("delay-port", board);
  for (const Port& at : kPorts) {
    const char* key = at.key;
    SmbusSegment& segment = board.add<SmbusSegment>(at.segment, board);
    // A port the section leaves out still gets its segment and a controller with the board's
    // transaction time, so its registers exist with no device behind them.
    if (!section.has(key)) {
      SmbusControllerConfig config;
      config.transactionNs = board.timing().smbusTransactionNs;
      board.add<FchSmbusController>(at.controller, board, segment, at.base, config);
      continue;
    }
    JsonReader port = section.object(key);
    board.add<FchSmbusController>(at.controller, board, segment, at.base,
                                  controllerConfig(board, port));
    if (port.has("devices")) {
      JsonReader devices = port.object("devices");
      // Made anew for each port, so the same address may be used on both segments.
      std::map<uint64_t, std::string> taken;  // address: the device built there
      for (const std::string& name : builtInFirst(devices.value(), key)) {
        // An entry set to null builds nothing and takes no address.
        if (devices.value()[name].is_null()) continue;
        JsonReader device = devices.object(name);
        // A missing address counts as 0 here. That matches no earlier device, because buildDevice
        // refuses 0 before it could be entered in the map.
        const uint64_t address = device.has("address") ? device.u64("address") : 0;
        if (auto owner = taken.find(address); owner != taken.end()) {
          // Eight bytes are enough: a match means that an earlier device passed buildDevice with
          // this address, so it is at most 0xFE and prints as four characters.
          char text[8];
          std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(address));
          devices.fail(name, owner->second + " already answers at " + text);
        }
        try {
          buildDevice(board, segment, name, device);
        } catch (const std::invalid_argument& error) {
          // A name another component has or no component can have.
          devices.fail(name, error.what());
        }
        // Entered after the build has succeeded, so the map holds accepted addresses only.
        taken[address] = name;
        device.finish();
      }
    }
    port.finish();
  }
}

}  // namespace sim
