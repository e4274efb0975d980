// The reading of itemctl's run lines: each line of the input cut into words, parsed as one of
// run's commands and checked as itemctl checks a call before it makes it (item ids, values,
// tokens, payloads). A UsageError is the answer to a bad line; any other exception, a crash or a
// sanitizer report is a fault, and so is a line read otherwise than the command-line reader reads
// it.
#include <algorithm>
#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz_input.h"
#include "tools/itemctl/run_line.h"

namespace {

// All a reading gives, or its error, as one text; "call " when it names its command first.
std::string reading(itemctl::RunLine (*parse)(const std::string&), const std::string& text) {
  try {
    const itemctl::RunLine line = parse(text);
    const itemctl::CallArgs& a = line.args;
    std::string all = line.words.empty() || line.words.front() != line.command ? "bad " : "call ";
    for (const std::string& word : line.words) all += "[" + word + "]";
    return all + a.id + "|" + a.value + "|" + std::to_string(a.store) + std::to_string(a.apply) +
           "|" + a.token + "|" + a.payload + "|" + a.shape.bufferSize + "|" + a.shape.tokenLength +
           "|" + std::to_string(a.sleepMs);
  } catch (const itemctl::UsageError& error) {
    return std::string("error: ") + error.what();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::plantedFinding(data, size);
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  // A few lines an input: each builds the command reader afresh, and many lines of one input
  // reach nothing a few do not.
  for (int lines = 0; lines < 8 && start <= text.size(); ++lines) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string lineText = text.substr(start, end - start);
    const std::string read = reading(itemctl::parseRunLine, lineText);
    // A call that parsed names its command first, as typed.
    if (read.rfind("error: ", 0) != 0 && read.rfind("call ", 0) != 0) __builtin_trap();
    // The lines read without the command-line reader read as the reader reads them.
    if (read != reading(itemctl::parseRunLineByReader, lineText)) __builtin_trap();
    start = end + 1;
  }
  return 0;
}
