/*
 * Turns register writes on three kinds of SMBus power devices into rail voltages in the board's
 * plant. Each writeByteData override lets SmbusRegisterTarget handle the byte first, then
 * recomputes the rails from whatever the registers now hold. The voltage-regulator controller also
 * works the other way: its telemetry registers are computed from the plant when they are read. It
 * tracks the page on which its protection was opened and reports frames that break the open and
 * close rules.
 */
#include "sim/devices/smbus_rails.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "sim/core/plant.h"

namespace sim {

namespace {

constexpr uint8_t kPageRegister = 0xEF;
constexpr uint8_t kProtection = 0xF1;
constexpr uint8_t kCorePage = 3, kSocPage = 4;
constexpr uint8_t kOffset = 0x08, kMode = 0x0B, kVidLow = 0x0C, kVidHigh = 0x0D;
constexpr uint8_t kCurrentLow = 0x21, kCurrentHigh = 0x22, kVoltageLow = 0x24, kVoltageHigh = 0x25;

constexpr uint32_t At(uint8_t page, uint8_t reg) {
  // Packs the page into bits 15:8 and the register into bits 7:0, so page 3, register 0x21 becomes
  // 0x0321.
  return uint32_t{page} << 8 | reg;
}

// The rail registers write only while the protection is open.
constexpr RegisterDef kVrRegisters[] = {
    {"VOUT_OFFSET", At(kCorePage, kOffset), 1, 0, 0, 0, 0xFF},
    {"VOUT_MODE", At(kCorePage, kMode), 1, 0x01, 0, 0, 0xFF},
    {"VID_LOW", At(kCorePage, kVidLow), 1, 0, 0, 0, 0xFF},
    {"VID_HIGH", At(kCorePage, kVidHigh), 1, 0, 0, 0, 0xFF},
    {"IOUT_LOW", At(kCorePage, kCurrentLow), 1, 0, 0xFF},
    {"IOUT_HIGH", At(kCorePage, kCurrentHigh), 1, 0, 0xFF},
    {"VOUT_LOW", At(kCorePage, kVoltageLow), 1, 0, 0xFF},
    {"VOUT_HIGH", At(kCorePage, kVoltageHigh), 1, 0, 0xFF},
    {"VOUT_OFFSET", At(kSocPage, kOffset), 1, 0, 0, 0, 0xFF},
    {"VOUT_MODE", At(kSocPage, kMode), 1, 0x01, 0, 0, 0xFF},
    {"VID_LOW", At(kSocPage, kVidLow), 1, 0, 0, 0, 0xFF},
    {"VID_HIGH", At(kSocPage, kVidHigh), 1, 0, 0, 0, 0xFF},
};

SmbusLayout VrLayout() {
  SmbusLayout layout;
  layout.registers = kVrRegisters;
  layout.storage = true;
  layout.pageRegister = kPageRegister;
  layout.pageCount = 8;
  // A frame has to open and close from whichever page is selected, so this register cannot belong
  // to one page.
  layout.shared = {kProtection};
  SmbusProtection protection;
  protection.unlock = {{kProtection, 0x24}, {kProtection, 0x54}, {kProtection, 0x00}};
  protection.lock = {{kProtection, 0xFF}};
  protection.refuseWhileLocked = true;
  layout.protection = protection;
  return layout;
}

SmbusLayout PlainLayout() {
  SmbusLayout layout;
  layout.storage = true;
  return layout;
}

}  // namespace

VrController::VrController(Board& board, SmbusSegment& segment, uint8_t address,
                           const Config& config)
    : SmbusRegisterTarget(board, segment, address, VrLayout()), config_(config) {
  RegisterFile& bank = registers();
  // The hooks capture this, so the controller must stay at the address where it was constructed.
  if (config_.telemetryFromPlant) {
    const auto current = [this] {
      const double load = PlantOf(board_).get("load." + config_.coreRail, 0.0);
      // The clamp keeps the code within ten bits. A load of 0.5 gives 511.5, rounded to 512
      // (0x200), read back as 0x00 low and 0x02 high.
      return static_cast<uint32_t>(std::lround(std::clamp(load, 0.0, 1.0) * 1023));
    };
    const auto vid = [this] {
      const double mv = PlantOf(board_).get("rail." + config_.coreRail, 0.0);
      // Inverse of the absolute formula in railMillivolts: 1100 mV gives (1100 - 245) / 5 = 171. A
      // rail missing from the plant gives -49, which the clamp turns into 0 before the cast to
      // unsigned could wrap it.
      const long code = std::lround((mv - 245) / 5);
      return static_cast<uint32_t>(std::clamp(code, 0L, 1023L));
    };
    bank.onRead(At(kCorePage, kCurrentLow), [current](uint32_t) { return current() & 0xFF; });
    bank.onRead(At(kCorePage, kCurrentHigh), [current](uint32_t) { return current() >> 8; });
    bank.onRead(At(kCorePage, kVoltageLow), [vid](uint32_t) { return vid() & 0xFF; });
    bank.onRead(At(kCorePage, kVoltageHigh), [vid](uint32_t) { return vid() >> 8; });
  }
}

bool VrController::writeByteData(uint8_t command, uint8_t data) {
  // Sampled before the base class sees the byte, because that call may change the lock state.
  const bool wasLocked = locked();
  // The firmware shares the controller: a frame must hand it back closed, on the page it found.
  if (command == kProtection && data == 0x24 && !wasLocked) {
    board_.reportViolation(name(), "protection opened again: the frame before left it open");
    // The protection does not pass through locked here, so the opening test below cannot fire and
    // the new frame's page is recorded now.
    pageAtOpen_ = page();
  }
  const bool acknowledged = SmbusRegisterTarget::writeByteData(command, data);
  if (wasLocked && !locked()) pageAtOpen_ = page();
  // Software that opens on page 0 and selects page 3 must select page 0 again before it writes
  // 0xFF; otherwise the two pages differ here and the frame is reported.
  if (!wasLocked && locked() && page() != pageAtOpen_) {
    char rule[96];
    std::snprintf(rule, sizeof rule, "frame closed on page %u; it opened on page %u", page(),
                  pageAtOpen_);
    board_.reportViolation(name(), rule);
  }
  updateRails();
  return acknowledged;
}

double VrController::railMillivolts(uint8_t page) const {
  // VID bytes 0x00 and 0xAB make code 171, which is 171 x 5 + 245 = 1100 mV.
  const uint32_t vid = uint32_t{value(page, kVidHigh)} << 8 | value(page, kVidLow);
  const double absolute = vid * 5.0 + 245;
  if ((value(page, kMode) & 0x01) != 0) return absolute;
  // The cast makes the offset signed: 0xFE is -2 steps, so 1100 mV becomes 1090 mV.
  return absolute + static_cast<int8_t>(value(page, kOffset)) * 5.0;
}

// The constructor does not call this, so the plant keeps its own rail values until the first write
// or an explicit call.
void VrController::updateRails() {
  PlantOf(board_).set("rail." + config_.coreRail, railMillivolts(kCorePage));
  PlantOf(board_).set("rail." + config_.socRail, railMillivolts(kSocPage));
}

BoardRegulator::BoardRegulator(Board& board, SmbusSegment& segment, uint8_t address,
                               std::vector<Output> outputs)
    : SmbusRegisterTarget(board, segment, address, PlainLayout()), outputs_(std::move(outputs)) {}

bool BoardRegulator::writeByteData(uint8_t command, uint8_t data) {
  const bool acknowledged = SmbusRegisterTarget::writeByteData(command, data);
  updateRails();
  return acknowledged;
}

double BoardRegulator::railMillivolts(const Output& output) const {
  const uint8_t reg = value(0, output.reg);
  const bool bit7 = (reg & 0x80) != 0;
  const double steps = reg & 0x7F;
  // With bit7Below, bit 7 set lowers the rail; without it, bit 7 clear lowers it. At 1800 mV
  // nominal and 10 mV steps, 0x83 gives 1770 mV in the first case and 1830 mV in the second.
  // Register 0 gives the nominal voltage in both.
  const bool below = output.bit7Below ? bit7 : !bit7 && reg != 0;
  const double magnitude = output.bit7Below ? steps : (bit7 ? steps : reg);
  return output.nominalMv + (below ? -magnitude : magnitude) * output.stepMv;
}

void BoardRegulator::updateRails() {
  for (const Output& output : outputs_) {
    PlantOf(board_).set("rail." + output.rail, railMillivolts(output));
  }
}

Pmic::Pmic(Board& board, SmbusSegment& segment, uint8_t address, std::string module)
    : SmbusRegisterTarget(board, segment, address, PlainLayout()), module_(std::move(module)) {}

bool Pmic::writeByteData(uint8_t command, uint8_t data) {
  const bool acknowledged = SmbusRegisterTarget::writeByteData(command, data);
  updateRails();
  return acknowledged;
}

void Pmic::updateRails() {
  // Bit 0 is not part of the code: 0x78 gives 60, which is 800 + 300 = 1100 mV for VDD.
  const auto code = [this](uint8_t reg) { return (value(0, reg) >> 1) & 0x7F; };
  Plant& plant = PlantOf(board_);
  plant.set("rail." + module_ + ".vdd", 800 + code(0x21) * 5.0);
  plant.set("rail." + module_ + ".vddq", 800 + code(0x25) * 5.0);
  plant.set("rail." + module_ + ".vpp", 1500 + code(0x27) * 5.0);
}

}  // namespace sim
