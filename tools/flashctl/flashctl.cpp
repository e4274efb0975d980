// flashctl: the reference flashing host. It builds the simulated board, loads the update library
// as a flashing host does, writes KVUP_caller_id, reads the exported data and runs the library's
// calls; it also makes release images and signed capsules for the simulated board.
// Exit codes: tools/exit_codes.h, shared with itemctl.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <sstream>

#include "platform/tarmo.h"
#include "sim/boards/board_file.h"
#include "sim/boards/default_image.h"
#include "sim/core/access_log.h"
#include "sim/core/board_time.h"
#include "sim/core/state_files.h"
#include "sim/devices/spi_flash.h"
#include "sim/firmware/capsule.h"
#include "sim/firmware/flash_service.h"
#include "sim/firmware/secure_flash_service.h"
#include "tools/board_report.h"
#include "tools/exit_codes.h"
#include "tools/flashctl/checked_capsule.h"
#include "tools/flashctl/command_line.h"
#include "tools/flashctl/image_verify.h"
#include "tools/flashctl/update_estimate.h"
#include "tools/flashctl/update_library.h"

namespace {

using json = nlohmann::ordered_json;
using flashctl::CommandLine;
using flashctl::UpdateLibrary;

using hosts::kExitBoard;
using hosts::kExitBoardInUse;
using hosts::kExitFailed;
using hosts::kExitPowerLost;
using hosts::kExitUsage;

constexpr uint32_t kImageSize = 0x2000000;
constexpr uint32_t kCapsuleSize = 0x2001000;
// A 32-bit host loads lomvari32, which reads the flash through the ROM page window.
constexpr bool kPagedWindow = sizeof(void*) == 4;

class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// flashctl itself declines to go on (exit 1, like a refusal by the library).
class RefusedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string hex8(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

std::filesystem::path programDir() {
  return host::programDirectory();
}

// Reads a file only when it holds exactly `size` bytes: the library reads its whole buffer, so a
// shorter or longer file is refused before any call.
std::vector<uint8_t> readExact(const std::string& path, uint32_t size, const char* what) {
  const auto wrongSize = [&](uintmax_t actual) {
    return FileError(path + ": " + std::to_string(actual) + " bytes; a " + what + " file holds " +
                     "exactly " + std::to_string(size) + " (" + hex8(size) + ") bytes");
  };
  // Never more than the one size it may have, and nothing but a plain file: a device or a FIFO
  // could be read for ever.
  sim::FileRead file = sim::readFileAtMost(path, size, true);
  if (!file.ok) {
    std::error_code error;
    const auto actual = std::filesystem::is_regular_file(path, error)
                            ? std::filesystem::file_size(path, error)
                            : uintmax_t{0};
    if (!error && actual > size) throw wrongSize(actual);
    throw FileError(path + ": cannot read the " + what + " file: " + file.why);
  }
  if (file.bytes.size() != size) throw wrongSize(file.bytes.size());
  return std::move(file.bytes);
}

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) throw FileError(path + ": cannot write");
}

// Where the capsule's image starts; a header that points past its room gives the usual place.
uint32_t imageOffset(const std::vector<uint8_t>& capsule) {
  const uint32_t offset = uint32_t{capsule[28]} | uint32_t{capsule[29]} << 8;
  return offset > kCapsuleSize - kImageSize ? kCapsuleSize - kImageSize : offset;
}

// Why the capsule's image is not this board's firmware; empty when it is.
std::string notThisBoard(const std::vector<uint8_t>& capsule) {
  const uint32_t offset = uint32_t{capsule[28]} | uint32_t{capsule[29]} << 8;
  if (offset > kCapsuleSize - kImageSize) return "its image offset lies beyond the header";
  const std::span<const uint8_t> image(capsule.data() + offset, kImageSize);
  const auto block = sim::image::findIdentityBlock(image);
  if (!block) return "its image holds no identity block (\"$BOOTEFI$\")";
  const sim::image::Identity id = sim::image::readIdentity(image, *block);
  if (id.model != "TALON-Z770Q-B-NETX" || id.brand != "ZORV" || id.project != "K3094") {
    return "its identity block is of another board (model \"" + id.model + "\", brand \"" +
           id.brand + "\", project \"" + id.project + "\")";
  }
  return {};
}

// ---- the time the real board would take, on the board's modeled clock ----

struct BoardClock {
  const sim::Board& board;
  uint64_t startNs = board.nowNs();
  sim::TimeSplit startSplit = board.timeSplit();

