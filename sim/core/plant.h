// The board's physical figures, each kept once: a rail's voltage, a temperature, a fan's speed,
// the package power, the core clock. The device that controls a figure writes it (a regulator
// its rail, the thermal model a temperature); every device that shows it reads it here, so a
// regulator's output and the hardware monitor's reading of that rail always agree. Board data
// ("plant" in a board file) gives the start values and the figures no model drives.
//
// Names and units: "rail.<name>" millivolts, "temperature.<name>" degrees Celsius,
// "power.<name>" watts, "clock.<name>" megahertz, "fan.<name>" revolutions per minute,
// "load.<name>" a fraction 0..1. docs/board-file.md lists the figures and their writers.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "sim/core/board.h"

namespace sim {

class Plant : public Component {
 public:
  bool has(std::string_view name) const;
  // The figure, or fallback when neither board data nor a model has set it.
  double get(std::string_view name, double fallback) const;
  void set(std::string_view name, double value);
  // Where the figure is kept, for a model that reads and writes it in one step; null when no
  // one has set it. Figures are never removed, so the place stays.
  double* find(std::string_view name);
  const std::map<std::string, double, std::less<>>& figures() const { return figures_; }

 private:
  std::map<std::string, double, std::less<>> figures_;
};

// The board's plant, made on first use so that every model finds the same one.
Plant& PlantOf(Board& board);

// One figure of the board's plant for a model that reads or writes it on every step of board
// time: its place is found once it exists (figures are never removed), not looked up by name
// each time. A figure no one has set yet is looked for again, so one set later is seen.
class PlantFigure {
 public:
  // name must outlive the handle (the device tables' names do).
  PlantFigure(Board& board, std::string_view name) : board_(&board), name_(name) {}
  double get(double fallback) const {
    const double* at = place();
    return at != nullptr ? *at : fallback;
  }
  void set(double value) {
    if (double* at = place()) {
      *at = value;
    } else {
      plant_ = &PlantOf(*board_);
      plant_->set(name_, value);
    }
  }

 private:
  double* place() const;

  Board* board_;
  std::string_view name_;
  mutable Plant* plant_ = nullptr;
  mutable double* at_ = nullptr;
};

}  // namespace sim
