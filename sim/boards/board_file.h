// Building a simulated board: the built-in board, or a board file (JSON) whose keys are merged
// over the built-in one (objects key by key; any other value, arrays too, replaces; null
// removes). docs/board-file.md documents every key.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "sim/boards/json_reader.h"
#include "sim/core/board.h"

namespace sim {

const nlohmann::json& builtinBoardDocument();

// When the flash's 32 MiB are made: at once, or when something first reads, writes, maps or
// saves the flash (a host that may never touch it). Code that reads the flash windows through
// PhysicalMemory without a mapping wants Ready.
enum class FlashContents { Ready, OnFirstUse };

// Throws BoardFileError naming the key (or the line, for JSON syntax) at fault.
std::unique_ptr<Board> buildBoard(const nlohmann::json& overrides,
                                  FlashContents flash = FlashContents::Ready);
std::unique_ptr<Board> builtinBoard();
// A board file holds at most this much; a larger one is refused before it is read whole.
inline constexpr size_t kBoardFileLimit = 4u << 20;
// The text of a board file, parsed with the checks of parseJsonText, then built: what
// loadBoardFile does once the file is read. Errors carry no file name.
std::unique_ptr<Board> buildBoardFromText(std::string_view text,
                                          FlashContents flash = FlashContents::Ready);
std::unique_ptr<Board> loadBoardFile(const std::string& path,
                                     FlashContents flash = FlashContents::Ready);

// What the reference hosts do: the board file (or the built-in board), then the saved state of
// stateDir when it holds one.
std::unique_ptr<Board> openBoard(const std::string& boardFile, const std::string& stateDir,
                                 FlashContents flash = FlashContents::Ready);

}  // namespace sim
