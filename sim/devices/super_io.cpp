#include "sim/devices/super_io.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "sim/core/plant.h"

namespace sim {

namespace {

constexpr uint8_t kEntryKey = 0x87;
constexpr uint8_t kExitKey = 0xAA;
constexpr uint8_t kDeviceSelect = 0x07;
constexpr uint8_t kBankSelect = 0x4E;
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

SuperIo::SuperIo(Board& board) : board_(board) {
  for (const Temperature& t : kTemperatures) temperatures_.emplace_back(board, t.figure);
  for (const Fan& fan : kFans) fanSpeeds_.emplace_back(board, fan.figure);
  board.attachPorts(kIndexPort, 2, this);
  board.attachPorts(kHwmPorts, 2, this);
  board.attachPorts(kWindowBase, 0x100, this);
  powerOnDefaults();
}

void SuperIo::powerOnDefaults() {
  keyStage_ = 0;
  index_ = 0;
  device_ = 0;
  global_.fill(0);
  global_[0x20] = 0xD4;  // chip ID
  global_[0x21] = 0x28;
  global_[0x28] = 0x10;
  devices_.clear();
  for (const GpioGroup& group : kGpioGroups) {
    devices_[group.device][group.direction] = 0xFF;  // every pin an input after reset
  }
  devices_[kResetRouteDevice][0xE1] = 0;
  for (auto& bank : banks_) bank.fill(0);
  heldDuty_.fill(0);
  latchedLow_.fill(0);
  latchPending_.fill(false);
  watchdogFromNs_ = board_.nowNs();
  for (uint8_t bank : kFanBanks) {
    // The firmware's defaults: the CPU fan and the pump follow the CPU, the others the board.
    banks_[bank][kSourceFirst] = bank == 2 || bank == 11 ? 28 : 1;
    banks_[bank][kSourceSecond] = kSourceNone;
    banks_[bank][kSourceThird] = kSourceNone;
  }
  bankSelect_ = kBankSelectAtPowerOn;
  hwmAddress_ = 0;
}

void SuperIo::onPowerOn() {
  powerOnDefaults();
}

uint8_t SuperIo::reg(uint8_t device, uint8_t r) const {
  if (r < global_.size()) return global_[r];
  auto it = devices_.find(device);
  return it == devices_.end() ? 0xFF : it->second[r];
}

void SuperIo::setReg(uint8_t device, uint8_t r, uint8_t value) {
  registerChanging(device, r, reg(device, r), value);
  if (r < global_.size()) {
    global_[r] = value;
  } else {
    devices_[device][r] = value;
  }
}

void SuperIo::registerChanging(uint8_t device, uint8_t r, uint8_t before, uint8_t value) {
  if (r == kFanControl && (before & kFanControlRun) != 0 && (value & kFanControlRun) == 0) {
    // Taken before the register changes: duty() answers the held figures from then on.
    for (uint8_t bank : kFanBanks) heldDuty_[bank] = duty(bank);
  }
  const bool arming =
      r == kActivation && (before & kWatchdogArm) == 0 && (value & kWatchdogArm) != 0;
  if (device == kWatchdogDevice && (r == kWatchdogCount || arming)) {
    watchdogFromNs_ = board_.nowNs();
  }
}

void SuperIo::violation(const std::string& rule) {
  board_.reportViolation(name(), rule);
}

uint8_t SuperIo::hwm(uint8_t bank, uint8_t r) const {
  return r == kBankSelect ? bankSelect_ : banks_[bank & 0x0F][r];
}

void SuperIo::setHwm(uint8_t bank, uint8_t r, uint8_t value) {
  if (r == kBankSelect) {
    bankSelect_ = value;
  } else {
    banks_[bank & 0x0F][r] = value;
  }
}

void SuperIo::driveInput(uint8_t pin, bool high) {
  if (pin < inputs_.size()) inputs_[pin] = high;
}

bool SuperIo::pinIsOutput(uint8_t pin) const {
  if (pin % 10 > 7 || pin / 10 > 9) return false;
  const GpioGroup& group = kGpioGroups[pin / 10];
  const bool active = (reg(group.device, 0x30) & group.enableMask) != 0;
  return active && (reg(group.device, group.direction) >> (pin % 10) & 1) == 0;
}

bool SuperIo::pinLevel(uint8_t pin) const {
  if (pin % 10 > 7 || pin / 10 > 9) return false;
  const GpioGroup& group = kGpioGroups[pin / 10];
  if (pinIsOutput(pin)) return (reg(group.device, group.data) >> (pin % 10) & 1) != 0;
  return inputs_[pin];
}

bool SuperIo::groupActive(const GpioGroup& group) const {
  return (reg(group.device, kActivation) & group.enableMask) != 0;
}

const SuperIo::GpioGroup* SuperIo::groupOf(uint8_t device, uint8_t r) const {
  for (const GpioGroup& group : kGpioGroups) {
    if (group.device == device && (group.data == r || group.direction == r)) return &group;
  }
  return nullptr;
}

const SuperIo::GpioGroup* SuperIo::groupOfData(uint8_t device, uint8_t r) const {
  for (const GpioGroup& group : kGpioGroups) {
    if (group.device == device && group.data == r) return &group;
  }
  return nullptr;
}

uint8_t SuperIo::readData() {
  if (index_ == kDeviceSelect) return device_;
  if (const GpioGroup* owner = groupOf(device_, index_); owner && !groupActive(*owner)) {
    char rule[80];
    std::snprintf(rule, sizeof rule, "GPIO group %d read before its activation in register 0x30",
                  static_cast<int>(owner - kGpioGroups));
    violation(rule);
    return 0xFF;
  }
  const uint8_t held = reg(device_, index_);
  const GpioGroup* group = groupOfData(device_, index_);
  if (group == nullptr) return held;
  // Inputs read the pin; outputs read back the latch.
  uint8_t value = 0;
  const uint8_t firstPin = static_cast<uint8_t>((group - kGpioGroups) * 10);
  const uint8_t direction = reg(device_, group->direction);
  for (uint8_t bit = 0; bit < 8; ++bit) {
    const bool input = (direction >> bit & 1) != 0;
    const bool level = input ? inputs_[firstPin + bit] : (held >> bit & 1) != 0;
    value |= static_cast<uint8_t>(level ? 1u << bit : 0);
  }
  return value;
}

void SuperIo::writeData(uint8_t value) {
  if (index_ == kDeviceSelect) {
    device_ = value;
    return;
  }
  if (index_ < 0x20 && index_ != 0x07) return;   // reserved
  if (index_ == 0x20 || index_ == 0x21) return;  // chip ID
  if (const GpioGroup* owner = groupOf(device_, index_); owner && !groupActive(*owner)) {
    char rule[80];
    std::snprintf(rule, sizeof rule, "GPIO group %d written before its activation in register 0x30",
                  static_cast<int>(owner - kGpioGroups));
    violation(rule);
    return;
  }
  setReg(device_, index_, value);
}

uint32_t SuperIo::readPort(uint16_t port, unsigned) {
  if (port == kIndexPort) return configMode() ? index_ : 0xFF;
  if (port == kIndexPort + 1) return configMode() ? readData() : 0xFF;
  if (port == kHwmPorts) return hwmAddress_;
  if (port == kHwmPorts + 1) return hwm(bankSelect_, hwmAddress_);
  return readWindow(static_cast<uint8_t>(port - kWindowBase));
}

void SuperIo::writePort(uint16_t port, uint32_t value, unsigned) {
  const auto byte = static_cast<uint8_t>(value);
  if (port == kIndexPort) {
    if (configMode()) {
      if (byte == kExitKey) {
        keyStage_ = 0;
      } else {
        index_ = byte;
      }
    } else {
      keyStage_ = byte == kEntryKey ? static_cast<uint8_t>(keyStage_ + 1) : 0;
    }
    return;
  }
  if (port == kIndexPort + 1) {
    if (configMode()) writeData(byte);
    return;
  }
  if (port == kHwmPorts) {
    hwmAddress_ = byte;
    return;
  }
  if (port == kHwmPorts + 1) {
    if (hwmAddress_ == kBankSelect && ((byte ^ bankSelect_) & kBankSelectOwnBits) != 0) {
      violation("bank select write changed bits 7-4 of register 0x4E");
      return;
    }
    if (fanSourceRegister(bankSelect_ & 0x0F, hwmAddress_) && !fanControlHeld()) {
      violation("fan source register written while register 0x28 bit 4 is set");
      return;
    }
    setHwm(bankSelect_, hwmAddress_, byte);
    return;
  }
  // The monitor window is read-only.
}

bool SuperIo::fanSourceRegister(uint8_t bank, uint8_t r) const {
  if (r != kSourceFirst && r != kSourceSecond && r != kSourceThird && r != kMultiSource) {
    return false;
  }
  return std::find(std::begin(kFanBanks), std::end(kFanBanks), bank) != std::end(kFanBanks);
}

uint8_t SuperIo::readWindow(uint8_t r) {
  for (size_t i = 0; i < std::size(kFans); ++i) {
    const Fan& fan = kFans[i];
    if (fan.window == r) {
      latchedLow_[i] = window(static_cast<uint8_t>(r + 1));
      latchPending_[i] = true;
      return window(r);
    }
    if (fan.window + 1 == r) {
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
  auto held = held_.find(r);
  if (held != held_.end()) return held->second;
  for (size_t i = 0; i < std::size(kTemperatures); ++i) {
    if (kTemperatures[i].window == r) {
      const double c = std::clamp(std::round(temperatures_[i].get(35)), -128.0, 127.0);
      return static_cast<uint8_t>(static_cast<int8_t>(c));
    }
  }
  for (size_t i = 0; i < std::size(kFans); ++i) {
    const Fan& fan = kFans[i];
    if (fan.window == r || fan.window + 1 == r) {
      const double rpm = std::clamp(std::round(fanSpeeds_[i].get(0)), 0.0, 65535.0);
      const auto word = static_cast<uint16_t>(rpm);
      return static_cast<uint8_t>(fan.window == r ? word >> 8 : word & 0xFF);
    }
  }
  for (const Voltage& v : kVoltages) {
    if (v.window == r) {
      const Plant* plant = board_.find<Plant>();
      double pin = plant != nullptr ? plant->get(v.figure, v.fallbackMv) : v.fallbackMv;
      if (v.r1 != 0) pin = pin * v.r2 / (v.r1 + v.r2);
      const double step = SixteenMillivoltStep(r) ? 16 : 8;
      return static_cast<uint8_t>(std::clamp(std::round(pin / step), 0.0, 255.0));
    }
  }
  return 0xFF;
}

std::optional<double> SuperIo::selectorTemperature(uint8_t bank, uint8_t selector) const {
  if (selector == kSoftwareSelector) {
    for (const Fan& fan : kFans) {
      if (fan.bank == bank)
        return static_cast<int8_t>(banks_[kSoftwareBank][fan.softwareTemperature]);
    }
    return std::nullopt;
  }
  for (const Temperature& t : kTemperatures) {
    if (t.selector == selector) return static_cast<int8_t>(window(t.window));
  }
  return std::nullopt;
}

std::optional<double> SuperIo::controllerTemperature(uint8_t bank) const {
  const auto& b = banks_[bank & 0x0F];
  const uint8_t selectors[] = {static_cast<uint8_t>(b[kSourceFirst] & 0x1F),
                               static_cast<uint8_t>(b[kSourceSecond] & 0x1F),
                               static_cast<uint8_t>(b[kSourceThird] & 0x1F)};
  const size_t sources = (b[kMultiSource] & 1) != 0 ? 3 : 1;
  std::optional<double> hottest;
  for (size_t i = 0; i < sources; ++i) {
    auto t = selectorTemperature(bank, selectors[i]);
    if (t && (!hottest || *t > *hottest)) hottest = t;
  }
  return hottest;
}

double SuperIo::duty(uint8_t bank) const {
  if (fanControlHeld()) return heldDuty_[bank & 0x0F];
  const auto t = controllerTemperature(bank);
  if (!t) return kDutyNoSource;
  const double f = std::clamp((*t - kCurveLowC) / (kCurveHighC - kCurveLowC), 0.0, 1.0);
  return kDutyLow + (1 - kDutyLow) * f;
}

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
    const bool regulatorOn = sw == kNoPin || (pinIsOutput(sw) && !pinLevel(sw));
    // PWM cut and the DC regulator off: nothing drives the fan.
    share = regulatorOn ? std::max(0.0, (d - kDcStartDuty) / (1 - kDcStartDuty)) : 0;
  }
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
    watchdogFromNs_ += kNsPerSecond;
    const uint8_t left = static_cast<uint8_t>(reg(kWatchdogDevice, kWatchdogCount) - 1);
    devices_[kWatchdogDevice][kWatchdogCount] = left;
    if (left == 0 && (reg(kResetRouteDevice, kResetRoute) & kResetRouteBit) != 0) {
      board_.reset("watchdog");
      return;
    }
  }
}

namespace {

constexpr RegisterDef kSenseRegisters[] = {
    {"SENSE_UNAVAILABLE", LevelSense::kAvailable, 4, 0, 0xFFFFFFFF},
    {"SENSE_LEVEL", LevelSense::kLevels, 4, 0, 0xFFFFFFFF},
};

}  // namespace

LevelSense::LevelSense(Board& board, uint32_t unavailable, uint32_t levels, bool mappable)
    : RegisterDevice(board) {
  // Nothing else of the page answers: zeros, as the chipset reads its undecoded bytes.
  RegisterFile& words = addBank("", kSenseRegisters, 0x00);
  words.set(kAvailable, unavailable, 4);
  words.set(kLevels, levels, 4);
  if (mappable) words.exposeMemory("level sense", kBase, 0x1000);
}

}  // namespace sim
