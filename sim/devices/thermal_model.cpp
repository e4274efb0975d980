/*
 * Steps a thermal and fan simulation forward on board time. The constructor looks up each header's
 * top speed, then settles the model; after that onTime cuts elapsed time into steps. A step moves
 * the fans first and the CPU second, so the temperature target already uses the new airflow.
 * Speeds and temperatures live in the plant rather than here, while the chip supplies each fan's
 * drive share.
 */
#include "sim/devices/thermal_model.h"

#include <cmath>
#include <string_view>

#include "sim/core/plant.h"

namespace sim {

namespace {

double maxRpmOf(std::string_view name) {
  for (const auto& fan : ThermalModel::kMaxSpeeds) {
    if (fan.name == name) return fan.maxRpm;
  }
  // An unlisted fan gets top speed 0 and so a target of 0. The CPU fan needs an entry, since
  // cpuTarget divides by its top speed.
  return 0;
}

}  // namespace

ThermalModel::ThermalModel(Board& board, SuperIo& chip)
    : board_(board),
      chip_(chip),
      cpu_(board, "temperature.cpu"),
      cpuPackage_(board, "temperature.cpuPackage"),
      ambient_(board, "temperature.ambient"),
      power_(board, "power.package") {
  for (size_t i = 0; i < std::size(SuperIo::kFans); ++i) {
    fanSpeeds_.emplace_back(board, SuperIo::kFans[i].figure);
    fanMaxRpm_[i] = maxRpmOf(SuperIo::kFans[i].name);
  }
  lastMs_ = board.nowMs();
  settle();
}

// Writes 0 at once instead of letting the speed decay; the entry in stopped_ then keeps the target
// at 0.
void ThermalModel::stopFan(const std::string& name) {
  stopped_.insert(name);
  PlantOf(board_).set("fan." + name, 0);
}

double ThermalModel::targetRpm(size_t fan) const {
  if (!stopped_.empty() && stopped_.count(SuperIo::kFans[fan].name) != 0) return 0;
  return fanMaxRpm_[fan] * chip_.fanShare(fan);
}

double ThermalModel::cpuTarget() const {
  const double ambient = ambient_.get(kAmbientC);
  const double power = power_.get(kPackagePowerW);
  static_assert(SuperIo::kFans[0].name == std::string_view("cpu"));
  const double airflow = fanSpeeds_[0].get(0) / fanMaxRpm_[0];
  // °C per watt: a still cooler is three times worse than one at full speed.
  const double resistance = 0.9 - 0.6 * std::fmin(std::fmax(airflow, 0.0), 1.0);
  // With 25 °C ambient and 45 W: 25 + 45 * 0.3 = 38.5 °C at full airflow, 25 + 45 * 0.9 = 65.5 °C
  // with the fan still.
  return ambient + power * resistance;
}

// Start-up: the board has been running long enough for everything to settle.
void ThermalModel::settle() {
  // 200 simulated seconds, forty times the CPU lag.
  for (int i = 0; i < 200; ++i) step(1000);
}

void ThermalModel::step(double ms) {
  // The exponential share makes the lag independent of step length for a fixed target: 100 ms
  // closes about 9.5% of a fan's gap.
  const double fanShare = 1 - std::exp(-ms / kFanLagMs);
  for (size_t fan = 0; fan < fanSpeeds_.size(); ++fan) {
    const double now = fanSpeeds_[fan].get(0);
    fanSpeeds_[fan].set(now + (targetRpm(fan) - now) * fanShare);
  }
  const double cpuShare = 1 - std::exp(-ms / kCpuLagMs);
  const double target = cpuTarget();
  const double cpu = cpu_.get(target);
  const double next = cpu + (target - cpu) * cpuShare;
  cpu_.set(next);
  cpuPackage_.set(next + kPackageAboveCpuC);
}

void ThermalModel::onTime(uint64_t nowMs) {
  if (nowMs <= lastMs_) return;
  // Steps of at most 100 ms keep the coupled lags close to their continuous course.
  while (lastMs_ < nowMs) {
    // 250 ms run as 100, 100 and 50.
    const uint64_t delta = std::min<uint64_t>(100, nowMs - lastMs_);
    step(static_cast<double>(delta));
    lastMs_ += delta;
  }
}

// Restarts the clock reference, so time before power-on is not stepped through.
void ThermalModel::onPowerOn() {
  lastMs_ = board_.nowMs();
}

}  // namespace sim
