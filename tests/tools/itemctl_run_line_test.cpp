// The lines of run that itemctl reads without its command-line reader (get, describe, set with
// its flags, sleep) must come out as the reader reads them: the same arguments, or the same
// error, for the plain lines and for every line near them that only the reader may take.
#include <gtest/gtest.h>

#include <string>

#include "tools/itemctl/run_line.h"

namespace {

using itemctl::RunLine;

// Everything a line's reading gives, or its error, as one text.
std::string Reading(RunLine (*parse)(const std::string&), const std::string& text) {
  try {
    const RunLine line = parse(text);
    const itemctl::CallArgs& a = line.args;
    std::string words;
    for (const std::string& word : line.words) words += "[" + word + "]";
    return line.command + " " + words + " id=" + a.id + " value=" + a.value +
           " store=" + std::to_string(a.store) + " apply=" + std::to_string(a.apply) +
           " token=" + a.token + " payload=" + a.payload + " size=" + a.shape.bufferSize +
           " length=" + a.shape.tokenLength + " ms=" + std::to_string(a.sleepMs);
  } catch (const itemctl::UsageError& error) {
    return std::string("error: ") + error.what();
  }
}

TEST(ItemctlRunLine, PlainLinesReadAsTheCommandLineReaderReadsThem) {
  const char* lines[] = {
      // The plain shapes.
      "get 00060001", "get 0x600A0", "describe 00070005", "set 03060013 156",
      "set 03060013 156 --apply", "set 00070005 1 --store --apply", "set 1 0x10 --apply --store",
      "sleep 0", "sleep 250", "sleep 4294967295", "get 'zz'", "get zz", "set 00060001 twelve",
      "set zz 1", "describe 123456789",
      // Near them: the reader's to answer.
      "get", "get 00060001 00060002", "get 00060001 --json", "get -1", "get ''", "set 00060001",
      "set 00060001 -5", "set 00060001 -0x10 --store", "set 00060001 5 --store --store",
      "set 00060001 5 --apply --apply", "set 00060001 5 --force", "set 00060001 5 --store extra",
      "set 00060001 5 --token 4e4f5045", "set 00060001 5 --payload 1,2 --store", "sleep",
      "sleep 010", "sleep 0x10", "sleep 00", "sleep 4294967296", "sleep 99999999999", "sleep -1",
      "sleep soon", "sleep 5 6", "describe", "describe 00060001 --store",
      "get 00060001 --buffer-size 16", "get 00060001 --token-length 259 --payload 0",
      "describe \"00 06\"", "get \"unclosed", "set \f\fhhh\f\fsleep ++",
      "0620 5 -hhhhhhhhhhhhhhhhhhg!\310gev 8F --token\311", "set \f00060001\f5", "get\v00060001",
      "get\r00060001", "get ++", "set 1 ++", "set ++ 1 --store", "get +5", "get /x", "get sleep",
      "get get", "set describe 5", "set 5 sleep", "describe board", "set 1 2,3",
      "\306Ftoke 09ep809ep8F-apply "};
  for (const char* line : lines) {
    EXPECT_EQ(Reading(itemctl::parseRunLine, line), Reading(itemctl::parseRunLineByReader, line))
        << line;
  }
}

}  // namespace
