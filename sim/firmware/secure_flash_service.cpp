#include "sim/firmware/secure_flash_service.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>

#include "sim/core/json_text.h"
#include "sim/core/state_files.h"
#include "sim/devices/spi_flash.h"
#include "sim/firmware/flash_service.h"
#include "sim/firmware/smi_handlers.h"

namespace sim {

namespace {

// The last signature verdicts worked out in this process, each kept with the exact bytes and key
// it was worked out for. A sweep brings up hundreds of fresh boards that verify one capsule, and
// comparing 32 MiB costs a small part of hashing them (in 32-bit code above all). The verdict is
// the one the hash would give; the board time a verify costs is charged as before.
class VerdictMemo {
 public:
  static VerdictMemo& instance() {
    static VerdictMemo memo;
    return memo;
  }

  std::optional<bool> find(std::span<const uint8_t> bytes, const capsule::PublicKey& key) {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (Entry& e : entries_) {
      if (e.used != 0 && e.key == key && e.bytes.size() == bytes.size() &&
          std::memcmp(e.bytes.data(), bytes.data(), bytes.size()) == 0) {
        e.used = ++clock_;
        return e.holds;
      }
    }
    return std::nullopt;
  }

  void keep(std::span<const uint8_t> bytes, const capsule::PublicKey& key, bool holds) {
    const std::lock_guard<std::mutex> lock(mutex_);
    Entry* oldest = &entries_[0];
    for (Entry& e : entries_) {
      if (e.used < oldest->used) oldest = &e;
    }
    // Assigned into the storage the entry already has: no fresh pages for each capsule.
    oldest->bytes.assign(bytes.begin(), bytes.end());
    oldest->key = key;
    oldest->holds = holds;
    oldest->used = ++clock_;
  }

