/*
 * Collects the board's figures that match a prefix, as JSON numbers and as text. A first pass
 * checks that something matches and gathers the leading name parts for the error; a second fills
 * the result.
 */
#include "tools/itemctl/board_figures.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "sim/core/board.h"
#include "sim/core/plant.h"
#include "tools/itemctl/run_line.h"

namespace itemctl {

BoardFigures boardFigures(sim::Board& board, const std::string& prefix) {
  BoardFigures out{json::object(), ""};
  // A prefix no figure has is a mistyped one: say which there are rather than show nothing.
  std::vector<std::string> kinds;
  bool matched = false;
  for (const auto& [name, value] : sim::PlantOf(board).figures()) {
    // The part up to and including the first dot; a name without a dot gives an empty string, as
    // npos + 1 is 0.
    const std::string kind = name.substr(0, name.find('.') + 1);
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
    matched = matched || name.rfind(prefix, 0) == 0;
  }
  if (!matched) {
    std::string known;
    for (const std::string& kind : kinds) known += (known.empty() ? "" : ", ") + kind;
    throw UsageError("no figure of the board starts with '" + prefix + "' (they start with " +
                     known + ")");
  }
  for (const auto& [name, value] : sim::PlantOf(board).figures()) {
    if (name.rfind(prefix, 0) != 0) continue;
    out.figures[name] = value;
    char shown[64];
    // The text keeps six significant digits, 1234.5678 becoming 1234.57; the JSON keeps the value
    // as it is.
    std::snprintf(shown, sizeof shown, "%.6g", value);
    out.text += "  " + name + "=" + shown;
  }
  return out;
}

}  // namespace itemctl
