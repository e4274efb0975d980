// Group 0x09 over the simulated board, through the entry points the whole plug-in registers:
// the overclocking profile and its memory-profile switch, the capability words, the token check.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "item/chain.h"
#include "platform/bytes.h"
#include "sim/core/access_log.h"
#include "sim/devices/smu.h"
#include "tests/support/chain_items.h"
#include "tests/support/plugin_items.h"
#include "tests/support/smbus_items.h"
#include "tuning/profile_items.h"

namespace {

using namespace quellan;
using nlohmann::json;
using testing_support::kBoardToken;
using testing_support::PluginItems;
using testing_support::TokenBuffer;

// The first three items take the token-size and payload rules checked in this file, while
// kWispProfile belongs to group 0x04 and serves only the rejected-token test.
constexpr ItemId kProfile = 0x0908F000;
constexpr ItemId kXmp = 0x0906F001;
constexpr ItemId kTxoc = 0x0906F002;
constexpr ItemId kWispProfile = 0x040DF000;
// The token area fills bytes 0 to 263 and the payload starts at 264. The last 8 bytes hold one
// value word and the 0xFFFFFFFF terminator, so one byte less is already refused.
constexpr uint32_t kSize = 264 + 8;

// The keys are decimal byte offsets within the variable: {"17", 1} puts 1 into byte 17.
json Ocmr(const json& set) {
  return testing_support::OcmrVariable(set);
}

// Copies the contents of every stored variable, so that two snapshots compare equal only if no
// byte changed and no variable came or went. Attributes are not part of the snapshot.
std::map<sim::VariableStore::Key, std::vector<uint8_t>> Variables(PluginItems& plugin) {
  std::map<sim::VariableStore::Key, std::vector<uint8_t>> out;
  for (const auto& [key, variable] : plugin.platform().variables().all()) out[key] = variable.data;
  return out;
}

// Nothing is checked against the buffer's length: the caller must have allocated at least 264 + 4
// * values bytes.
std::vector<uint32_t> PayloadOf(const uint8_t* buffer, size_t values) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < values; ++i) out.push_back(platform::LoadU32(buffer + 264 + 4 * i));
  return out;
}

TEST(OverclockProfile, GetReportsTheStoredChoiceOrTheMemoryProfile) {
  // The inputs are bytes 0 and 17 of the variable. A switch of 1 forces 5 whatever is stored, so
  // {3, 1} gives 5 where {3, 2} gives 3. The stored values 9, 11, 12 and 13 are reported as 5 too,
  // while 0, 4, 10 and 14 pass through unchanged.
  struct Case {
    uint32_t stored, memorySwitch, reported;
  } cases[] = {
      {3, 2, 3},  {3, 1, 5},  {12, 0, 5},  {10, 0, 10}, {5, 2, 5}, {9, 2, 5},
      {11, 0, 5}, {13, 0, 5}, {14, 0, 14}, {4, 2, 4},   {0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stored << "/" << c.memorySwitch);
    // Each case needs its own plug-in, because byte 0 is cached and a shared one would keep
    // answering with the first case's choice.
    PluginItems plugin(Ocmr({{"0", c.stored}, {"17", c.memorySwitch}}));
    auto buffer = TokenBuffer(kSize, {}, kBoardToken);
    const ItemStatus got = plugin.get(kProfile, buffer.get(), kSize);
    // The default bit is dropped even when the value equals defaultValue (0).
    EXPECT_EQ(got.status, STS_SUCCESS);
    EXPECT_EQ(got.value, c.reported);
    EXPECT_EQ(PayloadOf(buffer.get(), 2), (std::vector<uint32_t>{c.reported, 0xFFFFFFFF}));
  }
}

