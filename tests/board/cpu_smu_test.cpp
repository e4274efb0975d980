// SMN access and the SMU services over the simulated processor and SMU.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "chips/fch_clock.h"
#include "chips/smu.h"
#include "sim/core/plant.h"
#include "sim/devices/smu.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/violations.h"

namespace {

using namespace quellan;
using testing_support::PlatformBoard;

nlohmann::json Board(const std::string& model, nlohmann::json smu = nlohmann::json::object(),
                     nlohmann::json extra = nlohmann::json::object()) {
  // The thermal model would move the temperatures the SMU's table reports while a request
  // waits; these boards hold them where the test puts them.
  nlohmann::json doc = {
      {"cpus", {{"model", model}}}, {"smu", smu}, {"superIo", {{"thermalModel", false}}}};
  // `extra` goes in last as a JSON merge patch: it merges into nested objects, replaces the
  // defaults it names, and a null removes a key.
  doc.merge_patch(extra);
  return doc;
}

std::vector<std::string> Lines(sim::Board& board) {
  return board.debugLines();
}

bool Traced(sim::Board& board, const std::string& line) {
  for (const std::string& l : board.debugLines()) {
    if (l == line) return true;
  }
  return false;
}

const std::vector<sim::Smu::Request>& Requests(sim::Board& board) {
  return board.get<sim::Smu>().requests();
}

struct RowCase {
  uint32_t kind;
  CpuType type;
  int row;  // -1: none
};

// A row matches when its kind is equal and its type mask shares a bit with the caller's type.
// Types 0x0002 and 0x0010 therefore both meet row 1, and 0x000C, which joins 0x0004 and 0x0008,
// finds row 2. Type 0 shares no bit with any mask, and kind 2 has no row even for 0xFFFF.
TEST(SmuCommandAddress, RowIsTheFirstOfItsKindSharingABit) {
  const RowCase cases[] = {
      {0, 0x0001, 0},  {0, 0x0002, 1},  {0, 0x0010, 1},  {0, 0x0004, 2},  {0, 0x0008, 2},
      {1, 0x0002, 3},  {1, 0x0010, 3},  {1, 0x0004, 4},  {1, 0x0008, 4},  {1, 0x0001, -1},
      {0, 0x0000, -1}, {1, 0x0000, -1}, {2, 0xFFFF, -1}, {0, 0x0020, -1}, {0, 0x000C, 2},
  };
  for (const RowCase& c : cases) {
    const SmuCommandAddress* row = FindSmuCommandAddress(c.kind, c.type);
    const int got = row == nullptr ? -1 : static_cast<int>(row - kSmuCommandAddress);
    EXPECT_EQ(got, c.row) << "kind " << c.kind << " type " << c.type;
  }
}

// The argument block works both ways: the six words sent are overwritten by the answer. Here that
// is 105 W in the upper half of word 0, so 105 << 16 = 0x690000, as the second argument line
// prints it.
TEST(SmuRequest, StepsAndTracesInOrder) {
  PlatformBoard board(Board("19h-74h", {{"tdpWatts", 105}, {"tdpLowHalf", 0}}));
  SmuArguments arguments = {1, 2, 3, 4, 5, 6};
  const uint32_t response =
      ZorvNbioSmuServiceRequest(board.services.firmware, 0, 0x0004, 0x5F, arguments, 1);
  EXPECT_EQ(response, 0x01u);
  EXPECT_EQ(arguments, (SmuArguments{105u << 16, 0, 0, 0, 0, 0}));
  const std::vector<std::string> expected = {
      "ZorvNbioSmuServiceRequest Enter (4)\r\n",
      "  Service Request 0x5F\r\n",
      "  Service Request Argument 0x1, 0x2, 0x3, 0x4, 0x5, 0x6\r\n",
      "  Service Request Argument 0x690000, 0x0, 0x0, 0x0, 0x0, 0x0\r\n",
      "ZorvNbioSmuServiceRequestV12 Exit (1)\r\n",
  };
  EXPECT_EQ(Lines(*board), expected);
  // The SMU saw the arguments as sent.
  ASSERT_EQ(Requests(*board).size(), 1u);
  EXPECT_EQ(Requests(*board)[0].message, 0x5Fu);
  testing_support::ExpectOnlyContextBufferMapped(*board);
}

struct RefusedCase {
  const char* what;
  uint32_t kind;
  CpuType type;
  uint32_t message;
  const char* line;
};

// Type 0 matches no row, kind 1 has no row for type 0x0001, and message 0x69 is one above the
// highest accepted. Each refusal returns 0, keeps the caller's arguments and maps no memory, so
// the registers are not reached.
TEST(SmuRequest, RefusedBeforeAnythingIsSent) {
  const RefusedCase cases[] = {
      {"no row", 0, 0x0000, 0x5F,
       "ZorvNbioSmuServiceRequest SmuCommandAddress CpuType not match!!\r\n"},
      {"no monitor mailbox", 1, 0x0001, 0x04,
       "ZorvNbioSmuServiceRequest SmuCommandAddress CpuType not match!!\r\n"},
      {"above the count", 0, 0x0004, 0x69,
       "ZorvNbioSmuServiceRequest SmuMessageCount INVALID!!\r\n"},
  };
  for (const RefusedCase& c : cases) {
    PlatformBoard board(Board("19h-74h"));
    SmuArguments arguments = {7, 7, 7, 7, 7, 7};
    EXPECT_EQ(
        ZorvNbioSmuServiceRequest(board.services.firmware, c.kind, c.type, c.message, arguments, 1),
        0u)
        << c.what;
    EXPECT_EQ(arguments, (SmuArguments{7, 7, 7, 7, 7, 7})) << c.what;
    ASSERT_EQ(Lines(*board).size(), 2u) << c.what;
    EXPECT_EQ(Lines(*board)[1], c.line) << c.what;
    EXPECT_EQ(board->counters().maps, 0u) << c.what;
  }
}

// Together with the 0x69 case above this fixes the edge of the check: 0x68 passes and 0x69 is
// refused, so the comparison is "greater than", not "greater or equal".
TEST(SmuRequest, MessageEqualToTheCountIsSent) {
  PlatformBoard board(Board("19h-74h"));
  SmuArguments arguments{};
  // The SMU does not know 0x68: it answers "unknown command", which still ends the wait.
  EXPECT_EQ(ZorvNbioSmuServiceRequest(board.services.firmware, 0, 0x0004, 0x68, arguments, 1),
            0xFEu);
  ASSERT_EQ(Requests(*board).size(), 1u);
}

struct FaultCase {
  const char* what;
  nlohmann::json smu;
  uint32_t response;
  bool answered;
};

// Error codes from the SMU reach the caller unchanged. Silence is reported as 0, the same value a
// refused request gives, and the trace line tells the two apart.
TEST(SmuRequest, ResponsesOfAnSmuThatFails) {
  const FaultCase cases[] = {
      {"busy twice, first request", {{"busyAnswers", 2}}, 0xFC, true},
      {"rejected", {{"rejectMessages", {0x5F}}}, 0xFF, true},
      {"silent", {{"silent", true}}, 0, false},
  };
  for (const FaultCase& c : cases) {
    PlatformBoard board(Board("19h-74h", c.smu));
    SmuArguments arguments = {9, 0, 0, 0, 0, 3};
    // Two clocks are at work: the service waits in board time, and this one measures the host. A
    // silent SMU must use up the whole wait on the board yet take under a second of real time.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ZorvNbioSmuServiceRequest(board.services.firmware, 0, 0x0004, 0x5F, arguments, 1),
              c.response)
        << c.what;
    const auto real = std::chrono::steady_clock::now() - started;
    // Not carried out: the argument registers still hold what was sent, and a silent SMU's
    // are not read back at all.
    EXPECT_EQ(arguments, (SmuArguments{9, 0, 0, 0, 0, 3})) << c.what;
    EXPECT_EQ(Traced(*board, "ZorvNbioSmuServiceRequest no response to 0x5F, request failed\r\n"),
              !c.answered)
        << c.what;
    if (!c.answered) {
      // The board is new for each case, so its clock reads as the length of the wait. The 10 ms on
      // top leave room for the other steps.
      EXPECT_GE(board->nowMs(), kSmuResponseWaitMs) << c.what;
      EXPECT_LT(board->nowMs(), kSmuResponseWaitMs + 10) << c.what;
      EXPECT_LT(std::chrono::duration<double>(real).count(), 1.0) << c.what;
    }
  }
}

