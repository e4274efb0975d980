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

ScopedBoard::~ScopedBoard() {
  sim::installBoard(nullptr);
}

void ExpectNoOpenMappings(sim::Board& board) {
  for (const auto& [handle, mapping] : board.memory().openMappings()) {
    ADD_FAILURE() << "mapping " << handle << " of 0x" << std::hex << mapping.address << " (0x"
                  << mapping.size << " bytes) left open";
  }
}

}  // namespace testing_support
