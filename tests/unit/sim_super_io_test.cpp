// The simulated Super I/O's fan controllers and the thermal model: what the board shows for the
// temperatures, duties and speeds, without the plug-in.
#include <gtest/gtest.h>

#include "sim/boards/board_file.h"
#include "sim/core/plant.h"
#include "sim/devices/super_io.h"
#include "sim/devices/thermal_model.h"

namespace {

using nlohmann::json;

TEST(SuperIoFanControl, DutyFollowsTheCurveOfTheSelectedSource) {
  struct Case {
    int celsius;
    double duty;
  } cases[] = {{-20, 0.2}, {30, 0.2}, {55, 0.6}, {80, 1.0}, {100, 1.0}};
  for (const Case& c : cases) {
    auto board = sim::buildBoard(json::object());
    auto& chip = board->get<sim::SuperIo>();
    chip.setHwm(2, 0x00, 0xE0 | 11);  // bits 7-5 are not the source
    chip.setHwm(12, 0x31, static_cast<uint8_t>(static_cast<int8_t>(c.celsius)));
    EXPECT_NEAR(chip.duty(2), c.duty, 1e-9) << c.celsius;
  }
}

TEST(SuperIoFanControl, MultiSourceFollowsTheHottestAndAnUnknownSelectorNone) {
  auto board = sim::buildBoard(json{{"superIo", {{"window", {{"0x10", 40}, {"0x71", 70}}}}}});
  auto& chip = board->get<sim::SuperIo>();
  chip.setHwm(1, 0x00, 1);   // motherboard 40 °C
  chip.setHwm(1, 0x1D, 28);  // CPU 70 °C, only with multi-source on
  chip.setHwm(1, 0x1E, 31);
  EXPECT_DOUBLE_EQ(*chip.controllerTemperature(1), 40);
  chip.setHwm(1, 0x1F, 0x01);
  EXPECT_DOUBLE_EQ(*chip.controllerTemperature(1), 70);
  chip.setHwm(3, 0x00, 31);
  EXPECT_FALSE(chip.controllerTemperature(3).has_value());
  EXPECT_DOUBLE_EQ(chip.duty(3), 0.4);
}

TEST(ThermalModel, TheCpuHeatsWithThePackagePowerAndItsFanSpeedsUp) {
  auto board = sim::buildBoard(json{{"plant", {{"power.package", 30}}}});
  sim::Plant& plant = sim::PlantOf(*board);
  const double cool = plant.get("temperature.cpu", 0);
  const double slow = plant.get("fan.cpu", 0);
  plant.set("power.package", 120);
  board->sleep(2000);
  const double warming = plant.get("temperature.cpu", 0);
  board->sleep(60000);
  const double hot = plant.get("temperature.cpu", 0);
  EXPECT_GT(warming, cool + 2) << "no lag or no heating";
  EXPECT_LT(warming, hot - 5) << "the temperature jumped instead of rising";
  EXPECT_GT(plant.get("fan.cpu", 0), slow + 500);
  EXPECT_NEAR(hot, board->get<sim::ThermalModel>().cpuTarget(), 0.5);
  EXPECT_NEAR(plant.get("temperature.cpuPackage", 0), hot + 3, 0.01);
  EXPECT_EQ(board->get<sim::SuperIo>().window(0x71), static_cast<uint8_t>(std::lround(hot)));
}

TEST(ThermalModel, AStoppedFanReadsZeroWhateverItsDuty) {
  auto board = sim::buildBoard(json{{"superIo", {{"stoppedFans", {"chassis2"}}}}});
  auto& chip = board->get<sim::SuperIo>();
  EXPECT_EQ(chip.window(0x3E), 0);
  EXPECT_EQ(chip.window(0x3F), 0);
  board->sleep(5000);
  EXPECT_EQ(chip.window(0x3F), 0);
  EXPECT_GT(chip.window(0x3A) * 256 + chip.window(0x3B), 165) << "another fan stopped too";
}

TEST(SuperIoBoardFile, RefusesWhatIsNoChipState) {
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
