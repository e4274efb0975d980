// The simulated Super I/O's fan controllers and the thermal model: what the board shows for the
// temperatures, duties and speeds, without the plug-in.
#include <gtest/gtest.h>

#include <string>

#include "sim/boards/board_file.h"
#include "sim/core/plant.h"
#include "sim/devices/super_io.h"
#include "sim/devices/thermal_model.h"

namespace {

using nlohmann::json;

TEST(SuperIoFanControl, DutyFollowsTheCurveOfTheSelectedSource) {
  struct Case {
    int celsius;
    // The points fit a line from 0.2 at 30 °C to 1.0 at 80 °C, flat on both sides: 55 °C is
    // halfway, 0.2 + 0.5 * 0.8 = 0.6.
    double duty;
  } cases[] = {{-20, 0.2}, {30, 0.2}, {55, 0.6}, {80, 1.0}, {100, 1.0}};
  for (const Case& c : cases) {
    auto board = sim::buildBoard(json::object());
    auto& chip = board->get<sim::SuperIo>();
    // The value is 0xEB; its low five bits select source 11, and the set upper bits must be
    // ignored.
    chip.setHwm(2, 0x00, 0xE0 | 11);  // bits 7-5 are not the source
    // The reading is a signed byte: -20 is stored as 0xEC. Taken as unsigned it would be 236 °C
    // and give full duty instead of 0.2. Controller 2 finds source 11 in 0x31, while controller 1
    // uses 0x2F in a later test.
    chip.setHwm(12, 0x31, static_cast<uint8_t>(static_cast<int8_t>(c.celsius)));
    EXPECT_NEAR(chip.duty(2), c.duty, 1e-9) << c.celsius;
  }
}

TEST(SuperIoFanControl, MultiSourceFollowsTheHottestAndAnUnknownSelectorNone) {
  auto board = sim::buildBoard(json{{"superIo", {{"window", {{"0x10", 40}, {"0x71", 70}}}}}});
  auto& chip = board->get<sim::SuperIo>();
  chip.setHwm(1, 0x00, 1);   // motherboard 40 °C
  chip.setHwm(1, 0x1D, 28);  // CPU 70 °C, only with multi-source on
  // Selector 31 stands for no source, so the maximum has to be taken over the other two: 40 and
  // 70.
  chip.setHwm(1, 0x1E, 31);
  EXPECT_DOUBLE_EQ(*chip.controllerTemperature(1), 40);
  // Bit 0 of 0x1F turns multi-source on; until then the extra selectors have no effect.
  chip.setHwm(1, 0x1F, 0x01);
  EXPECT_DOUBLE_EQ(*chip.controllerTemperature(1), 70);
  chip.setHwm(3, 0x00, 31);
  EXPECT_FALSE(chip.controllerTemperature(3).has_value());
  // Without a temperature the controller does not stop the fan but holds a duty of 0.4.
  EXPECT_DOUBLE_EQ(chip.duty(3), 0.4);
}

TEST(SuperIoFanControl, TheHeaderPinsAndTheLowSpeedBitShapeTheDrive) {
  // Chassis Fan 1: mode pin 50, switch pin 52 (group 5: device 9, 0xF4/0xF5), low-speed bit 0.
  struct Case {
    const char* what;
    uint8_t direction, data, lowSpeed;
    // On PWM the share is the duty itself. On DC, duty 0.35 maps to 0 and 1.0 to 1, so 0.6 gives
    // 0.25 / 0.65, about 0.385. The low-speed bit halves either result. A clear direction bit
    // makes a pin an output: 0xFE frees bit 0 (pin 50), 0xFA bits 0 and 2 (pins 50 and 52).
    double share;
  } cases[] = {
      {"all inputs: PWM", 0xFF, 0x00, 0x00, 0.6},
      {"mode pin high: PWM", 0xFE, 0x01, 0x00, 0.6},
      {"mode and switch pin low: DC", 0xFA, 0x00, 0x00, (0.6 - 0.35) / 0.65},
      {"mode pin low, switch pin an input: no drive", 0xFE, 0x00, 0x00, 0},
      {"mode pin low, switch pin high: no drive", 0xFA, 0x04, 0x00, 0},
      {"low speed on PWM", 0xFF, 0x00, 0x01, 0.3},
      {"low speed on DC", 0xFA, 0x00, 0x01, (0.6 - 0.35) / 0.65 / 2},
      {"another header's low-speed bit", 0xFF, 0x00, 0x0C, 0.6},
  };
  for (const Case& c : cases) {
    auto board = sim::buildBoard(json::object());
    auto& chip = board->get<sim::SuperIo>();
    chip.setHwm(1, 0x00, 11);
    chip.setHwm(12, 0x2F, 55);  // duty 0.6
    // Activates group 5; without it the pin settings below would be ignored, as the next test
    // shows.
    chip.setReg(0x09, 0x30, 0x08);
    chip.setReg(0x09, 0xF4, c.direction);
    chip.setReg(0x09, 0xF5, c.data);
    chip.setReg(0x0D, 0xE1, c.lowSpeed);
    // The rows describe this header's pins, so a reordered fan table should stop the test here
    // instead of failing it with puzzling numbers.
    ASSERT_EQ(std::string(sim::SuperIo::kFans[2].name), "chassis1");
    EXPECT_NEAR(chip.fanShare(2), c.share, 1e-9) << c.what;
    // The neighbouring header has its own low-speed bit, 0x04, and must not react to bit 0 or to
    // these pins. The value 0x0C halves it and leaves chassis1 at 0.6.
    EXPECT_NEAR(chip.fanShare(3), chip.duty(3) * ((c.lowSpeed & 0x04) ? 0.5 : 1), 1e-9) << c.what;
  }
}

TEST(SuperIoFanControl, AnInactiveGroupLeavesTheHeaderOnPwm) {
  auto board = sim::buildBoard(json::object());
  auto& chip = board->get<sim::SuperIo>();
  chip.setReg(0x09, 0xF4, 0xFA);  // pins 50 and 52 outputs at 0, but group 5 not active
  chip.setReg(0x09, 0xF5, 0x00);
  // The same pin values gave DC in the test above; the difference is that 0x30 is not written
  // here.
  EXPECT_FALSE(chip.fanOnDc(2));
  EXPECT_DOUBLE_EQ(chip.fanShare(2), chip.duty(1));
}

TEST(ThermalModel, AFanRunsAtItsHeadersShareOfItsTopSpeed) {
  auto board = sim::buildBoard(json{{"superIo", {{"registers", {{"0x0D", {{"0xE1", 1}}}}}}}});
  auto& chip = board->get<sim::SuperIo>();
  sim::Plant& plant = sim::PlantOf(*board);
  // Bit 0 of 0xE1 halves chassis1 alone; chassis2 below runs at its full share. The tolerance of 1
  // leaves room for rounding to whole revolutions.
  EXPECT_NEAR(plant.get("fan.chassis1", 0), 1600 * chip.duty(1) / 2, 1);
  EXPECT_NEAR(plant.get("fan.chassis2", 0), 1600 * chip.duty(3), 1);
}

TEST(ThermalModel, TheCpuHeatsWithThePackagePowerAndItsFanSpeedsUp) {
  auto board = sim::buildBoard(json{{"plant", {{"power.package", 30}}}});
  sim::Plant& plant = sim::PlantOf(*board);
  // The starting values are kept because the later checks compare against them and not against
  // fixed temperatures.
  const double cool = plant.get("temperature.cpu", 0);
  const double slow = plant.get("fan.cpu", 0);
  plant.set("power.package", 120);
  // Sampled early on purpose: the CPU must already be over 2 degrees warmer but still more than 5
  // below where it ends up.
  board->sleep(2000);
  const double warming = plant.get("temperature.cpu", 0);
  board->sleep(60000);
  const double hot = plant.get("temperature.cpu", 0);
  EXPECT_GT(warming, cool + 2) << "no lag or no heating";
  EXPECT_LT(warming, hot - 5) << "the temperature jumped instead of rising";
  EXPECT_GT(plant.get("fan.cpu", 0), slow + 500);
  // After the long sleep the temperature has practically reached the model's target for this power
  // and fan speed.
  EXPECT_NEAR(hot, board->get<sim::ThermalModel>().cpuTarget(), 0.5);
  EXPECT_NEAR(plant.get("temperature.cpuPackage", 0), hot + 3, 0.01);
  // The chip shows whole degrees, so its byte is the rounded temperature.
  EXPECT_EQ(board->get<sim::SuperIo>().window(0x71), static_cast<uint8_t>(std::lround(hot)));
}

TEST(ThermalModel, AStoppedFanReadsZeroWhateverItsDuty) {
  auto board = sim::buildBoard(json{{"superIo", {{"stoppedFans", {"chassis2"}}}}});
  auto& chip = board->get<sim::SuperIo>();
  // 0x3E and 0x3F are one fan's two speed bytes; both are zero as soon as the board is built.
  EXPECT_EQ(chip.window(0x3E), 0);
  EXPECT_EQ(chip.window(0x3F), 0);
  board->sleep(5000);
  // Checked again after time has passed, since an update of the model must not start the fan.
  EXPECT_EQ(chip.window(0x3F), 0);
  // The high byte comes first. This fan is not in the list and has to keep turning.
  EXPECT_GT(chip.window(0x3A) * 256 + chip.window(0x3B), 165) << "another fan stopped too";
}

TEST(SuperIoBoardFile, RefusesWhatIsNoChipState) {
  // In order: a window value too large for a byte, a GPIO input 78, a fan name the chip does not
  // know, and a plain number where a device's registers should be an object.
  const json bad[] = {
      {{"superIo", {{"window", {{"0x71", 300}}}}}},
      {{"superIo", {{"gpioInputs", {{"78", 1}}}}}},
      {{"superIo", {{"stoppedFans", {"turbine"}}}}},
      {{"superIo", {{"registers", {{"0x08", 5}}}}}},
  };
  for (const json& board : bad) {
    EXPECT_THROW(sim::buildBoard(board), sim::BoardFileError) << board.dump();
  }
}

}  // namespace
