// The board-file reader on any text, as the tools read a board file: the checked JSON reader, the
// merge over the built-in board and every section's build, exceptions on. A BoardFileError is the
// answer to a bad file; any other exception, a crash or a sanitizer report is a fault.
#include <cstdint>
#include <string_view>

#include "sim/boards/board_file.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::plantedFinding(data, size);
  try {
    // As the tools build it: the flash is made only when something uses it.
    auto board =
        sim::buildBoardFromText(std::string_view(reinterpret_cast<const char*>(data), size),
                                sim::FlashContents::OnFirstUse);
  } catch (const sim::BoardFileError&) {
  }
  return 0;
}