  uint64_t elapsedNs() const { return board.nowNs() - startNs; }
  sim::TimeSplit split() const { return board.timeSplit().since(startSplit); }
  uint64_t otherNs() const { return elapsedNs() - split().charged(); }
  json toJson() const {
    json out;
    out["seconds"] = static_cast<double>(elapsedNs()) / 1e9;
    const sim::TimeSplit s = split();
    for (size_t i = 0; i < s.ns.size(); ++i) {
      out[std::string(sim::kTimeKindNames[i])] = static_cast<double>(s.ns[i]) / 1e9;
    }
    out["other"] = static_cast<double>(otherNs()) / 1e9;
    return out;
  }
  // "4.12 s (erase 3.40 s, program 0.52 s, smi 10.000 ms, other 0.19 s)"; kinds that took no
  // time are left out.
  std::string text() const {
    std::string parts;
    const sim::TimeSplit s = split();
    auto add = [&parts](std::string_view name, uint64_t ns) {
      if (ns == 0) return;
      parts += (parts.empty() ? "" : ", ") + std::string(name) + " " + sim::durationText(ns);
    };
    for (size_t i = 0; i < s.ns.size(); ++i) add(sim::kTimeKindNames[i], s.ns[i]);
    add("other", otherNs());
    return sim::durationText(elapsedNs()) + (parts.empty() ? "" : " (" + parts + ")");
  }
};

std::string hostAndBoardTime(double hostSeconds, const BoardClock& clock) {
  char host[32];
  std::snprintf(host, sizeof host, "%.2f s", hostSeconds);
  return std::string(host) + " on the host; modeled on the board " + clock.text();
}