 private:
  struct Entry {
    std::vector<uint8_t> bytes;
    capsule::PublicKey key{};
    bool holds = false;
    uint64_t used = 0;  // 0: empty
  };
  std::mutex mutex_;
  std::array<Entry, 4> entries_;
  uint64_t clock_ = 0;
};

// The capsule memory of a board that is gone, kept for the next: a sweep brings up hundreds of
// boards, and fresh pages for each one's 32 MiB cost more than the pass it tests.
std::mutex keptMemoryMutex;
std::vector<uint8_t> keptMemory;

std::vector<uint8_t> takeCapsuleMemory() {
  std::vector<uint8_t> memory;
  {
    const std::lock_guard<std::mutex> lock(keptMemoryMutex);
    memory.swap(keptMemory);
  }
  if (memory.size() == capsule::kCapsuleSize) {
    std::memset(memory.data(), 0, memory.size());
  } else {
    memory.assign(capsule::kCapsuleSize, 0);
  }
  return memory;
}

}  // namespace

SecureFlashService::SecureFlashService(Board& board, const capsule::PublicKey& publicKey)
    : board_(board), publicKey_(publicKey) {}

SecureFlashService::~SecureFlashService() {
  if (memory_.size() != capsule::kCapsuleSize) return;
  const std::lock_guard<std::mutex> lock(keptMemoryMutex);
  if (keptMemory.empty()) keptMemory.swap(memory_);
}

PhysAddr SecureFlashService::requestAddress() const {
  const auto& word = board_.smiRegisters().word;
  return (PhysAddr{word[2]} << 32) | word[1];
}

void SecureFlashService::info() {
  if (!present) return;
  uint8_t* answer = requestMemory(board_, requestAddress(), kInfoAnswerSize);
  if (answer == nullptr) return;
  answer[0] = 1;  // interface version 1.1
  answer[1] = 1;
  const uint32_t maxPiece = kMaxPiece;
  const uint32_t capacity = capsule::kCapsuleSize;
  std::memcpy(answer + 2, &maxPiece, 4);
  std::memcpy(answer + 6, &capacity, 4);
  answer[10] = capsule::kSchemeEd25519;
}

void SecureFlashService::load() {
  if (!present) return;
  uint8_t* request = requestMemory(board_, requestAddress(), kLoadRequestSize);
  if (request == nullptr) return;
  uint64_t dataAddress = 0;
  uint32_t offset = 0;
  uint32_t length = 0;
  std::memcpy(&dataAddress, request, 8);
  std::memcpy(&offset, request + 8, 4);
  std::memcpy(&length, request + 12, 4);
  auto answer = [&](LoadStatus status) { request[16] = static_cast<uint8_t>(status); };

  if (length == 0 || length > kMaxPiece) return answer(LoadStatus::kBadLength);
  // Offset 0 starts a new capsule; any other piece must follow the last one taken. A refused
  // piece leaves what was loaded as it was.
  // A capsule restored from a saved state has no bytes to continue from.
  if (offset != 0 && (saved_ || offset != loaded_)) return answer(LoadStatus::kOutOfOrder);
  if (offset > capsule::kCapsuleSize || length > capsule::kCapsuleSize - offset) {
    return answer(LoadStatus::kOutOfBounds);
  }
  const uint8_t* data = requestMemory(board_, dataAddress, length);
  if (data == nullptr) return answer(LoadStatus::kBadDataBuffer);
  if (memory_.empty()) memory_ = takeCapsuleMemory();
  // A piece compared equal to what is held is not copied again: a host that loads the same
  // capsule again pays one pass over it, not two.
  const bool compared = offset < unchangedUpTo_;
  if (!compared || std::memcmp(memory_.data() + offset, data, length) != 0) {
    if (compared) unchangedUpTo_ = offset;
    std::memcpy(memory_.data() + offset, data, length);
  }
  loaded_ = offset + length;
  saved_.reset();
  digest_.reset();
  if (auto* flash = board_.find<SpiFlash>()) flash->noteCapsulePiece();
  board_.noteStateChange();
  answer(LoadStatus::kTaken);
}

// The signed message, with the signature field read as zeros.
void SecureFlashService::hashPiece(uint32_t offset, uint32_t length) const {
  if (offset == 0) hash_ = crypto::Ed25519ph{};
  constexpr uint32_t kFieldStart = capsule::kSignatureOffset;
  constexpr uint32_t kFieldEnd = capsule::kSignatureOffset + capsule::kSignatureSize;
  static constexpr std::array<uint8_t, capsule::kSignatureSize> kZeros{};
  const uint8_t* piece = memory_.data() + offset;
  const uint32_t end = offset + length;
  uint32_t at = offset;
  while (at < end) {
    if (at >= kFieldStart && at < kFieldEnd) {
      const uint32_t n = std::min(end, kFieldEnd) - at;
      hash_.update(kZeros.data(), n);
      at += n;
    } else {
      const uint32_t stop = at < kFieldStart ? std::min(end, kFieldStart) : end;
      hash_.update(piece + (at - offset), stop - at);
      at = stop;
    }
  }
}

void SecureFlashService::hashLoaded() const {
  if (hashedLength_ == loaded_ && unchangedUpTo_ >= loaded_) return;
  if (hashSteps_.empty()) hashSteps_.emplace_back();
  const uint32_t valid = std::min(unchangedUpTo_, hashedLength_);
  const size_t step = std::min<size_t>(valid / kHashStep, hashSteps_.size() - 1);
  hashSteps_.resize(step + 1);
  hash_ = hashSteps_[step];
  uint32_t at = static_cast<uint32_t>(step) * kHashStep;
  while (at < loaded_) {
    const uint32_t n = std::min(kHashStep, loaded_ - at);
    hashPiece(at, n);
    at += n;
    if (at % kHashStep == 0) hashSteps_.push_back(hash_);
  }
  hashedLength_ = loaded_;
  unchangedUpTo_ = loaded_;
}

bool SecureFlashService::signatureHolds() const {
  const std::span<const uint8_t> capsule = loaded();
  if (capsule.size() != capsule::kCapsuleSize) return false;
  if (std::memcmp(capsule.data() + capsule::kMagicOffset, "QSIG", 4) != 0) return false;
  uint32_t scheme = 0;
  std::memcpy(&scheme, capsule.data() + capsule::kSchemeOffset, 4);
  if (scheme != capsule::kSchemeEd25519) return false;
  // A hash already up to date answers at once; otherwise the memo may spare the hash.
  const bool hashCurrent = hashedLength_ == loaded_ && unchangedUpTo_ >= loaded_;
  if (!hashCurrent) {
    if (const auto known = VerdictMemo::instance().find(capsule, publicKey_)) return *known;
  }
  hashLoaded();
  const bool holds = hash_.verify(capsule.data() + capsule::kSignatureOffset, publicKey_.data());
  if (!hashCurrent) VerdictMemo::instance().keep(capsule, publicKey_, holds);
  return holds;
}

bool SecureFlashService::headerHolds() const {
  const std::span<const uint8_t> capsule = loaded();
  if (capsule.size() != capsule::kCapsuleSize) return false;
  uint32_t headerSize = 0;
  uint32_t imageSize = 0;
  uint16_t imageOffset = 0;
  std::memcpy(&headerSize, capsule.data() + 16, 4);
  std::memcpy(&imageSize, capsule.data() + 24, 4);
  std::memcpy(&imageOffset, capsule.data() + 28, 2);
  return std::memcmp(capsule.data(), capsule::kCapsuleGuid.data(), 16) == 0 &&
         headerSize == capsule::kHeaderSize && imageSize == capsule::kCapsuleSize &&
         imageOffset >= capsule::kSignerOffset + 32 &&
         uint32_t{imageOffset} + capsule::kImageSize <= capsule.size();
}

bool SecureFlashService::verdict(uint8_t mode) const {
  if (saved_) return mode == 4 ? saved_->mode4 : saved_->mode2;
  return (mode != 4 || headerHolds()) && signatureHolds();
}

std::optional<std::array<uint8_t, 32>> SecureFlashService::heldDigest() const {
  if (saved_) return saved_->digest;
  if (loaded_ != capsule::kCapsuleSize) return std::nullopt;
  if (!digest_) digest_ = crypto::sha256(memory_.data(), loaded_);
  return digest_;
}

void SecureFlashService::verify() {
  if (!present) return;
  uint8_t* request = requestMemory(board_, requestAddress(), kVerifyRequestSize);
  if (request == nullptr) return;
  ++verifyRequests_;
  const uint8_t mode = request[0];
  uint32_t version = 0;
  uint32_t length = 0;
  std::memcpy(&version, request + 1, 4);
  std::memcpy(&length, request + 21, 4);
  VerifyResult result = VerifyResult::kVerified;
  if ((mode != 2 && mode != 4) || version != 7) {
    result = VerifyResult::kBadRequest;
  } else if (loaded_ != capsule::kCapsuleSize || length != loaded_) {
    result = VerifyResult::kIncomplete;
  } else {
    // The firmware hashes every byte it holds before it checks the signature.
    board_.charge(TimeKind::FirmwareHash, board_.timing().firmwareHashNs(loaded_));
    if (verifyAlwaysFails || !verdict(mode)) result = VerifyResult::kRefused;
  }
  request[29] = static_cast<uint8_t>(result);
}

void SecureFlashService::saveState(const std::string& dir) const {
  const std::string path = dir + "/secure_flash.json";
  // The board lost power: so did the firmware's memory.
  // Only a whole capsule is kept; a partial load is lost as if the host had given up.
  if (board_.poweredOff() || loaded_ != capsule::kCapsuleSize) {
    removeStateFile(path);
    return;
  }
  nlohmann::json doc{{"loaded", loaded_}};
  if (saved_) {
    doc["mode2"] = saved_->mode2;
    doc["mode4"] = saved_->mode4;
  } else {
    const bool signature = signatureHolds();
    doc["mode2"] = signature;
    doc["mode4"] = signature && headerHolds();
  }
  if (const auto digest = heldDigest()) doc["capsule_sha256"] = capsule::toHex(*digest);
  writeTextAtomically(path, doc.dump(1) + "\n");
}

void SecureFlashService::loadState(const std::string& dir) {
  const std::string path = dir + "/secure_flash.json";
  const auto text = readWholeText(path);
  if (!text) return;
  const nlohmann::json doc = parseStateJson(path, *text);
  if (!doc.is_object()) refuseStateFile(path, "not an object");
  const auto it = doc.find("loaded");
  if (it == doc.end() || !it->is_number_unsigned() ||
      it->get<uint64_t>() != capsule::kCapsuleSize) {
    refuseStateFile(path, "\"loaded\" is not the size of a whole capsule");
  }
  for (const char* key : {"mode2", "mode4"}) {
    if (doc.contains(key) && !doc[key].is_boolean()) {
      refuseStateFile(path, std::string("\"") + key + "\" is not true or false");
    }
  }
  std::optional<std::array<uint8_t, 32>> digest;
  if (const auto at = doc.find("capsule_sha256"); at != doc.end()) {
    std::array<uint8_t, 32> bytes{};
    if (!at->is_string() || !capsule::parseHex32(at->get<std::string>(), bytes)) {
      refuseStateFile(path, "\"capsule_sha256\" is not 64 hexadecimal digits");
    }
    digest = bytes;
  }
  loaded_ = capsule::kCapsuleSize;
  saved_ = SavedVerdicts{doc.value("mode2", false), doc.value("mode4", false), digest};
}

namespace smi {

void secureFlashInfo(Board& board) {
  if (auto* service = board.find<SecureFlashService>()) service->info();
}
void secureFlashLoad(Board& board) {
  if (auto* service = board.find<SecureFlashService>()) service->load();
}
void secureFlashVerify(Board& board) {
  if (auto* service = board.find<SecureFlashService>()) service->verify();
}

}  // namespace smi

}  // namespace sim
