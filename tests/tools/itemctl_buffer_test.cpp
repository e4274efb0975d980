// --buffer-size and --token-length: the record fields of the host, chosen on the command line,
// and the guard behind the buffer that shows an item writing past its end.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/flashsim_files.h"
#include "tests/support/items_process.h"
#include "tests/support/test_paths.h"

namespace {

using json = nlohmann::json;
using testing_support::ProgramRun;

// The built-in board's accepted token, "TALON Z770Q-B NETX API TOKEN".
constexpr const char* kToken = "54414c4f4e205a373730512d42204e4554582041504920544f4b454e";

// Runs itemctl with chosen buffer sizes and token lengths and checks the status, payload and
// overrun it reports together with its exit code. Itemctl starts the tool, Probe puts the probe
// plug-in in front of the arguments, and Parse turns the output into JSON. Tests on the built-in
// board show how items judge the sizes they are handed, while those on the probe plug-in control
// how many bytes get written. Throughout, a status that reports failure goes with exit code 3, an
// overrun with 1 and a usage error with 2.
ProgramRun Itemctl(std::vector<std::string> args,
                   const std::optional<std::string>& input = std::nullopt) {
  return testing_support::RunProgram(test_paths::bin("itemctl"), args, input);
}

// The probe plug-in's "Buffer Filler" (7F000002) writes `value` bytes from the buffer's start.
ProgramRun Probe(std::vector<std::string> args,
                 const std::optional<std::string>& input = std::nullopt) {
  // The plug-in option goes before the command word. The vector is a copy, so the caller's
  // arguments stay as they were.
  args.insert(args.begin(), {"--plugin", test_paths::probePlugin()});
  return Itemctl(args, input);
}

json Parse(const ProgramRun& run) {
  return testing_support::ParseOutput<json>(run);
}

TEST(ItemctlBufferSize, CpuVoltageDowngradeTakesOnlyABufferWithRoomForItsFiveWords) {
  struct Case {
    const char* size;
    uint32_t status;
    // An empty vector and no value differ: the first expects an empty "payload" in the answer, the
    // second expects the key to be absent.
    std::optional<std::vector<uint32_t>> payload;  // none: no buffer went with the call
    int exitCode;
  };
  // Five 32-bit words are 20 bytes, so 19 is refused with status 4 and 20 is the smallest size
  // accepted. "0x40" also shows that hexadecimal sizes are read.
  const Case cases[] = {
      {"16", 4, std::vector<uint32_t>{}, 3},
      {"19", 4, std::vector<uint32_t>{}, 3},
      {"20", 1, std::vector<uint32_t>{0, 0, 0, 0}, 0},
      {"0x40", 1, std::vector<uint32_t>{0, 0, 0, 0}, 0},
      {"0", 4, std::nullopt, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const ProgramRun run = Itemctl({"get", "0B060025", "--buffer-size", c.size, "--json"});
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    const json got = Parse(run);
    EXPECT_EQ(got["status"], c.status);
    EXPECT_FALSE(got.contains("overrun")) << got.dump();
    if (c.payload) {
      EXPECT_EQ(got["payload"], *c.payload);
    } else {
      EXPECT_FALSE(got.contains("payload"));
    }
  }
}

TEST(ItemctlBufferSize, AWritePastTheBufferIsReportedAndFailsTheCall) {
  struct Case {
    const char* size;
    const char* written;
    std::optional<int> overrun;
    int exitCode;
  };
  // The overrun is the zero-based index of the first byte past the end, which equals the buffer
  // size: 17 bytes into 16 report 16, and 40 bytes into 1 report 1, not the 39 bytes in excess.
  // Filling the buffer exactly, as 4096 into 4096 does, reports nothing.
  for (const Case& c : {Case{"16", "16", std::nullopt, 0}, Case{"16", "17", 16, 1},
                        Case{"1", "40", 1, 1}, Case{"4096", "4096", std::nullopt, 0}}) {
    SCOPED_TRACE(std::string(c.size) + " " + c.written);
    const ProgramRun run = Probe({"set", "7F000002", c.written, "--buffer-size", c.size, "--json"});
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    const json got = Parse(run);
    // The item itself still answers success; the exit code of 1 comes from the overrun alone.
    EXPECT_EQ(got["status"], 1);
    if (c.overrun) {
      EXPECT_EQ(got["overrun"], *c.overrun);
      EXPECT_NE(run.err.find("wrote past the end of its " + std::string(c.size) +
                             "-byte buffer (byte " + std::to_string(*c.overrun) + ")"),
                std::string::npos)
          << run.err;
    } else {
      EXPECT_FALSE(got.contains("overrun"));
      EXPECT_EQ(run.err, "");
    }
  }
}

TEST(ItemctlBufferSize, ZeroPassesNoBufferAtAll) {
  // The filler fails when it finds no buffer to write into.
  const ProgramRun run = Probe({"set", "7F000002", "8", "--buffer-size", "0", "--json"});
  // The answer is the item's own failure, status 0, and not an overrun: with no buffer there is no
  // end to write past.
  EXPECT_EQ(run.exitCode, 3) << run.err;
  EXPECT_EQ(Parse(run)["status"], 0);
  EXPECT_FALSE(Parse(run).contains("payload"));
}

TEST(ItemctlBufferSize, RunLinesTakeItAndTheOverrunEndsWithTheFailure) {
  const ProgramRun run = Probe({"run", "--json"},
                               "set 7F000002 4 --buffer-size 4\n"
                               "set 7F000002 6 --buffer-size 4\n"
                               "get 7F000001\n");
  // The overrun on the second line decides the exit code even though the third line succeeds.
  EXPECT_EQ(run.exitCode, 1) << run.err;
  std::vector<json> lines;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  // Three answers prove that the run went on after the overrun. The count also has to hold before
  // the lines are indexed.
  ASSERT_EQ(lines.size(), 3u) << run.out;
  EXPECT_FALSE(lines[0].contains("overrun"));
  // Six bytes into a buffer of four: byte 4 is the first one outside. The first line wrote exactly
  // four and stays without an overrun.
  EXPECT_EQ(lines[1]["overrun"], 4);
  EXPECT_EQ(lines[2]["status"], 1);
}

TEST(ItemctlBufferSize, OutOfRangeOrNotANumberIsAUsageError) {
  // One value above the range, one below it, a word, and a hexadecimal prefix without digits.
  for (const char* size : {"65537", "-1", "ten", "0x"}) {
    SCOPED_TRACE(size);
    const ProgramRun run = Itemctl({"get", "0B060025", "--buffer-size", size});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("buffer size"), std::string::npos) << run.err;
  }
  EXPECT_EQ(Itemctl({"summary", "--token-length", "x"}).exitCode, 2);
  // The same range check applies to a line read by run, and a bad line there also ends with the
  // usage exit code.
  EXPECT_EQ(Itemctl({"run"}, "get 0B060025 --buffer-size 70000\n").exitCode, 2);
}

TEST(ItemctlTokenLength, OnlyALengthOf260BelowTheBufferSizeHandsTheFirmwareTheToken) {
  struct Case {
    std::vector<std::string> shape;
    uint32_t status;
  };
  // The first row gives no options and so tests the defaults. One byte either side of 260 is
  // enough for the refusal, status 0x200. In the last row the buffer is as long as the token area,
  // and 260 is not smaller than 260.
  const Case cases[] = {
      {{}, 1},
      {{"--token-length", "260"}, 1},
      {{"--token-length", "259"}, 0x200},
      {{"--token-length", "261"}, 0x200},
      {{"--token-length", "0"}, 0x200},
      {{"--token-length", "0xFFFFFFFF"}, 0x200},
      // 260 must also be smaller than bufferSize.
      {{"--buffer-size", "260"}, 0x200},
  };
  // The rule is checked on three items, so it is not the habit of a single one.
  for (const char* id : {"0908F000", "0906F001", "040DF000"}) {
    for (const Case& c : cases) {
      std::vector<std::string> args{"get", id, "--token", kToken, "--json"};
      args.insert(args.end(), c.shape.begin(), c.shape.end());
      // The trace shows only the last argument, so the rows for token length 260 and buffer size
      // 260 read alike; the expected status tells them apart.
      SCOPED_TRACE(std::string(id) + " " + (c.shape.empty() ? "" : c.shape.back()));
      const ProgramRun run = Itemctl(args);
      EXPECT_EQ(run.exitCode, c.status == 1 ? 0 : 3) << run.err;
      const json got = Parse(run);
      EXPECT_EQ(got["status"], c.status);
      EXPECT_FALSE(got.contains("overrun"));
    }
  }
}

TEST(ItemctlTokenLength, ThePayloadStartsAfterTheTokenLengthGiven) {
  struct Case {
    const char* length;
    uint32_t first;  // the payload's first value after the filler wrote 8 bytes
  };
  // The filler writes 8 bytes of 0x5A from the buffer's start. With length 0 they cover the
  // payload's first value; with 4 or 260 the payload lies beyond them and the 7 that was handed in
  // survives.
  for (const Case& c : {Case{"0", 0x5A5A5A5A}, Case{"4", 7}, Case{"260", 7}}) {
    SCOPED_TRACE(c.length);
    const ProgramRun run =
        Probe({"set", "7F000002", "8", "--token-length", c.length, "--payload", "7,9", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Parse(run)["payload"][0], c.first);
  }
}

TEST(ItemctlTokenLength, ARefusedLengthLeavesTheProfileAndAShortBufferTheTerminator) {
  // A set refused for its token reads nothing: the profile stays what it was.
  const ProgramRun refused =
      Itemctl({"run", "--json"}, std::string("set 0908F000 1 --store --token ") + kToken +
                                     " --token-length 259 --payload 1\n"
                                     "get 0908F000 --token " +
                                     kToken + "\n");
  // The refused set gives the whole run exit code 3, although the get after it is answered.
  ASSERT_EQ(refused.exitCode, 3) << refused.err;
  std::istringstream in(refused.out);
  std::string set, get;
  // run prints one compact line per command, in input order: the set's answer first, then the
  // get's.
  std::getline(in, set);
  std::getline(in, get);
  EXPECT_EQ(json::parse(set)["status"], 0x200);
  // Had the refused set been taken, this would read 1.
  EXPECT_EQ(json::parse(get)["value"], 0);
  // With the right length in a buffer cut just after the payload, the value is taken.
  const ProgramRun taken =
      Itemctl({"get", "0908F000", "--token", kToken, "--buffer-size", "272", "--json"});
  ASSERT_EQ(taken.exitCode, 0) << taken.err;
  EXPECT_EQ(Parse(taken)["payload"], (std::vector<uint32_t>{0}));
  // Room for the value but not for its terminator.
  const ProgramRun cut =
      Itemctl({"get", "0908F000", "--token", kToken, "--buffer-size", "268", "--json"});
  // A size of 268 is one 32-bit word short of the 272 that worked. The item refuses with status 4
  // instead of writing past the end, hence no overrun either.
  EXPECT_EQ(Parse(cut)["status"], 4);
  EXPECT_FALSE(Parse(cut).contains("overrun"));
}

TEST(ItemctlBufferSize, ListAndSummaryHandEveryItemTheBufferGiven) {
  const ProgramRun list =
      Itemctl({"list", "--group", "0B", "--buffer-size", "16", "--token", kToken, "--json"});
  // list succeeds as a whole even when single items answer with a failure.
  ASSERT_EQ(list.exitCode, 0) << list.err;
  for (const json& item : Parse(list)) {
    EXPECT_FALSE(item.contains("overrun")) << item.dump();
    // Without the shape, "CPU Voltage Downgrade" is asked again with a buffer of its own.
    if (item["id"] == "0x0B060025") {
      // The given 16 bytes are below the 20 this item needs, and an explicit size is kept, so the
      // refusal shows.
      EXPECT_EQ(item["status"], 4);
    }
  }
  const ProgramRun summary = Itemctl({"summary", "--buffer-size", "8"});
  ASSERT_EQ(summary.exitCode, 0) << summary.err;
  EXPECT_NE(summary.out.find("CPU Voltage Downgrade: INVALID_BUFFER (the buffer does not suit "
                             "the item)"),
            std::string::npos)
      << summary.out;
}

}  // namespace
