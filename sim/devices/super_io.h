// A Super I/O chip of the NCT67xx register family, as the board wires it:
//   - configuration ports 0x2E/0x2F: the registers answer only after the entry key 0x87 was
//     written twice to the index port, and no longer after the exit key 0xAA. Register 0x07
//     selects the logical device; 0x00-0x2F are the chip's global registers, 0x30 and up belong
//     to the selected device. The GPIO groups' data registers read, per pin, what the chip
//     drives on an output and what the board drives on an input.
//     A GPIO group's direction and data registers answer only once its bit in 0x30 of its device
//     is set. Global register 0x28 bit 4 cleared opens the fan controllers for rewriting: they
//     hold the duty they had, and take their new sources when it is set again; a source write
//     while it is set is refused.
//   - the hardware monitor at 0x295 (address) / 0x296 (data), banked by register 0x4E (bits 3-0;
//     bits 7-4 are the chip's own and a select that changes them is refused); the fan
//     controllers in banks 1, 2, 3, 8 and 11 follow their selected temperature sources
//     (registers 0x00, 0x1D, 0x1E; 0x1F bit 0 enables the second and third) through a duty
//     curve; bank 12 holds the temperatures software supplies.
//   - the monitor window the firmware decodes at 0xA00 + register: temperatures, fan speeds
//     and voltages, computed from the board's figures (sim/core/plant.h). Reading a fan's high
//     byte latches its low byte, so the pair is one reading.
//   - the fan headers' drive: a header whose mode pin is driven low runs its fan on DC, which
//     needs the switch pin driven low too; a low-speed bit of 0xE1 of device 0x0D halves it.
//   - the watchdog timer (logical device 0x08: 0x30 bit 4 arms it, 0xF9 the seconds left,
//     counted from the moment it was armed or loaded; logical device 0x0D 0xF0 bit 3 routes its
//     expiry to the board reset).
// A sequence the chip would not take leaves it as it was and is reported to the board.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core/board.h"
#include "sim/core/plant.h"
#include "sim/core/registers.h"

namespace sim {

class SuperIo : public RegisterDevice {
 public:
  static constexpr uint16_t kIndexPort = 0x2E;
  static constexpr uint16_t kHwmPorts = 0x295;
  static constexpr uint16_t kWindowBase = 0xA00;

  struct GpioGroup {
    uint8_t device, enableMask, direction, data;
  };
  // The chip's GPIO groups (pin = group * 10 + bit).
  static constexpr GpioGroup kGpioGroups[10] = {
      {0x08, 0x02, 0xE0, 0xE1}, {0x08, 0x80, 0xF0, 0xF1}, {0x09, 0x01, 0xE0, 0xE1},
      {0x09, 0x02, 0xE4, 0xE5}, {0x09, 0x04, 0xF0, 0xF1}, {0x09, 0x08, 0xF4, 0xF5},
      {0x07, 0x01, 0xF4, 0xF5}, {0x07, 0x02, 0xE0, 0xE1}, {0x07, 0x04, 0xE4, 0xE5},
      {0x07, 0x08, 0xE8, 0xE9},
  };

