// flashctl update end to end: a release made by make-image and make-capsule, flashed onto the
// simulated board and read back; kept between runs with --state; a power cut and its recovery;
// a block that never takes a write; a capsule the firmware refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "sim/boards/default_image.h"
#include "sim/crypto/signature.h"
#include "sim/firmware/capsule.h"
#include "sim/firmware/nvram_store.h"
#include "tests/support/flashsim_files.h"
#include "tests/support/update_harness.h"

namespace {

using json = nlohmann::json;
using testing_support::Flashctl;
using testing_support::ProgramRun;
using testing_support::ReadFile;
using testing_support::TempDir;
using Bytes = std::vector<uint8_t>;

std::string ReadText(const std::string& path) {
  const Bytes bytes = ReadFile(path);
  return {bytes.begin(), bytes.end()};
}

json ParseJson(const ProgramRun& run) {
  return testing_support::ParseOutput<json>(run);
}

// ---- what the installed flash must hold after an update: worked out here, apart from the
// simulator's own image code ----

constexpr uint32_t kSicfBlock = 0x1B74000;
constexpr uint32_t kSicfSize = 0x4000;
constexpr uint32_t kFvUsMain = 0x1B80000;
constexpr uint32_t kFvUsMainSize = 0x40000;

uint32_t u32(const Bytes& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

struct Record {
  uint32_t tag;
  Bytes bytes;  // header and padded data, as the block holds them
};

std::vector<Record> records(const Bytes& image) {
  std::vector<Record> out;
  size_t at = kSicfBlock + 8;
  while (at + 8 <= kSicfBlock + kSicfSize && u32(image, at) != 0xFFFFFFFF) {
    const size_t size = 8 + ((u32(image, at + 4) + 3) & ~size_t{3});
    if (at + size > kSicfBlock + kSicfSize) break;
    out.push_back({u32(image, at), Bytes(image.begin() + at, image.begin() + at + size)});
    at += size;
  }
  return out;
}

constexpr uint32_t kSicf = 0x46434953;

std::optional<size_t> bsa(const Bytes& image) {
  for (size_t i = kFvUsMain; i + 8 <= kFvUsMain + kFvUsMainSize; ++i) {
    if (std::memcmp(image.data() + i, "BSA_", 4) == 0) return i;
  }
  return std::nullopt;
}

Bytes expectedAfterUpdate(const Bytes& installed, const Bytes& release) {
  Bytes out = release;
  struct Kept {
    uint32_t offset, size;
  };
  // Never written: AmdSpiArmorArea, PspNvram, FV_BIOS_RECOVERY_PATH, FV_EVENT_LOG, FV_BACKUP.
  for (const Kept k : {Kept{0x0, 0x10000}, Kept{0x21000, 0x60000}, Kept{0x1B50000, 0x10000},
                       Kept{0x1B60000, 0x10000}, Kept{0x1B70000, 0x10000}}) {
    std::memcpy(out.data() + k.offset, installed.data() + k.offset, k.size);
  }
  Bytes merged(kSicfSize, 0xFF);
  std::memcpy(merged.data(), installed.data() + kSicfBlock, 8);
  size_t at = 8;
  for (const Record& r : records(installed)) {
    if (r.tag == kSicf) continue;
    std::memcpy(merged.data() + at, r.bytes.data(), r.bytes.size());
    at += r.bytes.size();
  }
  for (const Record& r : records(release)) {
    if (r.tag != kSicf) continue;
    std::memcpy(merged.data() + at, r.bytes.data(), r.bytes.size());
    break;
  }
  std::memcpy(out.data() + kSicfBlock, merged.data(), kSicfSize);
  const auto from = bsa(installed), to = bsa(out);
  if (from && to && u32(installed, *from + 4) == u32(out, *to + 4)) {
    std::memcpy(out.data() + *to + 8, installed.data() + *from + 8, u32(installed, *from + 4));
  }
  return out;
}

// The board's own data the update must never lose.
void expectBoardDataKept(const Bytes& installed, const Bytes& now, const std::string& when) {
  const auto from = bsa(installed), to = bsa(now);
  ASSERT_TRUE(from && to) << when;
  const uint32_t length = u32(installed, *from + 4);
  EXPECT_EQ(u32(now, *to + 4), length) << when;
  EXPECT_EQ(std::memcmp(installed.data() + *from + 8, now.data() + *to + 8, length), 0)
      << when << ": BSA_ data";
  const std::vector<Record> kept = records(now);
  for (const Record& r : records(installed)) {
    if (r.tag == kSicf) continue;
    const bool found =
        std::any_of(kept.begin(), kept.end(), [&](const Record& k) { return k.bytes == r.bytes; });
    EXPECT_TRUE(found) << when << ": SICF block record " << std::hex << r.tag;
  }
}

uint8_t cmosByte(const std::string& stateDir, size_t index) {
  return ReadFile(stateDir + "/cmos.bin").at(index);
}

// A release and its capsule, made once for the whole program.
class FlashctlUpdate : public testing_support::ReleaseSuite {
 protected:
  static Bytes release() { return ReadFile(releaseImage()); }
  static const Bytes& installed() { return sim::image::defaultImage(); }

  Bytes dump(const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"dump", dir_.path("dump.bin"), "--state", state()};
    args.insert(args.end(), more.begin(), more.end());
    const ProgramRun run = Flashctl(args);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    return ReadFile(dir_.path("dump.bin"));
  }
  std::string state() const { return dir_.path("state"); }

  TempDir dir_;
};

TEST_F(FlashctlUpdate, TheReleaseIsInstalledKeepingTheBoardsOwnData) {
  const ProgramRun run = Flashctl({"update", capsule(), "--state", state(), "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const json out = ParseJson(run);
  EXPECT_EQ(out["status"], 0);
  EXPECT_EQ(out["message"], "BIOS update successfully completed. ");
  EXPECT_EQ(out["block_count"], 0);
  EXPECT_EQ(out["retries"], 0);
  EXPECT_EQ(out["check"]["status"], 0);
  const Bytes now = dump();
  const Bytes expected = expectedAfterUpdate(installed(), release());
  // NVRAM holds the firmware's variables, compared as such below.
  const uint32_t nvram = sim::nvram::kRegionOffset;
  for (uint32_t block = 0; block < expected.size(); block += 0x1000) {
    if (block >= nvram && block < nvram + sim::nvram::kRegionSize) continue;
    ASSERT_EQ(std::memcmp(now.data() + block, expected.data() + block, 0x1000), 0)
        << "first difference in the 4 KiB block at 0x" << std::hex << block;
  }
  EXPECT_TRUE(update_testing::SameImage(now, expected));
  EXPECT_TRUE(out["verification"]["passed"]);
  expectBoardDataKept(installed(), now, "after the update");
  EXPECT_EQ(cmosByte(state(), 0x6D), 0);
}

TEST_F(FlashctlUpdate, ASecondUpdateOfTheSameCapsuleWritesOnlyWhatTheSequenceAlwaysWrites) {
  ASSERT_EQ(Flashctl({"update", capsule(), "--state", state()}).exitCode, 0);
  const Bytes first = dump();
  const ProgramRun again = Flashctl({"update", capsule(), "--state", state(), "--json"});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_TRUE(update_testing::SameImage(dump(), first));
  // Always written: the first and last block of FV_US_MAIN and its signature, the SICF block's
  // last block, and in each NVRAM region (erased first) the blocks not erased in the image and
  // the last one.
  const Bytes image = release();
  uint64_t nvramWrites = 0;
  for (uint32_t region : {0x1BC0000u, 0x1BE0000u}) {
    for (uint32_t b = region; b < region + 0x20000 - 0x1000; b += 0x1000) {
      nvramWrites += std::any_of(image.begin() + b, image.begin() + b + 0x1000,
                                 [](uint8_t x) { return x != 0xFF; });
    }
    ++nvramWrites;
  }
  const json out = ParseJson(again);
  EXPECT_EQ(out["written"], 2 + 1 + 1 + nvramWrites);
  EXPECT_EQ(out["erased"], 2 + 1 + 2 + nvramWrites);  // the signature write needs no erase
}

TEST_F(FlashctlUpdate, ACheckInOneRunAndTheWritePassInTheNextWork) {
  ASSERT_EQ(Flashctl({"check", capsule(), "--state", state()}).exitCode, 0);
  const ProgramRun run =
      Flashctl({"update", capsule(), "--state", state(), "--no-check", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_FALSE(ParseJson(run).contains("check"));
  EXPECT_TRUE(update_testing::SameImage(dump(), expectedAfterUpdate(installed(), release())));
}

TEST_F(FlashctlUpdate, TheWritePassAloneTakesOnlyTheCapsuleCheckedOnThatState) {
  // Another release: one more FV_MAIN byte changed, signed with the same key.
  Bytes other = release();
  other[0x1300000] ^= 0x01;
  testing_support::WriteFile(dir_.path("other.bin"), other);
  const std::string otherCapsule = dir_.path("other.cap");
  ASSERT_EQ(Flashctl({"make-capsule", dir_.path("other.bin"), otherCapsule}).exitCode, 0);
  // The checked capsule changed after its check, unsigned: what a forged record would let in.
  Bytes changed = ReadFile(capsule());
  changed[0x1000 + 0x1300000] ^= 0x01;
  const std::string changedCapsule = dir_.path("changed.cap");
  testing_support::WriteFile(changedCapsule, changed);

  const auto check = [](const std::string& cap, const std::string& stateDir) {
    ASSERT_EQ(Flashctl({"check", cap, "--state", stateDir}).exitCode, 0);
  };
  const auto record = [](const std::string& stateDir) { return stateDir + "/checked-capsule"; };
  // The record with its digest line replaced by the SHA-256 of `cap`, worked out here.
  const auto forge = [&](const std::string& stateDir, const std::string& cap) {
    std::string text = ReadText(record(stateDir));
    const size_t at = text.find("sha256 ") + 7;
    const auto digest = sim::crypto::sha256(ReadFile(cap).data(), ReadFile(cap).size());
    text.replace(at, 64, sim::capsule::toHex(digest));
    testing_support::WriteText(record(stateDir), text);
  };
  struct Case {
    const char* what;
    std::function<void(const std::string& stateDir, TempDir& run)> arrange;
    std::string written;
    const char* why;
  };
  const Case cases[] = {
      {"nothing checked", [](const std::string&, TempDir&) {}, capsule(), "none was checked"},
      {"another capsule checked", [&](const std::string& s, TempDir&) { check(capsule(), s); },
       otherCapsule, "another capsule was checked"},
      {"the digest of a changed capsule written into the record",
       [&](const std::string& s, TempDir&) {
         check(capsule(), s);
         forge(s, changedCapsule);
       },
       changedCapsule, "record does not hold"},
      {"a record and key whose digest and MAC were both made anew for a changed capsule",
       [&](const std::string& s, TempDir& run) {
         // Someone who can read the key can forge the record; the firmware still holds the
         // checked capsule's bytes, not these.
         check(capsule(), s);
         const std::string elsewhere = run.path("elsewhere");
         check(changedCapsule, elsewhere);
         std::filesystem::copy_file(record(elsewhere), record(s),
                                    std::filesystem::copy_options::overwrite_existing);
         std::filesystem::copy_file(elsewhere + "/checked-capsule.key", s + "/checked-capsule.key",
                                    std::filesystem::copy_options::overwrite_existing);
       },
       changedCapsule, "the firmware no longer holds"},
      {"the record of another state folder",
       [&](const std::string& s, TempDir& run) {
         check(capsule(), s);
         const std::string elsewhere = run.path("elsewhere");
         check(otherCapsule, elsewhere);
         std::filesystem::copy_file(record(elsewhere), record(s),
                                    std::filesystem::copy_options::overwrite_existing);
       },
       otherCapsule, "record does not hold"},
      {"a record of an earlier check put back after another capsule was checked",
       [&](const std::string& s, TempDir& run) {
         check(otherCapsule, s);
         std::filesystem::copy_file(record(s), run.path("kept"));
         check(capsule(), s);
         std::filesystem::copy_file(run.path("kept"), record(s),
                                    std::filesystem::copy_options::overwrite_existing);
       },
       otherCapsule, "the firmware no longer holds"},
      {"the firmware's memory lost since the check",
       [&](const std::string& s, TempDir&) {
         check(capsule(), s);
         std::filesystem::remove(s + "/secure_flash.json");
       },
       capsule(), "the firmware no longer holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir run;
    const std::string stateDir = run.path("state");
    c.arrange(stateDir, run);
    if (HasFatalFailure()) return;
    const ProgramRun update = Flashctl({"update", c.written, "--state", stateDir, "--no-check"});
    EXPECT_EQ(update.exitCode, 1) << update.out << update.err;
    EXPECT_NE(update.err.find("--no-check writes only the capsule last checked"), std::string::npos)
        << update.err;
    EXPECT_NE(update.err.find(c.why), std::string::npos) << update.err;
    ASSERT_EQ(Flashctl({"dump", run.path("now.bin"), "--state", stateDir}).exitCode, 0);
    EXPECT_TRUE(ReadFile(run.path("now.bin")) == installed());
  }
}

TEST_F(FlashctlUpdate, ACheckedCapsuleKeyThatIsNoKeyIsRefusedNotReplaced) {
  const std::string key = state() + "/checked-capsule.key";
  ASSERT_EQ(Flashctl({"check", capsule(), "--state", state()}).exitCode, 0);
  testing_support::WriteText(key, "not a key\n");
  const ProgramRun run = Flashctl({"check", capsule(), "--state", state()});
  EXPECT_EQ(run.exitCode, 4) << run.out << run.err;
  EXPECT_NE(run.err.find("checked-capsule.key"), std::string::npos) << run.err;
  EXPECT_EQ(ReadText(key), "not a key\n");
}

TEST_F(FlashctlUpdate, ACapsuleOfNoFirmwareOfThisBoardIsRefusedUnlessForced) {
  // Signed with the trusted key, but the image is not this board's firmware.
  Bytes foreign(0x2000000, 0x5A);
  testing_support::WriteFile(dir_.path("foreign.bin"), foreign);
  ASSERT_EQ(Flashctl({"make-capsule", dir_.path("foreign.bin"), dir_.path("foreign.cap")}).exitCode,
            0);
  const ProgramRun refused = Flashctl({"update", dir_.path("foreign.cap"), "--state", state()});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("no identity block"), std::string::npos) << refused.err;
  EXPECT_TRUE(dump() == installed());
  // Not verified: the firmware formats its variable store anew in an NVRAM that holds none.
  const ProgramRun forced =
      Flashctl({"update", dir_.path("foreign.cap"), "--state", state(), "--force", "--no-verify"});
  EXPECT_EQ(forced.exitCode, 0) << forced.err;
  EXPECT_NE(forced.err.find("WARNING: --force"), std::string::npos) << forced.err;
  // Written as warned: the board now holds no identity block, so the flash is read directly.
  const Bytes now = ReadFile(state() + "/flash.bin");
  EXPECT_FALSE(sim::image::findIdentityBlock(now).has_value());
}

TEST_F(FlashctlUpdate, CheckSaysWhetherTheFirmwareVerifiedTheSignature) {
  for (const bool verify : {false, true}) {
    std::vector<std::string> args{"check", capsule(), "--json"};
    if (verify) args.push_back("--verify");
    const ProgramRun run = Flashctl(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ParseJson(run)["signature_verified"], verify);
  }
}

TEST_F(FlashctlUpdate, ATamperedCapsuleIsRefusedBeforeAnyWrite) {
  Bytes tampered = ReadFile(capsule());
  tampered[0x1000 + 0x1200000] ^= 0x01;  // one bit of FV_MAIN
  testing_support::WriteFile(dir_.path("bad.cap"), tampered);
  const ProgramRun run = Flashctl({"update", dir_.path("bad.cap"), "--state", state(), "--json"});
  EXPECT_EQ(run.exitCode, 1);
  const json out = ParseJson(run);
  EXPECT_EQ(out["status"], 0x80001002u);
  EXPECT_EQ(out["message"], "Security verification failed.");
  EXPECT_EQ(dump(), installed());
}

TEST_F(FlashctlUpdate, ABoardWithoutSecureFlashRefusesTheCapsule) {
  testing_support::WriteText(dir_.path("board.json"), R"({"secureFlash": {"present": false}})");
  const ProgramRun run =
      Flashctl({"check", capsule(), "--board", dir_.path("board.json"), "--json"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(ParseJson(run)["status"], 0x80001002u);
  EXPECT_EQ(ParseJson(run)["message"], "Image integrity check failed.");
}

TEST_F(FlashctlUpdate, AFirmwareThatRefusesEveryVerificationKeepsTheFlash) {
  testing_support::WriteText(dir_.path("board.json"), R"({"secureFlash": {"verifyFails": true}})");
  const ProgramRun run = Flashctl(
      {"update", capsule(), "--board", dir_.path("board.json"), "--state", state(), "--json"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(ParseJson(run)["status"], 0x80001002u);
  EXPECT_EQ(dump({"--board", dir_.path("board.json")}), installed());
}

TEST_F(FlashctlUpdate, AfterAPowerCutTheNextUpdateCompletesTheImage) {
  // k counts flash commands: 3 ends on FV_US_MAIN's first block, 8 on the erase of the block
  // that holds the identity block (the board then has none), 9 on its write, 20 on the disable
  // between the two halves, 23 on FV_MAIN's changed block, 28 inside the SICF block once its
  // records are back.
  for (const int k : {3, 8, 9, 20, 23, 28}) {
    SCOPED_TRACE("power cut after flash command " + std::to_string(k));
    TempDir run;
    const std::string stateDir = run.path("state");
    testing_support::WriteText(run.path("cut.json"),
                               json{{"flash", {{"powerCutAfterCommand", k}}}}.dump());
    const ProgramRun cut =
        Flashctl({"update", capsule(), "--board", run.path("cut.json"), "--state", stateDir});
    EXPECT_EQ(cut.exitCode, 6) << cut.out << cut.err;
    // Shown as what it is: no success, no full bar.
    EXPECT_NE(cut.out.find("INTERRUPTED"), std::string::npos) << cut.out;
    EXPECT_EQ(cut.out.find("BIOS update successfully completed"), std::string::npos) << cut.out;
    EXPECT_EQ(cut.err.find("100%"), std::string::npos) << cut.err;
    EXPECT_EQ(cmosByte(stateDir, 0x6D), 0x5A);
    // The firmware's memory went with the power: no record lets --no-check trust it.
    EXPECT_FALSE(std::filesystem::exists(stateDir + "/checked-capsule"));
    ASSERT_EQ(Flashctl({"dump", run.path("cut.bin"), "--state", stateDir}).exitCode, 0);
    const Bytes half = ReadFile(run.path("cut.bin"));
    const Bytes expected = expectedAfterUpdate(installed(), release());
    EXPECT_NE(half, installed());
    EXPECT_NE(half, expected);
    expectBoardDataKept(installed(), half, "after the cut");

    const ProgramRun again = Flashctl({"update", capsule(), "--state", stateDir});
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_EQ(cmosByte(stateDir, 0x6D), 0);
    ASSERT_EQ(Flashctl({"dump", run.path("done.bin"), "--state", stateDir}).exitCode, 0);
    const Bytes done = ReadFile(run.path("done.bin"));
    EXPECT_TRUE(update_testing::SameImage(done, expected));
    expectBoardDataKept(installed(), done, "after the recovery");
  }
}

// The record keeper's variable, where the firmware keeps it: in the saved flash's NVRAM.
bool KeptInNvram(const std::string& stateDir) {
  const Bytes flash = ReadFile(stateDir + "/flash.bin");
  const auto store =
      sim::nvram::parse({flash.data() + sim::nvram::kRegionOffset, sim::nvram::kRegionSize});
  return std::any_of(store.live.begin(), store.live.end(),
                     [](const auto& v) { return v.name == u"ZorvFlashKeep"; });
}

bool Erased(const Bytes& image, size_t offset) {
  return std::all_of(image.begin() + offset, image.begin() + offset + 0x1000,
                     [](uint8_t b) { return b == 0xFF; });
}

TEST_F(FlashctlUpdate, APowerCutWhileTheBoardsRecordsAreErasedLosesNoneOfThem) {
  // A release that also changes the FV_US_MAIN block holding the BSA_ record, so that block is
  // erased and written too.
  Bytes changed = release();
  const size_t bsaBlock = *bsa(changed) & ~size_t{0xFFF};
  changed[bsaBlock + 0xF00] ^= 0x5A;
  testing_support::WriteFile(dir_.path("changed.bin"), changed);
  ASSERT_EQ(Flashctl({"make-capsule", dir_.path("changed.bin"), dir_.path("changed.cap")}).exitCode,
            0);
  struct Case {
    int k;          // flash commands before the cut
    size_t erased;  // the block the cut leaves erased
    const char* where;
  };
  // 4: enable, FV_US_MAIN's first block erased and written, the BSA_ block erased.
  // 28: the SICF block's first chunk erased (two commands later than for the plain release).
  for (const Case c :
       {Case{4, bsaBlock, "the BSA_ block"}, Case{28, kSicfBlock, "the SICF block"}}) {
    SCOPED_TRACE(std::string("power cut while ") + c.where + " is erased");
    TempDir run;
    const std::string stateDir = run.path("state");
    testing_support::WriteText(run.path("cut.json"),
                               json{{"flash", {{"powerCutAfterCommand", c.k}}}}.dump());
    const ProgramRun cut = Flashctl(
        {"update", dir_.path("changed.cap"), "--board", run.path("cut.json"), "--state", stateDir});
    ASSERT_EQ(cut.exitCode, 6) << cut.out << cut.err;
    const ProgramRun cutJson =
        Flashctl({"update", dir_.path("changed.cap"), "--board", run.path("cut.json"), "--state",
                  run.path("json"), "--json"});
    EXPECT_EQ(ParseJson(cutJson)["outcome"], "interrupted");
    EXPECT_NE(ParseJson(cutJson)["status"], 0);
    ASSERT_EQ(Flashctl({"dump", run.path("cut.bin"), "--state", stateDir}).exitCode, 0);
    ASSERT_TRUE(Erased(ReadFile(run.path("cut.bin")), c.erased))
        << "the cut no longer falls where the records are erased";
    EXPECT_TRUE(KeptInNvram(stateDir));

    const ProgramRun again = Flashctl({"update", dir_.path("changed.cap"), "--state", stateDir});
    ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
    ASSERT_EQ(Flashctl({"dump", run.path("done.bin"), "--state", stateDir}).exitCode, 0);
    const Bytes done = ReadFile(run.path("done.bin"));
    EXPECT_TRUE(update_testing::SameImage(done, expectedAfterUpdate(installed(), changed)));
    expectBoardDataKept(installed(), done, "after the recovery");
    // Once the pass has ended nothing is kept any more.
    EXPECT_FALSE(KeptInNvram(stateDir));
  }
}

TEST_F(FlashctlUpdate, ABlockThatTakesNoWriteFailsTheUpdateAndTheNextRunCompletesIt) {
  // The FV_MAIN block the release changes.
  testing_support::WriteText(dir_.path("board.json"),
                             R"({"flash": {"stuckBlocks": ["0x1200000"]}})");
  const ProgramRun run = Flashctl(
      {"update", capsule(), "--board", dir_.path("board.json"), "--state", state(), "--json"});
  ASSERT_EQ(run.exitCode, 1) << run.out << run.err;
  const json out = ParseJson(run);
  EXPECT_EQ(out["status"], 0x80000030);
  EXPECT_EQ(out["message"],
            "BIOS update incomplete: flash blocks did not take. Run the update again. ");
  EXPECT_EQ(out["retries"], 20);
  EXPECT_EQ(out["block_count"], 0);
  Bytes expected = expectedAfterUpdate(installed(), release());
  Bytes now = dump({"--board", dir_.path("board.json")});
  // The worn block keeps what its last erase left; everything else was written.
  Bytes worn = expected;
  std::fill(worn.begin() + 0x1200000, worn.begin() + 0x1201000, 0xFF);
  // NVRAM also still holds the records the keeper kept: the pass did not end well.
  EXPECT_TRUE(update_testing::SameOutsideNvram(now, worn));
  EXPECT_TRUE(KeptInNvram(state()));
  expectBoardDataKept(installed(), now, "with a worn block");
  // The board says the update is unfinished, and the next run (the block mended) finishes it.
  EXPECT_EQ(cmosByte(state(), 0x6D), 0x5A);
  const ProgramRun again = Flashctl({"update", capsule(), "--state", state()});
  ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
  now = dump({});
  EXPECT_TRUE(update_testing::SameImage(now, expected));
  expectBoardDataKept(installed(), now, "after the second run");
  EXPECT_EQ(cmosByte(state(), 0x6D), 0);
}

// ---- verify: the installed image held against the capsule ----

class FlashctlVerify : public FlashctlUpdate {
 protected:
  json verify(const std::vector<std::string>& more, int exitCode) {
    std::vector<std::string> args{"verify", capsule(), "--state", state(), "--json"};
    args.insert(args.end(), more.begin(), more.end());
    const ProgramRun run = Flashctl(args);
    EXPECT_EQ(run.exitCode, exitCode) << run.out << run.err;
    return ParseJson(run)["verification"];
  }
  static json region(const json& verification, const std::string& name) {
    for (const json& r : verification["regions"]) {
      if (r["name"] == name) return r;
    }
    ADD_FAILURE() << "no region " << name;
    return json();
  }
  void patchFlash(uint32_t at, uint8_t mask) {
    Bytes flash = ReadFile(state() + "/flash.bin");
    flash[at] ^= mask;
    testing_support::WriteFile(state() + "/flash.bin", flash);
  }
};

TEST_F(FlashctlVerify, ACleanUpdateVerifiesAndATamperedImageDoesNot) {
  ASSERT_EQ(Flashctl({"update", capsule(), "--state", state()}).exitCode, 0);
  const json clean = verify({}, 0);
  EXPECT_TRUE(clean["passed"]);
  ASSERT_EQ(clean["regions"].size(), 14u);
  for (const char* never :
       {"AmdSpiArmorArea", "PspNvram", "FV_BIOS_RECOVERY_PATH", "FV_EVENT_LOG"}) {
    EXPECT_EQ(region(clean, never)["verdict"], "not written") << never;
  }
  for (const char* written : {"FV_MAIN", "FV_US_MAIN", "FV_BACKUP", "NVRAM", "PspData"}) {
    EXPECT_EQ(region(clean, written)["verdict"], "same") << written;
  }

  struct Case {
    const char* what;
    uint32_t at;
    const char* region;  // the region that must differ; null: the image still verifies
    uint32_t first;      // where it says the region first differs
  };
  const uint32_t bsaData = static_cast<uint32_t>(*sim::image::findBsaRecord(release())) + 8;
  // Where the merged block holds the capsule's "SICF" record: behind the board's records.
  const Bytes flash = ReadFile(state() + "/flash.bin");
  uint32_t sicfData = 0;
  for (uint32_t at = kSicfBlock + 8; at + 8 <= kSicfBlock + kSicfSize && sicfData == 0;
       at += 8 + ((u32(flash, at + 4) + 3) & ~3u)) {
    if (u32(flash, at) == sim::image::kSicfTag) sicfData = at + 8;
  }
  ASSERT_NE(sicfData, 0u);
  const uint32_t identity = static_cast<uint32_t>(*sim::image::findIdentityBlock(release())) + 12;
  const Case cases[] = {
      {"a byte of FV_MAIN", 0x1300000, "FV_MAIN", 0x1300000},
      {"a byte of FV_MAIN past its first page", 0x1301FFF, "FV_MAIN", 0x1301FFF},
      {"a byte of the identity block", identity, "FV_BB_AMD_FEATURE_FV", identity},
      // The merged block is held against the capsule record by record, from its start.
      {"the data of the capsule's own SICF record", sicfData + 5, "FV_BACKUP", kSicfBlock},
      {"the BSA_ data, which is the board's", bsaData + 3, nullptr, 0},
      {"PspNvram, which no update writes", 0x22000, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    patchFlash(c.at, 0x01);
    const json v = verify({}, c.region == nullptr ? 0 : 1);
    EXPECT_EQ(v["passed"], c.region == nullptr);
    if (c.region != nullptr) {
      const json r = region(v, c.region);
      EXPECT_EQ(r["verdict"], "differs");
      EXPECT_EQ(r["differences"], 1);
      EXPECT_EQ(r["first_difference"], c.first);
    }
    patchFlash(c.at, 0x01);
  }
}

TEST_F(FlashctlVerify, WhatTheOptionsLeaveUnwrittenIsNotHeldAgainstTheCapsule) {
  // NVRAM alone: FV_MAIN keeps the installed code, which differs from the capsule's.
  const std::vector<std::string> nvramOnly{"--option", "PARTIAL_UPDATE", "--option", "CLEAR_NVRAM"};
  std::vector<std::string> update{"update", capsule(), "--state", state(), "--json"};
  update.insert(update.end(), nvramOnly.begin(), nvramOnly.end());
  const ProgramRun run = Flashctl(update);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_TRUE(ParseJson(run)["verification"]["passed"]);
  EXPECT_EQ(region(verify(nvramOnly, 0), "FV_MAIN")["verdict"], "not written");
  const json asFull = verify({}, 1);
  EXPECT_EQ(region(asFull, "FV_MAIN")["verdict"], "differs");
  EXPECT_EQ(region(asFull, "NVRAM")["verdict"], "same");
}

TEST_F(FlashctlVerify, AnUpdateWhoseImageDoesNotVerifyFails) {
  // The library reports success, but the firmware formats its variable store anew in the NVRAM
  // of an image that holds none, so the flash is not the capsule.
  Bytes foreign = release();
  const uint32_t nvram = sim::nvram::kRegionOffset;
  std::fill(foreign.begin() + nvram, foreign.begin() + nvram + sim::nvram::kRegionSize, 0x5A);
  testing_support::WriteFile(dir_.path("foreign.bin"), foreign);
  ASSERT_EQ(Flashctl({"make-capsule", dir_.path("foreign.bin"), dir_.path("foreign.cap")}).exitCode,
            0);
  const ProgramRun run =
      Flashctl({"update", dir_.path("foreign.cap"), "--state", state(), "--json"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  const json out = ParseJson(run);
  EXPECT_EQ(out["status"], 0);
  EXPECT_EQ(out["outcome"], "verification failed");
  EXPECT_EQ(region(out["verification"], "NVRAM")["verdict"], "differs");
  EXPECT_EQ(region(out["verification"], "FV_MAIN")["verdict"], "same");
  // Skipped on request, the same update exits 0.
  const ProgramRun skipped = Flashctl(
      {"update", dir_.path("foreign.cap"), "--state", dir_.path("other"), "--json", "--no-verify"});
  EXPECT_EQ(skipped.exitCode, 0) << skipped.out << skipped.err;
  EXPECT_EQ(ParseJson(skipped)["verification"]["skipped"], "--no-verify");
}

TEST_F(FlashctlVerify, AStuckBlockFailsVerification) {
  testing_support::WriteText(dir_.path("board.json"),
                             R"({"flash": {"stuckBlocks": ["0x1200000"]}})");
  ASSERT_EQ(Flashctl({"update", capsule(), "--board", dir_.path("board.json"), "--state", state()})
                .exitCode,
            1);
  const json v = verify({}, 1);
  EXPECT_EQ(region(v, "FV_MAIN")["verdict"], "differs");
  EXPECT_EQ(region(v, "FV_MAIN")["first_difference"], 0x1200000);
}

}  // namespace