TEST(OverclockProfile, TheMemorySwitchIsReadOnEveryGetTheChoiceOnce) {
  PluginItems plugin(Ocmr({{"0", 3}, {"17", 2}}));
  auto buffer = TokenBuffer(kSize, {}, kBoardToken);
  EXPECT_EQ(plugin.get(kProfile, buffer.get(), kSize).value, 3u);
  const sim::Guid ocmr = *sim::Guid::parse(sim::kOcmrGuid);
  auto& variables = plugin.platform().variables();
  // Changes the stored variable behind the plug-in's back, without going through its set, so a new
  // answer can only come from reading the variable again. A failed ASSERT leaves this lambda only,
  // not the test around it.
  const auto rewrite = [&](std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
    sim::Variable changed = *variables.find(ocmr, u"VARSTORE_OCMR_SETTINGS_NAME");
    for (const auto& [offset, value] : bytes) changed.data[offset] = value;
    ASSERT_TRUE(variables.set(ocmr, u"VARSTORE_OCMR_SETTINGS_NAME", std::move(changed)));
  };
  rewrite({{17, 1}});
  // The answer moves from 3 to 5 although only byte 17 changed, so the switch was read again.
  EXPECT_EQ(plugin.get(kProfile, buffer.get(), kSize).value, 5u);
  // With the switch back at 2 the choice decides again. A fresh read of byte 0 would give 1; the 3
  // shows that the first choice was kept and that the 5 in between did not replace it.
  rewrite({{17, 2}, {0, 1}});
  EXPECT_EQ(plugin.get(kProfile, buffer.get(), kSize).value, 3u) << "byte 0 is cached";
}

