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
  return 0;
}

}  // namespace

ThermalModel::ThermalModel(Board& board, SuperIo& chip) : board_(board), chip_(chip) {
  // The model steps on every stretch of board time: its names are made once.
  for (size_t i = 0; i < std::size(SuperIo::kFans); ++i) {
    fanFigures_[i] = std::string("fan.") + SuperIo::kFans[i].name;
    fanMaxRpm_[i] = maxRpmOf(SuperIo::kFans[i].name);
  }
  plant_ = &PlantOf(board);
  lastMs_ = board.nowMs();
  settle();
}

double* ThermalModel::figure(Figure which) const {
  if (figureAt_[which] == nullptr) figureAt_[which] = plant_->find(kFigureNames[which]);
  return figureAt_[which];
}

double* ThermalModel::fanSpeed(size_t fan) const {
  if (fanAt_[fan] == nullptr) fanAt_[fan] = plant_->find(fanFigures_[fan]);
  return fanAt_[fan];
}

void ThermalModel::write(double* at, std::string_view name, double value) {
  if (at != nullptr) {
    *at = value;
  } else {
    plant_->set(name, value);
  }
}

void ThermalModel::stopFan(const std::string& name) {
  stopped_.insert(name);
  plant_->set("fan." + name, 0);
}

double ThermalModel::targetRpm(size_t fan) const {
  if (!stopped_.empty() && stopped_.count(SuperIo::kFans[fan].name) != 0) return 0;
  return fanMaxRpm_[fan] * chip_.duty(SuperIo::kFans[fan].bank);
}

double ThermalModel::cpuTarget() const {
  const double* ambientAt = figure(kAmbient);
  const double* powerAt = figure(kPower);
  const double* cpuFanAt = fanSpeed(0);
  static_assert(SuperIo::kFans[0].name == std::string_view("cpu"));
  const double ambient = ambientAt != nullptr ? *ambientAt : kAmbientC;
  const double power = powerAt != nullptr ? *powerAt : kPackagePowerW;
  const double airflow = (cpuFanAt != nullptr ? *cpuFanAt : 0) / fanMaxRpm_[0];
  // °C per watt: a still cooler is three times worse than one at full speed.
  const double resistance = 0.9 - 0.6 * std::fmin(std::fmax(airflow, 0.0), 1.0);
  return ambient + power * resistance;
}

// Start-up: the board has been running long enough for everything to settle.
void ThermalModel::settle() {
  for (int i = 0; i < 200; ++i) step(1000);
}

void ThermalModel::step(double ms) {
  const double fanShare = 1 - std::exp(-ms / kFanLagMs);
  for (size_t fan = 0; fan < std::size(SuperIo::kFans); ++fan) {
    double* speed = fanSpeed(fan);
    const double now = speed != nullptr ? *speed : 0;
    write(speed, fanFigures_[fan], now + (targetRpm(fan) - now) * fanShare);
  }
  const double cpuShare = 1 - std::exp(-ms / kCpuLagMs);
  const double target = cpuTarget();
  double* cpuAt = figure(kCpu);
  const double cpu = cpuAt != nullptr ? *cpuAt : target;
  const double next = cpu + (target - cpu) * cpuShare;
  write(cpuAt, kFigureNames[kCpu], next);
  write(figure(kCpuPackage), kFigureNames[kCpuPackage], next + kPackageAboveCpuC);
}

void ThermalModel::onTime(uint64_t nowMs) {
  if (nowMs <= lastMs_) return;
  // Steps of at most 100 ms keep the coupled lags close to their continuous course.
  while (lastMs_ < nowMs) {
    const uint64_t delta = std::min<uint64_t>(100, nowMs - lastMs_);
    step(static_cast<double>(delta));
    lastMs_ += delta;
  }
}

void ThermalModel::onPowerOn() {
  lastMs_ = board_.nowMs();
}

}  // namespace sim
