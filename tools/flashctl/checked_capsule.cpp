/*
 * Keeps a two-file record of the last checked capsule in a state folder: a random key, and a text
 * holding the capsule's SHA-256 with an HMAC over it. recordChecked writes both, and whyNotChecked
 * reads them back, recomputes the HMAC and compares the digest with the capsule offered and with
 * the one the firmware holds. Writer and reader share signedPart and macOf, so both must see the
 * same bytes.
 */
#include "tools/flashctl/checked_capsule.h"

#include <filesystem>

#include "sim/core/state_files.h"
#include "sim/crypto/signature.h"
#include "sim/firmware/capsule.h"

namespace flashctl {

namespace {

constexpr const char* kHeading = "flashctl checked capsule 1\n";

// The heading is under the MAC too, so changing it makes existing records fail to parse.
std::string signedPart(const Digest& capsule) {
  return std::string(kHeading) + "sha256 " + sim::capsule::toHex(capsule) + "\n";
}

Digest macOf(const Digest& key, const std::string& text) {
  return sim::crypto::hmacSha256(
      key, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The folder's key: none when there is no key file, and none in `damaged` when it is not one.
std::optional<Digest> readKey(const std::string& stateDir, bool* damaged = nullptr) {
  const auto text = sim::readWholeText(checkedKeyPath(stateDir));
  if (damaged != nullptr) *damaged = false;
  if (!text) return std::nullopt;
  Digest key{};
  // 64 hex digits and one newline make 65 characters; a key file without the final newline counts
  // as damaged.
  if (text->size() != 65 || text->back() != '\n' ||
      !sim::capsule::parseHex32(text->substr(0, 64), key)) {
    if (damaged != nullptr) *damaged = true;
    return std::nullopt;
  }
  return key;
}

// "sha256 HEX\nmac HEX\n" after the heading; nullopt when it is not that.
struct Record {
  Digest capsule{};
  Digest mac{};
};

std::optional<Record> parseRecord(const std::string& text) {
  const std::string heading(kHeading);
  // 7 is the length of "sha256 ", 65 a digest with its newline, 4 the length of "mac ". With the
  // 27-character heading the digest starts at 34, the MAC at 103, and the whole text is 168 long.
  const size_t digestAt = heading.size() + 7;
  const size_t macAt = digestAt + 65 + 4;
  // The size is compared first, which keeps the fixed offsets after it in range.
  if (text.size() != macAt + 65 || text.compare(0, heading.size(), heading) != 0 ||
      text.compare(heading.size(), 7, "sha256 ") != 0 || text[digestAt + 64] != '\n' ||
      text.compare(digestAt + 65, 4, "mac ") != 0 || text.back() != '\n') {
    return std::nullopt;
  }
  Record record;
  if (!sim::capsule::parseHex32(text.substr(digestAt, 64), record.capsule) ||
      !sim::capsule::parseHex32(text.substr(macAt, 64), record.mac)) {
    return std::nullopt;
  }
  return record;
}

}  // namespace

std::string checkedRecordPath(const std::string& stateDir) {
  return stateDir + "/checked-capsule";
}

std::string checkedKeyPath(const std::string& stateDir) {
  return stateDir + "/checked-capsule.key";
}

Digest capsuleDigest(std::span<const uint8_t> capsule) {
  return sim::crypto::sha256(capsule.data(), capsule.size());
}

std::string whyNotChecked(const std::string& stateDir, const Digest& capsule,
                          const std::optional<Digest>& firmwareHolds) {
  if (stateDir.empty()) return "no --state was given";
  const auto text = sim::readWholeText(checkedRecordPath(stateDir));
  if (!text) return "none was checked there";
  const auto record = parseRecord(*text);
  // A damaged key reads as no key here, so the answer is a refusal with a reason and not an
  // exception.
  const auto key = readKey(stateDir);
  // A record that does not hold under this folder's key was written by no check here.
  if (!record || !key ||
      !sim::crypto::sameSecret(macOf(*key, signedPart(record->capsule)), record->mac)) {
    return "its checked-capsule record does not hold: changed, or not made there";
  }
  if (!sim::crypto::sameSecret(record->capsule, capsule)) {
    return "another capsule was checked there";
  }
  // With no digest from the firmware the answer is also a refusal.
  if (!firmwareHolds || !sim::crypto::sameSecret(*firmwareHolds, capsule)) {
    return "the firmware no longer holds the one checked there";
  }
  return {};
}

void refuseDamagedKey(const std::string& stateDir) {
  bool damaged = false;
  // A missing key file leaves damaged false and passes.
  readKey(stateDir, &damaged);
  if (damaged) sim::refuseStateFile(checkedKeyPath(stateDir), "not a key of 64 hex digits");
}

void recordChecked(const std::string& stateDir, const Digest& capsule) {
  refuseDamagedKey(stateDir);
  std::optional<Digest> key = readKey(stateDir);
  if (!key) {
    // Drawn once per folder: nothing else in it lets anyone work the key out.
    key.emplace();
    sim::crypto::randomBytes(key->data(), key->size());
    // The key is written before the record, since a record whose key never reached the folder
    // could not be verified.
    sim::writeTextAtomically(checkedKeyPath(stateDir), sim::capsule::toHex(*key) + "\n");
    std::error_code ignored;
    std::filesystem::permissions(
        checkedKeyPath(stateDir),
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ignored);
  }
  const std::string text = signedPart(capsule);
  sim::writeTextAtomically(checkedRecordPath(stateDir),
                           text + "mac " + sim::capsule::toHex(macOf(*key, text)) + "\n");
}

// The key stays, so the next recordChecked reuses it.
void forgetChecked(const std::string& stateDir) {
  sim::removeStateFile(checkedRecordPath(stateDir));
}

}  // namespace flashctl
