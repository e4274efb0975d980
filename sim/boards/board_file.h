// Building a simulated board: the built-in board, or a board file (JSON) whose keys are merged
// over the built-in one (objects key by key; any other value, arrays too, replaces; null
// removes). docs/board-file.md documents every key.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "sim/boards/json_reader.h"
#include "sim/core/board.h"

namespace sim {

const nlohmann::json& builtinBoardDocument();

// Throws BoardFileError naming the key (or the line, for JSON syntax) at fault.
std::unique_ptr<Board> buildBoard(const nlohmann::json& overrides);
std::unique_ptr<Board> builtinBoard();
std::unique_ptr<Board> loadBoardFile(const std::string& path);

// What the reference hosts do: the board file (or the built-in board), then the saved state of
// stateDir when it holds one.
std::unique_ptr<Board> openBoard(const std::string& boardFile, const std::string& stateDir);

}  // namespace sim
