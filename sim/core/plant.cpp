/*
 * Keeps the figures in one ordered map that is searched by string_view, so a lookup makes no
 * string. Entries are added or overwritten but not erased, and map nodes do not move, which lets
 * PlantFigure hold a plain pointer to a figure.
 */
#include "sim/core/plant.h"

namespace sim {

bool Plant::has(std::string_view name) const {
  return figures_.find(name) != figures_.end();
}

double Plant::get(std::string_view name, double fallback) const {
  auto it = figures_.find(name);
  return it == figures_.end() ? fallback : it->second;
}

void Plant::set(std::string_view name, double value) {
  auto it = figures_.find(name);
  if (it == figures_.end()) {
    figures_.emplace(std::string(name), value);
  } else {
    it->second = value;
  }
}

double* Plant::find(std::string_view name) {
  auto it = figures_.find(name);
  return it == figures_.end() ? nullptr : &it->second;
}

double* PlantFigure::place() const {
  if (at_ != nullptr) return at_;
  // The plant, once made, is the board's for good.
  if (plant_ == nullptr) plant_ = board_->find<Plant>();
  // While the figure is unset this stays null, and the next call searches again.
  if (plant_ != nullptr) at_ = plant_->find(name_);
  return at_;
}

Plant& PlantOf(Board& board) {
  if (Plant* plant = board.find<Plant>()) return *plant;
  return board.add<Plant>("plant");
}

}  // namespace sim
