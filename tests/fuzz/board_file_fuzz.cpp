// The board-file reader on any text: a BoardFileError (or a JSON syntax error) is the answer to a
// bad file; any other exception, a crash or a sanitizer report is a fault.
#include <cstdint>
#include <nlohmann/json.hpp>

#include "sim/boards/board_file.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::plantedFinding(data, size);
  const nlohmann::json doc = nlohmann::json::parse(data, data + size, nullptr, false);
  if (doc.is_discarded()) return 0;
  try {
    auto board = sim::buildBoard(doc);
  } catch (const sim::BoardFileError&) {
  }
  return 0;
}
