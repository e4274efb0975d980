#include "sim/boards/board_file.h"

#include <filesystem>
#include <optional>

#include "sim/boards/sections.h"
#include "sim/core/json_text.h"
#include "sim/core/state_files.h"
#include "sim/devices/spi_flash.h"

namespace sim {

namespace {

using SectionBuilder = void (*)(Board&, JsonReader&);

struct Section {
  const char* key;
  SectionBuilder build;
};

// Order matters: memory first, devices after what they sit on.
constexpr Section kSections[] = {
    {"timing", buildTiming},  // the cost model, before the devices that charge it
    {"memory", buildMemory},
    {"cpus", buildCpus},
    {"plant", buildPlant},  // physical figures, before the devices that show them
    {"cmos", buildCmos},
    {"acpi", buildAcpi},                        // tables, SMI_CMD, the OS table service
    {"fch", buildFch},                          // FCH ACPI MMIO
    {"globalLock", buildGlobalLock},            // PM1 block and the lock's firmware owner
    {"requestMailbox", buildRequestMailbox},    // variable fields at "RAMB"
    {"tokenMailbox", buildTokenMailbox},        // API token at "QTKZ"
    {"pci", buildPci},                          // ECAM
    {"smu", buildSmu},                          // SMN space and the SMU's mailboxes
    {"cpuClock", buildCpuClock},                // FCH clock generator, core clock figures
    {"smbus", buildSmbus},                      // SMBus segments and their devices
    {"superIo", buildSuperIo},                  // Super I/O, monitor, thermal model
    {"flash", buildFlash},                      // flash, its controller, flash service
    {"variables", buildVariables},              // into the flash's NVRAM
    {"secureFlash", buildSecureFlash},          // capsule loading and verification
    {"variableService", buildVariableService},  // variables for the update library
    {"faults", buildFaults},
};

void makeFlashContents(Board& board) {
  for (const auto& component : board.components()) {
    if (const auto* flash = dynamic_cast<const SpiFlash*>(component.get())) flash->fill();
  }
}

}  // namespace

std::unique_ptr<Board> buildBoard(const nlohmann::json& overrides, FlashContents flash) {
  if (!overrides.is_object()) throw BoardFileError("a board file holds one JSON object");
  // The built-in board alone (every short command's) is read where it stands, not copied.
  nlohmann::json merged;
  if (!overrides.empty()) {
    merged = builtinBoardDocument();
    merged.merge_patch(overrides);
  }
  JsonReader top(overrides.empty() ? builtinBoardDocument() : merged, "");
  auto board = std::make_unique<Board>();
  for (const Section& section : kSections) {
    if (!top.has(section.key)) continue;
    JsonReader reader = top.object(section.key);
    section.build(*board, reader);
    reader.finish();
  }
  top.finish();
  if (flash == FlashContents::Ready) makeFlashContents(*board);
  return board;
}

std::unique_ptr<Board> builtinBoard() {
  return buildBoard(nlohmann::json::object());
}

std::unique_ptr<Board> buildBoardFromText(std::string_view text, FlashContents flash) {
  JsonTextError error;
  const std::optional<nlohmann::json> doc = parseJsonText(text, &error);
  if (!doc) throw BoardFileError(error.message());
  return buildBoard(*doc, flash);
}

std::unique_ptr<Board> loadBoardFile(const std::string& path, FlashContents flash) {
  const FileRead file = readFileAtMost(path, kBoardFileLimit);
  if (!file.ok) throw BoardFileError(path + ": cannot be read: " + file.why);
  try {
    return buildBoardFromText(
        std::string_view(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size()),
        flash);
  } catch (const BoardFileError& error) {
    throw BoardFileError(path + ": " + error.what());
  }
}

std::unique_ptr<Board> openBoard(const std::string& boardFile, const std::string& stateDir,
                                 FlashContents flash) {
  // Made only after the state is in, so that a saved flash replaces no image made in vain.
  std::unique_ptr<Board> board =
      boardFile.empty() ? buildBoard(nlohmann::json::object(), FlashContents::OnFirstUse)
                        : loadBoardFile(boardFile, FlashContents::OnFirstUse);
  if (!stateDir.empty() && std::filesystem::is_directory(stateDir)) board->loadState(stateDir);
  if (flash == FlashContents::Ready) makeFlashContents(*board);
  return board;
}

}  // namespace sim