  static constexpr uint8_t kNoPin = 0xFF;
  // The board's fan headers: which controller drives each, where the window shows its speed,
  // which GPIO pins switch its drive between PWM and DC and which bit of 0xE1 (device 0x0D)
  // slows it.
  struct Fan {
    const char* name;
    const char* figure;           // its speed in the plant: fan.<name>
    uint8_t bank;                 // fan controller
    uint8_t window;               // high byte; low byte at window + 1
    uint8_t softwareTemperature;  // register in bank 12
    uint8_t modePin;              // kNoPin: none
    uint8_t switchPin;
    uint8_t lowSpeedMask;
  };
  static constexpr Fan kFans[] = {
      {"cpu", "fan.cpu", 2, 0x3C, 0x31, kNoPin, kNoPin, 0},
      {"cpuOpt", "fan.cpuOpt", 2, 0x42, 0x31, kNoPin, kNoPin, 0},
      {"chassis1", "fan.chassis1", 1, 0x3A, 0x2F, 50, 52, 0x01},
      {"chassis2", "fan.chassis2", 3, 0x3E, 0x33, 17, 16, 0x04},
      {"chassis3", "fan.chassis3", 8, 0x40, 0x35, 34, 46, 0x08},
      {"pump", "fan.pump", 11, 0x46, 0x3C, 77, kNoPin, 0},
  };
  // A fan on DC starts at this share of the full voltage and reaches full speed at 12 V.
  static constexpr double kDcStartDuty = 0.35;
  static constexpr double kLowSpeedShare = 0.5;
  static constexpr bool figuresNameFans() {
    for (const Fan& fan : kFans) {
      const std::string_view figure = fan.figure;
      if (!figure.starts_with("fan.") || figure.substr(4) != fan.name) return false;
    }
    return true;
  }
  static constexpr uint8_t kFanBanks[] = {1, 2, 3, 8, 11};
  static constexpr uint8_t kSoftwareBank = 12;

  struct Temperature {
    const char* figure;
    uint8_t window;
    uint8_t selector;  // fan-source selector that names it
  };
  static constexpr Temperature kTemperatures[] = {
      {"temperature.cpu", 0x71, 28},
      {"temperature.cpuPackage", 0x52, 16},
      {"temperature.motherboard", 0x10, 1},
  };
  static constexpr uint8_t kSoftwareSelector = 11;

  // A rail as the monitor's input pin sees it: through r1 (to the rail) over r2 (to ground).
  struct Voltage {
    const char* figure;
    uint8_t window;
    uint32_t r1, r2;
    double fallbackMv;
  };
  static constexpr Voltage kVoltages[] = {
      {"rail.vcore", 0x00, 0, 0, 1100},       {"rail.vsoc", 0x67, 0, 0, 1050},
      {"rail.12v", 0x04, 10980, 1000, 12096}, {"rail.5v", 0x01, 40200, 10000, 5040},
      {"rail.3v3", 0x03, 0, 0, 3344},         {"rail.vddio_mc", 0x0A, 0, 0, 1100},
  };
  // Window registers of 16 mV; the others count 8 mV.
  static bool SixteenMillivoltStep(uint8_t reg);

  explicit SuperIo(Board& board);

  // The register banks: "config" the configuration registers at offset device << 8 | register
  // (0x00-0x2F global, at offset register), "monitor" the hardware monitor's at bank << 8 |
  // register (0x4E, the bank select, at 0x4E), "window" the monitor window. Software reaches the
  // first two through the index/data pairs of the banks "ports" (0x2E/0x2F) and "hwm ports"
  // (0x295/0x296), so each access shows as a port access and an indirect one.
  static constexpr uint32_t configOffset(uint8_t device, uint8_t reg) {
    return reg < 0x30 ? reg : uint32_t{device} << 8 | reg;
  }
  static constexpr uint32_t monitorOffset(uint8_t bank, uint8_t reg) {
    return reg == 0x4E ? reg : uint32_t{bank & 0x0Fu} << 8 | reg;
  }

  // Configuration registers as the chip holds them (no keys, no logging).
  uint8_t reg(uint8_t device, uint8_t reg) const;
  // A register the chip does not have is left alone; hasReg tells.
  void setReg(uint8_t device, uint8_t reg, uint8_t value);
  bool hasReg(uint8_t device, uint8_t reg) const;
  bool configMode() const { return keyStage_ == 2; }
  uint8_t hwm(uint8_t bank, uint8_t reg) const;
  void setHwm(uint8_t bank, uint8_t reg, uint8_t value);

  // GPIO pins.
  void driveInput(uint8_t pin, bool high);
  bool pinIsOutput(uint8_t pin) const;
  // What the pin carries: the chip's latch on an active output, the board's level otherwise.
  bool pinLevel(uint8_t pin) const;

  // The monitor window: a register held at a raw byte (a sensor stuck, or given raw data).
  void holdWindow(uint8_t reg, uint8_t raw) { held_[reg] = raw; }
  uint8_t window(uint8_t reg) const;

