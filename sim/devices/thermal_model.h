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
  std::array<std::string, std::size(SuperIo::kFans)> fanFigures_;
  std::array<double, std::size(SuperIo::kFans)> fanMaxRpm_{};
  // The plant and where it keeps the figures a step reads and writes, once they exist
  // (figures are never removed).
  Plant* plant_ = nullptr;
  enum Figure : size_t { kCpu, kCpuPackage, kAmbient, kPower, kFigures };
  static constexpr const char* kFigureNames[kFigures] = {
      "temperature.cpu", "temperature.cpuPackage", "temperature.ambient", "power.package"};
  mutable std::array<double*, kFigures> figureAt_{};
  mutable std::array<double*, std::size(SuperIo::kFans)> fanAt_{};
  // The figure's place, or null while no one has set it.
  double* figure(Figure which) const;
  double* fanSpeed(size_t fan) const;
  // Written through its place when it has one, else set (which makes one).
  void write(double* at, std::string_view name, double value);
  uint64_t lastMs_ = 0;
};

}  // namespace sim
