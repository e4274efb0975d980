// A fresh simulated board, installed for the stand-in driver for the life of the fixture, with
// its in-memory access log switched on for the tests that read it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "sim/boards/board_file.h"
#include "sim/core/board.h"

namespace testing_support {

class ScopedBoard {
 public:
  // The built-in board with the given keys merged over it. Spell the type out at the call:
  // ScopedBoard board(nlohmann::json{{"faults", {{"failMapAt", 2}}}});
  explicit ScopedBoard(const nlohmann::json& overrides = nlohmann::json::object());
  struct Adopt {};
  // A board built elsewhere (a board file, say).
  ScopedBoard(Adopt, std::unique_ptr<sim::Board> board);
  ~ScopedBoard();
  ScopedBoard(const ScopedBoard&) = delete;
  ScopedBoard& operator=(const ScopedBoard&) = delete;

  sim::Board& operator*() { return *board_; }
  sim::Board* operator->() { return board_.get(); }
  sim::Board& board() { return *board_; }

 private:
  std::unique_ptr<sim::Board> board_;
};

// A "variables" section whose entries take the place of the built-in board's entries of the
// same name: a plain merge would keep the built-in bytes that an entry does not set.
nlohmann::json OwnVariables(const nlohmann::json& entries);
// The same, and every other variable of the built-in board removed.
nlohmann::json OnlyVariables(const nlohmann::json& entries);

// Expects that no mapping or allocation made since the board was built is still open.
void ExpectNoOpenMappings(sim::Board& board);

}  // namespace testing_support
