// run's "board [PREFIX]" line: the board's physical figures as the simulated devices left them.
#pragma once

#include <string>

#include "tools/itemctl/records.h"

namespace sim {
class Board;
}

namespace itemctl {

struct BoardFigures {
  json figures;      // name: number
  std::string text;  // "  name=value" for each
};

// The figures whose name starts with prefix (all for an empty one). Throws UsageError for a
// prefix no figure has, naming the prefixes there are.
BoardFigures boardFigures(sim::Board& board, const std::string& prefix);

}  // namespace itemctl