// Every case starts with byte 0 at 3 and byte 17 at 0. Value 5 only turns the switch to 1 and
// leaves the choice alone. Any other value tried turns the switch to 2 in every mode, but reaches
// byte 0 only with MODE_STORE: value 1 with mode 0 ends as 3 and 2, and the next get reports 3.
TEST(OverclockProfile, SetStoresTheChoiceOrOnlyTheMemorySwitch) {
  struct Case {
    const char* what;
    uint32_t value, mode;
    uint32_t byte0, byte17, reported;
  } cases[] = {
      {"memory profile, store", 5, MODE_STORE, 3, 1, 5},
      {"memory profile, no store", 5, 0, 3, 1, 5},
      {"choice, store", 1, MODE_STORE, 1, 2, 1},
      {"choice, no store", 1, 0, 3, 2, 3},
      {"choice, apply only", 4, MODE_APPLY, 3, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PluginItems plugin(Ocmr({{"0", 3}, {"17", 0}}));
    auto buffer = TokenBuffer(kSize, {c.value, 0xFFFFFFFF}, kBoardToken);
    EXPECT_EQ(plugin.set(kProfile, 0, c.mode, buffer.get(), kSize).status, STS_SUCCESS);
    EXPECT_EQ(plugin.ocmr(0), c.byte0);
    EXPECT_EQ(plugin.ocmr(17), c.byte17);
    // Read into a separate buffer, so that the value just sent cannot pass for the answer.
    auto read = TokenBuffer(kSize, {}, kBoardToken);
    EXPECT_EQ(plugin.get(kProfile, read.get(), kSize).value, c.reported);
  }
}

TEST(OverclockProfile, SetRefusesAPayloadWithoutItsTerminatorSecond) {
  PluginItems plugin(Ocmr({{"0", 3}, {"17", 2}}));
  const uint32_t size = 264 + 12;
  // The terminator stands third, after the values 1 and 2. The refusal must come before anything
  // is stored, or byte 0 would already have become 1.
  auto buffer = TokenBuffer(size, {1, 2, 0xFFFFFFFF}, kBoardToken);
  EXPECT_EQ(plugin.set(kProfile, 0, MODE_STORE, buffer.get(), size).status, STS_INVALID_BUFFER);
  EXPECT_EQ(plugin.ocmr(0), 3u);
  EXPECT_EQ(plugin.ocmr(17), 2u);
}

// Buffers of exactly the size given, so that the address sanitizer sees any access past it.
TEST(TokenItems, ABufferWithoutRoomForThePayloadIsNeitherReadNorWritten) {
  for (ItemId id : {kProfile, kXmp, kTxoc}) {
    // The sizes cover both limits: 271, 268 and 264 hold the token but not the whole payload,
    // while 263, 4 and 0 cannot even hold the token.
    for (uint32_t size : {kSize - 1, 264u + 4, 264u, 263u, 4u, 0u}) {
      SCOPED_TRACE(testing::Message() << std::hex << id << std::dec << " size " << size);
      PluginItems plugin(Ocmr({{"0", 3}, {"15", 1}}));
      auto buffer = TokenBuffer(size, {1, 0xFFFFFFFF}, kBoardToken);
      std::vector<uint8_t> before(buffer.get(), buffer.get() + size);
      // An empty buffer is passed as a null pointer, so size 0 also covers a caller that has no
      // buffer at all.
      uint8_t* data = size == 0 ? nullptr : buffer.get();
      // Counted after the plug-in is built, so that requests made during its start do not matter.
      const size_t requests = plugin.board().get<sim::Smu>().requests().size();
      const uint32_t got = plugin.get(id, data, size).status;
      const uint32_t set = plugin.set(id, 1, MODE_STORE, data, size).status;
      // Too short for the token: the firmware is not given one and rejects it.
      const uint32_t expected = size >= 264 ? STS_INVALID_BUFFER : STS_INVALID_API_TOKEN;
      EXPECT_EQ(got, expected);
      // The capability words have nothing to set once the token is accepted.
      const uint32_t acceptedSet = id == kProfile ? STS_INVALID_BUFFER : STS_UNSUPPORTED;
      EXPECT_EQ(set, size >= 264 ? acceptedSet : STS_INVALID_API_TOKEN);
      EXPECT_EQ(std::vector<uint8_t>(buffer.get(), buffer.get() + size), before);
      EXPECT_EQ(plugin.ocmr(0), 3u);
      EXPECT_EQ(plugin.ocmr(17), 0u);
      EXPECT_EQ(plugin.board().get<sim::Smu>().requests().size(), requests);
    }
  }
}

// Bytes 10, 13 and 15 count, and any set bit will do, as 0x80 and 2 show. The last case fills the
// neighbouring bytes 11, 14 and 16, which must not count.
TEST(XmpCapability, AnyOfTheThreeProfileBytesMakesItAvailable) {
  struct Case {
    json set;
    uint32_t reported;
  } cases[] = {
      {json::object(), 0},
      {{{"15", 1}}, 1},
      {{{"10", 0x80}}, 1},
      {{{"13", 2}}, 1},
      {{{"11", 1}, {"14", 1}, {"16", 1}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set.dump());
    PluginItems plugin(Ocmr(c.set));
    auto buffer = TokenBuffer(kSize, {}, kBoardToken);
    const ItemStatus got = plugin.get(kXmp, buffer.get(), kSize);
    EXPECT_EQ(got.status, STS_SUCCESS);
    EXPECT_EQ(got.value, c.reported);
    EXPECT_EQ(PayloadOf(buffer.get(), 2), (std::vector<uint32_t>{c.reported, 0xFFFFFFFF}));
    EXPECT_EQ(plugin.set(kXmp, 1, MODE_STORE, buffer.get(), kSize).status, STS_UNSUPPORTED);
  }
}

TEST(TxocCapability, ReportsZeroOnThisBoardWhateverTheProcessor) {
  for (const char* model : {"19h-44h", "19h-61h", "19h-74h", "19h-78h", "1Ah-44h", "17h-71h"}) {
    SCOPED_TRACE(model);
    // The SMU answers with all eight low bits set, so the zero cannot come from a missing
    // capability bit.
    PluginItems plugin(
        json{{"cpus", {{"model", model}}}, {"smu", {{"overclockCapability", "0xFF"}}}});
    auto buffer = TokenBuffer(kSize, {}, kBoardToken);
    const ItemStatus got = plugin.get(kTxoc, buffer.get(), kSize);
    EXPECT_EQ(got.status, STS_SUCCESS);
    EXPECT_EQ(got.value, 0u);
    EXPECT_EQ(PayloadOf(buffer.get(), 2), (std::vector<uint32_t>{0, 0xFFFFFFFF}));
  }
}

// The class with a capability value of 1, which this board does not build: the capability word
// and the auto-detect word decide.
template <uint32_t AutoDetect>
inline constexpr Link kCapabilityLinks[] = {
    Auxiliary<ConstantItem, AutoDetect>(0x0300FF37),
    Registrar<OverclockCapabilityItem, 1u>(
        ItemDescriptor{0x0906F0FF, nullptr, 0x41000000, 0, 0, 0, 0, nullptr, 0, 0}),
};

// Builds a chain of just the two links on a fresh board and returns what the item reports. The
// auto-detect word is a template argument because the links are compile-time constants.
template <uint32_t AutoDetect>
uint32_t CapabilityWithValueOne(const char* model, uint32_t smuAnswer) {
  testing_support::PlatformBoard board(
      json{{"cpus", {{"model", model}}}, {"smu", {{"overclockCapability", smuAnswer}}}});
  testing_support::ChainItems items(board.services, kCapabilityLinks<AutoDetect>);
  auto buffer = TokenBuffer(kSize, {}, kBoardToken);
  const ItemStatus got = items.get(0x0906F0FF, buffer.get(), kSize);
  EXPECT_EQ(got.status, STS_SUCCESS);
  EXPECT_EQ(PayloadOf(buffer.get(), 1), std::vector<uint32_t>{got.value});
  return got.value;
}

// Both 0x01 and 0x04 are needed in the combined word. For 19h-61h, 0x05 becomes 0x07 and passes,
// while 0x01 becomes 0x03 and still lacks 0x04.
TEST(TxocCapability, AValueOfOneNeedsBothCapabilityBitsAndNoBlockingAutoDetect) {
  // 19h-61h (type 0x0002) adds bit 0x02 to the SMU's answer; 19h-44h (0x0001) adds nothing.
  EXPECT_EQ(CapabilityWithValueOne<0>("19h-61h", 0x05), 1u);
  EXPECT_EQ(CapabilityWithValueOne<0x4>("19h-61h", 0x05), 0u) << "bit 0x4 on type 0x0002";
  EXPECT_EQ(CapabilityWithValueOne<0x4>("19h-44h", 0x05), 1u) << "bit 0x4 on type 0x0001";
  EXPECT_EQ(CapabilityWithValueOne<0>("19h-61h", 0x01), 0u) << "without bit 0x04";
  EXPECT_EQ(CapabilityWithValueOne<0>("19h-44h", 0x04), 0u) << "without bit 0x01";
}

// Every token-protected item of the plug-in, groups 0x04 and 0x09.
TEST(TokenItems, ARejectedTokenReadsAndWritesNothing) {
  // There is ample room for a payload, so only the token can be the reason for the refusal.
  const uint32_t size = 264 + 64;
  for (ItemId id : {kProfile, kXmp, kTxoc, kWispProfile}) {
    for (bool isSet : {false, true}) {
      SCOPED_TRACE(testing::Message() << std::hex << id << (isSet ? " set" : " get"));
      PluginItems plugin(Ocmr({{"0", 3}, {"15", 1}}));
      auto buffer = TokenBuffer(size, {0, 4, 0xFFFFFFFF}, "NOT THE TOKEN");
      std::vector<uint8_t> before(buffer.get(), buffer.get() + size);
      const auto variables = Variables(plugin);
      const size_t requests = plugin.board().get<sim::Smu>().requests().size();
      sim::AccessRecorder recorder;
      // Attached only now, so that the recorder sees the one call under test and nothing from the
      // plug-in's start.
      plugin.board().log().setSink(&recorder);
      const ItemStatus answer = isSet ? plugin.set(id, 4, MODE_STORE, buffer.get(), size)
                                      : plugin.get(id, buffer.get(), size);
      // The recorder is destroyed before the plug-in, being declared after it, so the log must not
      // keep pointing to it.
      plugin.board().log().setSink(nullptr);
      EXPECT_EQ(answer.status, STS_INVALID_API_TOKEN);
      // A refused set hands back the value it was called with, here 4, while a refused get answers
      // 0xC0FFEE.
      EXPECT_EQ(answer.value, isSet ? 4u : 0xC0FFEEu);
      EXPECT_EQ(std::vector<uint8_t>(buffer.get(), buffer.get() + size), before);
      EXPECT_EQ(Variables(plugin), variables);
      // Only the token check reached the firmware: no variable request, no SMU, no Super I/O.
      size_t tokenChecks = 0;
      for (const sim::AccessRecorder::Call& call : recorder.calls) {
        if (!call.smi) continue;
        EXPECT_EQ(call.smi->command, 0x99) << call.op;
        ++tokenChecks;
      }
      // Exactly one: zero would mean that the token was refused without asking the firmware.
      EXPECT_EQ(tokenChecks, 1u);
      EXPECT_EQ(plugin.board().get<sim::Smu>().requests().size(), requests);
      for (const sim::AccessRecorder::Access& access : recorder.all) {
        EXPECT_NE(access.device, "superio") << access.bank << " 0x" << std::hex << access.offset;
      }
    }
  }
}

}  // namespace