// The service does not repeat a request the SMU was too busy for: 0xFC goes to the caller, who has
// to send again. Two busy answers cost two calls here.
TEST(SmuRequest, BusyAnswersRunOutAndTheNextRequestIsCarriedOut) {
  PlatformBoard board(Board("19h-74h", {{"busyAnswers", 2}, {"tdpWatts", 65}}));
  uint32_t responses[3] = {};
  for (uint32_t& response : responses) {
    SmuArguments arguments{};
    response = ZorvNbioSmuServiceRequest(board.services.firmware, 0, 0x0004, 0x5F, arguments, 1);
  }
  EXPECT_EQ(responses[0], 0xFCu);
  EXPECT_EQ(responses[1], 0xFCu);
  EXPECT_EQ(responses[2], 0x01u);
}

// The caller's type picks the mailbox, so a type that does not fit the processor ends with
// response 0 and no request received by the SMU.
TEST(SmuRequest, AProcessorAnswersOnlyAtItsOwnMailbox) {
  // A family 19h model 61h processor's mailbox is not where the 7xh row looks.
  PlatformBoard board(Board("19h-61h"));
  SmuArguments arguments{};
  EXPECT_EQ(ZorvNbioSmuServiceRequest(board.services.firmware, 0, 0x0004, 0x5F, arguments, 1), 0u);
  EXPECT_TRUE(Requests(*board).empty());
  EXPECT_EQ(ZorvNbioSmuServiceRequest(board.services.firmware, 0, 0x0002, 0x23, arguments, 1),
            0x01u);
}