double secondsSince(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// ---- progress: the callback the library hands to SEG32_CALLBACK ----

struct Progress {
  const volatile uint32_t* counter = nullptr;
  uint32_t total = 0;  // the validation pass's count, 0 when unknown
  uint32_t last = 0;
  uint64_t stepped = 0;   // the counter went down by one: a block done
  uint64_t returned = 0;  // it went up by one: a block taken again
  uint64_t reports = 0;
  bool bar = false;
  bool live = false;  // a terminal: redraw one line; otherwise a line every quarter
  int drawn = -1;
  uint32_t offset = 0;
  uint8_t command = 0;
  const sim::Board* board = nullptr;  // once it has lost power the bar stands still
  uint64_t startNs = 0;               // the board's clock when the pass began
  bool cut = false;
  flashctl::UpdateEstimate estimate;  // empty: the rate of the blocks done so far
  bool compare = false;               // the last step wrote nothing: a block found equal

  void watch(const sim::Board& onBoard) {
    board = &onBoard;
    startNs = onBoard.nowNs();
  }
  // Time left on the board's modeled clock: what a user of the real board would wait, not what
  // the simulator takes. Weighted by the modeled cost of the steps still to come; without a plan,
  // at the rate of the blocks done so far.
  std::string left(uint64_t done) const {
    if (board == nullptr || done == 0 || total == 0 || done >= total) return "";
    if (!estimate.empty()) return "  ~" + sim::durationText(estimate.leftNs(done)) + " left";
    const uint64_t elapsed = board->nowNs() - startNs;
    const double rest = static_cast<double>(elapsed) * static_cast<double>(total - done) /
                        static_cast<double>(done);
    return "  ~" + sim::durationText(static_cast<uint64_t>(rest)) + " left";
  }
  // Every step has a name: the command the record carries, or a compare when the counter moved
  // without one.
  const char* stepName() const {
    if (compare) return "compare";
    switch (command) {
      case 0x20:
        return "enable";
      case 0x22:
        return "erase";
      case 0x23:
        return "write";
      case 0x24:
        return "disable";
      default:
        return "start";
    }
  }

  void start(const volatile uint32_t* blockCount, uint32_t count, bool showBar) {
    *this = Progress{};
    counter = blockCount;
    total = count;
    last = *blockCount;
    bar = showBar;
    live = host::isTerminal(stderr);
  }
  void draw(bool force) {
    if (!bar) return;
    const uint64_t done = stepped > returned ? stepped - returned : 0;
    const int percent =
        total == 0 ? -1 : static_cast<int>(std::min<uint64_t>(done, total) * 100 / total);
    int mark = total == 0 ? static_cast<int>(done / 64) : percent;
    if (!live) mark = total == 0 ? static_cast<int>(done / 2048) : percent / 25;
    if (!force && mark == drawn) return;
    drawn = mark;
    constexpr int kWidth = 40;
    std::string line = live ? "\r[" : "[";
    const int filled = percent < 0 ? 0 : percent * kWidth / 100;
    line += std::string(filled, '#') + std::string(kWidth - filled, '-') + "] ";
    char where[24] = "";
    if (!compare && (command == 0x22 || command == 0x23)) {
      std::snprintf(where, sizeof where, " 0x%07X", offset);
    }
    char text[96];
    if (percent >= 0) {
      std::snprintf(text, sizeof text, "%3d%% %5llu/%u blocks  %-7s%-10s", percent,
                    static_cast<unsigned long long>(done), total, stepName(), where);
    } else {
      std::snprintf(text, sizeof text, "%5llu blocks  %-7s%-10s",
                    static_cast<unsigned long long>(done), stepName(), where);
    }
    std::string eta = percent >= 0 ? left(done) : "";
    // A live line is redrawn in place: pad so a shorter estimate leaves nothing behind.
    if (live) eta.resize(std::max<size_t>(eta.size(), 22), ' ');
    std::fputs((line + text + eta).c_str(), stderr);
    if (!live) std::fputc('\n', stderr);
    std::fflush(stderr);
  }
  void finish() {
    if (!bar || reports == 0) return;
    draw(live);
    if (cut) std::fputs(live ? "  INTERRUPTED" : "INTERRUPTED: the board lost power", stderr);
    if (live || cut) std::fputc('\n', stderr);
  }
};

Progress g_progress;

void onProgress(const tarmo::FlashProgressRecord* record) {
  Progress& p = g_progress;
  // After a power cut the library still walks the image, but nothing reaches the flash.
  if (p.cut || (p.board != nullptr && p.board->poweredOff())) {
    p.cut = true;
    return;
  }
  ++p.reports;
  // A record the last report already carried: no command since, a block or region compared equal.
  p.compare = p.reports > 1 && record->offset == p.offset && record->command == p.command;
  p.offset = record->offset;
  p.command = record->command;
  if (p.counter != nullptr) {
    const uint32_t now = *p.counter;
    if (now == p.last - 1) ++p.stepped;
    if (now == p.last + 1) ++p.returned;
    p.last = now;
  }
  p.draw(false);
}

uintptr_t progressCallback() {
  return reinterpret_cast<uintptr_t>(&onProgress);
}

// ---- the board and the library ----

// --access-log: the sink every session's board streams its driver calls to.
sim::JsonLinesSink* g_accessLog = nullptr;

// Every command works on the flash: a board file that removes it is refused as a bad one.
std::unique_ptr<sim::Board> openFlashBoard(const CommandLine& line, sim::FlashContents contents) {
  std::unique_ptr<sim::Board> board = sim::openBoard(line.board, line.state, contents);
  if (board->find<sim::SpiFlash>() == nullptr) {
    throw sim::BoardFileError(line.board + ": the board has no flash (\"flash\" is removed); " +
                              "flashctl needs one");
  }
  return board;
}

struct Session {
  std::unique_ptr<sim::Board> board;
  std::unique_ptr<UpdateLibrary> library;
  json exported;  // the exported data as loaded, before the host wrote anything
  bool asJson = false;

  explicit Session(const CommandLine& line) : asJson(line.json) {
    board = openFlashBoard(line, sim::FlashContents::OnFirstUse);
    board->log().setSink(g_accessLog);
    sim::installBoard(board.get());
    host::answerFirmwareTablesFromBoard();
    const std::string path =
        line.library.empty() ? (programDir() / FLASHCTL_LIBRARY).string() : line.library;
    library = std::make_unique<UpdateLibrary>(path);
    for (const auto& data : flashctl::kExportedData) {
      if (data.width == 0) {
        exported[data.name] = library->number(data);
      } else {
        exported[data.name] = library->text(data);
      }
    }
    *library->callerId = line.caller;
  }
  ~Session() {
    library.reset();
    sim::installBoard(nullptr);
    board->log().setSink(nullptr);
    hosts::printViolations(*board, "flashctl", asJson);
  }
};

// The state could not be saved: what the run would have reported is not shown.
class SaveError : public sim::StateError {
 public:
  using sim::StateError::StateError;
};

void saveBoard(const Session& session, const CommandLine& line) {
  try {
    session.board->saveState(line.state);
  } catch (const sim::StateError& error) {
    throw SaveError(error.what());
  }
}

void report(const CommandLine& line, json& out, uint32_t status, const std::string& message) {
  out["status"] = status;
  out["meaning"] = flashctl::statusMeaning(status);
  out["message"] = message;
  if (line.json) return;
  std::cout << "status   " << hex8(status) << " (" << flashctl::statusMeaning(status) << ")\n"
            << "message  " << message << "\n";
}

int exitFor(uint32_t status) {
  return status == 0 ? 0 : kExitFailed;
}

// The installed identity block, read as the chipset's ROM window shows it; the library's own
// reader refuses an image of another board, which is when a user most wants to see it.
json installedJson(const sim::Board& board) {
  const flashctl::InstalledIdentity id =
      flashctl::installedIdentity(board.get<sim::SpiFlash>().contents(
          sim::image::kTopPageStart, sim::kFlashSize - sim::image::kTopPageStart));
  if (!id.found) {
    return {{"found", false},
            {"note", "the installed image holds no identity block (\"$BOOTEFI$\")"}};
  }
  return {{"found", true},
          {"version",
           std::to_string(id.major) + "." + (id.minor < 10 ? "0" : "") + std::to_string(id.minor)},
          {"major", id.major},
          {"minor", id.minor},
          {"model", id.model},
          {"brand", id.brand},
          {"project", id.project},
          {"compatibility", id.compatibility}};
}

int runInfo(const CommandLine& line) {
  Session session(line);
  json out = session.exported;
  out["KVUP_check_bios_sw_version"] = session.library->checkSwVersion();
  out["installed"] = installedJson(*session.board);
  if (!line.json) {
    const json& installed = out["installed"];
    const bool found = installed["found"].get<bool>();
    const auto row = [](const char* what, const std::string& library, const std::string& board) {
      std::cout << what << std::string(34 - std::strlen(what), ' ') << library
                << std::string(19 - std::min<size_t>(18, library.size()), ' ') << board << '\n';
    };
    const auto field = [&](const char* key) {
      if (!found) return std::string("-");
      return installed[key].is_string() ? installed[key].get<std::string>()
                                        : std::to_string(installed[key].get<int>());
    };
    std::cout << "                                  library            installed\n";
    row("version",
        session.exported["KVUP_major_version"].get<std::string>() + "." +
            session.exported["KVUP_minor_version"].get<std::string>(),
        field("version"));
    row("model", session.exported["KVUP_mb"].get<std::string>(), field("model"));
    row("brand", session.exported["KVUP_customer"].get<std::string>(), field("brand"));
    row("project", "K3094", field("project"));
    row("compatibility",
        std::to_string(session.exported["KVUP_hardware_compatible_version"].get<uint32_t>()),
        field("compatibility"));
    if (!found) {
      std::cout << "installed firmware: NOT FOUND: " << installed["note"].get<std::string>()
                << '\n';
    }
    std::cout << '\n';
    for (auto it = session.exported.begin(); it != session.exported.end(); ++it) {
      std::cout << it.key() << std::string(34 - std::min<size_t>(33, it.key().size()), ' ');
      if (it->is_string()) {
        std::cout << '"' << it->get<std::string>() << "\"\n";
      } else {
        std::cout << hex8(it->get<uint32_t>()) << '\n';
      }
    }
    std::cout << "KVUP_check_bios_sw_version        " << out["KVUP_check_bios_sw_version"] << '\n';
  }
  report(line, out, 0, session.library->lastMessage());
  if (line.json) std::cout << out.dump(2) << '\n';
  return 0;
}

int runDump(const CommandLine& line) {
  Session session(line);
  std::vector<uint8_t> buffer(kImageSize, 0);
  uint32_t size = kImageSize;
  const uint32_t status = session.library->getImage(buffer.data(), &size);
  json out;
  // "-": the image on standard output, the report on standard error.
  const bool toStdout = line.operands[0] == "-";
  std::ostream& text = toStdout ? std::cerr : std::cout;
  if (status == 0) {
    if (size != kImageSize) throw FileError("the library reported an image of " + hex8(size));
    if (toStdout) {
      std::cout.write(reinterpret_cast<const char*>(buffer.data()), size);
      std::cout.flush();
      if (!std::cout) throw FileError("standard output: cannot write");
    } else {
      writeFile(line.operands[0], buffer.data(), size);
    }
    out["file"] = line.operands[0];
    out["size"] = size;
    if (!line.json) text << "wrote " << size << " bytes to " << line.operands[0] << '\n';
  }
  if (toStdout) {
    out["status"] = status;
    out["meaning"] = flashctl::statusMeaning(status);
    out["message"] = session.library->lastMessage();
    text << (line.json ? out.dump(2)
                       : "status   " + hex8(status) + " (" + flashctl::statusMeaning(status) +
                             ")\nmessage  " + session.library->lastMessage())
         << '\n';
  } else {
    report(line, out, status, session.library->lastMessage());
    if (!line.state.empty()) saveBoard(session, line);
    if (line.json) std::cout << out.dump(2) << '\n';
  }
  if (toStdout && !line.state.empty()) saveBoard(session, line);
  return exitFor(status);
}

int runPreCheck(const CommandLine& line) {
  Session session(line);
  uint32_t result = 0xDEADBEEF;
  const uint32_t status = session.library->preCheck(3, &result);
  json out;
  out["kind"] = 3;
  out["result"] = result;
  // What the library sets: bit 0 from "Setup" byte 219 (read and 0); bits 1 and 4 always.
  const bool setupZero = (result & 1u) != 0;
  out["bits"] = {{"setup_byte_219_zero", setupZero},
                 {"always_set", (result & 0x12u) == 0x12u},
                 {"others", result & ~0x13u}};
  if (!line.json) {
    std::cout << "result   " << hex8(result) << '\n'
              << "  bit 0  "
              << (setupZero ? "set: \"Setup\" byte 219 reads 0"
                            : "clear: \"Setup\" byte 219 is not 0, or unreadable")
              << '\n'
              << "  bits 1, 4 " << ((result & 0x12u) == 0x12u ? "set" : "NOT set")
              << " (the library always sets them)\n";
  }
  report(line, out, status, session.library->lastMessage());
  if (!line.state.empty()) saveBoard(session, line);
  if (line.json) std::cout << out.dump(2) << '\n';
  return exitFor(status);
}

// What one write pass did to the flash, from the firmware's side: the commands it carried out.
struct FlashWork {
  uint64_t erased = 0;
  uint64_t written = 0;
  uint64_t retries = 0;  // writes of a block this pass had already written
};

FlashWork flashWorkSince(sim::Board& board, size_t first) {
  FlashWork work;
  const sim::FlashService* service = board.find<sim::FlashService>();
  if (service == nullptr) return work;
  std::set<uint32_t> writtenAt;
  const auto& history = service->history();
  for (size_t i = first; i < history.size(); ++i) {
    if (history[i].status != sim::FlashStatus::kDone) continue;
    if (history[i].command == sim::flash_command::kErase) ++work.erased;
    if (history[i].command == sim::flash_command::kWrite) {
      ++work.written;
      if (!writtenAt.insert(history[i].offset).second) ++work.retries;
    }
  }
  return work;
}

size_t historySize(sim::Board& board) {
  const sim::FlashService* service = board.find<sim::FlashService>();
  return service == nullptr ? 0 : service->history().size();
}

// Reads the installed image back as the chipset's full-decode window shows it, not through the
// library, whose reader refuses an image without this board's identity block, and holds it
// against the capsule's image.
bool verifyInstalled(const sim::Board& board, const std::vector<uint8_t>& capsule, uint32_t options,
                     bool text, json& out) {
  const auto installed = board.get<sim::SpiFlash>().contents();
  const uint32_t offset = uint32_t{capsule[28]} | uint32_t{capsule[29]} << 8;
  if (offset > kCapsuleSize - kImageSize) {
    const std::string failure = "the capsule's image offset lies beyond its header";
    out = {{"passed", false}, {"error", failure}};
    if (text) std::cout << "verify   FAILED: " << failure << '\n';
    return false;
  }
  const flashctl::Verification result = flashctl::verifyImage(
      installed, std::span<const uint8_t>(capsule.data() + offset, kImageSize), options);
  out = {{"passed", result.passed}, {"regions", json::array()}};
  for (const flashctl::RegionVerdict& r : result.regions) {
    json region = {{"name", r.name},       {"offset", r.offset},           {"size", r.size},
                   {"verdict", r.verdict}, {"differences", r.differences}, {"note", r.note}};
    if (r.verdict == "differs") region["first_difference"] = r.firstDifference;
    out["regions"].push_back(region);
    if (!text) continue;
    std::cout << "  " << r.name << std::string(30 - std::min<size_t>(29, r.name.size()), ' ');
    if (r.verdict == "differs") {
      std::cout << "DIFFERS from " << hex8(r.firstDifference) << " (" << r.differences
                << " difference" << (r.differences == 1 ? "" : "s") << ")";
    } else {
      std::cout << r.verdict;
    }
    if (!r.note.empty()) std::cout << "  [" << r.note << "]";
    std::cout << '\n';
  }
  if (text) {
    std::cout << "verify   "
              << (result.passed ? "the installed image is the capsule's"
                                : "FAILED: the installed image is not the capsule's")
              << '\n';
  }
  return result.passed;
}

int runVerify(const CommandLine& line) {
  const std::vector<uint8_t> capsule = readExact(line.operands[0], kCapsuleSize, "capsule");
  Session session(line);
  json out;
  json verification;
  const bool passed =
      verifyInstalled(*session.board, capsule, line.options, !line.json, verification);
  out["verification"] = verification;
  if (line.json) std::cout << out.dump(2) << '\n';
  return passed ? 0 : kExitFailed;
}

int runCheckOrUpdate(const CommandLine& line) {
  std::vector<uint8_t> capsule = readExact(line.operands[0], kCapsuleSize, "capsule");
  const bool update = line.command == "update";
  const flashctl::Digest digest = flashctl::capsuleDigest(capsule);
  if (!line.state.empty()) flashctl::refuseDamagedKey(line.state);
  if (update) {
    const std::string why = notThisBoard(capsule);
    if (!why.empty() && !line.force) {
      throw RefusedError(line.operands[0] + ": not written: " + why +
                         "; --force writes it all the same");
    }
    if (!why.empty()) {
      std::cerr << "flashctl: WARNING: --force: writing " << line.operands[0] << " although " << why
                << "; the board may not start again\n";
    }
  }
  // The library changes its buffer (carried records, the merged SICF block); the verification
  // holds the flash against the file as it is.
  const std::vector<uint8_t> original = update ? capsule : std::vector<uint8_t>{};
  Session session(line);
  if (update && line.noCheck) {
    // The firmware verifies what the last check loaded; the write would take these bytes.
    const auto* firmware = session.board->find<sim::SecureFlashService>();
    const std::string why = flashctl::whyNotChecked(
        line.state, digest, firmware == nullptr ? std::nullopt : firmware->heldDigest());
    if (!why.empty()) {
      throw RefusedError(line.operands[0] +
                         ": --no-check writes only the capsule last checked on this --state, and " +
                         why + "; run flashctl check on it first");
    }
  }
  UpdateLibrary& lib = *session.library;
  json out;

  uint32_t status = 0;
  uint32_t total = 0;
  bool checkRan = false;  // what the firmware holds has changed
  bool checkPassed = false;
  const uint32_t checkOptions = line.options | (line.verify ? 0x10u : 0u);
  if (!update || !line.noCheck) {
    const BoardClock clock{*session.board};
    const auto started = std::chrono::steady_clock::now();
    status = lib.checkImage(capsule.data(), progressCallback(), checkOptions);
    checkRan = true;
    checkPassed = status == 0;
    const double seconds = secondsSince(started);
    total = *lib.blockCount;
    json check;
    check["status"] = status;
    check["meaning"] = flashctl::statusMeaning(status);
    check["message"] = lib.lastMessage();
    check["block_count"] = total;
    // A validation pass without FULL_VERIFY only loads the capsule.
    const bool verified = status == 0 && (checkOptions & 0x10u) != 0;
    check["signature_verified"] = verified;
    check["seconds"] = seconds;
    check["board_time"] = clock.toJson();
    if (!update) {
      out = check;
      if (!line.json) {
        std::cout << "blocks   " << total << " (the write would take this many 4 KiB steps)\n"
                  << "signature "
                  << (verified ? "verified by the firmware"
                               : "not verified (loaded only; --verify asks the firmware)")
                  << '\n'
                  << "time     " << hostAndBoardTime(seconds, clock) << '\n';
      }
      report(line, out, status, lib.lastMessage());
    } else {
      out["check"] = check;
      if (!line.json) {
        std::cout << "check    " << hex8(status) << " (" << flashctl::statusMeaning(status) << ") "
                  << lib.lastMessage() << "\n";
      }
    }
  }

  bool poweredOff = false;
  bool verified = true;
  if (update && status == 0) {
    const size_t first = historySize(*session.board);
    std::cout << std::flush;
    g_progress.start(lib.blockCount, total, !line.json);
    g_progress.watch(*session.board);
    if (!line.json) {
      g_progress.estimate = flashctl::UpdateEstimate(
          std::span<const uint8_t>(capsule.data() + imageOffset(capsule), kImageSize),
          session.board->get<sim::SpiFlash>().contents(), *lib.callerId == 0 ? 0 : line.options,
          session.board->timing(), kPagedWindow);
    }
    const BoardClock clock{*session.board};
    const auto started = std::chrono::steady_clock::now();
    status = lib.updateFirmware(capsule.data(), progressCallback(), line.options);
    const double seconds = secondsSince(started);
    g_progress.finish();
    const FlashWork work = flashWorkSince(*session.board, first);
    const uint64_t compared =
        g_progress.stepped > g_progress.returned ? g_progress.stepped - g_progress.returned : 0;
    out["block_count"] = *lib.blockCount;
    out["compared"] = compared;
    out["erased"] = work.erased;
    out["written"] = work.written;
    out["retries"] = work.retries;
    out["seconds"] = seconds;
    out["board_time"] = clock.toJson();
    poweredOff = session.board->poweredOff();
    out["powered_off"] = poweredOff;
    out["outcome"] = poweredOff ? "interrupted" : status == 0 ? "written" : "failed";
    const std::string message = lib.lastMessage();
    if (!line.json) {
      if (poweredOff) {
        // What the library counted after the cut never reached the flash.
        std::cout << "outcome  INTERRUPTED: the board lost power during the write; the update "
                     "is unfinished. Run it again to complete it.\n";
      } else {
        std::cout << "blocks   " << compared << " compared, " << work.erased << " erased, "
                  << work.written << " written, " << work.retries << " retries\n"
                  << "time     " << hostAndBoardTime(seconds, clock) << '\n';
      }
    }
    report(line, out, status, message);
    // The caller gate may end a successful call before the write phase: then nothing was sent.
    const bool wrote = historySize(*session.board) > first;
    if (!poweredOff && status == 0 && wrote && !line.noVerify) {
      json verification;
      verified = verifyInstalled(*session.board, original, line.options, !line.json, verification);
      out["verification"] = verification;
      if (!verified) out["outcome"] = "verification failed";
    } else if (!poweredOff && status == 0) {
      out["verification"] = {
          {"skipped", line.noVerify ? "--no-verify" : "the library wrote nothing"}};
    }
  } else if (update) {
    report(line, out, status, lib.lastMessage());
  }
  if (!line.state.empty()) {
    // The record goes while the firmware's memory is saved and comes back only after: a run
    // stopped in between leaves no record, so --no-check never trusts another capsule.
    if (checkRan) flashctl::forgetChecked(line.state);
    saveBoard(session, line);
    // A board that lost power lost the firmware's memory with it.
    if (checkPassed && !session.board->poweredOff()) flashctl::recordChecked(line.state, digest);
  }
  if (line.json) std::cout << out.dump(2) << '\n';
  if (poweredOff) return kExitPowerLost;
  if (!verified) return kExitFailed;
  return exitFor(status);
}

int runMakeImage(const CommandLine& line) {
  std::vector<uint8_t> installed;
  if (!line.from.empty()) {
    installed = readExact(line.from, kImageSize, "flash image");
  } else {
    const auto board = openFlashBoard(line, sim::FlashContents::Ready);
    const auto flash = board->get<sim::SpiFlash>().contents();
    installed.assign(flash.begin(), flash.end());
  }
  std::vector<uint8_t> release;
  try {
    release = sim::image::deriveRelease(installed);
  } catch (const std::invalid_argument& error) {
    throw FileError(std::string("cannot derive a release: ") + error.what());
  }
  writeFile(line.operands[0], release.data(), release.size());
  if (line.json) {
    std::cout << json{{"file", line.operands[0]}, {"size", release.size()}}.dump(2) << '\n';
  } else {
    std::cout << "wrote release image 10.65 (" << release.size() << " bytes) to "
              << line.operands[0] << '\n';
  }
  return 0;
}

int runMakeCapsule(const CommandLine& line) {
  const std::vector<uint8_t> image = readExact(line.operands[0], kImageSize, "flash image");
  const std::string keyPath =
      line.key.empty() ? (programDir() / "demo-signing.key").string() : line.key;
  sim::capsule::SigningKey key;
  try {
    key = sim::capsule::readKeyFile(keyPath);
  } catch (const std::runtime_error& error) {
    throw FileError(error.what());
  }
  const std::vector<uint8_t> capsule = sim::capsule::makeCapsule(image, key);
  writeFile(line.operands[1], capsule.data(), capsule.size());
  const std::string publicKey = sim::capsule::toHex(key.publicKey);
  if (line.json) {
    std::cout << json{{"file", line.operands[1]},
                      {"size", capsule.size()},
                      {"public_key", publicKey}}
                     .dump(2)
              << '\n';
  } else {
    std::cout << "wrote capsule (" << capsule.size() << " bytes) to " << line.operands[1]
              << ", signed by " << publicKey << '\n';
  }
  return 0;
}

int runVersion(const CommandLine& line) {
  const std::string path =
      line.library.empty() ? (programDir() / FLASHCTL_LIBRARY).string() : line.library;
  std::cout << "flashctl " << hosts::kHostVersion << '\n' << std::flush;
  // Loaded on the built-in board, as a flashing host finds it; no --state is touched.
  CommandLine bare;
  bare.library = path;
  Session session(bare);
  const json& data = session.exported;
  const std::string release = data["KVUP_major_version"].get<std::string>() + "." +
                              data["KVUP_minor_version"].get<std::string>();
  const uint32_t swVersion = session.library->checkSwVersion();
  if (line.json) {
    std::cout << json{{"tool", "flashctl"},
                      {"version", hosts::kHostVersion},
                      {"library",
                       {{"path", path},
                        {"release", release},
                        {"date", data["KVUP_date"]},
                        {"model", data["KVUP_mb"]},
                        {"KVUP_check_bios_sw_version", swVersion}}}}
                     .dump(2)
              << '\n';
  } else {
    std::cout << "update library " << path << ": firmware release " << release << " of "
              << data["KVUP_date"].get<std::string>() << " for "
              << data["KVUP_mb"].get<std::string>() << ", KVUP_check_bios_sw_version " << swVersion
              << '\n';
  }
  return 0;
}

int runCommand(const CommandLine& line) {
  if (line.command == "version") return runVersion(line);
  if (line.command == "info") return runInfo(line);
  if (line.command == "dump") return runDump(line);
  if (line.command == "precheck") return runPreCheck(line);
  if (line.command == "check" || line.command == "update") return runCheckOrUpdate(line);
  if (line.command == "verify") return runVerify(line);
  if (line.command == "make-image") return runMakeImage(line);
  if (line.command == "make-capsule") return runMakeCapsule(line);
  return kExitUsage;
}

// An error that ends the run: a line on standard error, and under --json the one documented
// object on standard output.
int fail(bool asJson, int code, const std::string& message) {
  std::cerr << "flashctl: " << message << '\n';
  if (asJson) std::cout << hosts::errorJson(code, message) << '\n' << std::flush;
  return code;
}

// No command, or one that is none: what the user can type, on standard error, then the error.
int commandFailure(bool asJson, const std::string& message) {
  std::cerr << flashctl::usageText() << '\n';
  return fail(asJson, kExitUsage, message + "; see flashctl help");
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Known before the command line is understood, so a usage error answers in JSON too.
  const bool asJson = std::find(args.begin(), args.end(), "--json") != args.end();
  CommandLine line;
  try {
    line = flashctl::parseCommandLine(args);
  } catch (const flashctl::CommandError& error) {
    return commandFailure(asJson, error.what());
  } catch (const flashctl::UsageError& error) {
    return fail(asJson, kExitUsage, std::string(error.what()) + "; see flashctl help");
  }
  std::unique_ptr<sim::JsonLinesSink> accessLog;
  try {
    if (line.command == "help") {
      const std::string* topic = line.operands.empty() ? nullptr : &line.operands[0];
      const std::string text = flashctl::helpText(topic == nullptr ? "" : *topic);
      if (text.empty()) return commandFailure(asJson, "help: unknown command " + *topic);
      std::cout << text;
      return 0;
    }
    // Held to the end of the run: no other run reads or writes this board meanwhile.
    std::optional<sim::StateLock> lock;
    if (!line.state.empty() && line.command != "version") lock.emplace(line.state);
    if (!line.accessLog.empty()) {
      try {
        accessLog = std::make_unique<sim::JsonLinesSink>(line.accessLog);
      } catch (const std::runtime_error& error) {
        throw FileError(error.what());
      }
      g_accessLog = accessLog.get();
    }
    // A text report goes out only after the run's state is saved, as a JSON one does; a failed
    // save shows the error alone. "dump -" writes the image itself to standard output.
    const bool hold =
        !line.json && !line.state.empty() && !(line.command == "dump" && line.operands[0] == "-");
    std::ostringstream held;
    std::streambuf* const original = hold ? std::cout.rdbuf(held.rdbuf()) : nullptr;
    const auto letOut = [&] {
      if (original == nullptr) return;
      std::cout.rdbuf(original);
      std::cout << held.str() << std::flush;
    };
    int code = 0;
    try {
      code = runCommand(line);
    } catch (const SaveError&) {
      if (original != nullptr) std::cout.rdbuf(original);
      throw;
    } catch (...) {
      letOut();
      throw;
    }
    letOut();
    if (accessLog && !accessLog->close()) {
      std::cerr << "flashctl: " << line.accessLog
                << ": the access log could not be written completely\n";
      return code == 0 ? kExitUsage : code;
    }
    return code;
  } catch (const RefusedError& error) {
    return fail(asJson, kExitFailed, error.what());
  } catch (const FileError& error) {
    return fail(asJson, kExitUsage, error.what());
  } catch (const flashctl::LibraryError& error) {
    return fail(asJson, kExitUsage, error.what());
  } catch (const sim::BoardFileError& error) {
    return fail(asJson, kExitBoard, std::string("bad board file: ") + error.what());
  } catch (const sim::BoardInUseError& error) {
    return fail(asJson, kExitBoardInUse, error.what());
  } catch (const sim::StateError& error) {
    return fail(asJson, kExitBoard, error.what());
  } catch (const std::exception& error) {
    return fail(asJson, kExitFailed, error.what());
  }
}
