/*
 * Models a Super I/O chip as register banks whose handlers carry its behaviour, plus a small
 * device that serves two fixed level words. Accesses arrive at port pairs: one pair takes an
 * unlock key sequence and then an index into the configuration bank, the other indexes the
 * hardware monitor, and a separate 256-byte port window gives live readings. The configuration
 * bits decide how the rest behaves: they gate GPIO access, freeze or run the fan curve, and arm a
 * watchdog counted down in onTime. Model code uses reg, setReg, hwm and setHwm to reach the same
 * registers without the port protocol. State kept outside the banks (key stage, held duties,
 * low-byte latches, watchdog start) is saved and restored separately.
 */
#include "sim/devices/super_io.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "sim/core/plant.h"
#include "sim/core/state_files.h"

namespace sim {

namespace {

constexpr uint8_t kEntryKey = 0x87;
constexpr uint8_t kExitKey = 0xAA;
constexpr uint8_t kDeviceSelect = 0x07;
constexpr uint8_t kBankSelect = 0x4E;
// Bits a bank select write must repeat unchanged; with 0x80 held from power-on, the high nibble
// written has to be 8.
constexpr uint8_t kBankSelectOwnBits = 0xF0;
constexpr uint8_t kBankSelectAtPowerOn = 0x80;
constexpr uint8_t kActivation = 0x30;
constexpr uint8_t kFanControl = 0x28;
constexpr uint8_t kLowSpeedDevice = 0x0D;
constexpr uint8_t kLowSpeed = 0xE1;
constexpr uint64_t kNsPerSecond = 1000000000;
constexpr uint8_t kSourceFirst = 0x00;
constexpr uint8_t kSourceSecond = 0x1D;
constexpr uint8_t kSourceThird = 0x1E;
constexpr uint8_t kMultiSource = 0x1F;
// Fits the five-bit selector field that controllerTemperature masks out with 0x1F.
constexpr uint8_t kSourceNone = 31;
constexpr uint8_t kWatchdogDevice = 0x08;
constexpr uint8_t kWatchdogCount = 0xF9;
constexpr uint8_t kWatchdogArm = 0x10;  // in 0x30 of the watchdog's device
constexpr uint8_t kResetRouteDevice = 0x0D;
constexpr uint8_t kResetRoute = 0xF0;
constexpr uint8_t kResetRouteBit = 0x08;

// The duty curve every controller applies to the temperature it follows.
constexpr double kCurveLowC = 30, kCurveHighC = 80, kDutyLow = 0.2, kDutyNoSource = 0.4;

}  // namespace

// Picks the scale window() divides a voltage by: 16 mV per count for these registers, 8 mV for the
// others. A pin at 1000 mV reads 63 (62.5 rounded) with the coarse step and 125 with the fine one;
// the byte tops out at 4080 mV or 2040 mV.
bool SuperIo::SixteenMillivoltStep(uint8_t reg) {
  switch (reg) {
    case 0x02:
    case 0x03:
    case 0x07:
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x10:
      return true;
    default:
      return false;
  }
}

namespace {

// Logical devices that get plain storage for registers 0x30 to 0xFF in buildConfig. A register of
// another device exists only if kConfigRegisters names it; otherwise reg() answers 0xFF and
// setReg() does nothing.
constexpr uint16_t kChipDevices[] = {0x07, 0x08, 0x09, 0x0D};

// Offsets carry the logical device above the register byte: 0x8F9 is register 0xF9 of device 8,
// the watchdog count. Registers common to the chip, such as 0x28, sit below 0x30 with no device
// part.
constexpr RegisterDef kConfigRegisters[] = {
    {"LDN", kDeviceSelect},
    {"CHIP_ID_HIGH", 0x20, 1, 0xD4, 0xFF},
    {"CHIP_ID_LOW", 0x21, 1, 0x28, 0xFF},
    {"FAN_CONTROL", kFanControl, 1, SuperIo::kFanControlRun},
    {"GPIO_ACTIVE_7", 0x730},
    {"GPIO6_DIR", 0x7F4, 1, 0xFF},
    {"GPIO6_DATA", 0x7F5},
    {"GPIO7_DIR", 0x7E0, 1, 0xFF},
    {"GPIO7_DATA", 0x7E1},
    {"GPIO8_DIR", 0x7E4, 1, 0xFF},
    {"GPIO8_DATA", 0x7E5},
    {"GPIO9_DIR", 0x7E8, 1, 0xFF},
    {"GPIO9_DATA", 0x7E9},
    {"GPIO_WDT_ACTIVE_8", 0x830},
    {"GPIO0_DIR", 0x8E0, 1, 0xFF},
    {"GPIO0_DATA", 0x8E1},
    {"GPIO1_DIR", 0x8F0, 1, 0xFF},
    {"GPIO1_DATA", 0x8F1},
    {"WDT_COUNT", 0x8F9},
    {"GPIO_ACTIVE_9", 0x930},
    {"GPIO2_DIR", 0x9E0, 1, 0xFF},
    {"GPIO2_DATA", 0x9E1},
    {"GPIO3_DIR", 0x9E4, 1, 0xFF},
    {"GPIO3_DATA", 0x9E5},
    {"GPIO4_DIR", 0x9F0, 1, 0xFF},
    {"GPIO4_DATA", 0x9F1},
    {"GPIO5_DIR", 0x9F4, 1, 0xFF},
    {"GPIO5_DATA", 0x9F5},
    {"FAN_LOW_SPEED", 0xDE1},
    {"WDT_ROUTE", 0xDF0},
};

// Looks for a named register at exactly this offset; nullptr sends hasReg on to the unnamed
// storage.
const RegisterDef* configDef(uint32_t offset) {
  for (const RegisterDef& def : kConfigRegisters) {
    if (def.offset == offset) return &def;
  }
  return nullptr;
}

// Every group's registers are in the table, its pins inputs at reset.
constexpr bool groupsHaveRegisters() {
  for (const SuperIo::GpioGroup& group : SuperIo::kGpioGroups) {
    bool direction = false, data = false;
    for (const RegisterDef& def : kConfigRegisters) {
      // A set direction bit means input, so a reset value of 0xFF is what makes the eight pins
      // start as inputs.
      direction =
          direction ||
          (def.offset == SuperIo::configOffset(group.device, group.direction) && def.reset == 0xFF);
      data = data || def.offset == SuperIo::configOffset(group.device, group.data);
    }
    if (!direction || !data) return false;
  }
  return true;
}
// A group added to kGpioGroups without its direction and data rows in the table stops the build
// here.
static_assert(groupsHaveRegisters());

constexpr auto kMonitorRegisters = [] {
  // One bank select, then four source registers for each fan bank. Entry 0 has to stay the bank
  // select: buildMonitor gives the entries from 1 on the fan control check.
  std::array<RegisterDef, 1 + 4 * std::size(SuperIo::kFanBanks)> defs{};
  defs[0] = {"BANK_SELECT", kBankSelect, 1, kBankSelectAtPowerOn};
  size_t at = 1;
  for (uint8_t bank : SuperIo::kFanBanks) {
    // The firmware's defaults: the CPU fan and the pump follow the CPU, the others the board.
    const uint8_t first = bank == 2 || bank == 11 ? 28 : 1;
    defs[at++] = {"FAN_SOURCE_1", SuperIo::monitorOffset(bank, kSourceFirst), 1, first};
    defs[at++] = {"FAN_SOURCE_2", SuperIo::monitorOffset(bank, kSourceSecond), 1, kSourceNone};
    defs[at++] = {"FAN_SOURCE_3", SuperIo::monitorOffset(bank, kSourceThird), 1, kSourceNone};
    // Resets to 0, so bit 0 is clear and controllerTemperature follows just the first source until
    // firmware turns the others on.
    defs[at++] = {"FAN_MULTI_SOURCE", SuperIo::monitorOffset(bank, kMultiSource)};
  }
  return defs;
}();

// Gives a window register its name from the table it belongs to; a fan takes two neighbouring
// registers, high byte first.
constexpr const char* windowName(uint8_t reg) {
  for (const SuperIo::Fan& fan : SuperIo::kFans) {
    if (fan.window == reg) return "FAN_SPEED_HIGH";
    if (fan.window + 1 == reg) return "FAN_SPEED_LOW";
  }
  for (const SuperIo::Temperature& t : SuperIo::kTemperatures) {
    if (t.window == reg) return "TEMPERATURE";
  }
  for (const SuperIo::Voltage& v : SuperIo::kVoltages) {
    if (v.window == reg) return "VOLTAGE";
  }
  return "MONITOR";
}

// The whole window is registers: the board file may hold any of them at a raw byte.
constexpr auto kWindowRegisters = [] {
  std::array<RegisterDef, 256> defs{};
  for (uint32_t reg = 0; reg < defs.size(); ++reg) {
    // Offset equals index, which lets buildWindow hook the registers by counting through them.
    defs[reg] = {windowName(static_cast<uint8_t>(reg)), reg, 1, 0, 0xFF};
  }
  return defs;
}();

constexpr RegisterDef kPortRegisters[] = {{"SIO_INDEX", 0}, {"SIO_DATA", 1}};
constexpr RegisterDef kHwmPortRegisters[] = {{"HWM_INDEX", 0}, {"HWM_DATA", 1}};

}  // namespace

// The sensor lists are filled in table order because window() uses one index for both table and
// list. The five banks must be built before powerOnDefaults, which resets them through their
// pointers.
SuperIo::SuperIo(Board& board) : RegisterDevice(board) {
  for (const Temperature& t : kTemperatures) temperatures_.emplace_back(board, t.figure);
  for (const Fan& fan : kFans) fanSpeeds_.emplace_back(board, fan.figure);
  buildConfig();
  buildMonitor();
  buildWindow();
  buildPorts();
  powerOnDefaults();
}

// Lays out the configuration space and hooks the registers with side effects: GPIO direction and
// data, fan control, and the watchdog's activation and count.
void SuperIo::buildConfig() {
  config_ = &addBank("config", kConfigRegisters);
  config_->addStorage(0, 0x30);
  for (uint16_t device : kChipDevices) config_->addStorage(configOffset(device, 0x30), 0xD0);
  for (const GpioGroup& group : kGpioGroups) {
    // The position in kGpioGroups is also the tens digit of the group's pin numbers, used below to
    // index inputs_.
    const auto index = static_cast<int>(&group - kGpioGroups);
    for (uint8_t r : {group.direction, group.data}) {
      const uint32_t offset = configOffset(group.device, r);
      const bool data = r == group.data;
      // Capturing the group by reference holds up because kGpioGroups is a static table that
      // outlives the handler.
      config_->onRead(offset, [this, &group, index, data](uint32_t held) -> uint32_t {
        if (!groupActive(group)) {
          char rule[80];
          std::snprintf(rule, sizeof rule,
                        "GPIO group %d read before its activation in register 0x30", index);
          violation(rule);
          return 0xFF;
        }
        if (!data) return held;
        // Inputs read the pin; outputs read back the latch.
        uint32_t value = 0;
        const uint8_t direction = reg(group.device, group.direction);
        for (unsigned bit = 0; bit < 8; ++bit) {
          const bool input = (direction >> bit & 1) != 0;
          // Bit 3 of group 4 is inputs_[43]. With direction 0xF0, latch 0x05 and the upper four
          // pins driven high, the read gives 0xF5.
          const bool level = input ? inputs_[index * 10 + bit] : (held >> bit & 1) != 0;
          value |= level ? 1u << bit : 0;
        }
        return value;
      });
      config_->onWrite(offset, [this, &group, index](const RegisterWrite& write) {
        if (groupActive(group)) return write.after;
        char rule[80];
        std::snprintf(rule, sizeof rule,
                      "GPIO group %d written before its activation in register 0x30", index);
        violation(rule);
        // Handing back the old value makes the refused write leave the register as it was.
        return write.before;
      });
    }
  }
  // Registers whose port writes must also pass through registerChanging, as setReg's do. The
  // handler calls it before the new value is stored, which the duty snapshot there depends on.
  const std::pair<uint8_t, uint8_t> tracked[] = {
      {0, kFanControl}, {kWatchdogDevice, kActivation}, {kWatchdogDevice, kWatchdogCount}};
  for (const auto& entry : tracked) {
    // Copies: clang before 16 cannot capture structured bindings.
    const uint8_t device = entry.first;
    const uint8_t r = entry.second;
    config_->onWrite(configOffset(device, r), [this, device, r](const RegisterWrite& write) {
      registerChanging(device, r, static_cast<uint8_t>(write.before),
                       static_cast<uint8_t>(write.after));
      return write.after;
    });
  }
}

void SuperIo::buildMonitor() {
  monitor_ = &addBank("monitor", kMonitorRegisters);
  monitor_->addStorage(0, 0x1000);
  monitor_->onWrite(kBankSelect, [this](const RegisterWrite& write) {
    // XOR leaves the bits that differ. With 0x80 held, writing 0x82 differs in bit 1 and is taken;
    // writing 0x02 also differs in bit 7 and is refused.
    if (((write.data ^ write.before) & kBankSelectOwnBits) == 0) return write.after;
    violation("bank select write changed bits 7-4 of register 0x4E");
    return write.before;
  });
  // Fan sources may change only while fan control is held, so firmware has to clear bit 4 of
  // register 0x28 first.
  for (size_t i = 1; i < kMonitorRegisters.size(); ++i) {
    monitor_->onWrite(kMonitorRegisters[i].offset, [this](const RegisterWrite& write) {
      if (fanControlHeld()) return write.after;
      violation("fan source register written while register 0x28 bit 4 is set");
      return write.before;
    });
  }
}

void SuperIo::buildWindow() {
  window_ = &addBank("window", kWindowRegisters);
  for (uint32_t r = 0; r < kWindowRegisters.size(); ++r) {
    // The stored byte is ignored and the reading worked out at each access; going through
    // readWindow, not window(), keeps the fan byte latch in play.
    window_->onRead(r, [this, r](uint32_t) { return readWindow(static_cast<uint8_t>(r)); });
  }
  window_->exposePorts(kWindowBase, 0x100);
}

// Wires both index/data pairs. Outside configuration mode the first pair reads 0xFF and a data
// write does not reach the configuration bank; the monitor pair needs no key.
void SuperIo::buildPorts() {
  ports_ = &addBank("ports", kPortRegisters);
  ports_->onRead(0, [this](uint32_t held) { return configMode() ? held : 0xFFu; });
  ports_->onWrite(0, [this](const RegisterWrite& write) {
    return writeIndex(static_cast<uint8_t>(write.data));
  });
  ports_->onRead(1, [this](uint32_t) { return configMode() ? uint32_t{readData()} : 0xFFu; });
  ports_->onWrite(1, [this](const RegisterWrite& write) {
    if (configMode()) writeData(static_cast<uint8_t>(write.data));
    return write.after;
  });
  ports_->exposePorts(kIndexPort, 2);

  hwmPorts_ = &addBank("hwm ports", kHwmPortRegisters);
  hwmPorts_->onRead(1, [this](uint32_t) {
    // Bank and address are looked up at each access, so a changed bank select applies from the
    // next one.
    const uint8_t bank = static_cast<uint8_t>(monitor_->value(kBankSelect));
    const auto address = static_cast<uint8_t>(hwmPorts_->value(0));
    return monitor_->read(monitorOffset(bank, address), 1, AccessPath{Via::Indirect});
  });
  hwmPorts_->onWrite(1, [this](const RegisterWrite& write) {
    const uint8_t bank = static_cast<uint8_t>(monitor_->value(kBankSelect));
    const auto address = static_cast<uint8_t>(hwmPorts_->value(0));
    // Passes through the bank's write path so the bank select and fan source handlers of
    // buildMonitor can refuse the value.
    monitor_->write(monitorOffset(bank, address), 1, write.data & 0xFF, AccessPath{Via::Indirect});
    return write.after;
  });
  hwmPorts_->exposePorts(kHwmPorts, 2);
}

// Returns what the index register is to hold after the write. In configuration mode that is the
// byte itself, except for the exit key, which ends the mode and leaves the index alone.
uint32_t SuperIo::writeIndex(uint8_t byte) {
  // The register keeps the index: keys never reach it.
  const auto index = static_cast<uint8_t>(ports_->value(0));
  if (configMode()) {
    if (byte == kExitKey) {
      keyStage_ = 0;
      return index;
    }
    return byte;
  }
  // Entry keys must come in a row: any other byte sets the count back to 0, so 0x87, 0x12, 0x87
  // counts as one key.
  keyStage_ = byte == kEntryKey ? static_cast<uint8_t>(keyStage_ + 1) : 0;
  return index;
}

// Resets the banks and the state beside them. inputs_ and held_ are left alone, so driven pin
// levels and fixed window bytes survive a power-on.
void SuperIo::powerOnDefaults() {
  keyStage_ = 0;
  for (RegisterFile* bank : {config_, monitor_, window_, ports_, hwmPorts_}) bank->reset();
  heldDuty_.fill(0);
  latchedLow_.fill(0);
  latchPending_.fill(false);
  watchdogFromNs_ = board_.nowNs();
}

void SuperIo::onPowerOn() {
  powerOnDefaults();
}

// A register exists if it is named in the table or covered by storage; reg and setReg both depend
// on this.
bool SuperIo::hasReg(uint8_t device, uint8_t r) const {
  const uint32_t offset = configOffset(device, r);
  return configDef(offset) != nullptr || config_->hasStorage(offset);
}

// Takes the stored byte without the read handlers, so a GPIO data register gives its output latch
// here, not the pin levels. A register that does not exist reads 0xFF, as if each of its bits were
// set.
uint8_t SuperIo::reg(uint8_t device, uint8_t r) const {
  if (!hasReg(device, r)) return 0xFF;
  return static_cast<uint8_t>(config_->value(configOffset(device, r)));
}

// Bypasses the GPIO activation check that port writes meet. registerChanging runs before the store
// because it compares old with new and may still need the old value in place.
void SuperIo::setReg(uint8_t device, uint8_t r, uint8_t value) {
  if (!hasReg(device, r)) return;
  registerChanging(device, r, reg(device, r), value);
  config_->set(configOffset(device, r), value);
}

void SuperIo::registerChanging(uint8_t device, uint8_t r, uint8_t before, uint8_t value) {
  // Acts only on the change from running to held; writing a clear bit again keeps the duties first
  // captured.
  if (r == kFanControl && (before & kFanControlRun) != 0 && (value & kFanControlRun) == 0) {
    // Taken before the register changes: duty() answers the held figures from then on.
    for (uint8_t bank : kFanBanks) heldDuty_[bank] = duty(bank);
  }
  // Only the 0-to-1 edge counts as arming, so rewriting 0x30 with the bit already set does not
  // restart the second. Any write of the count does, even with the same value.
  const bool arming =
      r == kActivation && (before & kWatchdogArm) == 0 && (value & kWatchdogArm) != 0;
  if (device == kWatchdogDevice && (r == kWatchdogCount || arming)) {
    watchdogFromNs_ = board_.nowNs();
  }
}

void SuperIo::violation(const std::string& rule) {
  board_.reportViolation(name(), rule);
}

// Takes the bank as an argument, so the result does not depend on the bank select firmware has
// left behind.
uint8_t SuperIo::hwm(uint8_t bank, uint8_t r) const {
  return static_cast<uint8_t>(monitor_->value(monitorOffset(bank, r)));
}

void SuperIo::setHwm(uint8_t bank, uint8_t r, uint8_t value) {
  monitor_->set(monitorOffset(bank, r), value);
}

// Numbers past the array are ignored. The level is remembered even while the pin is an output and
// shows once it becomes an input.
void SuperIo::driveInput(uint8_t pin, bool high) {
  if (pin < inputs_.size()) inputs_[pin] = high;
}

// Pins are numbered group times ten plus bit: 43 is bit 3 of group 4, while 48 and 100 name no pin
// and give false. A pin of an inactive group is not an output, whatever its direction bit says.
bool SuperIo::pinIsOutput(uint8_t pin) const {
  if (pin % 10 > 7 || pin / 10 > 9) return false;
  const GpioGroup& group = kGpioGroups[pin / 10];
  const bool active = (reg(group.device, 0x30) & group.enableMask) != 0;
  return active && (reg(group.device, group.direction) >> (pin % 10) & 1) == 0;
}

// Outputs answer from the latch, everything else from the driven level, including pins of a group
// not yet activated. A number that names no pin reads low.
bool SuperIo::pinLevel(uint8_t pin) const {
  if (pin % 10 > 7 || pin / 10 > 9) return false;
  const GpioGroup& group = kGpioGroups[pin / 10];
  if (pinIsOutput(pin)) return (reg(group.device, group.data) >> (pin % 10) & 1) != 0;
  return inputs_[pin];
}

// Groups of one device share its register 0x30, so each is told apart by its own mask.
bool SuperIo::groupActive(const GpioGroup& group) const {
  return (reg(group.device, kActivation) & group.enableMask) != 0;
}

// Matches a group's direction or data register and gives nullptr for any other, including the
// activation register.
const SuperIo::GpioGroup* SuperIo::groupOf(uint8_t device, uint8_t r) const {
  for (const GpioGroup& group : kGpioGroups) {
    if (group.device == device && (group.data == r || group.direction == r)) return &group;
  }
  return nullptr;
}

// Uses read(), not value(), so the GPIO handlers run and firmware sees pin levels and activation
// violations.
uint8_t SuperIo::readData() {
  const auto device = static_cast<uint8_t>(config_->value(kDeviceSelect));
  const auto index = static_cast<uint8_t>(ports_->value(0));
  return static_cast<uint8_t>(
      config_->read(configOffset(device, index), 1, AccessPath{Via::Indirect}));
}

void SuperIo::writeData(uint8_t value) {
  const auto device = static_cast<uint8_t>(config_->value(kDeviceSelect));
  const auto index = static_cast<uint8_t>(ports_->value(0));
  const uint32_t offset = configOffset(device, index);
  // The device select lies in the reserved range but has to get through, or firmware could not
  // switch devices.
  if (index < 0x20 && index != kDeviceSelect) {
    // Reserved: the chip drops the write.
    config_->note(offset, 1, true, value, AccessPath{Via::Indirect}, true);
    return;
  }
  config_->write(offset, 1, value, AccessPath{Via::Indirect});
}

bool SuperIo::fanSourceRegister(uint8_t bank, uint8_t r) const {
  if (r != kSourceFirst && r != kSourceSecond && r != kSourceThird && r != kMultiSource) {
    return false;
  }
  return std::find(std::begin(kFanBanks), std::end(kFanBanks), bank) != std::end(kFanBanks);
}

// Reading a fan's high byte also captures its low byte, so the pair belongs to one moment. If the
// speed goes from 1279 (0x04FF) to 1280 (0x0500) between the two reads, the firmware still gets
// 0x04FF instead of 0x0400.
uint8_t SuperIo::readWindow(uint8_t r) {
  for (size_t i = 0; i < std::size(kFans); ++i) {
    const Fan& fan = kFans[i];
    if (fan.window == r) {
      latchedLow_[i] = window(static_cast<uint8_t>(r + 1));
      latchPending_[i] = true;
      return window(r);
    }
    if (fan.window + 1 == r) {
      // A low read uses up the latch, so a second one without a new high read is reported too,
      // though it returns the same byte.
      if (!latchPending_[i]) {
        char rule[80];
        std::snprintf(rule, sizeof rule, "fan speed low byte 0x%02X read before its high byte", r);
        violation(rule);
      }
      // The latch answers, also when stale: the chip keeps the low byte of the last high read.
      latchPending_[i] = false;
      return latchedLow_[i];
    }
  }
  return window(r);
}

uint8_t SuperIo::window(uint8_t r) const {
  // A byte fixed in held_ wins over the live figure; since selectorTemperature reads through here,
  // a held temperature steers the fans as well.
  auto held = held_.find(r);
  if (held != held_.end()) return held->second;
  for (size_t i = 0; i < std::size(kTemperatures); ++i) {
    if (kTemperatures[i].window == r) {
      // Clamped to the signed byte range before the cast; minus 5 degrees is stored as 0xFB.
      const double c = std::clamp(std::round(temperatures_[i].get(35)), -128.0, 127.0);
      return static_cast<uint8_t>(static_cast<int8_t>(c));
    }
  }
  for (size_t i = 0; i < std::size(kFans); ++i) {
    const Fan& fan = kFans[i];
    if (fan.window == r || fan.window + 1 == r) {
      // The clamp comes first because converting a double outside the 16-bit range is undefined.
      // 1500 rpm is 0x05DC: 0x05 from the high register, 0xDC from the low.
      const double rpm = std::clamp(std::round(fanSpeeds_[i].get(0)), 0.0, 65535.0);
      const auto word = static_cast<uint16_t>(rpm);
      return static_cast<uint8_t>(fan.window == r ? word >> 8 : word & 0xFF);
    }
  }
  for (const Voltage& v : kVoltages) {
    if (v.window == r) {
      const Plant* plant = board_.find<Plant>();
      double pin = plant != nullptr ? plant->get(v.figure, v.fallbackMv) : v.fallbackMv;
      // Scales by the resistor divider in front of the input; r1 of 0 means none. For example,
      // 12000 mV with r1 = 10 and r2 = 2 leaves 2000 mV, which reads 250 at 8 mV per count.
      if (v.r1 != 0) pin = pin * v.r2 / (v.r1 + v.r2);
      const double step = SixteenMillivoltStep(r) ? 16 : 8;
      return static_cast<uint8_t>(std::clamp(std::round(pin / step), 0.0, 255.0));
    }
  }
  return 0xFF;
}

// Turns a selector into degrees. The software selector takes the signed byte firmware wrote for
// the fan on this bank; others go through the temperature table. An unknown selector gives no
// value, which is different from 0 degrees.
std::optional<double> SuperIo::selectorTemperature(uint8_t bank, uint8_t selector) const {
  if (selector == kSoftwareSelector) {
    for (const Fan& fan : kFans) {
      if (fan.bank == bank) return static_cast<int8_t>(hwm(kSoftwareBank, fan.softwareTemperature));
    }
    return std::nullopt;
  }
  for (const Temperature& t : kTemperatures) {
    if (t.selector == selector) return static_cast<int8_t>(window(t.window));
  }
  return std::nullopt;
}

std::optional<double> SuperIo::controllerTemperature(uint8_t bank) const {
  const uint8_t selectors[] = {static_cast<uint8_t>(hwm(bank, kSourceFirst) & 0x1F),
                               static_cast<uint8_t>(hwm(bank, kSourceSecond) & 0x1F),
                               static_cast<uint8_t>(hwm(bank, kSourceThird) & 0x1F)};
  // Bit 0 of the multi-source register brings in the second and third selectors; otherwise they
  // are read but have no effect.
  const size_t sources = (hwm(bank, kMultiSource) & 1) != 0 ? 3 : 1;
  std::optional<double> hottest;
  for (size_t i = 0; i < sources; ++i) {
    auto t = selectorTemperature(bank, selectors[i]);
    // Sources without a temperature are skipped: 40, none and 55 give 55. If none has one, the
    // result stays empty and duty() falls back to kDutyNoSource.
    if (t && (!hottest || *t > *hottest)) hottest = t;
  }
  return hottest;
}

// Linear between the curve's ends: 55 degrees is halfway, so 0.2 + 0.8 * 0.5 = 0.6. At or below 30
// it stays 0.2, from 80 up it is 1. While control is held, the captured duty answers and
// temperature has no effect.
double SuperIo::duty(uint8_t bank) const {
  if (fanControlHeld()) return heldDuty_[bank & 0x0F];
  const auto t = controllerTemperature(bank);
  if (!t) return kDutyNoSource;
  const double f = std::clamp((*t - kCurveLowC) / (kCurveHighC - kCurveLowC), 0.0, 1.0);
  return kDutyLow + (1 - kDutyLow) * f;
}

// DC mode takes a mode pin actively driven low; a header without one, or whose pin is still an
// input, counts as PWM.
bool SuperIo::fanOnDc(size_t fan) const {
  const uint8_t pin = kFans[fan].modePin;
  return pin != kNoPin && pinIsOutput(pin) && !pinLevel(pin);
}

double SuperIo::fanShare(size_t fan) const {
  const Fan& header = kFans[fan];
  const double d = duty(header.bank);
  double share = d;
  if (fanOnDc(fan)) {
    const uint8_t sw = header.switchPin;
    // The switch is active low, and a header without a switch pin counts as having its regulator
    // on.
    const bool regulatorOn = sw == kNoPin || (pinIsOutput(sw) && !pinLevel(sw));
    // PWM cut and the DC regulator off: nothing drives the fan.
    share = regulatorOn ? std::max(0.0, (d - kDcStartDuty) / (1 - kDcStartDuty)) : 0;
  }
  // The low-speed bit scales the result in both PWM and DC mode.
  if ((reg(kLowSpeedDevice, kLowSpeed) & header.lowSpeedMask) != 0) share *= kLowSpeedShare;
  return share;
}

bool SuperIo::watchdogArmed() const {
  return (reg(kWatchdogDevice, 0x30) & kWatchdogArm) != 0 &&
         reg(kWatchdogDevice, kWatchdogCount) != 0;
}

void SuperIo::onTime(uint64_t) {
  // Whole seconds from the moment the count was armed or loaded, not on a grid of board time.
  while (watchdogArmed() && board_.nowNs() >= watchdogFromNs_ + kNsPerSecond) {
    // Moves on by exactly one second, not to the present, so the part of a second already run is
    // kept.
    watchdogFromNs_ += kNsPerSecond;
    const uint8_t left = static_cast<uint8_t>(reg(kWatchdogDevice, kWatchdogCount) - 1);
    // Must not be setReg: that would go through registerChanging and restart the second at the
    // current time.
    config_->set(configOffset(kWatchdogDevice, kWatchdogCount), left);
    // Without the route bit an expired count resets nothing; at 0 the watchdog is no longer armed,
    // so the loop ends.
    if (left == 0 && (reg(kResetRouteDevice, kResetRoute) & kResetRouteBit) != 0) {
      board_.reset("watchdog");
      return;
    }
  }
}

// Saves what the register banks do not hold. The watchdog's start is stored as time elapsed, so it
// can be placed against the board's clock on restore.
nlohmann::json SuperIo::deviceState() const {
  nlohmann::json latches = nlohmann::json::array();
  for (size_t i = 0; i < latchedLow_.size(); ++i) {
    // -1 marks a latch with no high read pending; its stale low byte is not saved and comes back
    // as 0.
    latches.push_back(latchPending_[i] ? static_cast<int>(latchedLow_[i]) : -1);
  }
  // Only a counting watchdog has a second under way.
  const uint64_t into =
      watchdogArmed() ? std::min(board_.nowNs() - watchdogFromNs_, kNsPerSecond) : 0;
  return nlohmann::json{{"keyStage", keyStage_},
                        {"heldDuty", heldDuty_},
                        {"latches", latches},
                        {"watchdogIntoSecondNs", into}};
}

void SuperIo::restoreDeviceState(const nlohmann::json& state) {
  // Checked whole before anything is taken: a refused file changes nothing.
  auto number = [&](const char* key, double low, double high) {
    auto it = state.find(key);
    return it != state.end() && it->is_number() && *it >= low && *it <= high;
  };
  // The length must match exactly, since the restore loops below index by the arrays' own sizes.
  auto list = [&](const char* key, size_t size, double low, double high) {
    auto it = state.find(key);
    if (it == state.end() || !it->is_array() || it->size() != size) return false;
    for (const auto& v : *it) {
      if (!v.is_number() || v < low || v > high) return false;
    }
    return true;
  };
  if (!state.is_object() || !number("keyStage", 0, 2) ||
      !list("heldDuty", heldDuty_.size(), 0, 1) || !list("latches", latchedLow_.size(), -1, 255) ||
      !number("watchdogIntoSecondNs", 0, kNsPerSecond)) {
    throw StateError("the Super I/O's own state is not keyStage, heldDuty, latches and " +
                     std::string("watchdogIntoSecondNs"));
  }
  keyStage_ = state["keyStage"].get<uint8_t>();
  for (size_t i = 0; i < heldDuty_.size(); ++i) heldDuty_[i] = state["heldDuty"][i].get<double>();
  for (size_t i = 0; i < latchedLow_.size(); ++i) {
    const int latch = state["latches"][i].get<int>();
    latchPending_[i] = latch >= 0;
    latchedLow_[i] = static_cast<uint8_t>(latch < 0 ? 0 : latch);
  }
  const auto into = state["watchdogIntoSecondNs"].get<uint64_t>();
  // Unsigned time would wrap if the board's clock were earlier than the elapsed part, so the start
  // is then set to 0.
  watchdogFromNs_ = board_.nowNs() >= into ? board_.nowNs() - into : 0;
}

namespace {

constexpr RegisterDef kSenseRegisters[] = {
    {"SENSE_UNAVAILABLE", LevelSense::kAvailable, 4, 0, 0xFFFFFFFF},
    {"SENSE_LEVEL", LevelSense::kLevels, 4, 0, 0xFFFFFFFF},
};

}  // namespace

// Both words are given by the caller and stored once at construction. The page is exposed at kBase
// only when mappable is true; otherwise the device exists but no memory window shows it.
LevelSense::LevelSense(Board& board, uint32_t unavailable, uint32_t levels, bool mappable)
    : RegisterDevice(board) {
  // Nothing else of the page answers: zeros, as the chipset reads its undecoded bytes.
  RegisterFile& words = addBank("", kSenseRegisters, 0x00);
  words.set(kAvailable, unavailable, 4);
  words.set(kLevels, levels, 4);
  if (mappable) words.exposeMemory("level sense", kBase, 0x1000);
}

}  // namespace sim