TEST(SmuRequest, ALockNotObtainedSkipsEachAccess) {
  PlatformBoard board(
      Board("19h-74h", nlohmann::json::object(), {{"globalLock", {{"owner", "firmware"}}}}));
  SmuArguments arguments = {5, 0, 0, 0, 0, 0};
  // The final argument selects locking: 1 takes the global lock for the register accesses, 0 goes
  // without it, as the last call of this test does.
  EXPECT_EQ(ZorvNbioSmuServiceRequest(board.services.firmware, 0, 0x0004, 0x5F, arguments, 1), 0u);
  EXPECT_TRUE(Requests(*board).empty());
  EXPECT_EQ(arguments, (SmuArguments{5, 0, 0, 0, 0, 0}));
  // The first skipped write ends the request: one lock wait, not one per access, and no wait
  // for an answer to a message never sent.
  EXPECT_EQ(board->nowMs(), 3000u);
  size_t smnAccesses = 0;
  for (const sim::DriverCall& entry : board->log().entries()) {
    if (std::strcmp(entry.op(), "MapPhysToLin") == 0 && entry.arg(0) == 0xE0000000) ++smnAccesses;
  }
  EXPECT_EQ(smnAccesses, 0u);
  EXPECT_TRUE(Traced(*board, "ZorvNbioSmuServiceRequest no response to 0x5F, request failed\r\n"));
  // Without the lock flag the accesses go through though the firmware holds it.
  EXPECT_EQ(ZorvNbioSmuServiceRequest(board.services.firmware, 0, 0x0004, 0x5F, arguments, 0),
            0x01u);
}

size_t SmnMaps(sim::Board& board) {
  size_t maps = 0;
  for (const sim::DriverCall& entry : board.log().entries()) {
    if (std::strcmp(entry.op(), "MapPhysToLin") == 0 && entry.arg(0) == 0xE0000000) ++maps;
  }
  return maps;
}

// One request of the TDP: its response, the board time it took and the SMN pages it mapped.
struct Timed {
  uint32_t response;
  uint64_t ms;
  size_t smnMaps;
  SmuArguments arguments;
};

// Measures one request on its own: clearing the log makes the map count cover this call alone, and
// the time is a difference, so earlier waits do not count. The 7 in word 0 is a marker that stays
// unless an answer overwrites it.
Timed TdpRequest(PlatformBoard& board) {
  board->log().clear();
  const uint64_t before = board->nowMs();
  SmuArguments arguments = {7, 0, 0, 0, 0, 0};
  const uint32_t response =
      ZorvNbioSmuServiceRequest(board.services.firmware, 0, 0x0004, 0x5F, arguments, 1);
  return {response, board->nowMs() - before, SmnMaps(*board), arguments};
}

