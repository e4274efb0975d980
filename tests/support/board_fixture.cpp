/*
 * Installs a simulated board for the life of a ScopedBoard and builds the patches that replace
 * whole variables in it. A patch is merged over the built-in board, where a null deletes a key, so
 * replacing an entry means naming with null what it lacks.
 */
#include "tests/support/board_fixture.h"

namespace testing_support {

ScopedBoard::ScopedBoard(const nlohmann::json& overrides) : board_(sim::buildBoard(overrides)) {
  board_->log().enabled = true;  // tests read the calls back
  sim::installBoard(board_.get());
}

ScopedBoard::ScopedBoard(Adopt, std::unique_ptr<sim::Board> board) : board_(std::move(board)) {
  board_->log().enabled = true;
  sim::installBoard(board_.get());
}

// Uninstalls first: board_ is destroyed only after this body, so the installed pointer never
// outlives its board.
ScopedBoard::~ScopedBoard() {
  sim::installBoard(nullptr);
}

namespace {

// What, merged over `old`, leaves `value`: nulls for the keys `value` lacks, at every depth.
nlohmann::json Replacing(const nlohmann::json& old, const nlohmann::json& value) {
  // Arrays and scalars are taken whole; only two objects need a key-by-key patch. Old {a:1, b:2}
  // with value {b:3} gives {b:3, a:null}.
  if (!old.is_object() || !value.is_object()) return value;
  nlohmann::json patch = value;
  for (auto it = old.begin(); it != old.end(); ++it) {
    if (!value.contains(it.key())) {
      patch[it.key()] = nullptr;
    } else {
      patch[it.key()] = Replacing(*it, value[it.key()]);
    }
  }
  return patch;
}

nlohmann::json VariablesPatch(const nlohmann::json& entries, bool removeOthers) {
  const nlohmann::json& builtin = sim::builtinBoardDocument()["variables"];
  nlohmann::json patch = nlohmann::json::object();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    // A variable the built-in board lacks has nothing to clear, so its entry goes in unchanged.
    patch[it.key()] = builtin.contains(it.key()) ? Replacing(builtin[it.key()], *it) : *it;
  }
  if (removeOthers) {
    for (auto it = builtin.begin(); it != builtin.end(); ++it) {
      if (!entries.contains(it.key())) patch[it.key()] = nullptr;
    }
  }
  return {{"variables", patch}};
}

}  // namespace

nlohmann::json OwnVariables(const nlohmann::json& entries) {
  return VariablesPatch(entries, false);
}

nlohmann::json OnlyVariables(const nlohmann::json& entries) {
  return VariablesPatch(entries, true);
}

void ExpectNoOpenMappings(sim::Board& board) {
  for (const auto& [handle, mapping] : board.memory().openMappings()) {
    ADD_FAILURE() << "mapping " << handle << " of 0x" << std::hex << mapping.address << " (0x"
                  << mapping.size << " bytes) left open";
  }
}

}  // namespace testing_support
