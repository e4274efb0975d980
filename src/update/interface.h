// What the flashing host and the update library agree on: status codes, the option word, the
// caller identifiers and the message texts.
#pragma once

#include <cstdint>

namespace update {

// lomvari64 and lomvari32 are one source; the build is decided by the target's pointer width.
inline constexpr bool kLomvari64 = sizeof(void*) == 8;

// Status codes of the exports.
inline constexpr uint32_t KVUP_SUCCESS = 0x00000000;
inline constexpr uint32_t KVUP_WRONG_PROJECT = 0x80000001;
inline constexpr uint32_t KVUP_WRONG_MODEL = 0x80000002;
inline constexpr uint32_t KVUP_WRONG_BRAND = 0x80000004;
inline constexpr uint32_t KVUP_INCOMPATIBLE = 0x80000005;
inline constexpr uint32_t KVUP_CALLER_MAY_NOT_WRITE = 0x80000007;
inline constexpr uint32_t KVUP_LAYOUT_MISMATCH = 0x80000009;
inline constexpr uint32_t KVUP_ID_BLOCK_NOT_FOUND = 0x80000010;
inline constexpr uint32_t KVUP_DRIVER_ERROR = 0x80000020;
inline constexpr uint32_t KVUP_BUFFER_TOO_SMALL = 0x80000021;
inline constexpr uint32_t KVUP_CALLER_REFUSED = 0x80000022;
// A write pass ended with blocks that still differ from the image after their retries (or an
// unreadable signature): the flash-in-progress marker stays set, so the next run completes it.
inline constexpr uint32_t KVUP_FLASH_NOT_WRITTEN = 0x80000030;
// A write pass left the blocks holding the board's records as they were, because no copy of the
// records could be kept that survives their erase; the marker stays set.
inline constexpr uint32_t KVUP_RECORDS_AT_STAKE = 0x80000031;
// A write pass completed the image on a board whose records an earlier interrupted pass had
// already lost: the image is whole, the records are not.
inline constexpr uint32_t KVUP_RECORDS_LOST = 0x80000032;
inline constexpr uint32_t KVUP_BAD_CAPSULE_HEADER = 0x80001000;
inline constexpr uint32_t KVUP_BAD_CAPSULE_SIZE = 0x80001001;
inline constexpr uint32_t KVUP_SECURITY_FAILED = 0x80001002;
inline constexpr uint32_t KVUP_KIND_UNSUPPORTED = 0xFFFFFFFF;

// The option word (`UpdateOption`), third argument of the validate and update exports.
namespace UpdateOption {
inline constexpr uint32_t NO_BOARD_CHECK = 0x00000008;
inline constexpr uint32_t FULL_VERIFY = 0x00000010;
inline constexpr uint32_t PARTIAL_UPDATE = 0x00000100;
inline constexpr uint32_t WRITE_FV_BACKUP = 0x00000400;
inline constexpr uint32_t CLEAR_NVRAM = 0x00000800;
inline constexpr uint32_t WRITE_FV_US_MAIN = 0x00001000;
inline constexpr uint32_t NO_LAYOUT_CHECK = 0x00002000;
inline constexpr uint32_t MARK_MB_SW_VAR = 0x00008000;
inline constexpr uint32_t NO_COMPAT_CHECK = 0x00010000;
inline constexpr uint32_t VALIDATE_ONLY = 0x80000000;
}  // namespace UpdateOption

// Bits 8-15 of the caller identifier.
using CallerKind = uint8_t;

constexpr CallerKind callerKind(uint32_t callerId) {
  return static_cast<CallerKind>((callerId >> 8) & 0xFF);
}

// Who may run the validation pass at all.
constexpr bool checkAcceptsCaller(uint32_t callerId) {
  const uint32_t tool = callerId & 0xFFFF;
  return callerKind(callerId) == 1 || tool == 0x0200 || tool == 0x0202 || tool == 0x2101 ||
         tool == 0x0300;
}

// What happens after the capsule has been validated.
enum class GateDecision { Write, Count, StopWithSuccess, Refuse };

constexpr GateDecision gateAfterValidation(uint32_t callerId, uint32_t options) {
  using namespace UpdateOption;
  const CallerKind kind = callerKind(callerId);
  if ((options & FULL_VERIFY) != 0) {
    if (kind == 1) return GateDecision::Write;
    const bool partialWithTarget =
        (options & PARTIAL_UPDATE) != 0 &&
        (options & (CLEAR_NVRAM | WRITE_FV_BACKUP | WRITE_FV_US_MAIN)) != 0;
    if (kind == 2 && partialWithTarget) return GateDecision::Write;
    return GateDecision::Refuse;
  }
  if ((options & VALIDATE_ONLY) != 0) return GateDecision::Count;
  const uint32_t tool = callerId & 0xFFFF;
  if (tool == 0x0101 || tool == 0x0200 || tool == 0x0300 || kind != 1) {
    return GateDecision::StopWithSuccess;
  }
  return GateDecision::Write;
}

// The texts the library leaves in KVUP_message.
namespace Message {
inline constexpr const char* kBadImageSize = "Incorrect bios size in DMI.";
inline constexpr const char* kImageRead = "Image read successfully completed.";
inline constexpr const char* kDriverShell = "Driver shell error.";
inline constexpr const char* kIntegrity = "Image integrity check failed.";
inline constexpr const char* kFileFormat =
    "The file format is not correct. Ensure that the filename extension is .CAP.";
inline constexpr const char* kSecureLoad = "Failed to securely load BIOS.";
inline constexpr const char* kSecurity = "Security verification failed.";
inline constexpr const char* kOutdated = "Image outdated. ";
inline constexpr const char* kUpdated = "BIOS update successfully completed. ";
inline constexpr const char* kValidated = "Image validation sucessfully completed. ";
inline constexpr const char* kNotWritten =
    "BIOS update incomplete: flash blocks did not take. Run the update again. ";
inline constexpr const char* kRecordsAtStake =
    "BIOS update incomplete: the board's records could not be kept, so their blocks were left "
    "as they were. Run the update again. ";
inline constexpr const char* kRecordsLost =
    "BIOS update completed, but the board's records (MAC address, serial number, UUID, BSA_) "
    "were lost before it. ";
}  // namespace Message

inline constexpr uint32_t kMessageSize = 128;

// Copies text with its terminator and clears nothing else, so a shorter text leaves the tail
// of a longer one behind its terminator. Texts longer than 127 characters are cut.
constexpr void writeMessage(char* buffer, const char* text) {
  uint32_t i = 0;
  for (; i + 1 < kMessageSize && text[i] != '\0'; ++i) buffer[i] = text[i];
  buffer[i] = '\0';
}

}  // namespace update
