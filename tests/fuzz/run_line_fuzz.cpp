// The reading of itemctl's run lines: each line of the input cut into words, parsed as one of
// run's commands and checked as itemctl checks a call before it makes it (item ids, values,
// tokens, payloads). A UsageError is the answer to a bad line; any other exception, a crash or a
// sanitizer report is a fault.
#include <algorithm>
#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz_input.h"
#include "tools/itemctl/run_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::plantedFinding(data, size);
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  // A few lines an input: each builds the command reader afresh, and many lines of one input
  // reach nothing a few do not.
  for (int lines = 0; lines < 8 && start <= text.size(); ++lines) {
    const size_t end = std::min(text.find('\n', start), text.size());
    try {
      const itemctl::RunLine line = itemctl::parseRunLine(text.substr(start, end - start));
      // A call that parsed names its command first, as typed.
      if (line.words.empty() || line.words.front() != line.command) __builtin_trap();
    } catch (const itemctl::UsageError&) {
    }
    start = end + 1;
  }
  return 0;
}
