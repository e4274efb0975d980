// Signed capsules: what makeCapsule writes, and that the signature check refuses a capsule
// changed anywhere, header and image alike.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>

#include "sim/boards/board_file.h"
#include "sim/firmware/capsule.h"
#include "tests/support/test_paths.h"

namespace {

namespace capsule = sim::capsule;

// The key file is read on the first call and the parsed key stays for the process, so the tests
// here sign and check with one and the same key.
const capsule::SigningKey& demoKey() {
  static const capsule::SigningKey key =
      capsule::readKeyFile(test_paths::source("tools/flashctl/demo-signing.key"));
  return key;
}

// Seed 42 gives the same image bytes in each run. The capsule is built and signed on the first
// call and handed out as const, so a test that alters bytes must copy it first.
const std::vector<uint8_t>& signedCapsule() {
  static const std::vector<uint8_t> c = [] {
    std::vector<uint8_t> image(capsule::kImageSize);
    std::mt19937 random(42);
    for (auto& b : image) b = static_cast<uint8_t>(random());
    return capsule::makeCapsule(image, demoKey());
  }();
  return c;
}

TEST(Capsule, TheHeaderHoldsWhatTheUpdateLibraryExamines) {
  const auto& c = signedCapsule();
  // The total is a 0x1000-byte header plus a 0x2000000-byte image. The test stops here on a
  // mismatch because the reads below need those bytes to exist.
  ASSERT_EQ(c.size(), 0x2001000u);
  const uint8_t guid[16] = {0x8B, 0xA6, 0x3C, 0x4A, 0x23, 0x77, 0xFB, 0x48,
                            0x80, 0x3D, 0x57, 0x8C, 0xC1, 0xFE, 0xC4, 0x4D};
  EXPECT_EQ(std::memcmp(c.data(), guid, 16), 0);
  uint32_t headerSize, imageSize;
  uint16_t imageOffset;
  std::memcpy(&headerSize, c.data() + 16, 4);
  std::memcpy(&imageSize, c.data() + 24, 4);
  std::memcpy(&imageOffset, c.data() + 28, 2);
  EXPECT_EQ(headerSize, 0x1000u);
  EXPECT_EQ(imageSize, 0x2001000u);
  EXPECT_EQ(imageOffset, 0x1000u);
  // The last field read above starts at 28 and is 2 bytes long, so 30 is the first offset a
  // signature may take without overlapping it.
  EXPECT_GE(capsule::kSignatureOffset, 30u);  // behind what the library reads
}

TEST(Capsule, TheDemoKeysPublicHalfIsTheBuiltInBoardsKey) {
  capsule::PublicKey board{};
  const auto& setting = sim::builtinBoardDocument()["secureFlash"]["publicKey"];
  ASSERT_TRUE(capsule::parsePublicKey(setting.get<std::string>(), board));
  EXPECT_EQ(demoKey().publicKey, board);
  EXPECT_TRUE(capsule::signatureValid(signedCapsule(), board));
}

TEST(Capsule, AByteChangedAnywhereIsRefused) {
  std::vector<size_t> positions = {0,        15,
                                   16,       20,
                                   24,       28,
                                   30,       31,  // the examined part and padding
                                   32,       36,
                                   40,       103,
                                   104,      135,
                                   136,      0xFFF,  // marker, signature, signer
                                   0x1000,   0x1000 + 0x1B80028,
                                   0x2000FFF};  // the image
  // The fixed seed makes a failure repeatable, and the modulo keeps each position within 0 to
  // 0x2000FFF, the capsule's last byte.
  std::mt19937 random(7);
  for (int i = 0; i < 8; ++i) positions.push_back(random() % 0x2001000);
  std::vector<uint8_t> c = signedCapsule();
  for (const size_t at : positions) {
    // Flipping the same bit again below restores the byte, so one copy serves all positions and
    // each check sees exactly one changed byte.
    c[at] ^= 0x10;
    EXPECT_FALSE(capsule::signatureValid(c, demoKey().publicKey)) << "byte 0x" << std::hex << at;
    c[at] ^= 0x10;
  }
  // This shows that the flips were undone and that the refusals came from them.
  EXPECT_TRUE(capsule::signatureValid(c, demoKey().publicKey));
}

TEST(Capsule, ACapsuleOfAnotherSizeIsNeverValid) {
  std::vector<uint8_t> c = signedCapsule();
  c.push_back(0);
  EXPECT_FALSE(capsule::signatureValid(c, demoKey().publicKey));
  // From 0x2001001 bytes this cuts to 0x1000 less than a whole capsule, so both a longer and a
  // shorter one are tried.
  c.resize(0x2000000);
  EXPECT_FALSE(capsule::signatureValid(c, demoKey().publicKey));
}

TEST(Capsule, KeyFilesNeedExactlyOneSeed) {
  const std::string dir = ::testing::TempDir();
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"# comment\n0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n", true},
      {"01 23 45 67 89 ab cd ef 01 23 45 67 89 ab cd ef 01 23 45 67 89 ab cd ef 01 23 45 67 89 "
       "ab cd ef\n",
       true},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde\n", false},    // 63
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdefa\n", false},  // 65
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeg\n", false},
      {"# only a comment\n", false},
  };
  for (const Case& c : cases) {
    // The cases share one path: truncation drops the previous text, and the temporary stream
    // closes at the end of its statement, before the key is read.
    const std::string path = dir + "/key";
    { std::ofstream(path, std::ios::trunc) << c.text; }
    bool ok = true;
    try {
      capsule::readKeyFile(path);
    } catch (const std::runtime_error&) {
      // Only a runtime_error counts as a refusal; another exception type would fail the test.
      ok = false;
    }
    EXPECT_EQ(ok, c.valid) << c.text;
  }
  EXPECT_THROW(capsule::readKeyFile(dir + "/no-such-key"), std::runtime_error);
}

}  // namespace
