// The board's thermal and fan model on the virtual clock. The CPU heats with the package power
// (power.package, written by the processor model; board data otherwise) over a thermal
// resistance that its fan's airflow lowers; each fan spins towards the speed its controller's
// duty asks for. Temperatures and speeds are written to the plant, where the hardware monitor
// reads them. Both move as first-order lags, so a change shows over a few seconds.
#pragma once

#include <array>
#include <cstdint>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "sim/core/board.h"
#include "sim/core/plant.h"
#include "sim/devices/super_io.h"

namespace sim {

class ThermalModel : public Component {
 public:
  struct FanSpeed {
    const char* name;
    double maxRpm;
  };
  static constexpr FanSpeed kMaxSpeeds[] = {{"cpu", 2200},      {"cpuOpt", 2000},
                                            {"chassis1", 1600}, {"chassis2", 1600},
                                            {"chassis3", 1600}, {"pump", 3000}};
  static constexpr double kFanLagMs = 1000;
  static constexpr double kCpuLagMs = 5000;
  static constexpr double kAmbientC = 25;
  static constexpr double kPackagePowerW = 45;
  static constexpr double kPackageAboveCpuC = 3;

  ThermalModel(Board& board, SuperIo& chip);

  // A fan that does not turn, whatever its duty.
  void stopFan(const std::string& name);

  // Where the CPU temperature heads at the present power and CPU fan speed.
  double cpuTarget() const;

  void onTime(uint64_t nowMs) override;
  void onPowerOn() override;

 private:
  // Of the fan at this index of SuperIo::kFans.
  double targetRpm(size_t fan) const;
  void settle();
  void step(double ms);

  Board& board_;
  SuperIo& chip_;
  std::set<std::string, std::less<>> stopped_;
  // The figures a step reads and writes; the fans as SuperIo::kFans lists them.
  std::vector<PlantFigure> fanSpeeds_;
  std::array<double, std::size(SuperIo::kFans)> fanMaxRpm_{};
  PlantFigure cpu_;
  PlantFigure cpuPackage_;
  PlantFigure ambient_;
  PlantFigure power_;
  uint64_t lastMs_ = 0;
};

}  // namespace sim