// The calls must run in this order on one board, because each depends on what the earlier ones
// met: two full waits, then quick looks, then one full wait again once kSmuRetryAfterMs has
// passed.
TEST(SmuSilence, AfterTwoUnansweredWaitsRequestsOnlyLookUntilTheRetryTime) {
  PlatformBoard board(Board("19h-74h", {{"silent", true}}));
  // Two whole waits, unanswered: the SMU is given up on.
  for (int i = 0; i < 2; ++i) {
    const Timed whole = TdpRequest(board);
    EXPECT_EQ(whole.response, 0u);
    EXPECT_GE(whole.ms, kSmuResponseWaitMs) << i;
  }
  // Then one look at the response left unanswered: nothing sent, the caller's arguments kept.
  for (int i = 0; i < 3; ++i) {
    const Timed look = TdpRequest(board);
    EXPECT_EQ(look.response, 0u);
    EXPECT_LT(look.ms, 2u) << i;
    EXPECT_LE(look.smnMaps, 2u) << i << ": the response register's index and data";
    EXPECT_EQ(look.arguments, (SmuArguments{7, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(
        Traced(*board, "ZorvNbioSmuServiceRequest no response to 0x5F, request failed\r\n"));
  }
  // A while after the last whole wait, one whole wait again, then looks again.
  board->sleep(kSmuRetryAfterMs);
  // One failed retry is enough to go back to looking; the SMU does not get two full waits a second
  // time.
  EXPECT_GE(TdpRequest(board).ms, kSmuResponseWaitMs);
  EXPECT_LT(TdpRequest(board).ms, 2u);
}

// Both waits and the first look have to end while the SMU is still silent, so that its late answer
// is there for the fourth call to find. That call then goes on to send its own request.
TEST(SmuSilence, AnAnswerToTheRequestLeftUnansweredEndsIt) {
  PlatformBoard board(Board("19h-74h", {{"silentMs", 1000}}));
  EXPECT_EQ(TdpRequest(board).response, 0u);
  EXPECT_EQ(TdpRequest(board).response, 0u);
  EXPECT_LT(TdpRequest(board).ms, 2u);
  // The SMU wakes and carries out what was pending: the look finds its answer, and the request
  // is made whole.
  board->sleep(1000);
  const Timed woken = TdpRequest(board);
  EXPECT_EQ(woken.response, kSmuResponseOk);
  // No tdpWatts is set, so 170 is the simulated SMU's default. It sits in the upper half of word
  // 0, hence the shift.
  EXPECT_EQ(woken.arguments[0] >> 16, 170u);
  const Timed next = TdpRequest(board);
  EXPECT_EQ(next.response, kSmuResponseOk);
  EXPECT_EQ(next.arguments[0] >> 16, 170u);
}

// Giving up depends on missing answers, not on failed requests. Five rounds are run because an
// error wrongly counted as silence would show from the third on, when the request would shrink to
// a look of at most two maps.
TEST(SmuSilence, AnSmuThatAnswersIsNeverGivenUpOn) {
  struct Case {
    const char* what;
    nlohmann::json smu;
    uint32_t response;
  } cases[] = {
      {"busy", {{"busyAnswers", 1000}}, 0xFC},
      {"refusing", {{"rejectMessages", {"0x5F"}}}, 0xFF},
      // Slower than the spin, inside the wait.
      {"slow", {{"requestMicroseconds", 50000}}, kSmuResponseOk},
  };
  for (const Case& c : cases) {
    PlatformBoard board(Board("19h-74h", c.smu));
    for (int i = 0; i < 5; ++i) {
      const Timed t = TdpRequest(board);
      EXPECT_EQ(t.response, c.response) << c.what << " " << i;
      EXPECT_GT(t.smnMaps, 2u) << c.what << " " << i << ": a whole request";
    }
  }
}

struct TdpCase {
  const char* model;
  CpuType type;
  uint32_t watts;
  uint32_t tdp, maxTdp, powerSaving;
  bool notMatched;
};

// The SMU supplies the TDP; the other two figures come from a table row chosen by type and watts
// together. The same 170 W gives 230 and 100 for type 0x0002, 200 and 120 for 0x0010, and no row
// for 0x0001. Without a row the TDP is still returned and the companions become 0.
TEST(ZorvGetCpuTDP, CompanionFiguresFromTheInfrastructureTable) {
  const TdpCase cases[] = {
      {"19h-61h", 0x0002, 170, 170, 230, 100, false},
      {"1Ah-44h", 0x0010, 170, 170, 200, 120, false},
      {"19h-74h", 0x0004, 100, 100, 0, 0, true},
      {"19h-78h", 0x0008, 65, 65, 88, 60, false},
      {"1Ah-44h", 0x0010, 95, 95, 0, 0, true},  // 95 W is a row of the 19h processors only
      {"19h-44h", 0x0001, 170, 170, 0, 0, true},
  };
  for (const TdpCase& c : cases) {
    PlatformBoard board(Board(c.model, {{"tdpWatts", c.watts}}));
    // Starting at 1 shows that the expected zeros were written, not left over.
    uint32_t tdp = 1, maxTdp = 1, powerSaving = 1;
    ZorvGetCpuTDP(board.services.firmware, c.type, &tdp, &maxTdp, &powerSaving);
    EXPECT_EQ(tdp, c.tdp) << c.model << " " << c.watts;
    EXPECT_EQ(maxTdp, c.maxTdp) << c.model << " " << c.watts;
    EXPECT_EQ(powerSaving, c.powerSaving) << c.model << " " << c.watts;
    EXPECT_EQ(Traced(*board, "ZorvGetCpuTDP CpuInfrastructureGroup CpuType not match!!\r\n"),
              c.notMatched)
        << c.model << " " << c.watts;
  }
}

// Unlike a missing table row, a refused request returns before the outputs are written, so callers
// must give them usable values beforehand. Three different start values would also expose a swap.
TEST(ZorvGetCpuTDP, NoMailboxLeavesTheOutputsAndWritesNoEndLine) {
  PlatformBoard board(Board("17h-71h"));
  uint32_t tdp = 11, maxTdp = 12, powerSaving = 13;
  ZorvGetCpuTDP(board.services.firmware, 0, &tdp, &maxTdp, &powerSaving);
  EXPECT_EQ(tdp, 11u);
  EXPECT_EQ(maxTdp, 12u);
  EXPECT_EQ(powerSaving, 13u);
  const std::vector<std::string> expected = {
      "ZorvGetCpuTDP Enter (0)\r\n",
      "ZorvNbioSmuServiceRequest SmuCommandAddress CpuType not match!!\r\n"};
  EXPECT_EQ(Lines(*board), expected);
}

TEST(ZorvSetCpuPpt, SendsMilliwattsAndTheSmuEnforcesTheLimit) {
  // The demand of 140 W lies above the new limit, so the package power reads 88 only if the limit
  // is enforced. The limit is passed in watts and sent in milliwatts: 88 becomes 88000.
  PlatformBoard board(
      Board("19h-74h", nlohmann::json::object(), {{"plant", {{"power.package.demand", 140}}}}));
  ZorvSetCpuPpt(board.services.firmware, 0x0004, 88);
  ASSERT_EQ(Requests(*board).size(), 1u);
  EXPECT_EQ(Requests(*board)[0].message, 0x15u);
  EXPECT_EQ(Requests(*board)[0].arguments[0], 88000u);
  const sim::Plant& plant = sim::PlantOf(*board);
  EXPECT_EQ(plant.get("power.package.limit", 0), 88.0);
  EXPECT_EQ(plant.get("power.package", 0), 88.0);
  EXPECT_TRUE(Traced(*board, "ZorvSetCpuPpt End\r\n"));
}

struct CapCase {
  const char* model;
  CpuType type;
  uint32_t detected;  // "AutoDetectData" byte 70
  uint32_t smuAnswer;
  uint32_t caps;
};

// The type and the detection byte give a set of bits, which is joined with the SMU's answer. Type
// 0x0004 has 0x60 with the byte at 0 and 0x67 with it at 1; an answer of 0x100 makes that 0x167.
// For type 0x0001 the answer 0x05 stands alone.
TEST(ZorvGetOverclockCap, BitsByProcessorAndFirmwareDetection) {
  const CapCase cases[] = {
      {"19h-74h", 0x0004, 0, 0, 0x60},    {"19h-74h", 0x0004, 1, 0, 0x67},
      {"19h-78h", 0x0008, 1, 0, 0x66},    {"19h-78h", 0x0008, 0, 0, 0x60},
      {"19h-61h", 0x0002, 1, 0, 0x02},    {"1Ah-44h", 0x0010, 1, 0x10, 0x12},
      {"19h-44h", 0x0001, 1, 0x05, 0x05}, {"19h-74h", 0x0004, 1, 0x100, 0x167},
  };
  for (const CapCase& c : cases) {
    PlatformBoard board(
        Board(c.model, {{"overclockCapability", c.smuAnswer}},
              {{"variables", {{"AutoDetectData", {{"set", {{"70", c.detected}}}}}}}}));
    uint32_t caps = 0xDEAD;
    ZorvGetOverclockCap(board.services.firmware, c.type, &caps);
    EXPECT_EQ(caps, c.caps) << c.model << " D=" << c.detected;
  }
}

// The ratio is sent in hundredths: 4725 becomes a core ratio of 47.25, which is 4725 MHz on a 100
// MHz base clock.
TEST(SetCpuTargetRatio, PrepareThenRatioAndTheCoresFollow) {
  PlatformBoard board(Board("19h-74h"));
  SetCpuTargetRatio(board.services.firmware, 0x0004, 4725);
  ASSERT_EQ(Requests(*board).size(), 2u);
  EXPECT_EQ(Requests(*board)[0].message, 0x57u);
  EXPECT_EQ(Requests(*board)[1].message, 0x59u);
  EXPECT_EQ(Requests(*board)[1].arguments[0], 4725u);
  const sim::Plant& plant = sim::PlantOf(*board);
  EXPECT_DOUBLE_EQ(plant.get("ratio.core", 0), 47.25);
  EXPECT_DOUBLE_EQ(plant.get("clock.core", 0), 4725.0);
}

// Words 1 to 5 returned by message 0x57 form a session that 0x59 must carry. A prepare has to be
// sent with six zero words, so the non-zero values recorded for it are those the SMU returned.
TEST(SetCpuTargetRatio, TheRatioCarriesTheSessionItsPrepareReturned) {
  PlatformBoard board(Board("19h-74h"));
  SetCpuTargetRatio(board.services.firmware, 0x0004, 4725);
  ASSERT_EQ(Requests(*board).size(), 2u);
  const auto& prepare = Requests(*board)[0].arguments;
  const auto& ratio = Requests(*board)[1].arguments;
  for (size_t i = 1; i < 6; ++i) {
    EXPECT_NE(prepare[i], 0u) << i;  // so a copy that was not made shows
    EXPECT_EQ(ratio[i], prepare[i]) << i;
  }
  EXPECT_TRUE(board->violations().empty());
}

// Power-mailbox sequences the SMU refuses: the ratio stays, the message answers "failed".
TEST(SmuRules, RatioAndLimitMessagesOutOfTheirSequenceAreRefused) {
  struct Step {
    uint32_t message;
    SmuArguments arguments;
    bool keepReturned;  // send what the previous request left instead of `arguments`
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* rule;  // null: taken
  };
  const SmuArguments ratio{4725, 0, 0, 0, 0, 0};
  const Case cases[] = {
      {"prepare then ratio with its session", {{0x57, {}, false}, {0x59, ratio, true}}, nullptr},
      {"ratio without prepare", {{0x59, ratio, false}}, "needs its prepare"},
      {"ratio with arguments 1-5 zeroed",
       {{0x57, {}, false}, {0x59, ratio, false}},
       "arguments 1-5 as its prepare"},
      {"another message between",
       {{0x57, {}, false}, {0x5F, {}, false}, {0x59, ratio, true}},
       "needs its prepare"},
      {"prepare with arguments", {{0x57, {0, 1, 0, 0, 0, 0}, false}}, "six zero arguments"},
      {"limit with arguments 1-5", {{0x15, {88000, 0, 0, 0, 0, 7}, false}}, "arguments 1-5 zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformBoard board(Board("19h-74h"));
    const double ratioBefore = sim::PlantOf(*board).get("ratio.core", 0);
    const double limitBefore = sim::PlantOf(*board).get("power.package.limit", 0);
    // Optional because the expectation may exist for refused cases only, yet has to last to the
    // end of the round. Declared after the board, it is destroyed before it.
    std::optional<testing_support::ExpectViolation> expect;
    if (c.rule != nullptr) expect.emplace("smu", c.rule);
    SmuArguments carried{};
    uint32_t last = 0;
    for (const Step& step : c.steps) {
      SmuArguments arguments = step.arguments;
      // Word 0 comes from the step, words 1 to 5 from the previous request's result. With 0x5F in
      // between, those are the words 0x5F left, and the ratio is refused because its prepare is no
      // longer the request directly before it.
      if (step.keepReturned)
        arguments = {step.arguments[0], carried[1], carried[2], carried[3], carried[4], carried[5]};
      last =
          ZorvNbioSmuServiceRequest(board.services.firmware, 0, 0x0004, step.message, arguments, 1);
      carried = arguments;
    }
    const sim::Plant& plant = sim::PlantOf(*board);
    if (c.rule == nullptr) {
      EXPECT_EQ(last, 0x01u);
      EXPECT_DOUBLE_EQ(plant.get("ratio.core", 0), 47.25);
    } else {
      EXPECT_EQ(last, 0xFFu);
      EXPECT_DOUBLE_EQ(plant.get("ratio.core", 0), ratioBefore);
      EXPECT_DOUBLE_EQ(plant.get("power.package.limit", 0), limitBefore);
    }
  }
}

// busyAnswers hits the first requests, whereas busyRequests names them by position counted from 1:
// with 2 and 4 listed, the second and fourth responses are 0xFC.
TEST(SmuRules, BusyFallsOnTheRequestsTheBoardNames) {
  PlatformBoard board(Board("19h-74h", {{"busyRequests", {2, 4}}, {"tdpWatts", 65}}));
  std::vector<uint32_t> responses;
  for (int i = 0; i < 5; ++i) {
    SmuArguments arguments{};
    responses.push_back(
        ZorvNbioSmuServiceRequest(board.services.firmware, 0, 0x0004, 0x5F, arguments, 1));
  }
  EXPECT_EQ(responses, (std::vector<uint32_t>{0x01, 0xFC, 0x01, 0xFC, 0x01}));
}

TEST(SmuRules, BusyRequestsOfABoardFileAreCheckedNumbers) {
  // Braces build a one-element list and parentheses a bare number. The inputs are thus a position
  // below 1, an entry that is no number, and a value that is no list.
  for (const nlohmann::json& bad : {nlohmann::json{0}, nlohmann::json{"x"}, nlohmann::json(3)}) {
    EXPECT_THROW(PlatformBoard(Board("19h-74h", {{"busyRequests", bad}})), sim::BoardFileError)
        << bad.dump();
  }
}

// With a low half of 0xB4 the answer word is 0x00AA00B4, and the TDP is its upper half, 0xAA =
// 170. The maximum of 230 shows that the table lookup uses that half too.
TEST(SmuRules, TheTdpAnswersLowHalfIsNotTheTdp) {
  for (uint32_t low : {0u, 0xB4u, 0xFFFFu}) {
    PlatformBoard board(Board("19h-74h", {{"tdpWatts", 170}, {"tdpLowHalf", low}}));
    uint32_t tdp = 0, maxTdp = 0, saving = 0;
    ZorvGetCpuTDP(board.services.firmware, 0x0004, &tdp, &maxTdp, &saving);
    EXPECT_EQ(tdp, 170u) << low;
    EXPECT_EQ(maxTdp, 230u) << low;
  }
}

// Message 0x66 has to carry the block that 0x65 left, so a caller must reuse one argument array
// for both.
TEST(SmuRules, ATableTransferCarriesWhatTheRequestBeforeReturned) {
  PlatformBoard board(Board("19h-74h"));
  SmuArguments arguments{};
  ZorvNbioSmuServiceRequest(board.services.firmware, 1, 0x0004, 0x65, arguments, 1);
  // If word 0 came back as 0, the zeroed `fresh` block could pass as the returned one and the
  // refusal would not be tested.
  ASSERT_NE(arguments[0], 0u);
  SmuArguments fresh{};
  testing_support::ExpectViolation expect("smu", "the request before returned");
  EXPECT_EQ(ZorvNbioSmuServiceRequest(board.services.firmware, 1, 0x0004, 0x66, fresh, 1), 0xFFu);
}

// Both 0 and 0xFFFFFFFF mean "no ratio" and end the call before its prepare is sent.
TEST(SetCpuTargetRatio, NoRatioSendsNothing) {
  for (uint32_t ratio : {0u, 0xFFFFFFFFu}) {
    PlatformBoard board(Board("19h-74h"));
    SetCpuTargetRatio(board.services.firmware, 0x0004, ratio);
    EXPECT_TRUE(Requests(*board).empty()) << ratio;
    EXPECT_EQ(Lines(*board).size(), 1u) << ratio;
  }
}

constexpr uint32_t kTable = 0x7A400000;  // the built-in board's "AutoDetectData" 58/62

struct MonitorCase {
  const char* model;
  CpuType type;
  uint8_t selector;
  uint32_t offset;
  int32_t reading;
};

// Readings are in thousandths, so 45.5 gives 45500. On the 19h-74h board selectors 1 and 2 return
// different figures for the same offset 0, so the selector helps pick the word. Selector 3 gives
// 97250 because the demand stays under the 142 W limit. Type 0x0001 has no monitor mailbox and
// reads 0.
TEST(AmdToolSmuHwMonitor, ReadingsOfTheTableTheSmuWrites) {
  const nlohmann::json plant = {{"plant",
                                 {{"temperature.cpu", 45.5},
                                  {"power.core", 0.5},
                                  {"power.package.limit", 142},
                                  {"power.package.demand", 97.25}}}};
  const MonitorCase cases[] = {
      {"19h-74h", 0x0004, 1, 0, 45500},  {"19h-74h", 0x0004, 2, 0, 500},
      {"19h-78h", 0x0008, 1, 12, 45500}, {"19h-61h", 0x0002, 1, 0, 45500},
      {"1Ah-44h", 0x0010, 2, 0, 500},    {"19h-74h", 0x0004, 0, 8, 142000},
      {"19h-74h", 0x0004, 3, 12, 97250}, {"19h-44h", 0x0001, 1, 0, 0},
  };
  for (const MonitorCase& c : cases) {
    PlatformBoard board(Board(c.model, nlohmann::json::object(), plant));
    EXPECT_EQ(
        AmdToolSmuHwMonitor(board.services.firmware, c.selector, c.type, 0, kTable, c.offset, 1),
        c.reading)
        << c.model << " selector " << int{c.selector};
  }
}

// The traced word is a 32-bit float: 0x42340000 is 45.0, and times 1000 that is 45000, or 0xAFC8.
// The three requests share one block because the SMU refuses a 0x66 that lacks the previous
// result.
TEST(AmdToolSmuHwMonitor, SendsThreeRefreshesWithOneArgumentBlockAndTracesTheWord) {
  PlatformBoard board(Board("19h-74h"));
  EXPECT_EQ(AmdToolSmuHwMonitor(board.services.firmware, 1, 0x0004, 0, kTable, 0, 1), 45000);
  const auto& requests = Requests(*board);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].message, 0x65u);
  EXPECT_EQ(requests[1].message, 0x66u);
  EXPECT_EQ(requests[2].message, 0x66u);
  // The version the first answer left travels with the next two.
  EXPECT_EQ(requests[1].arguments[0], requests[0].arguments[0]);
  EXPECT_NE(requests[0].arguments[0], 0u);
  EXPECT_EQ(Lines(*board).front(), "Zorv AmdToolSmuHwMonitor smu Cpu Type(1, 4) - Start\r\n");
  EXPECT_EQ(Lines(*board).back(),
            "TX3 AmdSmuMemory64 = 7A400000, Data32 = 0x42340000, ReturnValue = 0xAFC8\r\n");
}

// Each case crosses 4 GB in its own way: a non-zero high half, an address plus offset that would
// wrap to 0 in 32 bits, and a four-byte word that starts two bytes below the limit and ends beyond
// it.
TEST(AmdToolSmuHwMonitor, TablesAbove4GBAreNotRead) {
  struct Case {
    uint32_t high, low, offset;
  };
  for (const Case c : {Case{1, kTable, 0}, Case{0, 0xFFFFFF00, 0x100}, Case{0, 0xFFFFFFFE, 0}}) {
    PlatformBoard board(Board("19h-74h"));
    EXPECT_EQ(AmdToolSmuHwMonitor(board.services.firmware, 0, 0x0004, c.high, c.low, c.offset, 1),
              0);
    EXPECT_EQ(Requests(*board).size(), 3u);  // the refreshes are sent all the same
  }
}

// Field numbers do not rise with the frequency: field 0 is 100 MHz and field 4 is 96. Field 9 lies
// in run 9 / 4 = 2, which starts at 108, so it is 109 MHz.
TEST(BclkFields, WholeMegahertzOfEveryField) {
  // Four fields per run of megahertz, in this order of runs.
  const uint32_t firstOfRun[] = {100, 96, 108, 104, 116, 112};
  for (uint32_t field = 0; field < 24; ++field) {
    const uint32_t mhz = firstOfRun[field / 4] + field % 4;
    EXPECT_EQ(BclkWholeMhz(field), mhz) << field;
    EXPECT_EQ(BclkFieldOf(mhz), field) << field;
  }
  // The fields cover 96 to 119 MHz. Anything else gives 24, one past the last field, which must
  // not be used as a field number.
  for (uint32_t mhz : {0u, 95u, 120u, 611u}) EXPECT_EQ(BclkFieldOf(mhz), 24u) << mhz;
}

}  // namespace
