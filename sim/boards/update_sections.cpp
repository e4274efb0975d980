// Builders of what the update library meets on the board: the SPI flash with its image and the
// FCH SPI controller, the POST-code ports, and the firmware's secure-flash, flash and variable
// services with their buffer records in firmware-reserved memory.
#include <array>
#include <cstring>
#include <utility>

#include "sim/boards/default_image.h"
#include "sim/boards/sections.h"
#include "sim/core/state_files.h"
#include "sim/devices/fch_spi.h"
#include "sim/devices/post_code.h"
#include "sim/devices/spi_flash.h"
#include "sim/firmware/acpi_tables.h"
#include "sim/firmware/capsule.h"
#include "sim/firmware/flash_service.h"
#include "sim/firmware/secure_flash_service.h"
#include "sim/firmware/variable_service.h"

namespace sim {

namespace {

// Buffers of the "QFLZ" record, all in firmware-reserved memory 0x7A200000-0x7A2FFFFF.
constexpr PhysAddr kQflzInfo = 0x7A201000;           // 512 bytes
constexpr PhysAddr kQflzLoadRequest = 0x7A202000;    // 256 bytes
constexpr PhysAddr kQflzVerifyRequest = 0x7A203000;  // 256 bytes
constexpr PhysAddr kQflzCommandBlock = 0x7A204000;   // 17 bytes
constexpr PhysAddr kQflzFlashData = 0x7A220000;      // 128 KiB
constexpr PhysAddr kQflzLoadData = 0x7A240000;       // 64 KiB
// Buffers of the "QMRZ" record, in 0x7A300000-0x7A3FFFFF.
constexpr PhysAddr kQmrzRequest = 0x7A301000;     // 128 bytes
constexpr PhysAddr kQmrzDescriptor = 0x7A302000;  // 128 bytes
constexpr PhysAddr kQmrzName = 0x7A303000;        // 512 bytes
constexpr PhysAddr kQmrzData = 0x7A320000;        // 128 KiB

// The firmware keeps its buffers at fixed places; the record that tells where they are goes
// where the DSDT says. A record address outside memory (a board built to test a host's handling
// of it) is left unwritten.
void writeRecord(Board& board, PhysAddr record, std::initializer_list<PhysAddr> buffers) {
  std::vector<uint8_t> bytes(8 + 4 * buffers.size(), 0);
  size_t at = 8;
  for (PhysAddr buffer : buffers) {
    const auto value = static_cast<uint32_t>(buffer);
    std::memcpy(bytes.data() + at, &value, 4);
    at += 4;
  }
  board.memory().write(record, bytes.data(), bytes.size());
}

void requireBuffers(Board& board, JsonReader& section, PhysAddr first, PhysAddr end) {
  if (board.memory().regionFor(first, end - first) == nullptr) {
    section.fail("memory", "the firmware's reserved memory at 0x7A200000-0x7A3FFFFF is missing");
  }
}

std::vector<uint8_t> readImageFile(JsonReader& section) {
  const std::string path = section.string("image");
  FileRead file = readFileAtMost(path, kFlashSize);
  if (!file.ok && !file.tooLarge) section.fail("image", path + ": cannot be read: " + file.why);
  if (file.tooLarge || file.bytes.size() != kFlashSize) {
    section.fail("image", path + ": a flash image holds exactly 0x2000000 bytes");
  }
  return std::move(file.bytes);
}

// Where each region of the layout begins: the flash makes its contents one region at a time.
constexpr auto kRegionStarts = [] {
  std::array<uint32_t, image::kRegions.size()> starts{};
  for (size_t i = 0; i < starts.size(); ++i) starts[i] = image::kRegions[i].offset;
  return starts;
}();

void patchIdentity(SpiFlash& flash, JsonReader& section) {
  JsonReader patch = section.object("identity");
  // Only the top page, where the block is searched for.
  std::span<uint8_t> page =
      flash.factoryAccess(image::kTopPageStart, kFlashSize - image::kTopPageStart);
  const std::optional<uint32_t> found = image::findIdentityBlockInTopPage(page);
  if (!found) section.fail("identity", "the image has no identity block to patch");
  const uint32_t block = *found - image::kTopPageStart;
  image::Identity id = image::readIdentity(page, block);
  auto byte = [&](const char* key, uint8_t current) {
    const uint64_t v = patch.u64(key, current);
    if (v > 0xFF) patch.fail(key, "not a byte");
    return static_cast<uint8_t>(v);
  };
  id.compatibility = byte("compatibility", id.compatibility);
  id.major = byte("major", id.major);
  id.minor = byte("minor", id.minor);
  id.model = patch.string("model", id.model);
  id.brand = patch.string("brand", id.brand);
  id.project = patch.string("project", id.project);
  try {
    image::writeIdentity(page, block, id);
  } catch (const std::invalid_argument& error) {
    patch.fail("model", error.what());
  }
  patch.finish();
}

}  // namespace

PhysAddr serviceRecordAddress(Board& board, const std::string& name) {
  if (const AcpiTables* acpi = board.find<AcpiTables>()) {
    if (const std::optional<uint32_t> value = acpi->dsdtName(name)) return *value;
  }
  // Not declared: the firmware keeps the record at its usual place all the same.
  return name == "QFLZ" ? 0x7A200000 : 0x7A300000;
}

void buildFlash(Board& board, JsonReader& section) {
  SpiFlash& flash =
      board.add<SpiFlash>("spi-flash", board, std::span<const uint32_t>(kRegionStarts));
  // A counting pass reads the board's records: the "BSA_" search over FV_US_MAIN and the SICF
  // block.
  const image::Region& usMain = image::region("FV_US_MAIN");
  flash.setReadModel(
      {{{usMain.offset, usMain.size}, {image::kSicfBlockOffset, image::kSicfBlockSize}},
       image::kIdentityLocator,
       true});
  if (section.has("image")) {
    flash.load(readImageFile(section));
  } else {
    flash.loadLater([](std::span<uint8_t> out, uint32_t offset, uint32_t size) {
      if (offset != nvram::kRegionOffset) return image::writeDefaultRegion(out, offset, size);
      // The board file's "variables" say what the built-in image's NVRAM holds.
      nvram::writeEmptyRegion(out.subspan(nvram::kRegionOffset, nvram::kRegionSize));
    });
  }
  if (section.has("identity")) patchIdentity(flash, section);
  for (JsonReader& patch : section.array("patch")) {
    const uint64_t offset = patch.u64("offset");
    const std::vector<uint8_t> bytes = patch.bytes("hex");
    if (offset > kFlashSize || bytes.size() > kFlashSize - offset) {
      patch.fail("offset", "the patch runs past the flash");
    }
    if (!bytes.empty()) {
      std::memcpy(
          flash.factoryAccess(static_cast<uint32_t>(offset), static_cast<uint32_t>(bytes.size()))
              .data(),
          bytes.data(), bytes.size());
    }
    patch.finish();
  }
  if (section.has("stuckBlocks")) {
    const nlohmann::json& blocks = section.raw("stuckBlocks");
    const std::string where = section.path() + ".stuckBlocks";
    if (!blocks.is_array()) throw BoardFileError(where + ": expected an array of flash offsets");
    for (const nlohmann::json& offset : blocks) {
      const uint64_t at = JsonReader::parseNumber(offset, where);
      if (at >= kFlashSize) throw BoardFileError(where + ": offset beyond the flash");
      flash.addStuckBlock(static_cast<uint32_t>(at));
    }
  }
  const uint64_t page = section.u64("romPage", kFchSpiRomPageReset);
  if (page > 0xFF) section.fail("romPage", "not a byte");
  board.add<FchSpiController>("fch-spi", board, flash, static_cast<uint8_t>(page));
  board.add<PostCodes>("post-codes", board);
  FlashService& service = board.add<FlashService>("flash-service", board, flash);
  service.setPowerCutAfter(section.count("powerCutAfterCommand", 0));
  requireBuffers(board, section, kQflzInfo, kQflzLoadData + 0x10000);
  writeRecord(board, serviceRecordAddress(board, "QFLZ"),
              {kQflzFlashData, kQflzCommandBlock, kQflzInfo, kQflzLoadRequest, kQflzLoadData,
               kQflzVerifyRequest});
}

void buildSecureFlash(Board& board, JsonReader& section) {
  capsule::PublicKey key{};
  if (!capsule::parsePublicKey(section.string("publicKey"), key)) {
    section.fail("publicKey", "expected 64 hex digits (an Ed25519 public key)");
  }
  SecureFlashService& service = board.add<SecureFlashService>("secure-flash", board, key);
  service.present = section.boolean("present", true);
  service.verifyAlwaysFails = section.boolean("verifyFails", false);
}

void buildVariableService(Board& board, JsonReader& section) {
  VariableStore* store = board.find<VariableStore>();
  if (store == nullptr) store = &board.add<VariableStore>("variables", board);
  VariableService& service = board.add<VariableService>("variable-service", board, *store);
  service.present = section.boolean("present", true);
  requireBuffers(board, section, kQmrzRequest, kQmrzData + 0x20000);
  writeRecord(board, serviceRecordAddress(board, "QMRZ"),
              {kQmrzRequest, kQmrzDescriptor, kQmrzName, kQmrzData});
}

}  // namespace sim