  // The duty (0..1) a fan controller drives, from its sources and curve.
  double duty(uint8_t bank) const;
  // The temperature (°C) the controller follows, none when no source is valid.
  std::optional<double> controllerTemperature(uint8_t bank) const;
  // The share (0..1) of its top speed the header at this index of kFans drives its fan at:
  // the duty, through the header's drive (PWM or DC) and its low-speed switch.
  double fanShare(size_t fan) const;
  bool fanOnDc(size_t fan) const;
  // Register 0x28 bit 4 clear: the fan controllers hold their duties.
  bool fanControlHeld() const { return (reg(0, 0x28) & kFanControlRun) == 0; }

  static constexpr uint8_t kFanControlRun = 0x10;
  // The watchdog's seconds left, 0 when it is not counting.
  uint8_t watchdogCount() const { return reg(0x08, 0xF9); }
  bool watchdogArmed() const;

  void onTime(uint64_t nowMs) override;
  void onPowerOn() override;

 protected:
  nlohmann::json deviceState() const override;
  void restoreDeviceState(const nlohmann::json& state) override;

 private:
  void buildConfig();
  void buildMonitor();
  void buildWindow();
  void buildPorts();
  uint32_t writeIndex(uint8_t value);
  uint8_t readData();
  void writeData(uint8_t value);
  const GpioGroup* groupOfData(uint8_t device, uint8_t reg) const;
  std::optional<double> selectorTemperature(uint8_t bank, uint8_t selector) const;
  void powerOnDefaults();
  // What a write of value to (device, reg) does to the chip's own state besides holding it.
  void registerChanging(uint8_t device, uint8_t reg, uint8_t before, uint8_t value);
  bool groupActive(const GpioGroup& group) const;
  const GpioGroup* groupOf(uint8_t device, uint8_t reg) const;
  bool fanSourceRegister(uint8_t bank, uint8_t reg) const;
  uint8_t readWindow(uint8_t reg);
  void violation(const std::string& rule);

  RegisterFile* config_ = nullptr;
  RegisterFile* monitor_ = nullptr;
  RegisterFile* window_ = nullptr;
  RegisterFile* ports_ = nullptr;
  RegisterFile* hwmPorts_ = nullptr;
  uint8_t keyStage_ = 0;  // 0 locked, 1 one key seen, 2 configuration mode
  std::array<bool, 100> inputs_{};
  std::map<uint8_t, uint8_t> held_;
  // The figures the monitor shows, as kTemperatures and kFans list them: the fan model reads
  // them on every step of board time.
  std::vector<PlantFigure> temperatures_;
  std::vector<PlantFigure> fanSpeeds_;
  // Duties of the fan banks while register 0x28 bit 4 is clear.
  std::array<double, 16> heldDuty_{};
  // Per fan: the low byte its last high-byte read latched, and whether it waits to be read.
  std::array<uint8_t, std::size(kFans)> latchedLow_{};
  std::array<bool, std::size(kFans)> latchPending_{};
  uint64_t watchdogFromNs_ = 0;  // when the watchdog's current second began
};

// The chipset's level-sense block at 0xFEC40000: the availability word and the level word of the
// pins the fan headers report on. Its own device: a board without the Super I/O still has it.
class LevelSense : public RegisterDevice {
 public:
  static constexpr PhysAddr kBase = 0xFEC40000;
  static constexpr uint32_t kAvailable = 0x0, kLevels = 0x4;
  // mappable false: the block's page is not decoded, so a mapping of it fails.
  LevelSense(Board& board, uint32_t unavailable, uint32_t levels, bool mappable);
  uint32_t unavailable() const { return registers().value(kAvailable, 4); }
  uint32_t levels() const { return registers().value(kLevels, 4); }
  // The words are the board's wiring, which the board file gives on every run.
  void saveState(const std::string&) const override {}
  void loadState(const std::string&) override {}
};

static_assert(SuperIo::figuresNameFans());

}  // namespace sim
